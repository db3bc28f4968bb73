/*
 * Checks how a new database is made, first through the pure rules for names, remote paths, key
 * derivation settings and the starting group tree, then through whole creations that end in app
 * storage, a user's file or a cloud folder. Whole creations go either through one create call or
 * through prepare followed by finish, where the prepared result carries the encrypted bytes and
 * can be finished for more than one destination. The fixture's env supplies the clock, processor
 * count, background task and upload functions, so a test swaps one before the call it affects.
 * Results are checked against the stored list and the digest of the bytes on disk.
 */
#include <gtest/gtest.h>

#include "Tessaly/model/KeyFileProcessor.hpp"
#include "Tessaly/storage/Bookmark.hpp"
#include "Tessaly/sync/CloudProviderError.hpp"
#include "Tessaly/sync/DatabaseCreationService.hpp"
#include "sync/SaverTestSupport.hpp"

namespace tessaly {
namespace {

using namespace tessaly::testing;
using Service = DatabaseCreationService;
using Code = Service::CreationErrorCode;
using Preset = DatabaseCreationKDFPreset;

// Gives the code of a CreationError, or nullopt when the call returns normally. Other exception
// types pass through and fail the test, so a wrong kind of error is not mistaken for no error.
template <class Call>
std::optional<Code> creationFailure(Call&& call) {
    try {
        call();
    } catch (const Service::CreationError& e) {
        return e.code();
    }
    return std::nullopt;
}

// Surrounding spaces and dots go first, then each forbidden character becomes one underscore, and
// .kdbx is added unless the name already ends in it in either case. So ".kdbx" loses its dot, is
// left as "kdbx" without an extension, and becomes "kdbx.kdbx".
TEST(DatabaseCreationRules, FileNames) {
    const struct {
        const char* typed;
        const char* name;
    } cases[] = {
        {"  My Vault \n", "My Vault.kdbx"},  {"Vault.KDBX", "Vault.KDBX"},    {"a/b:c", "a_b_c.kdbx"},
        {".kdbx", "kdbx.kdbx"},              {"..Vault..", "Vault.kdbx"},    {"Ünï?*|\"<>%\\", "Ünï________.kdbx"},
        {"notes.txt", "notes.txt.kdbx"},
    };
    for (const auto& c : cases) EXPECT_EQ(Service::databaseFilename(c.typed), c.name) << c.typed;
    // Nothing is left of these once spaces and dots are stripped. The last one needs both stripped
    // together: spaces first and then dots, once each, would turn " . . " into a single space and
    // let it through.
    for (const char* bad : {"", "  ", "...", " . . "}) {
        EXPECT_EQ(creationFailure([&] { Service::databaseFilename(bad); }), Code::invalidName) << bad;
        EXPECT_STREQ(Service::CreationError(Code::invalidName).what(), "Enter a valid database name.");
    }
}

TEST(DatabaseCreationRules, RemotePaths) {
    EXPECT_EQ(Service::remotePath("V.kdbx", std::string(" /Team/Vaults/ \n")), "/Team/Vaults/V.kdbx");
    // No folder, an empty one, a lone slash and blanks all mean the root, and the result must not
    // start with two slashes.
    for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>(""),
                                                   std::optional<std::string>("/"), std::optional<std::string>(" ")})
        EXPECT_EQ(Service::remotePath("V.kdbx", none), "/V.kdbx");
}

