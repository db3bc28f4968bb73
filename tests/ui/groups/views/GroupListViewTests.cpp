/*
 * Tests the list view of a group as a widget: the rows its model delivers, clicks on them, row
 * menus and the sheets they open. The fixture builds a session whose saves succeed and records in
 * plain members what the view reports through its callbacks. Changes travel from the session or
 * the controller to the view through Qt's event queue, so the tests call drainEvents() between a
 * change and the check of what is on screen.
 */
#include <gtest/gtest.h>

#include <QMenu>
#include <QMessageBox>
#include <QTest>
#include <QToolButton>

#include "Tessaly/ui/groups/views/GroupEditView.hpp"
#include "Tessaly/ui/groups/views/GroupIconPickerView.hpp"
#include "Tessaly/ui/groups/views/GroupListView.hpp"
#include "Tessaly/ui/lists/views/ContentUnavailableView.hpp"
#include "Tessaly/ui/lists/views/EntryRowDelegate.hpp"
#include "Tessaly/ui/lists/views/SearchView.hpp"
#include "support/QtTestSupport.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly::testing {
namespace {

using Kind = GroupListItemModel::RowKind;

class GroupListViewTest : public ::testing::Test {
protected:
    SessionHarness harness;
    std::shared_ptr<DatabaseViewModel> session;
    // Parent of the list views and shown in SetUp, so that isVisible() on the children can be
    // true.
    QWidget window;
    std::vector<Uuid> openedGroups;
    std::vector<Uuid> openedEntries;
    int tagOpenings = 0;
    // Declared last and so destroyed first: the views go before the window, which as their Qt
    // parent would otherwise delete them too, and before the fixture releases the session they
    // refer to.
    std::vector<std::unique_ptr<GroupListView>> views;

    void SetUp() override {
        auto operations = harness.operations();
        operations.localSave = [](const DatabaseDraft&, const DatabaseReference&, const SymmetricKey&, const Bytes&,
                                  const std::optional<Bytes>&, const SymmetricKey*) {
            return SaveResult::saved(Bytes(64, 3));
        };
        session = DatabaseViewModel::make(localReference(), harness.runtime(), std::move(operations));
        auto root = sessionTree();
        // Hides Mail by its own flag, which gives its row the hidden badge and turns its menu item
        // into "Show".
        root->groups[0]->searchingEnabled = KPInheritableBool::disabled;
        root->entries[0].tags = {"finance"};
        root->entries[0].username = "ann";
        // Adds a group without content between Mail and the bin, which stays last.
        root->groups.insert(root->groups.begin() + 1, KPGroup::make(sessionUuid(6), "Empty"));
        SessionHarness::installByHand(*session, root);
        session->setOpenTimeSHA512(Bytes(64, 1));
        window.resize(440, 520);
        window.show();
    }

    // Opens a list for a group and connects it to the recording members. The reference stays valid
    // when further views are added, because the vector holds pointers and the views themselves do
    // not move.
    GroupListView& show(int group) {
        GroupListView::Callbacks callbacks;
        callbacks.onSelectGroup = [this](const Uuid& id) { openedGroups.push_back(id); };
        callbacks.onSelectEntry = [this](const Uuid& id) { openedEntries.push_back(id); };
        callbacks.onOpenTags = [this] { ++tagOpenings; };
        views.push_back(std::make_unique<GroupListView>(*session, sessionUuid(group), callbacks, &window));
        auto& view = *views.back();
        view.resize(440, 520);
        view.show();
        drainEvents();
        return view;
    }

    // Gives the kinds of all rows from top to bottom, headers included, for comparing the
    // structure of the list at once.
    static std::vector<Kind> kinds(const GroupListView& view) {
        std::vector<Kind> result;
        for (int row = 0; row < view.model()->rowCount(); ++row)
            result.push_back(static_cast<Kind>(view.model()->index(row).data(GroupListItemModel::KindRole).toInt()));
        return result;
    }

