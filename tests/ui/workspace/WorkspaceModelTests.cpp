/*
 * Drives the workspace window's model together with a real DatabaseViewModel session: a test
 * changes one of the two and reads the effect from the other. The fixture hands the model a test
 * main queue and callbacks that record sign-ins and copies. The usual order is session, then tree,
 * then model, because the model leaves commands and errors alone that were already in the session
 * when it was made. Work put off to a queue is run with harness.runAll(), so checks before that
 * call see the state in between.
 */
#include "Tessaly/ui/workspace/WorkspaceModel.hpp"

#include <gtest/gtest.h>

#include "Tessaly/sync/CloudProviderError.hpp"
#include "Tessaly/ui/workspace/AlertQueue.hpp"
#include "ui/workspace/WorkspaceTestSupport.hpp"

namespace tessaly::testing {
namespace {

// GoogleTest builds a new fixture object for each test, so the counters and sign-in list start
// empty every time. Loops inside one test share them and have to clear them by hand. The callbacks
// capture this, so they must not be called after the fixture is gone.
class WorkspaceModelTest : public ::testing::Test {
protected:
    // Must stay declared above session: members are initialised in declaration order, and the
    // initialiser of session already calls harness.make(). It is also destroyed after session for
    // the same reason.
    SessionHarness harness;
    std::shared_ptr<DatabaseViewModel> session = harness.make();
    std::vector<CloudProviderKind> signIns;
    // Stands in for the outcome of a sign-in: returning means success, throwing a
    // CloudProviderError means failure. ReconnectOutcomes replaces it per case.
    std::function<void()> signIn = [] {};
    int passwordCopies = 0;
    int codeCopies = 0;

    // Uses whatever session points to at the moment of the call. A test that assigns a new session
    // therefore has to call this again afterwards to get a model for it.
    std::shared_ptr<WorkspaceModel> makeModel() {
        WorkspaceModel::Environment environment;
        // A raw pointer into the fixture's harness, so the queue is the one that the test drains
        // itself.
        environment.mainQueue = &harness.mainQueue;
        environment.authenticate = [this](CloudProviderKind kind) {
            // The kind is recorded before signIn() runs, so an attempt that throws is still
            // counted.
            signIns.push_back(kind);
            signIn();
        };
        environment.copySelectedPassword = [this] { ++passwordCopies; };
        environment.copyVerificationCode = [this] { ++codeCopies; };
        return WorkspaceModel::make(session, environment);
    }

