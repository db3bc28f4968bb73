/*
 * Checks the merge of two databases that began as the same tree. Each test changes one or both
 * sides, merges them and reads the merged tree, metadata and summary. The outcome is either merged
 * or declined, and the shared helper turns a decline into an exception so that most tests can work
 * on the merged result directly. Times are compared by whole second throughout, so many dates here
 * differ by fractions on purpose. The merge must leave both inputs unchanged, and some tests rely
 * on that by merging the same sides twice.
 */
#include <gtest/gtest.h>

#include <functional>

#include "DraftFixtures.hpp"
#include "Tessaly/editing/KDBXMerger.hpp"
#include "Tessaly/platform/Base64.hpp"

namespace tessaly {
namespace {

using namespace testing;
using KDBXMerger::Side;
using KDBXMerger::Summary;

// Root(1) > Top(2) > {A(3), B(4)}; each side starts identical and the test changes one.
struct Sides {
    SymmetricKey key = testKey();
    // Each side calls tree() for itself. Groups are held by pointer, so a shared tree would make a
    // change on one side appear on the other.
    Side local{tree(), {}, {}};
    Side remote{tree(), {}, {}};

    static KPGroupPtr tree() { return group(1, "Root", {group(2, "Top", {group(3, "A"), group(4, "B")})}); }

    // The sides are the test's own trees, so it may change them in place.
    static KPGroupPtr at(const Side& side, int id) { return find(side.rootGroup, uuidN(id)); }
    // Searches depth first and returns the node itself, so writing through the result changes the
    // side. An unknown identifier gives null, and the tests dereference the result unchecked, so
    // they must ask for groups that exist.
    static KPGroupPtr find(const KPGroupPtr& group, const Uuid& id) {
        if (group->id == id) return group;
        for (const auto& child : group->groups)
            if (auto found = find(child, id)) return found;
        return nullptr;
    }

