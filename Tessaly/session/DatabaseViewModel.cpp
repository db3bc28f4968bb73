/*
 * Holds one database session's state, such as keys, opened tree, draft, selection, search and
 * sort, and reports changes to observers by property name. Setting the tree or the draft runs
 * rebuildIndexes(), which replaces the lookup tables, then mends the selection and reruns the
 * search against them. entry(), group() and the edit and deletion checks read those tables. The
 * selection setters call one another so that choosing a group drops the tag and the reverse, and
 * they restart the inactivity timer while unlocked. Reading, saving, authentication and key
 * storage go through Operations, which defaults() fills and callers of make() may replace.
 */
#include "Tessaly/session/DatabaseViewModel.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/model/BiometricService.hpp"
#include "Tessaly/model/Clipboard.hpp"
#include "Tessaly/model/KeychainService.hpp"
#include "Tessaly/model/SettingsService.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"
#include "Tessaly/sync/CloudDatabaseSaver.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/storage/StoredCompositeKey.hpp"
#include "Tessaly/session/ConflictCopy.hpp"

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
// This name and groupIndex are spelled again in indexTables, which is what rebuildIndexes()
// notifies with, so a rename has to touch both places.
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
    // Two keys with equal bytes in separate objects count as different here, so setting the second
    // one replaces the first and notifies.
    if (field == value) return false;
    field = std::move(value);
    registrar.notify(property);
    return true;
}

}  // namespace

bool DatabaseViewModel::State::operator==(const State& other) const {
    if (kind != other.kind) return false;
    // A failure matters only for the error kind; two states of any other shared kind are equal
    // whatever failure they hold.
    if (kind != Kind::error) return true;
    if (failure == other.failure) return true;
    // Reached when the pointers differ: separate objects with equal contents are still equal,
    // while one null and one set are not.
    return failure && other.failure && *failure == *other.failure;
}

DatabaseViewModel::SortOrder DatabaseViewModelTypes::storedSortOrder() {
    auto text = SettingsService::standardDefaults()->string(SettingsService::Keys::sortOrder);
    if (!text) return SortOrder::title;
    // Stored text that names no known order is treated like a missing setting and falls back to
    // title.
    return tessaly::sortOrder(*text).value_or(SortOrder::title);
}