    // Puts the tree into the session without opening a file, which is why a save in these tests
    // fails. The index rebuild has to follow the installation, as it must see the new tree for
    // lookups by identifier to find its groups and entries.
    void install(KPGroupPtr tree = workspaceTree()) {
        SessionHarness::installByHand(*session, std::move(tree));
        session->rebuildIndexes();
    }
};

// One model passes through all the cases, so the results must follow the session live. A search
// takes precedence over a tag, and a tag over the plain entries column.
TEST_F(WorkspaceModelTest, ContentAndDetailFollowSearchTagAndEntry) {
    install();
    auto model = makeModel();
    struct Case {
        std::string search;
        std::optional<std::string> tag;
        std::optional<Uuid> entry;
        WorkspaceModel::Content content;
        WorkspaceModel::Detail detail;
    };
    using C = WorkspaceModel::Content;
    using D = WorkspaceModel::Detail;
    // The detail depends on more than the column: "Bank" and "no such entry" both route to the
    // search results, but only the one that finds something gets the search placeholder.
    const std::vector<Case> cases = {
        {"", std::nullopt, std::nullopt, C::entriesColumn, D::selectEntryPlaceholder},
        {"", "work", std::nullopt, C::tagEntries, D::selectEntryPlaceholder},
        // A single space is a search: the column routes to the results, even with a tag.
        {" ", "work", std::nullopt, C::searchResults, D::selectEntryPlaceholder},
        {"Bank", std::nullopt, std::nullopt, C::searchResults, D::searchResultsPlaceholder},
        {"no such entry", std::nullopt, std::nullopt, C::searchResults, D::selectEntryPlaceholder},
        {"", std::nullopt, sessionUuid(10), C::entriesColumn, D::entry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search + "|" + c.tag.value_or("-"));
        session->setSelectedTag(c.tag);
        session->setSearchText(c.search);
        // The entry is set last because an edit of the search text clears the selected entry. In
        // the last case the text goes from "no such entry" to empty, which would wipe entry 10 if
        // it had been selected first.
        session->setSelectedEntryID(c.entry);
        EXPECT_EQ(model->content(), c.content);
        EXPECT_EQ(model->detail(), c.detail);
    }
}

// Surrounding spaces and line breaks are trimmed from the nickname, so "  Family vault \n" gives
// "Family vault". With the plain local reference the title equals that reference's own
// displayName().
TEST_F(WorkspaceModelTest, WindowTitleIsTheDisplayName) {
    auto reference = localReference();
    reference.nickname = "  Family vault \n";
    session = harness.make(reference);
    install();
    EXPECT_EQ(makeModel()->windowTitle(), "Family vault");
    session = harness.make(localReference());
    install();
    EXPECT_EQ(makeModel()->windowTitle(), localReference().displayName());
}

// The focus request is a counter: the first appear() moves it from 0 to 1, and a second appear()
// on the same model leaves it at 1. The count belongs to the model, so a new model starts over.
TEST_F(WorkspaceModelTest, AppearanceFocusesSearchOnceAndSelectsTheTopLevelGroup) {
    install();
    auto model = makeModel();
    EXPECT_EQ(model->searchFieldFocusRequest(), 0);
    model->appear();
    EXPECT_EQ(model->searchFieldFocusRequest(), 1);
    EXPECT_EQ(session->selectedGroupID(), sessionUuid(1));
    model->appear();
    EXPECT_EQ(model->searchFieldFocusRequest(), 1);

    // A restored tag keeps the group selection empty; the field still takes the focus once.
    auto second = harness.make();
    session = second;
    install();
    // Selected before appear(), as it would be after a restore. appear() must then leave the group
    // empty instead of choosing the top-level group, or the restored tag would compete with a
    // group selection.
    session->setSelectedTag("work");
    auto restored = makeModel();
    restored->appear();
    EXPECT_EQ(restored->searchFieldFocusRequest(), 1);
    EXPECT_EQ(session->selectedTag(), "work");
    EXPECT_EQ(session->selectedGroupID(), std::nullopt);
}

// When the root holds no entries and exactly one subgroup, the root itself is skipped: both the
// initial selection and the first sidebar node are group 2, "General". With the default tree the
// top-level group is the root, group 1.
TEST_F(WorkspaceModelTest, TheTopLevelGroupIsTheOnlySubgroupOfAnEmptyRoot) {
    auto root = KPGroup::make(sessionUuid(1), "Root");
    root->groups = {KPGroup::make(sessionUuid(2), "General")};
    install(root);
    auto model = makeModel();
    model->appear();
    EXPECT_EQ(session->selectedGroupID(), sessionUuid(2));
    ASSERT_TRUE(model->rootNode());
    EXPECT_EQ(model->rootNode()->name, "General");
}

// Everything requested before makeModel() counts as a starting value and opens nothing. Only what
// changes after the model exists may present an alert, an editor or a sheet.
TEST_F(WorkspaceModelTest, ChangeHandlersIgnoreTheValuesTheWindowOpensWith) {
    install();
    session->setSaveError(DatabaseSaveError::unknown("disk full"));
    session->requestNewEntry();
    session->requestNewGroup();
    session->setSelectedEntryID(sessionUuid(10));
    session->requestEditEntry();
    auto model = makeModel();
    EXPECT_EQ(model->presentedSaveError(), std::nullopt);
    EXPECT_EQ(model->commandEditor(), std::nullopt);
    EXPECT_EQ(model->newGroupSheet(), std::nullopt);

    // The message differs from the first one, so the check below proves that the new error is
    // shown and not the one the window opened with.
    session->setSaveError(DatabaseSaveError::unknown("disk still full"));
    ASSERT_TRUE(model->presentedSaveError());
    EXPECT_EQ(model->presentedSaveError()->message(), "disk still full");
    // Closing the alert leaves the session's error; clearing the error leaves nothing to show.
    model->dismissSaveError();
    EXPECT_TRUE(session->saveError());
    session->setSaveError(std::nullopt);
    EXPECT_EQ(model->presentedSaveError(), std::nullopt);

    // Every edit of the search text closes the detail.
    session->setSelectedEntryID(sessionUuid(10));
    // A single space is enough to count as an edit, even though it looks like an empty search.
    session->setSearchText(" ");
    EXPECT_EQ(session->selectedEntryID(), std::nullopt);

    session->requestNewGroup();
    // No group was selected in this test, and the expected sheet is a default-constructed one.
    EXPECT_EQ(model->newGroupSheet(), WorkspaceModel::NewGroupSheet{});
}

// The selected entry is closed although it still exists, because the group that the window treats
// as its top level has changed from 1 to 2.
TEST_F(WorkspaceModelTest, ANewTopLevelGroupClosesTheDetail) {
    install();
    auto model = makeModel();
    session->setSelectedEntryID(sessionUuid(10));
    // The root keeps one subgroup and no entries: that subgroup is now the top-level group,
    // and the selected entry, still there, is no longer shown.
    auto root = KPGroup::make(sessionUuid(1), "Root");
    auto only = KPGroup::make(sessionUuid(2), "Mail");
    only->entries.push_back(sessionEntry(10, "Bank"));
    root->groups = {only};
    session->setRootGroup(root);
    session->rebuildIndexes();
    // These two checks rule out other causes: the top-level group really moved, and entry 10 can
    // still be found. The cleared selection below can then not be blamed on a missing entry.
    ASSERT_EQ(session->topLevelGroupID(), sessionUuid(2));
    ASSERT_TRUE(session->entry(sessionUuid(10)));
    EXPECT_EQ(session->selectedEntryID(), std::nullopt);
}

// The recycle bin is stored first in the tree, so its last place here comes from the model and not
// from the stored order.
TEST_F(WorkspaceModelTest, SidebarNodesSortSubgroupsAndPutTheRecycleBinLast) {
    install();
    auto model = makeModel();
    auto root = model->rootNode();
    ASSERT_TRUE(root);
    ASSERT_TRUE(root->children);
    std::vector<std::string> names;
    for (const auto& child : *root->children) names.push_back(child.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Mail", "Zeta", "Recycle Bin"}));
    const auto& mail = (*root->children)[0];
    const auto& zeta = (*root->children)[1];
    const auto& bin = (*root->children)[2];
    EXPECT_EQ(bin.icon, "trash");
    // A node without anything to unfold has no children value at all, as opposed to an empty list.
    // The recycle bin is a leaf of this kind, and so is Mail's first subgroup below.
    EXPECT_EQ(bin.children, std::nullopt);
    EXPECT_EQ(zeta.icon, std::string(*standardIconSymbols(48)));
    ASSERT_TRUE(mail.children);
    EXPECT_EQ((*mail.children)[0].icon, "folder.fill");  // icon 99 is no standard icon
    EXPECT_EQ((*mail.children)[0].children, std::nullopt);

    // Reversing the order swaps only the ordinary groups. Mail, Zeta becomes Zeta, Mail, while the
    // recycle bin keeps the last place in both directions.
    session->setSortAscending(false);
    names.clear();
    auto descending = model->rootNode();
    for (const auto& child : *descending->children) names.push_back(child.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "Mail", "Recycle Bin"}));