    KDBXMerger::Merged merge() const {
        auto outcome = KDBXMerger::merge(local, remote, key);
        // A decline becomes an exception here; the test about declining calls KDBXMerger::merge
        // itself to see the blockers.
        if (!outcome.merged()) throw std::runtime_error("declined");
        return *outcome.merged();
    }
    // Returns a pointer into one static entry that the next successful lookup overwrites. Copy
    // what is needed before looking up another entry, and do not hold two results at once. Null
    // means that the merged tree has no such entry.
    static const KPEntry* find(const KDBXMerger::Merged& merged, int id) {
        auto location = DatabaseDraft::locateEntry(uuidN(id), merged.rootGroup);
        static KPEntry found;
        if (!location) return nullptr;
        found = location->entry;
        return &found;
    }
};

KPEntry timed(int id, std::string title, std::optional<double> modified = {}, std::optional<double> located = {}) {
    KPEntry e = entry(id, std::move(title));
    // A time left out is not set at all, and several tests depend on such an undated entry.
    if (modified) e.lastModificationTime = Date{*modified};
    if (located) e.locationChanged = Date{*located};
    return e;
}

TEST(KDBXMerge, AttachmentPoolsDecideWhetherTheMergeRuns) {
    Sides sides;
    // Both pools hold the same bytes, so the merge may run although an entry refers to an
    // attachment.
    sides.local.binaryPoolFields = {SecureBytes{0, 1}};
    sides.remote.binaryPoolFields = {SecureBytes{0, 1}};
    KPEntry withFile = entry(20);
    withFile.attachments = {{"f", 0, 0}};
    Sides::at(sides.local, 3)->entries.push_back(withFile);
    EXPECT_TRUE(KDBXMerger::merge(sides.local, sides.remote, sides.key).merged());

    // The only attachment sits in a history version of the remote side.
    Sides other;
    other.remote.binaryPoolFields = {SecureBytes{0, 1}, SecureBytes{0, 2}};
    KPEntry withHistory = entry(21);
    // An attachment used only by an old version counts as well. With pools of different content
    // this one reference is enough to decline.
    withHistory.history = {withFile};
    Sides::at(other.remote, 4)->entries.push_back(withHistory);
    auto outcome = KDBXMerger::merge(other.local, other.remote, other.key);
    ASSERT_TRUE(outcome.declined());
    EXPECT_EQ(*outcome.declined(), std::vector<KDBXMerger::Blocker>{KDBXMerger::Blocker::attachmentPoolDivergence});

    // The pools differ here too, but no entry refers to an attachment, so the difference does not
    // block the merge.
    Sides bare;
    bare.remote.binaryPoolFields = {SecureBytes{9}};
    EXPECT_TRUE(KDBXMerger::merge(bare.local, bare.remote, bare.key).merged());
}

TEST(KDBXMerge, EntryVersionsComparedToTheWholeSecond) {
    struct Case {
        const char* name;
        std::optional<double> local, remote;
        const char* winner;
        // The update count rises only when the remote version wins. The history size rises
        // whenever there is a loser to keep, so a local win by a full second gives 0 and 1.
        std::int64_t updated;
        std::size_t history;
    };
    // Times are rounded down before comparing: 10.9 and 11.0 become 10 and 11, so the remote wins
    // by a tenth. Below zero, -0.5 and -0.2 both become -1, while -1.5 and -0.9 become -2 and -1.
    // On a tie the remote version is dropped without a snapshot.
    const std::vector<Case> cases{
        {"remote a second later", 10.9, 11.0, "remote", 1, 1},
        {"same second keeps local", 10.1, 10.9, "local", 0, 0},
        {"before 2001, same second", -0.5, -0.2, "local", 0, 0},
        {"before 2001, floored toward the past", -1.5, -0.9, "remote", 1, 1},
        {"local a second later", 12.0, 11.0, "local", 0, 1},
        {"remote without a time never wins", 10.0, std::nullopt, "local", 0, 1},
        {"local without a time always loses", std::nullopt, 1.0, "remote", 1, 1},
        {"neither has a time", std::nullopt, std::nullopt, "local", 0, 0},
    };
    for (const auto& c : cases) {
        Sides sides;
        Sides::at(sides.local, 3)->entries.push_back(timed(20, "local", c.local));
        Sides::at(sides.remote, 3)->entries.push_back(timed(20, "remote", c.remote));
        auto merged = sides.merge();
        const auto* result = Sides::find(merged, 20);
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->title, c.winner) << c.name;
        EXPECT_EQ(merged.summary.entriesUpdated, c.updated) << c.name;
        EXPECT_EQ(result->history.size(), c.history) << c.name;
        EXPECT_EQ(merged.summary.historyItemsAdded, static_cast<std::int64_t>(c.history)) << c.name;
        // Both sides stay as they were.
        EXPECT_EQ(Sides::at(sides.local, 3)->entries.at(0).title, "local");
    }
}

TEST(KDBXMerge, ANewerRemoteWithTheSameContentIsTakenSilently) {
    Sides sides;
    Sides::at(sides.local, 3)->entries.push_back(timed(20, "same", 10));
    Sides::at(sides.remote, 3)->entries.push_back(timed(20, "same", 20));
    auto merged = sides.merge();
    EXPECT_EQ(Sides::find(merged, 20)->lastModificationTime, Date{20});
    // The later time is taken over, but without a difference in content there is no count and no
    // snapshot of the local version.
    EXPECT_EQ(merged.summary, Summary{});
    EXPECT_TRUE(Sides::find(merged, 20)->history.empty());
}

// Each side seals its KeeOTP query on its own: one query under two seals is the same content,
// and only another query makes the local version a snapshot.
TEST(KDBXMerge, KeeOTPQueriesCompareByTheirText) {
    struct Case {
        const char* name;
        std::string_view remoteQuery;
        std::size_t history;
    };
    for (const auto& c :
         {Case{"the same query", "key=JBSWY3DP&step=30", 0}, Case{"another query", "key=JBSWY3DP&step=60", 1}}) {
        SCOPED_TRACE(c.name);
        Sides sides;
        // The secret is the same text on both sides, so a snapshot can only come from the query.
        // The remote is later and wins in both cases.
        const auto withQuery = [&](double modified, std::string_view query) {
            KPEntry e = timed(20, "code", modified);
            TOTPConfig config;
            config.secret = EncryptedValue::seal(std::string_view("JBSWY3DP"), sides.key);
            config.keeOTPSource = SealedKeeOTPSource::sealing({"otp", SecureString(query)}, sides.key);
            e.totpConfig = config;
            return e;
        };
        Sides::at(sides.local, 3)->entries.push_back(withQuery(10, "key=JBSWY3DP&step=30"));
        Sides::at(sides.remote, 3)->entries.push_back(withQuery(20, c.remoteQuery));
        auto merged = sides.merge();
        const auto* result = Sides::find(merged, 20);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->history.size(), c.history);
        // The winning query has to be opened to be compared, since its sealed form says nothing
        // about equality.
        EXPECT_EQ(result->totpConfig->keeOTPSource->opened(sides.key).rawQuery, c.remoteQuery);
    }
}

