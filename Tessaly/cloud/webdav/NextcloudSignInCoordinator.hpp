#pragma once

// Runs one browser-based Nextcloud sign-in: opens a login with the server, shows the login
// page in the desktop's browser, polls until the user has granted access, and hands back an
// app password. Everything here runs on the main queue; the network steps run on workers.

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "Tessaly/cloud/webdav/NextcloudLoginFlow.hpp"
#include "Tessaly/platform/runloop/Clock.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"

namespace tessaly {

// A credential, or the failure (a CloudProviderError) that ended the sign-in.
struct NextcloudSignInResult {
    std::optional<NextcloudLoginFlow::Credential> credential;
    std::exception_ptr error;
};

class NextcloudSigningIn {
public:
    using Completion = std::function<void(NextcloudSignInResult)>;
    virtual ~NextcloudSigningIn() = default;
    // Main thread; the completion runs once, on the main thread.
    virtual void signIn(const URL& serverURL, bool allowsUnencryptedHTTP, Completion completion) = 0;
    virtual void cancel() = 0;
};

// Opens a page in the desktop's browser; false when no browser could be started.
using BrowserOpener = std::function<bool(const URL&)>;
// xdg-open, else gio open; the address is passed as one argument, never through a shell.
bool openInDesktopBrowser(const URL& page);

class NextcloudSignInCoordinator final : public NextcloudSigningIn,
                                         public std::enable_shared_from_this<NextcloudSignInCoordinator> {
public:
    static constexpr double loginLifetime = 1200;  // seconds
    static constexpr double pollInterval = 1;

    struct Environment {
        MainQueue& mainQueue;
        WorkerPool& workers;
        Scheduler& scheduler;
        const Clock& clock;
        BrowserOpener openInBrowser = openInDesktopBrowser;
    };

    static std::shared_ptr<NextcloudSignInCoordinator> make(NextcloudLoginFlow loginFlow, Environment environment);

    void signIn(const URL& serverURL, bool allowsUnencryptedHTTP, Completion completion) override;
    void cancel() override;
    bool isSigningIn() const { return busy_; }

private:
    struct PollState;
    NextcloudSignInCoordinator(NextcloudLoginFlow loginFlow, Environment environment);
    void initiated(NextcloudLoginFlow::InitiateResult result, bool allowsUnencryptedHTTP);
    void pollOnce(std::shared_ptr<PollState> state);
    void polled(std::shared_ptr<PollState> state, std::optional<NextcloudLoginFlow::Credential> credential,
                std::exception_ptr error);
    void finish(NextcloudSignInResult result);

    NextcloudLoginFlow loginFlow_;
    Environment environment_;
    // Set from the moment signIn is entered until the sign-in ends, so a second sign-in can
    // never replace the first one's completion.
    bool busy_ = false;
    Completion continuation_;
    std::shared_ptr<PollState> pollTask_;
    CancellationSource initiateCancel_;
};

}  // namespace tessaly
