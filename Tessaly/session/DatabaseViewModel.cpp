#include "Tessaly/session/DatabaseViewModel.hpp"

#include <openssl/crypto.h>

#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/model/BiometricService.hpp"
#include "Tessaly/model/Clipboard.hpp"
#include "Tessaly/model/SettingsService.hpp"
#include "Tessaly/sync/CloudDatabaseSaver.hpp"

namespace tessaly {

namespace Property {
inline constexpr std::string_view databaseReference = "databaseReference";
inline constexpr std::string_view state = "state";
inline constexpr std::string_view lockCycleID = "lockCycleID";
inline constexpr std::string_view didManuallyLock = "didManuallyLock";
inline constexpr std::string_view failedAttempts = "failedAttempts";
inline constexpr std::string_view lockoutUntil = "lockoutUntil";
inline constexpr std::string_view unlockStatusMessage = "unlockStatusMessage";
inline constexpr std::string_view canRemoveMissingDocumentsFile = "canRemoveMissingDocumentsFile";
inline constexpr std::string_view selectionToRestore = "selectionToRestore";
inline constexpr std::string_view compositeKey = "compositeKey";
inline constexpr std::string_view sessionKey = "sessionKey";
inline constexpr std::string_view sessionKeyFileData = "sessionKeyFileData";
inline constexpr std::string_view rootGroup = "rootGroup";
inline constexpr std::string_view unlockedMeta = "unlockedMeta";
inline constexpr std::string_view openedFormatVersion = "openedFormatVersion";
inline constexpr std::string_view openTimeSHA512 = "openTimeSHA512";
inline constexpr std::string_view draft = "draft";
inline constexpr std::string_view contentRevision = "contentRevision";
inline constexpr std::string_view entryIndex = "entryIndex";
inline constexpr std::string_view groupIndex = "groupIndex";
inline constexpr std::string_view searchText = "searchText";
inline constexpr std::string_view isSearchActive = "isSearchActive";
inline constexpr std::string_view navigationPath = "navigationPath";
inline constexpr std::string_view selectedGroupID = "selectedGroupID";
inline constexpr std::string_view selectedTag = "selectedTag";
inline constexpr std::string_view selectedEntryID = "selectedEntryID";
inline constexpr std::string_view sortOrder = "sortOrder";
inline constexpr std::string_view sortAscending = "sortAscending";
inline constexpr std::string_view inactivityTimer = "inactivityTimer";
inline constexpr std::string_view inactivityTimerInterval = "inactivityTimerInterval";
inline constexpr std::string_view inactivityDeadline = "inactivityDeadline";
inline constexpr std::string_view backgroundEnteredAt = "backgroundEnteredAt";
inline constexpr std::string_view pendingLockRequest = "pendingLockRequest";
inline constexpr std::string_view unsavedEditorIDs = "unsavedEditorIDs";
inline constexpr std::string_view isWindowClosePending = "isWindowClosePending";
inline constexpr std::string_view newEntryRequestID = "newEntryRequestID";
inline constexpr std::string_view newGroupRequestID = "newGroupRequestID";
inline constexpr std::string_view searchFocusRequestID = "searchFocusRequestID";
inline constexpr std::string_view searchResultsFocusRequestID = "searchResultsFocusRequestID";
inline constexpr std::string_view deleteSelectionRequestID = "deleteSelectionRequestID";
inline constexpr std::string_view editEntryRequestID = "editEntryRequestID";
}  // namespace Property

namespace {

// Keys and pools compare by identity: the session never compares secret bytes.
template <class T>
bool setPointer(std::shared_ptr<T>& field, std::shared_ptr<T> value, const ObservationRegistrar& registrar,
                std::string_view property) {
    if (field == value) return false;
    field = std::move(value);
    registrar.notify(property);
    return true;
}

bool sameKeyBytes(const SymmetricKey& a, const SymmetricKey& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.bytes().data(), b.bytes().data(), a.size()) == 0;
}

}  // namespace

