/*
 * Decides which bytes of a cloud database are opened: a fresh download, a cached copy that is
 * still current, or a cached copy standing in after a failure. resolve asks the provider for the
 * remote metadata, downloads when the reference's own metadata counts that as changed, and returns
 * an updated reference with the cached bytes. With a cached copy at hand the metadata call runs
 * beside a timer, so a slow server cannot hold up opening. A failure is recorded in the returned
 * reference as a sync issue, or thrown when there was no cached copy to fall back on.
 */
#include "Tessaly/sync/CloudSyncCoordinator.hpp"

#include "Tessaly/platform/Cancellation.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/sync/CloudProviderError.hpp"
#include "Tessaly/sync/CloudSyncEnvironment.hpp"

namespace tessaly {

using storage::FileError;
using storage::FileErrorCode;
using Status = CloudSyncResolution::Status;

std::optional<std::string> CloudSyncResolution::Status::bannerText() const {
    switch (kind) {
        case Kind::current:
        case Kind::downloaded: return std::nullopt;
        case Kind::offlineCached: return "Using the cached copy offline.";
        case Kind::disconnectedCached: return "Using the cached copy. Reconnect this cloud account to refresh.";
        case Kind::cachedWithError: return message;
    }
    // Reached only for a value outside the enumerators; each case above returns.
    return std::nullopt;
}

CloudSyncCoordinator::ProbeTimeout::ProbeTimeout()
    : TypedError(ProbeTimeoutCode::timedOut, "No network connection. Using the cached copy if available.") {}

CloudSyncIssue CloudSyncCoordinator::ProbeTimeout::cloudSyncIssue() const {
    return CloudSyncIssue{CloudSyncIssue::Code::networkUnavailable, {}};
}

namespace sync {

Date now(const CloudSyncCoordinator::Environment& env) { return env.now ? env.now() : Date::now(); }

Scheduler& probeScheduler(const CloudSyncCoordinator::Environment& env) {
    if (env.probeScheduler) return *env.probeScheduler;
    // One timer thread for the process. Kept until exit: a probe that never returns may
    // still hold its timer then.
    static auto* timerQueue = new ThreadMainQueue();
    static auto* scheduler = new ThreadScheduler(*timerQueue);
    return *scheduler;
}

void startProbe(const CloudSyncCoordinator::Environment& env, Task task) {
    if (env.startProbe)
        env.startProbe(std::move(task));
    else
        CoordinatedFileReader::startOnOwnThread(std::move(task));
}

}  // namespace sync

CloudSyncCoordinator::Environment CloudSyncCoordinator::Environment::live() {
    // The empty environment passed here names no scheduler, so the process-wide one is taken.
    return {[] { return Date::now(); }, &sync::probeScheduler({}), CoordinatedFileReader::startOnOwnThread};
}

std::shared_ptr<CloudProvider> CloudSyncCoordinator::standardProviderLookup(const std::string& providerName) {
    return CloudProviderRegistry::provider(providerName);
}

CloudFileMetadata CloudSyncCoordinator::probeMetadata(const std::shared_ptr<CloudProvider>& provider,
                                                      const std::string& accountId, const std::string& fileId,
                                                      double timeLimit, const Environment& env) {
    // Shared with the timer and the probe, either of which may finish after the race is decided.
    struct Race {
        FirstResult<CloudFileMetadata> first;
        CancellationSource cancel;
    };
    auto race = std::make_shared<Race>();
    // Armed before the probe starts, so the time spent starting it counts against the limit.
    Timer timer = sync::probeScheduler(env).schedule(
        timeLimit, [race] { race->first.resolve(std::make_exception_ptr(ProbeTimeout())); });
    sync::startProbe(env, [race, provider, accountId, fileId] {
        // Handed over once the catch has ended: the probe then holds no reference to its error
        // that it could drop after the caller read it.
        storage::Outcome<CloudFileMetadata> outcome = std::exception_ptr();
        try {
            outcome = provider->metadata(accountId, fileId, race->cancel.token());
        } catch (...) {
            outcome = std::current_exception();
        }
        race->first.resolve(std::move(outcome));
    });
    // Ends the loser on the way out, also when value() throws the timeout or the provider's error:
    // the timer is cancelled, and the token tells a probe still running to stop. Nobody waits for
    // that probe; its own share of race keeps the state it uses alive.
    struct EndRace {
        Timer& timer;
        CancellationSource& cancel;
        ~EndRace() {
            timer.cancel();
            cancel.cancel();
        }
    } endRace{timer, race->cancel};
    return race->first.value();
}

namespace {

// An exception_ptr does not show its type, so the error is rethrown and sorted by the catch
// clauses. The pointer must not be null.
bool isProbeTimeout(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CloudSyncCoordinator::ProbeTimeout&) {
        return true;
    } catch (...) {
        return false;
    }
}

// A probe timeout counts as offline, like the errors isOffline accepts. Other failures keep their
// own text for the banner.
Status fallbackStatus(const std::exception_ptr& error) {
    if (isProbeTimeout(error) || CloudProviderError::isOffline(error)) return Status::of(Status::Kind::offlineCached);
    return Status::cachedWithError(CloudSyncIssue::from(error).message());
}

}  // namespace

