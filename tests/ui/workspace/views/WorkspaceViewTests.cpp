/*
 * Builds the complete workspace over a session unlocked by hand and operates it with clicks, keys,
 * menus and drops, checking the widgets and the session against each other. An action changes the
 * session or the workspace model, and the widgets follow through events, so drainEvents() comes
 * between an action and most checks. Saves and large sorts also wait on the harness's queues until
 * harness.runAll(). WorkspaceViewTest puts the view in a plain window, WorkspaceRouteTest reaches
 * it through the root view by unlocking, and the last test goes through the main window and its
 * Edit menu.
 */
#include "Tessaly/ui/workspace/views/WorkspaceView.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "Tessaly/app/views/MainWindow.hpp"
#include "Tessaly/app/views/RootView.hpp"
#include "Tessaly/app/views/SavingChrome.hpp"
#include "Tessaly/ui/entry/views/EntryDragMime.hpp"
#include "Tessaly/ui/lists/views/EntryListItemModel.hpp"
#include "Tessaly/ui/workspace/views/WorkspaceEntriesColumn.hpp"
#include "Tessaly/ui/workspace/views/WorkspaceSidebar.hpp"
#include "app/AppShellTestSupport.hpp"
#include "support/QtTestSupport.hpp"
#include "ui/workspace/WorkspaceTestSupport.hpp"

namespace tessaly {
namespace {

using testing::drainEvents;
using testing::greyWithPointerAt;
using testing::screenshot;
using testing::sessionUuid;

// Walks all widgets of the application, so it finds a box whatever its parent is. Hidden ones are
// left out because a closed box can exist until its deferred deletion. The order is not defined,
// so tests check that there is exactly one before they use the first.
std::vector<QMessageBox*> openAlerts() {
    std::vector<QMessageBox*> boxes;
    for (QWidget* widget : QApplication::allWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) boxes.push_back(box);
    return boxes;
}

// Compares the exact visible text. Null means that the alert has no such button, which some tests
// check on purpose; the others click the result directly and need the title to be right.
QAbstractButton* alertButton(QMessageBox* box, const QString& title) {
    for (QAbstractButton* button : box->buttons())
        if (button->text() == title) return button;
    return nullptr;
}

class WorkspaceViewTest : public ::testing::Test {
protected:
    testing::SessionHarness harness;
    std::shared_ptr<DatabaseViewModel> session;
    // Owns the view and everything below it. The plain pointer in view is left dangling once the
    // window is reset, so a test that destroys the window must not use view, sidebar() or list()
    // afterwards.
    std::unique_ptr<QWidget> window;
    WorkspaceView* view = nullptr;
    int passwordCopies = 0;
    int codeCopies = 0;

    // The tree is installed and indexed before the view is built, so the view starts on an
    // unlocked session. A test can pass its own reference and tree, and adjust the parts that the
    // view is made of.
    void open(DatabaseReference reference = testing::localReference(), KPGroupPtr tree = testing::workspaceTree(),
              const std::function<void(WorkspaceView::Parts&)>& adjust = {}) {
        session = harness.make(std::move(reference));
        testing::SessionHarness::installByHand(*session, std::move(tree));
        session->rebuildIndexes();
        show(adjust);
    }

    void show(const std::function<void(WorkspaceView::Parts&)>& adjust = {}) {
        WorkspaceModel::Environment environment;
        environment.mainQueue = &harness.mainQueue;
        environment.copySelectedPassword = [this] { ++passwordCopies; };
        environment.copyVerificationCode = [this] { ++codeCopies; };
        WorkspaceView::Parts parts;
        // The factories below capture this copy, so they keep the session alive themselves and do
        // not depend on the fixture's member.
        auto shared = session;
        parts.banners = [shared](QWidget* parent) -> QWidget* {
            return new DatabaseBannerColumn(shared, {}, parent);
        };
        parts.savingOverlay = [shared](QWidget* content, QWidget* parent) -> QWidget* {
            return new SavingOverlayHost(shared, content, parent);
        };
        // Runs after the defaults are in place and before the parts are moved into the view, so a
        // test can add a factory or replace one.
        if (adjust) adjust(parts);
        window = std::make_unique<QWidget>();
        window->resize(1100, 680);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        view = new WorkspaceView(WorkspaceModel::make(session, environment), std::move(parts), window.get());
        layout->addWidget(view);
        window->show();
        drainEvents();
    }

    // Boxes still open are ended first, while their parents exist. Then the window goes with all
    // its children, and the last drain lets remaining events run before the harness is destroyed.
    // Resetting a window that a test already destroyed does nothing.
    void TearDown() override {
        for (QMessageBox* box : openAlerts()) box->done(0);
        window.reset();
        drainEvents();
    }

    WorkspaceSidebar& sidebar() { return *view->sidebar(); }
    // The list of the entries column itself. While a search or a tag is shown, another list stands
    // in its place and this one is not the visible one.
    EntryListView& list() { return *view->entriesColumn()->list(); }

    // The row is scrolled into view first, because the rectangle of a row outside the viewport
    // would send the click past it. The assertion leaves only this helper; the calling test goes
    // on.
    void clickSidebar(const QModelIndex& index) {
        ASSERT_TRUE(index.isValid());
        sidebar().scrollTo(index);
        QTest::mouseClick(sidebar().viewport(), Qt::LeftButton, {}, sidebar().visualRect(index).center());
        drainEvents();
    }
    // Rows count in the order shown, after sorting, not in the order stored in the tree.
    void clickRow(int row, bool twice = false) {
        QModelIndex index = list().rows()->index(row);
        QPoint at = list().visualRect(index).center();
        QTest::mouseClick(list().viewport(), Qt::LeftButton, {}, at);
        if (twice) QTest::mouseDClick(list().viewport(), Qt::LeftButton, {}, at);
        drainEvents();
    }
    // A button must have an icon and also a style that shows it; an icon on a text-only button
    // would remain invisible.
    void expectToolbarPictures() {
        for (auto* button : view->toolbar()->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly)) {
            EXPECT_FALSE(button->icon().isNull()) << button->objectName().toStdString();
            EXPECT_NE(button->toolButtonStyle(), Qt::ToolButtonTextOnly) << button->objectName().toStdString();
        }
    }
    // Takes the buttons in the order they were added to the toolbar. Hidden and unnamed ones are
    // left out, so comparing the whole list also catches an extra or misplaced button.
    std::vector<QString> toolbarIdentifiers() {
        std::vector<QString> ids;
        for (auto* button : view->toolbar()->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly))
            if (!button->objectName().isEmpty() && button->isVisible()) ids.push_back(button->objectName());
        return ids;
    }
};

