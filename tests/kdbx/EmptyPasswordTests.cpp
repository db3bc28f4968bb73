#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/kdbx/KDBXDatabaseReader.hpp"
#include "Tessaly/kdbx/KDBXErrors.hpp"

namespace tessaly {
namespace {

Bytes fixtureBytes(const std::string& name) {
    std::ifstream in(std::string(CALVENTO_FIXTURES_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Opens the whole file the way the session does, counting the attempts.
struct CountingOpen {
    const Bytes& file;
    int attempts = 0;
    std::string operator()(const SymmetricKey& key) {
        ++attempts;
        const auto sessionKey = SymmetricKey::random();
        auto parsed = KDBXParser::detectVersion(file) == KDBXParser::FileVersion::kdbx3_1()
                          ? KDBXParser::parseKDBX3(file, key.bytes(), sessionKey)
                          : KDBXParser::parseKDBX4(file, key.bytes(), sessionKey, KDFExecutionPolicy::application());
        return parsed.root->allEntries().at(0).title;
    }
};

// Files keepassxc-cli wrote with an empty password line (scripts/make-kdbx-fixtures.sh).
TEST(EmptyPassword, PeerFilesOpenWithAnEmptyOrAbsentPassword) {
    struct Case {
        const char* file;
        const char* keyFile;
    };
    for (const auto& c : {Case{"kdbx/CliEmptyPassword31.kdbx", nullptr}, Case{"kdbx/CliEmptyPassword4.kdbx", nullptr},
                          Case{"kdbx/CliEmptyPasswordKeyFile4.kdbx", "kdbx/CliEmptyPasswordKeyFile4.key"}}) {
        SCOPED_TRACE(c.file);
        const Bytes file = fixtureBytes(c.file);
        std::optional<Bytes> keyFileBytes;
        if (c.keyFile) keyFileBytes = fixtureBytes(c.keyFile);
        std::optional<ByteView> keyFile;
        if (keyFileBytes) keyFile = ByteView(*keyFileBytes);

        for (const std::optional<std::string_view> password : {std::optional<std::string_view>(""),
                                                              std::optional<std::string_view>()}) {
            CountingOpen open{file};
            auto opened = KDBXCrypto::openWithTypedKey(password, keyFile, std::ref(open));
            EXPECT_EQ(opened.value, "Mail");
            EXPECT_EQ(open.attempts, 2);
            // The key that opened the file is the one kept for saving it again.
            const auto expected = KDBXCrypto::compositeKeyWithEmptyPassword(keyFile);
            EXPECT_TRUE(std::equal(opened.key.bytes().begin(), opened.key.bytes().end(), expected.bytes().begin(),
                                   expected.bytes().end()));
            EXPECT_TRUE(KDBXCrypto::typedKeyMatches(password, keyFile, opened.key));
            EXPECT_FALSE(KDBXCrypto::typedKeyMatches("x", keyFile, opened.key));
        }

        // A typed password is never retried as an empty one: one derivation, the wrong-key error.
        CountingOpen wrong{file};
        try {
            KDBXCrypto::openWithTypedKey("not it", keyFile, std::ref(wrong));
            FAIL();
        } catch (const std::exception& e) {
            EXPECT_TRUE(KDBXCrypto::isWrongKeyError(e)) << e.what();
        }
        EXPECT_EQ(wrong.attempts, 1);
    }
}

TEST(EmptyPassword, TheFirstRuleStillComesFirstAndOtherFailuresAreNotRetried) {
    // Key file only, no password component: opens on the first try.
    const Bytes keyOnly = fixtureBytes("peer/FileKeyXmlV2.kdbx");
    const Bytes keyFile = fixtureBytes("peer/FileKeyXmlV2.keyx");
    CountingOpen open{keyOnly};
    auto opened = KDBXCrypto::openWithTypedKey("", ByteView(keyFile), [&](const SymmetricKey& key) {
        ++open.attempts;
        KDBXParser::parseKDBX3(keyOnly, key.bytes(), SymmetricKey::random());
        return 0;
    });
    EXPECT_EQ(open.attempts, 1);
    EXPECT_TRUE(KDBXCrypto::typedKeyMatches("", ByteView(keyFile), opened.key));

    // A file that is damaged rather than locked to another key is reported as it is, once.
    int attempts = 0;
    try {
        KDBXCrypto::openWithTypedKey("", std::nullopt, [&](const SymmetricKey&) -> int {
            ++attempts;
            throw KDBXParser::ParseError(KDBXParser::ParseErrorCode::truncatedFile);
        });
        FAIL();
    } catch (const KDBXParser::ParseError& e) {
        EXPECT_EQ(e.code(), KDBXParser::ParseErrorCode::truncatedFile);
    }
    EXPECT_EQ(attempts, 1);

    // Both keys refused: the first refusal is what the caller sees.
    attempts = 0;
    try {
        KDBXCrypto::openWithTypedKey("", std::nullopt, [&](const SymmetricKey&) -> int {
            if (++attempts == 1) throw KDBXCrypto::CryptoError(KDBXCrypto::CryptoErrorCode::hmacMismatch);
            throw KDBXParser::ParseError(KDBXParser::ParseErrorCode::invalidStreamStartBytes);
        });
        FAIL();
    } catch (const KDBXCrypto::CryptoError& e) {
        EXPECT_EQ(e.code(), KDBXCrypto::CryptoErrorCode::hmacMismatch);
    }
    EXPECT_EQ(attempts, 2);
}

}  // namespace
}  // namespace tessaly