// Two edits within one second, then a newer change elsewhere: the user's latest version must
// survive in the history although a version of that second is already there.
TEST(KDBXMerge, VersionsSharingASecondAreKeptWhenTheirContentDiffers) {
    Sides sides;
    // 100.2, 100.5 and 100.7 all fall in second 100, and the current version joins the history
    // because the remote one at 200 wins.
    auto local = timed(20, "second edit", 100.7);
    local.history = {timed(20, "original", 50), timed(20, "first edit", 100.2)};
    auto remote = timed(20, "other program", 200);
    remote.history = {timed(20, "original", 50), timed(20, "remote only", 100.5)};
    Sides::at(sides.local, 3)->entries.push_back(local);
    Sides::at(sides.remote, 3)->entries.push_back(remote);
    auto merged = sides.merge();
    const auto* result = Sides::find(merged, 20);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->title, "other program");
    std::vector<std::string> titles;
    for (const auto& version : result->history) titles.push_back(version.title);
    // The two originals are one version, while the three of second 100 differ in content and all
    // stay, ordered by their full times.
    EXPECT_EQ(titles, (std::vector<std::string>{"original", "first edit", "remote only", "second edit"}));
    // The local history already held two of the four, so the remote's version and the snapshot of
    // the local one are new.
    EXPECT_EQ(merged.summary.historyItemsAdded, 2);

    // Merging the result again adds nothing: equal versions of one second are one version.
    Sides again;
    // Both copies are made before the next lookup, which overwrites the entry that result points
    // to.
    Sides::at(again.local, 3)->entries.push_back(*result);
    Sides::at(again.remote, 3)->entries.push_back(*result);
    auto twice = again.merge();
    EXPECT_EQ(Sides::find(twice, 20)->history.size(), 4u);
    EXPECT_EQ(twice.summary.historyItemsAdded, 0);
}

