/*
 * Puts the search, tag list and tag entry views into a real window and checks traffic both ways: a
 * change in the session must show up in the widgets, and a click or key press must reach the
 * session or the caller's callback. The tests share one pattern: the fixture fills a session with
 * entries, show() adds a view to the window, and the test then alternates an action with
 * drainEvents() before it reads the widgets. Contents are compared through model roles and object
 * names, while screenshots are taken on the side.
 */
#include <gtest/gtest.h>

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QTest>
#include <QVBoxLayout>

#include "support/QtTestSupport.hpp"
#include "ui/lists/ListsTestSupport.hpp"
#include "Tessaly/ui/lists/views/ContentUnavailableView.hpp"
#include "Tessaly/ui/lists/views/EntryListItemModel.hpp"
#include "Tessaly/ui/lists/views/EntryListView.hpp"
#include "Tessaly/ui/lists/views/EntryRowDelegate.hpp"
#include "Tessaly/ui/lists/views/SearchView.hpp"
#include "Tessaly/ui/lists/views/TagEntriesView.hpp"
#include "Tessaly/ui/lists/views/TagListView.hpp"

namespace tessaly::testing {
namespace {

// Member order matters. The session is made by the harness, so the harness comes first. The window
// comes last and is destroyed first, which deletes the child views while the session they refer to
// still exists.
class ListViewsTest : public ::testing::Test {
protected:
    SessionHarness harness;
    std::shared_ptr<DatabaseViewModel> session = harness.make();
    QWidget window;

    void SetUp() override {
        // The tree goes in before any view is built, so views open on a filled session. Its times
        // come from the harness clock.
        SessionHarness::installByHand(*session, listTree(harness.clock.now()));
        window.resize(420, 400);
        // Given the window as parent, the layout installs itself there; show() depends on
        // window.layout() not being null.
        new QVBoxLayout(&window);
    }

    // Takes a view made with new. Adding it to the layout makes it a child of the window, which
    // then deletes it, so tests keep only the returned reference.
    template <class View>
    View& show(View* view) {
        window.layout()->addWidget(view);
        window.show();
        drainEvents();
        return *view;
    }

