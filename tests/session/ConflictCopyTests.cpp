#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "Tessaly/session/ConflictCopy.hpp"
#include "Tessaly/kdbx/KDBXPayload.hpp"
#include "Tessaly/storage/Bookmark.hpp"
#include "Tessaly/sync/CloudProvider.hpp"
#include "Tessaly/sync/LocalDatabaseSaver.hpp"
#include "support/LocalFolderCloudProvider.hpp"
#include "sync/SaverTestSupport.hpp"

using namespace tessaly;
using namespace tessaly::testing;

namespace {

// 2024-03-05 07:08:09 UTC.
constexpr double stampSeconds = 1709622489;

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> previous_;
};

}  // namespace

TEST(ConflictCopyNames, StampInTheUsersTimeZoneAndTheExtensionOfTheLastComponent) {
    ScopedTimeZone zone("Asia/Kolkata");  // +05:30, so the hour and minute both move
    const auto date = Date::fromUnixSeconds(stampSeconds + 0.75);
    struct Case {
        const char* filename;
        const char* copy;
        const char* second;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"Passwords.kdbx", "Passwords (conflict 2024-03-05 123809).kdbx",
              "Passwords (conflict 2024-03-05 123809) 2.kdbx"},
             {"Vault", "Vault (conflict 2024-03-05 123809)", "Vault (conflict 2024-03-05 123809) 2"},
             {"team.vault.kdbx", "team.vault (conflict 2024-03-05 123809).kdbx",
              "team.vault (conflict 2024-03-05 123809) 2.kdbx"},
             {".kdbx", ".kdbx (conflict 2024-03-05 123809)", ".kdbx (conflict 2024-03-05 123809) 2"},
         }) {
        const auto copy = ConflictCopy::conflictCopyFilename(c.filename, date);
        EXPECT_EQ(copy, c.copy);
        EXPECT_EQ(ConflictCopy::numberedFilename(copy, 2), c.second);
    }
    // Remote paths number the file, never a folder with a dot.
    EXPECT_EQ(ConflictCopy::numberedFilename("/Team.Vaults/Vault (conflict S)", 3), "/Team.Vaults/Vault (conflict S) 3");
    EXPECT_EQ(ConflictCopy::remotePath("/Team/Vault.kdbx", "V (c).kdbx"), "/Team/V (c).kdbx");
    EXPECT_EQ(ConflictCopy::remotePath("Vault.kdbx", "V (c).kdbx"), "/V (c).kdbx");
    EXPECT_THROW(ConflictCopy::remotePath("/Team/Vault.kdbx", "../V.kdbx"), SaveError);
}

class ConflictCopyFiles : public StorageTest {
protected:
    // A local database outside the container, known by its bookmark.
    DatabaseReference localReference(const fs::path& file) {
        writeFile(file, "the file another copy wrote");
        auto reference = makeReference(file.filename().string());
        reference.bookmarkData = storage::Bookmark::create(file);
        return reference;
    }

    static std::string textOf(const fs::path& path) { return readText(path); }
};

