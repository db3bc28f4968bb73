/*
 * Connects Auto-Type to the desktop it runs on: it builds the coordinator and hotkey service,
 * feeds X11 events to them from Qt's event loop, and shows their failures and permission prompt
 * over the main window. The constructor tries to open the X11 parts and, if it cannot, fills in
 * substitutes that refuse, so a coordinator is made either way. start() comes afterwards, begins
 * following events and registers the stored hotkey. Callbacks given to the coordinator and the
 * service may outlast this object, so those that touch the window or panel carry a weak pointer to
 * alive_ and leave both alone once it has expired.
 */
#include "Tessaly/app/autotype/AutoTypeIntegration.hpp"

#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QWidget>

#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/app/views/MasterPasswordPrompt.hpp"
#include "Tessaly/autotype/DatabaseSessionAutoTypeSession.hpp"
#include "Tessaly/model/SettingsService.hpp"
#include "Tessaly/platform/log/Log.hpp"
#include "Tessaly/ui/autotype/views/AutoTypeViews.hpp"
#include "Tessaly/x11/X11AutoTypeEnvironment.hpp"
#include "Tessaly/x11/X11Hotkey.hpp"

namespace tessaly {

namespace {

// Where keystrokes cannot be posted: no target, and every post fails.
class UnavailableWorkspace final : public AutoTypeWorkspace {
public:
    std::optional<AutoTypeTarget> target() override { return std::nullopt; }
    std::optional<AutoTypeTarget> frontmost() override { return std::nullopt; }
    bool isRunning(const AutoTypeTarget&) override { return false; }
    // Answers at once with false, so a caller waiting for the activation is told and does not
    // hang.
    void activate(const AutoTypeTarget&, std::function<void(bool)> done) override { done(false); }
};

class UnavailablePoster final : public AutoTypeEventPosting {
public:
    void post(const AutoTypeKeyEvent&) override { throw std::runtime_error("Keystrokes cannot be posted here"); }
    bool canTypeUnmapped(std::string_view) const override { return false; }
};

const Logger& autoTypeLog() {
    static const Logger logger("autotype");
    return logger;
}

// Both tests are needed: under XWayland Qt can report xcb although the session is Wayland, and
// that case gives false here.
bool isX11Session() {
    return QGuiApplication::platformName() == QLatin1String("xcb") && !X11AutoTypePermission::isWaylandSession(::getenv);
}

}  // namespace

AutoTypeAvailability DesktopAutoTypePermission::availability() {
    return isX11Session() ? X11AutoTypePermission().availability() : AutoTypeAvailability::needsX11Session;
}

const std::vector<std::string>& DesktopAutoTypePermission::settingsPrograms() {
    static const std::vector<std::string> programs = {"gnome-control-center", "systemsettings",
                                                      "xfce4-settings-manager", "cinnamon-settings",
                                                      "mate-control-center", "lxqt-config"};
    return programs;
}

void DesktopAutoTypePermission::openSettings() {
    // The first program that is found and starts ends the search; one that is missing or fails to
    // start is passed over. With just xfce4-settings-manager installed, the first two lookups come
    // back empty and the third is started. If none starts, the call returns without a message.
    for (const auto& program : settingsPrograms()) {
        QString path = QStandardPaths::findExecutable(qs(program));
        // Started without a shell: nothing of the program's name is interpreted.
        if (!path.isEmpty() && QProcess::startDetached(path, {})) return;
    }
}

AutoTypeIntegration::AutoTypeIntegration(QWidget* window, AppRootModel& root, std::shared_ptr<MainQueue> mainQueue,
                                         std::shared_ptr<WorkerPool> workers, std::shared_ptr<Scheduler> scheduler,
                                         std::shared_ptr<const OwnerCheck> ownerCheck)
    : window_(window), root_(root) {
    AutoTypeCoordinator::Environment environment;
    auto currentSession = [&root] { return root.session(); };
    if (!ownerCheck) {
        auto check = OwnerCheck::Environment::standard();
        check.currentSession = currentSession;
        check.mainQueue = mainQueue;
        check.workers = workers;
        // The check can outlive the window; QPointer then yields null in place of a dangling
        // pointer.
        QPointer<QWidget> guarded(window);
        check.promptForMasterPassword = [guarded](OwnerCheck::Purpose purpose,
                                                  MasterPasswordRequest request) {
            openMasterPasswordPrompt(guarded.data(), purpose, std::move(request));
        };
        ownerCheck = std::make_shared<const OwnerCheck>(std::move(check));
    }
    auto confirm = ownerCheck->confirmer(OwnerCheck::Purpose::typePassword);
    if (isX11Session()) {
        // Either the three X11 parts stand together or none does. If the hotkey's constructor
        // throws after the poster and workspace were made, the handler clears those too. From here
        // on, workspace_ being set is what isAvailable(), start() and the fallback below go by.
        try {
            poster_ = std::make_shared<X11AutoTypePoster>(std::nullopt, scheduler);
            workspace_ = std::make_shared<X11Workspace>(static_cast<std::int32_t>(::getpid()), scheduler);
            hotkey_ = std::make_unique<X11Hotkey>();
            environment = x11AutoTypeEnvironment({poster_, workspace_}, mainQueue, workers, scheduler, confirm);
            // The program's one owner check, polkit's included.
            environment.authenticate = confirm;
        } catch (const std::exception& error) {
            autoTypeLog().error(std::string("Auto-Type is off: ") + error.what());
            poster_.reset();
            workspace_.reset();
            hotkey_.reset();
        }
    }
    // The coordinator is built even without X11, so its users need no special case: no target is
    // found and posts fail, while the permission object set below reports the availability.
    if (!workspace_) {
        environment.workspace = std::make_shared<UnavailableWorkspace>();
        environment.poster = std::make_shared<UnavailablePoster>();
        environment.requiresAuthentication = [] { return SettingsService::requireAuthenticationToCopyPasswords(); };
        environment.authenticate = confirm;
        environment.now = [] { return Date::now(); };
        environment.ownProcessIdentifier = static_cast<std::int32_t>(::getpid());
        environment.mainQueue = mainQueue;
        environment.workers = workers;
        environment.scheduler = scheduler;
    }
    environment.permission = std::make_shared<DesktopAutoTypePermission>();
    // alive_ is the last member declared and so the first destroyed, which makes this pointer
    // expire before the other members go.
    auto alive = std::weak_ptr<bool>(alive_);
    environment.presentFailure = [this, alive](const AutoTypeFailure& failure, std::function<void()> done) {
        // done still has to run, since the typing run ends through it.
        if (alive.expired()) return done();
        presentFailure(failure, std::move(done));
    };
    environment.showProgram = [this, alive] {
        if (!alive.expired()) showWindow();
    };
    // Activating the target puts it in front; the window stays where the user left it.
    environment.hideProgram = [] {};
    coordinator_ = AutoTypeCoordinator::make(std::move(environment));
    promptSubscription_ = coordinator_->observation().observe([this](std::string_view property) {
        if (property == "isShowingPermissionPrompt") showPermissionSheet();
    });

    panel_.setViewModel({});
    AutoTypeHotkeyService::Platform platform;
    platform.ownProcessIdentifier = static_cast<std::int32_t>(::getpid());
    auto workspace = workspace_;
    platform.frontmostApplication = [workspace]() -> std::optional<AutoTypeTarget> {
        return workspace ? workspace->frontmost() : std::nullopt;
    };
    platform.isRunning = [workspace](const AutoTypeTarget& target) { return workspace && workspace->isRunning(target); };
    platform.presentForUnlock = [this, alive] {
        if (!alive.expired()) showWindow();
    };
    platform.setPickerVisible = [this, alive](bool visible) {
        if (alive.expired()) return;
        if (visible) {
            panel_.show();
        } else {
            panel_.close();
        }
    };
    platform.presentFailure = [this, alive](const AutoTypeFailure& failure) {
        if (alive.expired()) return;
        showWindow();
        presentFailure(failure, [] {});
    };
    platform.beep = [] { QApplication::beep(); };
    platform.now = [] { return Date::now(); };
    platform.alwaysAsk = [] { return SettingsService::autoTypeAlwaysAsk(); };
    if (hotkey_) {
        platform.registerRelease = [this](std::function<void()> handler) { hotkey_->setHandler(std::move(handler)); };
    }
    hotkeyService_ = AutoTypeHotkeyService::make(currentSession, coordinator_, std::move(platform));
    panel_.setViewModel(hotkeyService_->weakPicker());

    // A request that waited for an unlock resumes once the session is unlocked.
    auto follow = [this, mainQueue, alive] {
        // Posted, not called directly, so the service looks at the session after the root has
        // finished announcing the change. An unlock that changes both properties posts two calls,
        // so sessionDidChange() has to bear being repeated.
        mainQueue->post([this, alive] {
            if (!alive.expired()) hotkeyService_->sessionDidChange();
        });
    };
    rootSubscription_ = root_.registrar.observe([follow](std::string_view property) {
        if (property == "session" || property == "route") follow();
    });
}

AutoTypeIntegration::~AutoTypeIntegration() {
    // The notifiers belong to the window, which may outlive the connections they watch.
    for (auto& notifier : notifiers_) delete notifier.data();
    panel_.close();
    // Typing is cancelled while the poster and workspace still exist; other holders may keep the
    // coordinator alive after this object.
    if (coordinator_) coordinator_->cancelTyping();
}

void AutoTypeIntegration::start() {
    if (!workspace_) return;
    try {
        workspace_->start();
    } catch (const std::exception& error) {
        autoTypeLog().error(std::string("The active window cannot be followed: ") + error.what());
    }
    auto watch = [this](int descriptor, std::function<void()> process) {
        // The window owns the notifier, and the connection ends with the notifier. The list holds
        // QPointers, so an entry turns null if the window deletes its notifier first.
        auto* notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, window_);
        QObject::connect(notifier, &QSocketNotifier::activated, notifier, [process] { process(); });
        notifiers_.push_back(notifier);
    };
    auto workspace = workspace_;
    X11Hotkey* hotkey = hotkey_.get();
    watch(workspace->fileDescriptor(), [workspace] { workspace->processEvents(); });
    if (hotkey) watch(hotkey->fileDescriptor(), [hotkey] { hotkey->processEvents(); });
    // Events read while waiting for a reply sit in the connection's queue without waking
    // the descriptor: look at the queues whenever the loop is about to sleep.
    if (auto* dispatcher = QAbstractEventDispatcher::instance()) {
        // The connection lives as long as the window, which may be longer than this object; the
        // test keeps the raw hotkey pointer from being used after hotkey_ is gone.
        auto alive = std::weak_ptr<bool>(alive_);
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, window_, [workspace, hotkey, alive] {
            if (alive.expired()) return;
            workspace->processEvents();
            if (hotkey) hotkey->processEvents();
        });
    }
    hotkeyService_->start();
    if (auto stored = AutoTypeHotkeyRecorder::stored()) {
        if (auto problem = applyHotkey(stored)) {
            autoTypeLog().error("The stored Auto-Type hotkey is not registered: " + problem->toStdString());
        }
    }
}

