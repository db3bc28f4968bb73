/*
 * Checks Twofish at three levels: single blocks, CBC with padding, and the C functions underneath
 * that set up libgcrypt. Known ciphertexts pin the block cipher first, and the CBC tests then
 * build on it, one by comparing a first block with a known answer, another by forging ciphertexts
 * with the block cipher. Failures are compared as whole error values, code and reported length
 * together. The last two tests run in child processes and report through exit codes, because
 * libgcrypt can be initialised only once per process.
 */
#include <gtest/gtest.h>

#include <gcrypt.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "TessalyTwofish/Twofish.hpp"
#include "TessalyTwofish/ts_twofish.h"
#include "support/Hex.hpp"

namespace tessaly {
namespace {

using testing::fromHex;

// Any other exception type passes through to the test. When nothing is thrown, the failure is
// recorded without stopping the caller, and the returned error has a code that no case here
// expects, so the caller's comparison fails as well.
TwofishError twofishErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const TwofishError& e) {
        return e;
    }
    ADD_FAILURE() << "no TwofishError";
    return TwofishError(TwofishErrorCode::operationFailed, -1);
}

// Known-answer vectors from the Twofish paper's ECB tables.
TEST(TwofishBlock, PaperVectors) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
         "57FF739D4DC92C1BD7FC01700CC8216F"},
        {"0123456789ABCDEFFEDCBA987654321000112233445566778899AABBCCDDEEFF", "00000000000000000000000000000000",
         "37527BE0052334B89F0CFCCAE87CFA20"},
        {"00000000000000000000000000000000", "00000000000000000000000000000000", "9F589F5CF6122C32B6BFEC2F2AE8C35A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(TwofishBlock::encrypt(fromHex(c.plain), fromHex(c.key)), fromHex(c.cipher));
        EXPECT_EQ(TwofishBlock::decrypt(fromHex(c.cipher), fromHex(c.key)), fromHex(c.plain));
    }
}

// CBC XORs the first plaintext block with the IV, so a zero IV leaves it unchanged and the first
// output block equals the plain block encryption. The second block of the 32 bytes is padding,
// since a full input block still gains one.
TEST(TwofishCBC, FirstBlockWithZeroIVIsThePaperCiphertext) {
    const Bytes key(32, 0);
    const Bytes iv(16, 0);
    const Bytes out = TwofishCBC::encrypt(Bytes(16, 0), key, iv);
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), fromHex("57FF739D4DC92C1BD7FC01700CC8216F"));
}

TEST(TwofishCBC, RoundTripsAndPadsEveryLength) {
    const Bytes key = fromHex("0123456789ABCDEFFEDCBA987654321000112233445566778899AABBCCDDEEFF");
    const Bytes iv = fromHex("000102030405060708090A0B0C0D0E0F");
    for (std::size_t length : {0, 1, 15, 16, 17, 31, 32, 100}) {
        Bytes data(length);
        for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
        const Bytes encrypted = TwofishCBC::encrypt(data, key, iv);
        // Padding adds 1 to 16 bytes: lengths 0 and 15 give 16, while 16 gives 32.
        EXPECT_EQ(encrypted.size(), (length / 16 + 1) * 16) << length;
        EXPECT_EQ(TwofishCBC::decrypt(encrypted, key, iv), data) << length;
    }
}