CloudSyncResolution CloudSyncCoordinator::resolve(const DatabaseReference& reference,
                                                  const ProviderLookup& providerLookup,
                                                  const ProgressHandler& progress, double probeTimeLimit,
                                                  const Environment& env) {
    if (!reference.source.cloud)
        throw FileError(FileErrorCode::readUnsupportedScheme,
                        "The file couldn\u2019t be opened because the specified URL type isn\u2019t supported.");

    const Path cacheURL = DatabaseListStore::cloudCacheURL(*reference.source.cloud);
    // Observed once: every fallback below follows this, whatever happens to the file later.
    const bool hadCachedCopy = storage::existsNoFollow(cacheURL);
    // The caller's reference stays untouched. metadata refers into this copy, so the updates below
    // show up in the result.
    DatabaseReference working = reference;
    CloudSyncMetadata& metadata = *working.source.cloud;
    // Reads the cached file and copies working when called, not here, so metadata must be updated
    // and a download finished before the call.
    const auto resolution = [&](Status status) {
        return CloudSyncResolution{working, cacheURL, CoordinatedFileReader::read(cacheURL), std::move(status)};
    };

    const auto provider = providerLookup ? providerLookup(metadata.provider) : nullptr;
    // A missing provider and a missing credential end alike, before the server is asked anything.
    if (!provider || !provider->hasCredential(metadata.accountId)) {
        const CloudProviderError error(CloudProviderErrorCode::notAuthenticated);
        metadata.lastSyncIssue = CloudSyncIssue::from(error);
        if (!hadCachedCopy) throw error;
        return resolution(Status::of(Status::Kind::disconnectedCached));
    }

    try {
        // Raced whenever the cached copy can stand in, a probe that downloads the whole file
        // (FTP) included: opening must not wait on a server that trickles its answer.
        CloudFileMetadata remote = hadCachedCopy
                                       ? probeMetadata(provider, metadata.accountId, metadata.fileId, probeTimeLimit, env)
                                       : provider->metadata(metadata.accountId, metadata.fileId);
        const bool download = metadata.isRemoteChanged(remote, hadCachedCopy);
        if (download) {
            // The file may change between probe and download, so the state recorded below is that
            // of the fetched bytes when downloadToCache reports it; otherwise the probe's answer
            // stands.
            if (auto fetched = downloadToCache(*provider, metadata, working, cacheURL, progress, env)) remote = *fetched;
        }
        // Recorded only after the download succeeded. A failed one leaves the old remote state in
        // place, so the next resolve still compares against what the cache really holds.
        metadata.remoteContentHash = remote.contentHash;
        metadata.remoteModifiedAt = remote.modifiedDate;
        metadata.remoteRev = remote.rev;
        metadata.lastSyncedAt = sync::now(env);
        metadata.lastSyncIssue.reset();
        return resolution(Status::of(download ? Status::Kind::downloaded : Status::Kind::current));
    } catch (...) {
        const auto error = std::current_exception();
        metadata.lastSyncIssue = CloudSyncIssue::from(error);
        // The bare throw passes the original exception on with its type.
        if (!hadCachedCopy) throw;
        return resolution(fallbackStatus(error));
    }
}

}  // namespace tessaly