    // Reads one role from top to bottom, so a comparison checks both the contents and the row
    // order. An empty model gives an empty list.
    static QStringList column(const QAbstractItemModel& model, int role) {
        QStringList values;
        for (int row = 0; row < model.rowCount(); ++row) values << model.index(row, 0).data(role).toString();
        return values;
    }
};

TEST_F(ListViewsTest, SearchShowsPromptResultsAndNoResults) {
    auto& view = show(new SearchView(*session, {}, {}));
    // The placeholder is the first page of the stack. The pointer is kept because the prompt and
    // the no-results message must both appear on this same widget.
    auto* placeholder = dynamic_cast<ContentUnavailableView*>(view.widget(0));
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(view.navigationSubtitle(), "Search");

    // Text made only of spaces counts as no search, so the prompt stays instead of a no-results
    // message.
    session->setSearchText("   ");
    drainEvents();
    EXPECT_EQ(view.currentWidget(), placeholder);
    EXPECT_EQ(placeholder->title(), "Search Entries");
    screenshot(window, "search-prompt");

    // The description quotes the search text exactly as typed, including the spaces at both ends.
    session->setSearchText(" nothing-like-this ");
    drainEvents();
    EXPECT_EQ(view.currentWidget(), placeholder);
    EXPECT_EQ(placeholder->objectName(), "search.no-results");
    EXPECT_EQ(placeholder->title(), "No Results");
    EXPECT_EQ(placeholder->description(), "No entries matched \" nothing-like-this \".");
    screenshot(window, "search-no-results");

    session->setSearchText("o");
    drainEvents();
    ASSERT_EQ(view.currentWidget(), view.resultsList());
    EXPECT_EQ(view.resultsList()->objectName(), "search.results");
    auto* list = qobject_cast<QListView*>(view.resultsList());
    ASSERT_NE(list, nullptr);
    // The expected IDs come from the session instead of a fixed list, so the view must show the
    // same entries in the same order as searchResults().
    QStringList expected;
    for (const KPEntry* entry : session->searchResults()) expected << QString::fromStdString(entry->id.string());
    EXPECT_EQ(column(*list->model(), EntryRowRole::EntryID), expected);
    for (const QString& identifier : column(*list->model(), EntryRowRole::Identifier))
        EXPECT_EQ(identifier, "search.entry.navlink");
    // Either form of the folder path is accepted, with or without the root's name. On failure the
    // paths found are printed, joined by bars.
    EXPECT_TRUE(column(*list->model(), EntryRowRole::FolderPath).contains("Root/Mail") ||
                column(*list->model(), EntryRowRole::FolderPath).contains("Mail"))
        << column(*list->model(), EntryRowRole::FolderPath).join("|").toStdString();
    screenshot(window, "search-results");
}

TEST_F(ListViewsTest, ResultsTakeTheFocusOnRequestAndEscapeGoesBackToTheSearchField) {
    auto* field = new QLineEdit(&window);
    window.layout()->addWidget(field);
    auto& view = show(new SearchView(*session, {}, {}));
    session->setSearchText("o");
    field->setFocus();
    drainEvents();
    // Qt gives keyboard focus only to a widget in the active window, so the hasFocus() checks
    // below depend on this call.
    QApplication::setActiveWindow(&window);
    // The results take the focus only when asked.
    EXPECT_FALSE(view.resultsList()->hasFocus());
    ASSERT_TRUE(session->focusSearchResults(0));
    drainEvents();
    EXPECT_TRUE(view.resultsList()->hasFocus());
    // The list follows the session's selection.
    auto* list = qobject_cast<QListView*>(view.resultsList());
    EXPECT_EQ(list->currentIndex().data(EntryRowRole::EntryID).toString(),
              QString::fromStdString(session->selectedEntryID()->string()));

    bool escapeReachedWindow = false;
    // Watches the window, not the list. A key press the list doesn't accept travels up to its
    // parents, so the spy sees just those presses the list let through.
    struct Spy : QObject {
        bool* reached;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
                *reached = true;
            // False lets the event go on to the window, so watching doesn't change the outcome.
            return false;
        }
    } spy;
    spy.reached = &escapeReachedWindow;
    window.installEventFilter(&spy);
    // The request ID is compared with its earlier value because only the step matters: one Escape
    // must clear the text and ask for the search field exactly once.
    const auto focusRequests = session->searchFocusRequestID();
    QTest::keyClick(view.resultsList(), Qt::Key_Escape);
    drainEvents();
    EXPECT_EQ(session->searchText(), "");
    EXPECT_EQ(session->searchFocusRequestID(), focusRequests + 1);
    EXPECT_FALSE(escapeReachedWindow);
}

TEST_F(ListViewsTest, ChoosingAResultSelectsItInTheSessionAndDeletionsGoToTheCaller) {
    std::vector<PendingDeletion> deletions;
    EntriesListOptions captured;
    auto factory = [&](SessionEditing& s, EntriesListOptions options, QWidget* parent) -> QWidget* {
        // The options are copied before they are moved into the real factory. The test can then
        // inspect what SearchView asked for and call its callbacks directly.
        captured = options;
        return EntryListView::factory()(s, std::move(options), parent);
    };
    auto& view = show(new SearchView(
        *session, {}, [&](const PendingDeletion& deletion) { deletions.push_back(deletion); }, factory));
    session->setSearchText("Work");
    drainEvents();
    EXPECT_TRUE(captured.showsFolderPath);
    EXPECT_EQ(captured.rowIdentifier, "search.entry.navlink");
    auto* list = qobject_cast<QListView*>(view.resultsList());
    ASSERT_GT(list->model()->rowCount(), 0);
    // visualRect() is in viewport coordinates and the viewport is what receives mouse events, so
    // the click goes there and not to the list itself.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(0, 0)).center());
    drainEvents();
    ASSERT_TRUE(session->selectedEntryID());
    EXPECT_EQ(QString::fromStdString(session->selectedEntryID()->string()),
              list->model()->index(0, 0).data(EntryRowRole::EntryID).toString());
    // Calling the captured callback stands for a request from a row. The handler given to
    // SearchView must receive the same deletion once, unchanged.
    const auto deletion = PendingDeletion::entry(PendingEntryDeletion::make(sessionUuid(60), *session));
    captured.onRequestDeletion(deletion);
    ASSERT_EQ(deletions.size(), 1u);
    EXPECT_EQ(deletions[0], deletion);
}

TEST_F(ListViewsTest, ReturnOpensTheSelectedResultAndIsLeftToTheWindowWithoutOne) {
    std::vector<PendingDeletion> deletions;
    auto& view = show(new SearchView(
        *session, {}, [&](const PendingDeletion& deletion) { deletions.push_back(deletion); }));
    session->setSearchText("o");
    drainEvents();
    auto* list = dynamic_cast<EntryListView*>(view.resultsList());
    ASSERT_TRUE(list);
    int returnsReachingWindow = 0;
    struct Spy : QObject {
        int* reached;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Return)
                ++*reached;
            return false;
        }
    } spy;
    spy.reached = &returnsReachingWindow;
    window.installEventFilter(&spy);

    // With nothing selected, Return passes through to the window, so the spy counts 1 and no edit
    // is requested.
    const auto requests = session->editEntryRequestID();
    ASSERT_FALSE(session->selectedEntryID());
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_EQ(returnsReachingWindow, 1);
    EXPECT_EQ(session->editEntryRequestID(), requests);

    // Down gives the session a selection. The next Return is then used up by the list: the spy
    // stays at 1 and the edit request ID rises by one.
    QTest::keyClick(list, Qt::Key_Down);
    drainEvents();
    ASSERT_TRUE(session->selectedEntryID());
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_EQ(returnsReachingWindow, 1);
    EXPECT_EQ(session->editEntryRequestID(), requests + 1);

    // The row menu hands its deletion to the caller.
    const Uuid selected = *session->selectedEntryID();
    // The menu is made without a parent, so the unique_ptr is its only owner.
    std::unique_ptr<QMenu> menu(list->makeRowMenu(selected, nullptr));
    auto* remove = menu->findChild<QAction*>("entry-row.delete-context");
    ASSERT_TRUE(remove);
    // Chosen as a user does: the menu shown, Delete highlighted, Return pressed.
    menu->popup(list->mapToGlobal(QPoint(0, 0)));
    drainEvents();
    menu->setActiveAction(remove);
    QTest::keyClick(menu.get(), Qt::Key_Return);
    drainEvents();
    ASSERT_EQ(deletions.size(), 1u);
    ASSERT_TRUE(deletions[0].ifEntry());
    EXPECT_EQ(deletions[0].ifEntry()->entryID, selected);
    EXPECT_TRUE(deletions[0].sendToRecycleBin());

    // The Menu key opens the selected row's menu.
    QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(0, 0), list->mapToGlobal(QPoint(0, 0)));
    // sendEvent() delivers the event at once; drainEvents() then handles whatever it left queued
    // before the menu is looked up.
    QApplication::sendEvent(list, &menuKey);
    drainEvents();
    // The list may have several child menus of this name, so visibility decides which one was just
    // opened.
    QMenu* shown = nullptr;
    for (QMenu* candidate : list->findChildren<QMenu*>("entry-row.menu"))
        if (candidate->isVisible()) shown = candidate;
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->findChild<QAction*>("entry-row.delete-context"));
    shown->close();
    EXPECT_EQ(session->selectedEntryID(), selected);
}