bool DatabaseViewModelTypes::storedSortAscending() {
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
    // Three outcomes: true for a passed check, false for a refused or failed one, and empty when
    // the check could not be made at all. Callers must not read empty as either of the other two.
    operations.deviceOwnerAuthentication = [](const std::string& reason) -> std::optional<bool> {
        try {
            BiometricService::authenticateDeviceOwner(reason);
            return true;
        } catch (const AuthenticationError& error) {
            // No agent answered: the check was never made, so it neither passed nor failed.
            if (error.code() == AuthErrorCode::passcodeNotSet) return std::nullopt;
            return false;
        } catch (const std::exception&) {
            return false;
        }
    };
    // No prompt until the application installs its dialog (setMasterPasswordPrompt).
    operations.masterPasswordCheck = [](const SecureString& password, const std::optional<SecureBytes>& keyFileData,
                                        const SymmetricKey& compositeKey) {
        // An exception during the check counts as no match, so the caller gets a plain yes or no
        // and needs no handler of its own.
        try {
            std::optional<ByteView> keyFile;
            // The view borrows keyFileData's bytes without copying the secret; the caller's buffer
            // outlives this call, so the view stays valid.
            if (keyFileData) keyFile = ByteView(*keyFileData);
            return KDBXCrypto::typedKeyMatches(std::string_view(password), keyFile, compositeKey);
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
        // The request is filled by position, so the order here must follow the order of its
        // members. The cloud save below builds its request the same way and passes the expected
        // revision separately.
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
    // Captures a copy of cloudSync as it stands now, so the assignment above must come first.
    // Replacing operations.cloudSync afterwards does not change what reload uses; a caller that
    // swaps one and wants the other to follow must set both.
    operations.reload = [cloudSync = operations.cloudSync](const DatabaseReference& reference,
                                                           const SymmetricKey& compositeKey) {
        return reloadDatabase(reference, compositeKey, cloudSync);
    };
    operations.biometricCompositeKey = [](const DatabaseReference& reference, const std::string& reason) {
        auto authenticated = BiometricService::authenticateWithBiometrics(reason);
        // The context is released however the read ends: it must not unlock anything later.
        struct Release {
            AuthenticationContext& context;
            ~Release() { context.invalidate(); }
        } release{*authenticated.context};
        // The result is built before release is destroyed, so the context is still usable during
        // the load and is invalidated straight after, on a return as well as on a throw.
        return loadStoredCompositeKey(reference, authenticated);
    };
    operations.authenticatedCompositeKey = &loadStoredCompositeKey;
    operations.websiteIconHost = &DatabaseViewModel::defaultWebsiteIconHost;
    // No icon service is wired in yet: every download finds no icon.
    operations.websiteIconPNG = [](const std::string&, const CancellationToken&) { return std::optional<Bytes>(); };
    operations.pendingUploadMarkerCheck = [](const DatabaseReference& reference) {
        return !PendingUploadQueue::markers(reference.id).empty();
    };
    operations.storedKeyPresenceCheck = &hasStoredCompositeKey;
    // Store and delete derive the account name from reference.id in the same way; if one changed
    // alone, delete would miss the key that store wrote.
    operations.storedKeyStoreOperation = [](const SymmetricKey& key, const DatabaseReference& reference) {
        KeychainService::store(key, KeychainService::compositeKeyAccount(reference.id));
    };
    operations.storedKeyDeleteOperation = [](const DatabaseReference& reference) {
        KeychainService::remove(KeychainService::compositeKeyAccount(reference.id));
    };
    operations.conflictCopyEncryptionOperation = &ConflictCopy::encrypt;
    operations.localConflictCopyOperation = &ConflictCopy::writeLocal;
    operations.cloudConflictCopyOperation = &ConflictCopy::writeCloud;
    operations.conflictCopyDateProvider = [] { return Date::now(); };
    operations.pendingUploadMergeSource = PendingUploadMergeSource::live();
    return operations;
}

std::shared_ptr<DatabaseViewModel> DatabaseViewModel::make(DatabaseReference reference, SessionRuntime runtime,
                                                           Operations operations) {
    // Starts with the sort settings saved by setSortOrder() and setSortAscending(). The other
    // overload takes them as arguments and reads no settings.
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
      backoff_(runtime.clock),
      sortOrder_(sortOrder),
      sortAscending_(sortAscending) {
    // Set in the body because the text depends on databaseReference_, which the initializer list
    // has filled by now.
    unlockStatusMessage_ = statusTextForReference();
}

std::string DatabaseViewModel::statusTextForReference() const {
    if (databaseReference_.isLocal()) return std::string(decryptingStatusText);
    return syncingBannerText(databaseReference_);
}

// MARK: plain setters

void DatabaseViewModel::setDatabaseReference(DatabaseReference value) {
    if (setIfChanged(databaseReference_, std::move(value), registrar_, Property::databaseReference)) {
        // Counts real changes only: setting an equal reference leaves the counter alone, so a
        // differing count shows that the reference was replaced in between, even if it was later
        // set back.
        ++databaseReferenceChanges_;
    }
}
void DatabaseViewModel::setState(State value) { setIfChanged(state_, std::move(value), registrar_, Property::state); }
void DatabaseViewModel::setDidManuallyLock(bool value) {
    setIfChanged(didManuallyLock_, value, registrar_, Property::didManuallyLock);
}
void DatabaseViewModel::setFailedAttempts(std::int64_t value) {
    changeBackoff([value](UnlockBackoff& backoff) {
        // Clamped before narrowing, so the cast cannot wrap: -3 becomes 0, and a value above the
        // int range becomes the largest int.
        backoff.setFailedAttempts(static_cast<int>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<int>::max())));
    });
}
// Runs a change on the backoff and compares both values before and after. One change may move the
// attempt count, the lockout time, both or neither, and observers hear just about those that
// moved. Changes made to backoff_ directly would skip these notices.
void DatabaseViewModel::changeBackoff(const std::function<void(UnlockBackoff&)>& change) {
    const auto attempts = backoff_.failedAttempts();
    const auto until = backoff_.lockoutUntil();
    change(backoff_);
    if (backoff_.failedAttempts() != attempts) registrar_.notify(Property::failedAttempts);
    if (backoff_.lockoutUntil() != until) registrar_.notify(Property::lockoutUntil);
}
void DatabaseViewModel::setUnlockStatusMessage(std::string value) {
    setIfChanged(unlockStatusMessage_, std::move(value), registrar_, Property::unlockStatusMessage);
}
void DatabaseViewModel::setCanRemoveMissingDocumentsFile(bool value) {
    setIfChanged(canRemoveMissingDocumentsFile_, value, registrar_, Property::canRemoveMissingDocumentsFile);
}
void DatabaseViewModel::setSelectionToRestore(std::optional<RestorableSelection> value) {
    selectionToRestore_ = std::move(value);
    // Notifies without comparing, so setting an equal selection again still reaches observers.
    registrar_.notify(Property::selectionToRestore);
}
void DatabaseViewModel::setCompositeKey(std::shared_ptr<const SymmetricKey> value) {
    setPointer(compositeKey_, std::move(value), registrar_, Property::compositeKey);
}
void DatabaseViewModel::setSessionKey(std::shared_ptr<const SymmetricKey> value) {
    setPointer(sessionKey_, std::move(value), registrar_, Property::sessionKey);
    // Dropped even when the key pointer is the same, so a resolver made under the earlier session
    // key is not used after this call.
    fieldReferenceResolver_.reset();
}
void DatabaseViewModel::setSessionKeyFileData(std::optional<SecureBytes> value) {
    setIfChanged(sessionKeyFileData_, std::move(value), registrar_, Property::sessionKeyFileData);
}
// Takes a new opened tree. An edited tree with the same root id sends no rootGroup notice, yet it
// is still stored and indexed, so observers learn of the new content through the table names and
// contentRevision.
void DatabaseViewModel::setRootGroup(KPGroupConstPtr value) {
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
    // The draft takes precedence over the opened tree. With neither, the result is null. The copy
    // below covers the whole tree, so use entry() or group() for a single lookup.
    if (draft_) return draft_->currentRootGroup();
    // A copy: the opened tree is shared with every draft made from it.
    return rootGroup_ ? rootGroup_->deepCopy() : nullptr;
}

// Returns a pointer into the draft or into this object, and null when there is neither a draft nor
// unlocked metadata. Do not keep it across setDraft() or setUnlockedMeta(), which can replace what
// it points to.
const KPMeta* DatabaseViewModel::currentMeta() const {
    if (draft_) return &draft_->currentMetaStorage();
    return unlockedMeta_ ? &*unlockedMeta_ : nullptr;
}

std::optional<Uuid> DatabaseViewModel::topLevelGroupID() const { return indexes_.topLevelGroupID(); }

// The pointer comes from the current tables, as does the one from group(); look it up again by id
// after a rebuild instead of keeping it.
const KPEntry* DatabaseViewModel::entry(const Uuid& id) const { return indexes_.entry(id); }

const KPGroup* DatabaseViewModel::group(const Uuid& id) const { return indexes_.group(id); }

bool DatabaseViewModel::isProtectedGroup(const Uuid& id) const {
    const KPGroupConstPtr& root = indexes_.root();
    // With no tree loaded there is nothing to judge by, so each id counts as protected and
    // selectionDeletionTarget() offers no group.
    if (!root) return true;
    if (id == root->id || id == topLevelGroupID()) return true;
    const auto& bin = indexes_.recycleBinID();
    if (!bin) return false;
    if (id == *bin) return true;
    // A group that holds the bin would take it along.
    const KPGroup* found = group(id);
    // For example, with the bin inside group A, A is protected too, while a sibling of A is not.
    // An id that matches no group is reported as unprotected, so callers check that it exists
    // first.
    return found && DatabaseDraft::groupContains(*found, *bin);
}

namespace {
// Table names, in the order a rebuild assigns them.
constexpr std::pair<SessionIndexes::Table, std::string_view> indexTables[] = {
    {SessionIndexes::entryIndexTable, "entryIndex"},
    {SessionIndexes::groupIndexTable, "groupIndex"},
    {SessionIndexes::groupEntryCountsTable, "groupEntryCounts"},
    {SessionIndexes::searchableEntriesTable, "searchableEntries"},
    {SessionIndexes::searchableEntryTextTable, "searchableEntryText"},
    {SessionIndexes::tagEntryIDsTable, "tagEntryIDs"},
    {SessionIndexes::usernamesByUseTable, "usernamesByUse"},
    {SessionIndexes::groupInheritedTagsTable, "groupInheritedTags"},
    {SessionIndexes::entryParentGroupIDsTable, "entryParentGroupIDs"},
    {SessionIndexes::entryFolderPathsTable, "entryFolderPaths"},
    {SessionIndexes::recycleBinEntryIDsTable, "recycleBinEntryIDs"},
    {SessionIndexes::recycleBinGroupIDsTable, "recycleBinGroupIDs"},
    {SessionIndexes::autoFillExcludedGroupIDsTable, "autoFillExcludedGroupIDs"},
};
}  // namespace

// Replaces the lookup tables for the current tree and brings the state that depends on them into
// line. The order matters: compare with the old tables, swap, notify, then repair the selection
// and search, which both read the new tables.
void DatabaseViewModel::rebuildIndexes() {
    fieldReferenceResolver_.reset();
    // The draft's own tree is immutable and already carries its recycle bin: the tables
    // point into it rather than into a copy. Trees share what an edit left alone, so the
    // earlier tables lend what they made for it.
    KPGroupConstPtr tree = draft_ ? draft_->currentRootGroupStorage() : KPGroupConstPtr(rootGroup_);
    // Tables prepared ahead are taken out here, so they serve one rebuild at most.
    std::optional<SessionIndexes> prebuilt = std::move(prebuiltIndexes_);
    // Moving from an optional leaves it engaged with a moved-from value, so it has to be emptied
    // explicitly.
    prebuiltIndexes_.reset();
    // Prepared tables are used only if they were built from this very tree object; an equal tree
    // at another address does not count. Otherwise they are discarded and new ones are built, with
    // the current tables as a source for reuse.
    SessionIndexes rebuilt = prebuilt && prebuilt->root() == tree ? std::move(*prebuilt)
                                                                  : SessionIndexes(std::move(tree), indexes_);
    // Must run before the swap, while indexes_ still holds the earlier tables; afterwards the new
    // tables would be compared with the old in reverse.
    const auto changed = rebuilt.changedTables(indexes_);
    // The old tables go only after the new ones are in place: observers never see both.
    std::swap(indexes_, rebuilt);
    // Tables dropped with their tree (a lock) hold its last references: wiping and freeing
    // 100,000 entries takes a few hundred milliseconds, so a worker does it.
    if (!indexes_.root() && rebuilt.root()) {
        // After the swap, rebuilt holds the old tables. The shared pointer keeps the lambda
        // copyable, and resetting it inside the task makes the release happen on the worker.
        runtime_.workers.submit(
            [held = std::make_shared<SessionIndexes>(std::move(rebuilt))]() mutable { held.reset(); });
    }
    // changed is a bit mask with a bit for each differing table, so a rebuild that altered only
    // the entry and group tables sends those two names, in the order listed in indexTables.
    for (const auto& [table, name] : indexTables)
        if (changed & table) registrar_.notify(name);
    // Goes up on each rebuild, even when no table differs, so an equal revision means that no
    // rebuild has happened since.
    ++contentRevision_;
    registrar_.notify(Property::contentRevision);
    if (!indexes_.root()) {
        // Search results are raw pointers to entries, so they must not stay behind once the tree
        // is gone.
        setIfChanged(searchResults_, std::vector<const KPEntry*>(), registrar_, "searchResults");
        setSelectedGroupID(std::nullopt);
        setSelectedEntryID(std::nullopt);
        return;
    }
    // Runs after the swap because it checks the selected ids against the new tables.
    repairSelection();
    refreshSearchResults();
}

void DatabaseViewModel::repairSelection() {
    auto top = topLevelGroupID();
    if (!top) {
        setSelectedGroupID(std::nullopt);
        setSelectedTag(std::nullopt);
        setSelectedEntryID(std::nullopt);
        return;
    }
    // Dropping a vanished tag also clears the entry. If no group is selected either, the last
    // check below then moves the selection to the top-level group.
    if (selectedTag_ && !indexes_.tagEntryIDs.contains(*selectedTag_)) setSelectedTag(std::nullopt);
    if (selectedGroupID_ && !indexes_.groupIndex.contains(*selectedGroupID_)) {
        // If the selected group was deleted, the selection moves to the top-level group; that
        // change also clears the entry and any tag, so nothing is left to repair.
        setSelectedGroupID(top);
        return;
    }
    if (!selectedGroupID_ && !selectedTag_) setSelectedGroupID(top);
}

bool DatabaseViewModel::tagCarries(const std::string& tag, const Uuid& entryID) const {
    // An unknown tag gives false. A known one is searched linearly through its list of entry ids.
    auto list = indexes_.tagEntryIDs.find(tag);
    return list != indexes_.tagEntryIDs.end() && std::find(list->second.begin(), list->second.end(), entryID) != list->second.end();
}

bool DatabaseViewModel::isSearchTextBlank() const { return unicode::trimmed(searchText_).empty(); }

void DatabaseViewModel::refreshSearchResults() {
    setIfChanged(searchResults_, indexes_.search(searchText_), registrar_, "searchResults");
}

// MARK: navigation, search, selection and sort

void DatabaseViewModel::restartTimerIfUnlocked() {
    // The guard keeps selection and search changes on a session that is not unlocked, such as the
    // clearing in rebuildIndexes(), from starting the timer.
    if (isUnlocked()) resetInactivityTimer();
}

void DatabaseViewModel::setSearchText(std::string value) {
    setIfChanged(searchText_, std::move(value), registrar_, Property::searchText);
    restartTimerIfUnlocked();
    // Runs even when the text is unchanged; refreshSearchResults() notifies only if the list of
    // results differs.
    refreshSearchResults();
}
void DatabaseViewModel::setIsSearchActive(bool value) {
    setIfChanged(isSearchActive_, value, registrar_, Property::isSearchActive);
    restartTimerIfUnlocked();
}
void DatabaseViewModel::setNavigationPath(NavigationPath value) {
    setIfChanged(navigationPath_, std::move(value), registrar_, Property::navigationPath);
    restartTimerIfUnlocked();
}
// Selecting a group and selecting a tag exclude each other. With tag T selected, setting group G
// clears the entry and calls setSelectedTag() with no value; that clears T but does not call back,
// because only a non-empty value clears the other side. Without that condition, clearing the tag
// would also clear the new group.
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
    // Written even when the value is unchanged. storedSortOrder() reads it back for the next
    // session, so the text from rawValue() must be one that sortOrder() recognizes.
    SettingsService::standardDefaults()->set(SettingsService::Keys::sortOrder, std::string(rawValue(value)));
}
void DatabaseViewModel::setSortAscending(bool value) {
    setIfChanged(sortAscending_, value, registrar_, Property::sortAscending);
    SettingsService::standardDefaults()->set(SettingsService::Keys::sortAscending, value);
}

