/*
 * Builds the coordinator's environment from the X11 services, the queues and the settings. Most
 * entries are small closures that ask a service at the moment of the call, so a changed layout or
 * setting is seen without rebuilding. Authentication crosses threads: a worker runs the check, and
 * the main queue gets the answer.
 */
#include "Tessaly/x11/X11AutoTypeEnvironment.hpp"

#include <unistd.h>

#include "Tessaly/model/BiometricService.hpp"
#include "Tessaly/model/SettingsService.hpp"

namespace tessaly {

AutoTypeCoordinator::Environment x11AutoTypeEnvironment(
    const X11AutoTypeServices& services, std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<WorkerPool> workers,
    std::shared_ptr<Scheduler> scheduler,
    std::function<void(const std::string&, std::function<void(bool)>)> confirmMasterPassword) {
    AutoTypeCoordinator::Environment environment;
    environment.permission = std::make_shared<X11AutoTypePermission>();
    environment.workspace = services.workspace;
    environment.poster = services.poster;
    auto poster = services.poster;
    // The closure owns a share of the poster, so it stays valid after the caller drops its
    // services.
    environment.keyboardLayout = [poster] { return poster->layout(); };
    auto workspace = services.workspace;
    environment.isSecureInputEnabled = [workspace] { return keyboardGrabbedByAnotherClient(workspace->connection()); };
    environment.requiresAuthentication = [] { return SettingsService::requireAuthenticationToCopyPasswords(); };
    // The owner's check blocks until answered: it runs on a worker and answers on the main queue.
    auto deviceOwner = [workers, mainQueue](const std::string& reason, std::function<void(bool)> done) {
        workers->submit([reason, done = std::move(done), mainQueue]() mutable {
            // A refusal arrives as an exception like any other failure, so whatever is thrown
            // counts as not granted and `done` still gets its answer.
            bool granted = false;
            try {
                BiometricService::authenticateDeviceOwner(reason);
                granted = true;
            } catch (...) {
            }
            mainQueue->post([done = std::move(done), granted] { done(granted); });
        });
    };
    environment.authenticate = AutoTypeCoordinator::authenticateWithFallback(
        [] { return BiometricService::canAuthenticateDeviceOwner(); }, deviceOwner, std::move(confirmMasterPassword));
    environment.presentFailure = [](const AutoTypeFailure&, std::function<void()> done) { done(); };
    environment.now = [] { return Date::now(); };
    environment.ownProcessIdentifier = static_cast<std::int32_t>(::getpid());
    // Moved only here, because deviceOwner above copied mainQueue and workers; moving them earlier
    // would leave it with null pointers.
    environment.mainQueue = std::move(mainQueue);
    environment.workers = std::move(workers);
    environment.scheduler = std::move(scheduler);
    return environment;
}

}  // namespace tessaly
