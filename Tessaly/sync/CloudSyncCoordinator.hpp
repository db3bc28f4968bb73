#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/Error.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "Tessaly/storage/CloudModels.hpp"
#include "Tessaly/storage/DatabaseReference.hpp"
#include "Tessaly/sync/CloudProvider.hpp"

namespace tessaly {

// A cloud database made ready to be read: its reference with refreshed cloud metadata and
// the cached copy, with how that copy relates to the server.
struct CloudSyncResolution {
    struct Status {
        enum class Kind { cachedWithError, current, downloaded, offlineCached, disconnectedCached };
        Kind kind = Kind::current;
        std::string message;  // for cachedWithError: the user text of the failure's sync issue

        static Status cachedWithError(std::string message) { return {Kind::cachedWithError, std::move(message)}; }
        static Status of(Kind kind) { return {kind, {}}; }

        // The notice shown above the opened database, or none.
        std::optional<std::string> bannerText() const;

        bool operator==(const Status& o) const {
            return kind == o.kind && (kind != Kind::cachedWithError || message == o.message);
        }
    };

    DatabaseReference reference;
    std::filesystem::path localURL;
    Bytes data;
    Status status;

    bool operator==(const CloudSyncResolution&) const = default;
};

// Keeps the cached copy of every cloud database in step with its server, and keeps the
// bytes that pending AutoFill uploads refer to whenever that copy is replaced.
//
// Every operation blocks and runs off the main thread; none keeps state between calls.
struct CloudSyncCoordinator {
    using Path = std::filesystem::path;
    using ProgressHandler = CloudProvider::ProgressHandler;
    // A provider name ("webdav") to its provider object, or nullptr.
    using ProviderLookup = std::function<std::shared_ptr<CloudProvider>(const std::string& providerName)>;
    // A file's number on its volume (the inode): shared by hard links, new after a replace.
    using FileNumber = std::uint64_t;

    // The limit every caller gives the metadata probe.
    static constexpr double standardProbeTimeLimit = 10;
    // Scratch files and links left by an interrupted download are removed after this long.
    static constexpr double staleScratchMaxAge = 3600;

    // The probe ran out of time.
    enum class ProbeTimeoutCode { timedOut };
    class ProbeTimeout : public TypedError<ProbeTimeoutCode>, public CloudSyncIssueConvertible {
    public:
        ProbeTimeout();
        CloudSyncIssue cloudSyncIssue() const override;  // networkUnavailable
    };

    // Time and threads of the coordinator; tests put in the manual clock and scheduler.
    struct Environment {
        std::function<Date()> now;
        // Times the probe. Its callbacks may run on any thread but the resolving one.
        Scheduler* probeScheduler = nullptr;
        // Runs the provider's probe beside the resolving thread: a probe that never returns
        // must not hold the resolution past its limit.
        std::function<void(Task)> startProbe;

        // The system clock, a process-wide timer thread, a thread of its own per probe.
        static Environment live();
    };

    // The lookup every caller passes: the registry's provider of the kind the name gives.
    static std::shared_ptr<CloudProvider> standardProviderLookup(const std::string& providerName);

    // ---- Resolution

    // Brings the cached copy up to date when the server can be reached, and otherwise
    // decides whether the cached copy may stand in. A local reference throws FileError
    // readUnsupportedScheme. Without a cached copy every failure is thrown as it came. The
    // progress handler goes to the provider's download unchanged. Writes nothing to the list.
    static CloudSyncResolution resolve(const DatabaseReference& reference, const ProviderLookup& providerLookup,
                                       const ProgressHandler& progress, double probeTimeLimit,
                                       const Environment& env = Environment::live());

    // The provider's metadata raced against the time limit: the first to finish decides and
    // the other is cancelled. Throws ProbeTimeout when the limit wins.
    static CloudFileMetadata probeMetadata(const std::shared_ptr<CloudProvider>& provider, const std::string& accountId,
                                           const std::string& fileId, double timeLimit,
                                           const Environment& env = Environment::live());

    // ---- Cached copy maintenance

    // Downloads the remote file into a scratch file beside the cached copy and puts it in the
    // copy's place in one step. When a copy was there, the pending uploads that carry its
    // bytes keep them in their payload files and a backup of it is written first; the copy
    // is replaced only if it is still the file that was there (FileError writeFileExists
    // otherwise). Gives the metadata of the downloaded content.
    static std::optional<CloudFileMetadata> downloadToCache(CloudProvider& provider, const CloudSyncMetadata& metadata,
                                                            const DatabaseReference& reference, const Path& cacheURL,
                                                            const ProgressHandler& progress,
                                                            const Environment& env = Environment::live());

    // Puts the bytes an unlock opened into the reference's cached copy. Nothing is written
    // when the copy holds them already. Otherwise the copy that was read is replaced only if
    // it is still there, after pending uploads that carry its bytes kept them (and a backup
    // of it was written); a copy another writer put there meanwhile stays, and false says so.
    static bool rewriteCachedCopy(const DatabaseReference& reference, ByteView bytes,
                                  const Environment& env = Environment::live());

    // After an upload: keeps what pending uploads need of the old copy, writes the uploaded
    // bytes into the reference's copy (all under one exclusive lock of that copy), then
    // stores the new remote state in the listed entry, changing nothing else of it. Gives
    // the listed reference with its new state (the given one when it is no longer listed).
    static DatabaseReference applyUploadedBytes(const DatabaseReference& reference, ByteView bytes,
                                                const CloudFileMetadata& uploaded,
                                                const Environment& env = Environment::live());

    // Drops the database's conflicted pending uploads, keeping each change as a backup unless
    // one with its digest exists. A marker whose backup could not be written stays. Gives
    // how many were dropped; never throws.
    static int discardPendingUploads(const DatabaseReference& reference,
                                     const Environment& env = Environment::live()) noexcept;

    // Deletes files in the folder named by a bare UUID that came there maxAge seconds or more
    // before now. Other names and hidden files are never touched; failures are ignored.
    static void removeStaleScratchFiles(const Path& folder, Date now, double maxAge) noexcept;

    // Puts source in destination's place under an exclusive coordinated lock. With an
    // expected number, only over the file of that number (FileError writeFileExists when
    // another is there, noSuchFile when none is); without one, only where nothing is
    // (writeFileExists otherwise).
    static void replaceCachedCopy(const Path& destination, const Path& source,
                                  std::optional<FileNumber> expectedFileNumber);

    // The file's number, or none when nothing readable is there.
    static std::optional<FileNumber> fileNumber(const Path& url) noexcept;

    // Copies the file into the database's backup folder under the backup name of now;
    // nothing when the file does not exist. Never prunes.
    static void backupCachedCopy(const Path& source, const Uuid& databaseId,
                                 const Environment& env = Environment::live());

    // Writes the bytes atomically into the database's backup folder under the backup name
    // of now. Never prunes.
    static void writeBackup(ByteView bytes, const Uuid& databaseId, const Environment& env = Environment::live());
};

}  // namespace tessaly
