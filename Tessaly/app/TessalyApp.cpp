#include "Tessaly/app/TessalyApp.hpp"

#include <QApplication>

#include "Tessaly/app/BuildInfo.hpp"
#include "Tessaly/autotype/AutoTypeEntryAction.hpp"
#include "Tessaly/app/views/Appearance.hpp"
#include "Tessaly/app/views/MasterPasswordPrompt.hpp"
#include "Tessaly/model/Clipboard.hpp"
#include "Tessaly/model/SettingsService.hpp"

namespace tessaly {

namespace {
// Obsolete keys of an earlier version; removing a missing key does nothing.
void removeObsoleteSettings() {
    auto defaults = SettingsService::standardDefaults();
    defaults->remove(SettingsService::Keys::reviewPromptActionCount);
    defaults->remove(SettingsService::Keys::reviewPromptHasPrompted);
}
}  // namespace

TessalyApp::TessalyApp() : workers_(2), scheduler_(mainQueue_), pasteboard_(std::make_shared<QtPasteboard>()) {
    removeObsoleteSettings();
    applyAppearance(SettingsService::appearanceMode());
    // The clipboard's clear runs on the project's scheduler, which keeps counting while the
    // machine sleeps (Qt's timers do not).
    auto clock = std::shared_ptr<const Clock>(&SystemClock::shared(), [](const Clock*) {});
    auto scheduler = std::shared_ptr<Scheduler>(&scheduler_, [](Scheduler*) {});
    Clipboard::configure({pasteboard_, scheduler, clock, {}});

    AppRootModel::Environment environment;
    environment.makeSession = [this](const DatabaseReference& reference) {
        auto operations = DatabaseViewModel::Operations::defaults();
        // Keep Editing past an automatic lock asks for the master password in the window
        // where polkit cannot ask; the session holds what is typed against its key.
        if (ownerCheck_) operations.masterPasswordPrompt = ownerCheck_->sessionPrompt();
        return DatabaseViewModel::make(reference, SessionRuntime{mainQueue_, workers_, scheduler_, SystemClock::shared()},
                                       std::move(operations));
    };
    environment.scheduler = &scheduler_;
    environment.clock = &SystemClock::shared();
    root_ = std::make_unique<AppRootModel>(list_, environment);
    ShellCommands::Environment commands;
    commands.copy = [](std::string_view text) { Clipboard::copy(text); };
    commands.confirmOwnerToCopy = [this](std::function<void(bool)> done) {
        if (!ownerCheck_) return done(false);
        ownerCheck_->confirm(OwnerCheck::Purpose::copyPassword, std::move(done));
    };
    commands.performAutoType = [this](DatabaseViewModel&, const KPEntry& entry) {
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
                                                std::function<void(std::optional<SecureString>)> done) {
        openMasterPasswordPrompt(window_.get(), purpose, std::move(done));
    };
    ownerCheck_ = std::make_shared<const OwnerCheck>(std::move(ownerCheck));
    autoType_ = std::make_unique<AutoTypeIntegration>(window_.get(), *root_, mainQueue, workers, scheduler, ownerCheck_);
    window_->refreshMenusOn(autoType_->coordinator()->observation());
    window_->addSettingsSection([this](QWidget* parent) -> QWidget* {
        return new AutoTypeSettingsSection(autoType_->coordinator()->environment().permission,
                                           autoType_->hotkeyApplier(), parent);
    });
    // A Linux program ends when its last window closes.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [this] { quit(); });
}

TessalyApp::~TessalyApp() {
    autoType_.reset();
    window_.reset();
    commands_.reset();
    root_.reset();
    Clipboard::reset();
}

void TessalyApp::start(const QStringList& arguments) {
    window_->show();
    autoType_->start();
    root_->resolveInitialRoute();
    open(arguments);
}

void TessalyApp::open(const QStringList& arguments) {
    for (const auto& argument : arguments) root_->handleOpenURL(argument.toStdString());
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
        if (session->state().kind == DatabaseViewModel::State::Kind::unlocked) session->discardDraft();
        session->lock(true);
    }
}

}  // namespace tessaly