// A version that another program saved again is the same version, though it came back with that
// program's expiry time, Auto-Type defaults, tags element and custom data: the local one stays.
// What the user can see or use still makes a version of its own. Whether the current version
// changed is still told by every field.
TEST(KDBXMerge, AVersionOfTheSameSecondDiffersInMoreThanWhatAnotherProgramRewrites) {
    using Change = std::function<void(KPEntry&)>;
    struct Case {
        const char* name;
        // Each change is applied to one side's copy of the same old version; the number is how
        // many versions the merged history should hold, 1 if they count as equal and 2 if not.
        Change local, remote;
        std::size_t versions;
    };
    const Change none = [](KPEntry&) {};
    const Case cases[] = {
        {"Auto-Type defaults written out", none, [](KPEntry& e) { e.autoType = KPAutoType{true, 0, "", {}}; }, 1},
        {"an empty tags element", none, [](KPEntry& e) { e.hasTagsElement = true; }, 1},
        {"an expiry time without expiry", [](KPEntry& e) { e.expiryTime = Date{10}; },
         [](KPEntry& e) { e.expiryTime = Date{20}; }, 1},
        {"custom data", none,
         [](KPEntry& e) { e.unknownXML = {{{}, 5, "<CustomData><Item><Key>_LAST_MODIFIED</Key></Item></CustomData>"}}; }, 1},
        {"the expiry time of a version that expires",
         [](KPEntry& e) {
             // The same pair of expiry times was ignored above without this flag. With it the time
             // has an effect, so the versions differ.
             e.expires = true;
             e.expiryTime = Date{10};
         },
         [](KPEntry& e) {
             e.expires = true;
             e.expiryTime = Date{20};
         },
         2},
        {"Auto-Type turned off", none, [](KPEntry& e) { e.autoType = KPAutoType{false, 0, std::nullopt, {}}; }, 2},
        {"a tag", none,
         [](KPEntry& e) {
             e.tags = {"x"};
             // The case with an empty tags element shows that this flag alone makes no difference,
             // so the tag itself must be what separates the versions.
             e.hasTagsElement = true;
         },
         2},
        {"notes", none, [](KPEntry& e) { e.notes = "n"; }, 2},
        {"a field", none, [](KPEntry& e) { e.customFields["PIN"] = "1"; }, 2},
        {"an attachment", none, [](KPEntry& e) { e.attachments = {{"a.txt", 0, 0}}; }, 2},
        {"a password", none, [](KPEntry& e) { e.password = sealedText("other"); }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sides sides;
        auto version = [](const Change& change) {
            auto v = timed(20, "v", 50.2);
            // The password is set before the change, so that the password case can replace it.
            v.password = sealedText("pw");
            change(v);
            return v;
        };
        // Both current versions are equal and share a time, so neither adds a snapshot and the
        // history size depends on the old versions alone.
        auto local = timed(20, "now", 100);
        local.history = {version(c.local)};
        auto remote = timed(20, "now", 100);
        remote.history = {version(c.remote)};
        Sides::at(sides.local, 3)->entries.push_back(local);
        Sides::at(sides.remote, 3)->entries.push_back(remote);
        auto merged = sides.merge();
        const auto& history = Sides::find(merged, 20)->history;
        ASSERT_FALSE(history.empty());
        EXPECT_EQ(history.size(), c.versions);
        // The local copy comes first and keeps its own expiry time and raw XML, also when the
        // remote copy was judged equal to it.
        EXPECT_EQ(history[0].expiryTime, local.history[0].expiryTime);
        EXPECT_EQ(history[0].unknownXML, local.history[0].unknownXML);
        // The local side brings one version itself, so one less than the total was added.
        EXPECT_EQ(merged.summary.historyItemsAdded, static_cast<std::int64_t>(c.versions) - 1);

        // The same difference in a newer current version is an update.
        Sides newer;
        Sides::at(newer.local, 3)->entries.push_back(version(c.local));
        auto changed = version(c.remote);
        // Time 60 is later than 50.2, so the remote wins. Each change in the table now counts as
        // an update, including those ignored between old versions.
        changed.lastModificationTime = Date{60};
        Sides::at(newer.remote, 3)->entries.push_back(changed);
        EXPECT_EQ(newer.merge().summary.entriesUpdated, 1);
    }
}

TEST(KDBXMerge, HistoriesAreMergedBySecondSortedAndPruned) {
    Sides sides;
    auto local = timed(20, "local", 100);
    local.history = {timed(20, "l1", 50.2), timed(20, "l2", 60)};
    auto remote = timed(20, "remote", 100.5);  // same second: local wins, remote current is not added
    // The same version as l1, saved by the other side a fraction of a second apart.
    remote.history = {timed(20, "l1", 50.9), timed(20, "r1", 55), timed(20, "r0")};
    Sides::at(sides.local, 3)->entries.push_back(local);
    Sides::at(sides.remote, 3)->entries.push_back(remote);
    auto merged = sides.merge();
    std::vector<std::string> titles;
    for (const auto& version : Sides::find(merged, 20)->history) titles.push_back(version.title);
    // The undated r0 sorts before all dated versions, then come 50.2, 55 and 60.
    EXPECT_EQ(titles, (std::vector<std::string>{"r0", "l1", "r1", "l2"}));
    // r0 and r1 are new to the local side; the remote's l1 at 50.9 falls in the same second as the
    // local one and adds nothing.
    EXPECT_EQ(merged.summary.historyItemsAdded, 2);

    // The item limit keeps the newest of the sorted list, in sorted order.
    sides.local.meta.historyMaxItems = 2;
    merged = sides.merge();
    titles.clear();
    for (const auto& version : Sides::find(merged, 20)->history) titles.push_back(version.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"r1", "l2"}));
}