    // An identifier that is not in the tree yields no node instead of a placeholder.
    EXPECT_EQ(model->makeGroupNode(sessionUuid(77)), std::nullopt);
}

// install() is left out on purpose, so the session has no root group. The queries must answer with
// nothing, a null group or an empty list.
TEST_F(WorkspaceModelTest, VaultNotLoadedWithoutATree) {
    auto model = makeModel();
    EXPECT_EQ(model->rootNode(), std::nullopt);
    EXPECT_EQ(model->columnGroup(), nullptr);
    EXPECT_TRUE(model->tagRows().empty());
}

// Choosing a tag after a group makes the tag the reported selection. Writing an empty selection
// changes nothing: "home" is still selected afterwards.
TEST_F(WorkspaceModelTest, SidebarSelectionPrefersTheTagAndWritesTheSession) {
    install();
    auto model = makeModel();
    model->setSidebarSelection(WorkspaceSidebarSelection::group(sessionUuid(2)));
    EXPECT_EQ(session->selectedGroupID(), sessionUuid(2));
    model->setSidebarSelection(WorkspaceSidebarSelection::makeTag("home"));
    EXPECT_EQ(session->selectedTag(), "home");
    EXPECT_EQ(model->sidebarSelection(), WorkspaceSidebarSelection::makeTag("home"));
    model->setSidebarSelection(std::nullopt);
    EXPECT_EQ(session->selectedTag(), "home");
}

// A group that was never touched counts as expanded. Creating a group changes the tree's content,
// and the collapse of group 2 has to outlast that change, until it is expanded again explicitly.
TEST_F(WorkspaceModelTest, CollapsedGroupsSurviveAContentChange) {
    install();
    auto model = makeModel();
    EXPECT_TRUE(model->isExpanded(sessionUuid(2)));
    model->setExpanded(sessionUuid(2), false);
    session->createGroup("New", sessionUuid(1));
    EXPECT_FALSE(model->isExpanded(sessionUuid(2)));
    model->setExpanded(sessionUuid(2), true);
    EXPECT_TRUE(model->isExpanded(sessionUuid(2)));
}

// Keeps the order of the items, so comparing the result checks the menu's order as well as its
// contents.
std::vector<std::string> identifiers(const std::vector<WorkspaceGroupMenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.identifier);
    return out;
}

