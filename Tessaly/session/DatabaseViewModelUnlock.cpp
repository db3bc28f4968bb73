// The unlock road: prepare, read, derive and parse off the main thread, install.

#include <cmath>
#include <future>

#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/kdbx/KDBXDatabaseReader.hpp"
#include "Tessaly/model/BiometricService.hpp"
#include "Tessaly/platform/ZeroingHeap.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/session/DatabaseOpenFailure.hpp"
#include "Tessaly/session/DatabaseViewModel.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileLock.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/storage/StoredCompositeKey.hpp"
#include "Tessaly/sync/CloudProviderError.hpp"

namespace tessaly {

DatabaseViewModel::UnlockPayload DatabaseViewModel::parseDatabase(ByteView bytes, const SymmetricKey& compositeKey,
                                                                const SymmetricKey& sessionKey) {
    auto version = KDBXParser::detectVersion(bytes);
    // The file's digest is made beside the key derivation and the parse, not after them.
    auto digest = std::async(std::launch::async, [bytes] { return crypto::sha512(bytes); });
    auto parsed = version == KDBXParser::FileVersion::kdbx3_1()
                      ? KDBXParser::parseKDBX3(bytes, compositeKey.bytes(), sessionKey)
                      : KDBXParser::parseKDBX4(bytes, compositeKey.bytes(), sessionKey,
                                               KDFExecutionPolicy::application());
    UnlockPayload payload;
    payload.rootGroup = std::move(parsed.root);
    payload.meta = std::move(parsed.meta);
    payload.formatVersion = version;
    payload.openTimeSHA512 = digest.get();
    payload.binaryPool.rawFields = std::move(parsed.header.innerHeaderBinaryFields);
    auto header = std::make_shared<KDBXParser::Header>(std::move(parsed.header));
    header->formatVersion = version;
    // A writer makes its own; the file's would only be a secret kept for nothing.
    header->innerStreamKey = SecureBytes();
    payload.header = std::move(header);
    return payload;
}

// One attempt: what it was given, what it obtained, and the lock cycle it belongs to.
struct DatabaseViewModel::Attempt {
    std::int64_t lockCycle = 0;
    std::int64_t id = 0;
    std::int64_t failedAttemptsBefore = 0;
    std::optional<SecureString> password;  // dropped once the key is derived
    bool passwordSupplied = false;
    std::optional<SecureBytes> keyFileData;
    // The stored-key road: the key from the keychain, and whom to tell how it ended.
    bool usedBiometrics = false;
    std::shared_ptr<const SymmetricKey> storedKey;
    BiometricUnlockCompletion finished;
    std::optional<Bytes> bytes;
    std::optional<CloudSyncResolution::Status> cloudStatus;

