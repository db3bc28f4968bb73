/*
 * Runs the real main window over an unlocked database file and checks the points where areas built
 * apart meet: detail column, editors, merge and move requests, history, icon picker, row menus,
 * clipboard and code enrollment. The helpers at the top work out which key bindings would answer
 * for a given focus. A test changes the session or workspace model, lets the widgets catch up with
 * drainEvents, and finds them by name or class; worker steps also need runAll. The clipboard and
 * detail hooks are process-wide, so the fixture resets them after each test.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QShortcut>
#include <QTest>

#include <map>
#include <set>

#include "Tessaly/app/views/AreaJoins.hpp"
#include "Tessaly/app/views/MainWindow.hpp"
#include "Tessaly/app/views/RootView.hpp"
#include "Tessaly/model/Clipboard.hpp"
#include "Tessaly/ui/entry/SecretAccess.hpp"
#include "Tessaly/ui/entry/views/EntryDetailView.hpp"
#include "Tessaly/ui/entryedit/EntryRowActions.hpp"
#include "Tessaly/ui/entryedit/views/EntryEditView.hpp"
#include "Tessaly/ui/entryedit/views/EntrySheets.hpp"
#include "Tessaly/ui/groups/views/GroupEditView.hpp"
#include "Tessaly/ui/lists/views/EntryListView.hpp"
#include "Tessaly/ui/workspace/views/WorkspaceView.hpp"
#include "app/AppShellTestSupport.hpp"
#include "support/QtTestSupport.hpp"

namespace tessaly {
namespace {

using testing::ShellHarness;
using testing::drainEvents;
using testing::screenshot;

// Most tests work on this entry. By their checks it is titled "With code", has the user name carol
// and the tag totp, and lies in the group Codes.
const Uuid joinedEntryID = *Uuid::parse("03030303-0303-0303-0303-030303030303");

// findChildren also returns hidden widgets, so a sheet that was closed but not yet destroyed would
// be found as well. Going by visibility tells an open sheet from such a leftover; null means that
// none is showing.
template <class T>
T* shownJoinedChild(QWidget* parent) {
    for (T* child : parent->findChildren<T*>()) {
        if (child->isVisible()) return child;
    }
    return nullptr;
}

// A key binding of the window: an action, a shortcut or a button's own keys, with the widgets
// it hangs on.
struct KeyBinding {
    QString name;
    QKeySequence keys;
    Qt::ShortcutContext context;
    // One visible and enabled anchor is enough for the binding to answer; with no anchors it
    // answers to nothing.
    std::vector<QWidget*> anchors;
};

// The widgets an action's shortcut hangs on: those it was added to, and for an item of a menu
// what the menu itself hangs on (the menu bar).
void actionAnchors(QAction* action, std::vector<QWidget*>& anchors) {
    for (QObject* object : action->associatedObjects()) {
        // A QMenu is a QWidget too, so this test has to come first. Otherwise the closed popup
        // would be taken as the anchor and, being hidden, make the item's shortcut look dead. The
        // recursion climbs from an item to its menu's own action and from there to the menu bar,
        // through submenus if there are some.
        if (auto* menu = qobject_cast<QMenu*>(object)) {
            actionAnchors(menu->menuAction(), anchors);
        } else if (auto* widget = qobject_cast<QWidget*>(object)) {
            anchors.push_back(widget);
        }
    }
}

// Every enabled binding the window holds now.
std::vector<KeyBinding> keyBindings(QWidget& window) {
    std::vector<KeyBinding> bindings;
    // One action can be a child of the window and sit in a menu and a toolbar as well. The set
    // keeps it to one binding, as a second copy would be reported as a clash with itself.
    std::set<QAction*> actions;
    for (QAction* action : window.findChildren<QAction*>()) actions.insert(action);
    // An action shown by a widget may be owned by an object outside the window's tree, which the
    // search for children would miss.
    for (QWidget* widget : window.findChildren<QWidget*>())
        for (QAction* action : widget->actions()) actions.insert(action);
    // findChildren leaves out the window itself, so its own actions are added here.
    for (QAction* action : window.actions()) actions.insert(action);
    for (QAction* action : actions) {
        if (!action->isEnabled() || !action->isVisible()) continue;
        std::vector<QWidget*> anchors;
        actionAnchors(action, anchors);
        const QString name = action->objectName().isEmpty() ? action->text() : action->objectName();
        // An action can have several key sequences, and each becomes a binding of its own with the
        // same anchors.
        for (const QKeySequence& keys : action->shortcuts())
            bindings.push_back({name, keys, action->shortcutContext(), anchors});
    }
    for (QShortcut* shortcut : window.findChildren<QShortcut*>()) {
        auto* owner = qobject_cast<QWidget*>(shortcut->parent());
        if (!shortcut->isEnabled() || !owner) continue;
        for (const QKeySequence& keys : shortcut->keys())
            bindings.push_back({shortcut->objectName(), keys, shortcut->context(), {owner}});
    }
    // A button gets keys from an ampersand in its text too: "&Save" makes Alt+S without a call to
    // setShortcut.
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        if (!button->shortcut().isEmpty())
            bindings.push_back({button->objectName(), button->shortcut(), Qt::WindowShortcut, {button}});
    }
    for (QMenuBar* bar : window.findChildren<QMenuBar*>()) {
        for (QAction* menu : bar->actions()) {
            // "&File" gives Alt+F, and a title without an ampersand gives an empty sequence. The
            // bar's menus count as bindings because a button with the same letter would compete
            // for the key.
            const QKeySequence mnemonic = QKeySequence::mnemonic(menu->text());
            if (!mnemonic.isEmpty() && menu->isEnabled() && menu->isVisible())
                bindings.push_back({menu->text(), mnemonic, Qt::WindowShortcut, {bar}});
        }
    }
    return bindings;
}

// Whether Qt's shortcut map offers the binding while `focus` has the focus.
bool answers(const KeyBinding& binding, QWidget* focus) {
    for (QWidget* anchor : binding.anchors) {
        // Anchors that are hidden or disabled cannot trigger, so the search goes on to the next
        // one.
        if (!anchor->isVisible() || !anchor->isEnabled()) continue;
        switch (binding.context) {
            case Qt::ApplicationShortcut: return true;
            case Qt::WindowShortcut:
                if (anchor->window() == focus->window()) return true;
                break;
            case Qt::WidgetShortcut:
                if (anchor == focus) return true;
                break;
            case Qt::WidgetWithChildrenShortcut:
                // Climbs from the focus to its window. The window is still compared before the
                // climb ends there, so a binding on the window matches, while one on the parent
                // window of a dialog does not reach into the dialog.
                for (QWidget* widget = focus; widget; widget = widget->isWindow() ? nullptr : widget->parentWidget())
                    if (widget == anchor) return true;
                break;
        }
    }
    return false;
}

// Keys two bindings answer to at once, for every widget of the window that can take the
// focus: Qt runs neither of them.
std::vector<std::string> keyClashes(QWidget& window) {
    const auto bindings = keyBindings(window);
    std::vector<QWidget*> focusable{&window};
    for (QWidget* widget : window.findChildren<QWidget*>())
        if (widget->isVisible() && widget->isEnabled() && widget->focusPolicy() != Qt::NoFocus)
            focusable.push_back(widget);
    std::set<std::string> clashes;
    for (QWidget* focus : focusable) {
        std::map<QString, QStringList> byKeys;
        // Bindings meet under the text of their keys. If an action and a button both answer to
        // "Ctrl+K" for this focus, that key holds two names and is reported together with the
        // focus.
        for (const auto& binding : bindings)
            if (answers(binding, focus)) byKeys[binding.keys.toString()].append(binding.name);
        for (const auto& [keys, names] : byKeys)
            if (names.size() > 1)
                clashes.insert((keys + ": " + names.join(", ") + " (focus in " + focus->objectName() + " " +
                                focus->metaObject()->className() + ")")
                                   .toStdString());
    }
    return {clashes.begin(), clashes.end()};
}

// The real window over an unlocked KDBX 4 file made by keepassxc-cli.
class AreaJoinsTest : public ::testing::Test {
protected:
    void SetUp() override {
        window = std::make_unique<MainWindow>(*h.root, *h.commands, h.scheduler, h.clock,
                                              BuildInfo{std::string("1.2.0"), std::string("abc")});
        window->resize(1100, 700);
        // The window is shown while the root is still launching, then follows the root to the
        // workspace as the session is set below.
        window->show();
        h.root->resolveInitialRoute();
        auto reference = h.addFixture("keepassxc-made/KeepassxcImported.kdbx");
        // Website icons come from this test: every entry has a host, and each fetch is counted.
        auto operations = h.operations();
        operations.websiteIconHost = [](std::string_view) { return std::optional<std::string>("example.com"); };
        operations.websiteIconPNG = [this](const std::string&, const CancellationToken&) {
            // The token is left unused, so an icon is delivered even after a cancel; the icon
            // picker test relies on that.
            ++iconFetches;
            return std::optional<Bytes>(Bytes{0x89, 'P', 'N', 'G', 7});
        };
        h.root->setSession(h.unlocked(reference, "fixture", operations));
        drainEvents();
        ASSERT_EQ(h.session().state().kind, DatabaseViewModel::State::Kind::unlocked);
        workspace = qobject_cast<WorkspaceView*>(window->rootView()->routedContent());
        // A fatal failure in SetUp keeps the test body from running, so the tests can use
        // workspace without checking it.
        ASSERT_TRUE(workspace);
    }
    void TearDown() override {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget != window.get() && widget->isVisible()) widget->close();
        }
        window.reset();
        drainEvents();
        // Lets go of the scheduler and clock that the copy test lends to the clipboard without
        // ownership, before h destroys them.
        Clipboard::reset();
        EntryDetailView::hooks() = {};
        entryDetailAutoTypeAction() = {};
    }

    // The detail of the test's entry, with the sheets of the other areas joined.
    EntryDetailView* showJoinedDetail() {
        // Joined before the selection, so the detail made for the entry finds the sheets in place.
        // The result is null if no detail was built, which the callers check.
        joinEntryDetailSheets({});
        h.session().setSelectedEntryID(joinedEntryID);
        drainEvents();
        return workspace->detailView()->findChild<EntryDetailView*>();
    }

    ShellHarness h;
    int iconFetches = 0;
    // Declared after h and so destroyed before it, as the window is built on h's root, commands,
    // scheduler and clock.
    std::unique_ptr<MainWindow> window;
    // Not owned: it points into the window and is invalid once TearDown has reset it.
    WorkspaceView* workspace = nullptr;
};

TEST_F(AreaJoinsTest, TheDetailColumnShowsTheSelectedEntryAndItsTagsSelectTheTag) {
    h.session().setSelectedEntryID(joinedEntryID);
    drainEvents();
    auto* detail = workspace->detailView()->findChild<EntryDetailView*>();
    ASSERT_TRUE(detail);
    EXPECT_FALSE(detail->isShowingPlaceholder());
    auto* title = detail->findChild<QWidget*>("entry-detail.title");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->property("text").toString(), "With code");
    screenshot(*window, "joined-workspace-entry-detail");

    // A tag chip selects the tag in the session.
    auto* tag = detail->findChild<QAbstractButton*>(QString("entry-detail.tag.totp"));
    ASSERT_TRUE(tag);
    tag->click();
    drainEvents();
    EXPECT_EQ(h.session().selectedTag(), std::optional<std::string>("totp"));
}

// The detail reaches the session through its roles; its Auto-Type item gets the whole session
// from the workspace, and the item reads the hook when the toolbar is built.
TEST_F(AreaJoinsTest, TheDetailsAutoTypeItemIsBoundToItsEntryAndWholeSession) {
    std::vector<std::pair<Uuid, const DatabaseViewModel*>> asked;
    entryDetailAutoTypeAction() = [&asked](QObject* parent, const Uuid& entryID,
                                           std::shared_ptr<DatabaseViewModel> session) -> QAction* {
        asked.emplace_back(entryID, session.get());
        return new QAction(QStringLiteral("Perform Auto-Type"), parent);
    };
    h.session().setSelectedEntryID(joinedEntryID);
    drainEvents();
    auto* detail = workspace->detailView()->findChild<EntryDetailView*>();
    ASSERT_TRUE(detail);
    auto* item = detail->findChild<QAbstractButton*>(QString("entry-detail.auto-type"));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->text(), "Perform Auto-Type");
    ASSERT_FALSE(asked.empty());
    // The toolbar may be built more than once, so the number of calls is left open and each call
    // is checked.
    for (const auto& [entryID, session] : asked) {
        EXPECT_EQ(entryID, joinedEntryID);
        EXPECT_EQ(session, &h.session());
    }
}

// No two enabled bindings answer to the same keys for any focus the window offers, in the
// states the workspace passes through: a new binding that clashes fails here.
TEST_F(AreaJoinsTest, NoTwoBindingsShareKeysForAnyFocus) {
    joinEntryDetailSheets({});
    // The order matters, as each state starts from what the one before left behind: the search
    // runs with the entry still selected, and the last state empties the search text before it
    // sets the tag.
    const std::pair<const char*, std::function<void()>> states[] = {
        {"nothing selected", [] {}},
        {"an entry in the detail", [this] { h.session().setSelectedEntryID(joinedEntryID); }},
        {"search results", [this] { h.session().setSearchText("code"); }},
        {"a tag's entries", [this] {
             h.session().setSearchText("");
             h.session().setSelectedTag("totp");
         }},
    };
    bool sawDetail = false;
    for (const auto& [name, enter] : states) {
        SCOPED_TRACE(name);
        enter();
        drainEvents();
        // Without this flag the test would also pass if the detail, with its own bindings, had not
        // been built in these states.
        sawDetail = sawDetail || workspace->detailView()->findChild<QWidget*>("entry-detail");
        EXPECT_EQ(keyClashes(*window), std::vector<std::string>{});
    }
    EXPECT_TRUE(sawDetail) << "the entry detail was part of the table";
}

// Ctrl+C pressed with the focus in the entry detail of the main window copies: the selected
// text plain, without it the password concealed (and due to be cleared).
TEST_F(AreaJoinsTest, CtrlCInTheDetailCopiesTheSelectionElseThePassword) {
    auto pasteboard = std::make_shared<InMemoryPasteboard>();
    // The deleters do nothing, because the scheduler and the clock are members of the harness and
    // the clipboard just borrows them.
    Clipboard::configure({pasteboard, std::shared_ptr<Scheduler>(&h.scheduler, [](Scheduler*) {}),
                          std::shared_ptr<const Clock>(&h.clock, [](const Clock*) {}),
                          [] { return SettingsService::ClipboardTimeout::tenSeconds; }});
    // Without this the copy could stop at an authentication step. TearDown leaves this environment
    // alone, so the end of the test restores it.
    SecretAccess::environment().requireAuthenticationToCopy = [] { return false; };
    h.session().setSelectedEntryID(joinedEntryID);
    // Qt gives the keyboard focus to a widget of the active window, so without this the setFocus
    // below would not make username the focus widget.
    QApplication::setActiveWindow(window.get());
    drainEvents();
    auto* detail = workspace->detailView()->findChild<EntryDetailView*>();
    ASSERT_TRUE(detail);
    auto* username = detail->findChild<QLabel*>("entry.username.value");
    ASSERT_TRUE(username);
    username->setFocus();
    // The first three characters of "carol" give the "car" expected below.
    username->setSelection(0, 3);
    drainEvents();
    ASSERT_EQ(QApplication::focusWidget(), username);

    QTest::keyClick(username, Qt::Key_C, Qt::ControlModifier);
    drainEvents();
    EXPECT_EQ(pasteboard->string().value_or(SecureString("<nothing>")).view(), "car");
    // Plain text is the sole type for a selection, so it carries no concealed mark, and no
    // clearing is scheduled.
    EXPECT_EQ(pasteboard->types(), std::vector<std::string>{std::string(Pasteboard::plainTextType)});
    EXPECT_FALSE(Clipboard::hasPendingClear());

    // A selection of length 0 is no selection, so the same keys now fall through to the password.
    username->setSelection(0, 0);
    QTest::keyClick(username, Qt::Key_C, Qt::ControlModifier);
    drainEvents();
    EXPECT_EQ(pasteboard->string().value_or(SecureString("<nothing>")).view(), "p<>ss");
    EXPECT_TRUE(pasteboard->data(Pasteboard::concealedType));
    EXPECT_TRUE(Clipboard::hasPendingClear());
    // h.copied fills up when the copy command of ShellCommands runs, the other receiver these keys
    // could have reached.
    EXPECT_TRUE(h.copied.empty()) << "the detail copied, not the workspace";
    SecretAccess::environment() = {};
}

TEST_F(AreaJoinsTest, NewEntryOpensTheEditorAndACreatedEntryIsRevealed) {
    workspace->model().startNewEntry();
    drainEvents();
    auto* sheet = shownJoinedChild<EntryEditSheet>(workspace);
    ASSERT_TRUE(sheet);
    screenshot(*sheet, "joined-workspace-new-entry");
    auto* title = sheet->findChild<QLineEdit*>("entry-edit.title-field");
    ASSERT_TRUE(title);
    QTest::keyClicks(title, "Made Here");
    drainEvents();
    ASSERT_TRUE(sheet->editor()->saveButton()->isEnabled());
    sheet->editor()->saveButton()->click();
    h.runAll();
    drainEvents();
    EXPECT_FALSE(workspace->model().commandEditor());
    EXPECT_FALSE(shownJoinedChild<EntryEditSheet>(workspace));
    auto selected = h.session().selectedEntryID();
    ASSERT_TRUE(selected);
    ASSERT_TRUE(h.session().entry(*selected));
    EXPECT_EQ(h.session().entry(*selected)->title, "Made Here");
}

TEST_F(AreaJoinsTest, EditingAnEntryThatWentOpensNothingAndClearsTheRequest) {
    WorkspaceEditorRequest request;
    request.kind = WorkspaceEditorRequest::Kind::editing;
    request.entryID = Uuid::random();
    workspace->model().requestDuplicate(request);
    drainEvents();
    EXPECT_FALSE(workspace->model().commandEditor());
    EXPECT_FALSE(shownJoinedChild<QDialog>(workspace));
}

TEST_F(AreaJoinsTest, TheEditorFormFollowsTheRequest) {
    const auto& session = h.session();
    struct Case {
        WorkspaceEditorRequest::Kind kind;
        std::optional<Uuid> entryID;
        bool expectForm;
        ui::EntryEditViewModel::Mode::Kind mode;
        std::string title;
    };
    using Kind = WorkspaceEditorRequest::Kind;
    using Mode = ui::EntryEditViewModel::Mode::Kind;
    // A duplicate is a creation for the editor, hence its create mode. The last two rows yield no
    // form: one names an entry that does not exist, the other a duplicate without a source. The
    // title column is compared for editing alone.
    const Case cases[] = {
        {Kind::creating, std::nullopt, true, Mode::create, ""},
        {Kind::editing, joinedEntryID, true, Mode::edit, "With code"},
        {Kind::duplicating, joinedEntryID, true, Mode::create, ""},
        {Kind::editing, Uuid::random(), false, Mode::edit, ""},
        {Kind::duplicating, std::nullopt, false, Mode::create, ""},
    };
    for (const auto& c : cases) {
        WorkspaceEditorRequest request;
        request.kind = c.kind;
        request.entryID = c.entryID;
        auto form = entryEditorForm(session, request);
        ASSERT_EQ(static_cast<bool>(form), c.expectForm) << static_cast<int>(c.kind);
        if (!form) continue;
        EXPECT_EQ(form->mode().kind, c.mode);
        if (c.kind == Kind::editing) {
            EXPECT_EQ(form->title(), c.title);
        }
        // A duplicate lands beside its source, a new entry in the top-level group.
        if (c.kind == Kind::duplicating) {
            EXPECT_EQ(form->mode().id, *session.parentGroupID(joinedEntryID));
            EXPECT_NE(form->title(), "");
        }
        if (c.kind == Kind::creating) {
            EXPECT_EQ(form->mode().id, *session.topLevelGroupID());
        }
    }
}

TEST_F(AreaJoinsTest, CompletionsKeepTheirKindAndTheCreatedEntry) {
    const Uuid id = Uuid::random();
    using From = ui::EntryEditCompletion;
    using To = WorkspaceEditorCompletion::Kind;
    EXPECT_EQ(workspaceCompletion(From::created(id)).kind, To::created);
    EXPECT_EQ(workspaceCompletion(From::created(id)).createdEntryID, id);
    EXPECT_EQ(workspaceCompletion(From::saved()).kind, To::saved);
    EXPECT_EQ(workspaceCompletion(From::deleted()).kind, To::deleted);
    EXPECT_EQ(workspaceCompletion(From::cancelled()).kind, To::cancelled);
}

TEST_F(AreaJoinsTest, RowMenuActionsReachTheWorkspaceSheets) {
    WorkspaceView::Parts parts;
    auto model = workspace->model().shared_from_this();
    // The parts are the test's own, but the model is the one the window shows, so what an action
    // requests appears as a sheet in the real workspace.
    joinWorkspaceParts(parts, model, {});
    ASSERT_TRUE(parts.addEntryRowActions);
    auto trigger = [&](const char* name) {
        QMenu menu;
        parts.addEntryRowActions(joinedEntryID, menu);
        auto* action = menu.findChild<QAction*>(name);
        // An ASSERT inside a lambda ends just the lambda, so the checks after each trigger call
        // decide whether the test goes on.
        ASSERT_TRUE(action) << name;
        action->trigger();
        drainEvents();
    };

    trigger("entry-row.duplicate-context");
    ASSERT_TRUE(model->commandEditor());
    EXPECT_EQ(model->commandEditor()->kind, WorkspaceEditorRequest::Kind::duplicating);
    auto* sheet = shownJoinedChild<EntryEditSheet>(workspace);
    ASSERT_TRUE(sheet);
    // A duplicate starts out changed: Cancel asks first.
    sheet->editor()->cancelButton()->click();
    drainEvents();
    ASSERT_TRUE(model->commandEditor());
    sheet->editor()->model().discardChanges();
    drainEvents();
    EXPECT_FALSE(model->commandEditor());

    trigger("entry-row.merge-context");
    EXPECT_EQ(model->pendingMerge(), std::optional(PendingMerge{joinedEntryID}));
    EXPECT_TRUE(shownJoinedChild<EntryMergeSheet>(workspace));
    model->dismissMerge();
    drainEvents();

    trigger("entry-row.move-context");
    EXPECT_EQ(model->pendingMove(), std::optional(PendingMove::entry(joinedEntryID)));
}

TEST_F(AreaJoinsTest, ASearchResultOffersTheRowMenuAndOpensTheEditor) {
    // Nothing in this file is searchable: the test entry's group is made searchable.
    auto group = h.session().parentGroupID(joinedEntryID);
    ASSERT_TRUE(group);
    h.session().setGroupSearchingEnabled(false, *group);
    drainEvents();
    const std::string title = h.session().entry(joinedEntryID)->title;
    QLineEdit* field = workspace->searchField();
    field->setFocus();
    QTest::keyClicks(field, QString::fromStdString(title));
    drainEvents();
    ASSERT_FALSE(h.session().searchResults().empty()) << title;
    const Uuid found = h.session().searchResults()[0]->id;
    const KPEntry* entry = h.session().entry(found);
    ASSERT_TRUE(entry);
    // Down from the search field both selects the first result and moves the focus to the list,
    // which the next two checks tell apart.
    QTest::keyClick(field, Qt::Key_Down);
    drainEvents();
    EXPECT_EQ(h.session().selectedEntryID(), found);
    auto* list = dynamic_cast<EntryListView*>(QApplication::focusWidget());
    ASSERT_TRUE(list) << "Down moves into the results";

    // The Menu key: the copy items, Duplicate, Merge and Move of the editing area, then Delete.
    QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(0, 0), list->mapToGlobal(QPoint(0, 0)));
    // sendEvent delivers at once and returns with the menu still showing, so the list has to open
    // it without blocking.
    QApplication::sendEvent(list, &menuKey);
    drainEvents();
    QMenu* menu = shownJoinedChild<QMenu>(list);
    ASSERT_TRUE(menu);
    std::vector<std::string> shown;
    for (QAction* action : menu->actions())
        if (!action->isSeparator()) shown.push_back(action->objectName().toStdString());
    menu->close();
    // Built from EntryRowActions, so a new row action needs no change here; the check for
    // Duplicate below keeps the comparison from passing when both lists lack it.
    std::vector<std::string> expected;
    for (const auto& item : ui::EntryRowActions::menuItems(*entry, h.session()))
        expected.push_back(item.identifier);
    expected.push_back("entry-row.delete-context");
    EXPECT_EQ(shown, expected);
    EXPECT_TRUE(std::find(shown.begin(), shown.end(), "entry-row.duplicate-context") != shown.end());

    QTest::keyClick(list, Qt::Key_Return);
    drainEvents();
    auto* sheet = shownJoinedChild<EntryEditSheet>(workspace);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(workspace->model().commandEditor()->entryID, found);
    sheet->editor()->cancelButton()->click();
    drainEvents();
    EXPECT_FALSE(workspace->model().commandEditor());
}

TEST_F(AreaJoinsTest, TheGroupEditorIsTheGroupsSheet) {
    auto group = h.session().parentGroupID(joinedEntryID);
    ASSERT_TRUE(group);
    workspace->model().presentGroupEditor(*group);
    drainEvents();
    auto* editor = shownJoinedChild<GroupEditView>(workspace);
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->nameField()->text(), "Codes");
    editor->cancelButton()->click();
    drainEvents();
    h.runAll();
    drainEvents();
    EXPECT_FALSE(workspace->model().groupEditor());
}

TEST_F(AreaJoinsTest, TheDetailsEditHistoryAndIconButtonsOpenTheEditorsSheets) {
    auto* detail = showJoinedDetail();
    ASSERT_TRUE(detail);

    auto* edit = detail->findChild<QAbstractButton*>("entry-detail.edit");
    ASSERT_TRUE(edit);
    edit->click();
    drainEvents();
    auto* sheet = shownJoinedChild<EntryEditSheet>(detail);
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(detail->isEditorOpen());
    sheet->editor()->cancelButton()->click();
    drainEvents();
    EXPECT_FALSE(detail->isEditorOpen());

    auto* history = detail->findChild<QAbstractButton*>("entry-detail.history");
    ASSERT_TRUE(history) << "the entry has two earlier versions";
    history->click();
    drainEvents();
    auto* historySheet = shownJoinedChild<EntryHistoryView>(detail);
    ASSERT_TRUE(historySheet);
    historySheet->reject();
    drainEvents();

    auto* icon = detail->findChild<QAbstractButton*>("entry-detail.icon-button");
    ASSERT_TRUE(icon);
    icon->click();
    drainEvents();
    auto* picker = shownJoinedChild<EntryIconPickerView>(detail);
    ASSERT_TRUE(picker);
    picker->reject();
    drainEvents();
    // Closed: it opens again.
    icon->click();
    drainEvents();
    EXPECT_TRUE(shownJoinedChild<EntryIconPickerView>(detail));
}

TEST_F(AreaJoinsTest, ClosingTheIconPickerCancelsItsDownload) {
    auto* detail = showJoinedDetail();
    ASSERT_TRUE(detail);
    auto* icon = detail->findChild<QAbstractButton*>("entry-detail.icon-button");
    ASSERT_TRUE(icon);
    // Both the file's icon count and the entry's icon are noted, since a late icon could be stored
    // without being assigned.
    const auto iconsBefore = h.session().customIcons().size();
    const auto entryIconBefore = h.session().entry(joinedEntryID)->customIconUUID;
    auto openPicker = [&] {
        QTest::mouseClick(icon, Qt::LeftButton);
        drainEvents();
        return shownJoinedChild<EntryIconPickerView>(detail);
    };
    auto pressDownload = [&](EntryIconPickerView* picker) {
        auto* download = picker->findChild<QPushButton*>("entry-icon-picker.download-favicon");
        ASSERT_TRUE(download);
        ASSERT_TRUE(download->isEnabled());
        QTest::mouseClick(download, Qt::LeftButton);
        drainEvents();
    };

    // Closed while the fetch waits on the worker; the fetch then delivers an icon anyway.
    auto* picker = openPicker();
    ASSERT_TRUE(picker);
    pressDownload(picker);
    auto* cancel = picker->findChild<QPushButton*>("entry-icon-picker.cancel");
    ASSERT_TRUE(cancel);
    QTest::mouseClick(cancel, Qt::LeftButton);
    drainEvents();
    // Zero fetches prove that the cancel came before the download began on the worker.
    EXPECT_EQ(iconFetches, 0);
    // The fetch still runs and returns an icon, as the count of 1 shows. The result must be
    // dropped: no new icon, no change to the entry and no error.
    h.runAll();
    drainEvents();
    EXPECT_EQ(iconFetches, 1);
    EXPECT_EQ(h.session().customIcons().size(), iconsBefore);
    EXPECT_EQ(h.session().entry(joinedEntryID)->customIconUUID, entryIconBefore);
    EXPECT_FALSE(h.session().saveError());
    // A picker reopened or an error box raised by the late answer would show up as another visible
    // top-level widget.
    for (QWidget* widget : QApplication::topLevelWidgets())
        EXPECT_FALSE(widget->isVisible() && widget != window.get()) << widget->objectName().toStdString();

    // Left open, the same download becomes the entry's icon and closes the picker.
    picker = openPicker();
    ASSERT_TRUE(picker);
    pressDownload(picker);
    h.runAll();
    drainEvents();
    // One fetch from the cancelled round and one from this, so the second open started a download
    // of its own.
    EXPECT_EQ(iconFetches, 2);
    EXPECT_EQ(h.session().customIcons().size(), iconsBefore + 1);
    EXPECT_NE(h.session().entry(joinedEntryID)->customIconUUID, entryIconBefore);
    EXPECT_FALSE(shownJoinedChild<EntryIconPickerView>(detail));
}

TEST_F(AreaJoinsTest, TheEnrollmentEmbedsTheEditorWithTheLinksCode) {
    auto session = h.root->session();
    auto uri = OTPAuthURI::parse("otpauth://totp/Example:dora?secret=JBFHX9CSUMMI2IFV&issuer=Example");
    auto group = session->parentGroupID(joinedEntryID);
    std::optional<ui::EntryEditCompletion> ended;
    // Fills ended if an editor reports a completion; the last check shows that making and
    // destroying the sheets reports none.
    auto done = [&ended](ui::EntryEditCompletion completion) { ended = completion; };

    // A new entry takes the link's title and user name; an existing one keeps its own.
    struct Case {
        ui::EnrollmentEditorRequest request;
        std::string title;
        std::string username;
    };
    const Case cases[] = {
        {{std::nullopt, group, "Example", "dora"}, "Example", "dora"},
        {{joinedEntryID, std::nullopt, "", ""}, "With code", "carol"},
    };
    for (const auto& c : cases) {
        // Made without a parent, so the test owns the dialog and destroys it at the end of each
        // round.
        std::unique_ptr<QDialog> made(makeEnrollmentEditor(session, c.request, uri, done, nullptr, nullptr));
        auto* sheet = dynamic_cast<EntryEditSheet*>(made.get());
        ASSERT_TRUE(sheet) << c.title;
        auto* editor = sheet->editor();
        EXPECT_EQ(editor->model().form().title(), c.title);
        EXPECT_EQ(editor->model().form().username(), c.username);
        // The secret comes from the link in both cases, also for the entry that keeps its own
        // title and user name.
        EXPECT_EQ(editor->model().form().totpSecret().view(), "JBFHX9CSUMMI2IFV");
    }

    // Gone meanwhile: nothing to embed.
    for (const auto& request : {ui::EnrollmentEditorRequest{Uuid::random(), std::nullopt, "", ""},
                                ui::EnrollmentEditorRequest{std::nullopt, Uuid::random(), "T", ""},
                                ui::EnrollmentEditorRequest{std::nullopt, std::nullopt, "T", ""}}) {
        // An unknown entry, an unknown group and a request with neither each give null rather than
        // an empty editor.
        EXPECT_EQ(makeEnrollmentEditor(session, request, uri, done, nullptr, nullptr), nullptr);
    }
    EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace tessaly
