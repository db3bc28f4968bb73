/*
 * Checks what an unlocked session answers about its group tree, from move targets and inherited
 * tags to references, search and attachments, and how it keeps its entry in the database list. Two
 * fixtures build a small tree by hand and install it in a session made by a harness, so only the
 * last test needs a database file. The tests query that tree, or change it through drafts and
 * applied edits and ask again. Queued work runs when a test calls runAll on the harness, so queued
 * callbacks have not fired before that.
 */
#include <gtest/gtest.h>

#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly::testing {
namespace {

class DatabaseViewModelLookupTest : public ::testing::Test {
protected:
    // Must stay declared before session, whose initializer calls harness.make(): members are
    // initialized in declaration order.
    SessionHarness harness;
    std::shared_ptr<DatabaseViewModel> session = harness.make();

    // Root(1) holding only Vault(4), which holds Mail(2: Work, Home, subgroup Old Mail 5) and the bin (3).
    void SetUp() override {
        auto vault = KPGroup::make(sessionUuid(4), "Vault");
        auto tree = sessionTree();
        auto mail = tree->groups[0];
        mail->groups.push_back(KPGroup::make(sessionUuid(5), "Old Mail"));
        // Vault takes over Root's lists before Root's own are replaced. In the opposite order
        // Vault would end up listed inside itself.
        vault->groups = tree->groups;
        vault->entries = tree->entries;
        tree->entries.clear();
        tree->groups = {vault};
        SessionHarness::installByHand(*session, tree);
    }

    // Flattens rows into strings so a whole list compares in one expectation. Rows with a
    // groupPath become "Home@Vault"; the others become name and depth, with a star on the current
    // parent, as in "Mail:1*".
    template <class Row>
    static std::vector<std::string> names(const std::vector<Row>& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) {
            // The test depends on the template parameter, so the untaken branch is discarded and
            // each row type needs only the members its own branch reads.
            if constexpr (requires { row.groupPath; }) {
                out.push_back(row.title + "@" + row.groupPath);
            } else {
                out.push_back(row.name + ":" + std::to_string(row.depth) + (row.isCurrentParent ? "*" : ""));
            }
        }
        return out;
    }
};

TEST_F(DatabaseViewModelLookupTest, MoveAndMergeDestinationsSkipTheBin) {
    // Depth counts from Vault, not Root, and Root itself is not offered. The star marks Mail,
    // where entry 20 sits now.
    EXPECT_EQ(names(session->entryMoveDestinations(sessionUuid(20))),
              (std::vector<std::string>{"Vault:0", "Mail:1*", "Old Mail:2"}));
    // Mail can go neither into itself nor into its own subgroup Old Mail, which leaves only the
    // parent it already has.
    EXPECT_EQ(names(session->groupMoveDestinations(sessionUuid(2))), (std::vector<std::string>{"Vault:0*"}));
    EXPECT_TRUE(session->entryMoveDestinations(sessionUuid(77)).empty());
    // The entry being merged is left out of its own targets, so Work is missing from the result.
    EXPECT_EQ(names(session->mergeTargetOptions(sessionUuid(20))),
              (std::vector<std::string>{"Bank@Vault", "Home@Vault \u203A Mail"}));
}

TEST_F(DatabaseViewModelLookupTest, HistoryNewestFirstUndatedLast) {
    auto tree = sessionTree();
    auto& entry = tree->entries[0];
    auto version = [](std::optional<double> time) {
        KPEntry v;
        if (time) v.lastModificationTime = Date{*time};
        return v;
    };
    // The two versions dated 100 check the tie: they keep their stored order, 0 before 3. The full
    // order is 300 at index 2, then 0 and 3, then the undated 1.
    entry.history = {version(100), version(std::nullopt), version(300), version(100)};
    // Replaces the nested tree from SetUp with a plain one, where the entry with the history is
    // the first at the root.
    SessionHarness::installByHand(*session, tree);
    std::vector<int> order;
    for (const auto& row : session->historyVersions(sessionUuid(10))) order.push_back(row.index);
    EXPECT_EQ(order, (std::vector<int>{2, 0, 3, 1}));
}

}  // namespace
}  // namespace tessaly::testing

