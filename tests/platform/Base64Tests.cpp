/*
 * Checks both Base64 decoders, the one returning a new buffer and the one filling a SecureBytes,
 * against the same texts, so that they accept and reject alike.
 */
#include <gtest/gtest.h>

#include "Tessaly/platform/Base64.hpp"

namespace tessaly {
namespace {

TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    // One buffer reused from case to case, starting with longer contents than any.
    const std::string stale = "stale bytes from an earlier value";
    // The first case decodes to nothing, so the 33 old bytes must all go: decoding replaces the
    // contents and does not append.
    SecureBytes reused(stale.begin(), stale.end());
    for (auto [plain, encoded] : cases) {
        EXPECT_EQ(base64Encode(view(plain)), encoded);
        auto decoded = base64Decode(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
        ASSERT_TRUE(base64DecodeSecure(encoded, reused)) << encoded;
        EXPECT_EQ(std::string(reused.begin(), reused.end()), plain);
    }
    // 256 is 85 groups of three and one byte over, so this round trip also ends in padding.
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(*base64Decode(base64Encode(all)), all);
}

TEST(Base64, MalformedTextIsRejected) {
    // Covers missing padding, whitespace, padding that is misplaced or followed by more text, and
    // the URL-safe characters.
    for (const char* bad : {"Zg", "Zg=", "Zm9v ", " Zm9v", "Zm 9v", "Zm9v\n", "Z===", "====", "Zg==Zg==",
                            "Zm=v", "Zm9-", "Zm9_"}) {
        EXPECT_FALSE(base64Decode(bad)) << bad;
        SecureBytes out;
        EXPECT_FALSE(base64DecodeSecure(bad, out)) << bad;
    }
}

}  // namespace
}  // namespace tessaly
