#pragma once

// The application: the long-lived objects of the process, the main window and what
// happens at start and at quit.

#include <functional>
#include <memory>
#include <vector>

#include <QObject>
#include <QStringList>

#include "Tessaly/app/autotype/AutoTypeIntegration.hpp"
#include "Tessaly/app/desktop/LockMonitor.hpp"
#include "Tessaly/app/desktop/ScreenProtectionService.hpp"
#include "Tessaly/ui/foundation/QtMainQueue.hpp"
#include "Tessaly/ui/foundation/QtPasteboard.hpp"
#include "Tessaly/app/shell/AppRootModel.hpp"
#include "Tessaly/ui/databaselist/DatabaseListViewModel.hpp"
#include "Tessaly/app/shell/ServiceWiring.hpp"
#include "Tessaly/app/shell/OwnerCheck.hpp"
#include "Tessaly/app/shell/ShellCommands.hpp"
#include "Tessaly/app/views/MainWindow.hpp"
#include "Tessaly/platform/NotificationCenter.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"

namespace tessaly {

class TessalyApp {
public:
    TessalyApp();
    ~TessalyApp();

    // Shows the window, chooses the first route, then opens the files and links given.
    void start(const QStringList& arguments, std::function<void()> taken = {});
    // Opens the files and links; `taken` runs once every file given is read and listed (or
    // refused with an alert), dropped if the program ends first.
    void open(const QStringList& arguments, std::function<void()> taken = {});
    void activate();
    MainWindow& window() { return *window_; }
    AutoTypeIntegration& autoType() { return *autoType_; }
    // Brings the window forward, so that the user can unlock.
    void presentForUnlock() { activate(); }

private:
    void quit();
    // Once per process: the lock monitor, and the browser bridge with its setting.
    void wireServices();
    // The entry detail's owner check, clipboard, website icons and toolbar items.
    void wireEntryDetail();
    void startBrowserBridge();

    QtMainQueue mainQueue_;
    ThreadWorkerPool workers_;
    ThreadScheduler scheduler_;
    std::shared_ptr<QtPasteboard> pasteboard_;
    // The application's one drainer: the list drains through it, and the AutoFill
    // process's notification starts it, so drains of one database chain.
    std::shared_ptr<PendingUploadDrainer> drainer_;
    DatabaseListViewModel list_;
    std::unique_ptr<AppRootModel> root_;
    std::unique_ptr<ShellCommands> commands_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<AutoTypeIntegration> autoType_;
    std::unique_ptr<ServiceWiring> wiring_;
    std::unique_ptr<LockMonitor> lockMonitor_;
    std::unique_ptr<ScreenProtectionService> screenProtection_;
    std::unique_ptr<class BrowserBridgeRequestHandler> bridgeHandler_;
    std::unique_ptr<class BrowserBridgeServer> bridge_;
    std::unique_ptr<class DatabaseSessionBridgeVault> bridgeVault_;
    NotificationCenter::Token bridgeSettingObserver_;
    // Before a password is typed, copied or shown, and before Keep Editing holds off a lock.
    std::shared_ptr<const OwnerCheck> ownerCheck_;
    // Hand-overs waiting for the files being opened.
    std::vector<std::function<void()>> waitingForFiles_;
    ObservationRegistrar::Subscription openingSubscription_;
};

}  // namespace tessaly
