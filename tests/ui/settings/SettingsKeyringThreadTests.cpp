#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Tessaly/cloud/webdav/WebDAVCloudProvider.hpp"
#include "Tessaly/platform/keychain/KeychainStore.hpp"
#include "Tessaly/sync/CloudAccountStore.hpp"
#include "Tessaly/sync/CloudCredentialKeychain.hpp"
#include "Tessaly/ui/settings/BrowserExtensionSettings.hpp"
#include "Tessaly/ui/settings/SettingsWindowModel.hpp"
#include "support/GatedSecretBackend.hpp"
#include "ui/settings/SettingsFiles.hpp"

namespace tessaly::ui {
namespace {

using Call = testing::GatedSecretBackend::Call;
using Loading = BrowserExtensionSettingsModel::Loading;

// The settings window's keyring roads over a keyring that answers only when the test lets
// it; the workers run on a thread of their own, as the application's do, and the test's
// thread is the main thread.
struct SettingsKeyringThreads : ::testing::Test {
    void SetUp() override { KeychainStore::setSharedForTesting(std::make_shared<KeychainStore>(keyring)); }
    void TearDown() override { KeychainStore::setSharedForTesting(nullptr); }

    std::jthread runWorkers() {
        return std::jthread([this] { workers.runUntilIdle(); });
    }
    // Lets the gated call answer, then waits for the worker and runs what it handed back.
    void answer(std::jthread& worker, Call call, std::optional<OSStatus> status = std::nullopt) {
        keyring->open(call, status);
        worker.join();
        mainQueue.runUntilIdle();
    }

