#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/storage/DatabaseReference.hpp"
#include "Tessaly/storage/PendingUploadNotification.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"
#include "Tessaly/sync/CloudDatabaseSaver.hpp"
#include "Tessaly/sync/LocalDatabaseSaver.hpp"

namespace tessaly {

// Watches for markers the AutoFill process announces while it lives; unregisters when released.
class PendingUploadDarwinObserver final {
public:
    // Throws FileError when the container cannot be watched.
    PendingUploadDarwinObserver(const std::filesystem::path& container, MainQueue& mainQueue,
                                std::function<void()> onEnqueued);

    // Runs on the main thread, in a task of its own per announcement the watcher sees.
    const std::function<void()> onEnqueued;

private:
    pendingupload::EnqueuedObserver observer_;
};

// Carries the changes the AutoFill process queued to where the databases really live: the
// local file through the local saver, the server through the cloud saver. A main-thread
// object; drains of one drainer run strictly one after another in request order, and a
// request for a scope already draining joins that drain and makes it run one more pass.
class PendingUploadDrainer final {
public:
    // The last failure of a drain that the user may have to act on.
    struct UserIssue {
        // The first two are remedied by reconnecting the cloud account.
        enum class Kind { writeScopeRequired, notAuthenticated, message };
        Uuid databaseId;
        Kind kind = Kind::message;
        std::string message;  // the failure's user text

        bool operator==(const UserIssue&) const = default;
    };

    // What one drain did; a database may appear in several sets.
    struct DrainOutcome {
        std::set<Uuid> drainedDatabaseIDs;
        std::set<Uuid> conflictDatabaseIDs;
        std::set<Uuid> skippedDatabaseIDs;
        std::optional<UserIssue> userIssue;

        bool operator==(const DrainOutcome&) const = default;
    };

    // Which markers a drain covers: all databases' (no id) or one database's.
    struct DrainScope {
        std::optional<Uuid> databaseId;

        static DrainScope all() { return {}; }
        static DrainScope database(Uuid id) { return {id}; }
        bool isAll() const noexcept { return !databaseId; }
        auto operator<=>(const DrainScope&) const = default;
    };

    using StoredMarker = PendingUploadQueue::StoredMarker;
    using Completion = std::function<void(DrainOutcome)>;

    // Every operation runs on the main thread except pushPendingUpload, which blocks on the
    // network and therefore runs on a worker.
    struct Environment {
        std::function<LocalDatabaseSaver::BackgroundTaskHandle(const std::string& name)> beginBackgroundTask;
        std::function<void(LocalDatabaseSaver::BackgroundTaskHandle)> endBackgroundTask;
        // Oldest first; never throws.
        std::function<std::vector<StoredMarker>(std::optional<Uuid> databaseId)> listMarkers;
        std::function<void(const StoredMarker&)> dropMarker;
        std::function<StoredMarker(const StoredMarker&)> updateMarker;
        // Rewrites several markers with one flush for all, each only while its file still
        // holds what was listed (the AutoFill process may have finished it meanwhile); a
        // marker that changed, is gone or cannot be written is left as it is. Gives, per
        // marker, whether it was left because it changed since it was listed.
        std::function<std::vector<bool>(const std::vector<StoredMarker>& changed,
                                        const std::vector<PendingUploadQueue::Marker>& listed)>
            updateMarkers;
        std::function<void(ByteView, const StoredMarker&)> preservePayload;
        std::function<std::optional<DatabaseReference>(const Uuid&)> resolveReference;
        // A path relative to the container ("." is the container itself).
        std::function<Bytes(const std::string& containerPath)> readBytes;
        std::function<Bytes(ByteView)> sha512;
        std::function<CloudDatabaseSaver::PendingUploadPushResult(
            const DatabaseReference&, ByteView bytes, const std::optional<std::string>& expectedRev)>
            pushPendingUpload;
        std::function<LocalDatabaseSaver::PendingChangeResult(const DatabaseReference&, ByteView bytes,
                                                              ByteView baseSHA512)>
            applyLocalPendingChange;

        static Environment live();
    };

    // Where the drainer's work runs: the application's queues, or the manual ones in tests.
    struct Runtime {
        MainQueue& mainQueue;
        WorkerPool& workers;
    };

    PendingUploadDrainer(Environment environment, Runtime runtime);
    ~PendingUploadDrainer();
    PendingUploadDrainer(const PendingUploadDrainer&) = delete;
    PendingUploadDrainer& operator=(const PendingUploadDrainer&) = delete;

    // Main thread. Drains the markers of one database, or of all; the completion (optional)
    // runs later on the main thread with everything the drain did. Never fails.
    void drain(std::optional<Uuid> databaseId, Completion completion = {});

    // Main thread. Registers the observer of the pending-upload announcement once; later
    // calls keep the first closure. A container that cannot be watched is logged and left
    // unwatched, so a later call may try again.
    void installDarwinObserver(std::function<void()> onEnqueued);
    const PendingUploadDarwinObserver* darwinObserver() const noexcept { return darwinObserver_.get(); }

    // Whether a drain of the scope is running or waiting for its turn.
    bool isDraining(const DrainScope& scope) const;

    // Main thread, at the program's end. Forgets the drains still running and whoever waits
    // for them: their queues stop with the program, and the waiters hold the drainer's state.
    // The markers stay queued for the next start.
    void abandonDrains();

    // One pass over the queue: every marker of the scope is applied, uploaded, flagged,
    // skipped or reported. Main thread; the completion runs on the main thread once every
    // marker was handled. Never fails.
    static void drainPass(const Environment& environment, Runtime runtime, std::optional<Uuid> databaseId,
                          Completion completion);

    static constexpr const char* backgroundTaskName = "PendingUploadDraining";

private:
    struct Drain;
    struct State;
    struct ChainedDrain;
    static void request(const std::shared_ptr<State>& state, std::optional<Uuid> databaseId, Completion completion);
    static void performDrain(const std::shared_ptr<State>& state, std::shared_ptr<Drain> previous, DrainScope scope,
                             std::shared_ptr<Drain> drain);

    // Shared with the drains in flight, which outlive the drainer as the requests that
    // started them do.
    std::shared_ptr<State> state_;
    std::unique_ptr<PendingUploadDarwinObserver> darwinObserver_;
};

}  // namespace tessaly