// An empty result means success, a text says why not. Passing no combination reaches
// setCombination() with nothing parsed, which clears the hotkey; without X11 it counts as already
// done.
std::optional<QString> AutoTypeIntegration::applyHotkey(const std::optional<std::string>& combination) {
    if (!hotkey_) {
        if (!combination) return std::nullopt;
        return QCoreApplication::translate("Calvento", "The hotkey needs an X11 session.");
    }
    std::optional<X11Hotkey::Combination> parsed;
    if (combination) {
        parsed = X11Hotkey::Combination::parse(*combination);
        // A text that cannot be parsed returns before setCombination(), leaving the present
        // registration as it was.
        if (!parsed) return QCoreApplication::translate("Calvento", "Choose a key together with Ctrl, Alt, Shift or Super.");
    }
    switch (hotkey_->setCombination(parsed)) {
        case X11Hotkey::RegisterResult::registered: return std::nullopt;
        case X11Hotkey::RegisterResult::inUse:
            return QCoreApplication::translate("Calvento", "Another program uses this combination.");
        case X11Hotkey::RegisterResult::noSuchKey:
            return QCoreApplication::translate("Calvento", "This keyboard has no key for this combination.");
    }
    return std::nullopt;
}

AutoTypeHotkeyRecorder::Apply AutoTypeIntegration::hotkeyApplier() {
    auto alive = std::weak_ptr<bool>(alive_);
    return [this, alive](const std::optional<std::string>& combination) -> std::optional<QString> {
        // The settings section may keep this function longer than the integration lives; it then
        // reports no problem and changes nothing.
        if (alive.expired()) return std::nullopt;
        return applyHotkey(combination);
    };
}

