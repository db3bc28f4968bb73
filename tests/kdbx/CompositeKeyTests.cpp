/*
 * Pins how a password and a key file combine into one composite key. A password adds its SHA-256,
 * a 32-byte key file adds its own bytes, and SHA-256 then runs over the parts joined with the
 * password first. An empty password adds nothing, just like an absent one, but an empty key file
 * is an error. The sha and join helpers rebuild the expected values by hand.
 */
#include <gtest/gtest.h>

#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/model/KeyFileProcessor.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly {
namespace {

Bytes key(std::optional<std::string_view> password, std::optional<ByteView> keyFile) {
    const SymmetricKey k = KDBXCrypto::compositeKey(password, keyFile);
    return Bytes(k.bytes().begin(), k.bytes().end());
}

Bytes sha(ByteView data) { return crypto::sha256(data); }
Bytes join(ByteView a, ByteView b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

TEST(CompositeKey, ComponentsInFixedOrder) {
    const Bytes file(32, 0x7F);  // a 32-byte key file is its own material
    EXPECT_EQ(key("pw", std::nullopt), sha(sha(view("pw"))));
    EXPECT_EQ(key(std::nullopt, ByteView(file)), sha(file));
    EXPECT_EQ(key("pw", ByteView(file)), sha(join(sha(view("pw")), file)));
    EXPECT_NE(key("pw", ByteView(file)), sha(join(file, sha(view("pw")))));
    EXPECT_EQ(key("", ByteView(file)), key(std::nullopt, ByteView(file)));
    EXPECT_EQ(key(std::nullopt, std::nullopt), sha(Bytes()));
    EXPECT_EQ(key("", std::nullopt), sha(Bytes()));
}

TEST(CompositeKey, PasswordBytesAreTakenAsEntered) {
    // C3 A9 is the single character é and "e" plus CC 81 is the same letter with a combining
    // accent, so Unicode normalization would make these keys equal.
    EXPECT_NE(key("\xC3\xA9", std::nullopt), key("e\xCC\x81", std::nullopt));
    EXPECT_EQ(key("\xC3\xA9", std::nullopt), sha(sha(Bytes{0xC3, 0xA9})));
}

TEST(CompositeKey, EmptyKeyFileIsRefusedEvenWithAPassword) {
    const Bytes empty;
    try {
        key("pw", ByteView(empty));
        FAIL();
    } catch (const KeyFileProcessor::KeyFileError& e) {
        EXPECT_EQ(e.code(), KeyFileProcessor::KeyFileErrorCode::emptyKeyFile);
    }
}

}  // namespace
}  // namespace tessaly
