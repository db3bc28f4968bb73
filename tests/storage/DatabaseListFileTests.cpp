/*
 * Checks how the database list is loaded, migrated from legacy settings, normalised, saved and
 * used to choose the AutoFill database. State lives in two places that must agree: the JSON file
 * at the list location and the shared settings, which hold the active identifier and the legacy
 * keys. Loading migrates when there is no file and sets aside what it cannot read, while saving
 * also clears an active identifier that names no listed database. Tests therefore prepare one
 * place, call load or save, and inspect both.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "StorageTestSupport.hpp"
#include "Tessaly/platform/settings/SettingsStore.hpp"

using namespace tessaly;
using Store = DatabaseListStore;

namespace {

std::shared_ptr<SettingsStore> shared() { return Store::sharedDefaults(); }

// Gives the raw stored text, or nothing when unset. It is not parsed, so a value that is no UUID
// can be compared too.
std::optional<std::string> activeID() { return shared()->string(Store::activeAutoFillDatabaseIDKey); }

}  // namespace

class DatabaseListFileTest : public StorageTest {};

TEST_F(DatabaseListFileTest, AMissingFileWithoutLegacySettingsLoadsEmptyAndStaysMissing) {
    EXPECT_TRUE(Store::load().empty());
    EXPECT_FALSE(fs::exists(Store::listURL()));
    // The version is recorded even when there was nothing to migrate.
    EXPECT_EQ(shared()->integer(Store::migrationVersionKey), 1);

    // Only a bookmark, with an empty file name: still nothing to migrate.
    shared()->set(Store::legacyBookmarkKey, SettingsValue(Bytes{1, 2, 3}));
    shared()->set(Store::legacyFilenameKey, SettingsValue(""));
    EXPECT_TRUE(Store::load().empty());
    EXPECT_FALSE(fs::exists(Store::listURL()));
}

TEST_F(DatabaseListFileTest, TheLegacyDatabaseIsMigratedOnceWithAStableIdentifier) {
    const Bytes bookmark{9, 8, 7, 6};
    shared()->set(Store::legacyBookmarkKey, SettingsValue(bookmark));
    shared()->set(Store::legacyFilenameKey, SettingsValue("Vault.kdbx"));
    // The legacy copy lies under its file name; migration copies it to the location named by the
    // new identifier.
    writeFile(Store::databasesFolder() / "Vault.kdbx", "legacy bytes");

    const auto list = Store::load();
    ASSERT_EQ(list.size(), 1u);
    const auto& r = list[0];
    // The identifier is computed from the bookmark and the file name, so migrating the same
    // settings again would give the same one and not a duplicate.
    EXPECT_EQ(r.id, Store::legacyReferenceID(bookmark, "Vault.kdbx"));
    // Byte 6 carries the UUID version in its high four bits, here 5, and byte 8 the variant in its
    // top two, binary 10. They therefore lie in 0x50 to 0x5F and 0x80 to 0xBF.
    EXPECT_EQ(r.id.bytes[6] >> 4, 5);
    EXPECT_EQ(r.id.bytes[8] >> 6, 2);
    EXPECT_NE(r.id, Store::legacyReferenceID(bookmark, "Vault2.kdbx"));
    EXPECT_TRUE(r.isQuickLaunch);
    EXPECT_TRUE(r.autoFillEnabled);
    EXPECT_EQ(r.legacyKeychainFilename, "Vault.kdbx");
    EXPECT_EQ(r.bookmarkData, bookmark);
    EXPECT_EQ(r.addedAt, now);
    EXPECT_EQ(activeID(), r.id.string());
    EXPECT_EQ(readText(Store::managedCopyURL(r.id)), "legacy bytes");
    EXPECT_TRUE(fs::exists(Store::databasesFolder() / "Vault.kdbx"));  // the source stays

    // A second load reads the file; the legacy keys are never written back or removed.
    EXPECT_EQ(Store::load(), list);
    EXPECT_EQ(shared()->string(Store::legacyFilenameKey), "Vault.kdbx");
}

TEST_F(DatabaseListFileTest, MigrationReplacesAnUnlistedActiveIdentifierAndNeverLeavesTheDatabasesFolder) {
    const auto stored = Uuid::random();
    shared()->set(Store::activeAutoFillDatabaseIDKey, SettingsValue(stored.string()));
    shared()->set(Store::legacyBookmarkKey, SettingsValue(Bytes{1}));
    shared()->set(Store::legacyFilenameKey, SettingsValue("../outside.kdbx"));
    // Joined to the databases folder, the legacy name would reach this file. It must exist, or the
    // copy would be absent merely for want of a source.
    writeFile(container / "outside.kdbx", "not ours to copy");

    const auto list = Store::load();
    ASSERT_EQ(list.size(), 1u);
    // The entry is still migrated; only the copying of its file is left out.
    EXPECT_FALSE(fs::exists(Store::managedCopyURL(list[0].id)));
    // The save dropped the identifier that named no listed database; the migrated one took its place.
    EXPECT_EQ(activeID(), list[0].id.string());
}

TEST_F(DatabaseListFileTest, LoadAndSaveNormaliseNicknamesAndQuickLaunch) {
    auto a = makeReference("A.kdbx");
    auto b = makeReference("B.kdbx");
    // Only one database may be the quick-launch one; the first in list order keeps the flag.
    a.isQuickLaunch = b.isQuickLaunch = true;
    a.nickname = "   ";
    b.nickname = "\t Bee \n";
    ASSERT_TRUE(Store::save({a, b}));

    const auto list = Store::load();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0].isQuickLaunch);
    EXPECT_FALSE(list[1].isQuickLaunch);
    EXPECT_EQ(list[0].nickname, std::nullopt);
    EXPECT_EQ(list[1].nickname, "Bee");
    EXPECT_EQ(Store::quickLaunchReference()->id, a.id);

    // Parsing the file itself shows that the saved form is already normalised, which a load alone
    // could not prove.
    const auto written = nlohmann::json::parse(readText(Store::listURL()));
    ASSERT_TRUE(written.is_array());
    // An absent nickname is left out of the file, not written as null.
    EXPECT_FALSE(written[0].contains("nickname"));
    EXPECT_EQ(written[1]["isQuickLaunch"], false);
    // Pretty-printed, keys sorted.
    EXPECT_NE(readText(Store::listURL()).find("\n    \"addedAt\": 1.0,\n    \"autoFillEnabled\": true,"), std::string::npos);
}

TEST_F(DatabaseListFileTest, AnUnreadableElementKeepsTheOthersAndTheFileIsSetAside) {
    const auto good = makeReference("Good.kdbx");
    // The second element lacks required fields. Elements are decoded one at a time, so its failure
    // does not cost the good one.
    nlohmann::json array = nlohmann::json::array({toJSON(good), {{"id", Uuid::random().string()}, {"filename", "x"}}});
    const std::string original = array.dump();
    fs::create_directories(container);
    writeFile(Store::listURL(), original);

    const auto list = Store::load();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], good);
    // The rest of the name after the prefix is not fixed here, so the folder is searched by
    // prefix.
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(container))
        if (e.path().filename().string().starts_with("database-list.unreadable-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    // The file set aside holds the original bytes, so the element that was dropped from the list
    // can still be recovered.
    EXPECT_EQ(readText(aside[0]), original);

    writeFile(Store::listURL(), "not json");
    EXPECT_TRUE(Store::load().empty());
}

// A list that is there but cannot be read (here a folder in its place; an I/O error alike)
// is moved aside whole, never saved over.
TEST_F(DatabaseListFileTest, AListThatCannotBeReadIsSetAsideAndNeverOverwritten) {
    fs::create_directories(Store::listURL());
    writeFile(Store::listURL() / "kept", "the user's list");
    EXPECT_TRUE(Store::load().empty());
    // A file cannot take the place of a folder that has content, so this succeeds only once the
    // folder has been moved away.
    ASSERT_TRUE(Store::save({makeReference("New.kdbx")}));
    EXPECT_EQ(Store::load().size(), 1u);

    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(container))
        if (e.path().filename().string().starts_with("database-list.unreadable-")) aside.push_back(e.path());
    // Exactly one after two loads and a save: the list saved afterwards is readable and is not set
    // aside in turn.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readText(aside[0] / "kept"), "the user's list");
}

TEST_F(DatabaseListFileTest, TheActiveAutoFillDatabaseFollowsItsRules) {
    auto off = makeReference("Off.kdbx");
    off.autoFillEnabled = false;
    auto legacy = makeReference("Legacy.kdbx");
    legacy.legacyKeychainFilename = "Legacy.kdbx";
    ASSERT_TRUE(Store::save({off, legacy}));

    // The stored identifier is listed but has AutoFill off, so it is passed over for the enabled
    // database.
    shared()->set(Store::activeAutoFillDatabaseIDKey, SettingsValue(off.id.string()));
    EXPECT_EQ(Store::activeAutoFillReference(Store::load())->id, legacy.id);

    // Setting a listed database with AutoFill off changes nothing.
    Store::setActiveAutoFillDatabaseID(legacy.id);
    // Comes after a valid choice, so that a refusal shows as the earlier value staying in place.
    Store::setActiveAutoFillDatabaseID(off.id);
    EXPECT_EQ(activeID(), legacy.id.string());

    // An unlisted identifier is stored, and the next save removes it.
    const auto stranger = Uuid::random();
    Store::setActiveAutoFillDatabaseID(stranger);
    EXPECT_EQ(activeID(), stranger.string());
    // The list is unchanged, yet saving it still clears the stranger.
    ASSERT_TRUE(Store::save(Store::load()));
    EXPECT_EQ(activeID(), std::nullopt);

    // A stored text that is no UUID is left alone by save.
    shared()->set(Store::activeAutoFillDatabaseIDKey, SettingsValue("garbage"));
    ASSERT_TRUE(Store::save(Store::load()));
    EXPECT_EQ(activeID(), "garbage");
}

TEST_F(DatabaseListFileTest, TheAutoFillCandidateIsTheLatestOpenedAndEqualTimesKeepListOrder) {
    auto never = makeReference("Never.kdbx");
    ASSERT_TRUE(Store::save({never}));
    // AutoFill is on, but a database that was never opened is no candidate.
    EXPECT_EQ(Store::autoFillCandidate(), std::nullopt);

    auto first = makeReference("First.kdbx");
    auto second = makeReference("Second.kdbx");
    auto off = makeReference("Off.kdbx");
    first.lastOpenedAt = second.lastOpenedAt = Date{50};
    // The latest time of all, to show that a database with AutoFill off is ruled out before times
    // are compared.
    off.lastOpenedAt = Date{99};
    off.autoFillEnabled = false;
    ASSERT_TRUE(Store::save({never, first, second, off}));
    EXPECT_EQ(Store::autoFillCandidate()->id, first.id);
    // The database being replaced is left out, so the other one opened at 50 follows; replacing
    // the never-opened one leaves the tie to list order.
    EXPECT_EQ(Store::replacementAutoFillDatabaseID(first.id), second.id);
    EXPECT_EQ(Store::replacementAutoFillDatabaseID(never.id), first.id);
    // Being enabled needs no opening time: the never-opened database counts here, and only the
    // switched-off one is missing.
    EXPECT_EQ(Store::autoFillEnabledReferences().size(), 3u);
}

TEST_F(DatabaseListFileTest, AFailedSaveReportsFalseAndKeepsTheOldFile) {
    const auto a = makeReference("A.kdbx");
    ASSERT_TRUE(Store::save({a}));
    const auto before = readText(Store::listURL());
    {
        // Sixteen bytes cannot hold a list of two entries, so the write fails part-way. The
        // failure comes back as false and not as an exception.
        FileSizeLimit limit(16);
        EXPECT_FALSE(Store::save({a, makeReference("B.kdbx")}));
    }
    EXPECT_EQ(readText(Store::listURL()), before);
}
