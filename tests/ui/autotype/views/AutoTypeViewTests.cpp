/*
 * Drives the Auto-Type widgets with synthetic key, mouse and window events and compares what they
 * show with what arrives in recording fakes. The entry action runs against a session and a
 * coordinator. The picker tests close a loop: the hotkey reaches the view model, which shows or
 * closes the panel, and keys pressed in the panel change the view model. The settings tests share
 * one defaults store, so what one section writes the next one reads. Widgets settle through the
 * event loop, which is why events are drained between an action and the checks that depend on it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/autotype/AutoTypeHotkey.hpp"
#include "Tessaly/model/SettingsService.hpp"
#include "Tessaly/ui/autotype/views/AutoTypeEditViews.hpp"
#include "Tessaly/ui/autotype/views/AutoTypePickerPanel.hpp"
#include "Tessaly/ui/autotype/views/AutoTypeSettings.hpp"
#include "Tessaly/ui/autotype/views/AutoTypeViews.hpp"
#include "support/QtTestSupport.hpp"
#include "autotype/AutoTypeTestSupport.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly {
namespace {

using testing::drainEvents;
using testing::screenshot;

using testing::unowned;

// A permission whose answers the test sets and whose calls it counts. The three flags are
// independent, so a desktop that can ask but is refused is simply requestable with grantOnRequest
// left false.
class CountingPermission final : public AutoTypePermissionProviding {
public:
    bool isGranted() override { return granted; }
    bool canRequest() override { return requestable; }
    bool requestAccess() override {
        ++requests;
        // The answer overwrites the flag in both directions: with grantOnRequest false, a
        // permission that was granted before would be false after a request.
        granted = grantOnRequest;
        return granted;
    }
    void openSettings() override { ++settingsOpened; }
    bool granted = false;
    bool requestable = false;
    bool grantOnRequest = false;
    int requests = 0;
    int settingsOpened = 0;
};

// Builds a coordinator over the harness's queue, workers and scheduler. The harness keeps owning
// those three, so h is declared first: members are destroyed in reverse order and the coordinator
// is gone before them.
struct EntryActionView : ::testing::Test {
    testing::SessionHarness h;
    std::shared_ptr<CountingPermission> permission = std::make_shared<CountingPermission>();
    std::shared_ptr<testing::FakeWorkspace> workspace = std::make_shared<testing::FakeWorkspace>();
    std::shared_ptr<AutoTypeCoordinator> coordinator;

    void SetUp() override {
        AutoTypeCoordinator::Environment environment;
        environment.permission = permission;
        environment.workspace = workspace;
        environment.poster = std::make_shared<testing::RecordingPoster>();
        // Reports the failure as dismissed at once, so a failing run continues without a dialog to
        // close.
        environment.presentFailure = [](const AutoTypeFailure&, std::function<void()> done) { done(); };
        environment.mainQueue = unowned<MainQueue>(h.mainQueue);
        environment.workers = unowned<WorkerPool>(h.workers);
        environment.scheduler = unowned<Scheduler>(h.scheduler);
        coordinator = AutoTypeCoordinator::make(std::move(environment));
    }
};

// Two actions for the same entry and session differ in their coordinator: the toolbar's has one,
// the menu's has none. After the unlock only the first appears, which shows that visibility needs
// both an unlocked session and a coordinator.
TEST_F(EntryActionView, FollowsTheSessionAndTheRunAndAsksForPermission) {
    QObject owner;
    auto session = h.make();
    const Uuid work = testing::sessionUuid(20);
    auto* toolbar = makeAutoTypeEntryAction(&owner, work, session, AutoTypeEntryAction::Placement::toolbar, coordinator);
    auto* menu = makeAutoTypeEntryAction(&owner, work, session, AutoTypeEntryAction::Placement::contextMenu, nullptr);
    EXPECT_FALSE(toolbar->isVisible()) << "locked";
    EXPECT_FALSE(menu->isVisible()) << "no coordinator";

    testing::SessionHarness::installByHand(*session);
    drainEvents();
    EXPECT_TRUE(toolbar->isVisible());
    EXPECT_TRUE(toolbar->isEnabled());
    EXPECT_EQ(toolbar->objectName(), "entry-detail.auto-type");
    EXPECT_EQ(toolbar->text(), "Perform Auto-Type");
    EXPECT_EQ(toolbar->toolTip(), "Perform Auto-Type");
    EXPECT_FALSE(menu->isVisible());

    // Without permission the press raises the sheet's flag and types nothing.
    toolbar->trigger();
    // The harness's queued work has to run before the flags are read, otherwise the checks would
    // see the state before the press took effect.
    h.runAll();
    EXPECT_TRUE(coordinator->isShowingPermissionPrompt());
    EXPECT_FALSE(coordinator->isRunning());

    // Locking has to take the action away again, not just disable it, so the check is on
    // visibility.
    session->lock(true);
    h.runAll();
    drainEvents();
    EXPECT_FALSE(toolbar->isVisible());
}

// Where the desktop has nothing to request (an X11 desktop without XTEST, Wayland) the sheet
// explains and only closes; where it has, the request buttons reach the desktop.
TEST_F(EntryActionView, PermissionSheetButtons) {
    struct Case {
        bool requestable;
        const char* press;  // a button, or a key
        int requests;
        int settings;
        int result;
    };
    // Return follows the default button, so its outcome depends on the desktop: it requests access
    // where that is possible and otherwise presses Close. Accepted means that a request was made,
    // not that it succeeded: grantOnRequest stays false in these rows, yet the two requesting ones
    // end as Accepted.
    const std::vector<Case> cases{
        {false, "return", 0, 0, QDialog::Rejected},
        {false, "escape", 0, 0, QDialog::Rejected},
        {false, "auto-type-permission.cancel", 0, 0, QDialog::Rejected},
        {true, "return", 1, 0, QDialog::Accepted},
        {true, "escape", 0, 0, QDialog::Rejected},
        {true, "auto-type-permission.open-settings", 0, 1, QDialog::Rejected},
        {true, "auto-type-permission.cancel", 0, 0, QDialog::Rejected},
        {true, "auto-type-permission.grant", 1, 0, QDialog::Accepted},
    };
    // Each row gets its own permission, parent and sheet, so the counters start at zero and no
    // focus or result carries over from the row before.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.press) + (c.requestable ? " with a request" : " without a request"));
        auto counting = std::make_shared<CountingPermission>();
        counting->requestable = c.requestable;
        QWidget parent;
        parent.show();
        auto* sheet = new AutoTypePermissionView(counting, &parent);
        // An empty optional tells "never finished" from a result. Rejected is 0, so a plain int
        // starting at 0 would let a sheet that was merely hidden pass the rejecting rows.
        std::optional<int> finished;
        QObject::connect(sheet, &QDialog::finished, [&](int result) { finished = result; });
        fitSheet(*sheet);  // as openSheet sizes it
        sheet->open();
        drainEvents();

        auto* dismiss = sheet->findChild<QPushButton*>("auto-type-permission.cancel");
        auto* grant = sheet->findChild<QPushButton*>("auto-type-permission.grant");
        auto* openSettings = sheet->findChild<QPushButton*>("auto-type-permission.open-settings");
        auto* reason = sheet->findChild<QLabel*>("auto-type-permission.reason");
        auto* followUp = sheet->findChild<QLabel*>("auto-type-permission.follow-up");
        ASSERT_TRUE(dismiss);
        EXPECT_TRUE(dismiss->isVisible());
        if (c.requestable) {
            ASSERT_TRUE(grant && openSettings);
            EXPECT_TRUE(grant->isVisible() && grant->isDefault());
            EXPECT_EQ(grant->text(), "Allow Typing\u2026");
            EXPECT_EQ(openSettings->text(), "Open Desktop Settings");
            EXPECT_EQ(dismiss->text(), "Cancel");
            EXPECT_FALSE(reason);
            EXPECT_EQ(followUp->text(), "After allowing Calvento there, choose Perform Auto-Type again.");
        } else {
            // These two buttons are not built at all when nothing can be requested, so the lookup
            // gives null. The settings section differs: there they exist but are hidden.
            EXPECT_FALSE(grant);
            EXPECT_FALSE(openSettings);
            EXPECT_EQ(dismiss->text(), "Close");
            EXPECT_TRUE(dismiss->isDefault());
            ASSERT_TRUE(reason);
            EXPECT_TRUE(reason->isVisible());
            EXPECT_TRUE(reason->text().startsWith("Auto-Type needs an X11 session")) << reason->text().toStdString();
            EXPECT_EQ(followUp->text(), "After switching to an X11 session, choose Perform Auto-Type again.");
        }
        // One picture for each variant of the sheet, taken before the key press closes it.
        if (std::string(c.press) == "return") {
            screenshot(*sheet, c.requestable ? "auto-type-permission-request" : "auto-type-permission");
        }

        // Keys go where the user's would: to what has the focus in the sheet.
        QWidget* focus = sheet->focusWidget() ? sheet->focusWidget() : sheet;
        if (std::string(c.press) == "return") {
            QTest::keyClick(focus, Qt::Key_Return);
        } else if (std::string(c.press) == "escape") {
            QTest::keyClick(focus, Qt::Key_Escape);
        } else {
            // Here the row's text is an object name. The rows naming the grant and settings
            // buttons are requestable ones, so the lookup finds a button.
            QTest::mouseClick(sheet->findChild<QPushButton*>(c.press), Qt::LeftButton);
        }
        drainEvents();
        EXPECT_EQ(finished, c.result);
        EXPECT_FALSE(sheet->isVisible());
        EXPECT_EQ(counting->requests, c.requests);
        EXPECT_EQ(counting->settingsOpened, c.settings);
        // Deleted while the optional that its slot captures by reference still exists. Left to the
        // parent, the sheet would outlive it, since locals are destroyed in reverse order.
        delete sheet;
    }
}

// The picker over its view model: keys, search, choosing, cancelling and replacing.
struct PickerPanelView : ::testing::Test {
    KPGroupPtr root = KPGroup::make(Uuid::random(), "Root");
    // "Mail" appears in the picker's heading and matches two of the three entries, "Mail" and
    // "Mail work", but not "Bank". Tests replace this value to change what the next hotkey press
    // finds in front.
    std::optional<AutoTypeTarget> front = AutoTypeTarget{77, "thunderbird", "Mail", 9, {}};
    std::vector<std::string> typed;
    int failures = 0;
    AutoTypePickerPanel panel;
    std::shared_ptr<AutoTypePickerViewModel> picker;

    static KPEntry entry(std::string title, std::string username = {}) {
        KPEntry e;
        e.id = Uuid::random();
        e.title = std::move(title);
        e.username = std::move(username);
        return e;
    }

    // Connects the view model to the panel in both directions: the environment lets the view model
    // show and close the panel, and setViewModel gives the panel something to send its keys to.
    // Choosing an entry only records its title.
    void SetUp() override {
        root->entries = {entry("Mail", "alice"), entry("Mail work", "bob"), entry("Bank")};
        AutoTypePickerViewModel::Environment environment;
        // Differs from the process numbers 77 and 78 used for the front application, so the target
        // is not taken for the program itself.
        environment.ownProcessIdentifier = 1;
        // Reads the member at each call, so a test can switch the front application between two
        // hotkey presses.
        environment.frontmostApplication = [this] { return front; };
        environment.isRunning = [](const AutoTypeTarget&) { return true; };
        auto databases = std::vector<AutoTypeDatabase>{{Uuid::random(), "Vault", root}};
        environment.unlockedDatabases = [databases] { return databases; };
        environment.alwaysAsk = [] { return true; };
        environment.setPickerVisible = [this](bool visible) {
            if (visible) {
                panel.show();
            } else {
                panel.close();
            }
        };
        environment.type = [this](const AutoTypeCandidate& candidate, const AutoTypeTarget&) {
            typed.push_back(candidate.title);
        };
        environment.presentFailure = [this](const AutoTypeFailure&) { ++failures; };
        environment.now = [] { return Date{1000}; };
        picker = std::make_shared<AutoTypePickerViewModel>(std::move(environment));
        panel.setViewModel(picker);
    }
    // Closing may leave events behind; they are run here while the view model and the other
    // members still exist.
    void TearDown() override {
        panel.close();
        drainEvents();
    }

    // Looked up afresh on each call, because a replaced panel has a new search field. The panel
    // must be open: after a choice or a cancel, panel() is null and this would dereference it.
    QLineEdit* search() { return panel.panel()->findChild<QLineEdit*>("auto-type-picker.search"); }
    QListWidget* rows() { return panel.panel()->findChild<QListWidget*>("auto-type-picker.rows"); }
};

// Keys are sent to the search field, since that is where the user types. The panel therefore has
// to take Up, Down, Return and Escape ahead of the field and leave the rest to it.
TEST_F(PickerPanelView, KeysMoveChooseAndCancel) {
    picker->handleHotkey();
    drainEvents();
    ASSERT_TRUE(panel.panel());
    EXPECT_EQ(panel.panel()->findChild<QLabel*>("auto-type-picker.title")->text(), "Auto-Type into Mail");
    ASSERT_EQ(rows()->count(), 2);
    EXPECT_EQ(rows()->item(0)->text(), "Mail");
    EXPECT_EQ(rows()->currentRow(), 0);
    screenshot(*panel.panel(), "auto-type-picker");

    // The view model's index and the list's current row are checked separately, because they are
    // two copies of the selection that must move together.
    QTest::keyClick(search(), Qt::Key_Down);
    drainEvents();
    EXPECT_EQ(picker->selectedIndex(), 1);
    EXPECT_EQ(rows()->currentRow(), 1);
    EXPECT_TRUE(search()->text().isEmpty()) << "the arrow never reaches the field";
    // A modified arrow is the field's: the selection stays.
    QTest::keyClick(search(), Qt::Key_Up, Qt::ShiftModifier);
    EXPECT_EQ(picker->selectedIndex(), 1);

    // Typing searches; the other entries come below "All Entries".
    QTest::keyClicks(search(), "ban");
    drainEvents();
    EXPECT_EQ(picker->query(), "ban");
    // One hit gives two rows: the heading is a list item too, so the first candidate sits at row
    // 1. Without item flags the heading can be neither selected nor clicked.
    ASSERT_EQ(rows()->count(), 2);
    EXPECT_EQ(rows()->item(0)->text(), "All Entries");
    EXPECT_EQ(rows()->item(0)->flags(), Qt::NoItemFlags);
    EXPECT_EQ(rows()->item(1)->text(), "Bank");
    screenshot(*panel.panel(), "auto-type-picker-search");

    // The arrow had moved the selection to the second row before the search. Only "Bank" is left
    // now, so Return has to act on the new results and not on the old position.
    QTest::keyClick(search(), Qt::Key_Return);
    drainEvents();
    EXPECT_EQ(typed, std::vector<std::string>{"Bank"});
    EXPECT_FALSE(panel.panel()) << "choosing closes the picker";

    // Escape cancels without typing; Return with no rows does nothing and keeps it open.
    picker->handleHotkey();
    drainEvents();
    QTest::keyClicks(search(), "zzz");
    drainEvents();
    EXPECT_EQ(rows()->count(), 0);
    EXPECT_EQ(panel.panel()->findChild<QLabel*>("auto-type-picker.empty")->text(), "No Results");
    // The keypad's Enter arrives with the keypad modifier, which must not count as a modified key.
    // There is nothing to choose, so the panel stays.
    QTest::keyClick(search(), Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_TRUE(panel.panel());
    QTest::keyClick(search(), Qt::Key_Escape);
    drainEvents();
    EXPECT_FALSE(panel.panel());
    EXPECT_FALSE(picker->target());
    // Still the one entry typed earlier: neither Enter without rows nor Escape added to it.
    EXPECT_EQ(typed.size(), 1u);
}

// The picker cancels when its panel loses the keyboard, but pressing the hotkey again also takes
// the keyboard from the old panel. The test separates the two cases by sending the window events
// itself, without relying on a window manager.
TEST_F(PickerPanelView, LosingTheKeyboardCancelsButReplacingDoesNot) {
    picker->handleHotkey();
    drainEvents();
    // Becomes null if the old panel is deleted, so the later deactivation is sent only to an
    // object that still exists.
    QPointer<KeyPanel> first = panel.panel();
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(first, &activate);

    // A second press replaces the panel: the old one's loss of the keyboard cancels nothing.
    picker->handleHotkey();
    drainEvents();
    ASSERT_TRUE(panel.panel());
    EXPECT_NE(panel.panel(), first.data());
    if (first) {
        QEvent deactivate(QEvent::WindowDeactivate);
        QApplication::sendEvent(first, &deactivate);
    }
    EXPECT_TRUE(picker->target());

    // The same pair of events on the current panel does cancel: the target is cleared, the panel
    // closes and nothing is typed.
    QEvent activate2(QEvent::WindowActivate);
    QApplication::sendEvent(panel.panel(), &activate2);
    QEvent deactivate2(QEvent::WindowDeactivate);
    QApplication::sendEvent(panel.panel(), &deactivate2);
    drainEvents();
    EXPECT_FALSE(picker->target());
    EXPECT_FALSE(panel.panel());
    EXPECT_TRUE(typed.empty());

    // Clicking a row types it; the Cancel button cancels.
    picker->handleHotkey();
    drainEvents();
    // The item's rectangle is in viewport coordinates, so the click goes to the viewport and not
    // to the list widget around it.
    QRect second = rows()->visualItemRect(rows()->item(1));
    QTest::mouseClick(rows()->viewport(), Qt::LeftButton, {}, second.center());
    drainEvents();
    EXPECT_EQ(typed, std::vector<std::string>{"Mail work"});
    // The missing third value changes the heading from "Auto-Type into Mail" to plain "Auto-Type".
    // Nothing matches this target, so the picker opens with its empty text instead of rows.
    front = AutoTypeTarget{78, "xterm", std::nullopt, 10, {}};
    picker->handleHotkey();
    drainEvents();
    EXPECT_EQ(panel.panel()->findChild<QLabel*>("auto-type-picker.title")->text(), "Auto-Type");
    EXPECT_EQ(panel.panel()->findChild<QLabel*>("auto-type-picker.empty")->text(), "No entries match this app.");
    panel.panel()->findChild<QPushButton*>("auto-type-picker.cancel")->click();
    drainEvents();
    EXPECT_FALSE(panel.panel());
}

// A key maps to a navigation key only without modifiers, apart from the keypad one, which keypad
// keys carry by themselves. A result of none leaves the key to the search field: Shift+Down,
// Ctrl+Return, Left and letters stay with the text.
TEST(AutoTypePickerKeys, OnlyUnmodifiedNavigationKeysAreTaken) {
    using K = KeyPanel::Key;
    EXPECT_EQ(KeyPanel::keyFor(Qt::Key_Return, {}), K::return_);
    EXPECT_EQ(KeyPanel::keyFor(Qt::Key_Enter, Qt::KeypadModifier), K::return_);
    EXPECT_EQ(KeyPanel::keyFor(Qt::Key_Escape, {}), K::escape);
    EXPECT_EQ(KeyPanel::keyFor(Qt::Key_Up, Qt::KeypadModifier), K::up);
    EXPECT_EQ(KeyPanel::keyFor(Qt::Key_Down, {}), K::down);
    EXPECT_FALSE(KeyPanel::keyFor(Qt::Key_Down, Qt::ShiftModifier));
    EXPECT_FALSE(KeyPanel::keyFor(Qt::Key_Return, Qt::ControlModifier));
    EXPECT_FALSE(KeyPanel::keyFor(Qt::Key_Left, {}));
    EXPECT_FALSE(KeyPanel::keyFor(Qt::Key_A, {}));
}

// Replaces the registration of the hotkey by a function that logs each attempt, in order, and can
// refuse some of them.
struct SettingsSectionView : ::testing::Test {
    testing::SessionHarness h;  // standard defaults of the test's own
    std::vector<std::optional<std::string>> applied;
    std::optional<QString> refusal;
    AutoTypeHotkeyRecorder::Apply apply = [this](const std::optional<std::string>& combination) {
        applied.push_back(combination);
        // No text means accepted. Once refusal is set, "Ctrl+Alt+A" gets that text while "Meta+F5"
        // and an empty combination still pass, so a refused combination and a fallback can be
        // tried in one go.
        return combination && combination->starts_with("Ctrl+Alt") ? refusal : std::nullopt;
    };
};

// Three sections in turn over one permission and one defaults store: nothing to request, a request
// possible, and access granted. The second one stores false for always-ask and the third must show
// it.
TEST_F(SettingsSectionView, AlwaysAskAndPermission) {
    auto permission = std::make_shared<CountingPermission>();
    {
        AutoTypeSettingsSection section(permission, apply);
        section.show();
        drainEvents();
        auto* alwaysAsk = section.findChild<QCheckBox*>("settings.auto-type.always-ask");
        EXPECT_TRUE(alwaysAsk->isChecked()) << "absent counts as on";
        EXPECT_FALSE(SettingsService::standardDefaults()->object(SettingsService::Keys::autoTypeAlwaysAsk))
            << "showing writes nothing";
        EXPECT_EQ(section.findChild<QLabel*>("settings.auto-type.permission-status")->text(), "Not Allowed");
        // An X11 desktop has nothing to ask for: the reason, and no buttons.
        auto* grant = section.findChild<QPushButton*>("settings.auto-type.grant");
        EXPECT_FALSE(grant->isVisible());
        EXPECT_FALSE(section.findChild<QPushButton*>("settings.auto-type.open-settings")->isVisible());
        auto* explanation = section.findChild<QLabel*>("settings.auto-type.permission-explanation");
        EXPECT_TRUE(explanation->isVisible());
        EXPECT_TRUE(explanation->text().startsWith("Auto-Type needs an X11 session")) << explanation->text().toStdString();
        // Auto-Type is off here: its hotkey and always-ask take no changes.
        EXPECT_FALSE(alwaysAsk->isEnabled());
        EXPECT_FALSE(section.findChild<QKeySequenceEdit*>("settings.auto-type.hotkey")->isEnabled());
        EXPECT_FALSE(section.findChild<QPushButton*>("settings.auto-type.hotkey-clear")->isEnabled());
        // click() does nothing on a disabled checkbox, so the setting must still be absent
        // afterwards.
        alwaysAsk->click();
        EXPECT_FALSE(SettingsService::standardDefaults()->object(SettingsService::Keys::autoTypeAlwaysAsk));
        screenshot(section, "auto-type-settings");
    }
    {
        // Where a request exists, the buttons and the request's answer.
        permission->requestable = true;
        AutoTypeSettingsSection section(permission, apply);
        section.show();
        drainEvents();
        auto* alwaysAsk = section.findChild<QCheckBox*>("settings.auto-type.always-ask");
        auto* grant = section.findChild<QPushButton*>("settings.auto-type.grant");
        EXPECT_TRUE(grant->isVisible());
        EXPECT_FALSE(section.findChild<QLabel*>("settings.auto-type.permission-explanation")->isVisible());
        // The fake counts the request and refuses it, so the status has to stay at "Not Allowed"
        // after the click.
        grant->click();
        EXPECT_EQ(permission->requests, 1);
        EXPECT_EQ(section.findChild<QLabel*>("settings.auto-type.permission-status")->text(), "Not Allowed");
        section.findChild<QPushButton*>("settings.auto-type.open-settings")->click();
        EXPECT_EQ(permission->settingsOpened, 1);
        // Works although access was refused: being able to ask is enough to enable the control.
        // The absent setting counted as on, so the first click stores false.
        alwaysAsk->click();
        EXPECT_EQ(SettingsService::standardDefaults()->object(SettingsService::Keys::autoTypeAlwaysAsk),
                  SettingsValue(false));
    }
    // requestable is still true here, so it is the grant alone that hides the button.
    permission->granted = true;
    AutoTypeSettingsSection section(permission, apply);
    section.show();
    drainEvents();
    EXPECT_FALSE(section.findChild<QCheckBox*>("settings.auto-type.always-ask")->isChecked());
    EXPECT_TRUE(section.findChild<QCheckBox*>("settings.auto-type.always-ask")->isEnabled());
    EXPECT_TRUE(section.findChild<QKeySequenceEdit*>("settings.auto-type.hotkey")->isEnabled());
    EXPECT_EQ(section.findChild<QLabel*>("settings.auto-type.permission-status")->text(), "Allowed");
    EXPECT_FALSE(section.findChild<QPushButton*>("settings.auto-type.grant")->isVisible());
    EXPECT_FALSE(section.findChild<QLabel*>("settings.auto-type.permission-explanation")->isVisible());
}

// Recording tries the new combination through apply and stores it only if no text comes back. On a
// refusal the previous one is applied again, so the registered and the stored combination stay the
// same.
TEST_F(SettingsSectionView, RecorderStoresWhatRegistersAndKeepsTheOldOneOtherwise) {
    AutoTypeHotkeyRecorder recorder(apply);
    EXPECT_FALSE(AutoTypeHotkeyRecorder::stored()) << "no combination until the user records one";
    recorder.record("Meta+F5");
    EXPECT_EQ(AutoTypeHotkeyRecorder::stored(), "Meta+F5");
    EXPECT_EQ(recorder.editor()->keySequence(), QKeySequence(Qt::META | Qt::Key_F5));

    // Another program holds it: the old one is registered again and kept.
    refusal = QString("Another program uses this combination.");
    // Cleared so that the log holds this attempt alone: first the new combination, then the old
    // one put back.
    applied.clear();
    recorder.record("Ctrl+Alt+A");
    EXPECT_EQ(applied, (std::vector<std::optional<std::string>>{"Ctrl+Alt+A", "Meta+F5"}));
    EXPECT_EQ(AutoTypeHotkeyRecorder::stored(), "Meta+F5");
    EXPECT_EQ(recorder.message()->text(), "Another program uses this combination.");
    EXPECT_FALSE(recorder.message()->isHidden());

    // A key alone is refused before anything is registered.
    applied.clear();
    recorder.record("A");
    // "A" itself never reaches apply, yet the log is not empty, because the stored combination is
    // applied once more.
    EXPECT_EQ(applied, (std::vector<std::optional<std::string>>{"Meta+F5"}));
    EXPECT_EQ(AutoTypeHotkeyRecorder::stored(), "Meta+F5");

    // An empty recording removes the hotkey: apply receives no combination, the stored value
    // disappears and the message is hidden. The refusal is still set, but it concerns only
    // combinations starting with "Ctrl+Alt".
    recorder.record({});
    EXPECT_FALSE(AutoTypeHotkeyRecorder::stored());
    EXPECT_EQ(applied.back(), std::nullopt);
    EXPECT_TRUE(recorder.message()->isHidden());
}

// A stored hotkey is needed as the witness: if Return pressed the clear button, it would be gone.
TEST_F(SettingsSectionView, ReturnInTheSettingsDialogPressesNoButton) {
    SettingsService::standardDefaults()->set(AutoTypeHotkeyService::settingsKey, std::string("Meta+F5"));
    QDialog dialog;
    auto* column = new QVBoxLayout(&dialog);
    auto permission = std::make_shared<CountingPermission>();
    permission->granted = true;
    column->addWidget(new AutoTypeSettingsSection(permission, apply, &dialog));
    dialog.show();
    drainEvents();
    // Qt makes push buttons inside a QDialog autoDefault unless told otherwise, and Return then
    // presses one of them. Both properties therefore have to be off on the section's buttons.
    for (auto* button : dialog.findChildren<QPushButton*>()) {
        EXPECT_FALSE(button->autoDefault()) << button->objectName().toStdString();
        EXPECT_FALSE(button->isDefault()) << button->objectName().toStdString();
    }
    // From a field that leaves Return to the dialog.
    auto* alwaysAsk = dialog.findChild<QCheckBox*>("settings.auto-type.always-ask");
    alwaysAsk->setFocus();
    QTest::keyClick(alwaysAsk, Qt::Key_Return);
    drainEvents();
    EXPECT_EQ(AutoTypeHotkeyRecorder::stored(), "Meta+F5") << "Return cleared the hotkey";
}

// tr() looks texts up under the class's own name, which lupdate extracts them by: a class
// without its own meta-object would look them up under its Qt base class.
TEST(TranslationContexts, EveryViewClassHasItsOwn) {
    const std::vector<std::pair<const QMetaObject*, const char*>> classes{
        {&KeyPanel::staticMetaObject, "tessaly::KeyPanel"},
        {&AutoTypePickerView::staticMetaObject, "tessaly::AutoTypePickerView"},
        {&AutoTypeSequenceErrorText::staticMetaObject, "tessaly::AutoTypeSequenceErrorText"},
        {&AutoTypeSequenceHelpView::staticMetaObject, "tessaly::AutoTypeSequenceHelpView"},
        {&AutoTypeSequenceHelpButton::staticMetaObject, "tessaly::AutoTypeSequenceHelpButton"},
        {&AutoTypeAssociationRow::staticMetaObject, "tessaly::AutoTypeAssociationRow"},
        {&EntryAutoTypeSection::staticMetaObject, "tessaly::EntryAutoTypeSection"},
        {&GroupAutoTypeSection::staticMetaObject, "tessaly::GroupAutoTypeSection"},
        {&AutoTypePermissionView::staticMetaObject, "tessaly::AutoTypePermissionView"},
        {&AutoTypeHotkeyRecorder::staticMetaObject, "tessaly::AutoTypeHotkeyRecorder"},
        {&AutoTypeSettingsSection::staticMetaObject, "tessaly::AutoTypeSettingsSection"},
    };
    // Taking staticMetaObject compiles even for a class without Q_OBJECT, because the base's is
    // inherited. Only the name then differs, for example "QWidget", so the names are compared as
    // strings. A new view class has to be added to the table by hand.
    for (const auto& [meta, name] : classes) EXPECT_STREQ(meta->className(), name);
}

}  // namespace
}  // namespace tessaly