    // Finds the first row with the given ID, or an invalid index when there is none. Use the
    // result right away: a model index is not meant to be kept across changes to the model.
    QModelIndex rowOf(const GroupListView& view, const Uuid& id) {
        for (int row = 0; row < view.model()->rowCount(); ++row)
            if (view.model()->row(view.model()->index(row))->id == id) return view.model()->index(row);
        return {};
    }
};

TEST_F(GroupListViewTest, TopLevelListWithTagsGroupsAndEntries) {
    auto& view = show(1);
    EXPECT_EQ(kinds(view), (std::vector<Kind>{Kind::tags, Kind::header, Kind::group, Kind::group, Kind::group,
                                              Kind::header, Kind::entry}));
    // One tag is in use; the text has no singular form.
    EXPECT_EQ(view.model()->index(0).data(GroupListItemModel::GroupCountTextRole).toString(), "1 tags");
    const QModelIndex mail = rowOf(view, sessionUuid(2));
    EXPECT_EQ(mail.data(GroupListItemModel::GroupCountTextRole).toString(), "2 entries");
    EXPECT_TRUE(mail.data(GroupListItemModel::HiddenBadgeRole).toBool());
    EXPECT_EQ(mail.data(GroupListItemModel::IdentifierRole).toString(), "group.navlink");
    // Row 4 is the third group row, after the tags row, a header and two groups. The bin comes
    // last and shows its own symbol.
    EXPECT_EQ(view.model()->index(4).data(GroupListItemModel::SymbolRole).toString(), "trash");
    const QModelIndex bank = rowOf(view, sessionUuid(10));
    EXPECT_EQ(bank.data(EntryRowRole::Username).toString(), "ann");
    // A group's own list does not state a folder path for its entries.
    EXPECT_FALSE(bank.data(EntryRowRole::FolderPath).isValid());
    screenshot(view, "group-list");

    // A click anywhere on a row acts on it.
    const QRect mailRect = view.list()->visualRect(mail);
    // Aims 3 pixels inside the right edge, away from the text, to show that the whole row reacts.
    // visualRect() uses viewport coordinates, so the click is sent to the viewport.
    QTest::mouseClick(view.list()->viewport(), Qt::LeftButton, {}, QPoint(mailRect.right() - 3, mailRect.center().y()));
    EXPECT_EQ(openedGroups, std::vector<Uuid>{sessionUuid(2)});
    QTest::mouseClick(view.list()->viewport(), Qt::LeftButton, {}, view.list()->visualRect(view.model()->index(0)).center());
    EXPECT_EQ(tagOpenings, 1);
    QTest::mouseClick(view.list()->viewport(), Qt::LeftButton, {}, view.list()->visualRect(bank).center());
    EXPECT_EQ(openedEntries, std::vector<Uuid>{sessionUuid(10)});
}

TEST_F(GroupListViewTest, EmptyGroupSearchAndUnavailable) {
    auto& empty = show(6);
    EXPECT_EQ(empty.currentWidget()->objectName(), "");
    EXPECT_TRUE(empty.emptyPlaceholder()->isVisible());
    EXPECT_EQ(empty.emptyPlaceholder()->title(), "Empty Group");
    EXPECT_FALSE(empty.list()->isVisible());

    // Search is switched on in the session and not in the view; the view has to follow and return
    // to the group when the text is cleared.
    session->setSearchText("Work");
    drainEvents();
    EXPECT_EQ(empty.currentWidget(), empty.searchView());
    session->setSearchText("");
    drainEvents();
    EXPECT_NE(empty.currentWidget(), empty.searchView());

    // Deletes the group while its list is open; the view must switch to the placeholder and stay
    // usable.
    session->deleteGroup(sessionUuid(6), false);
    drainEvents();
    EXPECT_EQ(empty.currentWidget(), empty.unavailablePlaceholder());
    EXPECT_EQ(empty.unavailablePlaceholder()->title(), "Group Unavailable");
}

TEST_F(GroupListViewTest, RowMenusLeadToTheirSheets) {
    auto& view = show(1);
    // The unique_ptr is destroyed before the fixture's views. The menu then removes itself from
    // its parent view, so it is deleted only once.
    std::unique_ptr<QMenu> menu(view.makeRowMenu(rowOf(view, sessionUuid(2)), &view));
    ASSERT_TRUE(menu);
    QStringList names;
    for (QAction* action : menu->actions()) names << action->objectName();
    EXPECT_EQ(names, (QStringList{"group-row.edit-context", "group-row.move-context", "group-row.change-icon-context",
                                  "group-row.autofill-exclusion-context", "group-row.delete-context"}));
    // Qt takes a single ampersand in an action's text as the mark of a shortcut letter, so it is
    // doubled to show one.
    EXPECT_EQ(menu->actions()[3]->text(), "Show in Search && AutoFill");
    EXPECT_EQ(view.makeRowMenu(rowOf(view, sessionUuid(3)), &view), nullptr) << "the bin has no items";

    // Positions follow the names checked above: 2 changes the icon, 4 deletes and 0 edits. The
    // same menu is used for all three, so its actions must still reach Mail after the icon has
    // changed.
    menu->actions()[2]->trigger();
    drainEvents();
    ASSERT_NE(view.iconPicker(), nullptr);
    EXPECT_EQ(view.iconPicker()->windowTitle(), "Mail");
    QTest::mouseClick(view.iconPicker()->cell(5), Qt::LeftButton);
    drainEvents();
    harness.runAll();
    EXPECT_EQ(session->group(sessionUuid(2))->iconID, 5);

    menu->actions()[4]->trigger();
    drainEvents();
    ASSERT_NE(view.deletionAlert(), nullptr);
    EXPECT_EQ(view.deletionAlert()->text(), "Delete Group?");
    // Rejecting the alert must clear the pending deletion and leave the group in place.
    view.deletionAlert()->reject();
    drainEvents();
    EXPECT_FALSE(view.controller().pendingDeletion());
    EXPECT_TRUE(session->group(sessionUuid(2)));

    menu->actions()[0]->trigger();
    drainEvents();
    ASSERT_NE(view.groupEditor(), nullptr);
    EXPECT_EQ(view.groupEditor()->nameField()->text(), "Mail");
    view.groupEditor()->reject();  // unchanged: closes at once
    drainEvents();
    drainEvents();
    EXPECT_EQ(view.groupEditor(), nullptr);

    // Looks the row up again, since the icon change may have altered the model in the meantime.
    std::unique_ptr<QMenu> entryMenu(view.makeRowMenu(rowOf(view, sessionUuid(10)), &view));
    ASSERT_TRUE(entryMenu);
    EXPECT_EQ(entryMenu->actions().last()->objectName(), "entry-row.delete-context");
}

TEST_F(GroupListViewTest, ReadOnlyHidesTheAddMenu) {
    // The reference is made read-only before the view exists, so this covers how a list is first
    // built and not a later switch.
    auto reference = session->databaseReference();
    reference.isReadOnly = true;
    session->setDatabaseReference(reference);
    auto& view = show(1);
    EXPECT_FALSE(view.addMenuButton()->isVisible());
    std::unique_ptr<QMenu> menu(view.makeRowMenu(rowOf(view, sessionUuid(2)), &view));
    // No menu is created at all where no item applies, so callers have to expect null.
    EXPECT_EQ(menu, nullptr);
}

}  // namespace
}  // namespace tessaly::testing