TEST(KDBXMerge, TheLosingVersionBecomesASnapshotUnlessTheHistoryHoldsIt) {
    Sides sides;
    auto local = timed(20, "old", 10);
    Sides::at(sides.local, 3)->entries.push_back(local);
    auto remote = timed(20, "new", 20);
    remote.history = {timed(20, "old", 9)};  // same content as the local version, another second
    Sides::at(sides.remote, 3)->entries.push_back(remote);
    auto merged = sides.merge();
    // The local version loses and would become a snapshot, but the remote history already holds
    // its content. For this check equal content is enough, even though the times 10 and 9 are
    // different seconds.
    EXPECT_EQ(Sides::find(merged, 20)->history.size(), 1u);
    EXPECT_EQ(merged.summary.updatedEntryIDs, std::vector<Uuid>{uuidN(20)});

    // Without that old version the losing contents must be kept, and they keep their own time.
    Sides::at(sides.remote, 3)->entries[0].history.clear();
    merged = sides.merge();
    ASSERT_EQ(Sides::find(merged, 20)->history.size(), 1u);
    EXPECT_EQ(Sides::find(merged, 20)->history[0].lastModificationTime, Date{10});
}

TEST(KDBXMerge, EntryPositionsFollowTheLaterLocation) {
    Sides sides;
    Sides::at(sides.local, 3)->entries.push_back(timed(20, "e", 10, 10));
    // Location 12 is later than 10, so the entry moves to B. The modification times are equal, so
    // the place is decided apart from the contents.
    Sides::at(sides.remote, 4)->entries.push_back(timed(20, "e", 10, 12));
    Sides::at(sides.local, 3)->entries.push_back(timed(21, "f", 10, 12));
    // 12 and 12.9 are the same second, so this entry stays in A.
    Sides::at(sides.remote, 4)->entries.push_back(timed(21, "f", 10, 12.9));
    auto merged = sides.merge();
    auto b = DatabaseDraft::findGroup(uuidN(4), merged.rootGroup);
    ASSERT_EQ(b->entries.size(), 1u);
    EXPECT_EQ(b->entries[0].id, uuidN(20));
    // A moved entry also takes the remote location time, so that a later merge finds both sides
    // agreeing.
    EXPECT_EQ(b->entries[0].locationChanged, Date{12});
    EXPECT_EQ(merged.summary.entriesMoved, 1);
    EXPECT_EQ(merged.summary.movedEntryIDs, std::vector<Uuid>{uuidN(20)});
}