// The menu shrinks with what the group allows. The top-level group cannot be moved or deleted, a
// group inside the bin can only be deleted for good, and the bin itself has no menu. A read-only
// session has none for any group tried here, whether by mark or by format.
TEST_F(WorkspaceModelTest, GroupMenusPerGroupKindAndWritability) {
    auto tree = workspaceTree();
    auto binned = KPGroup::make(sessionUuid(6), "Binned");
    tree->groups[0]->groups.push_back(binned);  // inside the recycle bin
    struct Case {
        const char* name;
        int group;
        bool readOnlyMark;
        bool kdbx3;
        std::vector<std::string> items;
    };
    const std::vector<std::string> all = {"group-row.new-subgroup", "group-row.edit-context",
                                          "group-row.move-context", "group-row.delete-context"};
    const std::vector<Case> cases = {
        {"ordinary", 2, false, false, all},
        {"top level", 1, false, false, {"group-row.new-subgroup", "group-row.edit-context"}},
        {"recycle bin", 3, false, false, {}},
        {"inside the bin", 6, false, false, {"group-row.delete-permanent"}},
        {"marked read-only", 2, true, false, {}},
        {"KDBX 3.1", 2, false, true, {}},
        {"KDBX 3.1 top level", 1, false, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two kinds of read-only enter at different points: the mark is part of the reference
        // and must be set before the session is made, while the format version is set on the
        // session once it exists.
        auto reference = localReference();
        reference.isReadOnly = c.readOnlyMark;
        session = harness.make(reference);
        install(tree);
        if (c.kdbx3) session->setOpenedFormatVersion(KDBXParser::FileVersion::kdbx3_1());
        auto model = makeModel();
        EXPECT_EQ(identifiers(model->groupMenuItems(sessionUuid(c.group))), c.items);
    }
}

// Rows come sorted by name, each with the number of entries that carry the tag.
TEST_F(WorkspaceModelTest, TagRowsAreSortedWithCountsAndIdentifiers) {
    install();
    auto model = makeModel();
    auto rows = model->tagRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (WorkspaceTagRow{"home", 1, "tag-list.row.home"}));
    EXPECT_EQ(rows[1], (WorkspaceTagRow{"work", 2, "tag-list.row.work"}));

    struct Case {
        std::string tag;
        int index;
        std::string identifier;
    };
    // The identifier is the tag trimmed, lower-cased and with hyphens for unsuitable characters,
    // one for each: in "work / home" the space, slash and space become three hyphens. Letters
    // outside ASCII are kept. If nothing is left after trimming, the row index takes its place, so
    // "   " at index 4 gives "tag-list.row.4".
    const std::vector<Case> cases = {
        {"   ", 4, "tag-list.row.4"},
        {"work / home", 0, "tag-list.row.work---home"},
        {"  Mixed Case\n", 1, "tag-list.row.mixed-case"},
        {"", 0, "tag-list.row.0"},
        {"\u00C4rger", 2, "tag-list.row.\u00E4rger"},
    };
    for (const auto& c : cases) EXPECT_EQ(WorkspaceModel::tagRowIdentifier(c.tag, c.index), c.identifier) << c.tag;

    std::vector<std::string> names = {"b", "a10", "a2", "B", "A2"};
    WorkspaceModel::sortTagNames(names);
    // Only the letter is checked, because the order among names that differ just in case, such as
    // "a2" and "A2", is left open. The next check covers digits, which compare as numbers: 2 comes
    // before 10, unlike in a plain character comparison.
    EXPECT_EQ(names.front().substr(0, 1) == "a" || names.front().substr(0, 1) == "A", true);
    EXPECT_LT(std::find(names.begin(), names.end(), "a2"), std::find(names.begin(), names.end(), "a10"));
}

TEST_F(WorkspaceModelTest, EntriesColumnListsTheSelectedGroupElseTheTopLevelGroup) {
    install();
    auto model = makeModel();
    // Nothing is selected yet, so the column falls back to the top-level group. That fallback
    // applies only to an empty selection, not to an unknown one, as the end of the test shows.
    ASSERT_NE(model->columnGroup(), nullptr);
    EXPECT_EQ(model->columnGroup()->id, sessionUuid(1));
    session->setSelectedGroupID(sessionUuid(2));
    auto entries = model->columnEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]->title, "Home");
    EXPECT_EQ(entries[1]->title, "Work");
    session->setSelectedGroupID(sessionUuid(4));
    // Group 4 exists but has no entries: the list is empty while columnGroup() still names it.
    // This differs from a null group.
    EXPECT_TRUE(model->columnEntries().empty());
    EXPECT_EQ(model->columnGroup()->name, "Archive");
    // A selected group the session no longer knows shows "Select a Group": no fallback.
    session->setSelectedGroupID(sessionUuid(77));
    EXPECT_EQ(model->columnGroup(), nullptr);
}

std::vector<WorkspaceToolbarItem::Kind> kinds(const std::vector<WorkspaceToolbarItem>& items) {
    std::vector<WorkspaceToolbarItem::Kind> out;
    for (const auto& item : items) out.push_back(item.kind);
    return out;
}

