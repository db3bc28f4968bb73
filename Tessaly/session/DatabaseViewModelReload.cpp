// Reading the stored database again: the user's reload after a conflict, the reload after a
// drain changed the file, and the refresh of the copy the AutoFill process reads.

#include <sys/stat.h>

#include <cerrno>

#include "Tessaly/model/SettingsService.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/session/DatabaseViewModel.hpp"
#include "Tessaly/storage/AttachmentPreviewFiles.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileSystem.hpp"

namespace tessaly {

namespace {

// A failing stat throws instead of returning an empty date, so the one caller drops the refresh at
// this point and never builds a fingerprint without a date.
std::optional<Date> fileModificationDate(const std::filesystem::path& url) {
    struct stat st {};
    if (::stat(url.c_str(), &st) != 0) {
        throw storage::FileError(storage::FileErrorCode::system, "The database file could not be read.", errno);
    }
    // Whole seconds and nanoseconds are joined into one fractional number: 1700000000 s and
    // 250000000 ns give 1700000000.25. At that size a double resolves about a quarter of a
    // microsecond, so the fraction still tells apart two writes within the same second.
    return Date::fromUnixSeconds(static_cast<double>(st.st_mtim.tv_sec) +
                                 static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
}

}  // namespace

// Works from the reference alone and touches no session state, so a worker can call it. A cloud
// database is read from its local cache copy, without a sync. Failure is reported by throwing,
// never by returning empty bytes.
Bytes DatabaseViewModel::readStoredDatabaseBytes(const DatabaseReference& reference) {
    if (!reference.isLocal()) return CoordinatedFileReader::read(DatabaseListStore::cloudCacheURL(*reference.source.cloud));
    auto location = DatabaseListStore::localFileLocation(reference);
    if (!location) throw SaveError(SaveErrorCode::databaseLocationUnavailable);
    // A location can be found and still be refused: a file in the trash is not read as the current
    // database, and it gets an error of its own so it can be told from a missing one.
    if (location->kind == DatabaseListStore::LocalDatabaseFileLocation::Kind::inTrash) {
        throw DatabaseListStore::LocalDatabaseFileError();
    }
    return CoordinatedFileReader::read(location->url);
}

// Gathers a complete replacement on the worker and hands it back by value. Nothing in the session
// changes until the caller's main-queue task takes the parts over, so a throw from the sync or the
// parse leaves the session's tree and keys as they were.
DatabaseViewModel::ReloadedDatabase DatabaseViewModel::reloadDatabase(const DatabaseReference& reference,
                                                                      const SymmetricKey& compositeKey,
                                                                      const decltype(Operations::cloudSync)& cloudSync) {
    ReloadedDatabase reloaded;
    reloaded.reference = reference;
    Bytes bytes;
    if (reference.isLocal()) {
        bytes = readStoredDatabaseBytes(reference);
    } else {
        // The progress callback is empty because this reload shows no progress. The sync may
        // return changed metadata, so the reference it resolved replaces the one passed in, and
        // its data is parsed directly.
        auto resolution = cloudSync(reference, [](double) {});
        reloaded.reference = std::move(resolution.reference);
        bytes = std::move(resolution.data);
    }
    // The key has to exist before the parse, which uses it to seal the protected values of the new
    // tree. Tree and key therefore belong together: adopting one without the other would leave
    // those values unreadable.
    reloaded.sessionKey = std::make_shared<const SymmetricKey>(SymmetricKey::random());
    auto payload = parseDatabase(bytes, compositeKey, *reloaded.sessionKey);
    reloaded.rootGroup = std::move(payload.rootGroup);
    reloaded.meta = std::move(payload.meta);
    reloaded.formatVersion = payload.formatVersion;
    reloaded.openTimeSHA512 = std::move(payload.openTimeSHA512);
    reloaded.binaryPool = std::move(payload.binaryPool);
    reloaded.header = std::move(payload.header);
    return reloaded;
}

// A selection the new tree no longer holds falls back to what is left.
void DatabaseViewModel::dropVanishedSelection() {
    // Group and entry are checked separately, so a group that survived stays selected even when
    // the selected entry is gone. Call this only after the new tree is set and the draft is
    // cleared, or the lookups would answer for the old content.
    if (selectedGroupID_ && !group(*selectedGroupID_)) setSelectedGroupID(std::nullopt);
    if (selectedEntryID_ && !entry(*selectedEntryID_)) setSelectedEntryID(std::nullopt);
}

// MARK: reload and re-edit

void DatabaseViewModel::reloadDiscardingDraft(Completion completion) {
    // The three refusals come before any state is changed, so a refused reload leaves selection,
    // draft and messages alone and still reports through the completion.
    if (!compositeKey_) {
        if (completion) completion(std::make_exception_ptr(SaveError(SaveErrorCode::saveContextUnavailable)));
        return;
    }
    // A save still writing would put back a tree sealed under the session key the reload
    // replaces; the reload does not run, and says so.
    if (isSaving_) {
        if (completion) completion(std::make_exception_ptr(SaveError(SaveErrorCode::saveContextUnavailable)));
        return;
    }
    if (!isUnlocked()) {
        if (completion) completion(std::make_exception_ptr(SaveError(SaveErrorCode::saveContextUnavailable)));
        return;
    }
    setSaveError(std::nullopt);
    setSaveConflict(std::nullopt);
    setMergeFailure(std::nullopt);
    setMergeSummaryMessage(std::nullopt);
    setNavigationPath({});
    setSearchText("");
    setIsSearchActive(false);
    setSelectedGroupID(std::nullopt);
    setSelectedTag(std::nullopt);
    setSelectedEntryID(std::nullopt);
    // From here until the outcome is applied the session does not count as unlocked, so a save, a
    // second reload or a reload from storage started meanwhile is turned away by its own guard.
    setState(State::unlocking());
    setCloudSyncProgress(std::nullopt);
    setUnlockStatusMessage(statusTextForReference());

    const auto cycle = lockCycleID_;
    // Taking a new number makes this the current attempt. If another attempt raises it from, say,
    // 5 to 6 while the worker runs, the task that captured 5 finds a mismatch and applies nothing.
    const auto attemptID = ++unlockAttemptID_;
    std::weak_ptr<DatabaseViewModel> weak = weak_from_this();
    MainQueue& mainQueue = runtime_.mainQueue;
    // The worker gets its own copies of the operation, the reference and the key pointer, and only
    // a weak pointer to the session. It can finish its read without keeping the session alive or
    // reading fields that the main queue may change.
    runtime_.workers.submit([reload = operations_.reload, reference = databaseReference_, key = compositeKey_, weak,
                             cycle, attemptID, startedFrom = databaseReference_.source.cloud,
                             completion = std::move(completion), &mainQueue]() mutable {
        Outcome<std::shared_ptr<ReloadedDatabase>> outcome = std::exception_ptr();
        try {
            // The result sits behind a shared pointer so that the main-queue task, whose captures
            // are const, can still move the tree, keys and pool out of it.
            outcome = std::make_shared<ReloadedDatabase>(reload(reference, *key));
        } catch (...) {
            outcome = std::current_exception();
        }
        mainQueue.post([weak, cycle, attemptID, startedFrom, completion = std::move(completion),
                        outcome = std::move(outcome)] {
            auto session = weak.lock();
            if (!session) return;
            // A lock or an unlock attempt meanwhile wins: the keys and tree it left are never
            // replaced by the reload's.
            if (session->lockCycleID_ != cycle || session->unlockAttemptID_ != attemptID) {
                if (completion) completion(nullptr);
                return;
            }
            if (auto* error = std::get_if<std::exception_ptr>(&outcome)) {
                // Back to the session as it was: its tree, draft and keys are untouched, and
                // the lock triggers and the auto-lock apply again.
                session->setState(State::unlocked());
                session->resetInactivityTimer();
                if (completion) completion(*error);
                return;
            }
            auto& reloaded = *std::get<std::shared_ptr<ReloadedDatabase>>(outcome);
            // A second handle on the tree is kept because the next line moves the first one away,
            // and the AutoFill refresh at the end still needs it.
            auto tree = reloaded.rootGroup;
            session->setRootGroup(std::move(reloaded.rootGroup));
            // Runs for cloud databases only. The source as it was when the reload began is passed
            // along with the resolved reference, so the metadata is adopted relative to that
            // starting point.
            if (startedFrom) session->adoptResolvedCloudMetadata(*startedFrom, reloaded.reference);
            session->setOpenedFormatVersion(reloaded.formatVersion);
            // Replaced in the same main-queue task as the tree, since the new tree's protected
            // values are sealed under this key and the old key would not open them.
            session->setSessionKey(std::move(reloaded.sessionKey));
            session->setUnlockedMeta(std::move(reloaded.meta));
            // The next save passes this digest as the version it expects to overwrite. Left at the
            // old value, it would make the file just loaded look like somebody else's change.
            session->setOpenTimeSHA512(std::move(reloaded.openTimeSHA512));
            session->setOpenedCloudSyncStatus(std::nullopt);
            session->setBinaryPool(std::make_shared<const BinaryPool>(std::move(reloaded.binaryPool)));
            AttachmentPreviewFiles::removeAll();
            session->openedHeader_ = std::move(reloaded.header);
            // The draft is dropped only here, after the reload succeeded. On the error path above
            // it is still in place, so a failed reload loses no edits.
            session->setDraft(nullptr);
            session->setSaveConflict(std::nullopt);
            session->setCloudSyncBannerText(std::nullopt);
            session->changeBackoff([](UnlockBackoff& backoff) { backoff.reset(); });
            session->setState(State::unlocked());
            session->dropVanishedSelection();
            session->resetInactivityTimer();
            if (tree && session->operations_.refreshAutoFillIdentities) {
                session->operations_.refreshAutoFillIdentities(*tree);
            }
            if (completion) completion(nullptr);
        });
    });
}

// MARK: reload after a drain

void DatabaseViewModel::reloadFromStorage() {
    // This reload is silent and optional, so it gives way to anything that could own newer
    // content: a running save or merge, or a draft with unsaved changes. There is no completion,
    // and the caller is not told when it is skipped.
    if (!isUnlocked() || isSaving_ || isMergingPendingUploads_ || (draft_ && draft_->hasUnsavedChanges()) ||
        !compositeKey_ || !sessionKey_) {
        return;
    }
    // Comes before the reference is captured below, so the worker looks for the file where the
    // list now says it is.
    reloadReferenceFromList();
    const auto cycle = lockCycleID_;
    // The digest serves twice: the worker compares the stored bytes with it, and the main-queue
    // task checks that the session still holds the same one.
    const auto startDigest = openTimeSHA512_;
    std::weak_ptr<DatabaseViewModel> weak = weak_from_this();
    MainQueue& mainQueue = runtime_.mainQueue;
    runtime_.workers.submit([reference = databaseReference_, startDigest, compositeKey = compositeKey_,
                             sessionKey = sessionKey_, weak, cycle, &mainQueue] {
        std::shared_ptr<UnlockPayload> changed;
        try {
            auto bytes = readStoredDatabaseBytes(reference);
            // Identical bytes end the work before the costly parse and leave the draft and
            // selection alone. Without a starting digest there is nothing to compare, and the file
            // is parsed in any case.
            if (startDigest && crypto::sha512<Bytes>(bytes) == *startDigest) return;
            // The session's own key seals the new tree, so its protected values open as before.
            changed = std::make_shared<UnlockPayload>(parseDatabase(bytes, *compositeKey, *sessionKey));
        } catch (const std::exception&) {
            return;  // nothing to tell the user: the session keeps what it shows
        }
        mainQueue.post([weak, cycle, startDigest, changed] {
            auto session = weak.lock();
            // The conditions are tested again because the session went on working during the read.
            // A save that finished meanwhile has moved the digest, and applying this older read
            // would put back the tree from before that save.
            if (!session || session->lockCycleID_ != cycle || session->openTimeSHA512_ != startDigest ||
                !session->isUnlocked() || session->isSaving_ ||
                (session->draft_ && session->draft_->hasUnsavedChanges())) {
                return;
            }
            auto tree = changed->rootGroup;
            session->setDraft(nullptr);
            session->setRootGroup(std::move(changed->rootGroup));
            session->setUnlockedMeta(std::move(changed->meta));
            session->setOpenedFormatVersion(changed->formatVersion);
            // Moves the expected version on to the bytes just read, so the next save is compared
            // with this file and does not report a conflict with it.
            session->setOpenTimeSHA512(std::move(changed->openTimeSHA512));
            session->setBinaryPool(std::make_shared<const BinaryPool>(std::move(changed->binaryPool)));
            AttachmentPreviewFiles::removeAll();
            session->openedHeader_ = std::move(changed->header);
            session->dropVanishedSelection();
            if (tree && session->operations_.refreshAutoFillIdentities) {
                session->operations_.refreshAutoFillIdentities(*tree);
            }
        });
    });
}

// MARK: shared-cache refresh

struct DatabaseViewModel::SharedCacheRefresh {
    std::shared_ptr<DatabaseViewModel> session;  // kept alive until the refresh ends
    // Guards only the identity rebuild. The file copy and the metadata update go ahead even if the
    // session locks in the meantime.
    std::int64_t lockCycle = 0;
    DatabaseReference reference;
    std::shared_ptr<const SymmetricKey> compositeKey;  // none: no identities to rebuild
    // Set for local databases only. An empty value is what sends a cloud database to the
    // time-based check.
    std::optional<SharedCacheRefreshFingerprint> fingerprint;
    Date start;
};

// Works in three hops: a worker looks up the file's place and date, the main queue decides whether
// a refresh is due, and a second worker task does the copying or syncing. Disk access thus stays
// off the main queue, while the deciding fields are used only on it.
void DatabaseViewModel::refreshSharedCache() {
    auto refresh = std::make_shared<SharedCacheRefresh>();
    refresh->session = shared_from_this();
    refresh->lockCycle = lockCycleID_;
    refresh->reference = databaseReference_;
    // Without the key the refresh still renews the cached copy and skips just the parse, so a
    // locked session can run it too.
    if (isUnlocked() && SettingsService::quickAutoFillEnabled()) refresh->compositeKey = compositeKey_;
    const Clock& clock = runtime_.clock;
    MainQueue& mainQueue = runtime_.mainQueue;
    runtime_.workers.submit([refresh, &clock, &mainQueue] {
        if (refresh->reference.isLocal()) {
            // The lookup may store a recovered bookmark, and so wait for the list's lock.
            try {
                auto url = DatabaseListStore::resolvedLocalURL(refresh->reference);
                if (!url) return;
                // The date is taken before the content is read. A write that lands between the two
                // gives the file a later date than the one recorded, so the next request sees a
                // difference and copies again.
                refresh->fingerprint = SharedCacheRefreshFingerprint{*url, fileModificationDate(*url)};
            } catch (const std::exception&) {
                return;
            }
        }
        refresh->start = clock.now();
        mainQueue.post([refresh] { refresh->session->beginSharedCacheRefresh(refresh); });
    });
}

void DatabaseViewModel::beginSharedCacheRefresh(std::shared_ptr<SharedCacheRefresh> refresh) {
    // Test and set both happen within one main-queue task, so two requests that probed at the same
    // time cannot both start a refresh.
    if (isRefreshingSharedCache_) return;
    if (refresh->fingerprint) {
        // Path and date must both match to skip: the same path with a date of 100.0 recorded and
        // 100.5 now is refreshed, and so is an unchanged date at a new path.
        if (lastSharedCacheRefreshFingerprint_ == refresh->fingerprint) return;
    } else if (lastSharedCacheRefreshAt_ &&
               refresh->start.timeIntervalSince(*lastSharedCacheRefreshAt_) < sharedCacheRefreshInterval) {
        return;
    }
    setIfChanged(isRefreshingSharedCache_, true, registrar_, "isRefreshingSharedCache");
    runtime_.workers.submit([refresh] { refresh->session->runSharedCacheRefresh(refresh); });
}

// Worker thread: touches the session only through posted tasks.
void DatabaseViewModel::runSharedCacheRefresh(std::shared_ptr<SharedCacheRefresh> refresh) {
    MainQueue& mainQueue = runtime_.mainQueue;
    // The ways out below go through this, since a flag left set would make the main-queue check
    // turn away later refreshes of this session.
    auto end = [refresh, &mainQueue] {
        mainQueue.post([refresh] {
            auto& session = *refresh->session;
            setIfChanged(session.isRefreshingSharedCache_, false, session.registrar_, "isRefreshingSharedCache");
        });
    };
    Bytes bytes;
    try {
        if (refresh->reference.isLocal()) {
            // Resolved again instead of reusing the fingerprint's path, because the file may have
            // moved while the request waited its turn.
            auto url = DatabaseListStore::resolvedLocalURL(refresh->reference);
            if (!url) return end();
            bytes = CoordinatedFileReader::read(*url);
            // Through the registry's copy, which keeps a change the AutoFill process queued
            // against the copy being replaced.
            DatabaseListStore::cacheDatabaseCopy(bytes, refresh->reference);
        } else {
            auto resolution = operations_.cloudSync(refresh->reference, [](double) {});
            // Copies just the sync fields into the stored record, so whatever else the list holds
            // for this database stays as it is.
            auto updated = DatabaseListStore::updateCloudSyncMetadata(
                resolution.reference.id, *refresh->reference.source.cloud, [&](CloudSyncMetadata& stored) {
                    if (const auto& cloud = resolution.reference.source.cloud) {
                        stored.remoteContentHash = cloud->remoteContentHash;
                        stored.remoteModifiedAt = cloud->remoteModifiedAt;
                        stored.remoteRev = cloud->remoteRev;
                        stored.lastSyncedAt = cloud->lastSyncedAt;
                        stored.lastSyncIssue = cloud->lastSyncIssue;
                    }
                });
            bytes = std::move(resolution.data);
            // Posted before the parse, so the banner and the metadata reach the session even if
            // the downloaded data then cannot be parsed.
            mainQueue.post([refresh, id = resolution.reference.id, status = resolution.status, updated] {
                auto& session = *refresh->session;
                if (session.databaseReference_.id != id) return;
                session.setCloudSyncBannerText(status.bannerText());
                if (updated) session.setDatabaseReference(*updated);
            });
        }
        if (refresh->compositeKey) {
            // A key of its own: nothing of this parse outlives the identity rebuild.
            auto throwaway = SymmetricKey::random();
            auto tree = std::shared_ptr<const KPGroup>(parseDatabase(bytes, *refresh->compositeKey, throwaway).rootGroup);
            mainQueue.post([refresh, tree] {
                auto& session = *refresh->session;
                // The lock cycle is compared as well as the state: a session locked and unlocked
                // again during the parse is unlocked but in a different cycle, and this older tree
                // must not feed its identities.
                if (session.lockCycleID_ == refresh->lockCycle && session.isUnlocked() &&
                    session.operations_.refreshAutoFillIdentities) {
                    session.operations_.refreshAutoFillIdentities(*tree);
                }
            });
        }
    } catch (const std::exception&) {
        // Leaves without recording fingerprint or time, so a failed refresh does not count as done
        // and the next request may try again at once.
        return end();
    }
    // Queued ahead of the task that clears the flag. In the other order a waiting request could
    // run between the two, find the old stamp and repeat the work.
    mainQueue.post([refresh] {
        auto& session = *refresh->session;
        setIfChanged(session.lastSharedCacheRefreshFingerprint_, refresh->fingerprint, session.registrar_,
                     "lastSharedCacheRefreshFingerprint");
        setIfChanged(session.lastSharedCacheRefreshAt_, std::optional<Date>(refresh->start), session.registrar_,
                     "lastSharedCacheRefreshAt");
    });
    end();
}

}  // namespace tessaly