    // Main queue; the first outcome is the one told.
    void finish(BiometricUnlockOutcome outcome) {
        if (auto completion = std::exchange(finished, nullptr)) completion(outcome);
    }
};

std::shared_ptr<DatabaseViewModel> DatabaseViewModel::currentSession(const std::weak_ptr<DatabaseViewModel>& weak,
                                                                     Attempt& attempt) {
    auto session = weak.lock();
    if (session && session->lockCycleID_ == attempt.lockCycle && session->unlockAttemptID_ == attempt.id) {
        return session;
    }
    attempt.finish(BiometricUnlockOutcome::cancelled);
    return nullptr;
}

// The blocking steps of an attempt run on a worker; their results come back to the main queue
// and count only while the attempt does.
template <class T>
void DatabaseViewModel::attemptStep(std::shared_ptr<Attempt> attempt, std::function<T()> work,
                                    std::function<void(DatabaseViewModel&, T)> then) {
    std::weak_ptr<DatabaseViewModel> weak = weak_from_this();
    MainQueue& mainQueue = runtime_.mainQueue;
    runtime_.workers.submit([weak, attempt, work = std::move(work), then = std::move(then), &mainQueue]() mutable {
        Outcome<T> outcome = std::exception_ptr();
        try {
            outcome = work();
        } catch (...) {
            outcome = std::current_exception();
        }
        mainQueue.post([weak, attempt, then = std::move(then), outcome = std::move(outcome)]() mutable {
            auto session = currentSession(weak, *attempt);
            if (!session) return;
            if (auto* error = std::get_if<std::exception_ptr>(&outcome)) {
                session->failAttempt(attempt, *error);
                return;
            }
            then(*session, std::get<T>(std::move(outcome)));
        });
    });
}

DatabaseViewModel::LocalDatabaseReadResult DatabaseViewModel::readLocalDatabase(const DatabaseReference& reference) {
    auto location = DatabaseListStore::localFileLocation(reference);
    if (!location) throw storage::FileError(storage::FileErrorCode::system, "The database file could not be found.", ENOENT);
    if (location->kind == DatabaseListStore::LocalDatabaseFileLocation::Kind::inTrash) {
        throw DatabaseListStore::LocalDatabaseFileError();
    }
    return {location->url, CoordinatedFileReader::read(location->url)};
}

void DatabaseViewModel::reloadReferenceFromList() {
    // A list kept locked by another program leaves the reference as the session knows it.
    const auto list = storage::unlessStoreLocked([] { return DatabaseListStore::load(); });
    if (!list) return;
    for (const auto& listed : *list) {
        if (listed.id == databaseReference_.id) {
            setDatabaseReference(listed);
            return;
        }
    }
}

void DatabaseViewModel::recordOpenedInList() {
    // Rewriting the list under its lock takes from a few to tens of milliseconds, which the
    // main thread would otherwise spend right as the unlocked database comes up.
    std::weak_ptr<DatabaseViewModel> weak = weak_from_this();
    MainQueue& mainQueue = runtime_.mainQueue;
    runtime_.workers.submit([weak, &mainQueue, id = databaseReference_.id, at = Date::now(),
                             changes = databaseReferenceChanges_] {
        std::optional<DatabaseReference> listed;
        try {
            DatabaseListStore::recordOpened(id, at);
        } catch (const std::exception&) {
            // The open date is bookkeeping: a list that cannot be locked or written leaves the
            // database open, and the entry is read back as it stands.
        }
        try {
            for (auto& reference : DatabaseListStore::load()) {
                if (reference.id == id) {
                    listed = std::move(reference);
                    break;
                }
            }
        } catch (const std::exception&) {
            return;
        }
        if (!listed) return;
        mainQueue.post([weak, changes, listed = std::move(*listed)]() mutable {
            auto session = weak.lock();
            // A reference set since (a relink, a move, a newer read of the list) is newer than this one.
            if (!session || session->databaseReferenceChanges_ != changes) return;
            session->setDatabaseReference(std::move(listed));
        });
    });
}

void DatabaseViewModel::setCloudSyncProgress(std::optional<double> value) {
    setIfChanged(cloudSyncProgress_, value, registrar_, "cloudSyncProgress");
}
void DatabaseViewModel::setCloudSyncBannerText(std::optional<std::string> value) {
    setIfChanged(cloudSyncBannerText_, std::move(value), registrar_, "cloudSyncBannerText");
}
void DatabaseViewModel::setOpenedCloudSyncStatus(std::optional<CloudSyncResolution::Status> value) {
    setIfChanged(openedCloudSyncStatus_, std::move(value), registrar_, "openedCloudSyncStatus");
}

void DatabaseViewModel::adoptResolvedCloudMetadata(const CloudSyncMetadata& startedFrom,
                                                   const DatabaseReference& resolved) {
    if (!resolved.source.cloud) return;
    const auto& found = *resolved.source.cloud;
    // Only the sync state goes into the list, under its lock: a rename, a read-only mark or a
    // reorder made while the database opened stays.
    const auto adopt = [&](CloudSyncMetadata& stored) {
        stored.remoteContentHash = found.remoteContentHash;
        stored.remoteModifiedAt = found.remoteModifiedAt;
        stored.remoteRev = found.remoteRev;
        stored.lastSyncedAt = found.lastSyncedAt;
        stored.lastSyncIssue = found.lastSyncIssue;
    };
    auto updated = storage::unlessStoreLocked([&] {
                       return DatabaseListStore::updateCloudSyncMetadata(resolved.id, startedFrom, adopt);
                   }).value_or(std::nullopt);
    if (updated) {
        setDatabaseReference(std::move(*updated));
        return;
    }
    // No longer listed (or the list could not be locked or written): the session still knows
    // where it read from.
    auto reference = databaseReference_;
    reference.source.cloud = found;
    setDatabaseReference(std::move(reference));
}

void DatabaseViewModel::prepareAttempt() {
    reloadReferenceFromList();
    setCanRemoveMissingDocumentsFile(false);
    setState(State::unlocking());
    setDraft(nullptr);
    setSessionKeyFileData(std::nullopt);
    setOpenTimeSHA512(std::nullopt);
    setOpenedCloudSyncStatus(std::nullopt);
    setPendingLockRequest(std::nullopt);
    setUnlockedMeta(std::nullopt);
    setBinaryPool(nullptr);
    setCloudSyncProgress(std::nullopt);
    setUnlockStatusMessage(statusTextForReference());
}

void DatabaseViewModel::unlock(std::optional<SecureString> password, std::optional<SecureBytes> keyFileData) {
    // An open database is locked first; unlocking over it would drop its edits.
    if (isUnlocked()) return;
    auto attempt = std::make_shared<Attempt>();
    attempt->lockCycle = lockCycleID_;
    // A newer attempt supersedes one still in flight: only the last typed key counts.
    attempt->id = ++unlockAttemptID_;
    attempt->failedAttemptsBefore = backoff_.failedAttempts();
    attempt->passwordSupplied = password && !password->empty();
    attempt->password = std::move(password);
    attempt->keyFileData = std::move(keyFileData);

    if (auto remaining = backoff_.remainingSeconds()) {
        auto diagnostics = DatabaseOpenDiagnostics::make(
            databaseReference_, false, attempt->passwordSupplied, attempt->keyFileData.has_value(),
            static_cast<int>(attempt->failedAttemptsBefore), std::nullopt, std::nullopt);
        dropOpenedDatabase();
        setCanRemoveMissingDocumentsFile(false);
        setState(State::error(
            std::make_shared<const DatabaseOpenFailure>(lockoutFailure(*remaining, std::move(diagnostics)))));
        return;
    }

    prepareAttempt();
    readBytes(attempt, [this, attempt] { parseAndInstall(attempt); });
}

void DatabaseViewModel::readBytes(std::shared_ptr<Attempt> attempt, std::function<void()> next) {
    std::weak_ptr<DatabaseViewModel> weak = weak_from_this();
    if (databaseReference_.isLocal()) {
        setCloudSyncBannerText(std::nullopt);
        setUnlockStatusMessage(std::string(decryptingStatusText));
        auto read = operations_.localDatabaseRead;
        auto reference = databaseReference_;
        CoordinatedFileReader::withTimeout<LocalDatabaseReadResult>(
            std::chrono::milliseconds(static_cast<long>(localReadLimitSeconds * 1000)),
            [read, reference] { return read(reference); }, runtime_.mainQueue, runtime_.scheduler,
            [weak, attempt, next](Outcome<LocalDatabaseReadResult> outcome) {
                auto session = currentSession(weak, *attempt);
                if (!session) return;
                if (auto* error = std::get_if<std::exception_ptr>(&outcome)) {
                    session->failAttempt(attempt, *error);
                    return;
                }
                attempt->bytes = std::move(std::get<LocalDatabaseReadResult>(outcome).data);
                next();
            },
            operations_.startFileRead);
        return;
    }

    auto sync = operations_.cloudSync;
    if (!sync) {
        failAttempt(attempt, std::make_exception_ptr(CloudProviderError(CloudProviderErrorCode::invalidConfiguration)));
        return;
    }
    auto reference = databaseReference_;
    auto startedFrom = reference.source.cloud;
    MainQueue& mainQueue = runtime_.mainQueue;
    auto progress = [weak, &mainQueue, cycle = attempt->lockCycle](double fraction) {
        mainQueue.post([weak, cycle, fraction] {
            auto session = weak.lock();
            if (session && session->lockCycleID_ == cycle) session->setCloudSyncProgress(fraction);
        });
    };
    attemptStep<CloudSyncResolution>(
        attempt,
        [sync, reference, progress] {
            auto resolution = sync(reference, progress);
            // Off the main queue; a copy another writer put in place meanwhile is newer and stays.
            CloudSyncCoordinator::rewriteCachedCopy(resolution.reference, resolution.data);
            return resolution;
        },
        [attempt, next, startedFrom](DatabaseViewModel& session, CloudSyncResolution resolution) {
            try {
                session.setCloudSyncProgress(std::nullopt);
                session.setCloudSyncBannerText(resolution.status.bannerText());
                session.setUnlockStatusMessage(std::string(decryptingStatusText));
                session.adoptResolvedCloudMetadata(*startedFrom, resolution.reference);
                session.setOpenedCloudSyncStatus(resolution.status);
                attempt->cloudStatus = resolution.status;
                attempt->bytes = std::move(resolution.data);
            } catch (...) {
                session.failAttempt(attempt, std::current_exception());
                return;
            }
            next();
        });
}

// What the parse hands back: both keys and the payload.
struct DatabaseViewModel::ParsedAttempt {
    std::shared_ptr<const SymmetricKey> compositeKey;
    std::shared_ptr<const SymmetricKey> sessionKey;
    UnlockPayload payload;
    // Built here, off the main thread: at 100,000 entries the tables take a few hundred
    // milliseconds, which the install would otherwise spend on the main thread.
    std::optional<SessionIndexes> indexes;
};

void DatabaseViewModel::parseAndInstall(std::shared_ptr<Attempt> attempt) {
    attemptStep<std::shared_ptr<ParsedAttempt>>(
        attempt,
        [attempt] {
            // The file's bytes and the parse's own buffers go before the tables are made: at
            // 100,000 entries the file alone is 12 MB, which would otherwise sit under the
            // tables at the unlock's peak. Once parsed, the bytes only served a failure's report.
            const auto buildIndexesAfterParse = [](Attempt& parsedAttempt, ParsedAttempt& result) {
                parsedAttempt.bytes.reset();
                releaseFreeHeapPages();
                result.indexes.emplace(result.payload.rootGroup);
            };
            auto result = std::make_shared<ParsedAttempt>();
            if (attempt->storedKey) {
                result->compositeKey = attempt->storedKey;
            } else {
                std::optional<std::string_view> password;
                if (attempt->password) password = std::string_view(*attempt->password);
                std::optional<ByteView> keyFile;
                if (attempt->keyFileData) keyFile = ByteView(*attempt->keyFileData);
                result->sessionKey = std::make_shared<const SymmetricKey>(SymmetricKey::random());
                // An empty password may be a key component of its own in files other programs wrote.
                auto opened = KDBXCrypto::openWithTypedKey(password, keyFile, [&](const SymmetricKey& key) {
                    return parseDatabase(*attempt->bytes, key, *result->sessionKey);
                });
                // The typed password is no longer needed once the key is derived.
                attempt->password.reset();
                result->compositeKey = std::make_shared<const SymmetricKey>(std::move(opened.key));
                result->payload = std::move(opened.value);
                buildIndexesAfterParse(*attempt, *result);
                return result;
            }
            result->sessionKey = std::make_shared<const SymmetricKey>(SymmetricKey::random());
            result->payload = parseDatabase(*attempt->bytes, *result->compositeKey, *result->sessionKey);
            buildIndexesAfterParse(*attempt, *result);
            return result;
        },
        // A lock or close since the attempt began wins: attemptStep drops its keys and tree.
        [attempt](DatabaseViewModel& session, std::shared_ptr<ParsedAttempt> result) {
            session.installUnlockedDatabase(std::move(result->payload), result->compositeKey, result->sessionKey,
                                            std::move(result->indexes));
            session.setSessionKeyFileData(std::move(attempt->keyFileData));
            attempt->finish(BiometricUnlockOutcome::unlocked);
        });
}

void DatabaseViewModel::failAttempt(std::shared_ptr<Attempt> attempt, std::exception_ptr error) {
    if (attempt->usedBiometrics) {
        // A prompt that ended without a key (cancelled, the password chosen instead, no way to
        // ask) is no failure: nothing is shown or counted.
        std::optional<BiometricUnlockOutcome> quiet;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            quiet = readFailureKind(e);
        } catch (...) {
        }
        if (quiet) {
            dropOpenedDatabase();
            setCanRemoveMissingDocumentsFile(false);
            setState(State::locked());
            attempt->finish(*quiet);
            return;
        }
    }
    std::optional<ByteView> bytes;
    if (attempt->bytes) bytes = ByteView(*attempt->bytes);
    auto diagnostics = DatabaseOpenDiagnostics::make(
        databaseReference_, attempt->usedBiometrics, attempt->passwordSupplied, attempt->keyFileData.has_value(),
        static_cast<int>(attempt->failedAttemptsBefore), bytes, attempt->cloudStatus);
    auto failure = DatabaseOpenFailure::classify(error, !databaseReference_.isLocal(), diagnostics);