// MARK: command requests

void DatabaseViewModel::bump(std::int64_t& counter, std::string_view property) {
    // Requests are counters rather than flags, so two in a row go from 0 to 1 to 2 and are both
    // seen as changes, with nothing to reset in between.
    ++counter;
    registrar_.notify(property);
}

// Writing needs an unlocked session, a reference not marked read-only, and a format other than
// KDBX 3.1. An empty openedFormatVersion_ compares unequal to 3.1 and so does not block writing by
// itself.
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
    // Unlike focusSearchField(), this empties the search first, so the results are already
    // refreshed when the focus request goes out.
    setSearchText("");
    bump(searchFocusRequestID_, Property::searchFocusRequestID);
}
void DatabaseViewModel::requestEditEntry() {
    if (canEditSelectedEntry()) bump(editEntryRequestID_, Property::editEntryRequestID);
}
bool DatabaseViewModel::canEditSelectedEntry() const {
    // Beyond being writable, the session needs its key, and the selected id must still lead to an
    // entry in the current tables.
    return isWritable() && sessionKey_ && selectedEntryID_ && entry(*selectedEntryID_);
}
std::optional<DatabaseViewModel::SelectionDeletionTarget> DatabaseViewModel::selectionDeletionTarget() const {
    if (!isWritable()) return std::nullopt;
    // The entry wins over the group: with group G and an entry in it both selected, the target is
    // the entry and G is left alone.
    if (selectedEntryID_ && entry(*selectedEntryID_)) {
        return SelectionDeletionTarget::entry(*selectedEntryID_);
    }
    if (selectedGroupID_ && group(*selectedGroupID_) && !isProtectedGroup(*selectedGroupID_)) {
        return SelectionDeletionTarget::group(*selectedGroupID_);
    }
    return std::nullopt;
}
void DatabaseViewModel::requestDeleteSelection() {
    // Only raises the request; nothing is deleted here, and an empty target leaves the counter
    // untouched.
    if (selectionDeletionTarget()) bump(deleteSelectionRequestID_, Property::deleteSelectionRequestID);
}