void AutoTypeIntegration::showWindow() {
    if (!window_) return;
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void AutoTypeIntegration::showPermissionSheet() {
    // The observer calls this whichever way the flag changed, so the flag is read again. The other
    // tests stop a second sheet and a sheet over a window that is gone.
    if (!coordinator_->isShowingPermissionPrompt() || permissionSheet_ || !window_) return;
    auto* sheet = new AutoTypePermissionView(coordinator_->environment().permission, window_);
    permissionSheet_ = sheet;
    std::weak_ptr<AutoTypeCoordinator> weak = coordinator_;
    openSheet(sheet, [weak](int) {
        // Closing the sheet clears the flag; if that calls the observer again,
        // showPermissionSheet() returns at its first test. The weak pointer keeps the sheet from
        // prolonging the coordinator's life.
        if (auto coordinator = weak.lock()) coordinator->setShowingPermissionPrompt(false);
    });
}

void AutoTypeIntegration::presentFailure(const AutoTypeFailure& failure, std::function<void()> done) {
    // The button gets no action of its own, because done hangs on the finished signal and would
    // otherwise run twice.
    auto* box = openAlert(window_, "auto-type-failure-alert", trText(failure.title()), trText(failure.message()),
                          {{QCoreApplication::translate("Calvento", "OK"), QMessageBox::AcceptRole, {}}});
    // However the alert closes, the run ends with it.
    QObject::connect(box, &QMessageBox::finished, box, [done = std::move(done)] { done(); });
}

}  // namespace tessaly
