#include "Tessaly/sync/CloudDatabaseSaver.hpp"

#include "Tessaly/platform/log/Log.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/sync/CloudProvider.hpp"
#include "Tessaly/sync/CloudSyncCoordinator.hpp"
#include "Tessaly/sync/SaveSteps.hpp"

namespace tessaly {

namespace {

namespace fs = std::filesystem;
using savesteps::sha512;
using savesteps::WrittenBackup;
using Saver = CloudDatabaseSaver;
using BackgroundTask = savesteps::BackgroundTask<Saver::Environment>;

const Logger syncLogger("CloudSync");

const Saver::ProgressHandler ignoreProgress = [](double) {};

std::shared_ptr<CloudProvider> providerFor(const DatabaseReference& reference) {
    if (!reference.source.cloud) throw SaveError(SaveErrorCode::saveContextUnavailable);
    auto provider = CloudProviderRegistry::provider(reference.source.cloud->provider);
    if (!provider) throw CloudProviderError(CloudProviderErrorCode::notAuthenticated);
    return provider;
}

auto sameRevisionOf(const DatabaseReference& reference, const Saver::Environment& env) {
    return [&reference, &env](const std::string& known, const std::string& current) {
        return env.sameRevision(reference, known, current);
    };
}

bool isConflict(const CloudProviderError& error) { return error.code() == CloudProviderErrorCode::conflict; }

Bytes downloadToScratch(const DatabaseReference& reference) {
    const auto provider = providerFor(reference);
    const auto& cloud = *reference.source.cloud;
    const fs::path scratch = fs::temp_directory_path() / Uuid::random().string();
    const auto removeScratch = [&] {
        std::error_code ignored;
        fs::remove(scratch, ignored);
    };
    try {
        provider->download(cloud.accountId, cloud.fileId, scratch, ignoreProgress);
        Bytes bytes = storage::readWholeFile(scratch);
        removeScratch();
        return bytes;
    } catch (...) {
        removeScratch();
        throw;
    }
}

// One save's upload of its new bytes and what follows it.
struct Upload {
    const LocalDatabaseSaver::SaveRequest& request;
    const Bytes& newBytes;
    const WrittenBackup& backup;
    const Saver::Environment& env;