TEST(KDBXMerge, GroupsAreUpdatedMovedAndGrafted) {
    Sides sides;
    auto localA = Sides::at(sides.local, 3);
    localA->lastModificationTime = Date{10};
    localA->groups.push_back(group(5, "A child"));
    auto remoteA = Sides::at(sides.remote, 3);
    remoteA->lastModificationTime = Date{11};  // newer but identical
    // Remotely A moved under B, and B under A's child (locally a descendant of A).
    auto remoteTop = Sides::at(sides.remote, 2);
    remoteTop->groups.clear();
    auto remoteB = group(4, "B");
    remoteB->locationChanged = Date{30};
    auto newGroup = group(6, "Remote only", {}, {entry(40, "in new group")});
    // The remote tree is now Root > Top > A, with B under A child and the new group beside it.
    remoteA->groups = {group(5, "A child", {remoteB}), newGroup};
    remoteTop->groups = {remoteA};
    // A has a later location time but the same parent as before, so there is nothing to move.
    remoteA->locationChanged = Date{20};

    auto merged = sides.merge();
    // A counts as updated by its later time although its name is the same, unlike an entry, whose
    // equal content passes silently.
    EXPECT_EQ(merged.summary.groupsUpdated, 1);
    EXPECT_EQ(merged.summary.groupsAdded, 1);
    EXPECT_EQ(merged.summary.groupsMoved, 1);  // B moved under A's child; A's own move is a no-op
    auto mergedB = DatabaseDraft::findGroup(uuidN(4), merged.rootGroup);
    EXPECT_EQ(mergedB->locationChanged, Date{30});
    // The path counts the root and the group itself: Root, Top, A, A child, B.
    EXPECT_EQ(DatabaseDraft::pathToGroup(uuidN(4), merged.rootGroup)->size(), 5u);
    auto grafted = DatabaseDraft::findGroup(uuidN(6), merged.rootGroup);
    ASSERT_TRUE(grafted);
    EXPECT_EQ(grafted->entries.size(), 1u);
    // An entry that arrives inside a new group is listed as added like any other.
    EXPECT_EQ(merged.summary.addedEntryIDs, std::vector<Uuid>{uuidN(40)});

    // A remote group moved under one of its own local descendants takes the time, not the place.
    Sides loop;
    Sides::at(loop.local, 3)->groups.push_back(group(5, "child"));
    auto loopA = Sides::at(loop.remote, 3);
    loopA->locationChanged = Date{50};
    // Remotely the child now holds A, while locally A holds the child. Following the remote place
    // would put A below itself and cut both off from the root.
    auto child = group(5, "child", {loopA});
    Sides::at(loop.remote, 2)->groups = {child, Sides::at(loop.remote, 4)};
    auto result = loop.merge();
    auto a = DatabaseDraft::findGroup(uuidN(3), result.rootGroup);
    EXPECT_EQ(a->locationChanged, Date{50});
    // Root, Top and A: the group is still where the local side had it, and no move is counted.
    EXPECT_EQ(DatabaseDraft::pathToGroup(uuidN(3), result.rootGroup)->size(), 3u);
    EXPECT_EQ(result.summary.groupsMoved, 0);
}

TEST(KDBXMerge, DifferentRootIdentifiersStillMeetAtTheLocalRoot) {
    Sides sides;
    sides.remote.rootGroup = group(99, "Other root", {group(7, "Remote top")}, {entry(41, "at remote root")});
    // Even a much later time does not let the remote root rename the local one or change its
    // identifier.
    sides.remote.rootGroup->lastModificationTime = Date{1e6};
    auto merged = sides.merge();
    EXPECT_EQ(merged.rootGroup->name, "Root");
    EXPECT_EQ(merged.rootGroup->id, uuidN(1));
    // The local Top stays although the remote tree lacks it, because a group that is merely
    // absent, without a deletion record, is not deleted.
    ASSERT_EQ(merged.rootGroup->groups.size(), 2u);
    EXPECT_EQ(merged.rootGroup->groups[1]->id, uuidN(7));
    EXPECT_EQ(merged.rootGroup->entries.at(0).id, uuidN(41));
}

