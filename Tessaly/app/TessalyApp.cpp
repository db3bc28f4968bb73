/*
 * Builds the long-lived objects of the desktop program, ties them together and takes them apart in
 * a fixed order. The constructor makes the database list, root model, commands, main window, owner
 * check and Auto-Type, giving later objects references to earlier ones. After that, start() shows
 * the window, wires the lock monitor, upload drains and browser bridge, and opens the files it was
 * given. Callbacks that capture this look members up when they run, since some are filled in after
 * the callback is made. The main queue, worker pool and scheduler are owned here and borrowed by
 * the rest, so they have to outlive them.
 */
#include "Tessaly/app/TessalyApp.hpp"

#include <QApplication>

#include <cstdlib>

#include "Tessaly/app/BuildInfo.hpp"
#include "Tessaly/app/views/ShellPrompts.hpp"
#include "Tessaly/storage/AttachmentPreviewFiles.hpp"
#include "Tessaly/app/shell/EntryDetailWiring.hpp"
#include "Tessaly/app/views/AreaJoins.hpp"
#include "Tessaly/ui/entry/views/EntryDetailView.hpp"
#include "Tessaly/ui/entry/views/EntryIconView.hpp"
#include "Tessaly/ui/entry/views/WebsiteIcons.hpp"
#include "Tessaly/ui/autotype/views/AutoTypeViews.hpp"
#include "Tessaly/app/views/SavingChrome.hpp"
#include "Tessaly/autofill/AutoFillProviderStatus.hpp"
#include "Tessaly/autofill/CredentialIdentityUpdater.hpp"
#include "Tessaly/ui/autotype/views/AutoTypeEditViews.hpp"
#include "Tessaly/ui/groups/views/GroupEditView.hpp"
#include "Tessaly/bridge/BrowserBridgePairingStore.hpp"
#include "Tessaly/cloud/ftp/FTPCloudProvider.hpp"
#include "Tessaly/cloud/webdav/WebDAVCloudProvider.hpp"
#include "Tessaly/bridge/BrowserBridgeRequestHandler.hpp"
#include "Tessaly/bridge/BrowserBridgeServer.hpp"
#include "Tessaly/bridge/DatabaseSessionBridgeVault.hpp"
#include "Tessaly/platform/keychain/SecretBackend.hpp"
#include "Tessaly/autotype/AutoTypeEntryAction.hpp"
#include "Tessaly/app/BrowserExtension.hpp"
#include "Tessaly/app/views/Appearance.hpp"
#include "Tessaly/app/views/MasterPasswordPrompt.hpp"
#include "Tessaly/model/Clipboard.hpp"
#include "Tessaly/model/SettingsService.hpp"
#include "Tessaly/storage/FileLock.hpp"
#include "Tessaly/ui/settings/WhatsNew.hpp"