    dropOpenedDatabase();
    if (failure.countsTowardFailedAttempts) {
        std::optional<int> wait;
        changeBackoff([&wait](UnlockBackoff& backoff) { wait = backoff.recordFailure(); });
        if (wait) {
            setCanRemoveMissingDocumentsFile(false);
            setState(State::error(
                std::make_shared<const DatabaseOpenFailure>(lockoutFailure(*wait, std::move(diagnostics)))));
            attempt->finish(BiometricUnlockOutcome::failed);
            return;
        }
    }
    bool missing = failure.errorCode == "file.not_found" || failure.errorCode == "file.in_recently_deleted";
    setCanRemoveMissingDocumentsFile(missing && databaseReference_.isDocumentsResident &&
                                     DatabaseListStore::isDocumentsFileMissing(databaseReference_));
    setState(State::error(std::make_shared<const DatabaseOpenFailure>(std::move(failure))));
    attempt->finish(BiometricUnlockOutcome::failed);
}

void DatabaseViewModel::dropOpenedDatabase() {
    stopInactivityTimer(true);
    setDraft(nullptr);
    setRootGroup(nullptr);
    setCompositeKey(nullptr);
    setSessionKey(nullptr);
    setSessionKeyFileData(std::nullopt);
    setUnlockedMeta(std::nullopt);
    setOpenedFormatVersion(std::nullopt);
    setOpenTimeSHA512(std::nullopt);
    setBinaryPool(nullptr);
    openedHeader_.reset();
    setPendingLockRequest(std::nullopt);
}

