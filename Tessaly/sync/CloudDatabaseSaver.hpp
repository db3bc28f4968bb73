#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/storage/CloudModels.hpp"
#include "Tessaly/storage/DatabaseReference.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"
#include "Tessaly/sync/LocalDatabaseSaver.hpp"

namespace tessaly {

// Writes an edited cloud database back to its server, and pushes changes the AutoFill
// process queued. Holds no state: every side effect goes through the Environment. The
// server's conditional upload and the digest checks detect concurrent writers; nothing
// here locks them out.
struct CloudDatabaseSaver {
    using Path = std::filesystem::path;
    using BackgroundTaskHandle = LocalDatabaseSaver::BackgroundTaskHandle;
    using ProgressHandler = std::function<void(double fraction)>;

    // Every backup file of the system is named this way, from the backup time in UTC.
    static std::string backupFilename(Date time) { return tessaly::backupFilename(time); }

    // The outcome of pushing a queued AutoFill change to the server.
    struct PendingUploadPushResult {
        struct Saved {
            DatabaseReference updatedReference;  // with its cloud state after the upload
            bool operator==(const Saved&) const = default;
        };
        struct Conflict {
            std::optional<std::string> remoteRev;
            bool operator==(const Conflict&) const = default;
        };
        std::variant<Saved, Conflict> value;

        static PendingUploadPushResult saved(DatabaseReference updatedReference) {
            return {Saved{std::move(updatedReference)}};
        }
        static PendingUploadPushResult conflict(std::optional<std::string> remoteRev) {
            return {Conflict{std::move(remoteRev)}};
        }
        const Saved* ifSaved() const noexcept { return std::get_if<Saved>(&value); }
        const Conflict* ifConflict() const noexcept { return std::get_if<Conflict>(&value); }

        bool operator==(const PendingUploadPushResult&) const = default;
    };

    using SameRevision =
        std::function<bool(const DatabaseReference&, const std::string& known, const std::string& current)>;

    struct Environment {
        // Both run on the thread that calls save or push (Linux has no background-task
        // facility; the defaults give and take the no-task handle).
        std::function<BackgroundTaskHandle(const std::string& name)> beginBackgroundTask;
        std::function<void(BackgroundTaskHandle)> endBackgroundTask;
        // The cached copy of a cloud database (the managed copy of a local one).
        std::function<Path(const DatabaseReference&)> cacheURL;
        std::function<Bytes(const Path&)> readData;
        LocalDatabaseSaver::ExtractHeader extractHeader;
        LocalDatabaseSaver::EncryptDraft encryptDraft;
        // Opens the whole file with the key: the master-key change's proof that the new file opens.
        LocalDatabaseSaver::VerifyOpens verifyOpens;
        // The server's operations; they block, and the defaults fail with notAuthenticated for
        // a provider this build does not have.
        std::function<CloudFileMetadata(const DatabaseReference&)> getMetadata;
        std::function<CloudFileMetadata(const DatabaseReference&, ByteView bytes,
                                        const std::optional<std::string>& expectedRev, const ProgressHandler&)>
            upload;
        std::function<Bytes(const DatabaseReference&)> downloadRemoteData;
        std::function<Path(const DatabaseReference&)> backupDirectoryURL;
        std::function<void(const Path&)> createDirectory;
        std::function<void(ByteView, const Path&)> writeBackup;
        // Keeps the `keep` newest backups and always `justWritten`.
        LocalDatabaseSaver::PruneBackups pruneBackups;
        std::function<Date()> now;
        // Brings the cached copy and the listed cloud state up to date after an upload; gives
        // the reference with its new cloud state.
        std::function<DatabaseReference(const DatabaseReference&, ByteView uploaded, const CloudFileMetadata&)>
            applyUploadedBytes;
        // Drops the database's queued changes that were based on the digest. Never throws.
        std::function<void(const Uuid& databaseId, ByteView openTimeSHA512)> dropSupersededPendingUploads;
        // The provider's judgement whether a revision it reports now names the content of one
        // known from earlier.
        SameRevision sameRevision = [](const DatabaseReference&, const std::string& known,
                                       const std::string& current) { return known == current; };

        static Environment live();
    };

    // Saves the draft over the version the session opened (request.expectedSHA512, or the
    // alternate digest) and the remote revision it came from. A blocking call: run it off
    // the main thread.
    static SaveResult save(const LocalDatabaseSaver::SaveRequest& request,
                           const std::optional<std::string>& expectedRev,
                           const Environment& environment = Environment::live());

    // Uploads a queued AutoFill change (a whole encrypted file) on condition that the server
    // still holds the expected revision. Writes no backup and drops no marker: keeping the
    // marker is the drainer's decision. A blocking call: run it off the main thread.
    static PendingUploadPushResult pushPendingUpload(const DatabaseReference& reference, ByteView queuedBytes,
                                                     const std::optional<std::string>& expectedRev,
                                                     const Environment& environment = Environment::live());

    // Whether the remote file moved away from the revision (or, without one, from the
    // listed cloud state). A remote that reports neither hash nor revision counts as moved
    // unless its date is the listed one. Revisions are compared by `same` (equality when empty).
    static bool remoteChanged(const CloudSyncMetadata& stored, const CloudFileMetadata& remote,
                              const std::optional<std::string>& expectedRev,
                              const std::function<bool(const std::string&, const std::string&)>& same = {});

    // The default of dropSupersededPendingUploads.
    static void dropSupersededPendingUploads(const Uuid& databaseId, ByteView openTimeSHA512,
                                             const PendingUploadQueue::Environment& queue =
                                                 PendingUploadQueue::Environment::live());
};

}  // namespace tessaly