namespace tessaly::testing {
namespace {

// Sheets of other parts of the program stand as plain sheets; closing the list with them
// open reaches nothing that is gone.
TEST_F(GroupListViewTest, OtherSheetsAndClosingWithThemOpen) {
    auto& view = show(1);
    // Sets three states on the controller before one drain; all three sheets have to be open side
    // by side afterwards.
    view.controller().startNewGroup();
    view.controller().requestEntryMove(sessionUuid(10));
    view.controller().showSettings();
    drainEvents();
    EXPECT_NE(view.findChild<QDialog*>("group-list.new-group"), nullptr);
    EXPECT_NE(view.findChild<QDialog*>("group-list.move"), nullptr);
    EXPECT_NE(view.findChild<QDialog*>("group-list.details"), nullptr);
    // Dismissing the sheet must reset the state that opened it. The other two sheets stay open for
    // the step below.
    view.findChild<QDialog*>("group-list.move")->reject();
    drainEvents();
    EXPECT_FALSE(view.controller().pendingMove());
    // Destroys the list with two sheets still open; the reference named view is invalid from here
    // on. The drain that follows delivers what is left in the queue, which must not lead back to
    // the destroyed view.
    views.clear();
    drainEvents();
}

}  // namespace
}  // namespace tessaly::testing