void DatabaseViewModel::installUnlockedDatabase(UnlockPayload payload, std::shared_ptr<const SymmetricKey> compositeKey,
                                                std::shared_ptr<const SymmetricKey> sessionKey,
                                                std::optional<SessionIndexes> indexes) {
    auto tree = payload.rootGroup;
    // The draft goes first: dropping it after the tree is in place would index the whole tree twice.
    setDraft(nullptr);
    prebuiltIndexes_ = std::move(indexes);
    setRootGroup(std::move(payload.rootGroup));
    setCompositeKey(std::move(compositeKey));
    setSessionKey(std::move(sessionKey));
    setUnlockedMeta(std::move(payload.meta));
    setOpenedFormatVersion(payload.formatVersion);
    setOpenTimeSHA512(std::move(payload.openTimeSHA512));
    setBinaryPool(std::make_shared<const BinaryPool>(std::move(payload.binaryPool)));
    openedHeader_ = std::move(payload.header);
    // Nothing of an earlier unlock's saves carries over into this one.
    setSaveError(std::nullopt);
    setSaveConflict(std::nullopt);
    setMergeFailure(std::nullopt);
    setMergeSummaryMessage(std::nullopt);
    setIfChanged(lastSharedCacheRefreshFingerprint_, std::optional<SharedCacheRefreshFingerprint>(), registrar_,
                 "lastSharedCacheRefreshFingerprint");
    setPendingLockRequest(std::nullopt);
    changeBackoff([](UnlockBackoff& backoff) { backoff.reset(); });
    setState(State::unlocked());
    repairSelection();
    restoreSelectionAfterUnlock();
    resetInactivityTimer();
    if (compositeKey_) updateStoredBiometricKey(*compositeKey_);
    recordOpenedInList();
    if (tree && operations_.refreshAutoFillIdentities) operations_.refreshAutoFillIdentities(*tree);
    startPendingUploadMergeAfterUnlock();
}