TEST(KDBXMerge, DeletionRecords) {
    Sides sides;
    auto a = Sides::at(sides.local, 3);
    // The remote record for 20 is from second 100, the same as 100.9, so the entry goes. 21
    // changed in second 101, after its record at 100.5, and stays. An undated entry loses to any
    // record, and 23 has none.
    a->entries = {timed(20, "same second", 100.9), timed(21, "a second later", 101), timed(22, "undated", {}),
                  timed(23, "unrecorded", 1)};
    // 30 is recorded on both sides, at 5 and 3, and the earlier time is kept. 50 is known to this
    // side alone and passes through unchanged.
    sides.local.meta.deletedObjects = {{uuidN(21), Date{100.5}}, {uuidN(30), Date{5}}, {uuidN(50), Date{7}}};
    sides.remote.meta.deletedObjects = {{uuidN(20), Date{100}}, {uuidN(22), Date{1}}, {uuidN(30), Date{3}},
                                        {uuidN(4), Date{1}}};
    // B is deleted remotely, but locally holds an entry changed after that.
    Sides::at(sides.local, 4)->entries.push_back(timed(24, "kept", 50));
    // A grafted remote entry with a local record before and after its change.
    Sides::at(sides.remote, 3)->entries = {timed(25, "graft survives", 60), timed(26, "graft goes", 60)};
    sides.local.meta.deletedObjects.push_back({uuidN(25), Date{59}});
    // 60 and 60.5 share a second, so this record removes the entry again, while the record at 59
    // is too old to remove the other one.
    sides.local.meta.deletedObjects.push_back({uuidN(26), Date{60.5}});

    auto merged = sides.merge();
    std::vector<std::string> titles;
    for (const auto& e : DatabaseDraft::findGroup(uuidN(3), merged.rootGroup)->entries) titles.push_back(e.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"a second later", "unrecorded", "graft survives"}));
    EXPECT_TRUE(DatabaseDraft::findGroup(uuidN(4), merged.rootGroup));

    // The surviving local records keep their order and the records new from the remote follow.
    // Those of 21, 25 and B are gone because what they name still exists.
    const std::vector<KPDeletedObject> expected{{uuidN(30), Date{3}}, {uuidN(50), Date{7}}, {uuidN(26), Date{60.5}},
                                                {uuidN(20), Date{100}}, {uuidN(22), Date{1}}};
    EXPECT_EQ(merged.meta.deletedObjects, expected);
    const auto& s = merged.summary;
    // Entry 26 is not counted, because it was never part of the local tree; its removal only
    // undoes its own addition.
    EXPECT_EQ(s.deletionsApplied, 2);
    EXPECT_EQ(s.deletedEntryIDs, (std::vector<Uuid>{uuidN(20), uuidN(22)}));
    EXPECT_EQ(s.entriesAdded, 1);
    EXPECT_EQ(s.addedEntryIDs, std::vector<Uuid>{uuidN(25)});
    EXPECT_EQ(s.tombstonesDropped, 2);  // 21 and 25
    EXPECT_EQ(s.tombstonesAdded, 2);    // 20 and 22; B's record was dropped
}

TEST(KDBXMerge, ACreatedGroupRemovedAgainByARecordIsNotCounted) {
    Sides sides;
    auto fresh = group(8, "fresh");
    fresh->lastModificationTime = Date{5};
    Sides::at(sides.remote, 2)->groups.push_back(fresh);
    // 5.5 is in the same second as the group's change at 5, so the record wins and the freshly
    // added group is taken out again.
    sides.local.meta.deletedObjects = {{uuidN(8), Date{5.5}}};
    // B changed at 1, before its record at 2, and holds nothing newer, so unlike the B of the
    // previous test it is removed.
    Sides::at(sides.local, 4)->lastModificationTime = Date{1};
    sides.remote.meta.deletedObjects = {{uuidN(4), Date{2}}};
    auto merged = sides.merge();
    EXPECT_FALSE(DatabaseDraft::findGroup(uuidN(8), merged.rootGroup));
    EXPECT_FALSE(DatabaseDraft::findGroup(uuidN(4), merged.rootGroup));
    EXPECT_EQ(merged.summary.groupsAdded, 0);
    // B is the one deletion that counts; the added group leaves no trace in either number.
    EXPECT_EQ(merged.summary.deletionsApplied, 1);
}