TEST_F(WorkspaceViewTest, BrowsingSelectsGroupsAndEntriesThroughTheSession) {
    open();
    EXPECT_EQ(view->objectName(), "regular-workspace.root");
    EXPECT_EQ(view->windowTitle(), QString::fromStdString(testing::localReference().displayName()));
    EXPECT_TRUE(view->searchField()->hasFocus()) << "the search field takes the focus once";
    EXPECT_EQ(session->selectedGroupID(), sessionUuid(1));
    EXPECT_EQ(view->entriesColumn()->shownPage(), "list");

    // The tree: root, its groups sorted with the bin last, then the tags under their header.
    auto* items = sidebar().itemModel();
    // Two rows at the top: the root group and the header of the tags.
    ASSERT_EQ(items->rowCount(), 2);
    QModelIndex root = items->index(0, 0);
    ASSERT_EQ(items->rowCount(root), 3);
    EXPECT_EQ(items->index(2, 0, root).data().toString(), "Recycle Bin");
    EXPECT_EQ(items->index(2, 0, root).data(SidebarRole::Icon).toString(), "trash");
    QModelIndex header = items->index(1, 0);
    EXPECT_EQ(header.data().toString(), "Tags");
    // The header must not be selectable, or a click on it would look like choosing a tag.
    EXPECT_FALSE(header.flags() & Qt::ItemIsSelectable);
    // The tags are sorted, so "home" is row 0 and "work" row 1. Entry 10 in the root and entry 20
    // in Mail have the tag "work", which gives the count of 2.
    EXPECT_EQ(items->index(1, 0, header).data(SidebarRole::Identifier).toString(), "tag-list.row.work");
    EXPECT_EQ(items->index(1, 0, header).data(SidebarRole::Count).toInt(), 2);

    clickSidebar(sidebar().indexOfGroup(sessionUuid(2)));
    EXPECT_EQ(session->selectedGroupID(), sessionUuid(2));
    EXPECT_EQ(view->entriesColumn()->subtitle()->text(), "Mail");
    ASSERT_EQ(list().rows()->rowCount(), 2);
    // Mail stores "Work" before "Home", but the list sorts by title. Row 1 is therefore "Work",
    // entry 20, which the next click selects.
    EXPECT_EQ(list().rows()->index(0).data(Qt::DisplayRole).toString(), "Home");
    clickRow(1);
    EXPECT_EQ(session->selectedEntryID(), sessionUuid(20));
    EXPECT_EQ(view->detailView()->findChild<QWidget*>("entry-detail") != nullptr, true);
    screenshot(*window, "workspace-browsing");

    // A tag wins over the group; the column routes to the tag's entries.
    clickSidebar(sidebar().indexOfTag("work"));
    EXPECT_EQ(session->selectedTag(), "work");
    EXPECT_EQ(view->contentView()->objectName(), "tag.entries");

    // A group without entries: its name stays over the placeholder.
    clickSidebar(sidebar().indexOfGroup(sessionUuid(4)));
    // Archive lies below Mail, so the click above only works because Mail is expanded at the
    // start.
    EXPECT_EQ(view->entriesColumn()->shownPage(), "no-entries");
    EXPECT_EQ(view->entriesColumn()->subtitle()->text(), "Archive");
}

TEST_F(WorkspaceViewTest, ALargeGroupIsSortedOnAWorkerAndOnlyTheLatestSortIsShown) {
    // Titles in falling order, so the sorted rows are the reverse of the stored ones.
    const int count = static_cast<int>(WorkspaceEntriesColumn::sortOnWorkerFrom) + 500;
    auto root = KPGroup::make(sessionUuid(1), "Root");
    auto big = KPGroup::make(sessionUuid(2), "Big");
    // Numbers are padded to five digits so that text order equals numeric order: "Entry 00009"
    // comes before "Entry 00010". The count is 500 above the limit from which a worker does the
    // sorting.
    for (int i = count - 1; i >= 0; --i) {
        KPEntry entry;
        entry.id = Uuid::random();
        entry.title = QStringLiteral("Entry %1").arg(i, 5, 10, QChar('0')).toStdString();
        big->entries.push_back(entry);
    }
    auto small = KPGroup::make(sessionUuid(4), "Small");
    // Stored as Zebra, Apple, which is not alphabetical, so the rows later tell whether they came
    // in stored order or by title.
    small->entries.push_back(testing::sessionEntry(30, "Zebra"));
    small->entries.push_back(testing::sessionEntry(31, "Apple"));
    root->groups = {big, small};
    open(testing::localReference(), root);
    auto* column = view->entriesColumn();
    // Goes from the row to its id and from there to the session's entry. Both steps are
    // dereferenced unchecked, so the row must exist; the row count is asserted before each use.
    auto titleAt = [&](int row) { return session->entry(*list().rows()->entryID(list().rows()->index(row)))->title; };

    session->setSelectedGroupID(sessionUuid(2));
    drainEvents();
    // The name shows at once; the rows wait for the worker.
    EXPECT_TRUE(column->isSorting());
    EXPECT_EQ(column->subtitle()->text(), "Big");
    EXPECT_EQ(list().rows()->rowCount(), 0);
    // Lets the worker finish and hands the result back; the drain that follows lets the list take
    // it over.
    harness.runAll();
    drainEvents();
    EXPECT_FALSE(column->isSorting());
    ASSERT_EQ(list().rows()->rowCount(), count);
    EXPECT_EQ(titleAt(0), "Entry 00000");
    EXPECT_EQ(titleAt(count - 1), QStringLiteral("Entry %1").arg(count - 1, 5, 10, QChar('0')).toStdString());

    // Only the direction changed: the order turns round at once, without a worker.
    session->setSortAscending(false);
    drainEvents();
    EXPECT_FALSE(column->isSorting());
    ASSERT_EQ(list().rows()->rowCount(), count);
    // With the direction reversed, the highest number comes first and "Entry 00000" last.
    EXPECT_EQ(titleAt(0), QStringLiteral("Entry %1").arg(count - 1, 5, 10, QChar('0')).toStdString());
    EXPECT_EQ(titleAt(count - 1), "Entry 00000");

    // Another order keeps the rows until the new order comes; a group chosen meanwhile wins.
    session->setSortOrder(DatabaseViewModel::SortOrder::createdDate);
    drainEvents();
    EXPECT_TRUE(column->isSorting());
    EXPECT_EQ(list().rows()->rowCount(), count);
    session->setSelectedGroupID(sessionUuid(4));
    drainEvents();
    // Two entries are far below the limit, so this group is sorted on the spot and nothing is
    // pending for the column.
    EXPECT_FALSE(column->isSorting());
    // The sort by date for the big group is still queued and finishes here. Its result must be
    // dropped: if it were shown, the list would have the big group's row count instead of 2.
    harness.runAll();
    drainEvents();
    ASSERT_EQ(list().rows()->rowCount(), 2);
    EXPECT_EQ(titleAt(0), "Zebra");  // no dates: stored order

    // A sort that comes back while a search stands in the column's place shows once it is back.
    session->setSelectedGroupID(sessionUuid(2));
    drainEvents();
    EXPECT_TRUE(column->isSorting());
    session->setSearchText("Entry");
    drainEvents();
    harness.runAll();
    drainEvents();
    // The sort has finished although the search is showing. The list stays empty, because the
    // column takes its rows back only when it returns.
    EXPECT_FALSE(column->isSorting());
    EXPECT_EQ(list().rows()->rowCount(), 0);
    session->setSearchText("");
    drainEvents();
    ASSERT_EQ(list().rows()->rowCount(), count);
    EXPECT_EQ(titleAt(0), QStringLiteral("Entry %1").arg(count - 1, 5, 10, QChar('0')).toStdString());  // stored order

    // A column gone before its sort comes back is left alone.
    session->setSelectedGroupID(sessionUuid(4));
    drainEvents();
    session->setSelectedGroupID(sessionUuid(2));
    drainEvents();
    EXPECT_TRUE(column->isSorting());
    window.reset();
    // The pending result arrives after its column was destroyed. Delivering it must not reach the
    // column's freed memory.
    harness.runAll();
    drainEvents();
}

