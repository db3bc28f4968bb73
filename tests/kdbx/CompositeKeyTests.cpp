#include <gtest/gtest.h>

#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/platform/Error.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly {
namespace {

// Stands in for the key-file reader: material is a fixed pattern, empty files are refused.
SecureBytes material(ByteView data) {
    if (data.empty()) throw Error("empty key file");
    return SecureBytes(32, data[0]);
}

Bytes key(std::optional<std::string_view> password, std::optional<ByteView> keyFile) {
    const SecureBytes k = KDBXCrypto::compositeKey(password, keyFile, material);
    return Bytes(k.begin(), k.end());
}

Bytes sha(ByteView data) { return crypto::sha256(data); }
Bytes join(ByteView a, ByteView b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

TEST(CompositeKey, ComponentsInFixedOrder) {
    const Bytes file{0x7F};
    const Bytes fileMaterial(32, 0x7F);
    EXPECT_EQ(key("pw", std::nullopt), sha(sha(view("pw"))));
    EXPECT_EQ(key(std::nullopt, ByteView(file)), sha(fileMaterial));
    EXPECT_EQ(key("pw", ByteView(file)), sha(join(sha(view("pw")), fileMaterial)));
    EXPECT_NE(key("pw", ByteView(file)), sha(join(fileMaterial, sha(view("pw")))));
    EXPECT_EQ(key("", ByteView(file)), key(std::nullopt, ByteView(file)));
    EXPECT_EQ(key(std::nullopt, std::nullopt), sha(Bytes()));
    EXPECT_EQ(key("", std::nullopt), sha(Bytes()));
}

TEST(CompositeKey, PasswordBytesAreTakenAsEntered) {
    EXPECT_NE(key("\xC3\xA9", std::nullopt), key("e\xCC\x81", std::nullopt));
    EXPECT_EQ(key("\xC3\xA9", std::nullopt), sha(sha(Bytes{0xC3, 0xA9})));
}

TEST(CompositeKey, KeyFileErrorsPassThrough) {
    const Bytes empty;
    EXPECT_THROW(key("pw", ByteView(empty)), Error);
}

}  // namespace
}  // namespace tessaly