// In a read-only session the badge takes the place of the add menu, and the rest of the toolbar
// stays the same. isFormatReadOnly() looks at the format alone: a marked file gives false, and a
// file that is both gives true.
TEST_F(WorkspaceModelTest, ToolbarItemsPerSessionKind) {
    using K = WorkspaceToolbarItem::Kind;
    struct Case {
        const char* name;
        bool readOnlyMark;
        bool kdbx3;
        std::vector<K> items;
        bool formatReadOnly;
    };
    const std::vector<Case> cases = {
        {"writable", false, false, {K::lock, K::addMenu, K::sortMenu, K::details, K::generator, K::settings}, false},
        {"marked", true, false, {K::lock, K::readOnlyBadge, K::sortMenu, K::details, K::generator, K::settings}, false},
        {"KDBX 3.1", false, true, {K::lock, K::readOnlyBadge, K::sortMenu, K::details, K::generator, K::settings}, true},
        {"both", true, true, {K::lock, K::readOnlyBadge, K::sortMenu, K::details, K::generator, K::settings}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reference = localReference();
        reference.isReadOnly = c.readOnlyMark;
        session = harness.make(reference);
        install();
        if (c.kdbx3) session->setOpenedFormatVersion(KDBXParser::FileVersion::kdbx3_1());
        auto model = makeModel();
        EXPECT_EQ(kinds(model->toolbarItems()), c.items);
        EXPECT_EQ(model->isFormatReadOnly(), c.formatReadOnly);
    }
    EXPECT_NE(WorkspaceModel::readOnlyExplanation(true), WorkspaceModel::readOnlyExplanation(false));
    EXPECT_EQ(WorkspaceModel::readOnlyExplanation(true), WorkspaceTexts::readOnlyFormatExplanation);
}

// The new entry's parent is the group selected when the command arrives, here group 2, and the
// editor receives the sorted tags of the whole vault.
TEST_F(WorkspaceModelTest, NewEntryOpensTheEditorInTheSelectedGroupOnce) {
    install();
    auto model = makeModel();
    session->setSelectedGroupID(sessionUuid(2));
    session->requestNewEntry();
    ASSERT_TRUE(model->commandEditor());
    EXPECT_EQ(model->commandEditor()->kind, WorkspaceEditorRequest::Kind::creating);
    EXPECT_EQ(model->commandEditor()->parentGroupID, sessionUuid(2));
    EXPECT_EQ(model->commandEditor()->knownTags, (std::vector<std::string>{"home", "work"}));
    // An open editor wins over a second command and a duplicate.
    auto first = *model->commandEditor();
    session->setSelectedGroupID(sessionUuid(1));
    session->requestNewEntry();
    model->requestDuplicate({WorkspaceEditorRequest::Kind::duplicating, sessionUuid(10), {}, {}, {}});
    EXPECT_EQ(model->commandEditor(), first);
    model->finishCommandEditor({WorkspaceEditorCompletion::Kind::cancelled, {}});
    EXPECT_EQ(model->commandEditor(), std::nullopt);
}

// Each refusal changes a single condition of the case that opens, so a failure points to the check
// that is missing.
TEST_F(WorkspaceModelTest, OpenEntryEditorRefusals) {
    struct Case {
        const char* name;
        bool readOnlyMark;
        bool kdbx3;
        int entry;
        bool dropKey;
        bool editorOpen;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"opens", false, false, 10, false, false, true},
        {"marked read-only", true, false, 10, false, false, false},
        {"KDBX 3.1", false, true, 10, false, false, false},
        {"unknown entry", false, false, 77, false, false, false},
        {"no session key", false, false, 10, true, false, false},
        {"editor already open", false, false, 10, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reference = localReference();
        reference.isReadOnly = c.readOnlyMark;
        session = harness.make(reference);
        install();
        if (c.kdbx3) session->setOpenedFormatVersion(KDBXParser::FileVersion::kdbx3_1());
        if (c.dropKey) session->setSessionKey(nullptr);
        auto model = makeModel();
        if (c.editorOpen) model->startNewEntry();
        // In the "editor already open" case this holds the new-entry request, in the others
        // nothing. Comparing with it covers both forms of refusal: no editor appears, and an open
        // one is not replaced.
        auto before = model->commandEditor();
        model->openEntryEditor(sessionUuid(c.entry));
        if (c.opens) {
            ASSERT_TRUE(model->commandEditor());
            EXPECT_EQ(model->commandEditor()->entryID, sessionUuid(c.entry));
            EXPECT_EQ(model->commandEditor()->kind, WorkspaceEditorRequest::Kind::editing);
        } else {
            EXPECT_EQ(model->commandEditor(), before);
        }
    }
}

TEST_F(WorkspaceModelTest, EditCommandOpensTheSelectedEntryAndCreatedRevealsIt) {
    install();
    auto model = makeModel();
    session->setSelectedEntryID(sessionUuid(20));
    session->requestEditEntry();
    ASSERT_TRUE(model->commandEditor());
    EXPECT_EQ(model->commandEditor()->entryID, sessionUuid(20));
    model->finishCommandEditor({WorkspaceEditorCompletion::Kind::saved, {}});
    EXPECT_EQ(model->commandEditor(), std::nullopt);
    EXPECT_EQ(session->selectedEntryID(), sessionUuid(20));

    // Group 1 is selected while entry 21 lies in group 2. Finishing with "created" must select the
    // entry and also move the group selection to 2, or the column would not list it. Finishing
    // with "saved", above, leaves the selection alone.
    session->setSelectedGroupID(sessionUuid(1));
    model->startNewEntry();
    model->finishCommandEditor({WorkspaceEditorCompletion::Kind::created, sessionUuid(21)});
    EXPECT_EQ(session->selectedEntryID(), sessionUuid(21));
    EXPECT_EQ(session->selectedGroupID(), sessionUuid(2));
}

// A selected entry takes precedence over the selected group: group 2 with entry 20 asks about the
// entry, and the same group without an entry asks about the group. Entry 30 is already in the bin,
// so its title announces a permanent deletion.
TEST_F(WorkspaceModelTest, DeleteCommandAsksForTheSelectionWithTheBinDecided) {
    install();
    auto model = makeModel();
    struct Case {
        const char* name;
        std::optional<int> group;
        std::optional<int> entry;
        std::optional<std::string> title;
    };
    const std::vector<Case> cases = {
        {"entry in the bin", 3, 30, "Delete Permanently?"},
        {"entry", 2, 20, "Delete Entry?"},
        {"group", 2, std::nullopt, "Delete Group?"},
        // The top-level group and the bin offer nothing.
        {"top level", 1, std::nullopt, std::nullopt},
        {"recycle bin", 3, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model->deletionAlert();
        // Closes the alert left by the previous case. Closing clears the pending deletion, which
        // the next check requires before a new request is made.
        if (auto alert = model->deletionAlert(); alert && alert->onClose) alert->onClose();
        ASSERT_EQ(model->pendingDeletion(), std::nullopt);
        if (c.group) session->setSelectedGroupID(sessionUuid(*c.group));
        session->setSelectedEntryID(c.entry ? std::optional(sessionUuid(*c.entry)) : std::nullopt);
        session->requestDeleteSelection();
        auto alert = model->deletionAlert();
        if (!c.title) {
            EXPECT_FALSE(alert.has_value());
            continue;
        }
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->title, *c.title);
    }
}

TEST_F(WorkspaceModelTest, ConfirmingADeletionDeletesAndSavesAFailedSaveBecomesTheSaveError) {
    install();
    auto model = makeModel();
    // Only asks: nothing is deleted until the alert's destructive button runs its action.
    model->requestEntryDeletion(sessionUuid(10));
    auto alert = model->deletionAlert();
    ASSERT_TRUE(alert);
    // Points into alert->buttons, so it is valid only as long as alert is neither changed nor
    // destroyed.
    const ui::AlertButton* confirm = nullptr;
    for (const auto& button : alert->buttons)
        if (button.role == ui::AlertButton::Role::destructive) confirm = &button;
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->title, "Delete");
    EXPECT_FALSE(confirm->isDefault) << "Return never deletes";
    confirm->action();
    // Runs after the action because closing drops the pending deletion.
    if (alert->onClose) alert->onClose();
    harness.runAll();
    EXPECT_EQ(model->pendingDeletion(), std::nullopt);
    // Entry 10 was outside the bin, so confirming moves it there instead of removing it from the
    // tree.
    EXPECT_TRUE(session->recycleBinEntryIDs().contains(sessionUuid(10)));
    // The hand-made session has no file: the save fails, and the window shows why.
    ASSERT_TRUE(session->saveError());
    ASSERT_TRUE(model->saveErrorAlert());
    EXPECT_EQ(model->saveErrorAlert()->title, "Couldn't Save Database");
}

