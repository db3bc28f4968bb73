/*
 * Drives the real main window with key presses and reads it back through Qt's accessibility tree,
 * to check that it can be used without a mouse or a screen. The fixture builds the window over a
 * test shell, and openWorkspace puts an unlocked session into it. One test walks screen after
 * screen with a single audit that collects its problems; the others follow the focus from stop to
 * stop and compare object names. Events must be drained after an action before its result is read,
 * and a window must be active before the application's focus widget means anything.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include "Tessaly/app/views/MainWindow.hpp"
#include "Tessaly/app/views/RootView.hpp"
#include "Tessaly/model/Clipboard.hpp"
#include "Tessaly/ui/autotype/views/AutoTypeSettings.hpp"
#include "Tessaly/ui/databaselist/views/DatabaseListItemModel.hpp"
#include "Tessaly/ui/databaselist/views/DatabaseListView.hpp"
#include "Tessaly/ui/entry/views/EntryDetailView.hpp"
#include "Tessaly/ui/entryedit/views/EntryEditView.hpp"
#include "Tessaly/ui/settings/views/SettingsWindow.hpp"
#include "Tessaly/ui/workspace/views/WorkspaceView.hpp"
#include "app/AppShellTestSupport.hpp"
#include "support/QtTestSupport.hpp"

namespace tessaly {
namespace {

using testing::ShellHarness;
using testing::drainEvents;

// The entry the workspace tests select and edit. Its group is looked up from it, so the tests
// depend on this id being in the fixture file.
const Uuid codeEntryID = *Uuid::parse("03030303-0303-0303-0303-030303030303");

// Denies Auto-Type permission whatever is asked, so the settings section is built in its
// not-granted state and the answer doesn't depend on the machine running the test.
class NoAutoTypePermission final : public AutoTypePermissionProviding {
public:
    bool isGranted() override { return false; }
    bool requestAccess() override { return false; }
    void openSettings() override {}
};

// What a screen reader meets on its way through a window: each control it can act on has a
// name, a combo box has a label it is spoken with (on Linux its name is its value), and no
// Tab stop is blank.
class AccessibleAudit {
public:
    // Can be called for one screen after another: problems and the visited count add up over all
    // calls, and the screen's name starts each reported path.
    void walk(QWidget* window, const QString& screen) {
        visit(QAccessible::queryAccessibleInterface(window), screen);
    }
    const QStringList& problems() const { return problems_; }
    int visited() const { return visited_; }

private:
    // Decides which rule a nameless node breaks. Roles listed here are reported as having no name;
    // others are reported as a blank Tab stop, and then only if they take the focus.
    static bool isActionable(QAccessible::Role role) {
        switch (role) {
            case QAccessible::PushButton:
            case QAccessible::CheckBox:
            case QAccessible::RadioButton:
            case QAccessible::ComboBox:
            case QAccessible::EditableText:
            case QAccessible::SpinBox:
            case QAccessible::Slider:
            case QAccessible::List:
            case QAccessible::ListItem:
            case QAccessible::Tree:
            case QAccessible::TreeItem:
            case QAccessible::Table:
            case QAccessible::PageTab:
            case QAccessible::PageTabList:
            case QAccessible::MenuItem:
            case QAccessible::ButtonMenu:
            case QAccessible::ButtonDropDown:
            case QAccessible::Link: return true;
            default: return false;
        }
    }

    // Goes depth first, reporting a node before its children. An invisible node ends the branch,
    // so hidden controls are neither counted nor checked, and a screen has to be shown or unfolded
    // before it is walked.
    void visit(QAccessibleInterface* node, const QString& path) {
        if (!node || node->state().invisible) return;
        ++visited_;
        QObject* object = node->object();
        // Parts of a view such as list rows may have no QObject behind them and appear as "item".
        // The path grows with each level, as in "unlock > ClassName#objectName > item".
        const QString here =
            path + " > " + (object ? QString::fromLatin1(object->metaObject()->className()) + "#" + object->objectName()
                                   : QStringLiteral("item"));
        const QString name = node->text(QAccessible::Name).trimmed();
        const QAccessible::Role role = node->role();
        if (isActionable(role) && name.isEmpty()) problems_ << here + ": no name";
        // Qt publishes a plain QFrame as a border, which AT-SPI reads as a frame: the role of a
        // top-level window, announced as one with its title.
        if (role == QAccessible::Border && node->childCount() > 0)
            problems_ << here + ": a box published as a top-level window";
        // Independent of the name check: a combo box whose value is "6" has a name, yet without a
        // label relation nobody hears what the 6 is for.
        if (role == QAccessible::ComboBox && node->relations(QAccessible::Label).isEmpty())
            problems_ << here + ": combo box without a label (spoken as \"" + name + "\")";
        // A widget with a focus proxy hands the focus on (a tab widget to its tab bar).
        auto* widget = qobject_cast<QWidget*>(object);
        // Without the proxy test a container that passes its focus on would be reported as a blank
        // stop, though the focus never rests on it.
        const bool takesFocus = node->state().focusable && !(widget && widget->focusProxy());
        // Actionable roles are left out because a missing name was already reported for them
        // above; one fault gives one line.
        if (takesFocus && name.isEmpty() && !isActionable(role)) problems_ << here + ": blank Tab stop";
        for (int i = 0; i < node->childCount(); ++i) visit(node->child(i), here);
    }

    QStringList problems_;
    int visited_ = 0;
};

// The real window over an unlocked KDBX 4 file made by keepassxc-cli.
class KeyboardAndScreenReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        window = std::make_unique<MainWindow>(*h.root, *h.commands, h.scheduler, h.clock,
                                              BuildInfo{std::string("1.2.0"), std::string("abc")});
        // The section gets the given parent, which then owns it as Qt parents do. The permission
        // object is shared into it and lives as long as the section needs it.
        window->addSettingsSection([](QWidget* parent) -> QWidget* {
            return new AutoTypeSettingsSection(std::make_shared<NoAutoTypePermission>(), {}, parent);
        });
        window->resize(1100, 700);
        window->show();
        h.root->resolveInitialRoute();
        // The file is added after the window is up and the first route is settled, so the list has
        // to be reloaded before its row can appear.
        reference = h.addFixture("keepassxc-made/KeepassxcImported.kdbx");
        h.list->reload();
        drainEvents();
    }
    // The list refreshes on its own when the window comes to the front; this asks for it.
    void showAutoFillTip() {
        // Turns the provider off first, then asks for its state. The answer passes through the
        // harness's scheduled work, so runAll comes before the events that show the card are
        // drained.
        h.autoFillProviderEnabled = false;
        h.list->refreshAutoFillProviderState();
        h.runAll();
        drainEvents();
    }
    void TearDown() override {
        // The windows go before the clipboard is reset. The clipboard is reached through a static
        // call and outlives the fixture, so a leftover state would carry over into the next test.
        testing::closeWindows(window);
        Clipboard::reset();
    }

    // Sets an unlocked session directly, without going through the unlock screen. The group is
    // selected before the entry so that the entry list already shows the group the entry is in.
    // Returns null if the route didn't lead to a workspace, which callers must assert.
    WorkspaceView* openWorkspace() {
        h.root->setSession(h.unlocked(reference, "fixture"));
        drainEvents();
        auto* workspace = qobject_cast<WorkspaceView*>(window->rootView()->routedContent());
        if (!workspace) return nullptr;
        h.session().setSelectedGroupID(h.session().parentGroupID(codeEntryID));
        h.session().setSelectedEntryID(codeEntryID);
        drainEvents();
        return workspace;
    }

    // Must stay above the window: members are destroyed in reverse order, and the window is built
    // on references to the harness's root, commands, scheduler and clock.
    ShellHarness h;
    std::unique_ptr<MainWindow> window;
    DatabaseReference reference;
};

// Visits the screens in the order a user would meet them and leaves each dialog before going on.
// The problems are judged once at the end, so one run lists the faults of all screens together.
TEST_F(KeyboardAndScreenReaderTest, EveryMainScreenNamesItsControlsAndLabelsItsPickers) {
    AccessibleAudit audit;
    showAutoFillTip();
    // Makes sure the card is really on screen; the walk skips hidden widgets and would otherwise
    // pass without having looked at it.
    ASSERT_TRUE(window->findChild<QWidget*>("autofill-tip")->isVisible());
    audit.walk(window.get(), "database list");

    window->rootView()->databaseList()->screen().requestNewDatabase();
    drainEvents();
    QDialog* creation = testing::findTopLevel<QDialog>("database-create");
    ASSERT_TRUE(creation);
    // Unfolds the advanced options, whose controls would be skipped as invisible while the section
    // is closed.
    creation->findChild<QCheckBox*>("database-create.advanced-disclosure")->setChecked(true);
    drainEvents();
    audit.walk(creation, "new database");
    creation->reject();
    drainEvents();

    h.root->selectDatabase(reference);
    drainEvents();
    ASSERT_TRUE(window->rootView()->routedContent()->findChild<QWidget*>("unlock"));
    audit.walk(window.get(), "unlock");

    WorkspaceView* workspace = openWorkspace();
    ASSERT_TRUE(workspace);
    // The workspace must have a detail and at least one row before it is walked, otherwise an
    // empty screen would count as a good one.
    ASSERT_TRUE(workspace->detailView()->findChild<EntryDetailView*>());
    ASSERT_TRUE(workspace->findChild<QListView*>("entry-list")->model()->rowCount() > 0);
    audit.walk(window.get(), "workspace");

    workspace->model().openEntryEditor(codeEntryID);
    drainEvents();
    auto* editor = workspace->findChild<EntryEditSheet*>();
    ASSERT_TRUE(editor && editor->isVisible());
    // The pickers of the one-time password are combo boxes, which the label rule is about, so they
    // have to be showing when the editor is walked.
    ASSERT_TRUE(editor->findChild<QWidget*>("entry-edit.totp.digits-picker")->isVisible());
    audit.walk(editor, "entry editor");
    editor->reject();
    drainEvents();

    window->showSettings();
    drainEvents();
    SettingsWindow* settings = window->settingsWindow();
    ASSERT_TRUE(settings);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(settings)->role(), QAccessible::Window)
        << "a window of its own, not a filler";
    auto* tabs = settings->findChild<QTabWidget*>("settings.tabs");
    for (int tab = 0; tab < tabs->count(); ++tab) {
        // A tab widget shows one page at a time and the audit passes over hidden ones, so each
        // page is brought to the front and walked by itself. The tab's text in the path tells
        // which page a problem is on.
        tabs->setCurrentIndex(tab);
        drainEvents();
        audit.walk(settings, "settings, " + tabs->tabText(tab));
    }

    // Guards against a hollow success: if the accessibility tree were missing or cut short, there
    // would be no problems to report either.
    EXPECT_GT(audit.visited(), 300);
    EXPECT_TRUE(audit.problems().isEmpty()) << audit.problems().join("\n").toStdString();
}

// Where the focus is on the workspace's screen.
QString workspaceRegion(QWidget* focus) {
    // Object names of the containers, each with the short word the Tab test expects. A renamed
    // container shows up as "elsewhere" in the result.
    const std::pair<const char*, const char*> regions[] = {
        {"workspace.search-field", "search"}, {"workspace.sidebar", "sidebar"}, {"entries-column", "entries"},
        {"workspace.detail", "detail"},       {"workspace.toolbar", "toolbar"},
    };
    // Climbs from the focused widget towards the window, and the nearest listed container decides.
    // A widget that is itself listed, like the search field, matches in the first round.
    for (QWidget* widget = focus; widget; widget = widget->parentWidget()) {
        for (auto [objectName, region] : regions) {
            if (widget->objectName() == objectName) return region;
        }
    }
    // Tells a focus outside the known regions, given with its object name, from no focus at all,
    // so a failed comparison shows where Tab went.
    return focus ? "elsewhere: " + focus->objectName() : QStringLiteral("nowhere");
}

TEST_F(KeyboardAndScreenReaderTest, TabFollowsTheWorkspaceFromTheSearchToTheToolbar) {
    WorkspaceView* workspace = openWorkspace();
    ASSERT_TRUE(workspace);
    // The application has a focus widget only while one of its windows is active; without this the
    // key presses below would have no target.
    window->activateWindow();
    workspace->searchField()->setFocus(Qt::OtherFocusReason);
    drainEvents();
    ASSERT_EQ(QApplication::focusWidget(), workspace->searchField());

    // Each press of the real key, until it comes back to the search field.
    QStringList regions{"search"};
    QStringList stops;
    // The limit ends the loop if Tab gets caught in a circle that leaves out the search field. The
    // assertion after the loop tells that case from a full round.
    for (int press = 0; press < 200; ++press) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        drainEvents();
        QWidget* focus = QApplication::focusWidget();
        // Leaves before recording, so the stops hold everything between two visits to the search
        // field but not the field itself. The last stop is therefore the one just before it.
        if (focus == workspace->searchField()) break;
        stops << focus->objectName();
        // Neighbouring stops in one region count once: entries, entries, detail gives "entries,
        // detail". A region entered a second time is added again, so jumping back and forth breaks
        // the expected text.
        if (regions.last() != workspaceRegion(focus)) regions << workspaceRegion(focus);
    }
    EXPECT_EQ(regions.join(", ").toStdString(), "search, sidebar, entries, detail, toolbar")
        << stops.join(", ").toStdString();
    ASSERT_TRUE(QApplication::focusWidget() == workspace->searchField()) << "round to the search field";
    const qsizetype edit = stops.indexOf("entry-detail.edit");
    ASSERT_GE(edit, 0);
    // Looks at the stop just before Edit. If that one is in the entry list, Edit is the first stop
    // of the detail.
    EXPECT_EQ(workspaceRegion(workspace->findChild<QWidget*>(stops[edit - 1])).toStdString(), "entries")
        << "the detail starts at its Edit button, above its fields";
    EXPECT_LT(stops.indexOf("lock.button"), stops.indexOf("settings.button")) << "the toolbar left to right";
    EXPECT_TRUE(stops.contains("entry.copy.password"));

    // Shift+Tab goes the same way back.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), stops.last().toStdString());
    // The other form in which the backward key can arrive: Tab with the Shift modifier instead of
    // Backtab. The press above went to the last stop, so this one must reach the one before it, at
    // size minus 2.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), stops[stops.size() - 2].toStdString());
}

TEST_F(KeyboardAndScreenReaderTest, TheDatabaseListsToolbarIsReachedByTab) {
    auto* list = window->rootView()->databaseList()->findChild<QListView*>("database.list");
    ASSERT_TRUE(list);
    window->activateWindow();
    list->setFocus(Qt::OtherFocusReason);
    QStringList stops;
    // Starts on the list and stops when the list has the focus again, or after 20 presses. What is
    // tested is that the buttons are reached, not in which order.
    for (int press = 0; press < 20; ++press) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        if (QApplication::focusWidget() == list) break;
        stops << QApplication::focusWidget()->objectName();
    }
    EXPECT_TRUE(stops.contains("database.password-generator.button")) << stops.join(", ").toStdString();
    EXPECT_TRUE(stops.contains("database.settings.button")) << stops.join(", ").toStdString();
}

TEST_F(KeyboardAndScreenReaderTest, TheEditorOpensOnTheTitleAndTheDetailNamesEachCopy) {
    WorkspaceView* workspace = openWorkspace();
    ASSERT_TRUE(workspace);
    QStringList copyNames;
    for (auto* button : workspace->detailView()->findChildren<QAbstractButton*>()) {
        if (button->objectName().startsWith("entry.copy.")) copyNames << button->accessibleName();
    }
    // findChildren follows the widget tree; sorting makes the expected text independent of how the
    // fields are laid out.
    copyNames.sort();
    EXPECT_EQ(copyNames.join(", ").toStdString(),
              "Copy Hidden, Copy One-Time Password, Copy Password, Copy Plain, Copy Username");

    workspace->model().openEntryEditor(codeEntryID);
    drainEvents();
    auto* editor = workspace->findChild<EntryEditSheet*>();
    ASSERT_TRUE(editor);
    editor->activateWindow();
    drainEvents();
    // Asks the editor for its own focus child, not the application, so the answer is about this
    // sheet whichever window is active.
    ASSERT_TRUE(editor->focusWidget());
    EXPECT_EQ(editor->focusWidget()->objectName().toStdString(), "entry-edit.title-field");
}


// What a screen reader says about a widget: its role and its name.
std::string spoken(QWidget* widget) {
    // Gives role and name in one text, such as group "Key File", so a single comparison checks
    // both. A plain QFrame would come out as "frame", the role the audit reports for boxes with
    // children.
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(widget);
    if (!node) return "nothing";
    const char* role = node->role() == QAccessible::Grouping ? "group"
                       : node->role() == QAccessible::Border ? "frame"
                       : node->role() == QAccessible::PushButton ? "button"
                                                                 : "other";
    return std::string(role) + " \"" + node->text(QAccessible::Name).toStdString() + "\"";
}

TEST_F(KeyboardAndScreenReaderTest, TheTipCardAndTheKeyFileBoxAreNamedGroups) {
    showAutoFillTip();
    auto* tip = window->findChild<QFrame*>("autofill-tip");
    ASSERT_TRUE(tip && tip->isVisible());
    EXPECT_EQ(spoken(tip), "group \"Turn On AutoFill\"");

    h.root->selectDatabase(reference);
    drainEvents();
    auto* box = window->findChild<QFrame*>("unlock.keyfile");
    ASSERT_TRUE(box && box->isVisible());
    EXPECT_EQ(spoken(box), "group \"Key File\"");
    auto* select = box->findChild<QPushButton*>("unlock.keyfile.select");
    ASSERT_TRUE(select);
    EXPECT_EQ(select->text().toStdString(), "Select") << "the button keeps its short label";
    // The spoken name says more than the visible text. A listener hears the button without seeing
    // the box around it, where "Select" alone would not say what is selected.
    EXPECT_EQ(spoken(select), "button \"Select Key File\"");
    testing::screenshot(*window, "accessibility-unlock-key-file");
}

// The Tab stops from a widget on, until one with the given name (or a round of the window).
QStringList tabStopsUntil(const QString& last, int limit = 60) {
    // The stop with the wanted name is included as the last element. If the limit runs out or the
    // focus is lost, the list ends with something else, so callers check its last element to know
    // whether the goal was reached.
    QStringList stops;
    for (int press = 0; press < limit; ++press) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        drainEvents();
        QWidget* focus = QApplication::focusWidget();
        stops << (focus ? focus->objectName() : QStringLiteral("nowhere"));
        if (!focus || focus->objectName() == last) break;
    }
    return stops;
}

TEST_F(KeyboardAndScreenReaderTest, TabLeavesTheNotesForAutoTypeDeleteAndSave) {
    WorkspaceView* workspace = openWorkspace();
    ASSERT_TRUE(workspace);
    workspace->model().openEntryEditor(codeEntryID);
    drainEvents();
    auto* editor = workspace->findChild<EntryEditSheet*>();
    ASSERT_TRUE(editor);
    editor->activateWindow();
    auto* notes = editor->findChild<QPlainTextEdit*>("entry-edit.notes-field");
    notes->setFocus(Qt::TabFocusReason);
    // Real typing, so that the editor holds a changed entry when Tab is pressed. The text is saved
    // afterwards, and a tab character put in by the first press would make the later comparison
    // fail.
    QTest::keyClicks(notes, " and more");
    drainEvents();
    const QString before = notes->toPlainText();

    const QStringList stops = tabStopsUntil("entry-edit.save");
    EXPECT_EQ(notes->toPlainText(), before) << "no tab character typed into the notes";
    ASSERT_FALSE(stops.isEmpty());
    EXPECT_NE(stops.first(), "entry-edit.notes-field");
    EXPECT_EQ(stops.last().toStdString(), "entry-edit.save") << stops.join(", ").toStdString();
    // Finds the first Auto-Type control by its prefix, since its exact name doesn't matter here.
    // Its position must be smaller than that of Delete; a missing Delete has index -1 and fails
    // the comparison as well.
    const auto autoType = std::find_if(stops.begin(), stops.end(),
                                       [](const QString& stop) { return stop.startsWith("entry-edit.auto-type."); });
    EXPECT_NE(autoType, stops.end()) << stops.join(", ").toStdString();
    EXPECT_LT(autoType - stops.begin(), stops.indexOf("entry-edit.delete")) << stops.join(", ").toStdString();
    // The focus is on Save after the run above, so one more press shows where the round begins
    // again.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), "entry-edit.title-field")
        << "round to the top, not to a tag chip rebuilt meanwhile";

    // Shift+Tab from the stop below the notes goes back into them.
    editor->findChild<QWidget*>(stops.first())->setFocus(Qt::TabFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), notes);
    // Closes the editor without saving the text typed into the notes.
    editor->reject();
    drainEvents();
}

TEST_F(KeyboardAndScreenReaderTest, TheSettingsOpenOnTheFirstControlOfTheirTab) {
    window->showSettings();
    drainEvents();
    SettingsWindow* settings = window->settingsWindow();
    ASSERT_TRUE(settings);
    settings->activateWindow();
    drainEvents();
    // Read before any key is pressed: this is where the window itself put the focus.
    QWidget* first = QApplication::focusWidget();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->objectName().toStdString(), "settings.lock-policy.picker");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(first)->relations(QAccessible::Label).size(), 1)
        << "spoken with its label";
    // The tabs themselves are one Shift+Tab away, and named.
    QTest::keyClick(first, Qt::Key_Tab, Qt::ShiftModifier);
    drainEvents();
    // One step back from the first control must be the tab bar. The cast gives null for another
    // widget, and the assertion then stops the test before the bar is used.
    auto* bar = qobject_cast<QTabBar*>(QApplication::focusWidget());
    ASSERT_TRUE(bar);
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(bar)->text(QAccessible::Name).isEmpty());
    testing::screenshot(*settings, "accessibility-settings-first-focus");
}

TEST_F(KeyboardAndScreenReaderTest, TheDatabaseListsKeysMoveTheFocusNotTheSelection) {
    // Added second and expected in the second row; the session opened further down is checked
    // against this id to prove that Return took the focused row and not the first.
    const DatabaseReference second = h.addFixture(testing::keepassxcFixture);
    h.list->reload();
    drainEvents();
    auto* list = window->rootView()->databaseList()->findChild<QListView*>("database.list");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->model()->rowCount(), 2);
    window->activateWindow();
    auto* settingsButton = window->findChild<QWidget*>("database.settings.button");
    ASSERT_TRUE(settingsButton);
    // The toolbar button is the stop before the list, so a single Tab enters the list the way a
    // user would, with the focus reason a key press brings.
    settingsButton->setFocus(Qt::TabFocusReason);
    drainEvents();

    // What a screen reader and the eye see of each row: focused, selected.
    auto rows = [list] {
        QStringList states;
        QAccessibleInterface* table = QAccessible::queryAccessibleInterface(list);
        // Puts three answers side by side for each row: focus and selection from the accessibility
        // tree, and the selection the model gives for drawing. "- | focused selected
        // drawn-selected" means nothing on row 0 and all three on row 1. Both kinds of selection
        // must agree, or the screen and the screen reader would tell different things.
        for (int row = 0; row < list->model()->rowCount(); ++row) {
            QAccessibleInterface* cell = table->child(row);
            const QModelIndex index = list->model()->index(row, 0);
            const bool drawnSelected = index.data(DatabaseListItemModel::SelectedRole).toBool();
            states << QString("%1%2%3")
                          .arg(cell->state().focused ? "focused" : "-")
                          .arg(cell->state().selected ? " selected" : "")
                          .arg(drawnSelected ? " drawn-selected" : "");
        }
        return states.join(" | ").toStdString();
    };
    // Takes a picture of one row from the viewport. Comparing pictures shows whether the focus is
    // really drawn, which the states alone cannot prove.
    auto paintedRow = [list](int row) { return list->viewport()->grab(list->visualRect(list->model()->index(row, 0))).toImage(); };

    // Nothing selected: Tab into the list shows the focus on the first row, Down goes on to the next.
    const QImage unfocused = paintedRow(0);
    QTest::keyClick(settingsButton, Qt::Key_Tab);
    drainEvents();
    ASSERT_EQ(QApplication::focusWidget(), list);
    EXPECT_EQ(rows(), "focused | -");
    EXPECT_TRUE(paintedRow(0) != unfocused) << "the focused row is drawn so";
    QTest::keyClick(list, Qt::Key_Down);
    drainEvents();
    EXPECT_EQ(rows(), "- | focused") << "a key moves the focus only";
    // Row 0 must look exactly as it did before it had the focus, so no mark stays behind when the
    // focus moves on.
    EXPECT_TRUE(paintedRow(0) == unfocused);
    testing::screenshot(*window, "accessibility-database-list-focus");

    // Return opens the focused row; it is the one selected, and Up moves the focus off it.
    QTest::keyClick(list, Qt::Key_Return);
    drainEvents();
    ASSERT_TRUE(h.root->session());
    EXPECT_EQ(h.session().databaseReference().id, second.id);
    // Puts the focus back into the list after opening, so that the next key goes there.
    list->setFocus(Qt::TabFocusReason);
    drainEvents();
    EXPECT_EQ(rows(), "- | focused selected drawn-selected");
    QTest::keyClick(list, Qt::Key_Up);
    drainEvents();
    // Focus and selection part here: the open database stays selected in row 1 while the focus
    // stands on row 0.
    EXPECT_EQ(rows(), "focused | - selected drawn-selected");

    // Back to the list with nothing open: Tab into it shows the focus on a row again.
    h.root->returnToList();
    drainEvents();
    // The list must be the same widget as before, because the two lambdas and the picture
    // comparison go on using this pointer.
    ASSERT_EQ(window->rootView()->databaseList()->findChild<QListView*>("database.list"), list);
    settingsButton->setFocus(Qt::TabFocusReason);
    QTest::keyClick(settingsButton, Qt::Key_Tab);
    drainEvents();
    ASSERT_EQ(QApplication::focusWidget(), list);
    // With the session gone no row is selected any more, and the focus starts on the first row
    // again, although it was used differently before.
    EXPECT_EQ(rows(), "focused | -");
    EXPECT_TRUE(paintedRow(0) != unfocused);
}

TEST_F(KeyboardAndScreenReaderTest, AfterCreateTheFocusIsOnTheNewEntry) {
    WorkspaceView* workspace = openWorkspace();
    ASSERT_TRUE(workspace);
    window->activateWindow();
    auto* entries = workspace->findChild<QListView*>("entry-list");
    entries->setFocus(Qt::TabFocusReason);
    drainEvents();
    QTest::keyClick(entries, Qt::Key_N, Qt::ControlModifier);
    drainEvents();
    // A guarded pointer, because the sheet may be deleted once it has saved. It then turns null,
    // and the check after saving accepts both a deleted and a hidden sheet.
    QPointer<EntryEditSheet> editor = workspace->findChild<EntryEditSheet*>();
    ASSERT_TRUE(editor && editor->isVisible());
    editor->activateWindow();
    drainEvents();
    ASSERT_EQ(QApplication::focusWidget()->objectName().toStdString(), "entry-edit.title-field");
    QTest::keyClicks(QApplication::focusWidget(), "Brand New");
    drainEvents();
    auto* create = editor->findChild<QPushButton*>("entry-edit.save");
    // The title has to be typed first; the button is expected to be enabled by then, since a
    // disabled one would ignore the key.
    ASSERT_TRUE(create && create->isEnabled());
    create->setFocus(Qt::TabFocusReason);
    QTest::keyClick(create, Qt::Key_Space);
    drainEvents();
    // Creating leaves work with the harness's scheduler. It has to run, and its events have to be
    // drained, before the sheet and the selection can be judged.
    h.runAll();
    drainEvents();
    ASSERT_TRUE(!editor || !editor->isVisible());
    // The editor was the active window until now, so the main window is made active before its
    // focus is read.
    window->activateWindow();
    drainEvents();

    // Checks the session first: the new entry must be the selected one. The focus and the row
    // shown are checked after that, since each could be wrong on its own.
    const auto created = h.session().selectedEntryID();
    ASSERT_TRUE(created);
    EXPECT_EQ(h.session().entry(*created)->title, "Brand New");
    QWidget* focus = QApplication::focusWidget();
    ASSERT_TRUE(focus) << "the focus is somewhere";
    auto* list = qobject_cast<QListView*>(focus);
    ASSERT_TRUE(list) << focus->objectName().toStdString();
    EXPECT_EQ(list->objectName().toStdString(), "entry-list");
    // Focus in the list is not enough; the current row must be the new entry, or the arrow keys
    // would go on from another place.
    EXPECT_EQ(list->currentIndex().data(Qt::DisplayRole).toString().toStdString(), "Brand New");
}

}  // namespace
}  // namespace tessaly
