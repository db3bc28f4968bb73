/*
 * Checks how old versions of an entry are measured, pruned and restored. The size and position
 * tests call EntryHistory directly on hand-made versions, while the update and restore tests apply
 * an edit to a sample tree and then locate the entry in the resulting draft. Two small helpers
 * build versions of an exact size and return the kept positions as a vector, so the tables can
 * state limits and results as plain numbers.
 */
#include <gtest/gtest.h>

#include "DraftFixtures.hpp"
#include "Tessaly/editing/EntryHistory.hpp"

namespace tessaly {
namespace {

using namespace testing;
using DraftError = DatabaseDraft::DraftError;

// A version whose estimated size is exactly `size` (at least 256) at the given time.
KPEntry sized(std::size_t size, std::optional<double> time, int id = 1) {
    // An empty version counts 256 and a title adds its length, so size 300 means a title of 44
    // characters. A size below 256 would wrap the unsigned subtraction and ask for an enormous
    // string.
    KPEntry version = entry(id, std::string(size - 256, 'x'));
    if (time) version.lastModificationTime = Date{*time};
    return version;
}

std::vector<std::size_t> kept(const std::vector<KPEntry>& versions, std::optional<std::int64_t> items,
                              std::optional<std::int64_t> size) {
    KPMeta meta;
    // An absent limit is passed on as absent, which is not the same input as -1, the value that
    // lifts a limit.
    meta.historyMaxItems = items;
    meta.historyMaxSize = size;
    auto set = EntryHistory::keptIndices(versions, meta, testKey());
    return {set.begin(), set.end()};
}

TEST(EntryHistory, SizeEstimate) {
    const auto key = testKey();
    KPEntry version;
    EXPECT_EQ(EntryHistory::estimatedSize(version, key), 256u);
    version.title = "abc";
    EXPECT_EQ(EntryHistory::estimatedSize(version, key), 259u);
    // Three letters raise the estimate by four, from 259 to 263: 1 + 2 for the tags and one more,
    // which fits a separator between them.
    version.tags = {"a", "bc"};
    EXPECT_EQ(EntryHistory::estimatedSize(version, key), 263u);

    KPEntry full;
    full.password = EncryptedValue::seal(std::string_view("pw"), key);                       // 2
    full.otpURL = EncryptedValue::seal(std::string_view("otpauth"), key);                   // 7
    full.customFields = {{"k", "vv"}};                                                      // 3
    full.passkeyPrivateKey = EncryptedValue::seal(std::string_view("pem"), key);            // 28 + 3 sealed
    full.totpConfig = TOTPConfig{EncryptedValue::seal(std::string_view("ABCD"), key), {}, {}, 30, 6,
                                 TOTPAlgorithm::sha256};                                     // 4 + 2 + 1 + 6
    full.unknownXML = {{{"A", "B"}, 0, "<x/>"}};                                              // 4 + 3
    full.protectedStringKeys = {"Password"};                                                // 8
    // The total is 327. The passkey is counted by its sealed size even though the key opens it,
    // unlike the password, link and secret, which count by their plain length.
    EXPECT_EQ(EntryHistory::estimatedSize(full, key), 256u + 2 + 7 + 3 + 31 + 13 + 7 + 8);

    // Under another key the password, link and secret count by their sealed bytes.
    EXPECT_EQ(EntryHistory::estimatedSize(full, testKey(1)), 256u + 30 + 35 + 3 + 31 + (32 + 9) + 7 + 8);
}

TEST(EntryHistory, KeptPositionsUnderTheLimits) {
    // Positions 0..3, newest first: 2 (t=30), 0 (t=20), 3 (t=20, later position), then undated 1.
    const std::vector<KPEntry> versions{sized(300, 20), sized(300, std::nullopt), sized(300, 30), sized(300, 20)};
    struct Case {
        std::optional<std::int64_t> items, size;
        std::vector<std::size_t> expected;
    };
    // Expected positions are ascending, not newest first: a limit of 2 keeps positions 2 and 0 and
    // is written {0, 2}. A size of 650 holds two versions of 300 but not a third, 300 exactly fits
    // one, and 299 fits none. Zero keeps nothing for either limit.
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, {0, 1, 2, 3}},
        {2, std::nullopt, {0, 2}},
        {3, -1, {0, 2, 3}},
        {-1, 650, {0, 2}},
        {0, -1, {}},
        {-1, 0, {}},
        {4, 299, {}},
        {1, 300, {2}},
    };
    for (const auto& c : cases) {
        // 999 marks an absent limit in the failure message and takes no part in the check.
        EXPECT_EQ(kept(versions, c.items, c.size), c.expected)
            << "items " << c.items.value_or(999) << " size " << c.size.value_or(999);
    }
}

TEST(EntryHistory, TheSizeWalkStopsAtTheFirstVersionThatDoesNotFit) {
    // The newest version uses 300 of the 1000. Adding 800 would make 1100, so the walk ends there,
    // although the oldest one would still fit at 560.
    const std::vector<KPEntry> versions{sized(300, 3), sized(800, 2), sized(260, 1)};
    EXPECT_EQ(kept(versions, std::nullopt, 1000), std::vector<std::size_t>{0});
}