TEST(DatabaseCreationRules, KeyDerivationByPresetAndProcessors) {
    const auto two = Service::kdfParameters(Preset::maximum, std::nullopt, 2);
    EXPECT_EQ(std::get<std::uint64_t>(two.at("I")), 12u);
    EXPECT_EQ(std::get<std::uint64_t>(two.at("M")), 268435456u);
    EXPECT_EQ(std::get<std::uint32_t>(two.at("P")), 2u);
    EXPECT_EQ(std::get<std::uint32_t>(two.at("V")), 0x13u);
    const auto& id = KDBXIdentifiers::argon2id;
    EXPECT_EQ(std::get<Bytes>(two.at("$UUID")), Bytes(id.begin(), id.end()));
    EXPECT_EQ(std::get<Bytes>(two.at("S")).size(), 32u);
    // A second call with equal arguments must give another salt, so two databases with the same
    // password do not share a derived key.
    EXPECT_NE(std::get<Bytes>(Service::kdfParameters(Preset::maximum, std::nullopt, 2).at("S")), std::get<Bytes>(two.at("S")));

    // Parallelism follows the processor count only up to a limit: 2 processors gave 2 above, 8
    // give 4 here. A salt passed in comes back unchanged.
    const auto eight = Service::kdfParameters(Preset::balanced, Bytes(32, 7), 8);
    EXPECT_EQ(std::get<std::uint32_t>(eight.at("P")), 4u);
    EXPECT_EQ(std::get<std::uint64_t>(eight.at("M")), 67108864u);
    EXPECT_EQ(std::get<Bytes>(eight.at("S")), Bytes(32, 7));
    EXPECT_EQ(DatabaseCreationKDFPresets::detailText(Preset::strong), "128 MB memory, 10 iterations");
    EXPECT_EQ(DatabaseCreationKDFPresets::fromRawValue("maximum"), Preset::maximum);
    EXPECT_EQ(DatabaseCreationCiphers::fromRawValue("chacha20"), DatabaseCreationCipher::chacha20);
}

TEST(DatabaseCreationRules, InitialTree) {
    const auto [root, meta] = Service::makeInitialTree("Home", Date{100});
    // The size checks are ASSERTs because indexing an empty vector below would be undefined
    // behaviour.
    ASSERT_EQ(root->groups.size(), 1u);
    const auto& top = root->groups[0];
    ASSERT_EQ(top->groups.size(), 1u);
    const auto& bin = top->groups[0];
    EXPECT_EQ(root->name, "Root");
    EXPECT_FALSE(root->creationTime);
    EXPECT_EQ(top->name, "Home");
    EXPECT_EQ(top->iconID, 48);
    EXPECT_TRUE(top->isExpanded);
    EXPECT_EQ(bin->name, "Recycle Bin");
    EXPECT_EQ(bin->iconID, 43);
    EXPECT_FALSE(bin->isExpanded);
    EXPECT_EQ(bin->creationTime, Date{100});
    // The bin's id is recorded in both the root group and the metadata, and the two must agree
    // with the group really in the tree.
    EXPECT_EQ(root->recycleBinUUID, bin->id);
    EXPECT_EQ(meta.recycleBinUUID, bin->id);
    EXPECT_TRUE(meta.hasRecycleBinUUIDElement);
    EXPECT_EQ(meta.maintenanceHistoryDays, 365);
    EXPECT_EQ(meta.historyMaxItems, 10);
    // 6 * 1024 * 1024 bytes.
    EXPECT_EQ(meta.historyMaxSize, 6291456);
}

class DatabaseCreationTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        CloudProviderRegistry::resetForTesting();
        // Assigned before the overrides below, which it would otherwise wipe out.
        env = Service::Environment::live();
        // Reads the fixture's clock at each call, so a test can compare stored dates with now
        // exactly.
        env.now = [this] { return now; };
        // A fixed count keeps the key derivation settings the same on every machine.
        env.processorCount = [] { return 4u; };
    }
    void TearDown() override {
        CloudProviderRegistry::resetForTesting();
        StorageTest::TearDown();
    }

    DatabaseCreationRequest request(DatabaseCreationDestination destination, Preset preset = Preset::balanced,
                                    DatabaseCreationCipher cipher = DatabaseCreationCipher::aes256) {
        DatabaseCreationRequest r;
        // The padding and the upper-case extension are deliberate: the file becomes "Family.KDBX"
        // and the top group "Family".
        r.displayName = " Family.KDBX ";
        r.destination = std::move(destination);
        r.password = "pw";
        r.cipher = cipher;
        r.kdfPreset = preset;
        return r;
    }

    Service::Environment env;
};

TEST_F(DatabaseCreationTest, KeyIsRequired) {
    auto r = request({DatabaseCreationDestination::AppOnlyAcknowledged{}});
    r.password = "";
    // Present but empty, which is not the same as absent: together with an empty password it still
    // counts as no key at all.
    r.keyFileData = Bytes();
    EXPECT_EQ(creationFailure([&] { Service::create(r, env); }), Code::missingKeyComponent);
    // A password passes the check; the empty key file then fails as a key file.
    r.password = "pw";
    EXPECT_THROW(Service::create(r, env), KeyFileProcessor::KeyFileError);
    // Neither refusal may leave an entry in the list.
    EXPECT_TRUE(DatabaseListStore::load().empty());
}