TEST_F(WorkspaceModelTest, AlertQueueShowsTheFrontSourceAndKnowsWhatIsStillWanted) {
    std::optional<ui::Alert> first, second;
    // The sources capture the two variables by reference and are asked anew at each call, so the
    // queue follows later changes without being told. Their order is the priority: the save error
    // comes to the front although the lock alert was there first.
    AlertQueue queue({[&] { return first; }, [&] { return second; }});
    EXPECT_FALSE(queue.front().has_value());
    second = ui::Alert{"lock-alert", "Lock?", "", {}, {}};
    EXPECT_EQ(queue.front()->id, "lock-alert");
    first = ui::Alert{"save-error.alert", "Couldn't Save Database", "", {}, {}};
    EXPECT_EQ(queue.front()->id, "save-error.alert");
    // wants() looks past the front: the lock alert is hidden behind the save error but still
    // wanted. Once its source returns nothing, it no longer is.
    EXPECT_TRUE(queue.wants("lock-alert"));
    second.reset();
    EXPECT_FALSE(queue.wants("lock-alert"));
}

TEST_F(WorkspaceModelTest, SaveErrorAndLockAlertsCarryTheirButtons) {
    install();
    auto model = makeModel();
    EXPECT_FALSE(model->saveErrorAlert().has_value());
    session->setSaveError(DatabaseSaveError::unknown("disk full"));
    auto error = model->saveErrorAlert();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "disk full");
    error->onClose();
    EXPECT_FALSE(model->saveErrorAlert().has_value());

    // The new group is an unsaved edit, so the lock request raises a question instead of locking
    // at once.
    session->createGroup("Unsaved", sessionUuid(1));
    session->requestLock(true);
    auto lock = model->lockAlert();
    ASSERT_TRUE(lock);
    std::vector<std::string> titles;
    for (const auto& button : lock->buttons) titles.push_back(button.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Retry Save and Lock", "Lock and Discard", "Keep Editing"}));
    // Index 1 is "Lock and Discard" in the order checked above. The session is locked as soon as
    // the action returns, without draining the queue.
    lock->buttons[1].action();
    EXPECT_EQ(session->state().kind, DatabaseViewModel::State::Kind::locked);
    // The buttons of an alert whose window went do nothing.
    model.reset();
    lock->buttons[2].action();
}

