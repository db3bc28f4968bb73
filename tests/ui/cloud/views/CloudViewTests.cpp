/*
 * Drives the cloud browser and the connect forms as real Qt widgets, by mouse, keyboard and menu,
 * and reads the outcome from pages, labels and recorded callbacks. The tests share BrowserDoubles,
 * whose queues stand still until settle() runs them, so a step that starts a listing or a connect
 * needs a settle() before its result is read. Navigation can replace a level's page, so tests ask
 * for currentLevelPage() again rather than keep an old pointer. One test swaps the scripted
 * provider for the real WebDAV one, with a local Apache and the desktop keyring.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "../CloudTestSupport.hpp"
#include "Tessaly/sync/CloudAccountStore.hpp"
#include "Tessaly/sync/CloudCredentialKeychain.hpp"
#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/cloud/views/CloudBrowserView.hpp"
#include "Tessaly/ui/cloud/views/ConnectForms.hpp"
#include "Tessaly/ui/passwords/views/PasswordWidgets.hpp"
#include "support/ApacheDAVServer.hpp"
#include "support/DesktopKeyringTest.hpp"
#include "support/QtTestSupport.hpp"

namespace tessaly {
namespace {

using namespace cloudtest;
using testing::chooseInButtonMenu;
using testing::drainEvents;
using testing::screenshot;

// The browser over the scripted provider, its listings on manual workers.
struct BrowserDoubles {
    // Views get raw pointers to these queues and clocks, and callbacks that capture this, so a
    // BrowserDoubles must be declared before the view that uses it.
    ManualMainQueue mainQueue;
    StepWorkers workers;
    ManualClock clock;
    // Built from clock, which must therefore stay declared above it: members are initialised in
    // declaration order.
    ManualScheduler scheduler{clock};
    std::shared_ptr<ScriptedProvider> provider;
    std::vector<CloudAccount> stored;
    std::vector<CloudDatabaseSelection> picked;
    std::vector<CloudFolderSelection> folders;

    explicit BrowserDoubles(const std::string& id = "webdav") : provider(std::make_shared<ScriptedProvider>(id)) {}

    // Returns a value that a test may change before handing it to a view, as the keyring test
    // does. The last entry of connect, the transport, is empty; a test that needs the network
    // brings a provider with its own.
    CloudBrowserEnvironment environment() {
        CloudBrowserEnvironment e;
        e.browser.listing = {&mainQueue, &workers};
        // Reads provider at the time of the call, so a test may swap in another after
        // construction. Any other ID gives nullptr, which is how a test gets an unavailable
        // provider.
        e.browser.resolver = [this](std::string_view id) -> std::shared_ptr<CloudProvider> {
            return id == provider->id() ? provider : nullptr;
        };
        // Returns the list as it stands at the call, whatever ID is asked for, so an account added
        // later is seen the next time the browser asks.
        e.browser.accounts = [this](std::string_view) { return stored; };
        e.connect = {&mainQueue, &workers, &scheduler, &clock, [](const URL&) { return true; }, {}};
        return e;
    }
    CloudBrowserModel::Callbacks callbacks() {
        CloudBrowserModel::Callbacks c;
        c.selectFile = [this](const CloudDatabaseSelection& s) { picked.push_back(s); };
        c.selectFolder = [this](const CloudFolderSelection& s) { folders.push_back(s); };
        return c;
    }
    // Runs workers, main queue and Qt events in turn until the first two are empty. The body runs
    // at least once because Qt events may be waiting, and may start work, even when both queues
    // are empty.
    void settle() {
        do {
            workers.runAll();
            mainQueue.runUntilIdle();
            drainEvents();
        } while (!workers.tasks.empty() || mainQueue.pendingCount() > 0);
    }
};

// The doubles know only webdav, so for onedrive the resolver returns nullptr. With no provider to
// name, the title falls back to Cloud.
TEST(CloudBrowserViewTest, UnavailableProviderOffersOnlyCancel) {
    BrowserDoubles d;
    CloudBrowserView view(CloudBrowserModel::Mode::databaseFile, "onedrive", d.environment(), d.callbacks());
    view.resize(560, 560);
    view.show();
    d.settle();
    EXPECT_EQ(view.stack()->currentWidget()->objectName(), "cloud.browser.unavailable");
    EXPECT_EQ(view.titleLabel()->text(), "Cloud");
    // isVisible() is false for children of a window that is not shown, so these checks mean
    // something only after show().
    EXPECT_FALSE(view.accountButton()->isVisible());
    EXPECT_TRUE(view.cancelButton()->isVisible());
    screenshot(view, "cloud-browser-unavailable");
    QTest::mouseClick(view.cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(view.isVisible());
    EXPECT_TRUE(d.picked.empty());
}

TEST(CloudBrowserViewTest, SignedOutConnectOpensTheFTPFormAndTheNewAccountIsListed) {
    BrowserDoubles d("ftp");
    auto ftpProvider = std::make_shared<ScriptedFTPProvider>(d.stored);
    // The provider is given d.stored, the same list the browser's accounts callback returns.
    d.provider = ftpProvider;
    CloudBrowserView view(CloudBrowserModel::Mode::databaseFile, "ftp", d.environment(), d.callbacks());
    view.resize(560, 560);
    view.show();
    d.settle();
    EXPECT_EQ(view.stack()->currentWidget()->objectName(), "cloud.browser.signed-out");
    EXPECT_EQ(view.titleLabel()->text(), "FTP");
    screenshot(view, "cloud-browser-signed-out");
    QTest::mouseClick(view.connectButton(), Qt::LeftButton);
    d.settle();
    auto* sheet = view.manualConnectSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(sheet->ftpForm());
    EXPECT_FALSE(sheet->webDAVForm());
    auto* form = sheet->ftpForm();
    EXPECT_EQ(form->serverField()->accessibleName(), "Server");
    EXPECT_TRUE(form->connectButton()->isDefault());
    // Connect with an empty form: the first message, plain and selectable.
    QTest::mouseClick(form->connectButton(), Qt::LeftButton);
    d.settle();
    EXPECT_TRUE(form->errorLine()->isVisible());
    EXPECT_EQ(form->errorLine()->text()->text(), "Enter the FTP server address.");
    // With PlainText, Qt shows tags as characters instead of rendering them, which matters for
    // messages that carry a server's own words.
    EXPECT_EQ(form->errorLine()->text()->textFormat(), Qt::PlainText);
    screenshot(*sheet, "cloud-ftp-form-error");

    // A filled form connects through the very provider the browser resolved.
    QTest::keyClicks(form->serverField(), "ftp://nas.local/db");
    QTest::keyClicks(form->usernameField(), "bob");
    QTest::keyClicks(form->passwordRow()->field(), "pw");
    form->allowToggle()->setChecked(true);
    // Listings are keyed by account ID, a bar and the path, so ftp-bob|/ is the root of the
    // account this connect will create. It must be in place before Return is pressed, because the
    // browser lists the new account within the settle() that follows.
    d.provider->listings["ftp-bob|/"] = {folder("/Team"), file("/a.kdbx")};
    QTest::keyClick(form->passwordRow()->field(), Qt::Key_Return);
    d.settle();
    EXPECT_EQ(ftpProvider->configurations.size(), 1u);
    // The sheet may be deleted or merely hidden by now; both count as closed.
    EXPECT_FALSE(view.manualConnectSheet() && view.manualConnectSheet()->isVisible()) << "the sheet closed";
    EXPECT_EQ(view.stack()->currentWidget(), view.currentLevelPage());
    auto* page = view.currentLevelPage();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->list()->model()->rowCount(), 2);
    EXPECT_EQ(view.titleLabel()->text(), "bob@nas.local");
    screenshot(view, "cloud-browser-list");
}

TEST(CloudBrowserViewTest, BrowseDeeperSwitchAccountsAndPick) {
    BrowserDoubles d;
    d.stored = {{"a", "anna@dav.example", "webdav"}, {"b", "bert@dav.example", "webdav"}};
    d.provider->listings["a|/"] = {folder("/Team"), file("/a.kdbx")};
    d.provider->listings["a|/Team"] = {file("/Team/t.kdbx")};
    // An empty listing differs from a missing one: this entry leads to the empty page, while a
    // path without an entry leads to the error page, as in the listing error test.
    d.provider->listings["b|/"] = {};
    CloudBrowserView view(CloudBrowserModel::Mode::databaseFile, "webdav", d.environment(), d.callbacks());
    view.resize(560, 560);
    view.show();
    d.settle();
    auto* root = view.currentLevelPage();
    ASSERT_TRUE(root);
    // The model keeps the item's path under Qt::UserRole + 1, apart from the text it shows.
    EXPECT_EQ(root->list()->model()->index(0, 0).data(Qt::UserRole + 1).toString(), "/Team");
    // Emits the list's signal directly, because the gesture that activates a row, a single or a
    // double click, depends on the platform.
    root->list()->activated(root->list()->model()->index(0, 0));
    d.settle();
    EXPECT_EQ(view.titleLabel()->text(), "Team");
    EXPECT_TRUE(view.backButton()->isVisible());
    screenshot(view, "cloud-browser-subfolder");

    // The account menu: both accounts, a separator, "Connect Another Account".
    auto actions = view.accountMenu()->actions();
    // Two accounts, the separator and the connect entry make four; the indexes below rely on that
    // order.
    ASSERT_EQ(actions.size(), 4);
    EXPECT_EQ(actions[0]->text(), "anna@dav.example");
    EXPECT_TRUE(actions[2]->isSeparator());
    EXPECT_EQ(actions[3]->text(), "Connect Another Account");
    // Switches account from inside /Team, so that there is a Back button to lose.
    actions[1]->trigger();
    d.settle();
    EXPECT_FALSE(view.backButton()->isVisible()) << "another account starts at its root";
    auto* empty = view.currentLevelPage();
    ASSERT_TRUE(empty);
    // Compares the page index with the enum's number, so the pages in states() must be stacked in
    // the order of LevelState.
    EXPECT_EQ(empty->states()->currentIndex(), static_cast<int>(CloudBrowserModel::LevelState::empty));
    EXPECT_TRUE(empty->showAllButton()->isVisible());
    screenshot(view, "cloud-browser-empty");

    // Back to the first account: its root's listing, not the page of the level it replaced
    // (a new level may lie where the released one did).
    view.accountMenu()->actions()[0]->trigger();
    d.settle();
    // Fetched again because root belongs to the level that was replaced and may no longer exist.
    auto* again = view.currentLevelPage();
    ASSERT_TRUE(again);
    EXPECT_EQ(view.titleLabel()->text(), "anna@dav.example");
    EXPECT_EQ(again->states()->currentIndex(), static_cast<int>(CloudBrowserModel::LevelState::list));
    ASSERT_EQ(again->list()->model()->rowCount(), 2);
    // Row 1 is /a.kdbx, as /Team takes row 0. No settle() follows, so the pick must be reported
    // and the browser closed before the signal returns.
    again->list()->activated(again->list()->model()->index(1, 0));
    ASSERT_EQ(d.picked.size(), 1u);
    EXPECT_EQ(d.picked[0].account.id, "a");
    EXPECT_EQ(d.picked[0].file.id, "/a.kdbx");
    EXPECT_FALSE(view.isVisible()) << "a pick closes the browser";
}

TEST(CloudBrowserViewTest, ListingErrorAndFolderPicker) {
    BrowserDoubles d;
    d.stored = {{"a", "anna@dav.example", "webdav"}};
    // No listing is scripted for a|/ yet, so the provider answers fileNotFound and the page shows
    // that error's text.
    CloudBrowserView files(CloudBrowserModel::Mode::databaseFile, "webdav", d.environment(), d.callbacks());
    files.resize(560, 560);
    files.show();
    d.settle();
    auto* page = files.currentLevelPage();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->states()->currentIndex(), static_cast<int>(CloudBrowserModel::LevelState::error));
    EXPECT_EQ(page->errorDescription()->text(), CloudProviderError(CloudProviderErrorCode::fileNotFound).what());
    screenshot(files, "cloud-browser-error");

    // Added after the first browser has failed. The picker makes its own request and gets both
    // items, but shows only the folder.
    d.provider->listings["a|/"] = {folder("/Team"), file("/a.kdbx")};
    CloudBrowserView picker(CloudBrowserModel::Mode::destinationFolder, "webdav", d.environment(), d.callbacks());
    picker.resize(540, 480);
    picker.show();
    d.settle();
    auto* level = picker.currentLevelPage();
    ASSERT_TRUE(level);
    EXPECT_EQ(level->list()->model()->rowCount(), 1) << "folders only";
    ASSERT_TRUE(level->createHereButton());
    EXPECT_TRUE(level->createHereButton()->isEnabled());
    screenshot(picker, "cloud-folder-picker");
    QTest::mouseClick(level->createHereButton(), Qt::LeftButton);
    ASSERT_EQ(d.folders.size(), 1u);
    // The root has no folder path to give, so folderPath is unset and displayPath shows the
    // provider's name.
    EXPECT_EQ(d.folders[0].displayPath, "WebDAV");
    EXPECT_FALSE(d.folders[0].folderPath);
}

// The browser over the real WebDAV provider, its accounts in the stored list and its
// passwords on the desktop keyring, against Apache on loopback.
class CloudBrowserKeyringTest : public testsupport::DesktopKeyringTest {};

// Gives an account a saved password the server rejects, sees the listing refused, then connects
// again through the form. The account must be reused, not doubled, and its page must turn from
// error to list.
TEST_F(CloudBrowserKeyringTest, ReconnectingTheShownAccountWithItsNewPasswordListsItsFiles) {
    testsupport::ApacheDAVServer server;
    server.put("db.kdbx", "bytes");
    server.put("Team/team.kdbx", "bytes");
    auto provider = std::make_shared<WebDAVCloudProvider>(WebDAVClient(WebDAVClient::makeSessionTransport()),
                                                          WebDAVCloudProvider::keychainStores());
    // Connected once; the password on the server has changed since.
    const std::string user = testsupport::ApacheDAVServer::user;
    const std::string password = testsupport::ApacheDAVServer::password;
    // Connects for real first, so that the stored list has an entry with the ID the provider gives
    // it. The final true allows unencrypted HTTP.
    const auto stored = provider->connect(
        {server.davAddress(), user, SecureString(password.begin(), password.end()), true});
    const std::string old = "an-old-password";
    // Overwrites just the credential, under the same provider and account ID. Without this step
    // the first listing would succeed and there would be nothing to reconnect.
    ASSERT_TRUE(CloudCredentialKeychain::save(
        WebDAVCredential{server.davAddress(), user, SecureString(old.begin(), old.end())}.encoded(), "webdav",
        stored.id));

    BrowserDoubles d;
    auto environment = d.environment();
    // Takes the place of the scripted provider. The queues of d stay in use, so settle() still
    // drives the listing.
    environment.browser.resolver = [provider](std::string_view id) -> std::shared_ptr<CloudProvider> {
        return id == "webdav" ? provider : nullptr;
    };
    environment.browser.accounts = nullptr;  // the stored accounts
    CloudBrowserView view(CloudBrowserModel::Mode::databaseFile, "webdav", environment, d.callbacks());
    view.resize(560, 560);
    view.show();
    d.settle();
    auto* refused = view.currentLevelPage();
    ASSERT_TRUE(refused);
    ASSERT_EQ(refused->states()->currentIndex(), static_cast<int>(CloudBrowserModel::LevelState::error));
    EXPECT_EQ(refused->errorDescription()->text(), "Please reconnect this cloud account.");
    // The title must name the account even though its listing was refused.
    EXPECT_EQ(view.titleLabel()->text(), QString::fromStdString(stored.displayName));
    screenshot(view, "cloud-browser-refused");

    // "Connect Another Account", the same server and user with the password the server knows.
    chooseInButtonMenu(view.accountButton(), view.accountMenu()->actions().back());
    d.settle();
    auto* sheet = view.manualConnectSheet();
    ASSERT_TRUE(sheet);
    auto* form = sheet->webDAVForm();
    ASSERT_TRUE(form);
    QTest::keyClicks(form->serverField(), QString::fromStdString(server.davAddress()));
    QTest::keyClicks(form->usernameField(), QString::fromStdString(user));
    QTest::keyClicks(form->passwordRow()->field(), QString::fromStdString(password));
    form->allowToggle()->setFocus();
    QTest::keyClick(form->allowToggle(), Qt::Key_Space);
    ASSERT_TRUE(form->allowToggle()->isChecked());
    // Turns null if the form is deleted along with the sheet, so the check below and its failure
    // text touch the form only while it exists.
    QPointer<WebDAVConnectForm> stillOpen(form);
    QTest::keyClick(form->passwordRow()->field(), Qt::Key_Return);
    d.settle();
    ASSERT_FALSE(stillOpen && stillOpen->isVisible())
        << "the sheet closed; " << (stillOpen ? stillOpen->errorLine()->text()->text().toStdString() : "");
    // Compares the whole list: a single entry equal to stored shows that the second connect kept
    // the account's ID and name and added no other.
    EXPECT_EQ(CloudAccountStore::accounts("webdav"), std::vector<CloudAccount>{stored}) << "the same account";

    auto* listed = view.currentLevelPage();
    ASSERT_TRUE(listed);
    // The account shown is the same as before, yet the browser must list it again instead of
    // keeping the refused page.
    EXPECT_EQ(listed->states()->currentIndex(), static_cast<int>(CloudBrowserModel::LevelState::list));
    ASSERT_EQ(listed->list()->model()->rowCount(), 2);
    EXPECT_EQ(listed->list()->model()->index(0, 0).data(Qt::UserRole + 1).toString(), "/Team");
    EXPECT_EQ(listed->list()->model()->index(1, 0).data(Qt::UserRole + 1).toString(), "/db.kdbx");
    EXPECT_EQ(view.titleLabel()->text(), QString::fromStdString(stored.displayName));
    screenshot(view, "cloud-browser-reconnected");
}

// Takes one form through both roads in turn: a Nextcloud sign-in that is cancelled, then a manual
// connect that is refused and repeated. The environment has no userID callback, which is enough
// only while the sign-in is not granted here.
TEST(ConnectFormViewTest, WebDAVFormStatesAndTheNextcloudWaitWindow) {
    BrowserDoubles d;
    auto connector = std::make_shared<FakeWebDAVConnector>();
    auto signIn = std::make_shared<FakeSignIn>();
    std::vector<std::string> opened;
    WebDAVConnectViewModel::Environment environment;
    environment.mainQueue = &d.mainQueue;
    environment.workers = &d.workers;
    environment.openInBrowser = [&](const URL& page) {
        opened.push_back(page.string());
        return true;
    };
    environment.makeSignIn = [&](BrowserOpener opener) {
        signIn->opener = std::move(opener);
        return signIn;
    };
    auto model = WebDAVConnectViewModel::make(connector, environment);
    int cancels = 0;
    std::vector<CloudAccount> connected;
    // Opened as the manual-connect sheet is: its own minimum size, the sheet's sizing.
    QWidget window;
    window.resize(700, 560);
    window.show();
    // window owns the sheet and the sheet owns the form, so both go with it. window is declared
    // after cancels and connected and is therefore destroyed before the variables the form's
    // callbacks refer to.
    auto* sheet = new QDialog(&window);
    sheet->setMinimumSize(480, 380);
    auto* form = new WebDAVConnectForm(model, sheet);
    auto* layout = new QVBoxLayout(sheet);
    layout->addWidget(form);
    form->onCancel = [&] { ++cancels; };
    form->onConnected = [&](const CloudAccount& a) { connected.push_back(a); };
    openSheet(sheet);
    d.settle();
    EXPECT_EQ(form->serverField()->accessibleName(), "Server");
    EXPECT_FALSE(form->signInButton()->isEnabled()) << "no address yet";
    EXPECT_FALSE(form->errorLine()->isVisible());
    screenshot(*sheet, "cloud-webdav-form");

    QTest::keyClicks(form->serverField(), "https://cloud.example/nc");
    d.settle();
    EXPECT_TRUE(form->signInButton()->isEnabled());
    QTest::mouseClick(form->signInButton(), Qt::LeftButton);
    d.settle();
    EXPECT_EQ(form->signInButton()->text(), "Signing In\u2026");
    // During a sign-in Connect disappears but Cancel stays usable, which leaves the user a way
    // out.
    EXPECT_FALSE(form->connectButton()->isVisible());
    EXPECT_TRUE(form->cancelButton()->isEnabled());
    // The fake sign-in opens no page by itself, so the test calls the opener it was given. That
    // call is what brings up the wait window.
    ASSERT_TRUE(signIn->opener(*URL::parse("https://cloud.example/nc/login/v2/flow/abc")));
    d.settle();
    auto* wait = form->signInDialog();
    ASSERT_TRUE(wait);
    EXPECT_TRUE(wait->isVisible());
    EXPECT_EQ(wait->pageField()->text(), "https://cloud.example/nc/login/v2/flow/abc");
    EXPECT_TRUE(wait->pageField()->isReadOnly());
    screenshot(*wait, "cloud-nextcloud-wait");
    // Escape in the wait window is the sign-in's Cancel: no message, idle again.
    QTest::keyClick(wait, Qt::Key_Escape);
    d.settle();
    EXPECT_FALSE(model->isConnecting());
    EXPECT_FALSE(form->errorLine()->isVisible());
    EXPECT_EQ(cancels, 0) << "the form stays";

    // The manual road with http and the toggle off.
    form->serverField()->clear();
    // keyClicks() adds to the text a field already holds, hence the clear() before the second
    // address.
    QTest::keyClicks(form->serverField(), "http://nas.local/dav/");
    QTest::keyClicks(form->usernameField(), "bob");
    QTest::keyClicks(form->passwordRow()->field(), "pw");
    QTest::mouseClick(form->connectButton(), Qt::LeftButton);
    d.settle();
    EXPECT_EQ(form->errorLine()->text()->text(),
              "Turn on Allow Unencrypted HTTP in Advanced to use an http:// server address.");
    screenshot(*sheet, "cloud-webdav-form-error");
    // The fields keep their text after the refusal, so turning the toggle on is enough for the
    // next press to go through.
    form->allowToggle()->setChecked(true);
    QTest::mouseClick(form->connectButton(), Qt::LeftButton);
    d.settle();
    // One account in all: neither the cancelled sign-in nor the refused press may have reported
    // one.
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connector->configurations.at(0).serverURL, "http://nas.local/dav/");
    QTest::mouseClick(form->cancelButton(), Qt::LeftButton);
    // This click is the first to count; Escape in the wait window did not call onCancel.
    EXPECT_EQ(cancels, 1);
}

TEST(ConnectFormViewTest, EscapeOnTheSheetIsCancel) {
    BrowserDoubles d;
    auto ftp = std::make_shared<FTPCloudProvider>(FTPCloudProvider::Environment{});
    // The browser opener and the transport are left empty, as this test never connects.
    ManualConnectSheet sheet(ftp, {&d.mainQueue, &d.workers, &d.scheduler, &d.clock, {}, {}});
    int cancels = 0;
    sheet.onCancel = [&] { ++cancels; };
    sheet.show();
    d.settle();
    ASSERT_TRUE(sheet.ftpForm());
    screenshot(sheet, "cloud-ftp-form");
    // Escape must do what Cancel does: call onCancel once and close the sheet.
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(sheet.isVisible());

    // A null provider gives a sheet without a form. Escape there must not call onCancel, although
    // one is set.
    ManualConnectSheet empty(nullptr, {&d.mainQueue, &d.workers, &d.scheduler, &d.clock, {}, {}});
    int calls = 0;
    empty.onCancel = [&] { ++calls; };
    empty.show();
    QTest::keyClick(&empty, Qt::Key_Escape);
    EXPECT_EQ(calls, 0) << "an empty sheet calls nobody";
}

}  // namespace
}  // namespace tessaly