bool DatabaseViewModel::State::operator==(const State& other) const {
    if (kind != other.kind) return false;
    if (kind != Kind::error) return true;
    return failure == other.failure;
}

DatabaseViewModel::SortOrder DatabaseViewModel::storedSortOrder() {
    auto text = SettingsService::standardDefaults()->string(SettingsService::Keys::sortOrder);
    if (!text) return SortOrder::title;
    return tessaly::sortOrder(*text).value_or(SortOrder::title);
}

bool DatabaseViewModel::storedSortAscending() {
    return SettingsService::readBoolRuleA(*SettingsService::standardDefaults(), SettingsService::Keys::sortAscending,
                                          true);
}

DatabaseViewModel::Operations DatabaseViewModel::Operations::defaults() {
    Operations operations;
    operations.localDatabaseRead = &DatabaseViewModel::readLocalDatabase;
    operations.startFileRead = &CoordinatedFileReader::startOnOwnThread;
    operations.cloudSync = [](const DatabaseReference& reference, std::function<void(double)> progress) {
        return CloudSyncCoordinator::resolve(reference, &CloudSyncCoordinator::standardProviderLookup, progress,
                                             CloudSyncCoordinator::standardProbeTimeLimit);
    };
    operations.deviceOwnerAuthAvailabilityCheck = [] { return BiometricService::canAuthenticateDeviceOwner(); };
    operations.deviceOwnerAuthentication = [](const std::string& reason) {
        try {
            BiometricService::authenticateDeviceOwner(reason);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    // No window to ask in: refusing keeps the edits from being kept unchecked.
    operations.masterPasswordPrompt = [](std::function<void(std::optional<SecureString>)> completion) {
        completion(std::nullopt);
    };
    operations.masterPasswordCheck = [](const SecureString& password, const std::optional<SecureBytes>& keyFileData,
                                        const SymmetricKey& compositeKey) {
        try {
            std::optional<ByteView> keyFile;
            if (keyFileData) keyFile = ByteView(*keyFileData);
            auto typed = KDBXCrypto::compositeKey(std::string_view(password), keyFile);
            return sameKeyBytes(typed, compositeKey);
        } catch (const std::exception&) {
            return false;
        }
    };
    operations.clearPasteboard = [] { Clipboard::cancelPendingClear(); };
    operations.reopenLastEntrySetting = [] {
        return SettingsService::readBoolRuleA(*SettingsService::standardDefaults(),
                                              SettingsService::Keys::reopenLastEntryAfterUnlock, false);
    };
    operations.autoLockTimeout = [] { return SettingsService::autoLockTimeout(); };
    operations.localSave = [](const DatabaseDraft& draft, const DatabaseReference& reference, const SymmetricKey& key,
                              const Bytes& expected, const std::optional<Bytes>& accepted,
                              const SymmetricKey* newKey) {
        return LocalDatabaseSaver::save(
            {draft, reference, key, expected, accepted, newKey, KDFExecutionPolicy::application()});
    };
    operations.cloudSave = [](const DatabaseDraft& draft, const DatabaseReference& reference, const SymmetricKey& key,
                              const Bytes& expected, const std::optional<Bytes>& accepted,
                              const std::optional<std::string>& expectedRevision, const SymmetricKey* newKey) {
        return CloudDatabaseSaver::save(
            {draft, reference, key, expected, accepted, newKey, KDFExecutionPolicy::application()},
            expectedRevision);
    };
    operations.reload = [cloudSync = operations.cloudSync](const DatabaseReference& reference,
                                                           const SymmetricKey& compositeKey) {
        return reloadDatabase(reference, compositeKey, cloudSync);
    };
    return operations;
}

std::shared_ptr<DatabaseViewModel> DatabaseViewModel::make(DatabaseReference reference, SessionRuntime runtime,
                                                           Operations operations) {
    return make(std::move(reference), runtime, std::move(operations), storedSortOrder(), storedSortAscending());
}

std::shared_ptr<DatabaseViewModel> DatabaseViewModel::make(DatabaseReference reference, SessionRuntime runtime,
                                                           Operations operations, SortOrder sortOrder,
                                                           bool sortAscending) {
    return std::shared_ptr<DatabaseViewModel>(
        new DatabaseViewModel(std::move(reference), runtime, std::move(operations), sortOrder, sortAscending));
}

DatabaseViewModel::DatabaseViewModel(DatabaseReference reference, SessionRuntime runtime, Operations operations,
                                     SortOrder sortOrder, bool sortAscending)
    : runtime_(runtime),
      operations_(std::move(operations)),
      databaseReference_(std::move(reference)),
      sortOrder_(sortOrder),
      sortAscending_(sortAscending) {
    unlockStatusMessage_ = statusTextForReference();
}

std::string DatabaseViewModel::statusTextForReference() const {
    if (databaseReference_.isLocal()) return std::string(decryptingStatusText);
    return syncingBannerText(databaseReference_);
}

// MARK: plain setters

void DatabaseViewModel::setDatabaseReference(DatabaseReference value) {
    setIfChanged(databaseReference_, std::move(value), registrar_, Property::databaseReference);
}
void DatabaseViewModel::setState(State value) { setIfChanged(state_, std::move(value), registrar_, Property::state); }
void DatabaseViewModel::setDidManuallyLock(bool value) {
    setIfChanged(didManuallyLock_, value, registrar_, Property::didManuallyLock);
}
void DatabaseViewModel::setFailedAttempts(std::int64_t value) {
    setIfChanged(failedAttempts_, value, registrar_, Property::failedAttempts);
}
void DatabaseViewModel::setLockoutUntil(std::optional<Date> value) {
    setIfChanged(lockoutUntil_, value, registrar_, Property::lockoutUntil);
}
void DatabaseViewModel::setUnlockStatusMessage(std::string value) {
    setIfChanged(unlockStatusMessage_, std::move(value), registrar_, Property::unlockStatusMessage);
}
void DatabaseViewModel::setCanRemoveMissingDocumentsFile(bool value) {
    setIfChanged(canRemoveMissingDocumentsFile_, value, registrar_, Property::canRemoveMissingDocumentsFile);
}
void DatabaseViewModel::setSelectionToRestore(std::optional<RestorableSelection> value) {
    selectionToRestore_ = std::move(value);
    registrar_.notify(Property::selectionToRestore);
}
void DatabaseViewModel::setCompositeKey(std::shared_ptr<const SymmetricKey> value) {
    setPointer(compositeKey_, std::move(value), registrar_, Property::compositeKey);
}
void DatabaseViewModel::setSessionKey(std::shared_ptr<const SymmetricKey> value) {
    setPointer(sessionKey_, std::move(value), registrar_, Property::sessionKey);
}
void DatabaseViewModel::setSessionKeyFileData(std::optional<SecureBytes> value) {
    setIfChanged(sessionKeyFileData_, std::move(value), registrar_, Property::sessionKeyFileData);
}
void DatabaseViewModel::setRootGroup(KPGroupPtr value) {
    // Trees compare by their root's identifier; the rebuild runs on every set.
    bool same = (rootGroup_ == nullptr) == (value == nullptr) && (!rootGroup_ || rootGroup_->id == value->id);
    rootGroup_ = std::move(value);
    if (!same) registrar_.notify(Property::rootGroup);
    rebuildIndexes();
}
void DatabaseViewModel::setUnlockedMeta(std::optional<KPMeta> value) {
    setIfChanged(unlockedMeta_, std::move(value), registrar_, Property::unlockedMeta);
}
void DatabaseViewModel::setOpenedFormatVersion(std::optional<KDBXParser::FileVersion> value) {
    setIfChanged(openedFormatVersion_, value, registrar_, Property::openedFormatVersion);
}
void DatabaseViewModel::setOpenTimeSHA512(std::optional<Bytes> value) {
    setIfChanged(openTimeSHA512_, std::move(value), registrar_, Property::openTimeSHA512);
}
void DatabaseViewModel::setBinaryPool(std::shared_ptr<const BinaryPool> value) {
    binaryPool_ = std::move(value);
    registrar_.notify("binaryPool");
}
void DatabaseViewModel::setDraft(std::shared_ptr<const DatabaseDraft> value) {
    draft_ = std::move(value);
    registrar_.notify(Property::draft);
    rebuildIndexes();
}

// MARK: tree and lookups

KPGroupPtr DatabaseViewModel::currentRootGroup() const {
    if (draft_) return draft_->currentRootGroup();
    return rootGroup_;
}

const KPMeta* DatabaseViewModel::currentMeta() const {
    if (draft_) return &draft_->currentMetaStorage();
    return unlockedMeta_ ? &*unlockedMeta_ : nullptr;
}

std::optional<Uuid> DatabaseViewModel::topLevelGroupID() const {
    const KPGroup* root = indexedRoot_.get();
    if (!root) return std::nullopt;
    if (root->entries.empty() && root->groups.size() == 1) return root->groups.front()->id;
    return root->id;
}

const KPEntry* DatabaseViewModel::entry(const Uuid& id) const {
    auto found = entryIndex_.find(id);
    return found == entryIndex_.end() ? nullptr : found->second;
}

const KPGroup* DatabaseViewModel::group(const Uuid& id) const {
    auto found = groupIndex_.find(id);
    return found == groupIndex_.end() ? nullptr : found->second;
}

bool DatabaseViewModel::isProtectedGroup(const Uuid& id) const {
    if (!indexedRoot_) return true;
    if (topLevelGroupID() == id) return true;
    return indexedRoot_->recycleBinUUID == id;
}

void DatabaseViewModel::rebuildIndexes() {
    indexedRoot_ = currentRootGroup();
    std::unordered_map<Uuid, const KPEntry*> entries;
    std::unordered_map<Uuid, const KPGroup*> groups;
    std::unordered_map<Uuid, Uuid> parents;
    if (indexedRoot_) {
        std::vector<const KPGroup*> pending{indexedRoot_.get()};
        while (!pending.empty()) {
            const KPGroup* group = pending.back();
            pending.pop_back();
            groups.emplace(group->id, group);
            for (const auto& entry : group->entries) {
                entries.emplace(entry.id, &entry);
                parents.emplace(entry.id, group->id);
            }
            for (auto it = group->groups.rbegin(); it != group->groups.rend(); ++it) pending.push_back(it->get());
        }
    }
    // The tables point into the tree just taken, so they are always new.
    entryIndex_ = std::move(entries);
    groupIndex_ = std::move(groups);
    entryParentGroupIDs_ = std::move(parents);
    registrar_.notify(Property::entryIndex);
    registrar_.notify(Property::groupIndex);
    ++contentRevision_;
    registrar_.notify(Property::contentRevision);
    if (!indexedRoot_) {
        setSelectedGroupID(std::nullopt);
        setSelectedEntryID(std::nullopt);
    }
}

// MARK: navigation, search, selection and sort

void DatabaseViewModel::restartTimerIfUnlocked() {
    if (isUnlocked()) resetInactivityTimer();
}

void DatabaseViewModel::setSearchText(std::string value) {
    setIfChanged(searchText_, std::move(value), registrar_, Property::searchText);
    restartTimerIfUnlocked();
}
void DatabaseViewModel::setIsSearchActive(bool value) {
    setIfChanged(isSearchActive_, value, registrar_, Property::isSearchActive);
    restartTimerIfUnlocked();
}
void DatabaseViewModel::setNavigationPath(NavigationPath value) {
    setIfChanged(navigationPath_, std::move(value), registrar_, Property::navigationPath);
    restartTimerIfUnlocked();
}
void DatabaseViewModel::setSelectedGroupID(std::optional<Uuid> value) {
    auto old = selectedGroupID_;
    setIfChanged(selectedGroupID_, value, registrar_, Property::selectedGroupID);
    if (old != selectedGroupID_) {
        // A changed group always clears the entry, also when the entry lies in the new group.
        setSelectedEntryID(std::nullopt);
        if (selectedGroupID_) setSelectedTag(std::nullopt);
    }
    restartTimerIfUnlocked();
}
void DatabaseViewModel::setSelectedTag(std::optional<std::string> value) {
    auto old = selectedTag_;
    setIfChanged(selectedTag_, std::move(value), registrar_, Property::selectedTag);
    if (old != selectedTag_) {
        setSelectedEntryID(std::nullopt);
        if (selectedTag_) setSelectedGroupID(std::nullopt);
    }
    restartTimerIfUnlocked();
}
void DatabaseViewModel::setSelectedEntryID(std::optional<Uuid> value) {
    setIfChanged(selectedEntryID_, value, registrar_, Property::selectedEntryID);
    restartTimerIfUnlocked();
}
void DatabaseViewModel::setSortOrder(SortOrder value) {
    setIfChanged(sortOrder_, value, registrar_, Property::sortOrder);
    SettingsService::standardDefaults()->set(SettingsService::Keys::sortOrder, std::string(rawValue(value)));
}
void DatabaseViewModel::setSortAscending(bool value) {
    setIfChanged(sortAscending_, value, registrar_, Property::sortAscending);
    SettingsService::standardDefaults()->set(SettingsService::Keys::sortAscending, value);
}

// MARK: command requests

void DatabaseViewModel::bump(std::int64_t& counter, std::string_view property) {
    ++counter;
    registrar_.notify(property);
}

bool DatabaseViewModel::isWritable() const {
    return isUnlocked() && !databaseReference_.isReadOnly &&
           openedFormatVersion_ != KDBXParser::FileVersion::kdbx3_1();
}

void DatabaseViewModel::requestNewEntry() {
    if (isWritable()) bump(newEntryRequestID_, Property::newEntryRequestID);
}
void DatabaseViewModel::requestNewGroup() {
    if (isWritable()) bump(newGroupRequestID_, Property::newGroupRequestID);
}
void DatabaseViewModel::focusSearchField() {
    if (isUnlocked()) bump(searchFocusRequestID_, Property::searchFocusRequestID);
}
void DatabaseViewModel::requestSearchFocus() {
    if (!isUnlocked()) return;
    setSearchText("");
    bump(searchFocusRequestID_, Property::searchFocusRequestID);
}
void DatabaseViewModel::requestEditEntry() {
    if (canEditSelectedEntry()) bump(editEntryRequestID_, Property::editEntryRequestID);
}
bool DatabaseViewModel::canEditSelectedEntry() const {
    return isWritable() && sessionKey_ && selectedEntryID_ && entry(*selectedEntryID_);
}
std::optional<DatabaseViewModel::SelectionDeletionTarget> DatabaseViewModel::selectionDeletionTarget() const {
    if (!isWritable()) return std::nullopt;
    if (selectedEntryID_ && entry(*selectedEntryID_)) {
        return SelectionDeletionTarget::entry(*selectedEntryID_);
    }
    if (selectedGroupID_ && group(*selectedGroupID_) && !isProtectedGroup(*selectedGroupID_)) {
        return SelectionDeletionTarget::group(*selectedGroupID_);
    }
    return std::nullopt;
}
void DatabaseViewModel::requestDeleteSelection() {
    if (selectionDeletionTarget()) bump(deleteSelectionRequestID_, Property::deleteSelectionRequestID);
}

}  // namespace tessaly