// Every preset and cipher opens in the peer program; a key file alone is enough.
TEST_F(DatabaseCreationTest, AppOnlyAndFilesCreationsOpenEverywhere) {
    auto appOnly = request({DatabaseCreationDestination::AppOnlyAcknowledged{}}, Preset::balanced,
                           DatabaseCreationCipher::chacha20);
    int begun = 0, ended = 0;
    env.beginBackgroundTask = [&](const std::string& name) {
        EXPECT_EQ(name, "DatabaseCreation");
        ++begun;
        return Service::BackgroundTaskHandle{7};
    };
    // Counts only the handle given out above, so ending a different task would leave the count at
    // 0.
    env.endBackgroundTask = [&](Service::BackgroundTaskHandle h) { ended += h.identifier == 7; };
    const auto first = Service::create(appOnly, env);
    EXPECT_EQ(begun, 1);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(first.reference.filename, "Family.KDBX");
    EXPECT_EQ(first.rootGroup->groups.at(0)->name, "Family");
    EXPECT_EQ(first.reference.addedAt, now);
    const auto managed = DatabaseListStore::managedCopyURL(first.reference.id);
    EXPECT_EQ(sha512Of(storage::readWholeFile(managed)), first.openTimeSHA512);
    ASSERT_EQ(DatabaseListStore::load().size(), 1u);

    // The same name for another application-only database is refused.
    EXPECT_THROW(Service::create(appOnly, env), DatabaseListStore::AddDatabaseError);

    const Bytes keyFile(100, 0x5A);
    const auto keyPath = userFiles / "family.key";
    writeFile(keyPath, std::string(keyFile.begin(), keyFile.end()));
    // Differs from the first database's name only in case, yet is accepted, because this one lives
    // in a file of the user's own.
    const auto target = userFiles / "sub" / "Family.kdbx";
    writeFile(target, "");  // the file dialog makes the file before it is written
    auto files = request({DatabaseCreationDestination::Files{target, storage::Bookmark::create(target)}}, Preset::strong);
    // Drops the password that request() sets, leaving the key file as the only key.
    files.password.reset();
    files.keyFileData = keyFile;
    const auto second = Service::create(files, env);
    EXPECT_TRUE(second.reference.bookmarkData);
    EXPECT_EQ(sha512Of(storage::readWholeFile(target)), second.openTimeSHA512);
    EXPECT_EQ(DatabaseListStore::load().size(), 2u);

    // Comes last because a skip returns from the test; the checks above run without the program
    // too.
    if (!haveKeepassxcCli()) GTEST_SKIP() << "keepassxc-cli not installed";
    EXPECT_TRUE(keepassxcOpens(managed, "pw"));
    EXPECT_TRUE(keepassxcOpens(target, "", keyPath.string()));
}

// The save dialog may take another name than the one it suggested: the list keeps the name
// of the file written, and one it cannot keep as text is refused before anything is written.
TEST_F(DatabaseCreationTest, FilesDestinationIsNamedAfterTheChosenFile) {
    const auto prepared = Service::prepare(request({DatabaseCreationDestination::AppOnlyAcknowledged{}}), env);
    ASSERT_EQ(prepared.filename, "Family.KDBX");

    const auto exported = userFiles / "vault.kdbx";
    // The test writes the bytes itself, as an exporter would, before finishFilesExport lists the
    // file.
    writeFile(exported, std::string(prepared.encryptedBytes.begin(), prepared.encryptedBytes.end()));
    const auto viaExporter = Service::finishFilesExport(prepared, exported, env);
    EXPECT_EQ(viaExporter.reference.filename, "vault.kdbx");

    auto second = prepared;
    // The copy shares its encrypted bytes with the first, so it needs an id of its own to be a
    // separate entry.
    second.id = Uuid::random();
    const auto written = userFiles / "Other Name.kdbx";
    writeFile(written, "");
    const auto viaDestination =
        Service::finish(second, {DatabaseCreationDestination::Files{written, storage::Bookmark::create(written)}}, env);
    EXPECT_EQ(viaDestination.reference.filename, "Other Name.kdbx");
    EXPECT_EQ(sha512Of(storage::readWholeFile(written)), second.openTimeSHA512);

    const auto list = DatabaseListStore::load();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].filename, "vault.kdbx");
    EXPECT_EQ(list[1].filename, "Other Name.kdbx");

    auto third = prepared;
    third.id = Uuid::random();
    // The byte 0xFF never occurs in valid UTF-8, though Linux allows it in a file name.
    const auto notText = userFiles / "vault\xff.kdbx";
    writeFile(notText, "");
    try {
        Service::finish(third, {DatabaseCreationDestination::Files{notText, storage::Bookmark::create(notText)}}, env);
        FAIL();
    } catch (const DatabaseListStore::AddDatabaseError& e) {
        EXPECT_EQ(e.code(), DatabaseListStore::AddDatabaseErrorCode::filenameNotUTF8);
    }
    // Still as empty as it was made, so the refusal came before the write.
    EXPECT_TRUE(storage::readWholeFile(notText).empty());
    EXPECT_EQ(DatabaseListStore::load().size(), 2u);
}