// Behind a search the column's list holds no ids; they come back with the list where it was
// left, and with what changed meanwhile.
TEST_F(WorkspaceViewTest, TheColumnBehindASearchComesBackWithItsRowsAndPlace) {
    auto root = KPGroup::make(sessionUuid(1), "Root");
    auto many = KPGroup::make(sessionUuid(2), "Many");
    // Entry i gets the id 100 + i and is stored in falling order, so sessionUuid(100) is "Entry
    // 00", which is stored last but shown first.
    for (int i = 59; i >= 0; --i)
        many->entries.push_back(
            testing::sessionEntry(100 + i, QStringLiteral("Entry %1").arg(i, 2, 10, QChar('0')).toStdString()));
    root->groups = {many};
    open(testing::localReference(), root);
    session->setSelectedGroupID(sessionUuid(2));
    drainEvents();
    ASSERT_EQ(list().rows()->rowCount(), 60);
    auto titleAt = [&](int row) { return session->entry(*list().rows()->entryID(list().rows()->index(row)))->title; };
    EXPECT_EQ(titleAt(0), "Entry 00");
    QScrollBar* bar = list().verticalScrollBar();
    // With nothing to scroll, the place would be 0 before and after, and the check below would
    // prove nothing.
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum() / 2);
    const int place = bar->value();
    const std::vector<Uuid> shown = list().rows()->entryIDs();

    session->setSearchText("Entry");
    drainEvents();
    EXPECT_EQ(view->contentView()->objectName(), "search.results");
    EXPECT_EQ(list().rows()->rowCount(), 0);
    session->setSearchText("");
    drainEvents();
    // The same column object must come back, not a new one; only then can its list keep the scroll
    // position.
    EXPECT_EQ(view->contentView(), view->entriesColumn());
    EXPECT_EQ(list().rows()->entryIDs(), shown);
    EXPECT_EQ(bar->value(), place);

    session->setSearchText("Entry");
    drainEvents();
    // Removes the entry in row 0 while the list is empty behind the search. On return the rows
    // must come from the present content: 60 - 1 = 59, starting with "Entry 01".
    session->deleteEntry(sessionUuid(100), false);
    harness.runAll();
    drainEvents();
    EXPECT_EQ(list().rows()->rowCount(), 0);
    session->setSearchText("");
    drainEvents();
    ASSERT_EQ(list().rows()->rowCount(), 59);
    EXPECT_EQ(titleAt(0), "Entry 01");
    EXPECT_EQ(titleAt(58), "Entry 59");
}

TEST_F(WorkspaceViewTest, CollapsedGroupsStayCollapsedAcrossAContentChange) {
    open();
    QModelIndex mail = sidebar().indexOfGroup(sessionUuid(2));
    EXPECT_TRUE(sidebar().isExpanded(mail));
    sidebar().collapse(mail);
    drainEvents();
    // Noted so that the test can prove a rebuild took place. Without one, a collapsed row that
    // stays collapsed would say nothing.
    const int rebuilds = sidebar().rebuildCount();
    session->createGroup("Fresh", sessionUuid(1));
    drainEvents();
    EXPECT_GT(sidebar().rebuildCount(), rebuilds);
    EXPECT_TRUE(sidebar().indexOfGroup(sessionUuid(2)).isValid());
    // The index is looked up again because the rebuild replaced the rows, and an index from before
    // it is no longer valid.
    EXPECT_FALSE(sidebar().isExpanded(sidebar().indexOfGroup(sessionUuid(2))));
}

TEST_F(WorkspaceViewTest, ReturnAndDoubleClickOpenTheEditorSheet) {
    std::vector<WorkspaceEditorRequest> opened;
    open(testing::localReference(), testing::workspaceTree(), [&](WorkspaceView::Parts& parts) {
        // The factory records each request and returns an ordinary dialog, which leaves opening
        // and closing to the view.
        parts.entryEditor = [&](const WorkspaceEditorRequest& request, auto done, QWidget* parent) -> QDialog* {
            opened.push_back(request);
            auto* sheet = new QDialog(parent);
            sheet->setObjectName("test.editor");
            // done is copied into the slot because the slot runs long after the factory returned.
            // With the sheet as context, the connection ends when the sheet is destroyed.
            QObject::connect(sheet, &QDialog::accepted, sheet, [done] {
                done({WorkspaceEditorCompletion::Kind::saved, {}});
            });
            return sheet;
        };
    });
    clickRow(0);
    list().setFocus();
    QTest::keyClick(&list(), Qt::Key_Return);
    drainEvents();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].entryID, sessionUuid(10));
    QPointer<QDialog> sheet = view->findChild<QDialog*>("test.editor");
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    // Escape on the sheet closes it and clears the command editor.
    QTest::keyClick(sheet, Qt::Key_Escape);
    drainEvents();
    EXPECT_EQ(view->model().commandEditor(), std::nullopt);

    // A second request gets through only because closing the first sheet cleared the command
    // editor.
    clickRow(0, true);
    ASSERT_EQ(opened.size(), 2u);
}