TEST(EntryHistory, UpdatesKeepTheNewestTenUnderDefaultLimits) {
    SampleTree tree;
    auto& current = tree.root->groups[0]->entries[0];
    // The replaced contents become a version dated 100, newer than the ten stored ones, which are
    // dated 50 to 59 except for one dated 1.
    current.lastModificationTime = Date{100};
    // Stored order is not time order: version 3 is the oldest.
    for (int i = 0; i < 10; ++i) current.history.push_back(sized(300, i == 3 ? 1 : 50 + i, 200 + i));
    FixedEnvironment env;
    auto draft = tree.draft().applying(EntryEdit::updateEntry(uuidN(10), {}), env.make());
    auto location = DatabaseDraft::locateEntry(uuidN(10), draft.currentRootGroupStorage());
    ASSERT_TRUE(location);
    const auto& history = location->entry.history;
    // Ten stored versions and the replaced contents make eleven, one too many. The version dated
    // 1, identifier 203, is dropped although it sits in the middle; the others keep their stored
    // order behind the new one.
    ASSERT_EQ(history.size(), 10u);
    EXPECT_EQ(history[0].lastModificationTime, Date{100});
    std::vector<Uuid> rest;
    for (std::size_t i = 1; i < history.size(); ++i) rest.push_back(history[i].id);
    EXPECT_EQ(rest, (std::vector<Uuid>{uuidN(200), uuidN(201), uuidN(202), uuidN(204), uuidN(205), uuidN(206),
                                      uuidN(207), uuidN(208), uuidN(209)}));
    // A version that kept its own history would nest the whole list again with every update.
    for (const auto& version : history) EXPECT_TRUE(version.history.empty());
}

// Gives entry 10 two versions: index 0 without Auto-Type and index 1 with it. The current contents
// differ from both in title, icon, Auto-Type and raw XML, so a test can tell which side each
// restored field came from.
class RestoreVersion : public ::testing::Test {
protected:
    SampleTree tree;
    FixedEnvironment env;

    void SetUp() override {
        auto& current = tree.root->groups[0]->entries[0];
        current.title = "now";
        current.lastModificationTime = Date{100};
        current.creationTime = Date{1};
        current.customIconUUID = uuidN(70);
        current.autoType = KPAutoType{true, 0, "{CURRENT}", {}};
        // One raw block holds Auto-Type and the other does not. Restoring a version that brings
        // its own Auto-Type must drop the first block and leave the second.
        current.unknownXML = {{{}, 5, "<AutoType/>"}, {{}, 6, "<Keep/>"}};
        KPEntry old = entry(10, "old");
        old.lastModificationTime = Date{50};
        old.iconID = 9;
        KPEntry older = entry(10, "older");
        older.lastModificationTime = Date{40};
        older.autoType = KPAutoType{false, 0, "{OLD}", {}};
        current.history = {old, older};
    }

    // Each call starts from a new draft of the unchanged tree, so one test can restore index 0 and
    // then index 1 independently.
    KPEntry restored(std::int64_t index) {
        auto draft = tree.draft().applying(EntryEdit::restoreEntryVersion(uuidN(10), index), env.make());
        return DatabaseDraft::locateEntry(uuidN(10), draft.currentRootGroupStorage())->entry;
    }
};

TEST_F(RestoreVersion, MakesTheVersionCurrentAndKeepsItInTheHistory) {
    auto entry = restored(0);
    EXPECT_EQ(entry.title, "old");
    EXPECT_EQ(entry.iconID, 9);
    // The version has no custom icon, so the current one stays while the icon number comes from
    // the version.
    EXPECT_EQ(entry.customIconUUID, uuidN(70));
    EXPECT_EQ(entry.creationTime, Date{1});
    EXPECT_EQ(entry.lastModificationTime, env.now);
    EXPECT_EQ(entry.autoType->defaultSequence, "{CURRENT}");  // the version had none
    EXPECT_EQ(entry.unknownXML.size(), 2u);
    // The replaced contents go in front of the two existing versions. The restored version is
    // copied, not taken out, and moves from index 0 to 1.
    ASSERT_EQ(entry.history.size(), 3u);
    EXPECT_EQ(entry.history[0].title, "now");
    EXPECT_EQ(entry.history[1].title, "old");

    auto withAutoType = restored(1);
    EXPECT_EQ(withAutoType.autoType->defaultSequence, "{OLD}");
    ASSERT_EQ(withAutoType.unknownXML.size(), 1u);
    EXPECT_EQ(withAutoType.unknownXML[0].xml, "<Keep/>");
}

TEST_F(RestoreVersion, Failures) {
    auto draft = tree.draft();
    auto failure = [&](const Uuid& id, std::int64_t index) {
        try {
            (void)draft.applying(EntryEdit::restoreEntryVersion(id, index), env.make());
        } catch (const DraftError& error) {
            return error;
        }
        // Reached when nothing was thrown. No expectation below names this error, so a missing
        // failure shows up as a mismatch.
        return DraftError::customIconNotStorable();
    };
    // The history has indices 0 and 1, so -1 and 2 are the nearest invalid ones on either side.
    EXPECT_EQ(failure(uuidN(10), -1), DraftError::historyVersionNotFound(uuidN(10), -1));
    EXPECT_EQ(failure(uuidN(10), 2), DraftError::historyVersionNotFound(uuidN(10), 2));
    EXPECT_EQ(failure(uuidN(99), 2), DraftError::entryNotFound(uuidN(99)));
}

TEST_F(RestoreVersion, PreviewTellsWhetherTheCurrentContentsSurvive) {
    EXPECT_TRUE(tree.draft().restoreKeepsCurrentContents(uuidN(10)));
    EXPECT_FALSE(tree.draft().restoreKeepsCurrentContents(uuidN(99)));
    tree.meta.historyMaxItems = 0;
    EXPECT_FALSE(tree.draft().restoreKeepsCurrentContents(uuidN(10)));
    // With room for one version, contents dated 10 lose to the version dated 50 and would be
    // pruned right after the restore.
    tree.meta.historyMaxItems = 1;
    tree.root->groups[0]->entries[0].lastModificationTime = Date{10};  // older than its versions
    EXPECT_FALSE(tree.draft().restoreKeepsCurrentContents(uuidN(10)));
}

}  // namespace
}  // namespace tessaly