// The heaviest preset on its own, so that the test runner can run it beside the others.
TEST_F(DatabaseCreationTest, MaximumPresetOpensInThePeerProgram) {
    const auto made = Service::create(request({DatabaseCreationDestination::AppOnlyAcknowledged{}}, Preset::maximum), env);
    EXPECT_EQ(made.formatVersion.kind(), KDBXParser::FileVersion::Kind::kdbx4);
    if (!haveKeepassxcCli()) GTEST_SKIP() << "keepassxc-cli not installed";
    EXPECT_TRUE(keepassxcOpens(DatabaseListStore::managedCopyURL(made.reference.id), "pw"));
}

TEST_F(DatabaseCreationTest, CloudCreation) {
    std::vector<std::string> uploads;
    // Plays the server: records the path and answers with the revision that must end up in the
    // reference.
    env.createCloudFile = [&](const std::string&, const std::string&, const std::string& path, ByteView bytes,
                              const CloudProvider::ProgressHandler&) {
        uploads.push_back(path);
        CloudCreatedFile created;
        created.file = {path, "Family.KDBX", path, false, {}, static_cast<std::int64_t>(bytes.size())};
        created.metadata = {Date{5}, std::string("etag"), static_cast<std::int64_t>(bytes.size()), std::string("r1")};
        return created;
    };
    const auto r = request({DatabaseCreationDestination::Cloud{"webdav", "acct", " /Team/ "}});
    const auto prepared = Service::prepare(r, env);
    const auto made = Service::finish(prepared, r.destination, env);
    ASSERT_TRUE(made.reference.source.cloud);
    const auto& m = *made.reference.source.cloud;
    EXPECT_EQ(m.fileId, "/Team/Family.KDBX");
    EXPECT_EQ(m.remoteRev, "r1");
    // The sync time comes from the local clock, not from the server's date of 5.
    EXPECT_EQ(m.lastSyncedAt, made.reference.addedAt);
    EXPECT_FALSE(m.lastSyncIssue);
    EXPECT_EQ(sha512Of(storage::readWholeFile(DatabaseListStore::cloudCacheURL(m))), made.openTimeSHA512);

    // The same path again is refused before anything is uploaded.
    try {
        // "Team" and " /Team/ " both lead to /Team/Family.KDBX, so the duplicate is found by the
        // final path, not by the folder as typed.
        Service::finish(prepared, {DatabaseCreationDestination::Cloud{"webdav", "acct", "Team"}}, env);
        FAIL();
    } catch (const DatabaseListStore::AddDatabaseError& e) {
        EXPECT_EQ(e.code(), DatabaseListStore::AddDatabaseErrorCode::duplicateFile);
        EXPECT_EQ(e.existingReferenceID, made.reference.id);
    }
    EXPECT_EQ(uploads.size(), 1u);

    // A provider this build lacks.
    env.createCloudFile = Service::Environment::live().createCloudFile;
    try {
        Service::finish(prepared, {DatabaseCreationDestination::Cloud{"dropbox", "acct", std::nullopt}}, env);
        FAIL();
    } catch (const CloudProviderError& e) {
        EXPECT_EQ(e.code(), CloudProviderErrorCode::notAuthenticated);
    }
}

}  // namespace
}  // namespace tessaly