    // After an upload that failed without a refusal (a lost reply, a timeout): the server's
    // file as it is now, when it holds exactly the bytes just sent.
    std::optional<CloudFileMetadata> landedAfterAll(const std::optional<std::string>& rev) const {
        try {
            const DatabaseReference& reference = request.reference;
            CloudFileMetadata probed = env.getMetadata(reference);
            // Still the revision the upload was to replace: nothing arrived.
            if (rev && probed.rev == rev) return std::nullopt;
            if (sha512(env.downloadRemoteData(reference)) != sha512(newBytes)) return std::nullopt;
            return probed;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // None when the server refused it because its revision moved.
    std::optional<SaveResult> attempt(const std::optional<std::string>& rev) const {
        const DatabaseReference& reference = request.reference;
        CloudFileMetadata uploaded;
        try {
            uploaded = env.upload(reference, newBytes, rev, ignoreProgress);
        } catch (const CloudProviderError& error) {
            if (isConflict(error)) return std::nullopt;
            // Under a new key a landed upload left unnoticed would lock the user out of the
            // server's file: ask the server before giving up.
            auto landed = request.newCompositeKey ? landedAfterAll(rev) : std::nullopt;
            if (!landed) throw;
            uploaded = std::move(*landed);
        } catch (const std::exception&) {
            auto landed = request.newCompositeKey ? landedAfterAll(rev) : std::nullopt;
            if (!landed) throw;
            uploaded = std::move(*landed);
        }
        // From here on the server holds the new bytes: the save has happened.
        bool cacheUpdated = true;
        try {
            env.applyUploadedBytes(reference, newBytes, uploaded);
        } catch (const std::exception& error) {
            if (request.newCompositeKey) throw SaveError(SaveErrorCode::rekeyAppliedRemotely);
            // The listed revision stays the old one, so the next resolve downloads what was uploaded.
            syncLogger.error("Saved database " + reference.id.string() +
                         " to the server, but its cached copy or list entry was not updated: " + error.what());
            cacheUpdated = false;
        }
        // The queued changes stay while the cached copy may still lack what they carried.
        if (cacheUpdated) env.dropSupersededPendingUploads(reference.id, request.expectedSHA512);
        savesteps::pruneKeeping(backup, reference, env);
        return SaveResult::saved(sha512(newBytes));
    }
};

}  // namespace

bool CloudDatabaseSaver::remoteChanged(const CloudSyncMetadata& stored, const CloudFileMetadata& remote,
                                       const std::optional<std::string>& expectedRev,
                                       const std::function<bool(const std::string&, const std::string&)>& same) {
    if (expectedRev) {
        if (!remote.rev) return true;
        return same ? !same(*expectedRev, *remote.rev) : *remote.rev != *expectedRev;
    }
    if (remote.contentHash) return !stored.remoteContentHash || *stored.remoteContentHash != *remote.contentHash;
    if (remote.rev) return true;
    // A server that reports neither hash nor revision: only its date can vouch for the file.
    return stored.remoteModifiedAt != remote.modifiedDate;
}

void CloudDatabaseSaver::dropSupersededPendingUploads(const Uuid& databaseId, ByteView openTimeSHA512,
                                                      const PendingUploadQueue::Environment& queue) {
    const Bytes digest(openTimeSHA512.begin(), openTimeSHA512.end());
    for (const auto& stored : PendingUploadQueue::markers(databaseId, queue)) {
        if (stored.marker.openTimeSHA512 != digest) continue;
        try {
            PendingUploadQueue::drop(stored, queue);
        } catch (const std::exception&) {
            // Left for the drainer, which finds it already on the server.
        }
    }
}

CloudDatabaseSaver::Environment CloudDatabaseSaver::Environment::live() {
    const auto local = LocalDatabaseSaver::Environment::live();
    Environment env;
    env.beginBackgroundTask = local.beginBackgroundTask;
    env.endBackgroundTask = local.endBackgroundTask;
    env.cacheURL = LocalDatabaseSaver::copyLocation;
    env.readData = [](const Path& url) { return CoordinatedFileReader::read(url); };
    env.extractHeader = local.extractHeader;
    env.encryptDraft = local.encryptDraft;
    env.verifyOpens = local.verifyOpens;
    env.getMetadata = [](const DatabaseReference& reference) {
        const auto provider = providerFor(reference);
        return provider->metadata(reference.source.cloud->accountId, reference.source.cloud->fileId);
    };
    env.upload = [](const DatabaseReference& reference, ByteView bytes, const std::optional<std::string>& expectedRev,
                    const ProgressHandler& progress) {
        const auto provider = providerFor(reference);
        return provider->upload(reference.source.cloud->accountId, reference.source.cloud->fileId, bytes,
                                expectedRev, progress);
    };
    env.downloadRemoteData = downloadToScratch;
    env.backupDirectoryURL = local.backupDirectoryURL;
    env.createDirectory = local.createDirectory;
    env.writeBackup = local.writeBackup;
    env.pruneBackups = local.pruneBackups;
    env.now = local.now;
    env.applyUploadedBytes = [](const DatabaseReference& reference, ByteView uploaded,
                                const CloudFileMetadata& metadata) {
        // Only the clock: applying an upload times nothing.
        CloudSyncCoordinator::Environment clockOnly;
        clockOnly.now = [] { return Date::now(); };
        return CloudSyncCoordinator::applyUploadedBytes(reference, uploaded, metadata, clockOnly);
    };
    env.dropSupersededPendingUploads = [](const Uuid& databaseId, ByteView digest) {
        CloudDatabaseSaver::dropSupersededPendingUploads(databaseId, digest);
    };
    env.sameRevision = [](const DatabaseReference& reference, const std::string& known, const std::string& current) {
        return providerFor(reference)->sameRevision(known, current);
    };
    return env;
}

SaveResult CloudDatabaseSaver::save(const LocalDatabaseSaver::SaveRequest& request,
                                    const std::optional<std::string>& expectedRev, const Environment& env) {
    const DatabaseReference& reference = request.reference;
    if (reference.isReadOnly) throw SaveError(SaveErrorCode::databaseIsReadOnly);
    if (!reference.source.cloud) throw SaveError(SaveErrorCode::saveContextUnavailable);
    BackgroundTask task(env, "CloudDatabaseSaving");

    Bytes cached = env.readData(env.cacheURL(reference));
    Bytes cachedDigest = sha512(cached);
    if (!savesteps::isOpenedVersion(cachedDigest, request.expectedSHA512, request.alternateSHA512))
        return SaveResult::conflict({std::move(cachedDigest), std::move(cached)});

    // A remote that moved is fetched and compared; a failed fetch fails the save, as the
    // cached copy is no stand-in for a remote version nobody has seen.
    std::optional<Bytes> acceptedRemote;
    const CloudFileMetadata remote = env.getMetadata(reference);
    if (remoteChanged(*reference.source.cloud, remote, expectedRev, sameRevisionOf(reference, env))) {
        Bytes remoteBytes = env.downloadRemoteData(reference);
        if (!savesteps::isOpenedVersion(sha512(remoteBytes), request.expectedSHA512, request.alternateSHA512))
            return savesteps::conflictWith(std::move(remoteBytes));
        acceptedRemote = std::move(remoteBytes);
    }
    // The upload's condition is the server's present word for the content it replaces: a tag
    // that was weak right after our last save may be strong now, and only a strong one is sent.
    const std::optional<std::string> uploadRev = expectedRev || acceptedRemote ? remote.rev : std::nullopt;

    // The header comes from the file the upload replaces. After a merge that is the server's
    // copy, which may be under a key the cached copy does not have (a key change that reached
    // the server only).
    const savesteps::DraftToWrite write{
        request.draft, request.compositeKey.bytes(),
        request.newCompositeKey ? request.newCompositeKey->bytes() : request.compositeKey.bytes(),
        request.newCompositeKey != nullptr, request.policy};
    const Bytes newBytes = savesteps::encryptOver(acceptedRemote ? *acceptedRemote : cached, write, env);
    const WrittenBackup backup = savesteps::writeBackup(cached, reference, env);
    const Upload upload{request, newBytes, backup, env};
    if (auto saved = upload.attempt(uploadRev)) return std::move(*saved);

    // Refused: someone wrote in between. Once more against the fresh revision when the
    // remote content is still what was opened.
    std::optional<CloudFileMetadata> fresh;
    try {
        fresh = env.getMetadata(reference);
    } catch (const std::exception&) {
    }
    Bytes remoteBytes = env.downloadRemoteData(reference);
    if (fresh && savesteps::isOpenedVersion(sha512(remoteBytes), request.expectedSHA512, request.alternateSHA512)) {
        if (auto saved = upload.attempt(fresh->rev)) return std::move(*saved);
    }
    return savesteps::conflictWith(std::move(remoteBytes));
}

CloudDatabaseSaver::PendingUploadPushResult CloudDatabaseSaver::pushPendingUpload(
    const DatabaseReference& reference, ByteView queuedBytes, const std::optional<std::string>& expectedRev,
    const Environment& env) {
    if (!reference.source.cloud) throw SaveError(SaveErrorCode::saveContextUnavailable);
    BackgroundTask task(env, "PendingUploadDraining");

    const CloudFileMetadata remote = env.getMetadata(reference);
    if (remoteChanged(*reference.source.cloud, remote, expectedRev, sameRevisionOf(reference, env)))
        return PendingUploadPushResult::conflict(remote.rev);
    try {
        const CloudFileMetadata uploaded =
            env.upload(reference, queuedBytes, expectedRev ? remote.rev : std::nullopt, ignoreProgress);
        return PendingUploadPushResult::saved(env.applyUploadedBytes(reference, queuedBytes, uploaded));
    } catch (const CloudProviderError& error) {
        if (isConflict(error)) return PendingUploadPushResult::conflict(error.remoteRev());
        throw;
    }
}

}  // namespace tessaly
