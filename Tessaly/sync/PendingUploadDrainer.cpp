/*
 * Queues drain requests on the main thread and runs them one at a time. A request joins the drain
 * already registered for its scope or appends a new one to a chain, where it waits for its
 * predecessor before running passes. The passes' outcomes are merged into one result, which is
 * then posted to the waiters. The registered drains, rerun marks and chain tail live in a shared
 * state without locks, kept alive by the closures that capture it.
 */
#include "Tessaly/sync/PendingUploadDrainer.hpp"

#include "Tessaly/platform/log/Log.hpp"
#include "Tessaly/storage/Container.hpp"

namespace tessaly {

namespace {
const Logger drainerLogger("PendingUploadDrainer");
}  // namespace

// The parameter hides the member of the same name and has been moved from, so the watcher gets
// this->onEnqueued; that member must stay declared before observer_.
PendingUploadDarwinObserver::PendingUploadDarwinObserver(const std::filesystem::path& container,
                                                         MainQueue& mainQueue, std::function<void()> onEnqueued)
    : onEnqueued(std::move(onEnqueued)), observer_(container, mainQueue, this->onEnqueued) {
    observer_.start();
}

// A drain that is running or waiting for its turn: its requester, those who joined it and
// the next drain in the chain all wait for its outcome.
struct PendingUploadDrainer::Drain {
    std::optional<DrainOutcome> outcome;
    std::vector<Completion> waiters;

    // Never calls the waiter directly: once the outcome is there, the waiter is posted with a copy
    // of it.
    void await(MainQueue& mainQueue, Completion waiter) {
        if (outcome)
            mainQueue.post([waiter = std::move(waiter), outcome = *outcome] { waiter(outcome); });
        else
            waiters.push_back(std::move(waiter));
    }

    void finish(MainQueue& mainQueue, DrainOutcome result) {
        // Stored before the waiters go out, so a later await posts its waiter instead of adding it
        // to a list nobody empties again.
        outcome = std::move(result);
        for (auto& waiter : std::exchange(waiters, {}))
            mainQueue.post([waiter = std::move(waiter), outcome = *outcome] { waiter(outcome); });
    }
};

struct PendingUploadDrainer::State {
    Environment environment;
    Runtime runtime;
    std::map<DrainScope, std::shared_ptr<Drain>> inFlightDrains;
    std::set<DrainScope> rerunRequestedScopes;
    std::shared_ptr<Drain> drainChainTail;  // every new drain waits for it
};

PendingUploadDrainer::PendingUploadDrainer(Environment environment, Runtime runtime)
    : state_(std::make_shared<State>(State{std::move(environment), runtime, {}, {}, {}})) {}

PendingUploadDrainer::~PendingUploadDrainer() = default;

void PendingUploadDrainer::drain(std::optional<Uuid> databaseId, Completion completion) {
    request(state_, databaseId, std::move(completion));
}

bool PendingUploadDrainer::isDraining(const DrainScope& scope) const { return state_->inFlightDrains.contains(scope); }

void PendingUploadDrainer::abandonDrains() {
    // State, drains and waiter closures hold one another in a ring, which clearing the waiters
    // breaks.
    auto drains = std::exchange(state_->inFlightDrains, {});
    auto tail = std::exchange(state_->drainChainTail, {});
    state_->rerunRequestedScopes.clear();
    for (auto& [scope, drain] : drains) drain->waiters.clear();
    if (tail) tail->waiters.clear();
}

void PendingUploadDrainer::request(const std::shared_ptr<State>& state, std::optional<Uuid> databaseId,
                                   Completion completion) {
    if (!completion) completion = [](DrainOutcome) {};
    const DrainScope scope{databaseId};
    MainQueue& mainQueue = state->runtime.mainQueue;

    // Scopes match exactly: a request for one database does not join a running drain of all, but
    // gets its own link in the chain.
    if (const auto running = state->inFlightDrains.find(scope); running != state->inFlightDrains.end()) {
        state->rerunRequestedScopes.insert(scope);
        running->second->await(mainQueue, std::move(completion));
        return;
    }

    auto drain = std::make_shared<Drain>();
    // The old tail is captured before it is replaced below; otherwise the drain would wait for
    // itself. With A running, B waits for A and C for B.
    mainQueue.post([state, previous = state->drainChainTail, scope, drain] {
        performDrain(state, previous, scope, drain);
    });
    state->inFlightDrains[scope] = drain;
    state->drainChainTail = drain;
    // Registered first, so the requester takes the scope out before any joiner hears back.
    drain->await(mainQueue, [state, scope, completion = std::move(completion)](DrainOutcome outcome) {
        // Taken out before the completion runs, so a drain requested from inside it starts afresh
        // instead of joining the finished one.
        state->inFlightDrains.erase(scope);
        // A request that came after the drain's last pass still gets its pass.
        if (state->rerunRequestedScopes.contains(scope))
            state->runtime.mainQueue.post([state, scope] { request(state, scope.databaseId, {}); });
        completion(std::move(outcome));
    });
}

namespace {

// A later pass's issue replaces an earlier one, but a pass without an issue leaves it standing. A
// database in conflict in pass one and drained in pass two ends up in both sets.
void merge(PendingUploadDrainer::DrainOutcome& into, PendingUploadDrainer::DrainOutcome pass) {
    into.drainedDatabaseIDs.merge(pass.drainedDatabaseIDs);
    into.conflictDatabaseIDs.merge(pass.conflictDatabaseIDs);
    into.skippedDatabaseIDs.merge(pass.skippedDatabaseIDs);
    if (pass.userIssue) into.userIssue = std::move(pass.userIssue);
}

}  // namespace

// The body of one drain: waits for the previous link, then runs passes until no rerun is
// asked for, each pass starting from a task of its own.
struct PendingUploadDrainer::ChainedDrain : std::enable_shared_from_this<ChainedDrain> {
    std::shared_ptr<State> state;
    DrainScope scope;
    std::shared_ptr<Drain> drain;
    LocalDatabaseSaver::BackgroundTaskHandle handle;
    DrainOutcome outcome;

