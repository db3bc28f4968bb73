/*
 * Drives a browser sign-in as a chain of steps that alternate between workers and the main queue.
 * A step that talks to the server runs on a worker with copies of what it needs, then posts its
 * outcome to the main queue, where the coordinator's fields are read and changed. signIn leads to
 * initiated, which opens the page and starts the loop of pollOnce and polled; success, failure and
 * cancel meet in finish. Work that comes back after the end is recognised by its cancel token or
 * by a PollState that is no longer current. Pending steps hold the coordinator only weakly.
 */
#include "Tessaly/cloud/webdav/NextcloudSignInCoordinator.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tessaly {
namespace {

// Starts a program found through PATH and returns without waiting for it. True means only that the
// process was started; its exit status is discarded.
bool spawnDetached(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    // The opener hands the page to the browser and ends; reap it without holding anyone up.
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    return true;
}

bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const URLError& failure) {
        return failure.code() == URLErrorCode::cancelled;
    } catch (...) {
        return false;
    }
}

std::exception_ptr failure(std::string message) {
    return std::make_exception_ptr(CloudProviderError::unknown(std::move(message)));
}

}  // namespace

bool openInDesktopBrowser(const URL& page) {
    const std::string address = page.string();
    return spawnDetached({"xdg-open", address}) || spawnDetached({"gio", "open", address});
}

// What one sign-in needs while it polls. It is shared by the worker, the timer and the
// coordinator, and its address serves as the sign-in's identity: polled compares it with
// pollTask_.
struct NextcloudSignInCoordinator::PollState {
    NextcloudLoginFlow::InitiateResult initiate;
    bool allowsUnencryptedHTTP = false;
    double deadline = 0;
    CancellationSource cancel;
    Timer timer;
};

NextcloudSignInCoordinator::NextcloudSignInCoordinator(NextcloudLoginFlow loginFlow, Environment environment)
    : loginFlow_(std::move(loginFlow)), environment_(std::move(environment)) {}

std::shared_ptr<NextcloudSignInCoordinator> NextcloudSignInCoordinator::make(NextcloudLoginFlow loginFlow,
                                                                             Environment environment) {
    return std::shared_ptr<NextcloudSignInCoordinator>(
        new NextcloudSignInCoordinator(std::move(loginFlow), std::move(environment)));
}

void NextcloudSignInCoordinator::signIn(const URL& serverURL, bool allowsUnencryptedHTTP, Completion completion) {
    if (busy_) {
        environment_.mainQueue.post([completion = std::move(completion)] {
            completion({std::nullopt, failure("A Nextcloud sign-in is already in progress.")});
        });
        return;
    }
    busy_ = true;
    continuation_ = std::move(completion);
    // A fresh source per sign-in, since finish leaves the old one cancelled and its token would
    // make the new answer be dropped.
    initiateCancel_ = CancellationSource();
    std::weak_ptr<NextcloudSignInCoordinator> weak = weak_from_this();
    auto flow = loginFlow_;
    auto token = initiateCancel_.token();
    auto& mainQueue = environment_.mainQueue;
    environment_.workers.submit([weak, flow, serverURL, token, allowsUnencryptedHTTP, &mainQueue] {
        std::optional<NextcloudLoginFlow::InitiateResult> result;
        std::exception_ptr error;
        try {
            result = flow.initiate(serverURL, token);
        } catch (...) {
            error = std::current_exception();
        }
        // Moved, not copied: the worker keeps no share of the answer or its error.
        mainQueue.post([weak, result = std::move(result), error = std::move(error), token, allowsUnencryptedHTTP] {
            auto self = weak.lock();
            // A sign-in cancelled while it was initiating has already ended.
            if (!self || token.isCancelled()) return;
            if (error) {
                self->finish({std::nullopt, error});
            } else {
                self->initiated(*result, allowsUnencryptedHTTP);
            }
        });
    });
}