TEST_F(WorkspaceViewTest, SearchFieldKeys) {
    open();
    QLineEdit* field = view->searchField();
    field->setFocus();
    QTest::keyClicks(field, "o");
    drainEvents();
    EXPECT_EQ(session->searchText(), "o");
    EXPECT_EQ(view->contentView()->objectName(), "search.results");
    // The steps below read the results at 0 and 1, so too few results must stop the test here.
    ASSERT_GE(session->searchResults().size(), 3u);
    EXPECT_EQ(view->detailView()->findChild<QWidget*>("regular-workspace.search-results-placeholder") != nullptr,
              true);

    // Down and Up move through the results; the caret does not move.
    field->setCursorPosition(1);
    // Nothing is selected yet, so the first Down takes the first result. The next one moves to the
    // second and Up returns to the first.
    QTest::keyClick(field, Qt::Key_Down);
    drainEvents();
    EXPECT_EQ(session->selectedEntryID(), session->searchResults()[0]->id);
    QTest::keyClick(field, Qt::Key_Down);
    EXPECT_EQ(session->selectedEntryID(), session->searchResults()[1]->id);
    QTest::keyClick(field, Qt::Key_Up);
    EXPECT_EQ(session->selectedEntryID(), session->searchResults()[0]->id);
    // The three arrow keys went to the field, yet the caret is still at 1, so they were used for
    // the results only.
    EXPECT_EQ(field->cursorPosition(), 1);
    // With a modifier the key is the field's own.
    QTest::keyClick(field, Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(session->selectedEntryID(), session->searchResults()[0]->id);
    screenshot(*window, "workspace-search");

    // Delete deletes a character and asks nothing.
    field->setFocus();
    QTest::keyClicks(field, "x");
    // The text is now "ox" with the caret between the letters. Delete removes the "x" and leaves
    // "o"; an entry is selected at this point, and it must not be offered for deletion.
    field->setCursorPosition(1);
    QTest::keyClick(field, Qt::Key_Delete);
    drainEvents();
    EXPECT_EQ(session->searchText(), "o");
    EXPECT_FALSE(view->model().pendingDeletion());
    EXPECT_TRUE(openAlerts().empty());

    QTest::keyClick(field, Qt::Key_Escape);
    drainEvents();
    // Escape empties the session's search and the field together, and the entries column returns.
    EXPECT_EQ(session->searchText(), "");
    EXPECT_EQ(field->text(), "");
    EXPECT_EQ(view->contentView(), view->entriesColumn());

    // No results: the keys reach the field.
    QTest::keyClicks(field, "zzz");
    drainEvents();
    QTest::keyClick(field, Qt::Key_Down);
    EXPECT_EQ(session->selectedEntryID(), std::nullopt);
}

TEST_F(WorkspaceViewTest, SearchResultsAndATagsEntriesOpenAndOfferTheRowMenu) {
    std::vector<Uuid> opened;
    // The request's entry id is dereferenced, so this factory fits only requests for an existing
    // entry. The completion callback is ignored.
    open(testing::localReference(), testing::workspaceTree(), [&](WorkspaceView::Parts& parts) {
        parts.entryEditor = [&](const WorkspaceEditorRequest& request, auto, QWidget* parent) -> QDialog* {
            opened.push_back(*request.entryID);
            return new QDialog(parent);
        };
    });
    // The test's dialog is not connected to the completion callback, so the model is told directly
    // that editing ended. Without this the next request would meet an editor that is still open.
    auto closeEditor = [&] {
        view->model().finishCommandEditor({WorkspaceEditorCompletion::Kind::cancelled, {}});
        drainEvents();
    };
    // The menu a right click on the row pops up (the event the desktop sends for it), as its
    // item identifiers.
    auto rowMenu = [&](EntryListView& shown, int row) {
        QPoint at = shown.visualRect(shown.rows()->index(row)).center();
        QContextMenuEvent click(QContextMenuEvent::Mouse, at, shown.viewport()->mapToGlobal(at));
        QApplication::sendEvent(shown.viewport(), &click);
        drainEvents();
        std::vector<QString> ids;
        // A menu shown earlier can still be a child of the list, so only the visible one is read.
        // It is closed afterwards, because an open popup would take the mouse and key events that
        // follow.
        for (QMenu* menu : shown.findChildren<QMenu*>("entry-row.menu")) {
            if (!menu->isVisible()) continue;
            for (QAction* action : menu->actions())
                if (!action->isSeparator()) ids.push_back(action->objectName());
            menu->close();
        }
        drainEvents();
        return ids;
    };
    const std::vector<QString> rowItems{"entry-row.move-context", "entry-row.merge-context",
                                        "entry-row.delete-context"};
    // The list has no meta-object of its own, so findChild would take any list view for it.
    auto shownList = [&]() -> EntryListView* {
        // dynamic_cast relies on C++ type information and so finds the right class where a search
        // by meta-object cannot.
        for (QListView* candidate : view->contentView()->findChildren<QListView*>())
            if (auto* list = dynamic_cast<EntryListView*>(candidate)) return list;
        return nullptr;
    };

    QLineEdit* field = view->searchField();
    field->setFocus();
    QTest::keyClicks(field, "o");
    drainEvents();
    QTest::keyClick(field, Qt::Key_Down);
    drainEvents();
    auto* results = shownList();
    ASSERT_TRUE(results);
    // The first Down both selected a result and moved the focus here. The keys below are therefore
    // sent to the list, as they would be for a user.
    ASSERT_EQ(QApplication::focusWidget(), results);
    EXPECT_TRUE(results->rows()->index(0).data(Qt::DisplayRole).isValid());
    QTest::keyClick(results, Qt::Key_Down);
    drainEvents();
    EXPECT_EQ(session->selectedEntryID(), session->searchResults()[1]->id);
    QTest::keyClick(results, Qt::Key_Return);
    drainEvents();
    EXPECT_EQ(opened, std::vector<Uuid>{session->searchResults()[1]->id});
    closeEditor();
    EXPECT_EQ(rowMenu(*results, 0), rowItems);
    // The right click also selects its row; before it the second result was selected.
    EXPECT_EQ(session->selectedEntryID(), session->searchResults()[0]->id);
    screenshot(*window, "workspace-search-list");

    // A tag's entries: the same list, row menu and keys.
    QTest::keyClick(field, Qt::Key_Escape);
    drainEvents();
    clickSidebar(sidebar().indexOfTag("work"));
    ASSERT_EQ(view->contentView()->objectName(), "tag.entries");
    auto* tagged = shownList();
    ASSERT_TRUE(tagged);
    ASSERT_EQ(tagged->rows()->rowCount(), 2);
    EXPECT_EQ(rowMenu(*tagged, 1), rowItems);
    // The ids are read from the rows instead of being written down, so the test does not depend on
    // how a tag's entries are ordered.
    const Uuid second = *tagged->rows()->entryID(tagged->rows()->index(1));
    EXPECT_EQ(session->selectedEntryID(), second);
    // The right click left row 1 selected, so Up goes to row 0.
    QTest::keyClick(tagged, Qt::Key_Up);
    drainEvents();
    const Uuid first = *tagged->rows()->entryID(tagged->rows()->index(0));
    EXPECT_EQ(session->selectedEntryID(), first);
    QTest::keyClick(tagged, Qt::Key_Return);
    drainEvents();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1], first);
    closeEditor();
    const QPoint onSecond = tagged->visualRect(tagged->rows()->index(1)).center();
    QTest::mouseClick(tagged->viewport(), Qt::LeftButton, {}, onSecond);
    QTest::mouseDClick(tagged->viewport(), Qt::LeftButton, {}, onSecond);
    drainEvents();
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[2], second);
    closeEditor();
}

