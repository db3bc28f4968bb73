// The unlock road: prepare, read, derive and parse off the main thread, install.

#include <cmath>

#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/kdbx/KDBXDatabaseReader.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/session/DatabaseOpenFailure.hpp"
#include "Tessaly/session/DatabaseViewModel.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/sync/CloudProviderError.hpp"

namespace tessaly {

DatabaseViewModel::UnlockPayload DatabaseViewModel::parseDatabase(ByteView bytes, const SymmetricKey& compositeKey,
                                                                const SymmetricKey& sessionKey) {
    auto version = KDBXParser::detectVersion(bytes);
    auto parsed = version == KDBXParser::FileVersion::kdbx3_1()
                      ? KDBXParser::parseKDBX3(bytes, compositeKey.bytes(), sessionKey)
                      : KDBXParser::parseKDBX4(bytes, compositeKey.bytes(), sessionKey,
                                               KDFExecutionPolicy::application());
    UnlockPayload payload;
    payload.rootGroup = std::move(parsed.root);
    payload.meta = std::move(parsed.meta);
    payload.formatVersion = version;
    payload.openTimeSHA512 = crypto::sha512(bytes);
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
    std::int64_t failedAttemptsBefore = 0;
    std::optional<SecureString> password;
    std::optional<SecureBytes> keyFileData;
    std::optional<Bytes> bytes;
    std::optional<CloudSyncResolution::Status> cloudStatus;
};

DatabaseViewModel::LocalDatabaseReadResult DatabaseViewModel::readLocalDatabase(const DatabaseReference& reference) {
    auto location = DatabaseListStore::localFileLocation(reference);
    if (!location) throw storage::FileError(storage::FileErrorCode::system, "The database file could not be found.", ENOENT);
    if (location->kind == DatabaseListStore::LocalDatabaseFileLocation::Kind::inTrash) {
        throw DatabaseListStore::LocalDatabaseFileError();
    }
    return {location->url, CoordinatedFileReader::read(location->url)};
}

void DatabaseViewModel::reloadReferenceFromList() {
    for (const auto& listed : DatabaseListStore::load()) {
        if (listed.id == databaseReference_.id) {
            setDatabaseReference(listed);
            return;
        }
    }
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
    auto attempt = std::make_shared<Attempt>();
    attempt->lockCycle = lockCycleID_;
    attempt->failedAttemptsBefore = failedAttempts_;
    attempt->password = std::move(password);
    attempt->keyFileData = std::move(keyFileData);

    if (lockoutUntilUptime_) {
        double remaining = *lockoutUntilUptime_ - runtime_.clock.uptime();
        if (remaining > 0) {
            auto diagnostics = DatabaseOpenDiagnostics::make(
                databaseReference_, false, attempt->password && !attempt->password->empty(),
                attempt->keyFileData.has_value(), static_cast<int>(attempt->failedAttemptsBefore), std::nullopt,
                std::nullopt);
            setCanRemoveMissingDocumentsFile(false);
            setState(State::error(std::make_shared<const DatabaseOpenFailure>(
                lockoutFailure(static_cast<int>(std::ceil(remaining)), std::move(diagnostics)))));
            return;
        }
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
                auto session = weak.lock();
                if (!session || session->lockCycleID_ != attempt->lockCycle) return;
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
    MainQueue& mainQueue = runtime_.mainQueue;
    auto progress = [weak, &mainQueue, cycle = attempt->lockCycle](double fraction) {
        mainQueue.post([weak, cycle, fraction] {
            auto session = weak.lock();
            if (session && session->lockCycleID_ == cycle) session->setCloudSyncProgress(fraction);
        });
    };
    runtime_.workers.submit([sync, reference, progress, weak, attempt, next, &mainQueue] {
        Outcome<CloudSyncResolution> outcome = std::exception_ptr();
        try {
            auto resolution = sync(reference, progress);
            // Off the main queue; a copy another writer put in place meanwhile is newer and stays.
            CloudSyncCoordinator::rewriteCachedCopy(resolution.reference, resolution.data);
            outcome = std::move(resolution);
        } catch (...) {
            outcome = std::current_exception();
        }
        mainQueue.post([weak, attempt, next, outcome = std::move(outcome)]() mutable {
            auto session = weak.lock();
            if (!session || session->lockCycleID_ != attempt->lockCycle) return;
            if (auto* error = std::get_if<std::exception_ptr>(&outcome)) {
                session->failAttempt(attempt, *error);
                return;
            }
            auto resolution = std::get<CloudSyncResolution>(std::move(outcome));
            try {
                session->setCloudSyncProgress(std::nullopt);
                session->setCloudSyncBannerText(resolution.status.bannerText());
                session->setUnlockStatusMessage(std::string(decryptingStatusText));
                DatabaseListStore::update(resolution.reference);
                session->setDatabaseReference(resolution.reference);
                session->setOpenedCloudSyncStatus(resolution.status);
                attempt->cloudStatus = resolution.status;
                attempt->bytes = std::move(resolution.data);
            } catch (...) {
                session->failAttempt(attempt, std::current_exception());
                return;
            }
            next();
        });
    });
}

void DatabaseViewModel::parseAndInstall(std::shared_ptr<Attempt> attempt) {
    std::weak_ptr<DatabaseViewModel> weak = weak_from_this();
    MainQueue& mainQueue = runtime_.mainQueue;
    runtime_.workers.submit([weak, attempt, &mainQueue] {
        struct Result {
            std::shared_ptr<const SymmetricKey> compositeKey;
            std::shared_ptr<const SymmetricKey> sessionKey;
            UnlockPayload payload;
        };
        Outcome<std::shared_ptr<Result>> outcome = std::exception_ptr();
        try {
            auto result = std::make_shared<Result>();
            std::optional<std::string_view> password;
            if (attempt->password) password = std::string_view(*attempt->password);
            std::optional<ByteView> keyFile;
            if (attempt->keyFileData) keyFile = ByteView(*attempt->keyFileData);
            result->compositeKey = std::make_shared<const SymmetricKey>(KDBXCrypto::compositeKey(password, keyFile));
            result->sessionKey = std::make_shared<const SymmetricKey>(SymmetricKey::random());
            result->payload = parseDatabase(*attempt->bytes, *result->compositeKey, *result->sessionKey);
            outcome = result;
        } catch (...) {
            outcome = std::current_exception();
        }
        // The typed password is no longer needed once the key is derived.
        attempt->password.reset();
        mainQueue.post([weak, attempt, outcome = std::move(outcome)]() mutable {
            auto session = weak.lock();
            // A lock or close since the attempt began wins: its keys and tree are dropped here.
            if (!session || session->lockCycleID_ != attempt->lockCycle) return;
            if (auto* error = std::get_if<std::exception_ptr>(&outcome)) {
                session->failAttempt(attempt, *error);
                return;
            }
            auto result = std::get<std::shared_ptr<Result>>(std::move(outcome));
            session->installUnlockedDatabase(std::move(result->payload), result->compositeKey, result->sessionKey);
            session->setSessionKeyFileData(std::move(attempt->keyFileData));
        });
    });
}

void DatabaseViewModel::failAttempt(std::shared_ptr<Attempt> attempt, std::exception_ptr error) {
    std::optional<ByteView> bytes;
    if (attempt->bytes) bytes = ByteView(*attempt->bytes);
    auto diagnostics = DatabaseOpenDiagnostics::make(
        databaseReference_, false, attempt->password && !attempt->password->empty(), attempt->keyFileData.has_value(),
        static_cast<int>(attempt->failedAttemptsBefore), bytes, attempt->cloudStatus);
    auto failure = DatabaseOpenFailure::classify(error, !databaseReference_.isLocal(), diagnostics);

    if (failure.countsTowardFailedAttempts) {
        setFailedAttempts(failedAttempts_ + 1);
        if (failedAttempts_ >= 3) {
            double delay = std::min(std::pow(2.0, static_cast<double>(failedAttempts_ - 2)), 30.0);
            lockoutUntilUptime_ = runtime_.clock.uptime() + delay;
            setLockoutUntil(Date{runtime_.clock.now().secondsSinceReferenceDate + delay});
            setCanRemoveMissingDocumentsFile(false);
            setState(State::error(std::make_shared<const DatabaseOpenFailure>(
                lockoutFailure(static_cast<int>(std::ceil(delay)), std::move(diagnostics)))));
            return;
        }
    }
    bool missing = failure.errorCode == "file.not_found" || failure.errorCode == "file.in_recently_deleted";
    setCanRemoveMissingDocumentsFile(missing && databaseReference_.isDocumentsResident &&
                                     DatabaseListStore::isDocumentsFileMissing(databaseReference_));
    setState(State::error(std::make_shared<const DatabaseOpenFailure>(std::move(failure))));
}

void DatabaseViewModel::installUnlockedDatabase(UnlockPayload payload, std::shared_ptr<const SymmetricKey> compositeKey,
                                                std::shared_ptr<const SymmetricKey> sessionKey) {
    auto tree = payload.rootGroup;
    // The draft goes first: dropping it after the tree is in place would index the whole tree twice.
    setDraft(nullptr);
    setRootGroup(std::move(payload.rootGroup));
    setCompositeKey(std::move(compositeKey));
    setSessionKey(std::move(sessionKey));
    setUnlockedMeta(std::move(payload.meta));
    setOpenedFormatVersion(payload.formatVersion);
    setOpenTimeSHA512(std::move(payload.openTimeSHA512));
    setBinaryPool(std::make_shared<const BinaryPool>(std::move(payload.binaryPool)));
    openedHeader_ = std::move(payload.header);
    setPendingLockRequest(std::nullopt);
    setFailedAttempts(0);
    setLockoutUntil(std::nullopt);
    lockoutUntilUptime_.reset();
    setState(State::unlocked());
    repairSelection();
    restoreSelectionAfterUnlock();
    resetInactivityTimer();
    DatabaseListStore::recordOpened(databaseReference_.id, Date::now());
    reloadReferenceFromList();
    if (tree && operations_.refreshAutoFillIdentities) operations_.refreshAutoFillIdentities(*tree);
    startPendingUploadMergeAfterUnlock();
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