void NextcloudSignInCoordinator::initiated(NextcloudLoginFlow::InitiateResult result, bool allowsUnencryptedHTTP) {
    if (!continuation_) return;
    auto state = std::make_shared<PollState>();
    state->initiate = std::move(result);
    state->allowsUnencryptedHTTP = allowsUnencryptedHTTP;
    // Stored before the browser is opened, so a finish from here on also cancels this state.
    pollTask_ = state;
    if (!environment_.openInBrowser(state->initiate.loginURL)) {
        finish({std::nullopt, failure("Could not open the sign-in page.")});
        return;
    }
    // The deadline is counted in uptime, from the moment the page was opened: at an uptime of 5000
    // it becomes 6200.
    state->deadline = environment_.clock.uptime() + loginLifetime;
    pollOnce(state);
}

void NextcloudSignInCoordinator::pollOnce(std::shared_ptr<PollState> state) {
    if (state->cancel.isCancelled()) return;
    std::weak_ptr<NextcloudSignInCoordinator> weak = weak_from_this();
    auto flow = loginFlow_;
    auto& mainQueue = environment_.mainQueue;
    environment_.workers.submit([weak, flow, state, &mainQueue] {
        std::optional<NextcloudLoginFlow::Credential> credential;
        std::exception_ptr error;
        try {
            credential = flow.poll(state->initiate.pollToken, state->initiate.pollEndpoint,
                                   state->allowsUnencryptedHTTP, state->cancel.token());
        } catch (...) {
            error = std::current_exception();
        }
        mainQueue.post([weak, state, credential = std::move(credential), error = std::move(error)] {
            if (auto self = weak.lock()) self->polled(state, credential, error);
        });
    });
}

void NextcloudSignInCoordinator::polled(std::shared_ptr<PollState> state,
                                        std::optional<NextcloudLoginFlow::Credential> credential,
                                        std::exception_ptr error) {
    // An answer may already have been on the queue when finish ran; dropping it here keeps a late
    // credential from ending a later sign-in.
    if (state->cancel.isCancelled() || pollTask_ != state) return;
    if (error) {
        if (!isCancellation(error)) finish({std::nullopt, error});
        return;
    }
    if (credential) {
        finish({std::move(credential), nullptr});
        return;
    }
    // The deadline is looked at only after an answer without a credential: a grant that
    // was asked for in time is taken even when its answer comes late.
    if (environment_.clock.uptime() < state->deadline) {
        // The next poll is timed from this answer, so polls of one sign-in do not overlap. With a
        // deadline of 6200, an empty answer at 6199.5 still schedules a poll for 6200.5, and a
        // credential that one brings is accepted.
        std::weak_ptr<NextcloudSignInCoordinator> weak = weak_from_this();
        state->timer = environment_.scheduler.schedule(pollInterval, [weak, state] {
            if (auto self = weak.lock()) self->pollOnce(state);
        });
    } else {
        finish({std::nullopt, failure("This sign-in link expired. Try connecting again.")});
    }
}

void NextcloudSignInCoordinator::cancel() {
    if (!busy_) return;
    finish({std::nullopt, std::make_exception_ptr(CloudProviderError(CloudProviderErrorCode::authenticationCancelled))});
}

// The single exit of a sign-in. An empty continuation_ makes a second call do nothing, which keeps
// the completion to one run.
void NextcloudSignInCoordinator::finish(NextcloudSignInResult result) {
    if (!continuation_) return;
    Completion completion = std::move(continuation_);
    continuation_ = nullptr;
    busy_ = false;
    initiateCancel_.cancel();
    if (auto state = std::move(pollTask_)) {
        state->cancel.cancel();
        state->timer.cancel();
    }
    // Called last, when the coordinator is idle again: the completion may call signIn at once, and
    // its new state would be wiped if the clean-up came after.
    completion(std::move(result));
}

}  // namespace tessaly