bool DatabaseViewModel::focusSearchResults(int offset) {
    if (searchResults_.empty()) return false;
    const auto last = static_cast<std::ptrdiff_t>(searchResults_.size()) - 1;
    // Starting point when the selected entry is not among the results: a positive offset begins at
    // the first result, zero or a negative one at the last.
    std::ptrdiff_t target = offset > 0 ? 0 : last;
    if (selectedEntryID_) {
        auto found = std::find_if(searchResults_.begin(), searchResults_.end(),
                                  [&](const KPEntry* e) { return e->id == *selectedEntryID_; });
        // Steps from the selected result and stops at either end without wrapping: with 5 results
        // and index 3 selected, an offset of 2 gives 5, which is clamped to 4.
        if (found != searchResults_.end())
            target = std::clamp<std::ptrdiff_t>((found - searchResults_.begin()) + offset, 0, last);
    }
    setSelectedEntryID(searchResults_[static_cast<std::size_t>(target)]->id);
    // Sent even when the selection did not move, for instance at the end of the list, so the focus
    // request still gets through.
    bump(searchResultsFocusRequestID_, Property::searchResultsFocusRequestID);
    return true;
}

void DatabaseViewModel::setLastEntryCopy(std::optional<EntryCopyEvent> value) {
    setIfChanged(lastEntryCopy_, std::move(value), registrar_, "lastEntryCopy");
}

std::optional<Uuid> DatabaseViewModel::copyEventID(const Uuid& entryID, CopiedEntryField field) const {
    // Just the latest copy is remembered, so once another field or entry is copied, the earlier
    // pair gives nothing.
    if (!lastEntryCopy_ || lastEntryCopy_->entryID != entryID || lastEntryCopy_->field != field) return std::nullopt;
    return lastEntryCopy_->id;
}

}  // namespace tessaly