// MARK: the stored-key road

void DatabaseViewModel::unlockWithBiometrics(BiometricUnlockCompletion completion) {
    auto read = operations_.biometricCompositeKey;
    auto reference = databaseReference_;
    unlockWithStoredKey([read, reference] { return read(reference, std::string(biometricReason)); },
                        std::move(completion));
}

void DatabaseViewModel::unlockWithAuthenticatedContext(AuthenticatedBiometricContext context,
                                                       BiometricUnlockCompletion completion) {
    auto read = operations_.authenticatedCompositeKey;
    unlockWithStoredKey([read, reference = databaseReference_, context] { return read(reference, context); },
                        std::move(completion));
}

void DatabaseViewModel::unlockWithStoredKey(std::function<SymmetricKey()> obtainKey,
                                            BiometricUnlockCompletion completion) {
    if (isUnlocked()) {
        if (completion) completion(BiometricUnlockOutcome::cancelled);
        return;
    }
    auto attempt = std::make_shared<Attempt>();
    attempt->lockCycle = lockCycleID_;
    attempt->id = ++unlockAttemptID_;
    attempt->failedAttemptsBefore = backoff_.failedAttempts();
    attempt->usedBiometrics = true;
    attempt->finished = std::move(completion);
    prepareAttempt();

    // The prompt blocks until the user answers, so it waits off the main queue.
    attemptStep<std::shared_ptr<const SymmetricKey>>(
        attempt, [obtainKey = std::move(obtainKey)] { return std::make_shared<const SymmetricKey>(obtainKey()); },
        [attempt](DatabaseViewModel& session, std::shared_ptr<const SymmetricKey> key) {
            attempt->storedKey = std::move(key);
            std::weak_ptr<DatabaseViewModel> weak = session.weak_from_this();
            session.readBytes(attempt, [weak, attempt] {
                if (auto current = weak.lock()) current->parseAndInstall(attempt);
            });
        });
}

