#include "Tessaly/sync/AutoFillSaveCoordinator.hpp"

#include <algorithm>
#include <mutex>

#include "Tessaly/model/PasswordGenerator.hpp"
#include "Tessaly/model/SettingsService.hpp"
#include "Tessaly/storage/Container.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileLock.hpp"
#include "Tessaly/storage/PendingUploadNotification.hpp"
#include "Tessaly/sync/LocalDatabaseSaver.hpp"

namespace tessaly {

namespace {

using Coordinator = AutoFillSaveCoordinator;

Coordinator::Marker provisionalMarker(const DatabaseReference& reference, const std::string& relativePath,
                                      const Bytes& openTimeSHA512, const Coordinator::Environment& env) {
    Coordinator::Marker marker;
    marker.databaseId = reference.id;
    marker.encryptedBytesCacheURL = relativePath;
    marker.openTimeSHA512 = openTimeSHA512;
    marker.createdAt = env.now();
    marker.isConflicted = false;
    if (const auto& cloud = reference.source.cloud) {
        marker.expectedRev = cloud->remoteRev;
        marker.baseRev = cloud->remoteRev;
    } else {
        // A chain of saves the application has not applied yet keeps the digest of the
        // local file the first of them started from.
        marker.baseSHA512 = env.pendingLocalBaseSHA512(reference.id, openTimeSHA512).value_or(openTimeSHA512);
    }
    return marker;
}

// For steps whose failure must not change the outcome. After the bytes are written and
// queued that is every step: a caller told the save failed would keep a stale digest and
// save the change twice.
template <class Step>
void ignoringFailure(Step&& step) {
    try {
        step();
    } catch (const std::exception&) {
    }
}

// Makes the marker hold the written bytes and announces it. Gives the id of the marker
// that now carries them, or none when no marker does.
std::optional<Uuid> finish(const Coordinator::StoredMarker& stored, const Coordinator::Environment& env) {
    std::optional<Uuid> carrier;
    try {
        env.finalizePendingUpload(stored);
        carrier = stored.id;
    } catch (const std::exception&) {
        // As a rule the application took the provisional marker meanwhile.
    }
    if (!carrier) {
        bool listed = true;
        try {
            listed = env.resolveReference(stored.marker.databaseId).has_value();
        } catch (const std::exception&) {
            // Unknown: queueing for a database that is gone costs a skipped marker, not a change.
        }
        if (!listed) return std::nullopt;
        Coordinator::Marker copy = stored.marker;
        copy.baseRev.reset();
        copy.isConflicted = false;
        try {
            carrier = env.enqueuePendingUpload(copy).id;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    ignoringFailure([&] { env.notifyPendingUploadEnqueued(); });
    return carrier;
}

void refreshAutoFill(const DatabaseReference& reference, const KPGroup& savedRoot,
                     const Coordinator::Environment& env) {
    if (!reference.autoFillEnabled) return;
    ignoringFailure([&] {
        storage::StoreLockGuard lock;
        DatabaseListStore::setActiveAutoFillDatabaseID(reference.id);
    });
    ignoringFailure([&] {
        env.populateCredentialStore(reference.id, Coordinator::credentialEntries(savedRoot, env.now()));
    });
}

}  // namespace

AutoFillSaveCoordinator::SaveResult AutoFillSaveCoordinator::save(const DatabaseDraft& draft,
                                                                  const DatabaseReference& reference,
                                                                  const SymmetricKey& compositeKey,
                                                                  const Bytes& openTimeSHA512,
                                                                  const Environment& env) {
    const std::string relativePath = env.relativePathForURL(DatabaseListStore::copyLocation(reference));
    StoredMarker stored = env.enqueuePendingUpload(provisionalMarker(reference, relativePath, openTimeSHA512, env));

    SaveResult written = SaveResult::conflict();
    try {
        written = env.saveDraft(draft, reference, compositeKey, openTimeSHA512);
    } catch (...) {
        ignoringFailure([&] { env.dropPendingUpload(stored); });
        throw;
    }
    const SaveOutcome* outcome = written.ifSaved();
    if (!outcome) {
        ignoringFailure([&] { env.dropPendingUpload(stored); });
        return SaveResult::conflict();
    }

    stored.marker.openTimeSHA512 = outcome->newSHA512;
    // Older markers that held exactly the bytes this save started from go only once a
    // marker carries the new bytes, which contain their changes.
    if (const auto kept = finish(stored, env))
        ignoringFailure([&] { env.dropSupersededPendingUploads(reference.id, openTimeSHA512, *kept); });

    if (outcome->savedRootGroup) refreshAutoFill(reference, *outcome->savedRootGroup, env);
    return SaveResult::saved({outcome->savedRootGroup, outcome->newSHA512, true});
}

std::vector<KPEntryConstPtr> AutoFillSaveCoordinator::credentialEntries(const KPGroup& root, Date now) {
    std::vector<KPEntryConstPtr> entries;
    root.forEachSearchableSharedEntry(root.recycleBinUUID, true, [&](const KPEntryConstPtr& entry) {
        if (!entry->isExpired(now)) entries.push_back(entry);
    });
    return entries;
}

AutoFillSaveCoordinator::SaveResult AutoFillSaveCoordinator::saveDraftLocally(const DatabaseDraft& draft,
                                                                              const DatabaseReference& reference,
                                                                              const SymmetricKey& compositeKey,
                                                                              const Bytes& openTimeSHA512) {
    auto env = LocalDatabaseSaver::Environment::live();
    // This process never writes the user's own file: a local database is saved into its
    // managed copy, which the application then carries over.
    if (reference.isLocal())
        env.resolveLocation = [](const DatabaseReference& r) {
            return std::optional(LocalDatabaseSaver::ResolvedLocation{DatabaseListStore::managedCopyURL(r.id), false});
        };
    const auto result = LocalDatabaseSaver::save({draft, reference, compositeKey, openTimeSHA512, std::nullopt, nullptr,
                                                  KDFExecutionPolicy::autoFillExtension()},
                                                 env);
    const auto* saved = result.ifSaved();
    if (!saved) return SaveResult::conflict();
    KPGroupPtr root = draft.currentRootGroup();
    root->recycleBinUUID = draft.currentMetaStorage().recycleBinUUID;
    return SaveResult::saved({std::move(root), saved->newSHA512, false});
}

void AutoFillSaveCoordinator::dropSuperseded(const Uuid& databaseId, const Bytes& openTimeSHA512, const Uuid& keep) {
    for (const auto& stored : PendingUploadQueue::markers(databaseId)) {
        if (stored.id == keep || stored.marker.openTimeSHA512 != openTimeSHA512) continue;
        try {
            PendingUploadQueue::drop(stored);
        } catch (const std::exception&) {
            // Its marker stays, and with it its payload copy.
        }
    }
}

std::optional<Bytes> AutoFillSaveCoordinator::pendingBaseSHA512(const Uuid& databaseId, const Bytes& openTimeSHA512) {
    for (const auto& stored : PendingUploadQueue::markers(databaseId))
        if (stored.marker.openTimeSHA512 == openTimeSHA512) return stored.marker.baseSHA512;
    return std::nullopt;
}

namespace {
std::mutex livePopulateLock;
AutoFillSaveCoordinator::PopulateCredentialStore& livePopulate() {
    static AutoFillSaveCoordinator::PopulateCredentialStore populate;
    return populate;
}
}  // namespace

void AutoFillSaveCoordinator::setLivePopulateCredentialStore(PopulateCredentialStore populate) {
    std::lock_guard guard(livePopulateLock);
    livePopulate() = std::move(populate);
}

AutoFillSaveCoordinator::Environment AutoFillSaveCoordinator::Environment::live() {
    Environment env;
    env.generatePassword = [] { return PasswordGenerator::generate(SettingsService::passwordGeneratorOptions()); };
    env.saveDraft = saveDraftLocally;
    env.relativePathForURL = [](const std::filesystem::path& url) {
        return PendingUploadQueue::ensureInsideContainer(url);
    };
    env.enqueuePendingUpload = [](const Marker& marker) { return PendingUploadQueue::enqueue(marker, false); };
    env.finalizePendingUpload = [](const StoredMarker& stored) { PendingUploadQueue::update(stored); };
    env.dropPendingUpload = [](const StoredMarker& stored) {
        try {
            PendingUploadQueue::drop(stored);
        } catch (const std::exception&) {
        }
    };
    env.dropSupersededPendingUploads = dropSuperseded;
    env.pendingLocalBaseSHA512 = pendingBaseSHA512;
    env.notifyPendingUploadEnqueued = [] { pendingupload::postEnqueued(storage::containerFolder()); };
    env.resolveReference = [](const Uuid& id) -> std::optional<DatabaseReference> {
        for (auto& reference : DatabaseListStore::load())
            if (reference.id == id) return std::move(reference);
        return std::nullopt;
    };
    {
        std::lock_guard guard(livePopulateLock);
        env.populateCredentialStore = livePopulate();
    }
    if (!env.populateCredentialStore) env.populateCredentialStore = [](const Uuid&, const std::vector<KPEntryConstPtr>&) {};
    env.now = [] { return Date::now(); };
    return env;
}

}  // namespace tessaly
