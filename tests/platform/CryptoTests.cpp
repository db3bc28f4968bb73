/*
 * Checks digests, HMAC, HKDF, AES-GCM, the random source and the byte helpers against published
 * vectors and against each other. A sealed box is a 12-byte nonce, the ciphertext and a 16-byte
 * tag, and the AES-GCM tests index into boxes by that layout. Nonces come from the random source,
 * which setRandomSourceForTesting replaces for the whole program, so a test that overrides it must
 * restore it before the next one runs.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "Tessaly/platform/crypto/Crypto.hpp"
#include "support/Hex.hpp"

namespace tessaly::crypto {
namespace {

using tessaly::testing::fromHex;
using tessaly::testing::toHex;

TEST(Digest, KnownVectors) {
    struct Case { HashKind kind; const char* input; const char* hex; };
    const Case cases[] = {
        {HashKind::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {HashKind::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {HashKind::sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {HashKind::sha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toHex(digest(c.kind, view(c.input))), c.hex) << c.input;
        Hasher h(c.kind);
        std::string_view in(c.input);
        // Splitting the input shows that chunk borders do not matter: "abc" goes in as one byte
        // and then two, and the empty input as two empty updates.
        h.update(view(in.substr(0, in.size() / 2))).update(view(in.substr(in.size() / 2)));
        EXPECT_EQ(toHex(h.finish()), c.hex);
    }
}

TEST(Hmac, Rfc4231Case2AndEmptyKey) {
    auto mac = hmac(HashKind::sha256, view("Jefe"), view("what do ya want for nothing?"));
    EXPECT_EQ(toHex(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    auto mac512 = hmac<SecureBytes>(HashKind::sha512, view("Jefe"), view("what do ya want for nothing?"));
    EXPECT_EQ(toHex(mac512),
              "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
              "caeab1a34d4a6b4b636e070a38bce737");
    // HMAC with an empty key is well defined.
    EXPECT_EQ(toHex(hmac(HashKind::sha256, ByteView{}, ByteView{})),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// Each HMAC starts from a context with the digest chosen and no key: a key longer than a
// block, a short one and the long one again give their own results, on any thread.
TEST(Hmac, Rfc4231KeysOneAfterAnotherOnSeveralThreads) {
    // 131 bytes exceed SHA-256's 64-byte block, so HMAC hashes this key first, while the 4-byte
    // key below is padded instead.
    const Bytes longKey(131, 0xAA);
    const auto check = [&] {
        // The second round puts the long key straight after the short one, which would show any
        // key state left over from the previous HMAC.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(toHex(hmac(HashKind::sha256, longKey, view("Test Using Larger Than Block-Size Key - Hash Key First"))),
                      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
            Hmac mac(HashKind::sha256, view("Jefe"));
            mac.update(view("what do ya want ")).update(view("for nothing?"));
            EXPECT_EQ(toHex(mac.finish()), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
        }
    };
    // Runs here first, then on two threads at once. Both are joined before longKey, which the
    // lambda holds by reference, goes out of scope.
    check();
    std::thread a(check), b(check);
    a.join();
    b.join();
}

TEST(Hkdf, Rfc5869Case1) {
    // The arguments are key material, salt, info and length. 42 bytes need two SHA-256 blocks, 32
    // and then 10, so the expansion has to chain and cut short.
    auto okm = hkdf(HashKind::sha256, fromHex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                    fromHex("000102030405060708090a0b0c"), fromHex("f0f1f2f3f4f5f6f7f8f9"), 42);
    EXPECT_EQ(toHex(okm),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(AesGcm, SealsAndOpensWithFreshNonces) {
    Bytes key(32, 7);
    auto a = aesGcmSeal(key, view("secret"));
    auto b = aesGcmSeal(key, view("secret"));
    ASSERT_EQ(a.size(), 12u + 6u + 16u);
    EXPECT_NE(Bytes(a.begin(), a.begin() + 12), Bytes(b.begin(), b.begin() + 12));
    auto opened = aesGcmOpen(key, a);
    EXPECT_EQ(std::string(opened.begin(), opened.end()), "secret");
}

TEST(AesGcm, RejectsShortBoxesWrongKeysAndTampering) {
    Bytes key(32, 7);
    auto box = aesGcmSeal(key, view("x"));
    auto expectFailure = [&](ByteView k, ByteView b, CryptoFailure expected) {
        try {
            aesGcmOpen(k, b);
            ADD_FAILURE() << "opened";
        } catch (const PrimitiveError& e) {
            EXPECT_EQ(e.code(), expected);
        }
    };
    // The smallest box is 12 + 16 = 28 bytes, with no ciphertext. At 27 the size is refused before
    // any authentication, hence the different code.
    expectFailure(key, ByteView(box).first(27), CryptoFailure::incorrectParameterSize);
    Bytes otherKey(32, 8);
    expectFailure(otherKey, box, CryptoFailure::authenticationFailure);
    Bytes tampered = box;
    // Byte 12 is the first after the nonce, so this flips a bit of the ciphertext.
    tampered[12] ^= 1;
    expectFailure(key, tampered, CryptoFailure::authenticationFailure);
}

// One key schedule for many boxes: each opens as aesGcmOpen opens it, a refused box does not
// spoil the next, and a key that does not fit fails at the first box as aesGcmOpen fails.
TEST(AesGcm, OpenerOpensManyBoxesUnderOneKey) {
    Bytes key(32, 7);
    AesGcmSealer sealer(key);
    AesGcmOpener opener(key);
    const auto expectFailure = [](AesGcmOpener& with, ByteView box, CryptoFailure expected) {
        try {
            with.open(box);
            ADD_FAILURE() << "opened";
        } catch (const PrimitiveError& e) {
            EXPECT_EQ(e.code(), expected);
        }
    };
    for (int i = 0; i < 50; ++i) {
        const std::string text = std::string(static_cast<std::size_t>(i), 'x') + std::to_string(i);
        const Bytes box = sealer.seal(view(text));
        // True for 3, 10, 17 and so on. The intact box is opened right after the two refusals, by
        // the same opener, which must have recovered from both.
        if (i % 7 == 3) {
            Bytes tampered = box;
            // The last byte belongs to the tag, so here the ciphertext is intact and the tag is
            // wrong.
            tampered.back() ^= 1;
            expectFailure(opener, tampered, CryptoFailure::authenticationFailure);
            expectFailure(opener, ByteView(box).first(27), CryptoFailure::incorrectParameterSize);
        }
        const SecureBytes opened = opener.open(box);
        EXPECT_EQ(std::string(opened.begin(), opened.end()), text);
    }
    EXPECT_TRUE(opener.open(sealer.seal({})).empty());
    expectFailure(opener, aesGcmSeal(Bytes(32, 8), view("x")), CryptoFailure::authenticationFailure);

    // The opener accepts a 16-byte key when it is made and fails at open, whereas AesGcmSealer
    // throws from its constructor.
    AesGcmOpener shortKey(Bytes(16, 7));
    expectFailure(shortKey, sealer.seal(view("x")), CryptoFailure::incorrectParameterSize);
}

TEST(AesGcm, Nist256BitVectorWithZeroKey) {
    // GCM test case 14 (256-bit zero key, zero nonce, one zero block).
    Bytes key(32, 0);
    std::uint8_t zeros[12] = {};
    // The vector fixes the nonce, which aesGcmSeal draws itself, so the generator is made to give
    // zeros. Returning 0 reports success.
    setRandomSourceForTesting([](std::span<std::uint8_t> out) {
        std::fill(out.begin(), out.end(), 0);
        return 0;
    });
    auto box = aesGcmSeal(key, Bytes(16, 0));
    setRandomSourceForTesting({});
    EXPECT_EQ(Bytes(box.begin(), box.begin() + 12), Bytes(zeros, zeros + 12));
    // The 12 nonce bytes take 24 hex digits. The 64 that follow are 16 bytes of ciphertext and the
    // 16-byte tag.
    EXPECT_EQ(toHex(box).substr(24), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

// One context and batched nonces: every box opens, no nonce repeats across batches, the
// zero-key vector still holds, and a failing generator fails the seal rather than reuse.
TEST(AesGcm, SealerReusesItsContextWithFreshNonces) {
    Bytes key(32, 7);
    AesGcmSealer sealer(key);
    // A set drops duplicates, so a size of 200 after 200 seals proves that no nonce came twice.
    std::set<Bytes> nonces;
    for (int i = 0; i < 200; ++i) {
        const std::string text = "value " + std::to_string(i);
        auto box = sealer.seal(view(text));
        nonces.insert(Bytes(box.begin(), box.begin() + 12));
        auto opened = aesGcmOpen(key, box);
        EXPECT_EQ(std::string(opened.begin(), opened.end()), text);
    }
    EXPECT_EQ(nonces.size(), 200u);
    auto empty = sealer.seal({});
    EXPECT_EQ(empty.size(), 28u);
    EXPECT_TRUE(aesGcmOpen(key, empty).empty());

    setRandomSourceForTesting([](std::span<std::uint8_t> out) {
        std::fill(out.begin(), out.end(), 0);
        return 0;
    });
    // Made while the zero source is in place, so whether nonces are drawn at construction or at
    // the first seal, they are zero.
    AesGcmSealer zeroKey{Bytes(32, 0)};
    auto box = zeroKey.seal(Bytes(16, 0));
    // Swapped in while the sealer may still hold nonces from its last batch, so the first seals
    // can succeed. Once those run out, each seal must throw.
    setRandomSourceForTesting([](std::span<std::uint8_t>) { return -9; });
    int failures = 0;
    for (int i = 0; i < 1000; ++i) {
        try {
            zeroKey.seal(view("x"));
        } catch (const PrimitiveError& e) {
            EXPECT_EQ(e.code(), CryptoFailure::underlyingCoreCryptoError);
            ++failures;
        }
    }
    setRandomSourceForTesting({});
    EXPECT_EQ(toHex(box), std::string(24, '0') + "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
    // Nonces drawn before the failure may still serve, but never past the batch.
    EXPECT_GT(failures, 900);
    try {
        AesGcmSealer shortKey{Bytes(16, 1)};
        ADD_FAILURE() << "made";
    } catch (const PrimitiveError& e) {
        EXPECT_EQ(e.code(), CryptoFailure::incorrectParameterSize);
    }
}

TEST(Random, FillsAndReportsOverride) {
    Bytes a(32), b(32);
    EXPECT_EQ(randomFill(a), 0);
    EXPECT_EQ(randomFill(b), 0);
    EXPECT_NE(a, b);
    setRandomSourceForTesting([](std::span<std::uint8_t>) { return -9; });
    // randomFill hands the generator's status back unchanged, while sealing turns the same -9 into
    // a PrimitiveError.
    EXPECT_EQ(randomFill(a), -9);
    setRandomSourceForTesting({});
}

TEST(Bytes, WipeKeepsLengthAndConstantTimeEquals) {
    Bytes k(32, 0xAB);
    // Wiping zeroes the bytes in place and does not clear the vector, so the size stays 32.
    wipe(k);
    EXPECT_EQ(k, Bytes(32, 0));
    Bytes empty;
    wipe(empty);
    EXPECT_TRUE(empty.empty());
    EXPECT_TRUE(constantTimeEquals(toBytes("abc"), toBytes("abc")));
    EXPECT_FALSE(constantTimeEquals(toBytes("abc"), toBytes("abd")));
    // Different lengths compare as unequal even when one is a prefix of the other, and two empty
    // views are equal.
    EXPECT_FALSE(constantTimeEquals(toBytes("abc"), toBytes("ab")));
    EXPECT_TRUE(constantTimeEquals(ByteView{}, ByteView{}));
}

}  // namespace
}  // namespace tessaly::crypto
