/*
 * Opens the real settings window on temporary settings files and in-memory secrets, works its
 * controls as a user would, and checks the widgets, the stored values and the calls that leave the
 * window. The fixture supplies the dependencies: a shared notification center, a fixed clock and
 * callbacks that record instead of acting. Widgets are found by object name, and drainEvents()
 * runs after most actions because rows, message boxes and pages may appear or go only when events
 * are handled. One test replaces the main queue and the workers with manual ones, to stop between
 * a request to the keyring and its answer. Tabs are chosen by index, in the order security,
 * autofill, display, cloud, about.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include "support/QtTestSupport.hpp"
#include "Tessaly/model/SettingsService.hpp"
#include "Tessaly/cloud/webdav/WebDAVCloudProvider.hpp"
#include "Tessaly/platform/keychain/KeychainStatus.hpp"
#include "Tessaly/sync/CloudAccountStore.hpp"
#include "Tessaly/sync/CloudProvider.hpp"
#include "Tessaly/ui/databaselist/DatabaseListViewModel.hpp"
#include "Tessaly/ui/settings/views/SettingsWindow.hpp"
#include "ui/settings/SettingsFiles.hpp"

namespace tessaly {
namespace {

using testing::drainEvents;
using testing::screenshot;
namespace Keys = SettingsService::Keys;

// The callbacks handed to the window capture this fixture. Each test keeps its window as a local
// variable, so the window is gone before the members it refers to.
struct SettingsWindowTest : ::testing::Test {
    testing::SettingsFiles files;
    // Shared by the window, the pairing stores and the observers in the tests. A pairing saved by
    // a test reaches the window through it.
    NotificationCenter center;
    // Pairing stores are created in several places, and sharing this backend is what makes them
    // see the same pairings.
    std::shared_ptr<InMemorySecretBackend> backend = std::make_shared<InMemorySecretBackend>();
    std::vector<std::string> effects;
    std::vector<QUrl> opened;
    int cachesCleared = 0;

    // Without a list the window has no databases to show and does not know whether the AutoFill
    // provider is on. Tests change the returned value before they build the window from it.
    SettingsWindow::Dependencies dependencies(DatabaseListViewModel* list = nullptr) {
        SettingsWindow::Dependencies d;
        d.settings.notifications = &center;
        d.settings.enqueueRemoveAllIdentities = [this] { effects.push_back("removeAllIdentities"); };
        // Returns a new store on each call. The state lives in the backend, and the service name
        // must match the one the tests use when they save a pairing.
        d.browser.makeStore = [this] {
            return std::make_shared<BrowserBridgePairingStore>(backend, "qx.lume.calvento.browser-pairing", &center);
        };
        d.browser.notifications = &center;
        // The fixed locale here and the fixed time below keep results that depend on date or
        // language the same on each run and machine.
        d.browser.locale = "en_US";
        d.browser.now = [] { return Date::fromUnixSeconds(1'800'000'000); };
        d.list = list;
        d.clearFaviconCache = [this] { ++cachesCleared; };
        d.openURL = [this](const QUrl& url) {
            opened.push_back(url);
            return true;
        };
        d.version = "1.2.0";
        // The space and the line break are deliberate: the About page is expected to trim them and
        // show "1.2.0 (abc123)".
        d.revision = " abc123\n";
        // Extra sections come in as functions that build a widget for a given parent. The parent
        // owns the label, so nothing here deletes it.
        d.securitySections.push_back([](QWidget* parent) {
            auto* placeholder = new QLabel(QStringLiteral("Auto-Type section"), parent);
            placeholder->setObjectName("settings.auto-type");
            return placeholder;
        });
        return d;
    }

    // A list whose rows probe nothing on disk.
    DatabaseListViewModel::Environment listEnvironment() {
        DatabaseListViewModel::Environment environment;
        // Each probe gives a fixed answer, so the rows do not depend on files or keychain items of
        // the machine running the test.
        environment.probes.markers = [] { return std::vector<DatabaseRowProbes::MarkerSummary>{}; };
        environment.probes.keychainItemExists = [](const std::string&) { return false; };
        environment.probes.isDocumentsFileMissing = [](const DatabaseReference&) { return false; };
        environment.probes.hasManagedCopy = [](const DatabaseReference&) { return false; };
        environment.probes.hasCachedCopy = [](const DatabaseReference&) { return false; };
        environment.probes.accountName = [](const std::string&, const std::string&) { return std::optional<std::string>(); };
        environment.probes.now = [] { return Date::fromUnixSeconds(1'800'000'000); };
        // The list shares the standard settings store, so a write by the list would also show in
        // files.contents().
        environment.defaults = files.standard;
        return environment;
    }

    template <class W>
    W* find(QWidget& root, const char* name) {
        auto* widget = root.findChild<W*>(name);
        EXPECT_TRUE(widget) << name;
        return widget;
    }
};

TEST_F(SettingsWindowTest, EveryTabOpensAndClosesWithoutTouchingTheSettingsFiles) {
    // A mix of stored values, one foreign, and accounts, databases and a pairing to list.
    files.standard->set(Keys::autoLockTimeout, SettingsValue("5 Minutes"));
    // This is the foreign value: "Date Accessed" is not a known sort order. The window has to show
    // a default for it without writing that default back.
    files.standard->set(Keys::sortOrder, SettingsValue("Date Accessed"));
    files.shared->set(Keys::clipboardTimeout, SettingsValue("10 Seconds"));
    files.shared->set(Keys::showWebsiteIcons, SettingsValue(true));
    // The second name contains markup, so the screenshot of the cloud tab shows how such a name is
    // drawn.
    CloudAccountStore::save({{"webdav-1", "anna@dav.example/remote.php", "webdav"}, {"ftp-1", "<b>bob</b>@ftp", "ftp"}});
    // Set before the pairing is saved, so that the saved item gets this date. It lies 1,000,000
    // seconds, about eleven and a half days, before the fixed clock.
    backend->setCreationDate(Date::fromUnixSeconds(1'799'000'000));
    BrowserBridgePairingStore(backend, "qx.lume.calvento.browser-pairing", &center)
        .savePairing(std::string(64, 'b'), Bytes(32, 1), "Brave");
    // Taken after all the preparation, so that a difference at the end can only come from the list
    // or the window.
    std::string before = files.contents();

    auto listEnvironment = this->listEnvironment();
    // One database has a nickname and the other just a file name, so both ways of naming a row
    // appear in the screenshots.
    listEnvironment.load = [] {
        DatabaseListViewModel::List list;
        DatabaseReference a;
        a.id = Uuid::random();
        a.filename = "Personal.kdbx";
        DatabaseReference b;
        b.id = Uuid::random();
        b.filename = "Work.kdbx";
        b.nickname = "Work vault";
        list = {a, b};
        return list;
    };
    DatabaseListViewModel list(listEnvironment);

    {
        // The inner scope destroys the window before the final comparison, so a write on closing
        // or in a destructor would be caught too. The list is declared outside and outlives the
        // window.
        SettingsWindow window(dependencies(&list));
        EXPECT_TRUE(window.objectName().contains("settings"));
        EXPECT_FALSE(window.isModal());
        window.show();
        drainEvents();
        EXPECT_EQ(window.tabs()->currentIndex(), 0) << "opens on Security";
        // Index and name belong together here. The other tests rely on the same order when they
        // pick tab 1 for AutoFill, 2 for Display and 3 for Cloud.
        const char* names[] = {"security", "autofill", "display", "cloud", "about"};
        for (int i = 0; i < 5; ++i) {
            window.tabs()->setCurrentIndex(i);
            drainEvents();
            EXPECT_TRUE(window.findChild<QScrollArea*>(QString("settings.tab.") + names[i])) << names[i];
            screenshot(window, (std::string("settings-") + names[i]).c_str());
        }
        // The About tab is still current from the loop. Page 1 is the license and page 2 the
        // acknowledgments; page 0, the starting page, was captured in the loop.
        window.showAboutPage(1);
        drainEvents();
        screenshot(window, "settings-about-license");
        window.showAboutPage(2);
        drainEvents();
        screenshot(window, "settings-about-acknowledgments");
        window.close();
        drainEvents();
    }
    EXPECT_EQ(files.contents(), before) << "opening, browsing and closing writes nothing";
}

TEST_F(SettingsWindowTest, ControlsShowTheStoredValuesAndWriteOnlyWhatTheUserChanges) {
    files.standard->set(Keys::autoLockTimeout, SettingsValue("1 Minute"));
    SettingsWindow window(dependencies());
    window.show();
    drainEvents();
    auto* lock = find<QComboBox>(window, "settings.lock-policy.picker");
    EXPECT_EQ(lock->currentText(), "When the Screen Locks or Sleeps");
    auto* capture = find<QCheckBox>(window, "settings.block-screen-capture.toggle");
    // The stored setting is on by default, yet the box below is unchecked and disabled, because
    // the dependencies do not say that this desktop can block captures.
    ASSERT_TRUE(SettingsService::blockScreenCapture());
    EXPECT_FALSE(capture->isChecked()) << "no protection claimed that the desktop does not give";
    EXPECT_FALSE(capture->isEnabled()) << "no capture exclusion on this desktop";
    // No list was passed, so the provider state is unknown, which is not the same as off. The
    // turn-on button stays away and the status is a dash instead of "Off".
    EXPECT_FALSE(find<QPushButton>(window, "settings.autofill.turn-on")->isVisibleTo(&window)) << "state unknown";
    EXPECT_FALSE(window.findChild<QWidget*>("settings.autofill.open-mac-settings"));
    EXPECT_EQ(find<QLabel>(window, "settings.autofill.provider-status")->text(), "\u2014");
    EXPECT_TRUE(window.findChild<QWidget*>("settings.auto-type")) << "the Auto-Type section is embedded";

    // A user pick writes its key; picking the same again writes nothing.
    lock->setCurrentIndex(1);
    // Qt emits activated for a choice by the user and not for setCurrentIndex(), so the test sends
    // it itself. Index 1 is the policy stored as "appDeactivates".
    emit lock->activated(1);
    EXPECT_EQ(files.standard->string(Keys::macLockPolicy), "appDeactivates");
    std::string after = files.contents();
    // Sends the signal again without moving the index, as when a user opens the list and picks the
    // current entry.
    emit lock->activated(1);
    EXPECT_EQ(files.contents(), after);

    auto* favicons = find<QCheckBox>(window, "settings.display.favicons-toggle");
    auto* clear = find<QPushButton>(window, "settings.display.clear-favicon-cache");
    // The Display tab has to be current before isVisible() means anything, as widgets on a hidden
    // page report false whatever their own state.
    window.tabs()->setCurrentIndex(2);
    drainEvents();
    EXPECT_FALSE(clear->isVisible());
    // Icons are off by default, so this click turns them on, and the button for clearing the cache
    // appears with them.
    favicons->click();
    drainEvents();
    EXPECT_TRUE(clear->isVisible());
    clear->click();
    EXPECT_EQ(cachesCleared, 1);
    EXPECT_EQ(files.shared->object(Keys::showWebsiteIcons), SettingsValue(true));

    auto* direction = window.findChildren<QComboBox*>().at(0);
    // This picker is looked up by its accessible name, the one a screen reader would use. The
    // first combo box is just the starting value for the search.
    for (auto* picker : window.findChildren<QComboBox*>()) {
        if (picker->accessibleName() == "Sort Direction") direction = picker;
    }
    direction->setCurrentIndex(1);
    // Index 1 is Descending. The setting stores whether the order is ascending, so picking the
    // second entry writes false.
    emit direction->activated(1);
    EXPECT_EQ(files.standard->object(Keys::sortAscending), SettingsValue(false)) << "Descending is false";
}

TEST_F(SettingsWindowTest, BrowserSwitchAnnouncesAndRowsFollowThePairingStore) {
    int posts = 0;
    // The token is kept in a variable so that the observer stays registered while the test runs.
    auto token = center.addObserver(std::string(Keys::browserExtensionSettingDidChange), [&] { ++posts; });
    SettingsWindow window(dependencies());
    window.show();
    window.tabs()->setCurrentIndex(1);
    drainEvents();
    EXPECT_TRUE(find<QLabel>(window, "settings.browser.none")->isVisible());
    // One click must do both: store true under the key and post exactly one notification.
    find<QCheckBox>(window, "settings.browser.enabled")->click();
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(files.standard->object(Keys::browserExtensionEnabled), SettingsValue(true));

    // 100,000 seconds, a little under 28 hours, before the fixed clock. Set before saving so that
    // the new pairing carries it.
    backend->setCreationDate(Date::fromUnixSeconds(1'799'900'000));
    // A separate store object plays the part of a pairing made elsewhere while the window is open.
    // Nobody calls the window: it learns of the pairing because both use the same center. The
    // browser name is left empty on purpose.
    BrowserBridgePairingStore(backend, "qx.lume.calvento.browser-pairing", &center)
        .savePairing("a1b2" + std::string(60, '0'), Bytes(32, 1), "");
    drainEvents();
    // Looked up after the events have run, because the row did not exist before the pairing was
    // saved.
    auto* remove = find<QPushButton>(window, "settings.browser.remove");
    ASSERT_TRUE(remove);
    EXPECT_EQ(remove->accessibleName(), "Remove Browser");
    EXPECT_FALSE(window.findChild<QLabel*>("settings.browser.none"));
    screenshot(window, "settings-autofill-pairing");
    remove->click();
    drainEvents();
    // Searched by name again, not through the old pointer, because the button may have been
    // deleted together with its row.
    EXPECT_FALSE(window.findChild<QPushButton*>("settings.browser.remove"));
    EXPECT_TRUE(window.findChild<QLabel*>("settings.browser.none"));
}

TEST_F(SettingsWindowTest, DatabaseTogglesAndSignOutGoThroughTheirOwners) {
    DatabaseReference personal;
    personal.id = Uuid::random();
    personal.filename = "Personal.kdbx";
    // Collects each write as an id and a flag. load below reads it back, so the two lambdas
    // together act as a small database store.
    std::vector<std::pair<Uuid, bool>> stored;
    auto listEnvironment = this->listEnvironment();
    listEnvironment.load = [&] {
        DatabaseListViewModel::List list{personal};
        // Applies the writes in order, so the last one counts. After the toggle is clicked, a
        // reload returns the database with AutoFill off and does not undo the click.
        for (const auto& [id, flag] : stored) list[0].autoFillEnabled = flag;
        return list;
    };
    listEnvironment.setAutoFillEnabled = [&](const Uuid& id, bool flag) { stored.emplace_back(id, flag); };
    DatabaseListViewModel list(listEnvironment);

    CloudAccountStore::save({{"ftp-1", "bob@ftp.example", "ftp"}});
    auto d = dependencies(&list);
    std::vector<std::string> signedOut;
    // Notes each lookup of the FTP provider. The list is expected to hold one entry at the end, so
    // showing the Cloud tab must not ask for the provider; the confirmed sign-out does, once.
    d.settings.provider = [&](std::string_view id) -> std::shared_ptr<CloudProvider> {
        if (id != "ftp") return nullptr;
        signedOut.push_back("ftp");
        return nullptr;  // counted only: the model test signs out through a provider
    };
    SettingsWindow window(d);
    window.show();
    window.tabs()->setCurrentIndex(1);
    drainEvents();
    // Each toggle carries the id of its database in its object name, so a test can pick the right
    // row whatever the order.
    auto* toggle = window.findChild<QCheckBox*>(QString::fromStdString("settings.autofill.database-toggle." + personal.id.string()));
    ASSERT_TRUE(toggle);
    // AutoFill is on for a database that has no stored flag, so the click below writes false.
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(stored.empty()) << "showing the tab writes nothing";
    toggle->click();
    drainEvents();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], std::make_pair(personal.id, false));

    window.tabs()->setCurrentIndex(3);
    drainEvents();
    auto* signOut = window.findChild<QPushButton*>("settings.cloud.signout.button");
    ASSERT_TRUE(signOut);
    signOut->click();
    drainEvents();
    // The confirmation is a child of the window and does not block: click() has already returned,
    // and the box is found among the children once events have run.
    auto* box = window.findChild<QMessageBox*>("settings.cloud.signout.confirmation");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->informativeText(),
              "Disconnect bob@ftp.example? Calvento will keep any cached cloud databases until you remove them.");
    // Buttons are told apart by their text here, so a change to the wording has to be made in this
    // loop as well.
    for (auto* button : box->buttons()) {
        if (button->text() == "Disconnect") button->click();
    }
    drainEvents();
    EXPECT_EQ(signedOut, std::vector<std::string>{"ftp"});
    // The request is cleared even though the lookup returned no provider, so the window is not
    // left waiting.
    EXPECT_FALSE(window.model().pendingCloudAccountSignOut());
}

// The keyring is asked on the workers: the window shows what it waits for, then what the
// keyring answered, and a sign-out the keyring refused keeps the account and says so.
TEST_F(SettingsWindowTest, KeyringWaitsShowInTheWindowAndARefusedSignOutIsReported) {
    // Work given to these two waits until runUntilIdle() is called. That lets the test look at the
    // window while a request is still open. They are declared before the window that uses them.
    ManualMainQueue mainQueue;
    ManualWorkerPool workers;
    CloudAccountStore::save({{"webdav-1", "anna@dav.example", "webdav"}});
    // Starts from the usual keychain functions and replaces just the sign-out, so the rest of the
    // provider is the real one.
    auto stores = WebDAVCloudProvider::keychainStores();
    stores.signOut = [](std::string_view) { return false; };  // the keyring kept the password
    auto webdav = std::make_shared<WebDAVCloudProvider>(WebDAVClient(WebDAVClient::makeSessionTransport()), stores);
    auto d = dependencies();
    d.settings.provider = [&](std::string_view) -> std::shared_ptr<CloudProvider> { return webdav; };
    // Both models, the one for settings and the one for browser pairings, must use the manual
    // queues. Otherwise one of them would not stop in its waiting state.
    d.settings.mainQueue = d.browser.mainQueue = &mainQueue;
    d.settings.workers = d.browser.workers = &workers;
    SettingsWindow window(d);
    window.show();
    window.tabs()->setCurrentIndex(1);
    drainEvents();
    EXPECT_TRUE(find<QLabel>(window, "settings.browser.loading")->isVisible());
    // Must be set before the workers run, since the read of the pairings is still queued. It makes
    // the next keychain operation fail.
    backend->failNext(KeychainStatus::notAvailable);
    // The order matters: the workers do the keyring work first, the main queue then delivers the
    // result to the model, and the Qt events bring the widgets up to date.
    workers.runUntilIdle();
    mainQueue.runUntilIdle();
    drainEvents();
    auto* failed = find<QLabel>(window, "settings.browser.failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text().toStdString(), ui::BrowserExtensionSettingsModel::failedText);
    screenshot(window, "settings-autofill-pairings-failed");

    window.tabs()->setCurrentIndex(3);
    drainEvents();
    // The sign-out goes through the confirmation first, so no worker is asked until Disconnect is
    // pressed below.
    find<QPushButton>(window, "settings.cloud.signout.button")->click();
    drainEvents();
    auto* box = window.findChild<QMessageBox*>("settings.cloud.signout.confirmation");
    ASSERT_TRUE(box);
    for (auto* button : box->buttons()) {
        if (button->text() == "Disconnect") button->click();
    }
    drainEvents();
    // Looked up again because the row may have been rebuilt. While the answer is awaited the
    // button is disabled, so the same sign-out cannot be started twice.
    auto* waiting = find<QPushButton>(window, "settings.cloud.signout.button");
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(waiting->isEnabled());
    EXPECT_EQ(waiting->text(), "Signing Out\u2026");
    screenshot(window, "settings-cloud-signing-out");
    // Now the replaced signOut function runs and returns false, and the main queue carries the
    // refusal to the window.
    workers.runUntilIdle();
    mainQueue.runUntilIdle();
    drainEvents();
    auto* refused = window.findChild<QMessageBox*>("settings.cloud.signout.failed");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text(), "Couldn\u2019t Sign Out");
    screenshot(*refused, "settings-cloud-signout-failed");
    // The button can be used again after the refusal, so the user may try once more.
    EXPECT_TRUE(find<QPushButton>(window, "settings.cloud.signout.button")->isEnabled());
    EXPECT_TRUE(window.findChild<QWidget*>("settings.cloud.account.webdav-1")) << "the account stays";
    // Closing the message also clears the failure kept in the model; without that the model would
    // go on reporting it.
    refused->reject();
    drainEvents();
    EXPECT_FALSE(window.model().signOutFailure());
}

// The tab is where AutoFill is turned on once the list's tip is dismissed: the button shows
// while the provider is off, a failure says what to do, and Tab walks the tab top to bottom.
TEST_F(SettingsWindowTest, TurnOnAutoFillFromTheTabWithTheKeyboard) {
    // Kept outside the load function, so both databases keep the same ids however often the list
    // is loaded.
    DatabaseListViewModel::List databases(2);
    databases[0].id = Uuid::random();
    databases[0].filename = "Personal.kdbx";
    databases[1].id = Uuid::random();
    databases[1].filename = "Work.kdbx";
    databases[1].autoFillEnabled = true;
    // Three states: false is known to be off, true is on, and an empty value would be unknown, in
    // which case no button is offered.
    std::optional<bool> provider = false;
    std::optional<std::string> refusal = "No Chromium-family browser is set up for this user.";
    auto listEnvironment = this->listEnvironment();
    listEnvironment.load = [&] { return databases; };
    listEnvironment.autoFillProviderEnabled = [&] { return provider; };
    // Throws as long as refusal holds a text and turns the provider on once it is empty. The test
    // uses this to go from failure to success without building a new window.
    listEnvironment.requestAutoFillProviderOn = [&] {
        if (refusal) throw Error(*refusal);
        provider = true;
        return true;
    };
    DatabaseListViewModel list(listEnvironment);
    SettingsWindow window(dependencies(&list));
    window.show();
    // Key presses below are sent to QApplication::focusWidget(), which is null unless a window of
    // the program is active.
    window.activateWindow();
    window.tabs()->setCurrentIndex(1);
    drainEvents();
    auto* turnOn = find<QPushButton>(window, "settings.autofill.turn-on");
    ASSERT_TRUE(turnOn);
    EXPECT_TRUE(turnOn->isVisible());
    EXPECT_EQ(turnOn->text(), "Turn On AutoFill");
    EXPECT_EQ(find<QLabel>(window, "settings.autofill.provider-status")->text(), "Off");

    // Tab from the tab bar: the tab's controls in the order they stand.
    window.tabs()->tabBar()->setFocus(Qt::TabFocusReason);
    QStringList stops;
    for (int press = 0; press < 8; ++press) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        // Push buttons and check boxes are both QAbstractButton, so their text is recorded.
        // Anything else is recorded by object name.
        auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
        stops << (button ? button->text() : QApplication::focusWidget()->objectName());
    }
    // Eight presses are made, but just the first six stops are compared; what follows the browser
    // switch is left open.
    EXPECT_EQ(stops.mid(0, 6).join(", ").toStdString(),
              "Turn On AutoFill, Quick AutoFill, Personal, Work, Clear AutoFill Entries, Allow Browser Extension");

    // Shift+Tab back to the button; the space bar presses it.
    while (QApplication::focusWidget() != turnOn && stops.size() < 40) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
        stops << QApplication::focusWidget()->objectName();
    }
    ASSERT_EQ(QApplication::focusWidget(), turnOn);
    QTest::keyClick(turnOn, Qt::Key_Space);
    drainEvents();
    auto* box = window.findChild<QMessageBox*>("autofill.turn-on-failed");
    ASSERT_TRUE(box) << "a failure is told";
    EXPECT_EQ(box->text(), "Couldn't Turn On AutoFill");
    // The text of the thrown error reaches the user unchanged, so it has to be worded for a user.
    EXPECT_EQ(box->informativeText().toStdString(), *refusal);
    EXPECT_TRUE(box->windowModality() == Qt::WindowModal);
    screenshot(window, "settings-autofill-turn-on-failed");
    screenshot(*box, "settings-autofill-turn-on-failed-alert");
    // Return goes to whatever has the focus, which is now inside the message box, and closes it.
    // This shows that the failure can be dismissed by keyboard.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    drainEvents();
    EXPECT_FALSE(window.findChild<QMessageBox*>("autofill.turn-on-failed"));
    // A refused request must leave the provider off and the button in place, so the user can try
    // again.
    EXPECT_EQ(list.isAutoFillProviderEnabled(), false);
    EXPECT_TRUE(turnOn->isVisible());

    // From here on the request succeeds, with the same window, list and button as before.
    refusal.reset();
    turnOn->setFocus(Qt::TabFocusReason);
    QTest::keyClick(turnOn, Qt::Key_Space);
    drainEvents();
    EXPECT_FALSE(window.findChild<QMessageBox*>("autofill.turn-on-failed"));
    EXPECT_EQ(list.isAutoFillProviderEnabled(), true);
    // The AutoFill tab is still current, so this false means that the button itself is hidden and
    // not merely its page.
    EXPECT_FALSE(turnOn->isVisible()) << "only while off";
    EXPECT_EQ(find<QLabel>(window, "settings.autofill.provider-status")->text(), "On");
    screenshot(window, "settings-autofill-turned-on");
}

TEST_F(SettingsWindowTest, ClearEntriesQueuesOneRemovalAfterTheConfirmation) {
    SettingsWindow window(dependencies());
    window.show();
    window.tabs()->setCurrentIndex(1);
    drainEvents();
    find<QPushButton>(window, "settings.autofill.clear-entries")->click();
    drainEvents();
    auto* box = window.findChild<QMessageBox*>("settings.autofill.clear-confirmation");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Clear AutoFill Entries?");
    // The first click just opens the question. The removal must wait for the confirming button.
    EXPECT_TRUE(effects.empty());
    // Searched inside the box, so the confirming button cannot be mistaken for the one on the tab
    // that opened it.
    box->findChild<QPushButton*>("settings.autofill.clear-entries.confirm")->click();
    drainEvents();
    EXPECT_EQ(effects, std::vector<std::string>{"removeAllIdentities"});
}

TEST_F(SettingsWindowTest, AboutHasNoFeedbackRowWithoutAnAddressAndShowsTheVersion) {
    SettingsWindow window(dependencies());
    // Called before the window is shown, so the window has to open on a tab other than the usual
    // first one.
    window.showTab(ui::SettingsTab::about);
    window.show();
    drainEvents();
    // The dependencies contain no feedback address, so these two widgets are not created at all,
    // rather than created and hidden.
    EXPECT_FALSE(window.findChild<QWidget*>("settings.send-feedback"));
    EXPECT_FALSE(window.findChild<QWidget*>("settings.about.contact"));
    EXPECT_EQ(find<QLabel>(window, "settings.about.version")->text(), "1.2.0 (abc123)");
    // The long texts are built on first display. Code that looks for these widgets has to open
    // their page first.
    EXPECT_FALSE(window.findChild<QWidget*>("license.text")) << "built when first shown";
    EXPECT_FALSE(window.findChild<QWidget*>("settings.acknowledgments.notice"));
    // Uses the visible button for the license page, while the acknowledgments below are opened by
    // a direct call.
    find<QPushButton>(window, "settings.about.license")->click();
    drainEvents();
    EXPECT_EQ(window.aboutStack()->currentIndex(), 1);
    EXPECT_TRUE(find<QPlainTextEdit>(window, "license.text")->toPlainText().contains("GNU GENERAL PUBLIC LICENSE"));
    EXPECT_FALSE(window.findChild<QWidget*>("license.parent")) << "no original project";
    // A check for presence alone: find() records a failure if there is no way back from the
    // license page.
    find<QWidget>(window, "settings.about.back");
    window.showAboutPage(2);
    drainEvents();
    // The notices share one object name, so all are fetched together. The list must not be empty,
    // or the loop below would pass without checking anything.
    auto notices = window.findChildren<QPlainTextEdit*>("settings.acknowledgments.notice");
    ASSERT_FALSE(notices.isEmpty());
    for (auto* notice : notices) EXPECT_FALSE(notice->toPlainText().isEmpty()) << "every notice is a resource";
}

}  // namespace
}  // namespace tessaly
