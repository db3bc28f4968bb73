#pragma once

// The coordinator's operations on an X11 desktop. The application adds what needs its
// windows: the failure alert, showing and hiding itself, and the master-password prompt
// that stands in where the device owner cannot be checked.

#include <functional>
#include <memory>
#include <string>

#include "Tessaly/autotype/AutoTypeCoordinator.hpp"
#include "Tessaly/x11/X11AutoTypePoster.hpp"
#include "Tessaly/x11/X11Workspace.hpp"

namespace tessaly {

struct X11AutoTypeServices {
    std::shared_ptr<X11AutoTypePoster> poster;
    std::shared_ptr<X11Workspace> workspace;
};

// `confirmMasterPassword` none: a secret is never typed where the device owner cannot be checked.
AutoTypeCoordinator::Environment x11AutoTypeEnvironment(
    const X11AutoTypeServices& services, std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<WorkerPool> workers,
    std::shared_ptr<Scheduler> scheduler,
    std::function<void(const std::string&, std::function<void(bool)>)> confirmMasterPassword = nullptr);

}  // namespace tessaly
