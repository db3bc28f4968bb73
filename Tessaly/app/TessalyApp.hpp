#pragma once

// The application: the long-lived objects of the process, the main window and what
// happens at start and at quit.

#include <memory>

#include <QObject>
#include <QStringList>

#include "Tessaly/app/autotype/AutoTypeIntegration.hpp"
#include "Tessaly/app/foundation/QtMainQueue.hpp"
#include "Tessaly/app/foundation/QtPasteboard.hpp"
#include "Tessaly/app/shell/AppRootModel.hpp"
#include "Tessaly/app/shell/DatabaseListViewModel.hpp"
#include "Tessaly/app/shell/OwnerCheck.hpp"
#include "Tessaly/app/shell/ShellCommands.hpp"
#include "Tessaly/app/views/MainWindow.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"

namespace tessaly {

class TessalyApp {
public:
    TessalyApp();
    ~TessalyApp();

    // Shows the window, chooses the first route, then opens the files and links given.
    void start(const QStringList& arguments);
    void open(const QStringList& arguments);
    void activate();
    MainWindow& window() { return *window_; }
    AutoTypeIntegration& autoType() { return *autoType_; }

private:
    void quit();

    QtMainQueue mainQueue_;
    ThreadWorkerPool workers_;
    ThreadScheduler scheduler_;
    std::shared_ptr<QtPasteboard> pasteboard_;
    DatabaseListViewModel list_;
    std::unique_ptr<AppRootModel> root_;
    std::unique_ptr<ShellCommands> commands_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<AutoTypeIntegration> autoType_;
    // Before a password is typed, copied or shown, and before Keep Editing holds off a lock.
    std::shared_ptr<const OwnerCheck> ownerCheck_;
};

}  // namespace tessaly