TEST_F(ConflictCopyFiles, LocalCopyTakesTheFirstFreeNumberAndNeverOverwrites) {
    const auto reference = localReference(userFiles / "Vault.kdbx");
    const std::string name = "Vault (conflict S).kdbx";
    writeFile(userFiles / name, "an earlier copy");
    writeFile(userFiles / "Vault (conflict S) 2.kdbx", "another earlier copy");

    const std::string bytes = "the new copy";
    ConflictCopy::writeLocal(reference, name, ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_EQ(textOf(userFiles / "Vault (conflict S) 3.kdbx"), bytes);
    EXPECT_EQ(textOf(userFiles / name), "an earlier copy");
    EXPECT_EQ(textOf(userFiles / "Vault (conflict S) 2.kdbx"), "another earlier copy");
    EXPECT_EQ(textOf(userFiles / "Vault.kdbx"), "the file another copy wrote");

    // Every name taken: an error, and nothing written over.
    for (int n = 4; n <= ConflictCopy::maxAttempts; ++n) {
        writeFile(userFiles / ConflictCopy::numberedFilename(name, n), "taken");
    }
    try {
        ConflictCopy::writeLocal(reference, name, ByteView());
        FAIL() << "all names are taken";
    } catch (const storage::FileError& error) {
        EXPECT_EQ(error.errorNumber(), EEXIST);
    }
    EXPECT_FALSE(fs::exists(userFiles / ConflictCopy::numberedFilename(name, ConflictCopy::maxAttempts + 1)));
    EXPECT_EQ(textOf(userFiles / ConflictCopy::numberedFilename(name, ConflictCopy::maxAttempts)), "taken");
}

TEST_F(ConflictCopyFiles, ManagedCopyGetsItsCopyInTheContainerAndHostileNamesAreRefused) {
    const auto reference = makeReference("Vault.kdbx");  // no bookmark: the container's managed copy
    writeFile(DatabaseListStore::copyLocation(reference), "the managed copy");
    ConflictCopy::writeLocal(reference, "Vault (conflict S).kdbx", ByteView());
    EXPECT_TRUE(fs::exists(DatabaseListStore::copyLocation(reference).parent_path() / "Vault (conflict S).kdbx"));

    for (const char* name : {"../Vault (conflict S).kdbx", "a/b.kdbx", "..", ""}) {
        EXPECT_THROW(ConflictCopy::writeLocal(reference, name, ByteView()), SaveError) << name;
    }
    EXPECT_FALSE(fs::exists(DatabaseListStore::copyLocation(reference).parent_path().parent_path() /
                            "Vault (conflict S).kdbx"));
}

TEST_F(ConflictCopyFiles, CloudCopyIsCreatedUnderTheNextNumberOnAConflictOnly) {
    auto provider = std::make_shared<testsupport::LocalFolderCloudProvider>(root / "server", "webdav");
    provider->addAccount("account");
    CloudProviderRegistry::resetForTesting();
    ASSERT_TRUE(CloudProviderRegistry::install(CloudProviderKind::webDAV, [provider] { return provider; }));
    const auto reference = makeCloudReference("Vault.kdbx", "webdav", "account", "/Team/Vault.kdbx");
    provider->putRemote("/Team/Vault.kdbx", Bytes{1});
    provider->putRemote("/Team/Vault (conflict S).kdbx", Bytes{2});

    const auto path = ConflictCopy::remotePath("/Team/Vault.kdbx", "Vault (conflict S).kdbx");
    ConflictCopy::writeCloud(reference, path, Bytes{3});
    EXPECT_EQ(provider->remoteBytes("/Team/Vault (conflict S) 2.kdbx"), Bytes{3});
    EXPECT_EQ(provider->remoteBytes("/Team/Vault (conflict S).kdbx"), Bytes{2});

    // Another failure ends the attempts at once.
    provider->inject(testsupport::LocalFolderCloudProvider::Operation::createFile,
                     testsupport::LocalFolderCloudProvider::Fault::error(
                         CloudProviderError(CloudProviderErrorCode::insufficientSpace)));
    EXPECT_THROW(ConflictCopy::writeCloud(reference, path, Bytes{4}), CloudProviderError);
    EXPECT_EQ(provider->calls(testsupport::LocalFolderCloudProvider::Operation::createFile), 3);
    EXPECT_FALSE(provider->remoteBytes("/Team/Vault (conflict S) 3.kdbx"));

    // A kind without a provider here.
    auto dropbox = makeCloudReference("Vault.kdbx", "dropbox", "account", "/Vault.kdbx");
    try {
        ConflictCopy::writeCloud(dropbox, "/V.kdbx", Bytes{});
        FAIL();
    } catch (const CloudProviderError& error) {
        EXPECT_EQ(error.code(), CloudProviderErrorCode::notAuthenticated);
    }
    CloudProviderRegistry::resetForTesting();
}

// The copy opens with the session's key and holds the draft, whatever the other copy is.
TEST(ConflictCopyEncryption, OtherKeyOrKDBX31FallsBackToTheOpenedSettings) {
    const auto sessionKey = keyOf("session");
    const auto opened = databaseTitled("Opened", sessionKey, KDBXIdentifiers::chacha20);
    const auto openedHeader = LocalDatabaseSaver::Environment::live().extractHeader(opened, sessionKey.bytes(),
                                                                                    KDFExecutionPolicy::application());
    const auto draft = draftTitled("Draft edits");

    // The same key: the other copy's settings (its cipher) are taken.
    const auto other = databaseTitled("Other", sessionKey, KDBXIdentifiers::aes256);
    auto copy = ConflictCopy::encrypt(draft, sessionKey, other, openedHeader, {});
    EXPECT_EQ(titleIn(copy, sessionKey), "Draft edits");
    EXPECT_EQ(KDBXParser::readKDBX4Header(copy, sessionKey.bytes(), KDFExecutionPolicy::application()).cipherID,
              Bytes(KDBXIdentifiers::aes256.begin(), KDBXIdentifiers::aes256.end()));

    const auto rekeyed = databaseTitled("Other", keyOf("someone else's"));
    const auto kdbx31 = storage::readWholeFile(fs::path(CALVENTO_PEER_FIXTURES_DIR) / "ProtectedStrings.kdbx");
    for (const Bytes* otherCopy : {&rekeyed, &kdbx31}) {
        copy = ConflictCopy::encrypt(draft, sessionKey, *otherCopy, openedHeader, {});
        EXPECT_EQ(titleIn(copy, sessionKey), "Draft edits");
        EXPECT_EQ(KDBXParser::readKDBX4Header(copy, sessionKey.bytes(), KDFExecutionPolicy::application()).cipherID,
                  Bytes(KDBXIdentifiers::chacha20.begin(), KDBXIdentifiers::chacha20.end()));
    }
    // Without the opened settings the other copy's failure stands.
    EXPECT_ANY_THROW(ConflictCopy::encrypt(draft, sessionKey, rekeyed, std::nullopt, {}));
}
