/*
 * Checks the ciphers of a KDBX file against three kinds of reference: fixed vectors, a second
 * implementation of the same algorithm, and the one-shot calls. The one-shot calls are first shown
 * to round-trip, and then serve as the yardstick for the classes that take their input in pieces.
 * Those classes are fed through repeated updates and one closing finish, with the output gathered
 * in a buffer the caller owns. Bad input is reported in two ways: the one-shot functions and the
 * payload decryptor throw CryptoError, while the make functions return an empty result.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "Tessaly/kdbx/KDBXCiphers.hpp"
#include "Tessaly/kdbx/KeyDerivation.hpp"
#include "Tessaly/platform/crypto/Cipher.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "TessalyTwofish/Twofish.hpp"
#include "support/Hex.hpp"

namespace tessaly {
namespace {

using KDBXCrypto::CryptoError;
using KDBXCrypto::CryptoErrorCode;
using testing::fromHex;

// Runs the callable and hands back the code of the CryptoError it throws. If nothing is thrown,
// the failure is recorded without stopping the test, and the returned invalidKey is a filler that
// no caller here expects, so the comparison fails too. An exception of another type passes through
// to the test framework.
template <class F>
CryptoErrorCode cryptoCode(F&& f) {
    try {
        f();
    } catch (const CryptoError& e) {
        return e.code();
    }
    ADD_FAILURE() << "no CryptoError";
    return CryptoErrorCode::invalidKey;
}

TEST(OuterCipher, MapsTheThreeIdentifiersAndNothingElse) {
    EXPECT_EQ(outerCipherFromID(fromHex("31C1F2E6BF714350BE5805216AFC5AFF")), KDBXOuterCipher::aes256CBC);
    EXPECT_EQ(outerCipherFromID(fromHex("D6038A2B8B6F4CB5A524339A31DBB59A")), KDBXOuterCipher::chacha20);
    EXPECT_EQ(outerCipherFromID(fromHex("AD68F29F576F4BB9A36AD47AF965346C")), KDBXOuterCipher::twofish256CBC);
    // The AES identifier with its last byte changed from FF to FE, then cut to 15 bytes, then
    // extended to 17: a match needs the exact length as well as all the bytes.
    const Bytes changed = fromHex("31C1F2E6BF714350BE5805216AFC5AFE");
    const Bytes shorter = fromHex("31C1F2E6BF714350BE5805216AFC5A");
    Bytes longer = fromHex("31C1F2E6BF714350BE5805216AFC5AFF");
    longer.push_back(0);
    for (const Bytes& id : {changed, shorter, longer, Bytes()}) EXPECT_FALSE(outerCipherFromID(id));
    // Where the lookup returns an empty result, resolving throws, and the error carries the
    // rejected identifier as lowercase hex.
    try {
        resolveOuterCipher(changed);
        FAIL();
    } catch (const CryptoError& e) {
        EXPECT_EQ(e.cipherHex(), "31c1f2e6bf714350be5805216afc5afe");
        EXPECT_STREQ(e.what(), "Unsupported cipher: 31c1f2e6bf714350be5805216afc5afe");
    }
}

TEST(CryptoError, Texts) {
    using C = CryptoErrorCode;
    EXPECT_STREQ(CryptoError(C::invalidKey).what(), "Invalid master key");
    EXPECT_STREQ(CryptoError(C::encryptionFailed).what(), "Encryption failed");
    EXPECT_STREQ(CryptoError(C::decryptionFailed).what(), "Decryption failed \u2014 wrong password?");
    EXPECT_STREQ(CryptoError(C::hmacMismatch).what(), "HMAC verification failed \u2014 file corrupted or wrong password");
    EXPECT_STREQ(CryptoError(C::compressionFailed).what(), "Compression failed");
    EXPECT_STREQ(CryptoError(C::decompressionFailed).what(), "Decompression failed");
    // The first string picks the message: "missing UUID" and "missing salt" each have a sentence
    // of their own, while a value such as "00ff" leaves the second string to be shown as it is.
    EXPECT_STREQ(CryptoError::unsupportedKDF({"missing UUID", "Unknown KDF"}).what(),
                 "Unsupported key derivation function: The database is missing key derivation metadata.");
    EXPECT_STREQ(CryptoError::unsupportedKDF({"missing salt", "Argon2id"}).what(),
                 "Unsupported key derivation function: The database is missing key derivation salt data.");
    EXPECT_STREQ(CryptoError::unsupportedKDF({"00ff", "Unknown KDF (00ff)"}).what(),
                 "Unsupported key derivation function: Unknown KDF (00ff)");
}

// FIPS-197 appendix C.3: AES-256 of one block, on the AES-NI path and on OpenSSL's.
TEST(AesRounds, MatchesFips197OnBothPaths) {
    const Bytes key = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const Bytes plain = fromHex("00112233445566778899aabbccddeeff");
    const Bytes expected = fromHex("8ea2b7ca516745bfeafc49904b496089");
    Bytes manyRounds[2];
    for (bool hardware : {true, false}) {
        SCOPED_TRACE(hardware);
        auto rounds = crypto::Aes256EcbRounds::make(key, hardware);
        ASSERT_TRUE(rounds);
        std::uint8_t block[32];
        std::copy(plain.begin(), plain.end(), block);
        // The block is given twice because one call works on 32 bytes; the halves are encrypted
        // independently, so both must give the same ciphertext.
        std::copy(plain.begin(), plain.end(), block + 16);
        ASSERT_TRUE(rounds->run(block, 1));
        EXPECT_EQ(Bytes(block, block + 16), expected);
        EXPECT_EQ(Bytes(block + 16, block + 32), expected);
        // Now the halves differ (they start with 0 and 144), so swapped or mixed halves would not
        // go unnoticed. Each round encrypts the output of the one before.
        for (int i = 0; i < 32; ++i) block[i] = static_cast<std::uint8_t>(i * 9);
        ASSERT_TRUE(rounds->run(block, 1000));
        manyRounds[hardware ? 0 : 1] = Bytes(block, block + 32);
    }
    // There is no fixed vector for 1000 rounds, so the two paths vouch for each other.
    EXPECT_EQ(manyRounds[0], manyRounds[1]);
    EXPECT_FALSE(crypto::Aes256EcbRounds::make(Bytes(16)));
}

TEST(AesCBC, RoundTripsAndPads) {
    const Bytes key(32, 7), iv(16, 9);
    for (std::size_t length : {0, 16, 33}) {
        const Bytes data(length, 0x5A);
        const Bytes encrypted = KDBXCrypto::encryptAES256CBC(data, key, iv);
        // Padding adds 1 to 16 bytes, a whole block when the data already fills its blocks: 0
        // gives 16, 16 gives 32, 33 gives 48.
        EXPECT_EQ(encrypted.size(), (length / 16 + 1) * 16);
        EXPECT_EQ(KDBXCrypto::decryptAES256CBC(encrypted, key, iv), data);
    }
    const Bytes encrypted = KDBXCrypto::encryptAES256CBC(Bytes(40, 1), key, iv);
    // A wrong key is noticed only through the padding, which random plaintext can satisfy by
    // chance. The inputs are fixed, so this case gives the same result on every run; changing them
    // could turn it into a successful decryption of garbage.
    EXPECT_EQ(cryptoCode([&] { KDBXCrypto::decryptAES256CBC(encrypted, Bytes(32, 8), iv); }),
              CryptoErrorCode::decryptionFailed);
    // The same bad IV is reported by direction: decrypting gives decryptionFailed, encrypting
    // gives encryptionFailed.
    for (std::size_t ivLength : {0, 12}) {
        EXPECT_EQ(cryptoCode([&] { KDBXCrypto::decryptAES256CBC(encrypted, key, Bytes(ivLength)); }),
                  CryptoErrorCode::decryptionFailed);
        EXPECT_EQ(cryptoCode([&] { KDBXCrypto::encryptAES256CBC(encrypted, key, Bytes(ivLength)); }),
                  CryptoErrorCode::encryptionFailed);
    }
    EXPECT_EQ(cryptoCode([&] { KDBXCrypto::decryptAES256CBC(Bytes(15), key, iv); }), CryptoErrorCode::decryptionFailed);
}

// Encryption in pieces gives the one-shot ciphertext for any split, padding included, and
// refuses keys and IVs of the wrong length and input after the end.
TEST(EncryptingStream, PiecesGiveTheOneShotCiphertext) {
    using crypto::EncryptingStream;
    const Bytes key(32, 7), iv(16, 9), nonce(12, 3);
    Bytes data(5000);
    // Neighbouring blocks differ, so a block that is lost, repeated or out of place changes the
    // ciphertext.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const struct {
        EncryptingStream::Kind kind;
        const Bytes& iv;
        Bytes (*oneShot)(ByteView, ByteView, ByteView);
    } kinds[] = {{EncryptingStream::Kind::aes256Cbc, iv, KDBXCrypto::encryptAES256CBC},
                 {EncryptingStream::Kind::chacha20, nonce, KDBXCrypto::encryptChaCha20}};
    for (const auto& kind : kinds) {
        for (const std::size_t length : {std::size_t{0}, std::size_t{16}, std::size_t{5000}}) {
            const ByteView input = ByteView(data).first(length);
            const Bytes expected = kind.oneShot(input, key, kind.iv);
            // 15 and 17 shift the cut through the 16-byte blocks from one piece to the next, 1
            // leaves every block to be collected byte by byte, and 4096 splits the longest input
            // into 4096 + 904.
            for (const std::size_t piece : {std::size_t{1}, std::size_t{15}, std::size_t{17}, std::size_t{4096}}) {
                auto stream = EncryptingStream::make(kind.kind, key, kind.iv);
                ASSERT_TRUE(stream);
                // The marker byte would vanish or move if the stream overwrote the buffer instead
                // of appending to it.
                Bytes out{0xEE};
                for (std::size_t at = 0; at < length; at += piece) {
                    ASSERT_TRUE(stream->update(input.subspan(at, std::min(piece, length - at)), out));
                }
                // With length 0 no update has run, so for CBC the whole padding block has to come
                // from here.
                ASSERT_TRUE(stream->finish(out));
                EXPECT_EQ(out.front(), 0xEE) << "output is appended";
                EXPECT_EQ(Bytes(out.begin() + 1, out.end()), expected) << length << " in pieces of " << piece;
                // A finished stream reports misuse by returning false and does not throw; this
                // holds for an empty update too, as the length 0 case shows.
                EXPECT_FALSE(stream->update(input, out));
                EXPECT_FALSE(stream->finish(out));
            }
        }
        EXPECT_FALSE(EncryptingStream::make(kind.kind, Bytes(31, 7), kind.iv));
        EXPECT_FALSE(EncryptingStream::make(kind.kind, key, Bytes(kind.iv.size() + 1)));
    }
}

// The payload decrypted in pieces that cut the blocks anywhere gives the one-shot plaintext,
// for each outer cipher; the one-shot calls are the reference.
TEST(PayloadDecryptor, PiecesGiveTheOneShotPlaintext) {
    const Bytes key(32, 7), iv(16, 9), nonce(12, 3);
    Bytes data(3000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 5);
    const struct {
        KDBXOuterCipher cipher;
        const Bytes& iv;
        Bytes (*encrypt)(ByteView, ByteView, ByteView);
        Bytes (*decrypt)(ByteView, ByteView, ByteView);
    } ciphers[] = {
        {KDBXOuterCipher::aes256CBC, iv, KDBXCrypto::encryptAES256CBC, KDBXCrypto::decryptAES256CBC},
        {KDBXOuterCipher::chacha20, nonce, KDBXCrypto::encryptChaCha20, KDBXCrypto::decryptChaCha20},
        {KDBXOuterCipher::twofish256CBC, iv, TwofishCBC::encrypt, TwofishCBC::decrypt},
    };
    for (const auto& c : ciphers) {
        // With CBC, 0 and 16 end in a block of nothing but padding, and 47 leaves room for a
        // single padding byte. With ChaCha20, length 0 gives no ciphertext, so finish runs without
        // any update before it.
        for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{47}, std::size_t{3000}}) {
            const Bytes encrypted = c.encrypt(ByteView(data).first(length), key, c.iv);
            const Bytes expected = c.decrypt(encrypted, key, c.iv);
            // The reference itself must be right first, or two equal wrong results would pass.
            ASSERT_EQ(expected, Bytes(data.begin(), data.begin() + static_cast<long>(length)));
            // 5000 is more than the longest ciphertext (3008 bytes with CBC), so that case is a
            // single update.
            for (const std::size_t piece : {1, 15, 16, 17, 33, 1000, 5000}) {
                SCOPED_TRACE(std::to_string(static_cast<int>(c.cipher)) + ": " + std::to_string(length) + " in pieces of " +
                             std::to_string(piece));
                KDBXCrypto::PayloadDecryptor decryptor(c.cipher, key, c.iv);
                SecureBytes out{0xEE};
                for (std::size_t at = 0; at < encrypted.size(); at += piece) {
                    decryptor.update(ByteView(encrypted).subspan(at, std::min(piece, encrypted.size() - at)), out);
                }
                // Only here is it known which block was the last, so CBC padding can be checked
                // and removed no earlier.
                decryptor.finish(out);
                ASSERT_EQ(out.front(), 0xEE) << "output is appended";
                EXPECT_EQ(Bytes(out.begin() + 1, out.end()), expected);
            }
        }
    }
}

// Where the one-shot decryption fails, the pieces fail the same way, at the end: a padding
// that is not one (its length byte flipped through the block before it), ciphertext that is
// not whole blocks or none at all, and a key or IV of the wrong length when it is made.
TEST(PayloadDecryptor, FailsWhereTheOneShotFails) {
    const Bytes key(32, 7), iv(16, 9);
    for (const KDBXOuterCipher cipher : {KDBXOuterCipher::aes256CBC, KDBXOuterCipher::twofish256CBC}) {
        SCOPED_TRACE(static_cast<int>(cipher));
        const auto oneShot = [&](ByteView encrypted) {
            return cipher == KDBXOuterCipher::aes256CBC ? KDBXCrypto::decryptAES256CBC(encrypted, key, iv)
                                                        : TwofishCBC::decrypt(encrypted, key, iv);
        };
        Bytes badPadding = cipher == KDBXOuterCipher::aes256CBC ? KDBXCrypto::encryptAES256CBC(Bytes(40, 1), key, iv)
                                                                : TwofishCBC::encrypt(Bytes(40, 1), key, iv);
        // The 40 bytes are padded with eight bytes of value 8, giving 48. Index 31 is the last
        // byte of the second block, and CBC XORs it into the last plaintext byte: 8 becomes 9,
        // which the other padding bytes do not match.
        badPadding[badPadding.size() - 17] ^= 0x01;
        const Bytes cut(badPadding.begin(), badPadding.end() - 1);
        // Empty input fails as well, since padded CBC ciphertext has at least one block.
        for (const Bytes& encrypted : {badPadding, cut, Bytes()}) {
            SCOPED_TRACE(encrypted.size());
            // Any exception type will do for the one-shot calls, whereas the decryptor must give
            // the same CryptoError code for both ciphers.
            EXPECT_ANY_THROW(oneShot(encrypted));
            for (const std::size_t piece : {1, 16, 17}) {
                KDBXCrypto::PayloadDecryptor decryptor(cipher, key, iv);
                SecureBytes out;
                for (std::size_t at = 0; at < encrypted.size(); at += piece) {
                    // This call stands outside cryptoCode, so an update that threw early would
                    // fail the test: the error has to wait for finish.
                    decryptor.update(ByteView(encrypted).subspan(at, std::min(piece, encrypted.size() - at)), out);
                }
                EXPECT_EQ(cryptoCode([&] { decryptor.finish(out); }), CryptoErrorCode::decryptionFailed) << piece;
            }
        }
        EXPECT_EQ(cryptoCode([&] { KDBXCrypto::PayloadDecryptor(cipher, Bytes(31, 7), iv); }),
                  CryptoErrorCode::decryptionFailed);
        EXPECT_EQ(cryptoCode([&] { KDBXCrypto::PayloadDecryptor(cipher, key, Bytes(12)); }),
                  CryptoErrorCode::decryptionFailed);
    }
    // ChaCha20 takes a 12-byte nonce, so the 16-byte IV that suits the two CBC ciphers is refused
    // here.
    EXPECT_EQ(cryptoCode([&] { KDBXCrypto::PayloadDecryptor(KDBXOuterCipher::chacha20, key, iv); }),
              CryptoErrorCode::decryptionFailed);
}

// RFC 8439 A.1 test vector 1 (counter 0) and 2.4.2 (counter 1, reached by skipping one block).
TEST(ChaCha20, MatchesRfc8439) {
    const Bytes zeros(32, 0);
    auto stream = KDBXCrypto::ChaCha20Keystream::make(zeros, Bytes(12, 0));
    ASSERT_TRUE(stream);
    const Bytes block0 = fromHex(
        "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
        "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
    // XOR with zeros lays the keystream bare, which shows that a new stream starts at block 0.
    EXPECT_EQ(stream->xor_(Bytes(64, 0)), block0);
    EXPECT_EQ(KDBXCrypto::encryptChaCha20(Bytes(64, 0), zeros, Bytes(12, 0)), block0);

    Bytes key(32);
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
    const Bytes nonce = fromHex("000000000000004a00000000");
    const std::string text =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
        "would be it.";
    const Bytes expected = fromHex(
        "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
        "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
        "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
        "5af90bbf74a35be6b40b8eedf2785e42874d");
    // 64 zero bytes use up block 0, so the text begins at block 1, where the vector begins; their
    // output is skipped before comparing.
    Bytes input(64, 0);
    input.insert(input.end(), text.begin(), text.end());
    const Bytes viaOpenSSL = KDBXCrypto::decryptChaCha20(input, key, nonce);
    EXPECT_EQ(Bytes(viaOpenSSL.begin() + 64, viaOpenSSL.end()), expected);
    auto own = KDBXCrypto::ChaCha20Keystream::make(key, nonce);
    const Bytes viaKeystream = own->xor_(input);
    // Compares the whole output, block 0 included, between the two implementations.
    EXPECT_EQ(viaKeystream, viaOpenSSL);
}

TEST(ChaCha20, KeystreamContinuesAcrossCalls) {
    const Bytes key(32, 3), nonce(12, 4);
    Bytes data(150);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    auto whole = KDBXCrypto::ChaCha20Keystream::make(key, nonce);
    auto pieces = KDBXCrypto::ChaCha20Keystream::make(key, nonce);
    const Bytes once = whole->xor_(data);
    Bytes joined;
    // The cuts give pieces of 10, 0, 20, 34 and 86 bytes: an empty call must not use up keystream,
    // the fourth piece ends exactly on the 64-byte block, and the last crosses into the third
    // block and stops inside it. Starting a fresh block on each call would break the match.
    for (auto [from, to] : {std::pair{0, 10}, {10, 10}, {10, 30}, {30, 64}, {64, 150}}) {
        Bytes part = pieces->xor_(ByteView(data).subspan(from, to - from));
        joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(joined, once);
    EXPECT_EQ(KDBXCrypto::decryptChaCha20(KDBXCrypto::encryptChaCha20(data, key, nonce), key, nonce), data);
    // A stream cipher adds no padding, so empty input stays empty, unlike with CBC.
    EXPECT_TRUE(KDBXCrypto::encryptChaCha20(Bytes(), key, nonce).empty());
    // The keystream's make answers a wrong key or nonce length with an empty result, while the
    // one-shot calls below throw.
    EXPECT_FALSE(KDBXCrypto::ChaCha20Keystream::make(Bytes(31), nonce));
    EXPECT_FALSE(KDBXCrypto::ChaCha20Keystream::make(key, Bytes(8)));
    EXPECT_EQ(cryptoCode([&] { KDBXCrypto::decryptChaCha20(data, key, Bytes(8)); }), CryptoErrorCode::decryptionFailed);
    EXPECT_EQ(cryptoCode([&] { KDBXCrypto::encryptChaCha20(data, Bytes(16), nonce); }),
              CryptoErrorCode::encryptionFailed);
}

}  // namespace
}  // namespace tessaly