TEST_F(WorkspaceViewTest, ReadOnlyBadgeStandsForTheAddMenuAndExplains) {
    auto reference = testing::localReference();
    reference.isReadOnly = true;
    open(reference);
    auto ids = toolbarIdentifiers();
    // The badge is second, the place that the add menu has in a writable database. The whole list
    // is compared, so an add button beside the badge would fail.
    EXPECT_EQ(ids, (std::vector<QString>{"lock.button", "database.read-only-indicator", "sort.menu",
                                         "database-details.button", "password-generator.button", "settings.button"}));
    auto* badge = view->toolbar()->findChild<QToolButton*>("database.read-only-indicator");
    ASSERT_TRUE(badge);
    EXPECT_EQ(badge->toolTip(), "Read-only database");
    expectToolbarPictures();
    screenshot(*window, "workspace-read-only");
    badge->click();
    drainEvents();
    auto alerts = openAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->text(), "Read-Only Database");
    EXPECT_EQ(alerts[0]->informativeText(), QString::fromUtf8(WorkspaceTexts::readOnlyMarkExplanation.data()));
    alertButton(alerts[0], "OK")->click();
    drainEvents();
    EXPECT_TRUE(openAlerts().empty());

    // The row menu of a read-only database has no delete item; the group menu is empty.
    QMenu* menu = list().makeRowMenu(sessionUuid(10), view);
    EXPECT_EQ(menu->findChild<QAction*>("entry-row.delete-context"), nullptr);
    // Each menu is built for one use and deleted by the test as soon as it has been read.
    delete menu;
    QMenu* groupMenu = sidebar().makeGroupMenu(sessionUuid(2), view);
    EXPECT_TRUE(groupMenu->isEmpty());
    delete groupMenu;
}

TEST_F(WorkspaceViewTest, WritableToolbarAddsAndSorts) {
    open();
    EXPECT_EQ(toolbarIdentifiers().at(1), "entry-list.add-entry");
    // Pictures, as the list's toolbar shows for the same actions; never the words alone.
    expectToolbarPictures();
    screenshot(*view->toolbar(), "workspace-toolbar");
    auto* sort = view->toolbar()->findChild<QToolButton*>("sort.menu");
    ASSERT_TRUE(sort && sort->menu());
    session->setSelectedGroupID(sessionUuid(2));
    drainEvents();
    EXPECT_EQ(list().rows()->index(0).data().toString(), "Home");
    sort->menu()->findChild<QAction*>("sort.direction.descending")->trigger();
    drainEvents();
    EXPECT_FALSE(session->sortAscending());
    EXPECT_EQ(list().rows()->index(0).data().toString(), "Work");
    // The direction applies to the sidebar too. Descending puts Zeta before Mail; ascending would
    // put Mail first.
    EXPECT_EQ(sidebar().itemModel()->index(0, 0, sidebar().itemModel()->index(0, 0)).data().toString(), "Zeta");

    auto* add = view->toolbar()->findChild<QToolButton*>("entry-list.add-entry");
    add->menu()->findChild<QAction*>("entry-list.new-group")->trigger();
    drainEvents();
    // The action sets a request in the model and the sheet follows from it. Rejecting the sheet
    // must clear the request again, or the model would go on believing that a sheet is open.
    EXPECT_TRUE(view->model().newGroupSheet());
    auto* sheet = view->findChild<QDialog*>("group-create");
    ASSERT_TRUE(sheet);
    sheet->reject();
    drainEvents();
    EXPECT_FALSE(view->model().newGroupSheet());
}

// Each rebuild of the toolbar (sort, direction, reference, format, banner) replaces its
// buttons: the old ones and their menus are gone, not only out of sight.
TEST_F(WorkspaceViewTest, RebuildingTheToolbarLeavesNoOldButtonsBehind) {
    open();
    // Counts in the whole application, not just below the toolbar, so a button that was taken out
    // but never deleted still shows up. The assertion that follows makes sure the count starts at
    // one.
    auto named = [](const char* name) {
        int count = 0;
        for (QWidget* widget : QApplication::allWidgets()) count += widget->objectName() == name ? 1 : 0;
        return count;
    };
    const auto actions = view->toolbar()->findChildren<QAction*>().size();
    ASSERT_EQ(named("sort.menu"), 1);
    for (int change = 0; change < 10; ++change) {
        // Sorting starts ascending. Pass 0 sets false, pass 1 true and so on, so every pass is a
        // real change, and pass 9 ends on ascending, which the last check expects.
        session->setSortAscending(change % 2 == 1);
        drainEvents();
        // Processing events can leave objects marked with deleteLater() alive for a while. They
        // are deleted here explicitly, so that the counts below show real leftovers and not
        // widgets waiting for their turn.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_EQ(named("sort.menu"), 1);
    EXPECT_EQ(named("sort.menu.items"), 1);
    EXPECT_EQ(view->toolbar()->findChildren<QAction*>().size(), actions);
    auto* sort = view->toolbar()->findChild<QToolButton*>("sort.menu");
    ASSERT_TRUE(sort && sort->isVisible());
    EXPECT_TRUE(sort->menu()->findChild<QAction*>("sort.direction.ascending")->isChecked());
}

TEST_F(WorkspaceViewTest, ContextMenusCarryTheirIdentifiersAndRequestDeletions) {
    open();
    QMenu* groupMenu = sidebar().makeGroupMenu(sessionUuid(2), view);
    std::vector<QString> ids;
    for (QAction* action : groupMenu->actions()) ids.push_back(action->objectName());
    EXPECT_EQ(ids, (std::vector<QString>{"group-row.new-subgroup", "group-row.edit-context", "group-row.move-context",
                                         "group-row.delete-context"}));
    groupMenu->findChild<QAction*>("group-row.new-subgroup")->trigger();
    drainEvents();
    EXPECT_EQ(view->model().newGroupSheet(), WorkspaceModel::NewGroupSheet{sessionUuid(2)});
    // The open sheet is closed before the deletion is requested, so that the alert is the only
    // dialog in play.
    for (QDialog* dialog : view->findChildren<QDialog*>()) dialog->reject();
    drainEvents();
    groupMenu->findChild<QAction*>("group-row.delete-context")->trigger();
    delete groupMenu;
    drainEvents();
    ASSERT_TRUE(view->model().pendingDeletion());
    ASSERT_TRUE(view->model().pendingDeletion()->ifGroup());
    EXPECT_EQ(view->model().pendingDeletion()->ifGroup()->groupID, sessionUuid(2));
    // Mail lies outside the bin, so deleting it means moving it there.
    EXPECT_TRUE(view->model().pendingDeletion()->sendToRecycleBin());
    auto alerts = openAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->text(), "Delete Group?");
    alertButton(alerts[0], "Cancel")->click();
    drainEvents();
    EXPECT_FALSE(view->model().pendingDeletion());

    // Group 3 is the recycle bin. Entry 30 inside it gets an action with another name, and the
    // request must say that it does not go to the bin again.
    session->setSelectedGroupID(sessionUuid(3));
    drainEvents();
    QMenu* binMenu = list().makeRowMenu(sessionUuid(30), view);
    QAction* permanent = binMenu->findChild<QAction*>("entry-row.delete-permanent");
    ASSERT_TRUE(permanent);
    EXPECT_EQ(permanent->text(), "Delete Permanently");
    permanent->trigger();
    delete binMenu;
    drainEvents();
    ASSERT_TRUE(view->model().pendingDeletion());
    EXPECT_FALSE(view->model().pendingDeletion()->sendToRecycleBin());
    alerts = openAlerts();
    // The cancelled alert must be gone and only the new one visible. This one stays open, and
    // TearDown ends it.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->text(), "Delete Permanently?");
}