// Identifiers 40 to 42 match "Mail" and 50 does not, which gives exactly three results to step
// through. Without results the arrow keys return false, meaning the field did not use them.
TEST_F(WorkspaceModelTest, SearchFieldKeysOverNoAndThreeResults) {
    auto root = KPGroup::make(sessionUuid(1), "Root");
    for (int i = 0; i < 3; ++i) root->entries.push_back(sessionEntry(40 + i, "Mail " + std::to_string(i)));
    root->entries.push_back(sessionEntry(50, "Other"));
    install(root);
    auto model = makeModel();

    session->setSearchText("nothing matches");
    EXPECT_FALSE(model->handleSearchFieldKey(SearchFieldKey::down));
    EXPECT_FALSE(model->handleSearchFieldKey(SearchFieldKey::up));

    session->setSearchText("Mail");
    ASSERT_EQ(session->searchResults().size(), 3u);
    auto focus = session->searchResultsFocusRequestID();
    struct Step {
        SearchFieldKey key;
        int selected;
    };
    // The first down selects the first result, as nothing is selected yet. The selection stops at
    // both ends instead of wrapping: the fourth down stays on 42 and the third up stays on 40.
    const std::vector<Step> steps = {{SearchFieldKey::down, 40}, {SearchFieldKey::down, 41},
                                     {SearchFieldKey::down, 42}, {SearchFieldKey::down, 42},
                                     {SearchFieldKey::up, 41},   {SearchFieldKey::up, 40},
                                     {SearchFieldKey::up, 40}};
    for (const auto& step : steps) {
        EXPECT_TRUE(model->handleSearchFieldKey(step.key));
        EXPECT_EQ(session->selectedEntryID(), sessionUuid(step.selected));
    }
    // The seven keys raise the focus request by seven, so the two presses that stop at an end ask
    // for the focus as well.
    EXPECT_EQ(session->searchResultsFocusRequestID(), focus + static_cast<std::int64_t>(steps.size()));

    EXPECT_TRUE(model->handleSearchFieldKey(SearchFieldKey::escape));
    EXPECT_EQ(session->searchText(), "");

    EXPECT_EQ(WorkspaceModel::classify(SearchFieldKey::down, true), std::nullopt);
    EXPECT_EQ(WorkspaceModel::classify(SearchFieldKey::escape, false), SearchFieldKey::escape);
}

// Three things are needed to copy a code: a selected entry, a code on that entry and the session
// key. The test takes them away one at a time.
TEST_F(WorkspaceModelTest, CopyVerificationCodeNeedsAnEntryWithACodeAndTheSessionKey) {
    auto tree = workspaceTree();
    TOTPConfig config;
    tree->entries.front().totpConfig = config;
    install(tree);
    auto model = makeModel();
    EXPECT_FALSE(model->canCopyVerificationCode());
    session->setSelectedGroupID(sessionUuid(2));
    session->setSelectedEntryID(sessionUuid(20));
    EXPECT_FALSE(model->canCopyVerificationCode());
    // Entry 20 has no code, and the call itself has to refuse. A caller that skips
    // canCopyVerificationCode() must not reach the callback.
    model->copyVerificationCode();
    EXPECT_EQ(codeCopies, 0);
    session->setSelectedGroupID(sessionUuid(1));
    session->setSelectedEntryID(sessionUuid(10));
    EXPECT_TRUE(model->canCopyVerificationCode());
    model->copyVerificationCode();
    EXPECT_EQ(codeCopies, 1);
    session->setSessionKey(nullptr);
    EXPECT_FALSE(model->canCopyVerificationCode());

    // The session key is still gone here, yet the password callback runs: copySelectedPassword()
    // leaves that condition to others and only requires a selected entry that exists. Identifier
    // 77 does not, so the count stays at 1.
    model->copySelectedPassword();
    EXPECT_EQ(passwordCopies, 1);
    session->setSelectedEntryID(sessionUuid(77));
    model->copySelectedPassword();
    EXPECT_EQ(passwordCopies, 1);
}

// Retrying the save is offered only when the session can be written. Both kinds of read-only leave
// just the choices without a save.
TEST_F(WorkspaceModelTest, LockAlertPerWritabilityAndItsButtons) {
    struct Case {
        const char* name;
        bool readOnlyMark;
        bool kdbx3;
        bool offersRetry;
    };
    for (const Case& c : {Case{"writable", false, false, true}, Case{"marked", true, false, false},
                          Case{"KDBX 3.1", false, true, false}}) {
        SCOPED_TRACE(c.name);
        auto reference = localReference();
        reference.isReadOnly = c.readOnlyMark;
        session = harness.make(reference);
        install();
        if (c.kdbx3) session->setOpenedFormatVersion(KDBXParser::FileVersion::kdbx3_1());
        auto model = makeModel();
        EXPECT_FALSE(model->showsLockAlert());
        // Set directly instead of through requestLock(), so the alert can be tested without first
        // making an edit, which a read-only session might not accept.
        session->setPendingLockRequest(
            DatabaseViewModel::PendingLockRequest{true, DatabaseViewModel::PendingLockRequest::Reason::draft});
        EXPECT_TRUE(model->showsLockAlert());
        EXPECT_EQ(model->offersRetrySaveAndLock(), c.offersRetry);
    }
    // An open editor resolves its own request.
    session->setPendingLockRequest(
        DatabaseViewModel::PendingLockRequest{true, DatabaseViewModel::PendingLockRequest::Reason::openEditor});
    // Only the reason differs from the requests in the loop. The session is the one left by the
    // last case, with a new model on top.
    EXPECT_FALSE(makeModel()->showsLockAlert());
}