TEST(KDBXMerge, MetadataTakesTheRemoteBinAndTheIconsTheTreeUses) {
    Sides sides;
    sides.remote.meta.recycleBinUUID = uuidN(4);
    // The first four are in the remote icon list and missing is in neither. known is in both
    // lists, and historyOnly is used by an old version alone.
    const Uuid low = uuidN(60), high = uuidN(61), historyOnly = uuidN(62), known = uuidN(63), missing = uuidN(64);
    sides.remote.meta.customIcons = {{low, Bytes{1}}, {high, Bytes{2}}, {historyOnly, Bytes{3}}, {known, Bytes{4}}};
    sides.local.meta.customIcons = {{known, Bytes{4}}};
    auto withIcon = [](int id, const Uuid& icon) {
        KPEntry e = timed(id, "icon", 10);
        e.customIconUUID = icon;
        return e;
    };
    KPEntry viaHistory = timed(74, "history icon", 10);
    viaHistory.history = {withIcon(74, historyOnly)};
    // The entry using the higher identifier comes first, so the ascending order checked below
    // cannot come from the order of the tree.
    Sides::at(sides.remote, 3)->entries = {withIcon(70, high), withIcon(71, low), withIcon(72, known),
                                           withIcon(73, missing), viaHistory};

    auto merged = sides.merge();
    EXPECT_EQ(merged.meta.recycleBinUUID, uuidN(4));
    EXPECT_TRUE(merged.meta.hasRecycleBinUUIDElement);
    // The bin is held both in the metadata and on the root group, and the two have to agree.
    EXPECT_EQ(merged.rootGroup->recycleBinUUID, uuidN(4));
    // These are the low and high icons: the known one is already local, and an icon used by an old
    // version alone is not brought over.
    EXPECT_EQ(merged.summary.customIconsSpliced, 2);
    EXPECT_EQ(merged.summary.danglingIconReferences, 1);
    EXPECT_FALSE(merged.meta.customIcons.contains(historyOnly));
    ASSERT_EQ(merged.meta.unknownXML.size(), 1u);
    const auto& xml = merged.meta.unknownXML[0].xml;
    const auto lowAt = xml.find(base64Encode(low.bytes)), highAt = xml.find(base64Encode(high.bytes));
    ASSERT_NE(highAt, std::string::npos);
    // If the lower identifier were not found, its position would be npos, the largest value, and
    // this check would fail too.
    EXPECT_LT(lowAt, highAt);  // ascending identifiers
    // Five added entries and two icons; the dangling reference does not count as a change.
    EXPECT_EQ(merged.summary.combinedChanges(), 5 + 2);

    // A local bin stays whatever the remote names.
    sides.local.meta.recycleBinUUID = uuidN(3);
    EXPECT_EQ(sides.merge().meta.recycleBinUUID, uuidN(3));
}

TEST(KDBXMerge, AnUnreadableProtectedValueFailsTheRunAndLeavesTheLocalSide) {
    Sides sides;
    auto local = timed(20, "same", 10);
    // Sealed under another key than the one the merge is given, so it cannot be opened.
    local.password = EncryptedValue::seal(std::string_view("pw"), testKey(3));
    auto remote = local;
    remote.title = "different";
    Sides::at(sides.local, 3)->entries.push_back(local);
    Sides::at(sides.remote, 3)->entries.push_back(remote);
    EXPECT_NO_THROW(sides.merge());  // a cheaper field differs: nothing is opened

    // With equal titles the comparison gets as far as the password. Both sides hold the very same
    // sealed value, yet it is still opened, and that fails.
    Sides::at(sides.remote, 3)->entries[0].title = "same";
    try {
        (void)sides.merge();
        // Reached only if the merge returned without throwing.
        ADD_FAILURE();
    } catch (const KDBXMerger::MergeError& error) {
        EXPECT_EQ(error.code(), KDBXMerger::MergeErrorCode::protectedValueUnreadable);
    }
    // The failure must leave no partial result behind in the local tree: A still has one entry and
    // Top its two groups.
    EXPECT_EQ(Sides::at(sides.local, 3)->entries.size(), 1u);
    EXPECT_EQ(Sides::at(sides.local, 2)->groups.size(), 2u);
}

}  // namespace
}  // namespace tessaly