TEST_F(ListViewsTest, TagListRowsOpenTheirTag) {
    std::vector<TagDestination> opened;
    auto& view = show(new TagListView(*session, [&](const TagDestination& d) { opened.push_back(d); }));
    EXPECT_EQ(view.navigationTitle(), "Tags");
    ASSERT_EQ(view.currentWidget(), view.list());
    EXPECT_EQ(view.list()->objectName(), "tag-list");
    // Numbers inside names sort by value, so tag2 comes before tag10. Two rows share the work
    // identifier, which means it can't be used as a unique key.
    EXPECT_EQ(column(*view.list()->model(), TagListItemModel::IdentifierRole),
              (QStringList{"tag-list.row.finance", "tag-list.row.home---office", "tag-list.row.tag2",
                           "tag-list.row.tag10", "tag-list.row.work", "tag-list.row.work"}));
    EXPECT_EQ(column(*view.list()->model(), TagListItemModel::EntryCountTextRole).first(), "2 entries");
    // Index 2 is the third row, tag2 in the order checked above.
    const QRect row = view.list()->visualRect(view.list()->model()->index(2, 0));
    // A click at the far end of the row opens it too.
    QTest::mouseClick(view.list()->viewport(), Qt::LeftButton, {}, QPoint(row.right() - 2, row.center().y()));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], TagDestination::entries("tag2"));
    screenshot(window, "tag-list");
}