    testing::SettingsFiles files;
    std::shared_ptr<testing::GatedSecretBackend> keyring = std::make_shared<testing::GatedSecretBackend>();
    ManualMainQueue mainQueue;
    ManualWorkerPool workers;
};

TEST_F(SettingsKeyringThreads, SignOutWaitsForTheKeyringOnAWorkerAndDropsTheAccountOnlyOnceThePasswordIsGone) {
    const CloudAccount anna{"webdav-1", "anna@dav.example", "webdav"};
    CloudAccountStore::save({anna});
    ASSERT_TRUE(CloudCredentialKeychain::save(toBytes("secret"), "webdav", anna.id));
    auto webdav = std::make_shared<WebDAVCloudProvider>(WebDAVClient(WebDAVClient::makeSessionTransport()),
                                                        WebDAVCloudProvider::keychainStores());
    SettingsWindowModel::Environment environment;
    environment.provider = [&](std::string_view id) -> std::shared_ptr<CloudProvider> {
        return id == "webdav" ? webdav : nullptr;
    };
    environment.mainQueue = &mainQueue;
    environment.workers = &workers;
    SettingsWindowModel model(environment);

    // A keyring that gives up after its wait: the account stays, and so does its password.
    keyring->close(Call::remove);
    model.requestSignOut(anna);
    model.confirmSignOut();
    auto worker = runWorkers();
    ASSERT_TRUE(keyring->waitForCaller(Call::remove)) << "asked on the main thread";
    EXPECT_TRUE(model.isSigningOut(anna));
    EXPECT_FALSE(model.pendingCloudAccountSignOut());
    model.setSelectedTab(SettingsTab::about);  // the window answers meanwhile
    EXPECT_EQ(model.selectedTab(), SettingsTab::about);
    EXPECT_EQ(model.cloudAccounts(), std::vector<CloudAccount>{anna});
    answer(worker, Call::remove, KeychainStatus::notAvailable);
    EXPECT_TRUE(model.signingOutAccounts().empty());
    EXPECT_EQ(model.cloudAccounts(), std::vector<CloudAccount>{anna}) << "no success for work not done";
    EXPECT_EQ(CloudAccountStore::load(), std::vector<CloudAccount>{anna});
    EXPECT_TRUE(CloudCredentialKeychain::load("webdav", anna.id));
    ASSERT_EQ(model.signOutFailure(), anna);
    auto alert = model.signOutFailureAlert();
    EXPECT_EQ(alert.title, "Couldn\u2019t Sign Out");
    EXPECT_EQ(alert.message,
              "Calvento couldn\u2019t remove the password of anna@dav.example from the keyring, so the account is still "
              "connected. Make sure the keyring is unlocked, then try again.");
    ASSERT_EQ(alert.buttons.size(), 2u);
    EXPECT_EQ(alert.buttons[0].title, "Try Again");
    EXPECT_TRUE(alert.buttons[0].isDefault);
    EXPECT_EQ(alert.buttons[1].role, AlertButton::Role::cancel);

    // Try Again with the keyring back: the password goes, then the account.
    keyring->close(Call::remove);
    alert.buttons[0].action();
    alert.onClose();
    EXPECT_FALSE(model.signOutFailure());
    worker = runWorkers();
    ASSERT_TRUE(keyring->waitForCaller(Call::remove)) << "asked on the main thread";
    EXPECT_TRUE(model.isSigningOut(anna));
    answer(worker, Call::remove);
    EXPECT_TRUE(model.cloudAccounts().empty());
    EXPECT_TRUE(CloudAccountStore::load().empty());
    EXPECT_FALSE(CloudCredentialKeychain::load("webdav", anna.id));
    EXPECT_FALSE(model.signOutFailure());
    EXPECT_EQ(keyring->callsOnMainThread(), 0);
}

TEST_F(SettingsKeyringThreads, PairingsLoadAndGoOnAWorkerAndAClosedWindowTakesNoLateAnswer) {
    NotificationCenter center;
    const std::string service(BrowserBridgePairingStore::defaultService);
    const std::string id(64, 'a');
    BrowserBridgePairingStore(keyring, service, &center).savePairing(id, Bytes(32, 7), "Brave");
    BrowserExtensionSettingsModel::Environment environment;
    environment.makeStore = [&] { return std::make_shared<BrowserBridgePairingStore>(keyring, service, &center); };
    environment.notifications = &center;
    environment.mainQueue = &mainQueue;
    environment.workers = &workers;

    // Opening the settings asks the keyring and does not wait for it.
    keyring->close(Call::list);
    auto model = std::make_unique<BrowserExtensionSettingsModel>(environment);
    auto worker = runWorkers();
    ASSERT_TRUE(keyring->waitForCaller(Call::list)) << "asked on the main thread";
    EXPECT_EQ(model->loading(), Loading::inProgress);
    EXPECT_TRUE(model->rows().empty());
    model->setEnabled(true);
    EXPECT_TRUE(model->isEnabled());
    answer(worker, Call::list);
    EXPECT_EQ(model->loading(), Loading::loaded);
    ASSERT_EQ(model->rows().size(), 1u);
    EXPECT_EQ(model->rows()[0].title, "Brave");

    // A keyring that gives up: the section says so and keeps the rows it showed.
    keyring->close(Call::list);
    model->reload();
    worker = runWorkers();
    ASSERT_TRUE(keyring->waitForCaller(Call::list)) << "asked on the main thread";
    answer(worker, Call::list, KeychainStatus::notAvailable);
    EXPECT_EQ(model->loading(), Loading::failed);
    EXPECT_EQ(model->pairings().size(), 1u);

    // A removal waits on a worker; the store announces from there, and the list is read again.
    model->startObserving();
    keyring->close(Call::remove);
    model->remove(id);
    worker = runWorkers();
    ASSERT_TRUE(keyring->waitForCaller(Call::remove)) << "asked on the main thread";
    EXPECT_EQ(model->pairings().size(), 1u);
    answer(worker, Call::remove);
    worker = runWorkers();
    worker.join();
    mainQueue.runUntilIdle();
    EXPECT_EQ(model->loading(), Loading::loaded);
    EXPECT_TRUE(model->pairings().empty());

    // The window closes while the keyring is asked: its late answer finds nothing.
    keyring->close(Call::list);
    model->reload();
    worker = runWorkers();
    ASSERT_TRUE(keyring->waitForCaller(Call::list)) << "asked on the main thread";
    model.reset();
    answer(worker, Call::list);
    EXPECT_EQ(keyring->callsOnMainThread(), 0);
}

}  // namespace
}  // namespace tessaly::ui