TEST_F(WorkspaceViewTest, TheDeletionDialogMovesTheEntryToTheRecycleBin) {
    open();
    // The root group is selected at the start and has one entry, 10, so it is row 0.
    clickRow(0);
    QMenu* menu = list().makeRowMenu(sessionUuid(10), view);
    std::vector<QString> ids;
    for (QAction* action : menu->actions())
        if (!action->isSeparator()) ids.push_back(action->objectName());
    EXPECT_EQ(ids, (std::vector<QString>{"entry-row.move-context", "entry-row.merge-context", "entry-row.delete-context"}));
    menu->findChild<QAction*>("entry-row.delete-context")->trigger();
    delete menu;
    drainEvents();
    auto alerts = openAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->text(), "Delete Entry?");
    EXPECT_EQ(alerts[0]->informativeText(), "The entry will be moved to the recycle bin.");
    screenshot(*alerts[0], "workspace-deletion-dialog");
    // Return does not delete.
    QTest::keyClick(alerts[0], Qt::Key_Return);
    drainEvents();
    EXPECT_FALSE(session->recycleBinEntryIDs().contains(sessionUuid(10)));
    alerts = openAlerts();
    // Return may close the dialog or leave it open; either is accepted as long as the entry was
    // not deleted. If it closed, the deletion is requested again so that the rest has an alert to
    // confirm.
    if (alerts.empty()) {
        list().makeRowMenu(sessionUuid(10), view)->findChild<QAction*>("entry-row.delete-context")->trigger();
        drainEvents();
        alerts = openAlerts();
    }
    ASSERT_EQ(alerts.size(), 1u);
    alertButton(alerts[0], "Delete")->click();
    drainEvents();
    // The entry is in the bin as soon as the choice is made, before any save has run.
    EXPECT_TRUE(session->recycleBinEntryIDs().contains(sessionUuid(10)));
    EXPECT_FALSE(view->model().pendingDeletion());
}

TEST_F(WorkspaceViewTest, TheMovePickerMovesAGroup) {
    open();
    QMenu* menu = sidebar().makeGroupMenu(sessionUuid(5), view);
    menu->findChild<QAction*>("group-row.move-context")->trigger();
    delete menu;
    drainEvents();
    auto* picker = view->findChild<QDialog*>("move-picker");
    ASSERT_TRUE(picker);
    EXPECT_TRUE(picker->isVisible());
    screenshot(*picker, "workspace-move-picker");
    // Closing the picker without a choice must clear the pending move, which is what opened it.
    picker->reject();
    drainEvents();
    EXPECT_FALSE(view->model().pendingMove());
}

TEST_F(WorkspaceViewTest, CopyShortcutsFollowTheFocusAndTheSelection) {
    auto tree = testing::workspaceTree();
    // An empty configuration is enough: the shortcut asks only whether the entry has one. This is
    // entry 10, which the click below selects.
    tree->entries.front().totpConfig = TOTPConfig{};
    open(testing::localReference(), tree);
    clickRow(0);
    list().setFocus();
    // Sent to the window rather than to the list, so the shortcut must work for the window as a
    // whole and then decide by focus and selection.
    QTest::keySequence(window.get(), QKeySequence::Copy);
    EXPECT_EQ(passwordCopies, 1);
    QTest::keyClick(&list(), Qt::Key_T, Qt::ControlModifier);
    EXPECT_EQ(codeCopies, 1);

    // Selected text in the detail is copied instead of the password.
    auto* label = new QLabel("user@example.org", view->detailView());
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->show();
    label->setFocus();
    // Selects the first four characters, "user". They must reach the clipboard while the count of
    // password copies stays at 1.
    label->setSelection(0, 4);
    drainEvents();
    QTest::keySequence(window.get(), QKeySequence::Copy);
    EXPECT_EQ(passwordCopies, 1);
    EXPECT_EQ(QApplication::clipboard()->text(), "user");
    // Without a selection the password again.
    label->setSelection(0, 0);
    QTest::keySequence(window.get(), QKeySequence::Copy);
    EXPECT_EQ(passwordCopies, 2);

    // An entry without a one-time code: Ctrl+T does nothing.
    session->setSelectedGroupID(sessionUuid(2));
    session->setSelectedEntryID(sessionUuid(20));
    drainEvents();
    list().setFocus();
    QTest::keyClick(&list(), Qt::Key_T, Qt::ControlModifier);
    // Still 1 from the first entry, so the key did nothing for entry 20.
    EXPECT_EQ(codeCopies, 1);
}

TEST_F(WorkspaceViewTest, BannerStackAndOneAlertAtATime) {
    auto reference = testing::localReference();
    // The reconnect banner names the provider, so the reference needs a cloud source: "webdav" is
    // shown as "WebDAV".
    CloudSyncMetadata metadata;
    metadata.provider = "webdav";
    reference.source = DatabaseSource::cloudSource(metadata);
    open(reference);
    // Creates the unsaved change that the second banner and the lock alert are about. The save
    // error and the lock request are then both set before any event runs, so two alerts are due at
    // the same moment.
    session->createGroup("Unsaved", sessionUuid(1));
    session->setSaveError(DatabaseSaveError(DatabaseSaveErrorCode::writeScopeRequired));
    session->requestLock(true);
    drainEvents();
    // The banner column has no meta-object of its own: found by name.
    auto* banners = static_cast<DatabaseBannerColumn*>(view->findChild<QWidget*>("database.banners"));
    ASSERT_TRUE(banners);
    EXPECT_TRUE(banners->reauthBanner()->isVisible());
    EXPECT_TRUE(banners->unsavedBanner()->isVisible());
    // Both positions are mapped to the column, so they can be compared even if the banners have
    // different parents. The smaller y is higher up.
    EXPECT_LT(banners->reauthBanner()->mapTo(banners, QPoint()).y(), banners->unsavedBanner()->mapTo(banners, QPoint()).y());
    EXPECT_EQ(banners->reauthBanner()->messageLabel()->text(), "Reconnect WebDAV to save changes.");

    // The save error comes first; the lock alert only once it closed.
    auto alerts = openAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->text(), "Couldn't Save Database");
    screenshot(*window, "workspace-banners");
    alertButton(alerts[0], "OK")->click();
    drainEvents();
    alerts = openAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->text(), "Lock and discard unsaved changes?");
    std::vector<QString> titles;
    for (QAbstractButton* button : alerts[0]->buttons()) titles.push_back(button->text());
    EXPECT_EQ(titles.size(), 3u);
    EXPECT_TRUE(alertButton(alerts[0], "Retry Save and Lock"));
    screenshot(*window, "workspace-lock-alert");
    alertButton(alerts[0], "Keep Editing")->click();
    drainEvents();
    // Runs whatever was still queued, to show that keeping on editing leads neither to a late lock
    // nor to another alert.
    harness.runAll();
    drainEvents();
    EXPECT_TRUE(openAlerts().empty());
    EXPECT_EQ(session->pendingLockRequest(), std::nullopt);
    EXPECT_EQ(session->state().kind, DatabaseViewModel::State::Kind::unlocked);
}