TEST_F(ListViewsTest, TagListWithoutTagsThenWithOne) {
    // Replaces the fixture's tree before the view is built, so the view opens without any tags.
    SessionHarness::installByHand(*session, sessionTree());
    auto& view = show(new TagListView(*session, {}));
    auto* placeholder = dynamic_cast<ContentUnavailableView*>(view.currentWidget());
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->title(), "No Tags");
    screenshot(window, "tag-list-empty");
    EntryDraftPayload payload;
    payload.title = "Tagged";
    payload.tags = {"new"};
    // Saving an entry with a new tag must make the open view swap its placeholder for a list with
    // one row.
    session->saveEntryDraft(payload, sessionUuid(2));
    drainEvents();
    EXPECT_EQ(view.currentWidget(), view.list());
    EXPECT_EQ(view.list()->model()->rowCount(), 1);
}

TEST_F(ListViewsTest, TagEntriesFollowTheSortAndEmptyOut) {
    // The sort is set before the view exists, so the first order checked doesn't depend on the
    // session's defaults.
    session->setSortOrder(DatabaseViewModel::SortOrder::title);
    session->setSortAscending(true);
    auto& view = show(new TagEntriesView("finance", *session, {}, {}));
    EXPECT_EQ(view.navigationSubtitle(), "finance");
    ASSERT_EQ(view.currentWidget(), view.entriesList());
    EXPECT_EQ(view.entriesList()->objectName(), "tag-entries.list");
    auto* list = qobject_cast<QListView*>(view.entriesList());
    EXPECT_EQ(column(*list->model(), Qt::DisplayRole), (QStringList{"Bank", "Broker"}));
    EXPECT_FALSE(list->model()->index(1, 0).data(EntryRowRole::FolderPath).toString().isEmpty());
    screenshot(window, "tag-entries");
    session->setSortAscending(false);
    drainEvents();
    EXPECT_EQ(column(*list->model(), Qt::DisplayRole), (QStringList{"Broker", "Bank"}));

    // These two are the entries carrying the finance tag. Once both are gone, the open view must
    // fall back to its placeholder.
    session->deleteEntry(sessionUuid(10), false);
    session->deleteEntry(sessionUuid(50), false);
    drainEvents();
    auto* placeholder = dynamic_cast<ContentUnavailableView*>(view.currentWidget());
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->title(), "No Entries");
    EXPECT_EQ(placeholder->description(), "No entries carry this tag anymore.");
}

}  // namespace
}  // namespace tessaly::testing
