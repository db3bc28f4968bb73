/*
 * Runs the real main window over the session harness and checks what the user sees: routed panes,
 * menu states, alerts, the settings and About windows, and the clipboard countdown. A test changes
 * the root model or a session, or clicks and types into widgets; drainEvents then lets the window
 * catch up, and the widgets are looked up by object name. Slow work such as unlocking or saving
 * sits in the harness until runAll, which lets a test look at the state in between. Time moves
 * only when a test advances the harness's scheduler. A few tests at the end of their topics need
 * no window and check values alone.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPropertyAnimation>
#include <QListView>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include "Tessaly/ui/foundation/QtPasteboard.hpp"
#include "Tessaly/app/views/MainWindow.hpp"
#include "Tessaly/app/views/RootView.hpp"
#include "Tessaly/app/views/StatusBar.hpp"
#include "Tessaly/model/Clipboard.hpp"
#include "Tessaly/ui/databaselist/views/DatabaseListItemModel.hpp"
#include "Tessaly/ui/databaselist/views/DatabaseListView.hpp"
#include "Tessaly/ui/passwords/views/PasswordWidgets.hpp"
#include "Tessaly/ui/enrollment/views/TOTPEnrollmentView.hpp"
#include "Tessaly/ui/settings/FeedbackMail.hpp"
#include "Tessaly/ui/settings/views/AboutPanel.hpp"
#include "Tessaly/ui/settings/views/SettingsWindow.hpp"
#include "app/AppShellTestSupport.hpp"
#include "support/QtTestSupport.hpp"
#include "support/KeepassxcCli.hpp"

namespace tessaly {
namespace {

using testing::ShellHarness;

using testing::drainEvents;
using testing::screenshot;

using testing::findTopLevel;

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The blanks around the revision are deliberate: the About test expects them trimmed, as
        // in "1.2.0 (abc123)".
        window = std::make_unique<MainWindow>(*h.root, *h.commands, h.scheduler, h.clock,
                                              BuildInfo{std::string("1.2.0"), std::string(" abc123\n")});
        window->show();
        drainEvents();
    }
    void TearDown() override {
        // The windows go first, while the models they show still exist. Clipboard is global and
        // may hold unowned pointers to this harness's clock and scheduler, so it is reset before
        // the harness is destroyed.
        testing::closeWindows(window);
        Clipboard::reset();
    }

    // Looked up afresh on each call, because a route change puts another widget in place; a
    // pointer kept from an earlier route may be stale.
    QWidget* routed() { return window->rootView()->routedContent(); }
    bool enabled(const char* id) { return window->action(id)->isEnabled(); }

    // Declared before window, so the window is destroyed first and its references into the harness
    // stay valid.
    ShellHarness h;
    std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowTest, RoutesFromTheLaunchPlaceholderToTheListAndTheSession) {
    // Until resolveInitialRoute runs, the root has decided nothing and the placeholder is shown.
    EXPECT_EQ(routed()->objectName(), "launch");
    EXPECT_TRUE(window->rootView()->statusBar()->isVisible()) << "the status bar is there from the start";
    screenshot(*window, "launch");

    h.root->resolveInitialRoute();
    drainEvents();
    EXPECT_EQ(routed()->objectName(), "split");
    EXPECT_TRUE(routed()->findChild<QWidget*>("detail.select-database"));
    screenshot(*window, "select-database");

    h.root->selectDatabase(testing::localReference());
    drainEvents();
    EXPECT_TRUE(routed()->findChild<QWidget*>("unlock"));
    EXPECT_FALSE(routed()->findChild<QPropertyAnimation*>("detail.fade")) << "a newly chosen database appears at once";
    screenshot(*window, "unlock");

    // Set by hand, the unlocking state lasts until the test replaces it, so the opening pane can
    // be examined without a real unlock running.
    h.session().setState(DatabaseViewModel::State::unlocking());
    drainEvents();
    auto* opening = routed()->findChild<QWidget*>("database.opening");
    ASSERT_TRUE(opening);
    EXPECT_TRUE(opening->findChild<QLabel*>() != nullptr);
    // The state change fades the new pane in over a quarter second, eased at both ends.
    auto* fade = opening->findChild<QPropertyAnimation*>("detail.fade", Qt::FindDirectChildrenOnly);
    // Looked up among the pane's direct children only, so an animation belonging to a nested
    // widget cannot be mistaken for the pane's own fade.
    ASSERT_TRUE(fade);
    EXPECT_EQ(fade->duration(), 250);
    EXPECT_EQ(fade->easingCurve().type(), QEasingCurve::InOutQuad);
    EXPECT_EQ(fade->startValue().toDouble(), 0.0);
    EXPECT_EQ(fade->endValue().toDouble(), 1.0);
    EXPECT_EQ(fade->propertyName(), "opacity");

    ShellHarness::installByHand(h.session());
    drainEvents();
    EXPECT_EQ(routed()->objectName(), "regular-workspace.root");
    screenshot(*window, "workspace");
}

// Sessions come and go in the right-hand pane; the list beside them, with a prompt it has
// open, stays the same widget.
TEST_F(MainWindowTest, TheListAndItsOpenPromptOutliveSessionChanges) {
    auto reference = h.addFixture(testing::keepassxcFixture);
    // The file was added behind the list's back, so the list has to read its entries again before
    // it can show or rename this one.
    h.list->reload();
    h.root->resolveInitialRoute();
    drainEvents();
    // A QPointer turns null when its widget is deleted, so the later checks prove that this very
    // list survived. A raw pointer would dangle and could even match a new widget at the same
    // address.
    QPointer<DatabaseListView> list = window->rootView()->databaseList();
    ASSERT_TRUE(list);
    list->screen().perform(DatabaseListScreenModel::MenuAction::rename, reference);
    drainEvents();
    QPointer<QDialog> prompt = findTopLevel<QDialog>("database.rename");
    ASSERT_TRUE(prompt);
    // Typed now but saved only after the session has changed, which shows that the prompt still
    // works and is not merely visible.
    prompt->findChild<QLineEdit*>("database.rename.nickname")->setText("Family");

    h.root->selectDatabase(reference);
    drainEvents();
    EXPECT_TRUE(routed()->findChild<QWidget*>("unlock")) << "the right-hand pane follows the session";
    ASSERT_TRUE(list);
    // Together with the check above, this rules out both a deleted list and a second one put in
    // its place.
    EXPECT_EQ(window->rootView()->databaseList(), list.data());
    ASSERT_TRUE(prompt) << "the prompt stays open";
    EXPECT_TRUE(prompt->isVisible());
    EXPECT_EQ(list->rows().selectedDatabaseID(), reference.id);
    screenshot(*window, "rename-prompt-over-unlock");
    prompt->findChild<QPushButton*>("database.rename.save")->click();
    drainEvents();
    EXPECT_EQ(h.list->databases().front().nickname, "Family");

    // Through the workspace and back: still the same list.
    ShellHarness::installByHand(h.session());
    drainEvents();
    EXPECT_EQ(routed()->objectName(), "regular-workspace.root");
    // Locking leaves the session selected, so the route falls back to the split view with the
    // unlock screen beside the list. Only returnToList below gives up the session and clears the
    // selected row.
    h.session().lock(true);
    drainEvents();
    EXPECT_EQ(routed()->objectName(), "split");
    EXPECT_TRUE(list && list->isVisible());
    EXPECT_TRUE(routed()->findChild<QWidget*>("unlock"));
    h.root->returnToList();
    drainEvents();
    EXPECT_EQ(window->rootView()->databaseList(), list.data());
    EXPECT_FALSE(list->rows().selectedDatabaseID());
    EXPECT_TRUE(routed()->findChild<QWidget*>("detail.select-database"));
    EXPECT_FALSE(routed()->findChild<QWidget*>("unlock"));
}

TEST_F(MainWindowTest, TheListsGeneratorButtonOpensTheGeneratorThatOnlyCopies) {
    h.root->resolveInitialRoute();
    drainEvents();
    auto* button = routed()->findChild<QToolButton*>("database.password-generator.button");
    ASSERT_TRUE(button);
    button->click();
    drainEvents();
    // The object name alone would also match another dialog of that name; the cast makes sure it
    // is the real generator. It gives null for a missing dialog too, so one assertion covers both.
    auto* sheet = dynamic_cast<PasswordGeneratorSheet*>(findTopLevel<QDialog>("password-generator"));
    ASSERT_TRUE(sheet) << "the generator itself, not a stand-in";
    EXPECT_TRUE(sheet->isModal());
    // Opened from the list there is no password field to fill, so the model has no use action and
    // the sheet must not create the button for it.
    EXPECT_FALSE(sheet->model().hasUse());
    EXPECT_FALSE(sheet->findChild<QPushButton*>("password-generator.use"));
    EXPECT_FALSE(sheet->model().generatedPassword().empty());
    screenshot(*sheet, "list-password-generator");
    sheet->findChild<QPushButton*>("password-generator.close")->click();
    drainEvents();
    EXPECT_FALSE(findTopLevel<QDialog>("password-generator"));
    // The flag on the list's model has to drop together with the sheet, so that the model does not
    // go on claiming an open generator.
    EXPECT_FALSE(window->rootView()->databaseList()->screen().showPasswordGenerator());
}

// The unlock screen in place: a wrong password shows the card, the right one and Return open
// the workspace, and the typed password leaves with the screen.
TEST_F(MainWindowTest, TheUnlockScreenTakesTheMasterPassword) {
    h.root->resolveInitialRoute();
    auto reference = h.addFixture(testing::keepassxcFixture);
    h.root->selectDatabase(reference);
    drainEvents();
    auto* field = routed()->findChild<QLineEdit*>("unlock.password.field");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    // Checked before runAll, so even an attempt that had only just begun would show as a state
    // other than locked.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(h.session().state().kind, DatabaseViewModel::State::Kind::locked) << "nothing typed, nothing tried";
    QTest::keyClicks(field, "wrong");
    QTest::keyClick(field, Qt::Key_Return);
    // The attempt waits in the harness: runAll carries it out, and draining the events afterwards
    // lets the window show its result.
    h.runAll();
    drainEvents();
    drainEvents();
    auto* card = routed()->findChild<QWidget*>("unlock.error.card");
    ASSERT_TRUE(card);
    auto* title = card->findChild<QLabel*>("unlock.error.title");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text(), "Couldn't Unlock Database");
    // Fetched again because the failed attempt replaced the unlock screen; the earlier pointer
    // belongs to the old one.
    field = routed()->findChild<QLineEdit*>("unlock.password.field");
    ASSERT_TRUE(field);
    EXPECT_TRUE(field->text().isEmpty()) << "a new screen after the attempt";
    QTest::keyClicks(field, "fixture");
    QTest::keyClick(field, Qt::Key_Return);
    h.runAll();
    drainEvents();
    EXPECT_EQ(h.session().state().kind, DatabaseViewModel::State::Kind::unlocked);
    EXPECT_EQ(routed()->objectName(), "regular-workspace.root");
}

// Walks one window through four situations: no session, locked, unlocked and read-only. The same
// actions are checked again at each step, so they have to be updated on every change and not just
// when the window is built.
TEST_F(MainWindowTest, MenuItemsFollowTheSessionKind) {
    h.root->resolveInitialRoute();
    drainEvents();
    // No session.
    for (const char* id : {"menu.file.new-database", "menu.file.open-database", "menu.file.close-window",
                           "menu.help.about", "menu.file.settings", "menu.file.quit"}) {
        EXPECT_TRUE(enabled(id)) << id;
    }
    for (const char* id : {"menu.file.save", "menu.file.close-database", "menu.file.new-entry", "menu.file.new-group",
                           "menu.edit.copy-username", "menu.edit.find", "menu.database.lock", "menu.edit.delete"}) {
        EXPECT_FALSE(enabled(id)) << id;
    }
    // With nothing selected the label is the plain one. It changes to "Delete Permanently" further
    // down, where the selected entry already lies in the recycle bin.
    EXPECT_EQ(window->action("menu.edit.delete")->text(), "Delete");
    EXPECT_EQ(window->action("menu.file.settings")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_EQ(window->action("menu.file.quit")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

    // Locked.
    h.root->selectDatabase(testing::localReference());
    drainEvents();
    EXPECT_TRUE(enabled("menu.file.new-database"));
    EXPECT_TRUE(enabled("menu.file.close-database"));
    EXPECT_FALSE(enabled("menu.database.lock"));

    // Unlocked, an entry in the recycle bin selected.
    ShellHarness::installByHand(h.session());
    h.session().setSelectedEntryID(testing::sessionUuid(30));
    drainEvents();
    // Creating a database is offered with no session or a locked one, but not while one is
    // unlocked.
    EXPECT_FALSE(enabled("menu.file.new-database"));
    EXPECT_TRUE(enabled("menu.database.lock"));
    EXPECT_TRUE(enabled("menu.file.new-entry"));
    EXPECT_TRUE(enabled("menu.edit.find"));
    EXPECT_FALSE(enabled("menu.file.save")) << "nothing to save";
    EXPECT_EQ(window->action("menu.edit.delete")->text(), "Delete Permanently");

    // Read-only: editing commands go, Lock and Find stay.
    auto reference = h.session().databaseReference();
    // The reference is a copy, so the flag reaches the session only through setDatabaseReference,
    // which must also make the menus update.
    reference.isReadOnly = true;
    h.session().setDatabaseReference(reference);
    drainEvents();
    EXPECT_FALSE(enabled("menu.file.new-entry"));
    EXPECT_FALSE(enabled("menu.file.new-group"));
    EXPECT_TRUE(enabled("menu.database.lock"));

    // The Lock shortcut locks the session.
    window->activateWindow();
    drainEvents();
    // Qt matches a window's shortcuts only while that window is active, hence the activation and
    // the drained events before the key. The session has no edits, so the lock is immediate and
    // asks nothing.
    QTest::keyClick(window.get(), Qt::Key_L, Qt::ControlModifier);
    drainEvents();
    EXPECT_EQ(h.session().state().kind, DatabaseViewModel::State::Kind::locked);
    EXPECT_FALSE(enabled("menu.database.lock"));
}

TEST_F(MainWindowTest, ALinkWhileLockedShowsTheUnlockAlertWithItsExactText) {
    h.root->resolveInitialRoute();
    // No database is selected at all here, which counts the same as a locked one: there is nowhere
    // to put the code yet.
    h.root->handleOpenURL("otpauth://totp/Example:alice?secret=JBFHX9CSUMMI2IFV&issuer=Example");
    drainEvents();
    auto* alert = findTopLevel<QMessageBox>("totp-enrollment-alert");
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert->text(), "Unlock a Database");
    EXPECT_EQ(alert->informativeText(), "Open and unlock a database, and Calvento will then add the verification code.");
    ASSERT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(alert->buttons().front()->text(), "OK");
    screenshot(*alert, "unlock-a-database-alert");
    QTest::mouseClick(alert->buttons().front(), Qt::LeftButton);
    drainEvents();
    // Clicking OK has to clear the alert in the root model as well as close the box; otherwise the
    // model and the screen would disagree.
    EXPECT_FALSE(h.root->totpEnrollmentAlert());
}

// The settings window acts on the open session: a new sort order and direction reach it
// at once, and a new auto-lock timeout re-arms its inactivity timer.
TEST_F(MainWindowTest, SettingsChangesReachTheOpenSession) {
    h.root->resolveInitialRoute();
    auto reference = h.addFixture(testing::keepassxcFixture);
    h.root->selectDatabase(reference);
    drainEvents();
    // A real unlock with the typed password, since the inactivity timer checked below belongs to
    // an unlocked session.
    auto* field = routed()->findChild<QLineEdit*>("unlock.password.field");
    ASSERT_TRUE(field);
    QTest::keyClicks(field, "fixture");
    QTest::keyClick(field, Qt::Key_Return);
    h.runAll();
    drainEvents();
    ASSERT_EQ(h.session().state().kind, DatabaseViewModel::State::Kind::unlocked);
    window->showSettings();
    drainEvents();
    auto* settings = window->settingsWindow();
    ASSERT_TRUE(settings);
    // No events are drained between these setters and the checks, so the change has to reach the
    // session within the call itself.
    settings->model().setSortOrder(DatabaseViewModel::SortOrder::modifiedDate);
    settings->model().setSortAscending(false);
    EXPECT_EQ(h.session().sortOrder(), DatabaseViewModel::SortOrder::modifiedDate);
    EXPECT_FALSE(h.session().sortAscending());
    // The harness's session reads the timeout through its own hook; the window only re-arms.
    h.autoLock = SettingsService::AutoLockTimeout::fiveMinutes;
    // Does two things: it stores the setting and makes the session compute its deadline anew. The
    // harness's clock does not run by itself, so the deadline is exactly five minutes, 300
    // seconds, after now.
    settings->model().setAutoLockTimeout(SettingsService::AutoLockTimeout::fiveMinutes);
    EXPECT_EQ(SettingsService::autoLockTimeout(), SettingsService::AutoLockTimeout::fiveMinutes);
    ASSERT_TRUE(h.session().inactivityDeadline());
    EXPECT_EQ(h.session().inactivityDeadline()->secondsSinceReferenceDate,
              h.clock.now().secondsSinceReferenceDate + 300)
        << "re-armed at once";
    settings->close();
}

// A link while a database is unlocked: the destination takes that database's tree; this one
// was opened from a KDBX 3.1 file, so it explains that the code cannot be added although
// the reference is not marked read-only. Cancel ends the enrollment.
TEST_F(MainWindowTest, ALinkWhileUnlockedShowsTheDestinationOverTheOpenDatabase) {
    h.root->resolveInitialRoute();
    auto reference = h.addFixture(testing::keepassxcFixture);
    h.root->selectDatabase(reference);
    drainEvents();
    auto* field = routed()->findChild<QLineEdit*>("unlock.password.field");
    ASSERT_TRUE(field);
    QTest::keyClicks(field, "fixture");
    QTest::keyClick(field, Qt::Key_Return);
    h.runAll();
    drainEvents();
    ASSERT_EQ(h.session().state().kind, DatabaseViewModel::State::Kind::unlocked);
    h.root->handleOpenURL("otpauth://totp/Example:alice?secret=JBFHX9CSUMMI2IFV&issuer=Example");
    drainEvents();
    drainEvents();
    auto* sheet = findTopLevel<TOTPEnrollmentView>("totp-enrollment");
    // The view may sit inside another window and so not be a top-level one. The fallback searches
    // all widgets for a visible one of that name, and qobject_cast leaves null if its class is
    // different.
    if (!sheet) {
        for (QWidget* widget : QApplication::allWidgets()) {
            if (widget->objectName() == "totp-enrollment" && widget->isVisible()) sheet = qobject_cast<TOTPEnrollmentView*>(widget);
        }
    }
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->model().summaryTitle(), "Example");
    EXPECT_FALSE(sheet->model().entryCandidates().empty()) << "the open database's entries";
    // The two answers differ on purpose: the reference says the user may write, while the
    // destination also takes the file's format into account.
    EXPECT_FALSE(h.session().databaseReference().isReadOnly);
    EXPECT_TRUE(sheet->destination().isReadOnly());
    EXPECT_TRUE(sheet->findChild<QLabel*>("totp-enroll.read-only"));
    // Candidates exist in the model, as checked above, but a read-only destination shows the
    // explanation in place of the list.
    EXPECT_FALSE(sheet->entryList()) << "no list to choose from";
    screenshot(*sheet, "totp-enrollment-destination");
    sheet->findChild<QPushButton*>("totp-enroll.cancel")->click();
    drainEvents();
    drainEvents();
    // Cancel has to end the enrollment in the root model too, not only hide the sheet.
    EXPECT_FALSE(h.root->presentedTOTPEnrollment());
}

TEST_F(MainWindowTest, AFailedOpenShowsCouldntOpenDatabase) {
    h.root->resolveInitialRoute();
    // A plain file path goes through the same entry point as a link. The file does not exist, so
    // opening it fails and the root reports it through the alert.
    h.root->handleOpenURL((h.root_folder() / "user" / "missing.kdbx").string());
    drainEvents();
    auto* alert = findTopLevel<QMessageBox>("open-failure-alert");
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), "Couldn\u2019t Open Database");
    EXPECT_FALSE(alert->informativeText().isEmpty());
}

TEST_F(MainWindowTest, TheClipboardCountdownTicksOncePerSecondWithoutRebuildingAndThenGoes) {
    auto pasteboard = std::make_shared<QtPasteboard>();
    // Clipboard wants shared ownership, but the clock and the scheduler are members of the
    // harness. The empty deleters keep the shared pointers from destroying them.
    auto clock = std::shared_ptr<const Clock>(&h.clock, [](const Clock*) {});
    auto scheduler = std::shared_ptr<Scheduler>(&h.scheduler, [](Scheduler*) {});
    // The timeout is fixed at ten seconds here, so the numbers below do not depend on stored
    // settings.
    Clipboard::configure({pasteboard, scheduler, clock, [] { return SettingsService::ClipboardTimeout::tenSeconds; }});
    StatusBar* bar = window->rootView()->statusBar();
    EXPECT_FALSE(bar->countdownGroup()->isVisible());
    EXPECT_EQ(bar->height(), 22);

    Clipboard::copy("s3cret");
    drainEvents();
    // Kept to compare with the label after the tick: the text must change in place, without the
    // label being built anew.
    QLabel* timer = bar->timerLabel();
    ASSERT_TRUE(bar->countdownGroup()->isVisible());
    EXPECT_EQ(timer->text(), "0:10");
    EXPECT_DOUBLE_EQ(bar->bar()->fraction(), 1.0);
    EXPECT_EQ(bar->countdownGroup()->toolTip(), "Time until the copied value is cleared from the clipboard");
    screenshot(*window, "clipboard-countdown");

    // One second of ten has gone: 9 seconds remain, shown as "0:09", and the bar stands at 9 / 10
    // = 0.9.
    h.scheduler.advance(1.0);
    drainEvents();
    EXPECT_EQ(bar->timerLabel(), timer) << "the same label, only its text changes";
    EXPECT_EQ(timer->text(), "0:09");
    EXPECT_NEAR(bar->bar()->fraction(), 0.9, 1e-9);

    // 1 + 9 reaches the full ten seconds, at which point the countdown must disappear and not stay
    // at "0:00".
    h.scheduler.advance(9.0);
    drainEvents();
    EXPECT_FALSE(bar->countdownGroup()->isVisible());
}

TEST_F(MainWindowTest, ClosingTheLastWindowWithUnsavedEditsAsksFirst) {
    h.root->resolveInitialRoute();
    h.openUnlocked();
    // The new group is an unsaved edit, and that is what makes the close below ask before it goes
    // ahead.
    h.session().createGroup("New", testing::sessionUuid(1));
    drainEvents();
    // The window refuses this close and shows the question; it closes later only if the answer
    // allows it.
    window->close();
    drainEvents();
    EXPECT_TRUE(window->isVisible());
    auto* alert = findTopLevel<QMessageBox>("window-close-alert");
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), "Save your changes before closing?");
    EXPECT_EQ(alert->informativeText(), "Your changes haven\u2019t been saved to this database yet. Closing this "
                                        "window locks the database and discards them.");
    ASSERT_EQ(alert->buttons().size(), 3);
    auto* save = alert->findChild<QAbstractButton*>("window-close-alert.save");
    auto* cancel = alert->findChild<QAbstractButton*>("window-close-alert.cancel");
    auto* discard = alert->findChild<QAbstractButton*>("window-close-alert.discard");
    ASSERT_TRUE(save && cancel && discard);
    EXPECT_EQ(save->text(), "Save");
    EXPECT_EQ(cancel->text(), "Cancel");
    EXPECT_EQ(discard->text(), "Don\u2019t Save");
    EXPECT_EQ(discard->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_D));
    screenshot(*alert, "window-close-alert");
    // Cancel must undo the close request without touching the edits: the window stays, no close is
    // pending and the draft still has its changes.
    QTest::mouseClick(cancel, Qt::LeftButton);
    drainEvents();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(h.session().isWindowClosePending());
    EXPECT_TRUE(h.session().draft()->hasUnsavedChanges());

    // Ctrl+W closes the window through the same question; "Don’t Save" locks, then closes.
    window->activateWindow();
    drainEvents();
    QTest::keyClick(window.get(), Qt::Key_W, Qt::ControlModifier);
    drainEvents();
    // Searched for again because the second close raises its own alert; the first one was
    // answered.
    alert = findTopLevel<QMessageBox>("window-close-alert");
    ASSERT_TRUE(alert);
    EXPECT_EQ(window->action("menu.file.close-window")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_W));
    QTest::mouseClick(alert->findChild<QAbstractButton*>("window-close-alert.discard"), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(h.session().state().kind, DatabaseViewModel::State::Kind::locked);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(MainWindowTest, SaveWritesTheFileThenLocksAndCloses) {
    h.root->resolveInitialRoute();
    auto reference = h.addFixture("keepassxc-made/KeepassxcImported.kdbx");
    auto file = h.root_folder() / "user" / "KeepassxcImported.kdbx";
    // Opened from the real file with its password, unlike the sessions installed by hand, because
    // the save has to write a file that can be read back.
    h.root->setSession(h.unlocked(reference, "fixture"));
    auto& session = h.session();
    ASSERT_EQ(session.state().kind, DatabaseViewModel::State::Kind::unlocked);
    session.createGroup("Saved On Close", *session.topLevelGroupID());
    drainEvents();
    window->close();
    drainEvents();
    auto* alert = findTopLevel<QMessageBox>("window-close-alert");
    ASSERT_TRUE(alert);
    QTest::mouseClick(alert->findChild<QAbstractButton*>("window-close-alert.save"), Qt::LeftButton);
    drainEvents();
    // The save has only been queued. Closing now would let the window go before anyone knows
    // whether the write succeeded.
    EXPECT_TRUE(window->isVisible()) << "open while the file is written";
    h.runAll();
    drainEvents();
    // After a good save the session locks and the window follows, so no unlocked database is left
    // without a window.
    EXPECT_EQ(session.state().kind, DatabaseViewModel::State::Kind::locked);
    EXPECT_FALSE(session.saveError());
    EXPECT_FALSE(window->isVisible());
    // An independent program reads the file back, when it is installed; without it the test ends
    // with the checks above. The password goes in on standard input, and groups are listed with a
    // trailing slash, hence "Saved On Close/".
    if (testing::hasKeepassxcCli()) {
        auto listing = testing::keepassxcCli("fixture\n", "ls -q " + testing::shellQuoted(file.string()));
        ASSERT_TRUE(listing);
        EXPECT_NE(listing->find("Saved On Close/"), std::string::npos) << *listing;
    }
}

TEST_F(MainWindowTest, AFailedSaveKeepsTheWindowWithTheErrorAndALockStillToDecide) {
    h.root->resolveInitialRoute();
    auto reference = h.addFixture("keepassxc-made/KeepassxcImported.kdbx");
    h.root->setSession(h.unlocked(reference, "fixture"));
    auto& session = h.session();
    session.createGroup("Lost?", *session.topLevelGroupID());
    // A folder where the file must be: the write fails.
    std::filesystem::remove_all(h.root_folder() / "user");
    // A folder in the way stops the write even when the tests run as root, whom missing write
    // permission would not stop.
    std::filesystem::create_directories(h.root_folder() / "user" / "KeepassxcImported.kdbx");
    window->close();
    drainEvents();
    auto* alert = findTopLevel<QMessageBox>("window-close-alert");
    ASSERT_TRUE(alert);
    QTest::mouseClick(alert->findChild<QAbstractButton*>("window-close-alert.save"), Qt::LeftButton);
    h.runAll();
    drainEvents();
    EXPECT_TRUE(window->isVisible());
    // After the failure the database stays unlocked with its edits, since locking now would lose
    // the only copy of them.
    EXPECT_TRUE(session.saveError());
    EXPECT_EQ(session.state().kind, DatabaseViewModel::State::Kind::unlocked);
    ASSERT_TRUE(session.pendingLockRequest()) << "the user can still lock, and so close";
    // With the draft gone nothing holds the lock back. The close the user asked for is still
    // waiting, so the lock also closes the window without another call to close.
    session.discardDraft();
    session.lock(true);
    drainEvents();
    EXPECT_FALSE(window->isVisible());
}

TEST_F(MainWindowTest, AReadOnlyDatabaseOffersNoSaveAndAClosedBoxKeepsTheWindow) {
    h.root->resolveInitialRoute();
    auto reference = testing::localReference();
    reference.isReadOnly = true;
    h.openUnlocked(reference);
    // The read-only mark does not keep the session from holding a draft, so closing still has
    // something to ask about; it just cannot offer to save it.
    h.session().createGroup("New", testing::sessionUuid(1));
    window->close();
    drainEvents();
    auto* alert = findTopLevel<QMessageBox>("window-close-alert");
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), "Discard changes?");
    // Cancel and discard remain. The save button must be absent altogether, not merely disabled.
    EXPECT_EQ(alert->buttons().size(), 2);
    EXPECT_FALSE(alert->findChild<QAbstractButton*>("window-close-alert.save"));
    alert->done(QMessageBox::NoButton);  // closed by the window manager: counts as Cancel
    drainEvents();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(h.session().isWindowClosePending());
    // The callback has to go along with the pending flag; one left behind could let a later lock
    // close a window the user chose to keep.
    EXPECT_FALSE(h.session().onWindowCloseGranted);
}

TEST(CountdownValues, FractionAndTextAtTheEdges) {
    // Starts at 1000 and lasts 30 seconds. At 1015 there are 15 of 30 left, which is 0.5; at 1040
    // the end is 10 seconds past, and the result is held at 0 instead of going negative.
    DateInterval interval{Date{1000}, 30};
    EXPECT_DOUBLE_EQ(remainingFraction(interval, Date{1000}), 1.0);
    EXPECT_DOUBLE_EQ(remainingFraction(interval, Date{1015}), 0.5);
    EXPECT_DOUBLE_EQ(remainingFraction(interval, Date{1040}), 0.0) << "already past";
    EXPECT_DOUBLE_EQ(remainingFraction(DateInterval{Date{1000}, 0}, Date{1000}), 0.0) << "no division by zero";
    EXPECT_EQ(countdownText(interval, Date{1000}), "0:30");
    EXPECT_EQ(countdownText(interval, Date{1040}), "0:00");
    // Hours appear only when there are some: 30 seconds read "0:30", while 3600 seconds read
    // "1:00:00".
    EXPECT_EQ(countdownText(DateInterval{Date{0}, 3600}, Date{0}), "1:00:00");
}

TEST_F(MainWindowTest, AboutShowsVersionTrimmedRevisionAndTheLicenceText) {
    // Set away from the screen's left edge, so a panel centred over the window can be told apart
    // from one left at the corner.
    window->setGeometry(100, 40, 700, 500);
    // Alt+H opens Help; the arrow keys and Return choose the item.
    QTest::keyClick(window.get(), Qt::Key_H, Qt::AltModifier);
    drainEvents();
    testing::chooseInOpenMenu(window->action("menu.help.about"));
    drainEvents();
    // A window of its own, not the settings.
    auto* panel = findTopLevel<AboutPanel>("about-panel");
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel, window->aboutPanel());
    EXPECT_TRUE(panel->isWindow());
    EXPECT_TRUE(panel->isVisible());
    // About and the settings both show version details, so this makes sure the menu item opened
    // only the panel.
    EXPECT_FALSE(findTopLevel<SettingsWindow>("settings-window"));
    EXPECT_EQ(panel->windowTitle(), "About Calvento");
    EXPECT_EQ(panel->findChild<QLabel*>("about-panel.name")->text(), "Calvento");
    EXPECT_EQ(panel->versionLabel()->text(), "Version 1.2.0 (abc123)");
    EXPECT_FALSE(panel->findChild<QLabel*>("about-panel.icon")->pixmap().isNull()) << "the program's icon";
    EXPECT_TRUE(panel->creditsLabel()->text().endsWith(
        "\n\nOpen-source components and their licenses are listed in Settings \u203A About \u203A Acknowledgments."));
    const QRect free = window->screen()->availableGeometry();
    EXPECT_TRUE(free.contains(panel->frameGeometry())) << "on the screen";
    EXPECT_GT(panel->x(), free.left()) << "centred over the window, not at the screen's corner";
    screenshot(*panel, "about-panel");
    // Asked for again while the panel is open: it must come forward and not get a twin. The loop
    // counts visible panels by name to prove it.
    window->showAbout();
    drainEvents();
    int panels = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == "about-panel" && widget->isVisible()) ++panels;
    }
    EXPECT_EQ(panels, 1) << "the one panel, raised";
    panel->close();
    drainEvents();

    // Opens the settings window directly on the licence page of its About tab, which is index 1 of
    // the stack checked below.
    window->showLicense();
    drainEvents();
    auto* settings = findTopLevel<SettingsWindow>("settings-window");
    ASSERT_TRUE(settings);
    // Centred over the main window, kept on the screen; not at the screen's left edge.
    const int centred = window->frameGeometry().center().x() - settings->width() / 2;
    // QRect's right() is left + width - 1, so the 1 is added back to get the largest x that still
    // fits. For an unframed main window at x 100 and 700 wide the centre is 449, so a settings
    // window 600 wide belongs at 149. std::clamp needs its lower bound not above the upper, so the
    // window may not be wider than the free area. One pixel of rounding is allowed.
    EXPECT_NEAR(settings->x(), std::clamp(centred, free.left(), free.right() + 1 - settings->width()), 1);
    EXPECT_GT(settings->x(), free.left());
    EXPECT_EQ(settings->windowModality(), Qt::NonModal);
    EXPECT_EQ(settings->tabs()->currentIndex(), int(ui::SettingsTab::about));
    EXPECT_EQ(settings->findChild<QLabel*>("settings.about.version")->text(), "1.2.0 (abc123)");
    screenshot(*settings, "about");
    EXPECT_EQ(settings->aboutStack()->currentIndex(), 1);
    EXPECT_EQ(settings->findChild<QLabel*>("license.header")->text(), "GNU General Public License v3.0");
    QString text = settings->findChild<QPlainTextEdit*>("license.text")->toPlainText();
    EXPECT_TRUE(text.contains("GNU GENERAL PUBLIC LICENSE")) << "the LICENSE resource, not the fallback";
    EXPECT_TRUE(text.contains("Version 3, 29 June 2007"));

    // Ctrl+, again: the same window, on the tab it was left at.
    window->activateWindow();
    drainEvents();
    QTest::keyClick(window.get(), Qt::Key_Comma, Qt::ControlModifier);
    drainEvents();
    // Hidden windows are counted too, so a second one that was created but not shown would also
    // fail the test.
    int windows = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == "settings-window") ++windows;
    }
    EXPECT_EQ(windows, 1);

    // Closed, it goes; the next one reads what was changed elsewhere meanwhile.
    QPointer<SettingsWindow> closed = settings;
    settings->close();
    drainEvents();
    // A closed window deletes itself through a deferred event, which ordinary event processing may
    // leave queued. Sending it explicitly makes the deletion certain before the pointer is
    // checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(closed);
    // Written straight to the stored defaults, past any settings model. The next window can show
    // it only if it builds a new model that reads the store.
    SettingsService::standardDefaults()->set(SettingsService::Keys::sortOrder, std::string("Date Created"));
    window->showSettings();
    drainEvents();
    ASSERT_TRUE(window->settingsWindow());
    EXPECT_EQ(window->settingsWindow()->model().sortOrder(), DatabaseViewModel::SortOrder::createdDate);
    window->settingsWindow()->close();
}

// The panel shows a build version only when the revision is not blank; the settings' line
// names "dev" instead.
TEST(AboutValues, BlankRevisionShowsNoBuildVersionInThePanel) {
    // A missing revision and one made only of white space must give the same result: no
    // parentheses at all.
    for (const std::optional<std::string>& revision : {std::optional<std::string>(), std::optional<std::string>(" \n\t")}) {
        AboutPanel panel(std::string("2.0"), revision, QIcon());
        EXPECT_EQ(panel.versionLabel()->text(), "Version 2.0");
    }
    // The reverse case: without a version an en dash takes its place, and the revision is still
    // shown.
    AboutPanel unknown(std::nullopt, std::string("f00d"), QIcon());
    EXPECT_EQ(unknown.versionLabel()->text(), "Version \u2013 (f00d)");
    EXPECT_EQ(ui::About::bundleVersionText(std::string_view("2.0"), std::string_view(" \n\t")), "2.0 (dev)");
}

// tr() looks texts up under the class's own name, which lupdate extracts them by: a class
// without its own meta-object would look them up under its Qt base class.
TEST(TranslationContexts, EveryShellViewClassHasItsOwn) {
    // staticMetaObject is inherited, so a class lacking Q_OBJECT would report its Qt base class
    // here. Being static, it needs no window, and the name it gives includes the namespace.
    EXPECT_STREQ(MainWindow::staticMetaObject.className(), "tessaly::MainWindow");
    EXPECT_STREQ(RootView::staticMetaObject.className(), "tessaly::RootView");
}

}  // namespace
}  // namespace tessaly