// Several cases break more than one rule, which fixes the order: a 17-byte ciphertext with a
// 31-byte key and a 15-byte IV must report the key.
TEST(TwofishCBC, ChecksLengthsInOrder) {
    const Bytes k32(32), k31(31), k16(16), k20(20), iv16(16), iv15(15);
    struct Case {
        std::function<void()> call;
        TwofishErrorCode code;
        // The offending length in bytes, or 0 where the failure is not about a length.
        std::int64_t actual;
    } cases[] = {
        {[&] { TwofishCBC::decrypt(Bytes(), k32, iv16); }, TwofishErrorCode::invalidCiphertextLength, 0},
        {[&] { TwofishCBC::decrypt(Bytes(17), k32, iv16); }, TwofishErrorCode::invalidCiphertextLength, 17},
        {[&] { TwofishCBC::encrypt(Bytes(1), k16, iv16); }, TwofishErrorCode::invalidKeyLength, 16},
        {[&] { TwofishCBC::encrypt(Bytes(1), k32, iv15); }, TwofishErrorCode::invalidIVLength, 15},
        {[&] { TwofishCBC::decrypt(Bytes(17), k31, iv15); }, TwofishErrorCode::invalidKeyLength, 31},
        {[&] { TwofishBlock::encrypt(Bytes(16), k20); }, TwofishErrorCode::invalidKeyLength, 20},
        {[&] { TwofishBlock::encrypt(Bytes(15), k32); }, TwofishErrorCode::invalidBlockLength, 15},
        // The block cipher underneath has no 192-bit Twofish.
        {[&] { TwofishBlock::encrypt(Bytes(16), Bytes(24)); }, TwofishErrorCode::contextCreationFailed, 0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(twofishErrorOf(cases[i].call), TwofishError(cases[i].code, cases[i].actual));
    }
    // The same 16-byte key that CBC refuses above is accepted for a single block.
    EXPECT_EQ(TwofishBlock::encrypt(Bytes(16), k16).size(), 16u);
}

// Builds a ciphertext whose decrypted last block is exactly `lastBlock`.
Bytes ciphertextEndingIn(const Bytes& lastBlock, const Bytes& key, const Bytes& iv) {
    Bytes block(16);
    // Decryption of a first block XORs the cipher's output with the IV, so applying the IV here
    // cancels it. With 0x41 wanted and an IV byte of 0x24, the byte encrypted is 0x65.
    for (int i = 0; i < 16; ++i) block[i] = lastBlock[i] ^ iv[i];
    return TwofishBlock::encrypt(block, key);
}

TEST(TwofishCBC, RejectsBadPadding) {
    const Bytes key(32, 0x42), iv(16, 0x24);
    // The last byte gives the padding length: 0 is below the smallest allowed, and 17 is more than
    // a block holds.
    Bytes zeroEnd(16, 0x41);
    zeroEnd[15] = 0;
    Bytes seventeen(16, 0x41);
    seventeen[15] = 17;
    // The final 2 claims two padding bytes of value 2, but the byte before it is 3, so checking
    // the last byte alone would let this through.
    Bytes mixed(16, 0x41);
    mixed[13] = 3;
    mixed[14] = 3;
    mixed[15] = 2;
    for (const Bytes& last : {zeroEnd, seventeen, mixed}) {
        EXPECT_EQ(twofishErrorOf([&] { TwofishCBC::decrypt(ciphertextEndingIn(last, key, iv), key, iv); }),
                  TwofishError(TwofishErrorCode::invalidPadding));
    }
    // Three bytes of value 3 are valid padding, leaving 13 of the 16 bytes as data.
    Bytes good(16, 0x41);
    good[13] = good[14] = good[15] = 3;
    EXPECT_EQ(TwofishCBC::decrypt(ciphertextEndingIn(good, key, iv), key, iv), Bytes(13, 0x41));
}

// Each operation has its own key schedule, so threads never share state.
TEST(TwofishCBC, ThreadsRunAtOnce) {
    const Bytes key(32, 0x11), iv(16, 0x22);
    const Bytes data(4096, 0x33);
    const Bytes expected = TwofishCBC::encrypt(data, key, iv);
    // Elements are int because vector<bool> packs its flags into shared words, and threads writing
    // neighbouring flags would race.
    std::vector<int> ok(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The index is captured by value, as the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            bool same = true;
            for (int i = 0; i < 20; ++i) {
                same = same && TwofishCBC::encrypt(data, key, iv) == expected &&
                       TwofishCBC::decrypt(expected, key, iv) == data;
            }
            ok[t] = same;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ok, std::vector<int>(8, 1));
}

TEST(TwofishShim, RefusesNullAndOddKeys) {
    // A made-up non-null value: only the variable's address may be passed on, never the pointer
    // itself.
    ts_twofish_context* context = reinterpret_cast<ts_twofish_context*>(1);
    const std::uint8_t key[32] = {};
    EXPECT_EQ(ts_twofish_context_create(nullptr, 32, &context), 0);
    // The array holds 32 bytes, so the length must be refused before the key is read.
    EXPECT_EQ(ts_twofish_context_create(key, 33, &context), 0);
    EXPECT_EQ(ts_twofish_context_create(key, 32, nullptr), 0);
    std::uint8_t block[16] = {};
    EXPECT_EQ(ts_twofish_encrypt_block(nullptr, block, block), 0);
    ts_twofish_context_destroy(nullptr);
    // A null pointer with a non-zero length must be ignored; reaching the end of the test is the
    // check.
    ts_twofish_secure_zero(nullptr, 4);
}

// libgcrypt's settings are process-wide: each case runs in a fresh process (a re-executed
// death test) so that nobody has touched them before.
void programsFatalHandler(void*, int, const char*) { std::_Exit(42); }

// The handler is installed before the shim initialises, and only it exits with 42. Exit code 1
// means initialisation failed, and 2 that the oversized allocation returned.
TEST(TwofishShimDeathTest, LeavesTheProgramsFatalErrorHandlerInPlace) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            gcry_check_version(GCRYPT_VERSION);
            gcry_set_fatalerror_handler(programsFatalHandler, nullptr);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
            if (ts_twofish_initialize() != 1) std::_Exit(1);
            // An overflowing size is one of libgcrypt's fatal errors.
            gcry_xcalloc(SIZE_MAX / 2, 4);
            std::_Exit(2);
        },
        ::testing::ExitedWithCode(42), "");
}

// Exit code 3 means libgcrypt was already initialised, which would make the test meaningless; 4
// that initialisation was left unfinished. Code 5 covers a failed allocation and one served from
// ordinary memory, which is why the pointer is tested before it is freed.
TEST(TwofishShimDeathTest, InitialisingFirstKeepsSecureMemoryForEveryoneElse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (gcry_control(GCRYCTL_ANY_INITIALIZATION_P)) std::_Exit(3);
            if (ts_twofish_initialize() != 1) std::_Exit(1);
            if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) std::_Exit(4);
            // What libsecret does for its session keys.
            void* secret = gcry_malloc_secure(64);
            const bool secure = secret && gcry_is_secure(secret);
            gcry_free(secret);
            std::_Exit(secure ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessaly
