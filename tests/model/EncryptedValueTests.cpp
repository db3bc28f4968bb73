/*
 * Seals text and bytes under a key, opens them again and checks how each kind of bad input is
 * reported. A sealed box is a 12-byte nonce, the ciphertext and a 16-byte tag, and the sizes and
 * offsets in the tests follow from that. The remaining tests cover the random source and the
 * wiping helpers.
 */
#include <gtest/gtest.h>

#include "Tessaly/model/EncryptedValue.hpp"
#include "Tessaly/model/SecureRandom.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly {
namespace {

using crypto::CryptoFailure;
using crypto::PrimitiveError;

// Repeats one byte over 32, so different fills give different keys and each run uses the same
// ones.
SymmetricKey testKey(std::uint8_t fill) { return SymmetricKey(Bytes(32, fill)); }

// Returns the code that open throws. If open succeeds, the failure is recorded here, and the code
// returned is one that no caller expects. Exceptions of other types pass through to the test.
CryptoFailure openFailure(const EncryptedValue& value, const SymmetricKey& key) {
    try {
        (void)value.open(key);
    } catch (const PrimitiveError& e) {
        return e.code();
    }
    ADD_FAILURE() << "open did not fail";
    return CryptoFailure::underlyingCoreCryptoError;
}

TEST(EncryptedValueTests, EmptyInputGivesTheEmptyValueWhateverTheKey) {
    auto key = testKey(1);
    for (const auto& value : {EncryptedValue::seal(std::string_view(""), key),
                              EncryptedValue::seal(ByteView{}, key), EncryptedValue{}}) {
        EXPECT_FALSE(value.hasValue());
        EXPECT_TRUE(value.sealedData().empty());
        // A key of the wrong size would fail if it were used.
        SymmetricKey unusable(Bytes(3, 0));
        EXPECT_TRUE(value.open(unusable).empty());
        EXPECT_EQ(value.reveal(unusable), "");
    }
}

TEST(EncryptedValueTests, SealsUnderAFreshNonceAndRevealsTheText) {
    auto key = SymmetricKey::random();
    auto a = EncryptedValue::seal(std::string_view("correct horse"), key);
    auto b = EncryptedValue::seal(std::string_view("correct horse"), key);
    EXPECT_NE(a, b);
    // The first 12 bytes are the nonce; it must differ even for the same text and key.
    EXPECT_FALSE(std::equal(a.sealedData().begin(), a.sealedData().begin() + 12, b.sealedData().begin()));
    EXPECT_EQ(a.reveal(key), "correct horse");
    EXPECT_EQ(b.reveal(key), "correct horse");
    // "correct horse" has 13 bytes and the ciphertext is as long as the text, which makes 41; one
    // letter gives 12 + 1 + 16 = 29.
    EXPECT_EQ(a.sealedData().size(), 12u + 13u + 16u);
    EXPECT_EQ(EncryptedValue::seal(std::string_view("x"), key).sealedData().size(), 29u);
    // The flag takes part in equality, not just the bytes.
    EXPECT_EQ(EncryptedValue(a.sealedData(), true), a);
    EXPECT_NE(EncryptedValue(a.sealedData(), false), a);
}

TEST(EncryptedValueTests, OpenFailsOnShortBoxesWrongKeysAndAlteredBytes) {
    auto key = testKey(7);
    // One byte less than nonce and tag need together (12 + 16 = 28), so the size is at fault and
    // not the key.
    EXPECT_EQ(openFailure(EncryptedValue(Bytes(27, 0), true), key), CryptoFailure::incorrectParameterSize);
    // 28 bytes hold no ciphertext: only a genuine tag opens.
    EXPECT_EQ(openFailure(EncryptedValue(Bytes(28, 0), true), key), CryptoFailure::authenticationFailure);

    auto sealed = EncryptedValue::seal(std::string_view("secret"), key);
    EXPECT_EQ(openFailure(sealed, testKey(8)), CryptoFailure::authenticationFailure);
    Bytes altered = sealed.sealedData();
    // Bytes 12 to 17 hold the ciphertext of "secret", so this flips one bit in its third byte.
    altered[14] ^= 0x01;
    EXPECT_EQ(openFailure(EncryptedValue(altered, true), key), CryptoFailure::authenticationFailure);
}

TEST(EncryptedValueTests, InvalidUTF8OpensButRevealsEmpty) {
    auto key = testKey(2);
    Bytes notText{0xff, 0xfe, 0x41};
    auto sealed = EncryptedValue::seal(ByteView(notText), key);
    auto opened = sealed.open(key);
    EXPECT_EQ(Bytes(opened.begin(), opened.end()), notText);
    // The last byte is a valid "A", but reveal gives all of the text or none.
    EXPECT_EQ(sealed.reveal(key), "");
}

TEST(SecureRandomTests, CountsAndFailures) {
    EXPECT_TRUE(SecureRandom::bytes(0).empty());
    EXPECT_EQ(SecureRandom::bytes(33).size(), 33u);
    EXPECT_EQ(SecureRandom::bytes<Bytes>(5).size(), 5u);
    try {
        (void)SecureRandom::bytes(-1);
        FAIL();
    } catch (const SecureRandom::RandomError& e) {
        EXPECT_EQ(e.code(), SecureRandom::RandomErrorCode::generationFailed);
        EXPECT_EQ(e.status(), -50);
        EXPECT_STREQ(e.what(), "Secure random data could not be generated.");
    }

    // A failing generator is reported with its status, also for zero bytes.
    crypto::setRandomSourceForTesting([](std::span<std::uint8_t>) { return -25; });
    for (std::int64_t count : {0, 16}) {
        try {
            (void)SecureRandom::bytes(count);
            // FAIL would return from the test here and leave the failing generator installed;
            // ADD_FAILURE lets the loop reach the reset below.
            ADD_FAILURE() << count;
        } catch (const SecureRandom::RandomError& e) {
            EXPECT_EQ(e.status(), -25);
        }
    }
    crypto::setRandomSourceForTesting({});
}

TEST(WipeTests, WipeKeepsLengthAndCopiesAreIndependent) {
    Bytes key(32, 0xab);
    // The copy is taken before the wipe and must keep its 0xab bytes, so it cannot share storage
    // with key.
    auto copy = wipingCopy(key);
    wipe(key);
    EXPECT_EQ(key, Bytes(32, 0));
    EXPECT_EQ(copy, SecureBytes(32, 0xab));
    Bytes empty;
    wipe(empty);
    EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace tessaly