namespace tessaly {

namespace {
// Obsolete keys of an earlier version; removing a missing key does nothing.
// The list probes its rows and drains queued AutoFill changes off the main thread.
DatabaseListViewModel::Environment listEnvironment(MainQueue& mainQueue, WorkerPool& workers,
                                                   std::shared_ptr<PendingUploadDrainer> drainer) {
    DatabaseListViewModel::Environment environment;
    const char* home = std::getenv("HOME");
    AutoFillProviderStatus::Host host{
        AutoFillProviderStatus::programLocations(QCoreApplication::applicationDirPath().toStdString(), home ? home : ""),
        std::string(appBuild::browserExtensionID), AutoFillProviderStatus::defaultConfigHome()};
    environment.autoFillProviderEnabled = [host] { return std::optional<bool>(AutoFillProviderStatus::isEnabled(host)); };
    environment.requestAutoFillProviderOn = [host] { return AutoFillProviderStatus::requestToTurnOn(host); };
    environment.mainQueue = &mainQueue;
    environment.workers = &workers;
    environment.drainer = std::move(drainer);
    return environment;
}

void removeObsoleteSettings() {
    auto defaults = SettingsService::standardDefaults();
    defaults->remove(SettingsService::Keys::reviewPromptActionCount);
    defaults->remove(SettingsService::Keys::reviewPromptHasPrompted);
}
}  // namespace

// Members are constructed in the order of their declaration, so the queue and the pool exist
// before the scheduler, drainer and list that take them. A QApplication has to exist already: the
// program's directory and qApp are used here.
TessalyApp::TessalyApp()
    : workers_(2),
      scheduler_(mainQueue_),
      pasteboard_(std::make_shared<QtPasteboard>()),
      drainer_(std::make_shared<PendingUploadDrainer>(PendingUploadDrainer::Environment::live(),
                                                      PendingUploadDrainer::Runtime{mainQueue_, workers_})),
      list_(listEnvironment(mainQueue_, workers_, drainer_)) {
    // Previews an earlier run left behind (it may have been killed) go first.
    AttachmentPreviewFiles::removeStaleDirectory();
    removeObsoleteSettings();
    // The cloud back ends: the database list, the reconnect and the cached-copy roads find
    // them in the registry.
    WebDAVCloudProvider::installInRegistry();
    FTPCloudProvider::registerWithRegistry();
    CredentialIdentityUpdater::installProcessHooks();
    applyAppearance(SettingsService::appearanceMode());
    // The clipboard's clear runs on the project's scheduler, which keeps counting while the
    // machine sleeps (Qt's timers do not).
    auto clock = std::shared_ptr<const Clock>(&SystemClock::shared(), [](const Clock*) {});
    // The deleter does nothing, so the pointer gives access without owning: scheduler_ stays a
    // plain member, and holders of the pointer must be gone or reset before it is destroyed. The
    // queue and pool pointers further down work the same way.
    auto scheduler = std::shared_ptr<Scheduler>(&scheduler_, [](Scheduler*) {});
    Clipboard::configure({pasteboard_, scheduler, clock, {}});

    AppRootModel::Environment environment;
    // Runs later, for a database being opened. The reference is copied into the refresh callback,
    // which can outlast this call, and ownerCheck_ is read at that moment, as it is still empty
    // while the constructor assigns this callback.
    environment.makeSession = [this](const DatabaseReference& reference) {
        auto operations = DatabaseViewModel::Operations::defaults();
        operations.refreshAutoFillIdentities = [reference](const KPGroup& tree) {
            CredentialIdentityUpdater::refreshFromSession(tree, reference);
        };
        // Keep Editing past an automatic lock asks for the master password in the window
        // where polkit cannot ask; the session holds what is typed against its key.
        if (ownerCheck_) operations.masterPasswordPrompt = ownerCheck_->sessionPrompt();
        // Website icons for the icon picker's download: the icon service and its cache.
        operations.websiteIconHost = [](std::string_view url) { return FaviconService::iconHost(url); };
        operations.websiteIconPNG = [](const std::string& host, const CancellationToken& cancellation) {
            return sharedFaviconService()->entryIconPNG(host, cancellation);
        };
        return DatabaseViewModel::make(reference, SessionRuntime{mainQueue_, workers_, scheduler_, SystemClock::shared()},
                                       std::move(operations));
    };
    environment.scheduler = &scheduler_;
    environment.clock = &SystemClock::shared();
    environment.mainQueue = &mainQueue_;
    // The notes of this version, once; a version the catalogue does not know has none.
    environment.whatsNewRelease = []() -> std::optional<std::string> {
        std::string version = buildVersion ? std::string(*buildVersion) : std::string();
        if (!ui::WhatsNewRelease::catalog(version, ui::WhatsNewPlatform::macOS)) return std::nullopt;
        // Marking comes after the catalogue lookup, so a version without notes returns earlier and
        // is not recorded as presented. When marking reports false, the notes are held back.
        if (!ui::WhatsNewRelease::markPresented(version, *SettingsService::standardDefaults())) return std::nullopt;
        return version;
    };
    root_ = std::make_unique<AppRootModel>(list_, environment);
    ShellCommands::Environment commands;
    commands.copy = [](std::string_view text) { Clipboard::copy(text); };
    commands.confirmOwnerToCopy = [this](std::function<void(bool)> done) {
        // Without an owner check the answer is no, and done still runs, so the caller is not left
        // waiting.
        if (!ownerCheck_) return done(false);
        ownerCheck_->confirm(OwnerCheck::Purpose::copyPassword, std::move(done));
    };
    commands.performAutoType = [this](DatabaseViewModel&, const KPEntry& entry) {
        // The session passed in is ignored in favour of the root's current one. autoType_ is
        // created further down, hence the test here and in the next callback.
        if (autoType_) AutoTypeEntryAction::perform(entry.id, root_->session(), *autoType_->coordinator());
    };
    commands.isAutoTypeRunning = [this] { return autoType_ && autoType_->coordinator()->isRunning(); };
    commands_ = std::make_unique<ShellCommands>(*root_, commands);
    window_ = std::make_unique<MainWindow>(*root_, *commands_, scheduler_, SystemClock::shared(),
                                           BuildInfo{buildVersion, buildRevision});
    auto mainQueue = std::shared_ptr<MainQueue>(&mainQueue_, [](MainQueue*) {});
    auto workers = std::shared_ptr<WorkerPool>(&workers_, [](WorkerPool*) {});
    auto ownerCheck = OwnerCheck::Environment::standard();
    ownerCheck.currentSession = [this] { return root_->session(); };
    ownerCheck.mainQueue = mainQueue;
    ownerCheck.workers = workers;
    ownerCheck.promptForMasterPassword = [this](OwnerCheck::Purpose purpose,
                                                MasterPasswordRequest request) {
        openMasterPasswordPrompt(window_.get(), purpose, std::move(request));
    };
    // One shared, immutable check serves the window, Auto-Type and the entry detail. It must be
    // set before the next lines: given a null check, AutoTypeIntegration would build one of its
    // own.
    ownerCheck_ = std::make_shared<const OwnerCheck>(std::move(ownerCheck));
    window_->setOwnerCheck(ownerCheck_);
    autoType_ = std::make_unique<AutoTypeIntegration>(window_.get(), *root_, mainQueue, workers, scheduler, ownerCheck_);
    window_->refreshMenusOn(autoType_->coordinator()->observation());
    wireEntryDetail();
    window_->addSettingsSection([this](QWidget* parent) -> QWidget* {
        return new AutoTypeSettingsSection(autoType_->coordinator()->environment().permission,
                                           autoType_->hotkeyApplier(), parent);
    });
    // The group editor's Auto-Type section, wherever the editor opens.
    GroupEditView::setDefaultAutoTypeSectionFactory([](std::shared_ptr<GroupAutoTypeForm> form, QWidget* parent) {
        return new GroupAutoTypeSection(std::move(form), parent);
    });
    // A Linux program ends when its last window closes.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [this] { quit(); });
}

// The order matters. The server goes before the handler its callback calls, and the handler before
// the vault it was given; plain member destruction would drop the vault first, since it is
// declared last of the three. The window, commands, Auto-Type and wiring go before the root they
// refer to. Clipboard::reset() comes at the end of the body, while scheduler_, which the clipboard
// was configured with, still exists.
TessalyApp::~TessalyApp() {
    drainer_->abandonDrains();
    bridgeSettingObserver_.cancel();
    bridge_.reset();
    bridgeHandler_.reset();
    bridgeVault_.reset();
    screenProtection_.reset();
    lockMonitor_.reset();
    wiring_.reset();
    autoType_.reset();
    window_.reset();
    commands_.reset();
    root_.reset();
    Clipboard::reset();
}

// The services are wired before the first route is chosen, and the arguments come last so that
// files and links reach a root that already has its route.
void TessalyApp::start(const QStringList& arguments, std::function<void()> taken) {
    window_->show();
    autoType_->start();
    wireServices();
    root_->resolveInitialRoute();
    open(arguments, std::move(taken));
}

// Fills process-wide hooks that the entry views read, instead of passing objects down to them. The
// callbacks that capture this are valid while the application object lives.
void TessalyApp::wireEntryDetail() {
    auto& access = SecretAccess::environment();
    access.copyToClipboard = [](std::string_view text) { Clipboard::copy(text); };
    access.confirmOwner = entryDetailOwnerConfirmation(ownerCheck_);
    FaviconView::sharedLoader() = WebsiteIconLoader::make(sharedFaviconService(), mainQueue_, workers_);
    auto& hooks = EntryDetailView::hooks();
    hooks.cloudWarning = [](QWidget* parent, const std::string& message) -> QWidget* {
        return new CloudSyncWarningButton(message, parent);
    };
    entryDetailAutoTypeAction() = [this](QObject* parent, const Uuid& entryID,
                                         std::shared_ptr<DatabaseViewModel> session) -> QAction* {
        if (!autoType_) return nullptr;
        return makeAutoTypeEntryAction(parent, entryID, std::move(session), AutoTypeEntryAction::Placement::toolbar,
                                       autoType_->coordinator());
    };
    joinEntryDetailSheets([this] { return ownerCheck_; });
}

void TessalyApp::wireServices() {
    if (wiring_) return;
    // Windows are covered while another application is in front.
    screenProtection_ = std::make_unique<ScreenProtectionService>();
    screenProtection_->start();

    ServiceWiring::Environment environment;
    // These callbacks test their member at the time of the call. The bridge and lock monitor do
    // not exist yet at this point, and the destructor empties the members one after another.
    environment.cancelAutoType = [this] {
        if (autoType_) autoType_->coordinator()->cancelTyping();
    };
    environment.drainPendingUploads = [this] { list_.drainPendingUploads(); };
    environment.startBridge = [this] {
        if (bridge_) bridge_->start();
    };
    environment.stopBridge = [this] {
        if (bridge_) bridge_->stop();
    };
    // Sleep waits for the lock only while there is something to lock.
    environment.sleepDelayWanted = [this](bool wanted) {
        if (lockMonitor_) lockMonitor_->setSleepDelayWanted(wanted);
    };
    lockMonitor_ = std::make_unique<LockMonitor>(LockMonitorCore::Environment{}, LockMonitor::Buses{});
    lockMonitor_->start();
    wiring_ = std::make_unique<ServiceWiring>(*root_, environment);
    wiring_->wire(lockMonitor_->core());
    // A drain acts on the open session when it holds a drained or conflicted database.
    list_.onDatabasesDrained = [this](const std::set<Uuid>& ids) {
        if (wiring_) wiring_->handleDatabasesDrained(ids);
    };
    list_.onDatabasesConflicted = [this](const std::set<Uuid>& ids) {
        if (wiring_) wiring_->handleDatabasesConflicted(ids);
    };
    // The AutoFill process announces each change it queues; the drains run one after another.
    drainer_->installDarwinObserver([this] { list_.drainPendingUploads(); });
    storage::FileLock::removeAbandonedLockFiles();
    // The callbacks and the observer are in place before this first drain, so its results reach
    // the open session and uploads queued while the program was not running are picked up.
    list_.drainPendingUploads();

    startBrowserBridge();
}

void TessalyApp::startBrowserBridge() {
    if (bridge_) return;
    BrowserBridgeRequestHandler::Environment environment;
    // One adapter is kept for the current session. Requests under the same session reuse it; if
    // session A gives way to session B, the comparison fails and a new adapter replaces the old,
    // and with no session it is dropped and null is returned. The pointer handed out belongs to
    // bridgeVault_, so it is valid until a later call replaces or drops the adapter.
    environment.vault = [this]() -> BrowserBridgeVault* {
        const auto& session = root_->session();
        if (!session) {
            bridgeVault_.reset();
            return nullptr;
        }
        if (!bridgeVault_ || bridgeVault_->session() != session) {
            bridgeVault_ = std::make_unique<DatabaseSessionBridgeVault>(session);
        }
        return bridgeVault_.get();
    };
    environment.pairings = std::make_shared<BrowserBridgePairingStore>(std::make_shared<LibsecretBackend>());
    environment.approvePairing = [this](std::string browserName, std::string code, std::function<void(bool)> done) {
        activate();
        openPairingApprovalAlert(window_.get(), browserName, code, std::move(done));
    };
    environment.presentForUnlock = [this] { presentForUnlock(); };
    environment.copyToClipboard = [](std::string_view text) { Clipboard::copy(text); };
    environment.now = [] { return Date::now(); };
    // Made before the server, whose callback uses bridgeHandler_ without testing it.
    bridgeHandler_ = std::make_unique<BrowserBridgeRequestHandler>(std::move(environment));
    bridge_ = std::make_unique<BrowserBridgeServer>(
        std::string(appBuild::browserExtensionID),
        [this](Bytes body, std::function<void(Bytes)> reply) {
            bridgeHandler_->handle(ByteView(body.data(), body.size()), std::move(reply));
        },
        mainQueue_);
    // bridge_ has to be set first: the startBridge and stopBridge callbacks do nothing while it is
    // empty.
    wiring_->applyBrowserExtensionSetting();
    bridgeSettingObserver_ = NotificationCenter::defaultCenter().addObserver(
        std::string(SettingsService::Keys::browserExtensionSettingDidChange),
        [this] {
            // Handled on the main queue, from whichever thread it was posted.
            mainQueue_.post([this] {
                if (wiring_) wiring_->applyBrowserExtensionSetting();
            });
        });
}

void TessalyApp::open(const QStringList& arguments, std::function<void()> taken) {
    for (const auto& argument : arguments) root_->handleOpenURL(argument.toStdString());
    if (!taken) return;
    if (!root_->isOpeningFile()) return taken();
    // Files are read off the main thread: the hand-over is answered once none is left.
    waitingForFiles_.push_back(std::move(taken));
    // The first waiter subscribes and later ones join the list. With two calls during one read,
    // the first makes the size 1 and goes on, the second makes it 2 and returns, and both
    // callbacks run in order when the read ends.
    if (waitingForFiles_.size() > 1) return;
    openingSubscription_ = root_->registrar.observe([this](std::string_view property) {
        if (property != "isOpeningFile" || root_->isOpeningFile()) return;
        // The list is emptied and the subscription cancelled before the callbacks run, as a
        // callback may call open() again. Such a call then starts with an empty list and its own
        // subscription, and the loop walks a vector nobody else changes.
        auto waiting = std::move(waitingForFiles_);
        waitingForFiles_.clear();
        openingSubscription_.cancel();
        for (const auto& each : waiting) each();
    });
}

void TessalyApp::activate() {
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void TessalyApp::quit() {
    // Nothing copied outlives the program, and the keys leave memory.
    Clipboard::cancelPendingClear();
    if (const auto& session = root_->session()) {
        // Unsaved edits are dropped here, not saved, and this precedes the lock so that no open
        // draft meets it. In other states the session is just locked.
        if (session->state().kind == DatabaseViewModel::State::Kind::unlocked) session->discardDraft();
        session->lock(true);
    }
}

}  // namespace tessaly