TEST_F(WorkspaceViewTest, SavingDisablesTheColumnsAndToolbarNotTheWindow) {
    open();
    // A save under way: the write waits on the test's worker queue.
    session->setOpenTimeSHA512(Bytes(64, 1));
    session->createGroup("Unsaved", sessionUuid(1));
    session->save();
    drainEvents();
    // The write has not run yet, and this state lasts until runAll(), which gives the checks below
    // a steady moment to look at.
    ASSERT_TRUE(session->isSaving());
    EXPECT_FALSE(view->splitter()->isEnabled());
    EXPECT_FALSE(view->toolbar()->isEnabled());
    EXPECT_TRUE(view->isEnabled());
    // The overlay host is reached by going up two parents from the splitter. The cast is
    // unchecked, so a widget added or removed between them breaks this line.
    auto* host = static_cast<SavingOverlayHost*>(view->splitter()->parentWidget()->parentWidget());
    EXPECT_TRUE(host->overlay()->isVisible());
    screenshot(*window, "workspace-saving");
    harness.runAll();
    drainEvents();
    EXPECT_TRUE(view->splitter()->isEnabled());
}

TEST_F(WorkspaceViewTest, LockAndDiscardFromTheAlertLocks) {
    auto reference = testing::localReference();
    reference.isReadOnly = true;
    open(reference);
    // A read-only database cannot retry the save.
    session->setPendingLockRequest(
        DatabaseViewModel::PendingLockRequest{false, DatabaseViewModel::PendingLockRequest::Reason::draft});
    drainEvents();
    auto alerts = openAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    // Null shows that the button is missing. Discarding and staying unlocked are what is left.
    EXPECT_EQ(alertButton(alerts[0], "Retry Save and Lock"), nullptr);
    alertButton(alerts[0], "Lock and Discard")->click();
    drainEvents();
    EXPECT_EQ(session->state().kind, DatabaseViewModel::State::Kind::locked);
}

TEST_F(WorkspaceViewTest, AnEntryDroppedOnAGroupRowMovesThere) {
    open();
    // Dropped as any drag delivers it, from this window or another program.
    std::unique_ptr<QMimeData> data(makeEntryDragMimeData(*session, sessionUuid(10)));
    ASSERT_TRUE(data);
    // The exact size pins the payload's format, so a change in what is written into the drag shows
    // up here.
    EXPECT_EQ(data->data(QString::fromUtf8(EntryDragItem::mimeType)).size(), 50);
    // Sends an enter event and then the drop, as a real drag does, and returns whether the drop
    // was accepted. Both events hold only a pointer to the payload, so it must live until they
    // have been handled.
    auto dropOn = [&](const Uuid& groupID, const QMimeData* payload) {
        QPoint at = sidebar().visualRect(sidebar().indexOfGroup(groupID)).center();
        QDragEnterEvent enter(at, Qt::MoveAction, payload, Qt::LeftButton, {});
        QApplication::sendEvent(sidebar().viewport(), &enter);
        QDropEvent drop(QPointF(at), Qt::MoveAction, payload, Qt::LeftButton, {});
        QApplication::sendEvent(sidebar().viewport(), &drop);
        drainEvents();
        return drop.isAccepted();
    };

    // Neither the bin nor a text naming the entry nor a payload that is not the entry reference.
    EXPECT_FALSE(dropOn(sessionUuid(3), data.get()));
    QMimeData text;
    text.setText(QString::fromStdString(sessionUuid(10).string()));
    EXPECT_FALSE(dropOn(sessionUuid(2), &text));
    QMimeData malformed;
    // The type is right but the content is not in the expected form, so the type alone must not be
    // enough to move an entry.
    malformed.setData(QString::fromUtf8(EntryDragItem::mimeType),
                      QByteArray::fromStdString("{\"entry\":\"" + sessionUuid(10).string() + "\"}"));
    EXPECT_FALSE(dropOn(sessionUuid(2), &malformed));
    // After three refusals the entry is still in the root, so none of them moved it in spite of
    // reporting a refusal.
    EXPECT_EQ(session->parentGroupID(sessionUuid(10)), sessionUuid(1));

    EXPECT_TRUE(dropOn(sessionUuid(2), data.get()));
    EXPECT_EQ(session->parentGroupID(sessionUuid(10)), sessionUuid(2));
    // Already there: refused.
    EXPECT_FALSE(dropOn(sessionUuid(2), data.get()));
}

TEST_F(WorkspaceViewTest, RowsDragTheEntryReferenceButNotFromTheRecycleBin) {
    open();
    // The offscreen platform ends a drag at once; the drags the list made are its QDrag children.
    auto dragRow = [&](int row) {
        QModelIndex index = list().rows()->index(row);
        QPoint at = list().visualRect(index).center();
        QTest::mousePress(list().viewport(), Qt::LeftButton, {}, at);
        // Qt starts a drag only once the pointer has gone a certain distance, 10 pixels by
        // default. The first step stays below that and the second, at 40, is well past it.
        QTest::mouseMove(list().viewport(), at + QPoint(4, 0));
        QTest::mouseMove(list().viewport(), at + QPoint(40, 0));
        QStringList formats;
        for (QDrag* drag : list().findChildren<QDrag*>()) {
            if (drag->mimeData()) formats << drag->mimeData()->formats();
            // Deleted here so that the next call finds only its own drags. The loop runs over a
            // list that findChildren returned, so deleting is possible while it goes on.
            delete drag;
        }
        QTest::mouseRelease(list().viewport(), Qt::LeftButton, {}, at + QPoint(40, 0));
        drainEvents();
        return formats;
    };
    EXPECT_EQ(dragRow(0), QStringList{QString::fromUtf8(EntryDragItem::mimeType)});

    session->setSelectedGroupID(sessionUuid(3));
    drainEvents();
    // Makes sure that the bin's row is there; without a row, the missing drag below would prove
    // nothing.
    ASSERT_EQ(list().rows()->entryIDs(), std::vector<Uuid>{sessionUuid(30)});
    EXPECT_EQ(dragRow(0), QStringList{});
}