// Discarding removes the draft altogether, and the lock is recorded as a manual one.
TEST_F(WorkspaceModelTest, LockAndDiscardDropsTheEditsAndLocks) {
    install();
    auto model = makeModel();
    session->createGroup("Unsaved", sessionUuid(1));
    session->requestLock(true);
    ASSERT_TRUE(model->showsLockAlert());
    model->lockAndDiscard();
    EXPECT_EQ(session->state().kind, DatabaseViewModel::State::Kind::locked);
    EXPECT_TRUE(session->didManuallyLock());
    EXPECT_EQ(session->draft(), nullptr);
}

TEST_F(WorkspaceModelTest, KeepEditingAfterTheLockButtonKeepsTheEdits) {
    install();
    auto model = makeModel();
    session->createGroup("Unsaved", sessionUuid(1));
    model->lock();
    ASSERT_TRUE(model->showsLockAlert());
    model->keepEditing();
    // Drains the queue so that a lock still waiting there would take effect before the checks. The
    // session must stay unlocked with its draft and the unsaved group intact.
    harness.runAll();
    EXPECT_FALSE(model->showsLockAlert());
    EXPECT_EQ(session->state().kind, DatabaseViewModel::State::Kind::unlocked);
    ASSERT_NE(session->draft(), nullptr);
    EXPECT_TRUE(session->draft()->hasUnsavedChanges());
}

// A local reference with only its source replaced. The provider is free text, so a test can also
// pass a name that matches no known provider.
DatabaseReference cloudReference(const std::string& provider) {
    auto reference = localReference();
    CloudSyncMetadata metadata;
    metadata.provider = provider;
    reference.source = DatabaseSource::cloudSource(metadata);
    return reference;
}

// Success clears the save error, a cancelled sign-in keeps the original one, and any other failure
// tried here replaces it with "unknown". Dropbox, an unknown provider and a local file never reach
// the sign-in callback, so their count is 0 and they end in that same error.
TEST_F(WorkspaceModelTest, ReconnectOutcomes) {
    struct Case {
        const char* name;
        std::optional<std::string> provider;
        std::function<void()> signIn;
        std::size_t signIns;
        std::optional<DatabaseSaveErrorCode> after;
    };
    const auto writeScope = DatabaseSaveErrorCode::writeScopeRequired;
    const std::vector<Case> cases = {
        {"webdav signed in", "webdav", [] {}, 1, std::nullopt},
        {"ftp cancelled", "ftp",
         [] { throw CloudProviderError(CloudProviderErrorCode::authenticationCancelled); }, 1, writeScope},
        {"webdav refused", "webdav", [] { throw CloudProviderError(CloudProviderErrorCode::unknown); }, 1,
         DatabaseSaveErrorCode::unknown},
        {"dropbox", "dropbox", [] {}, 0, DatabaseSaveErrorCode::unknown},
        {"unknown provider", "gopher", [] {}, 0, DatabaseSaveErrorCode::unknown},
        {"local", std::nullopt, [] {}, 0, DatabaseSaveErrorCode::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        signIns.clear();
        signIn = c.signIn;
        // The session is rebuilt for each case, so neither an error nor a reconnect from the
        // previous provider carries over.
        session = harness.make(c.provider ? cloudReference(*c.provider) : localReference());
        install();
        session->setSaveError(DatabaseSaveError(writeScope));
        auto model = makeModel();
        model->reconnectCloudAccount();
        model->reconnectCloudAccount();  // a second press while the first runs starts nothing
        harness.runAll();
        EXPECT_EQ(signIns.size(), c.signIns);
        EXPECT_FALSE(model->isCloudReconnectInFlight());
        if (c.after) {
            ASSERT_TRUE(session->saveError());
            EXPECT_EQ(session->saveError()->code(), *c.after);
        } else {
            EXPECT_EQ(session->saveError(), std::nullopt);
        }
    }
}

// The result is delivered to the session and must not depend on the model still being there.
// Otherwise the failure would be lost and the old error would remain.
TEST_F(WorkspaceModelTest, AReconnectEndingAfterTheWindowWentStillReachesTheSession) {
    session = harness.make(cloudReference("webdav"));
    install();
    session->setSaveError(DatabaseSaveError(DatabaseSaveErrorCode::writeScopeRequired));
    signIn = [] { throw CloudProviderError(CloudProviderErrorCode::unknown); };
    auto model = makeModel();
    model->reconnectCloudAccount();
    // Shows that the sign-in is still waiting at this point, so the error checked at the end comes
    // from runAll(), after the test has dropped the model.
    EXPECT_TRUE(model->isCloudReconnectInFlight());
    model.reset();  // a lock drops the window while the sign-in waits
    harness.runAll();
    ASSERT_TRUE(session->saveError());
    EXPECT_EQ(session->saveError()->code(), DatabaseSaveErrorCode::unknown);
}

}  // namespace
}  // namespace tessaly::testing