bool DatabaseViewModel::hasStoredBiometricKey() const {
    if (BiometricService::biometryKind() == BiometryKind::none) return false;
    return hasStoredCompositeKey(databaseReference_);
}

void DatabaseViewModel::updateStoredBiometricKey(const SymmetricKey& compositeKey) {
    if (BiometricService::biometryKind() == BiometryKind::none) return;
    try {
        operations_.storedKeyStoreOperation(compositeKey, databaseReference_);
    } catch (const std::exception&) {
        // Biometric unlock stays unavailable until the next unlock stores the key.
        return;
    }
    retireLegacyStoredKey(databaseReference_);
}

void DatabaseViewModel::restoreSelectionAfterUnlock() {
    if (!selectionToRestore_) return;
    auto remembered = *selectionToRestore_;
    setSelectionToRestore(std::nullopt);
    if (!operations_.reopenLastEntrySetting()) return;
    auto top = topLevelGroupID();
    const KPGroup* topGroup = top ? group(*top) : nullptr;
    if (!topGroup) return;
    auto path = KPGroup::groupPath(*topGroup, remembered.entryID);
    if (!path || path->empty()) return;
    const KPGroup& holder = *path->back();
    if (remembered.tag && tagCarries(*remembered.tag, remembered.entryID)) {
        setSelectedTag(remembered.tag);
    } else {
        setSelectedGroupID(holder.id);
    }
    setSelectedEntryID(remembered.entryID);
    NavigationPath navigation;
    for (std::size_t i = 1; i < path->size(); ++i) navigation.groupIDs.push_back((*path)[i]->id);
    navigation.entryID = remembered.entryID;
    setNavigationPath(std::move(navigation));
}

}  // namespace tessaly