    void runPass() {
        // Cleared before the pass is posted: this pass serves the requests that joined while the
        // drain waited, and one arriving from here on sets the mark again and brings another pass.
        state->rerunRequestedScopes.erase(scope);
        state->runtime.mainQueue.post([self = shared_from_this()] {
            drainPass(self->state->environment, self->state->runtime, self->scope.databaseId,
                      [self](DrainOutcome pass) { self->passFinished(std::move(pass)); });
        });
    }

    void passFinished(DrainOutcome pass) {
        merge(outcome, std::move(pass));
        if (state->rerunRequestedScopes.contains(scope)) {
            runPass();
            return;
        }
        state->runtime.mainQueue.post([state = state, handle = handle] { state->environment.endBackgroundTask(handle); });
        drain->finish(state->runtime.mainQueue, std::move(outcome));
    }
};

void PendingUploadDrainer::performDrain(const std::shared_ptr<State>& state, std::shared_ptr<Drain> previous,
                                        DrainScope scope, std::shared_ptr<Drain> drain) {
    // Begun before any waiting, so a drain queued behind another is covered too.
    auto chained = std::make_shared<ChainedDrain>();
    chained->state = state;
    chained->scope = scope;
    chained->drain = std::move(drain);
    chained->handle = state->environment.beginBackgroundTask(backgroundTaskName);
    if (previous)
        previous->await(state->runtime.mainQueue, [chained](DrainOutcome) { chained->runPass(); });
    else
        chained->runPass();
}

void PendingUploadDrainer::installDarwinObserver(std::function<void()> onEnqueued) {
    if (darwinObserver_) return;
    try {
        // Assigned only once construction has succeeded, so after an exception the pointer stays
        // null and the check above lets a later call through.
        darwinObserver_ = std::make_unique<PendingUploadDarwinObserver>(storage::containerFolder(),
                                                                       state_->runtime.mainQueue, std::move(onEnqueued));
    } catch (const std::exception& error) {
        drainerLogger.error(std::string("Cannot watch for queued AutoFill changes: ") + error.what());
    }
}

}  // namespace tessaly