// The sidebar's rows draw the faint layer under the pointer, the selected one too, and only
// the row the pointer rests on.
TEST_F(WorkspaceViewTest, SidebarRowsHighlightUnderThePointer) {
    open();
    session->setSelectedGroupID(sessionUuid(2));
    drainEvents();
    QWidget& rows = *sidebar().viewport();
    // Eight pixels in from the right edge and halfway down the row, where the background is
    // measured and not the name.
    auto spotOf = [&](const QModelIndex& index) {
        const QRect rect = sidebar().visualRect(index);
        return QPoint(rows.width() - 8, rect.center().y());
    };
    const QModelIndex selected = sidebar().indexOfGroup(sessionUuid(2));
    const QModelIndex other = sidebar().indexOfGroup(sessionUuid(3));
    ASSERT_TRUE(selected.isValid() && other.isValid());
    // Near the lower edge of the viewport, below the rows that are measured, so no row has the
    // pointer over it.
    const QPoint away(rows.width() - 8, rows.height() - 4);
    const int otherResting = greyWithPointerAt(rows, away, spotOf(other));
    // The pointer is still away from the rows after the previous line, so this is the selected
    // row's colour at rest.
    const int selectedResting = qGray(rows.grab().toImage().pixel(spotOf(selected)));
    // A lower grey value is darker, so the layer must darken an ordinary row. For the selected row
    // only a difference is required, because the selection colour lies underneath.
    EXPECT_LT(greyWithPointerAt(rows, spotOf(other), spotOf(other)), otherResting);
    screenshot(*window, "workspace-sidebar-hover");
    EXPECT_NE(greyWithPointerAt(rows, spotOf(selected), spotOf(selected)), selectedResting)
        << "the layer goes over the selection";
    // The pointer now rests on the selected row, and the other row must be back at exactly its
    // earlier value.
    EXPECT_EQ(qGray(rows.grab().toImage().pixel(spotOf(other))), otherResting) << "the row the pointer left";
}

TEST_F(WorkspaceViewTest, NamesFromTheFileAreShownAsPlainText) {
    auto tree = testing::workspaceTree();
    // The test tree lists its groups as bin, Zeta, Mail, so index 2 is Mail.
    tree->groups[2]->name = "Bank <b>x</b>";
    open(testing::localReference(), tree);
    session->setSelectedGroupID(tree->groups[2]->id);
    drainEvents();
    EXPECT_EQ(view->entriesColumn()->subtitle()->textFormat(), Qt::PlainText);
    EXPECT_EQ(view->entriesColumn()->subtitle()->text(), "Bank <b>x</b>");
    // Qt renders a tool tip as rich text when it looks like markup, and there is no text format to
    // set as on a label. The name is therefore escaped before it is handed over.
    EXPECT_EQ(sidebar().indexOfGroup(tree->groups[2]->id).data(Qt::ToolTipRole).toString(),
              "Bank &lt;b&gt;x&lt;/b&gt;");
}

TEST_F(WorkspaceViewTest, VaultNotLoadedWithoutATree) {
    session = harness.make();
    // The environment and the parts are left empty, so the view must also come up without copy
    // handlers, banners or a saving overlay.
    WorkspaceModel::Environment environment;
    window = std::make_unique<QWidget>();
    view = new WorkspaceView(WorkspaceModel::make(session, environment), {}, window.get());
    window->resize(900, 500);
    window->show();
    drainEvents();
    EXPECT_TRUE(view->findChild<QWidget*>("sidebar.vault-not-loaded")->isVisible());
    EXPECT_EQ(view->entriesColumn()->shownPage(), "select-group");
}


// Through the main window's root view, as the program shows it: the workspace comes with the
// unlock, and a lock takes it away with every sheet and alert it opened.
class WorkspaceRouteTest : public ::testing::Test {
protected:
    // Declared before the root view, which is built from its members. TearDown destroys the view
    // first, while the harness is still whole.
    testing::ShellHarness h;
    std::unique_ptr<RootView> root;

    void SetUp() override {
        root = std::make_unique<RootView>(*h.root, h.scheduler, h.clock);
        root->resize(1100, 700);
        root->show();
        drainEvents();
    }
    void TearDown() override {
        root.reset();
        drainEvents();
    }
    // Dialogs are top-level windows even when they have a parent, so this finds sheets and alerts
    // alike; QMessageBox is a QDialog too.
    int visibleDialogs() {
        int count = 0;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<QDialog*>(widget) && widget->isVisible()) ++count;
        return count;
    }
};

TEST_F(WorkspaceRouteTest, ALockWithASheetAndAnAlertOpenLeavesNoDialogBehind) {
    h.root->resolveInitialRoute();
    h.openUnlocked();
    h.session().rebuildIndexes();
    drainEvents();
    // Becomes null when the view is destroyed, which is how the end of the test tells removal from
    // hiding.
    QPointer<WorkspaceView> view = root->findChild<WorkspaceView*>();
    ASSERT_TRUE(view);
    EXPECT_EQ(root->routedContent(), view.data());
    view->model().setShowingPasswordGenerator(true);
    view->model().requestEntryDeletion(sessionUuid(10));
    drainEvents();
    // One is the password generator sheet, the other the deletion alert.
    EXPECT_EQ(visibleDialogs(), 2);

    h.session().lock(true);
    drainEvents();
    // Removing the workspace can post further events, such as deletions of its dialogs. The second
    // pass handles what the first one left.
    drainEvents();
    EXPECT_FALSE(view);
    EXPECT_EQ(visibleDialogs(), 0);
    EXPECT_FALSE(root->findChild<WorkspaceView*>());
}

// In the main window Ctrl+C is the Edit menu's Copy (a second shortcut would make Qt ignore
// both); it reaches the workspace's copy: here the detail's selected text.
TEST(WorkspaceInMainWindow, TheEditMenusCopyReachesTheWorkspace) {
    testing::ShellHarness h;
    // Created after the harness and so destroyed before it, as it is built from the harness's
    // members.
    MainWindow window(*h.root, *h.commands, h.scheduler, h.clock, BuildInfo{});
    window.resize(1100, 700);
    window.show();
    h.root->resolveInitialRoute();
    h.openUnlocked();
    drainEvents();
    auto* view = window.findChild<WorkspaceView*>();
    ASSERT_TRUE(view);
    EXPECT_EQ(window.windowTitle(), QString::fromStdString(h.session().databaseReference().displayName()));
    // In the plain window of the other tests the workspace reacts to the copy keys itself. Here it
    // must leave them to the menu.
    EXPECT_EQ(view->findChild<QShortcut*>("workspace.copy-shortcut"), nullptr);
    QAction* copy = window.action("menu.edit.copy");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->shortcut(), QKeySequence(QKeySequence::Copy));
    auto* label = new QLabel("selected words", view->detailView());
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->show();
    label->setFocus();
    // The first eight characters of "selected words" are "selected", which is what must arrive on
    // the clipboard.
    label->setSelection(0, 8);
    drainEvents();
    // Copy acts on what has the focus, so the label must still have both focus and selection at
    // this point.
    copy->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), "selected");
    window.close();
    drainEvents();
}

}  // namespace
}  // namespace tessaly