namespace tessaly::testing {
namespace {

// Root(1) > Vault(4: tags "b;c", sequence "{VAULT}", Auto-Type disabled) > Mail(2: inherits both) > Old(5).
class SessionFactsTest : public ::testing::Test {
protected:
    SessionHarness harness;
    std::shared_ptr<DatabaseViewModel> session = harness.make();
    // Seals every password that entry() makes. SetUp gives the session the same key, without which
    // it could not read them back.
    SymmetricKey key = SymmetricKey::random();

    KPEntry entry(int id, std::string title, std::string username, std::string password = {}) {
        KPEntry e = sessionEntry(id, std::move(title));
        e.username = std::move(username);
        e.password = EncryptedValue::seal(std::string_view(password), key);
        return e;
    }

    void SetUp() override {
        auto root = KPGroup::make(sessionUuid(1), "Root");
        auto vault = KPGroup::make(sessionUuid(4), "Vault");
        auto mail = KPGroup::make(sessionUuid(2), "Mail");
        auto old = KPGroup::make(sessionUuid(5), "Old");
        auto bin = KPGroup::make(sessionUuid(3), "Recycle Bin");
        // One stored string that holds two tags. The entry below uses a comma instead, and the
        // tests expect both forms to be split.
        vault->tags = {"b;c"};
        vault->defaultAutoTypeSequence = "{VAULT}";
        vault->autoTypeEnabled = KPInheritableBool::disabled;
        mail->defaultAutoTypeSequence = "";
        mail->autoTypeEnabled = KPInheritableBool::inherit;
        // Old inherits this, so of the entries here only Ref in Vault can be found by a search
        // until a test turns searching on for Mail.
        mail->searchingEnabled = KPInheritableBool::disabled;
        old->searchingEnabled = KPInheritableBool::inherit;
        auto tagged = entry(20, "Work", "alice", "s3cret");
        tagged.tags = {"a, b"};
        mail->entries = {tagged, entry(21, "Home", " Alicia"), entry(22, "Shop", "malice")};
        old->entries = {entry(50, "Archive", "alice")};
        // Ref's password is a reference to Work's password, written in lower case to show that the
        // marker's case does not matter.
        vault->entries = {entry(40, "Ref", "bob", "{ref:p@i:" + sessionUuid(20).string() + "}")};
        mail->groups = {old};
        vault->groups = {mail, bin};
        root->groups = {vault};
        root->recycleBinUUID = bin->id;
        SessionHarness::installByHand(*session, root);
        session->setSessionKey(std::make_shared<const SymmetricKey>(key));
    }
};

TEST_F(SessionFactsTest, TagsAndInheritedSequences) {
    // The five are Work, Home, Shop, Archive and Ref. Only Work carries the tag itself, and it is
    // counted once although it also inherits it.
    EXPECT_EQ(session->entryCountForTag("b"), 5);  // Vault passes it to all
    EXPECT_EQ(session->entryCountForTag("nope"), 0);
    EXPECT_EQ(session->entriesForTag("a").size(), 1u);
    EXPECT_EQ(session->inheritedTagsForGroup(sessionUuid(2)), (std::vector<std::string>{"b", "c"}));
    // The first list holds the entry's own tags, the second what its groups add. Both carry b, so
    // it stays in the first and only c is left for the second.
    EXPECT_EQ(session->additionalInheritedTags(sessionUuid(20)),
              (DatabaseViewModel::AdditionalInheritedTags{{"a", "b"}, {"c"}}));
    EXPECT_EQ(session->additionalInheritedTags(sessionUuid(77)), DatabaseViewModel::AdditionalInheritedTags{});
    EXPECT_EQ(session->parentGroupID(sessionUuid(50)), sessionUuid(5));
    // The path leaves Vault out, so an entry directly in Vault has no path at all rather than an
    // empty one.
    EXPECT_EQ(session->folderPath(sessionUuid(50)), "Mail / Old");
    EXPECT_EQ(session->folderPath(sessionUuid(40)), std::nullopt);

    // An empty sequence inherits; the group's own wins.
    EXPECT_EQ(session->inheritedAutoTypeSequence(sessionUuid(50)), "{VAULT}");
    EXPECT_EQ(session->inheritedAutoTypeSequenceForGroupID(sessionUuid(4)), "{VAULT}");
    EXPECT_EQ(session->inheritedAutoTypeSequenceForGroupID(sessionUuid(1)), std::nullopt);
    EXPECT_EQ(session->inheritedAutoTypeSequenceForGroupID(sessionUuid(77)), std::nullopt);
}

TEST_F(SessionFactsTest, AutoTypeIsDecidedByTheNearestGroupThatSaysSo) {
    // The entry's own switch on, Mail inherits, Vault disables: off.
    EXPECT_FALSE(session->isAutoTypeEnabled(sessionUuid(20)));
    EXPECT_FALSE(session->isAutoTypeEnabled(sessionUuid(77)));
    // The override lives only in a draft, so the answers below must come from the drafted tree.
    // Archive now meets Mail's setting before Vault's.
    auto edited = session->makeDraft().applying(EntryEdit::setGroupAutoType(
        sessionUuid(2), GroupAutoTypePayload{std::nullopt, InheritableBoolPayload::enabled}));
    session->setDraft(std::make_shared<const DatabaseDraft>(std::move(edited)));
    EXPECT_TRUE(session->isAutoTypeEnabled(sessionUuid(50)));
    EXPECT_FALSE(session->isAutoTypeEnabled(sessionUuid(40)));  // Vault itself still disables
}

TEST_F(SessionFactsTest, UsernameSuggestions) {
    // alice 3 (Archive counts), then the rest by name.
    EXPECT_EQ(session->usernameSuggestions("  \t", 2), (std::vector<std::string>{"alice", " Alicia"}));
    // Prefix matches before containing ones whatever their counts; the exact text is not offered.
    EXPECT_EQ(session->usernameSuggestions("ALI", 8), (std::vector<std::string>{"alice", " Alicia", "malice"}));
    EXPECT_EQ(session->usernameSuggestions("alice", 8), (std::vector<std::string>{"malice"}));
    EXPECT_EQ(session->usernameSuggestions("ali", 1).size(), 1u);
}

TEST_F(SessionFactsTest, ReferencesResolveThroughOneResolverPerTree) {
    const auto reference = "{REF:U@I:" + sessionUuid(20).string() + "}";
    EXPECT_EQ(session->resolveReferences("plain").view(), "plain");
    EXPECT_EQ(session->resolveReferences("x " + reference).view(), "x alice");
    EXPECT_EQ(session->resolvedPassword(*session->entry(sessionUuid(40))).view(), "s3cret");

    // The cache goes with the tree it was built for.
    EXPECT_EQ(session->resolveReferences(reference).view(), "alice");
    auto payload = EntryDraftPayload::fromEntry(*session->entry(sessionUuid(20)), key);
    payload.username = "carol";
    // The edit yields a new tree. A resolver kept from the old one would still answer alice below.
    session->applyEdit({EntryEdit::updateEntry(sessionUuid(20), payload)});
    EXPECT_EQ(session->resolveReferences(reference).view(), "carol");

    session->setSessionKey(nullptr);
    // Without a key the referenced password cannot be unsealed, and the result is empty text
    // rather than the raw reference.
    EXPECT_EQ(session->resolvedPassword(*session->entry(sessionUuid(40))).view(), "");
    EXPECT_EQ(session->resolveReferences("no marker").view(), "no marker");
}

TEST_F(SessionFactsTest, ProtectedGroupsSummariesAndSearchExclusion) {
    for (int id : {1, 4, 3}) EXPECT_TRUE(session->isProtectedGroup(sessionUuid(id))) << id;
    EXPECT_FALSE(session->isProtectedGroup(sessionUuid(2)));
    EXPECT_FALSE(session->isProtectedGroup(sessionUuid(77)));
    // The 4 counts entries at every depth: three in Mail and Archive in Old. The 1 is the subgroup
    // Old.
    EXPECT_EQ(session->groupSummary(sessionUuid(2)), (DatabaseViewModel::GroupSummary{"Mail", 4, 1}));
    EXPECT_EQ(session->groupSummary(sessionUuid(77)), std::nullopt);

    EXPECT_FALSE(session->isSearchExclusionInherited(sessionUuid(2)));  // its own setting
    EXPECT_TRUE(session->isSearchExclusionInherited(sessionUuid(5)));
    // Vault is not excluded from search, so it has no exclusion to inherit.
    EXPECT_FALSE(session->isSearchExclusionInherited(sessionUuid(4)));

    // A group holding the bin would take it along.
    auto root = KPGroup::make(sessionUuid(1), "Root");
    auto outer = KPGroup::make(sessionUuid(6), "Outer");
    auto bin = KPGroup::make(sessionUuid(3), "Recycle Bin");
    // With an entry and a second group beside it, Outer is not all that Root holds, so what
    // protects it here is the bin inside.
    root->entries = {sessionEntry(10, "At root")};
    outer->groups = {bin};
    root->groups = {outer, KPGroup::make(sessionUuid(7), "Other")};
    root->recycleBinUUID = bin->id;
    session->setRootGroup(root);
    EXPECT_TRUE(session->isProtectedGroup(sessionUuid(6)));
    EXPECT_FALSE(session->isProtectedGroup(sessionUuid(7)));
}

TEST_F(SessionFactsTest, RevealEntryKeepsAListThatShowsIt) {
    session->setSelectedTag("a");
    session->revealEntry(sessionUuid(20));
    EXPECT_EQ(session->selectedTag(), "a");
    EXPECT_EQ(session->selectedEntryID(), sessionUuid(20));

    // Archive does not carry the selected tag, so the selection moves to Old, the group that holds
    // it.
    session->revealEntry(sessionUuid(50));
    EXPECT_EQ(session->selectedGroupID(), sessionUuid(5));
    EXPECT_EQ(session->selectedEntryID(), sessionUuid(50));

    session->setSearchText("bob");
    session->setSelectedGroupID(sessionUuid(2));
    session->revealEntry(sessionUuid(40));  // among the results: the group stays
    EXPECT_EQ(session->selectedGroupID(), sessionUuid(2));
    session->revealEntry(sessionUuid(21));  // not among them
    EXPECT_EQ(session->selectedGroupID(), sessionUuid(2));
    EXPECT_EQ(session->selectedEntryID(), sessionUuid(21));
    // Home lives in Mail, which was already selected above. Starting from Vault makes the change
    // of group visible.
    session->setSelectedGroupID(sessionUuid(4));
    session->revealEntry(sessionUuid(21));
    EXPECT_EQ(session->selectedGroupID(), sessionUuid(2));
}

TEST_F(SessionFactsTest, AttachmentBytesDropTheFlagByte) {
    session->setBinaryPool(
        std::make_shared<const BinaryPool>(BinaryPool{{SecureBytes{1, 'h', 'i'}, SecureBytes{0}, SecureBytes{}}}));
    std::vector<std::optional<SecureBytes>> got;
    for (std::int64_t ref : {0, 1, 2, 3, -1}) {
        KPAttachment attachment;
        attachment.ref = ref;
        session->attachmentData(attachment, [&](std::optional<SecureBytes> bytes) { got.push_back(std::move(bytes)); });
    }
    harness.runAll();
    EXPECT_EQ(got, (std::vector<std::optional<SecureBytes>>{SecureBytes{'h', 'i'}, SecureBytes{}, SecureBytes{}, std::nullopt, std::nullopt}));

    // A slice that finishes after a lock is not delivered.
    bool delivered = false;
    session->attachmentData(KPAttachment{}, [&](std::optional<SecureBytes>) { delivered = true; });
    session->lock(true);
    harness.runAll();
    EXPECT_FALSE(delivered);
    // On a locked session the callback runs at once with no value, so this needs no runAll before
    // the check.
    session->attachmentData(KPAttachment{}, [&](std::optional<SecureBytes> bytes) { delivered = !bytes; });
    EXPECT_TRUE(delivered);
}

TEST_F(SessionFactsTest, HistoryRestoreKeepsTheCurrentVersionOnlyWithinTheLimits) {
    EXPECT_TRUE(session->restoreKeepsCurrentVersion(sessionUuid(20)));  // before any edit
    EXPECT_FALSE(session->restoreKeepsCurrentVersion(sessionUuid(77)));
    KPMeta meta = *session->unlockedMeta();
    // A limit of zero items leaves no room in the history for the version that a restore would
    // replace.
    meta.historyMaxItems = 0;
    session->setUnlockedMeta(meta);
    EXPECT_FALSE(session->restoreKeepsCurrentVersion(sessionUuid(20)));
    session->lock(true);
    EXPECT_FALSE(session->restoreKeepsCurrentVersion(sessionUuid(20)));
}

TEST_F(SessionFactsTest, SearchResultFocusAndCopyEvents) {
    EXPECT_FALSE(session->focusSearchResults(1));  // no results
    EXPECT_EQ(session->searchResultsFocusRequestID(), 0);
    session->setSearchText("r");  // Ref, Archive... only searchable groups: Vault's Ref
    // Old follows Mail, so Archive joins the results along with Work. Home and Shop have no r in
    // title or username.
    session->applyEdit({EntryEdit::setGroupSearchingEnabled(sessionUuid(2), InheritableBoolPayload::enabled)});
    std::vector<std::string> titles;
    for (const KPEntry* e : session->searchResults()) titles.push_back(e->title);
    ASSERT_EQ(titles, (std::vector<std::string>{"Ref", "Work", "Archive"}));

    session->setSelectedEntryID(std::nullopt);
    // With nothing selected, a step back starts at the last result. The next step of -5 runs past
    // the front and stops at the first one, without wrapping round.
    EXPECT_TRUE(session->focusSearchResults(-1));
    EXPECT_EQ(session->selectedEntryID(), sessionUuid(50));
    EXPECT_TRUE(session->focusSearchResults(-5));
    EXPECT_EQ(session->selectedEntryID(), sessionUuid(40));
    session->setSelectedEntryID(sessionUuid(20));
    EXPECT_TRUE(session->focusSearchResults(5));
    EXPECT_EQ(session->selectedEntryID(), sessionUuid(50));
    // Three calls moved the focus. The first call, which had no results, did not raise the number.
    EXPECT_EQ(session->searchResultsFocusRequestID(), 3);

    auto first = EntryCopyEvent::make(sessionUuid(20), CopiedEntryField::password);
    // Only the latest copy is remembered, and it must match both entry and field. The two copies
    // after it each differ in one of them.
    session->setLastEntryCopy(first);
    EXPECT_EQ(session->copyEventID(sessionUuid(20), CopiedEntryField::password), first.id);
    session->setLastEntryCopy(EntryCopyEvent::make(sessionUuid(20), CopiedEntryField::username));
    EXPECT_EQ(session->copyEventID(sessionUuid(20), CopiedEntryField::password), std::nullopt);
    session->setLastEntryCopy(EntryCopyEvent::make(sessionUuid(21), CopiedEntryField::password));
    EXPECT_EQ(session->copyEventID(sessionUuid(20), CopiedEntryField::password), std::nullopt);
}

TEST(SessionListEntryTest, ReadOnlyAndNicknameGoThroughTheList) {
    SessionHarness harness;
    auto reference = harness.addFixture("keepassxc-made/KeepassxcEdited.kdbx");
    auto session = harness.make(reference);
    session->setReadOnly(true);
    EXPECT_TRUE(session->databaseReference().isReadOnly);
    EXPECT_TRUE(DatabaseListStore::load().front().isReadOnly);
    session->renameDatabase("Family");
    EXPECT_EQ(session->databaseReference().nickname, "Family");
    EXPECT_TRUE(session->databaseReference().isReadOnly);  // taken from the list, not the old copy
    session->renameDatabase(std::nullopt);
    EXPECT_EQ(DatabaseListStore::load().front().nickname, std::nullopt);

    // Gone from the list: the session keeps what it has.
    DatabaseListStore::remove(reference.id);
    // With no list entry left to change, the call has no effect and the flag stays as it was set
    // earlier.
    session->setReadOnly(false);
    EXPECT_TRUE(session->databaseReference().isReadOnly);
}

}  // namespace
}  // namespace tessaly::testing
