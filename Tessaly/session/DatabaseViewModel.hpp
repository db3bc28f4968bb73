#pragma once

// The session of one open database: lock state, keys, the tree and its edits, selection,
// sort, inactivity and lock requests. Confined to the main queue; work that leaves it
// (reads, key derivation) records lockCycleID and is dropped when a lock moved it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Tessaly/editing/DatabaseDraft.hpp"
#include "Tessaly/editing/KDBXMerger.hpp"
#include "Tessaly/editing/EntryMerger.hpp"
#include "Tessaly/kdbx/KDBXHeader.hpp"
#include "Tessaly/model/FieldReferenceResolver.hpp"
#include "Tessaly/model/KPGroup.hpp"
#include "Tessaly/model/KPMeta.hpp"
#include "Tessaly/model/KeychainService.hpp"
#include "Tessaly/model/SettingsEnumerations.hpp"
#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Cancellation.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/platform/runloop/Clock.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "Tessaly/session/DatabaseMergeFailure.hpp"
#include "Tessaly/session/DatabaseSaveError.hpp"
#include "Tessaly/session/EntryCopyEvent.hpp"
#include "Tessaly/session/MasterPasswordCheck.hpp"
#include "Tessaly/session/RekeyError.hpp"
#include "Tessaly/session/MergedEntryChangeLog.hpp"
#include "Tessaly/session/PendingUploadMergeReport.hpp"
#include "Tessaly/session/PendingUploadMergeSource.hpp"
#include "Tessaly/session/SessionBrowsing.hpp"
#include "Tessaly/session/SessionEditing.hpp"
#include "Tessaly/session/SessionIndexes.hpp"
#include "Tessaly/session/SessionLocking.hpp"
#include "Tessaly/session/SessionPendingUploads.hpp"
#include "Tessaly/session/SessionRuntime.hpp"
#include "Tessaly/session/SessionSaving.hpp"
#include "Tessaly/session/SessionTypes.hpp"
#include "Tessaly/session/SessionUnlocking.hpp"
#include "Tessaly/session/UnlockBackoff.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/storage/DatabaseReference.hpp"
#include "Tessaly/sync/CloudSyncCoordinator.hpp"
#include "Tessaly/sync/LocalDatabaseSaver.hpp"

namespace tessaly {

struct DatabaseOpenFailure;

// Views reach it through its roles (SessionBrowsing, SessionEditing, ...), each a header of its own.
class DatabaseViewModel final : public virtual SessionBrowsing,
                                public SessionEditing,
                                public virtual SessionSaving,
                                public SessionLocking,
                                public SessionUnlocking,
                                public SessionPendingUploads,
                                public std::enable_shared_from_this<DatabaseViewModel> {
public:
    struct LocalDatabaseReadResult {
        std::filesystem::path url;
        Bytes data;
    };

    // What the parse of an unlock hands to the install.
    struct UnlockPayload {
        KPGroupPtr rootGroup;
        KPMeta meta;
        KDBXParser::FileVersion formatVersion = KDBXParser::FileVersion::kdbx4(0);
        Bytes openTimeSHA512;
        BinaryPool binaryPool;
        // The file's header without its inner stream key and pool (kept in binaryPool).
        std::shared_ptr<const KDBXParser::Header> header;
    };

    // A database read again from storage with the session's composite key.
    struct ReloadedDatabase {
        DatabaseReference reference;  // as the read left it, cloud state included
        KPGroupPtr rootGroup;
        KPMeta meta;
        KDBXParser::FileVersion formatVersion = KDBXParser::FileVersion::kdbx4(0);
        std::shared_ptr<const SymmetricKey> sessionKey;  // fresh: seals the new tree's protected values
        Bytes openTimeSHA512;
        BinaryPool binaryPool;
        // The file's header without its inner stream key and pool (kept in binaryPool).
        std::shared_ptr<const KDBXParser::Header> header;
    };

    // The stored state a shared-cache refresh last copied; cloud databases keep none and
    // are refreshed at most every thirty seconds instead.
    struct SharedCacheRefreshFingerprint {
        std::filesystem::path url;
        std::optional<Date> modificationDate;
        bool operator==(const SharedCacheRefreshFingerprint&) const = default;
    };
    static constexpr double sharedCacheRefreshInterval = 30;

    // Asks the user for the database's master password (see MasterPasswordRequest). The
    // session checks each typed password itself (with its key file) against the open
    // composite key; the prompt never sees the key and decides nothing. The application
    // installs its dialog with setMasterPasswordPrompt after making the session.
    using MasterPasswordPrompt = std::function<void(MasterPasswordRequest)>;

    // Operations given at construction; defaults reach the platform.
    struct Operations {
        // Blocking: the whole local file. Raced against the ten-second limit by the session.
        std::function<LocalDatabaseReadResult(const DatabaseReference&)> localDatabaseRead;
        // Where a file read runs: a thread of its own, since a stalled file may never return.
        CoordinatedFileReader::Start startFileRead;
        // Blocking: the current bytes of a cloud database, with progress fractions from any thread.
        std::function<CloudSyncResolution(const DatabaseReference&, std::function<void(double)> progress)>
            cloudSync;
        // Blocking: the composite key stored for biometric unlock, after the biometric check.
        std::function<SymmetricKey(const DatabaseReference&, const std::string& reason)> biometricCompositeKey;
        // Main thread: whether the device owner's check can run here.
        std::function<bool()> deviceOwnerAuthAvailabilityCheck;
        // Worker thread, blocks until the owner answers: whether the device owner's check
        // passed for the reason; none when it could not be made after all (no agent to ask).
        std::function<std::optional<bool>(const std::string& reason)> deviceOwnerAuthentication;
        // Main thread: asks the user for the database's master password where the owner's
        // check cannot run (see MasterPasswordPrompt). Empty by default: without a prompt an
        // automatic lock request stays pending rather than discarding unchecked.
        MasterPasswordPrompt masterPasswordPrompt;
        // Worker thread: whether a typed password (with the session's key file) yields the
        // open composite key.
        std::function<bool(const SecureString& password, const std::optional<SecureBytes>& keyFileData,
                           const SymmetricKey& compositeKey)>
            masterPasswordCheck;
        // Republishes the AutoFill credentials of the unlocked tree; none: nothing to publish.
        std::function<void(const KPGroup& tree)> refreshAutoFillIdentities;
        // Clears the pasteboard value this application left, and its pending clear.
        std::function<void()> clearPasteboard;
        // Reads "Tessaly.reopenLastEntryAfterUnlock".
        std::function<bool()> reopenLastEntrySetting;
        // Reads the auto-lock setting afresh at each re-arm.
        std::function<SettingsService::AutoLockTimeout()> autoLockTimeout;
        // Blocking, off the main thread: the save roads. Arguments: the draft, the reference,
        // the composite key, the expected digest, a second accepted digest and, for a master-key
        // change, the new key; the cloud road takes the expected revision before the new key.
        std::function<SaveResult(const DatabaseDraft&, const DatabaseReference&, const SymmetricKey&,
                                 const Bytes& expected, const std::optional<Bytes>& accepted,
                                 const SymmetricKey* newCompositeKey)>
            localSave;
        std::function<SaveResult(const DatabaseDraft&, const DatabaseReference&, const SymmetricKey&,
                                 const Bytes& expected, const std::optional<Bytes>& accepted,
                                 const std::optional<std::string>& expectedRevision,
                                 const SymmetricKey* newCompositeKey)>
            cloudSave;
        // Blocking, off the main thread: the stored database parsed with the composite key.
        std::function<ReloadedDatabase(const DatabaseReference&, const SymmetricKey&)> reload;
        // The host to fetch an entry's website icon for; none for empty, local and numeric addresses.
        std::function<std::optional<std::string>(std::string_view url)> websiteIconHost;
        // Worker thread: the host's icon as PNG of at most 128 pixels a side and 64 KiB, from the
        // icon cache or fetched without storing it there; none when there is none.
        std::function<std::optional<Bytes>(const std::string& host, const CancellationToken& cancellation)>
            websiteIconPNG;
        // Whether the AutoFill process still has changes queued for the database.
        std::function<bool(const DatabaseReference&)> pendingUploadMarkerCheck;
        // Blocking, off the main thread, never prompting: whether a key for biometric unlock is
        // stored for the database (under its id, or its legacy keychain file name).
        std::function<bool(const DatabaseReference&)> storedKeyPresenceCheck;
        // Blocking, off the main thread: the key for biometric unlock, stored in place of the old one.
        std::function<void(const SymmetricKey&, const DatabaseReference&)> storedKeyStoreOperation;
        // Blocking, off the main thread: removes the key stored under the database's id.
        std::function<void(const DatabaseReference&)> storedKeyDeleteOperation;
        // Blocking, no prompt: the stored composite key read with a context that already
        // passed the biometric check.
        std::function<SymmetricKey(const DatabaseReference&, const AuthenticatedBiometricContext&)>
            authenticatedCompositeKey;

        // Conflict copy and pending-upload merge.
        // Blocking, off the main thread: the conflict copy's KDBX 4 bytes. Arguments: the draft,
        // the composite key, the other copy's bytes, the header of the file the session opened
        // (its settings serve when the other copy does not open) and the session's attachment pool.
        std::function<Bytes(const DatabaseDraft&, const SymmetricKey&, ByteView otherCopy,
                            const std::optional<KDBXParser::Header>& openedHeader,
                            const std::vector<SecureBytes>& poolFields)>
            conflictCopyEncryptionOperation;
        // Blocking, off the main thread: write the copy beside a local database under the first
        // free name, or create it on the server of a cloud one at the given path or the next number.
        std::function<void(const DatabaseReference&, const std::string& name, ByteView bytes)>
            localConflictCopyOperation;
        std::function<void(const DatabaseReference&, const std::string& remotePath, ByteView bytes)>
            cloudConflictCopyOperation;
        // The time written into a conflict copy's name.
        std::function<Date()> conflictCopyDateProvider;
        // The AutoFill changes left conflicted in the queue; main thread.
        PendingUploadMergeSource pendingUploadMergeSource;

        static Operations defaults();
    };

    static std::shared_ptr<DatabaseViewModel> make(DatabaseReference reference, SessionRuntime runtime,
                                                   Operations operations = Operations::defaults());
    static std::shared_ptr<DatabaseViewModel> make(DatabaseReference reference, SessionRuntime runtime,
                                                   Operations operations, SortOrder sortOrder,
                                                   bool sortAscending);
    DatabaseViewModel(const DatabaseViewModel&) = delete;
    DatabaseViewModel& operator=(const DatabaseViewModel&) = delete;

    ObservationRegistrar& registrar() { return registrar_; }
    // The queues and clock the session runs on; its screens run on the same.
    const SessionRuntime& runtime() const { return runtime_; }

    static constexpr std::string_view decryptingStatusText = "Decrypting your database securely...";

    // Identity and lock state.
    const DatabaseReference& databaseReference() const { return databaseReference_; }
    void setDatabaseReference(DatabaseReference value);
    const State& state() const { return state_; }
    void setState(State value);
    std::int64_t lockCycleID() const { return lockCycleID_; }
    bool didManuallyLock() const { return didManuallyLock_; }
    void setDidManuallyLock(bool value);
    std::int64_t failedAttempts() const { return backoff_.failedAttempts(); }
    // A count carried over; starts no wait of its own.
    void setFailedAttempts(std::int64_t value);
    std::optional<Date> lockoutUntil() const { return backoff_.lockoutUntil(); }
    const std::string& unlockStatusMessage() const { return unlockStatusMessage_; }
    void setUnlockStatusMessage(std::string value);
    bool canRemoveMissingDocumentsFile() const { return canRemoveMissingDocumentsFile_; }
    void setCanRemoveMissingDocumentsFile(bool value);
    const std::optional<RestorableSelection>& selectionToRestore() const { return selectionToRestore_; }
    void setSelectionToRestore(std::optional<RestorableSelection> value);  // always notifies

    // Keys and content.
    const std::shared_ptr<const SymmetricKey>& compositeKey() const { return compositeKey_; }
    void setCompositeKey(std::shared_ptr<const SymmetricKey> value);
    const std::shared_ptr<const SymmetricKey>& sessionKey() const { return sessionKey_; }
    void setSessionKey(std::shared_ptr<const SymmetricKey> value);
    const std::optional<SecureBytes>& sessionKeyFileData() const { return sessionKeyFileData_; }
    void setSessionKeyFileData(std::optional<SecureBytes> value);
    // The opened tree; drafts share it, so nothing may change it in place.
    const KPGroupConstPtr& rootGroup() const { return rootGroup_; }
    void setRootGroup(KPGroupConstPtr value);
    const std::optional<KPMeta>& unlockedMeta() const { return unlockedMeta_; }
    void setUnlockedMeta(std::optional<KPMeta> value);
    const std::optional<KDBXParser::FileVersion>& openedFormatVersion() const { return openedFormatVersion_; }
    void setOpenedFormatVersion(std::optional<KDBXParser::FileVersion> value);
    const std::optional<Bytes>& openTimeSHA512() const { return openTimeSHA512_; }
    void setOpenTimeSHA512(std::optional<Bytes> value);
    const std::shared_ptr<const BinaryPool>& binaryPool() const { return binaryPool_; }
    void setBinaryPool(std::shared_ptr<const BinaryPool> value);  // always notifies
    const std::shared_ptr<const DatabaseDraft>& draft() const { return draft_; }
    void setDraft(std::shared_ptr<const DatabaseDraft> value);  // always notifies
    std::int64_t contentRevision() const { return contentRevision_; }

    // What the workspace shows: a copy of the draft's tree (with its recycle bin), else of the
    // opened tree; none while locked.
    KPGroupPtr currentRootGroup() const;
    const KPMeta* currentMeta() const;
    std::optional<Uuid> topLevelGroupID() const;
    const KPEntry* entry(const Uuid& id) const;
    const KPGroup* group(const Uuid& id) const;
    bool isProtectedGroup(const Uuid& id) const;
    void rebuildIndexes();

    // The lookup tables over the current tree, rebuilt after every change of it (reusing what the
    // change left alone). They point into the draft's or the opened tree, which they keep alive;
    // each table notifies (under its own name) only when a rebuild changed it.
    const SessionIndexes& indexes() const { return indexes_; }
    const IdTable<const KPEntry*>& entryIndex() const { return indexes_.entryIndex; }
    const IdTable<const KPGroup*>& groupIndex() const { return indexes_.groupIndex; }
    const IdTable<int>& groupEntryCounts() const { return indexes_.groupEntryCounts; }
    const std::vector<const KPEntry*>& searchableEntries() const { return indexes_.searchableEntries; }
    const SessionIndexes::PackedTexts& searchableEntryText() const { return indexes_.searchableEntryText; }
    const std::map<std::string, std::vector<Uuid>>& tagEntryIDs() const { return indexes_.tagEntryIDs; }
    const std::vector<std::string>& usernamesByUse() const { return indexes_.usernamesByUse(); }
    const IdTable<std::vector<std::string>>& groupInheritedTags() const {
        return indexes_.groupInheritedTags;
    }
    const IdTable<Uuid>& entryParentGroupIDs() const { return indexes_.entryParentGroupIDs; }
    const IdTable<std::string_view>& entryFolderPaths() const { return indexes_.entryFolderPaths; }
    const IdSet& recycleBinEntryIDs() const { return indexes_.recycleBinEntryIDs; }
    // Groups below the recycle bin; the bin itself is not one of them.
    const IdSet& recycleBinGroupIDs() const { return indexes_.recycleBinGroupIDs; }
    const IdSet& autoFillExcludedGroupIDs() const { return indexes_.autoFillExcludedGroupIDs; }
    // The searchable entries matching searchText, in walk order; empty for blank text.
    const std::vector<const KPEntry*>& searchResults() const { return searchResults_; }
    void refreshSearchResults();
    bool isSearchTextBlank() const;
    // Brings the group and tag selection back in line with the tables after a rebuild.
    void repairSelection();
    // Entries in the group and below it; 0 for an unknown group.
    int entryCount(const Uuid& groupID) const { return indexes_.entryCount(groupID); }

    // Navigation, search, selection and sort.
    const std::string& searchText() const { return searchText_; }
    void setSearchText(std::string value);
    bool isSearchActive() const { return isSearchActive_; }
    void setIsSearchActive(bool value);
    const NavigationPath& navigationPath() const { return navigationPath_; }
    void setNavigationPath(NavigationPath value);
    const std::optional<Uuid>& selectedGroupID() const { return selectedGroupID_; }
    void setSelectedGroupID(std::optional<Uuid> value);
    const std::optional<std::string>& selectedTag() const { return selectedTag_; }
    void setSelectedTag(std::optional<std::string> value);
    const std::optional<Uuid>& selectedEntryID() const { return selectedEntryID_; }
    void setSelectedEntryID(std::optional<Uuid> value);
    SortOrder sortOrder() const { return sortOrder_; }
    void setSortOrder(SortOrder value);
    bool sortAscending() const { return sortAscending_; }
    void setSortAscending(bool value);

    // Inactivity.
    bool hasInactivityTimer() const { return inactivityTimer_ != nullptr; }
    std::optional<double> inactivityTimerInterval() const { return inactivityTimerInterval_; }
    std::optional<Date> inactivityDeadline() const { return inactivityDeadline_; }
    std::optional<Date> backgroundEnteredAt() const { return backgroundEnteredAt_; }
    void resetInactivityTimer();
    void scheduleInactivityTimer(Date deadline);
    void stopInactivityTimer(bool clearDeadline);
    void handleAppActivityChange();

    // Unlocking.
    static constexpr double localReadLimitSeconds = 10;
    void unlock(std::optional<SecureString> password, std::optional<SecureBytes> keyFileData);
    // `indexes`, when given, were built over the payload's tree off the main thread; the install
    // then takes them instead of indexing the whole tree on the main thread.
    void installUnlockedDatabase(UnlockPayload payload, std::shared_ptr<const SymmetricKey> compositeKey,
                                 std::shared_ptr<const SymmetricKey> sessionKey,
                                 std::optional<SessionIndexes> indexes = std::nullopt);
    void restoreSelectionAfterUnlock();
    // Republishes the AutoFill credentials of the tree (after the database's AutoFill
    // setting changed); nothing while locked.
    void refreshAutoFillIdentities(const KPGroup& tree);
    static LocalDatabaseReadResult readLocalDatabase(const DatabaseReference& reference);
    // The database file's place: relinking a moved file, removing a vanished one, the remembered key file.
    bool canRelinkDatabaseFile() const;
    void relinkDatabaseFile(const std::filesystem::path& chosen);  // throws the list's errors
    void removeMissingDatabase();                                   // throws the list's errors
    bool hasFileLocation() const;
    // The completion runs on the main queue; none after ten seconds or any failure.
    void loadRememberedKeyFile(std::function<void(std::optional<RememberedKeyFile>)> completion);
    std::optional<double> cloudSyncProgress() const { return cloudSyncProgress_; }
    const std::optional<std::string>& cloudSyncBannerText() const { return cloudSyncBannerText_; }
    const std::optional<CloudSyncResolution::Status>& openedCloudSyncStatus() const { return openedCloudSyncStatus_; }

    // The stored-key road: the composite key kept in the keychain after a biometric check.
    // The completion runs on the main queue; a lock or close during the attempt ends it as
    // cancelled. No lockout applies here.
    void unlockWithBiometrics(BiometricUnlockCompletion completion);
    // For a context the inline control already authenticated: no second prompt.
    void unlockWithAuthenticatedContext(AuthenticatedBiometricContext context, BiometricUnlockCompletion completion);
    // False where the machine offers no biometric check (the desktop), else whether a key is stored.
    bool hasStoredBiometricKey() const;

    // Lists the views offer: move and merge destinations, history, custom icons.
    std::vector<MoveDestinationOption> entryMoveDestinations(const Uuid& entryID) const;
    std::vector<MoveDestinationOption> groupMoveDestinations(const Uuid& groupID) const;
    // Where a new entry may be created, marking its current parent group.
    std::vector<MoveDestinationOption> newEntryDestinations(std::optional<Uuid> currentParent) const {
        return moveDestinations(std::nullopt, currentParent);
    }
    std::vector<MergeTargetOption> mergeTargetOptions(const Uuid& sourceEntryID) const;
    std::vector<EntryHistoryVersion> historyVersions(const Uuid& entryID) const;
    // Whether restoring a version keeps the entry's current contents as a new version.
    bool restoreKeepsCurrentVersion(const Uuid& entryID) const;
    std::vector<CustomIcon> customIcons() const;
    // The image stored under the entry's or group's custom icon; none without one.
    std::optional<Bytes> entryCustomIconData(const KPEntry& entry) const;
    std::optional<Bytes> groupCustomIconData(const KPGroup& group) const;
    // Whether the icon picker offers to download the entry's website icon.
    bool canDownloadWebsiteIcon(const Uuid& entryID) const;
    // Fetches the entry's website icon off the main queue and stores it as the entry's custom
    // icon. The completion runs on the main queue with none, a FaviconDownloadFailure, the
    // cancellation (URLError cancelled) or the edit's error; checks that fail before any fetch
    // complete at once.
    void downloadWebsiteIcon(const Uuid& entryID, CancellationToken cancellation,
                             std::function<void(std::exception_ptr)> completion);
    static std::optional<std::string> defaultWebsiteIconHost(std::string_view url);

    // Single facts the views ask for; unknown ids and a locked session give none, 0 or empty.
    std::optional<Uuid> parentGroupID(const Uuid& entryID) const;
    std::optional<std::string> folderPath(const Uuid& entryID) const;
    int entryCountForTag(const std::string& tag) const;
    // In the tag's list order; ids no longer indexed are left out.
    std::vector<const KPEntry*> entriesForTag(const std::string& tag) const;
    std::vector<std::string> inheritedTagsForGroup(const Uuid& groupID) const;
    std::vector<std::string> inheritedTagsForEntry(const Uuid& entryID) const;
    AdditionalInheritedTags additionalInheritedTags(const Uuid& entryID) const;
    // The nearest non-empty default sequence from the group upwards.
    std::optional<std::string> inheritedAutoTypeSequenceForGroupID(const Uuid& groupID) const;
    std::optional<std::string> inheritedAutoTypeSequence(const Uuid& entryID) const;
    // Names starting with the typed text (case and diacritics ignored) before names containing it.
    std::vector<std::string> usernameSuggestions(std::string_view typed, std::size_t limit) const;
    std::optional<GroupSummary> groupSummary(const Uuid& groupID) const;
    // Hidden from search and AutoFill only through a parent's setting.
    bool isSearchExclusionInherited(const Uuid& groupID) const;
    // Selects the entry so that the current list (tag, search or group) shows it.
    void revealEntry(const Uuid& entryID);
    // Whether Auto-Type may type the entry: its own switch, then the nearest group that decides.
    bool isAutoTypeEnabled(const Uuid& entryID) const;
    // Field references are resolved through one resolver per tree and session key.
    const FieldReferenceResolver& referenceResolver() const;
    // The same resolver, for holders that outlive a rebuild (which replaces it).
    std::shared_ptr<const FieldReferenceResolver> sharedReferenceResolver() const {
        referenceResolver();
        return fieldReferenceResolver_;
    }
    // The text unchanged when it holds no "{REF:" (any case), else resolved. Resolved texts may
    // hold other entries' passwords, hence the zeroing storage.
    SecureString resolveReferences(std::string_view text) const;
    // Empty without a session key or when the password cannot be opened.
    SecureString resolvedPassword(const KPEntry& entry) const;
    // The attachment's bytes without the pool's flag byte, in storage zeroed when released; none
    // when locked or outside the pool. Sliced off the main queue; the completion runs on it, and
    // not at all once the session locked.
    void attachmentData(const KPAttachment& attachment,
                        std::function<void(std::optional<SecureBytes>)> completion) const;
    // The order of the user-name ranking.
    static bool usernameUseOrder(const std::pair<std::string, int>& a, const std::pair<std::string, int>& b);
    // The session's order and direction; groups keep the recycle bin last.
    std::vector<const KPEntry*> sortEntries(std::vector<const KPEntry*> entries) const;
    std::vector<const KPGroup*> sortedGroups(std::vector<const KPGroup*> groups) const;

    // This database's entry in the database list; both throw the list's save error.
    void setReadOnly(bool flag);
    void renameDatabase(std::optional<std::string> nickname);

    // Editing: every change goes through applyEdit, wholly or not at all, one rebuild per call.
    // Requests that are pointless or whose target vanished change nothing and throw nothing.
    void applyEdit(const std::vector<EntryEdit>& edits);
    DatabaseDraft makeDraft() const;
    std::optional<Uuid> saveEntryDraft(EntryDraftPayload payload, const Uuid& parentGroupID);
    void createGroup(std::string_view name, const Uuid& parentGroupID);
    void deleteEntry(const Uuid& entryID, bool sendToRecycleBin);
    void deleteGroup(const Uuid& groupID, bool sendToRecycleBin);
    void moveEntry(const Uuid& entryID, const Uuid& destinationGroupID);
    void moveGroup(const Uuid& groupID, const Uuid& destinationGroupID);
    // Drops and merges refuse a read-only or KDBX 3.1 database, and the recycle bin as a target.
    bool canDropEntry(const Uuid& groupID) const;
    // True when at least one entry was moved; all moves in one step.
    bool dropEntries(const std::vector<Uuid>& entryIDs, const Uuid& targetGroupID);
    // What merging the source into the target would give; throws entryNotFound (with the
    // source id) when either entry or the session key is missing, or the merger's failure.
    EntryMerger::Result previewMerge(const Uuid& sourceID, const Uuid& targetID) const;
    // The target takes the merged contents and the source goes to the recycle bin (for good
    // when it already lies there), in one step.
    void mergeEntries(const Uuid& sourceID, const Uuid& targetID);
    void setGroupSearchingEnabled(bool hidden, const Uuid& groupID);
    void setGroupIcon(std::int64_t iconID, const Uuid& groupID);
    void setEntryIcon(const EntryIconSelection& icon, const Uuid& entryID);
    // Unlike the requests above, throws DraftError when it refuses: the group is gone, the
    // trimmed name is blank, or a new icon number is no standard icon (an unchanged one is kept).
    void updateGroup(const Uuid& groupID, GroupDraftPayload payload,
                     std::optional<GroupAutoTypePayload> autoTypeSettings = std::nullopt);

    // Locking and closing.
    const std::optional<PendingLockRequest>& pendingLockRequest() const { return pendingLockRequest_; }
    void setPendingLockRequest(std::optional<PendingLockRequest> value);
    const std::set<Uuid>& unsavedEditorIDs() const { return unsavedEditorIDs_; }
    bool isWindowClosePending() const { return isWindowClosePending_; }
    void setIsWindowClosePending(bool value);
    std::function<void()> onWindowCloseGranted;
    void lock(bool manually);
    void requestLock(bool manuallyTriggered);
    void discardDraft();
    void setEditorUnsaved(bool unsaved, const Uuid& editorID);
    // An automatic request is kept back only after the device owner's check or, where that
    // cannot run, the master password asked through the installed prompt; with neither the
    // request stays pending and nothing is discarded.
    void keepEditing();
    // The application's master-password dialog; replaces the one given at construction.
    void setMasterPasswordPrompt(MasterPasswordPrompt prompt);
    bool isConfirmingOwner() const { return isConfirmingOwner_; }
    // Holds a typed master password against the open key, off the main thread. A wrong one
    // counts as a failed unlock, and while the failed-unlock pause runs nothing is checked,
    // so a prompt guesses no faster than the unlock screen.
    void checkMasterPassword(SecureString typed, std::function<void(MasterPasswordAnswer)> answer);
    // Whether the open key has a password part; false for a key file alone, and when locked.
    bool hasMasterPassword() const;
    // Asks through the prompt until a password passes or the user gives up. Concludes once:
    // true after a pass, false when the user gave up, none when there was nothing to check
    // (no prompt, locked, or a key without a password, once the prompt has said so).
    void confirmWithMasterPassword(const MasterPasswordPrompt& prompt,
                                   std::function<void(std::optional<bool> passed)> conclude);
    WindowCloseDecision requestWindowClose();

    // Saving and reloading. Completions run on the main queue; a null error means saved,
    // a conflict recorded in saveConflict, a result dropped by a lock, or nothing to do.
    bool isSaving() const { return isSaving_; }
    const std::optional<DatabaseSaveError>& saveError() const { return saveError_; }
    void setSaveError(std::optional<DatabaseSaveError> value);
    const std::optional<SaveConflict>& saveConflict() const { return saveConflict_; }
    const std::optional<DatabaseMergeFailure>& mergeFailure() const { return mergeFailure_; }
    const std::optional<std::string>& mergeSummaryMessage() const { return mergeSummaryMessage_; }
    void dismissMergeSummary();
    // The user read the merge failure; the conflict it was about stays recorded.
    void dismissMergeFailure();
    void save(Completion completion = {});
    void requestSave();  // a failure lands in saveError
    void retrySaveAndLock();
    void saveAndCloseWindow();
    void reloadDiscardingDraft(Completion completion = {});
    // "Merge Changes": the other copy of saveConflict merged into the draft and saved. A merge
    // that cannot be done lands in mergeFailure, a saved one in mergeSummaryMessage.
    void mergeConflict(Completion completion = {});
    // The current draft's edits made after `start` was taken, replayed onto `base`; none when
    // nothing was edited meanwhile or the edits no longer apply.
    std::shared_ptr<const DatabaseDraft> rebaseDraftEdits(const DatabaseDraft& start, const DatabaseDraft& base) const;
    static std::string mergeSummaryText(const KDBXMerger::Summary& summary);
    // Off the main thread: the other copy parsed with the session's keys and merged into the
    // local side; throws DatabaseMergeFailure when it cannot be.
    static KDBXMerger::Merged mergeRemoteCopy(ByteView remoteData, const SymmetricKey& compositeKey,
                                              const SymmetricKey& sessionKey, const KDBXMerger::Side& local);
    void reloadFromStorage();
    void refreshSharedCache();
    bool isRefreshingSharedCache() const { return isRefreshingSharedCache_; }
    // Blocking: the stored file's bytes (the local file, or a cloud database's cached copy).
    static Bytes readStoredDatabaseBytes(const DatabaseReference& reference);

    // Master-key change. Writes the unchanged tree under the key of the new password and key
    // file (a nil or empty password means none). The completion runs on the main queue with
    // none once the file is written, a RekeyError for a refusal (given at once, changing
    // nothing) or a file changed since it was opened, or the error of the key or the save.
    void rekey(std::optional<SecureString> newPassword, std::optional<SecureBytes> keyFileData,
               std::optional<Bytes> keyFileBookmarkData, std::optional<std::string> keyFileFilename,
               Completion completion);
    // Blocking: the stored biometric key becomes newKey, or is removed when that fails; a legacy
    // item goes, and its name leaves the list.
    static void replaceStoredBiometricKey(const SymmetricKey& newKey, const DatabaseReference& reference,
                                          const Operations& operations);
    // Blocking: the item under the legacy keychain file name goes, and the name leaves the list.
    static void retireLegacyStoredKey(const DatabaseReference& reference);
    // Blocking: the key file to remember and the time of the change, into the database's list entry.
    static void recordMasterKeyChange(const DatabaseReference& reference, std::optional<Bytes> keyFileBookmarkData,
                                      std::optional<std::string> keyFileFilename, Date changedAt);

    // Command requests.
    bool isWritable() const;
    std::int64_t newEntryRequestID() const { return newEntryRequestID_; }
    std::int64_t newGroupRequestID() const { return newGroupRequestID_; }
    std::int64_t searchFocusRequestID() const { return searchFocusRequestID_; }
    std::int64_t searchResultsFocusRequestID() const { return searchResultsFocusRequestID_; }
    std::int64_t deleteSelectionRequestID() const { return deleteSelectionRequestID_; }
    std::int64_t editEntryRequestID() const { return editEntryRequestID_; }
    void requestNewEntry();
    void requestNewGroup();
    void focusSearchField();
    void requestSearchFocus();
    void requestEditEntry();
    bool canEditSelectedEntry() const;
    std::optional<SelectionDeletionTarget> selectionDeletionTarget() const;
    void requestDeleteSelection();
    // Moves the selected entry through the search results by `offset` (clamped) and asks the
    // results list to take the focus; false, changing nothing, without results.
    bool focusSearchResults(int offset);
    // The last copy action, replaced by every copy.
    const std::optional<EntryCopyEvent>& lastEntryCopy() const { return lastEntryCopy_; }
    void setLastEntryCopy(std::optional<EntryCopyEvent> value);
    // The id of the last copy when it was of this entry's field; none otherwise.
    std::optional<Uuid> copyEventID(const Uuid& entryID, CopiedEntryField field) const;

    // Conflict copy and pending-upload merge.
    // The header the session's file was opened with; none while locked.
    const std::shared_ptr<const KDBXParser::Header>& openedHeader() const { return openedHeader_; }
    // "Save as Conflict Copy": the draft written as a new database beside the file another copy
    // replaced, then dropped, so the session goes on with the file as opened. Edits made while
    // the copy is written stay in the draft. A failure reaches the completion and leaves the
    // draft and the conflict in place.
    void saveConflictCopy(Completion completion = {});
    bool isMergingPendingUploads() const { return isMergingPendingUploads_; }
    // Changes the AutoFill process queued that could not be applied to the file, merged into
    // the open database and saved. A notice or banner tells the user; locking clears both.
    const std::optional<PendingUploadMergeNotice>& pendingUploadMergeNotice() const {
        return pendingUploadMergeNotice_;
    }
    void setPendingUploadMergeNotice(std::optional<PendingUploadMergeNotice> value);
    const std::optional<PendingUploadMergeBanner>& pendingUploadMergeBanner() const {
        return pendingUploadMergeBanner_;
    }
    void setPendingUploadMergeBanner(std::optional<PendingUploadMergeBanner> value);
    // Markers a run has tried since the unlock; a drain does not start a run for these alone.
    const std::set<Uuid>& attemptedPendingUploadMarkerIDs() const { return attemptedPendingUploadMarkerIDs_; }
    // This database's conflicted markers not yet tried.
    std::set<Uuid> mergeablePendingUploadMarkers() const;
    // Runs a merge when an untried marker waits, and turns its outcome into a save error, a
    // notice or, after a drain, a banner. The completion runs when all of that is done.
    void mergePendingUploadsIfNeeded(bool afterDrain, std::function<void()> completion = {});
    // One run. No report: it did not happen or was abandoned. An error comes only from making
    // the draft or from the save; markers are then kept.
    void mergePendingUploads(PendingUploadMergeCompletion completion);
    // The entries as the current indexes describe them; ids no longer indexed are left out.
    std::vector<PendingUploadMergedEntry> mergedEntries(const std::vector<MergedEntryChangeLog::Item>& changes) const;
    // Drops this database's conflicted pending uploads, each kept as a backup first, off the main queue.
    void discardPendingUpload(std::function<void()> completion = {});

private:
    DatabaseViewModel(DatabaseReference reference, SessionRuntime runtime, Operations operations,
                      SortOrder sortOrder, bool sortAscending);

    bool isUnlocked() const { return state_.kind == State::Kind::unlocked; }
    struct Attempt;
    void prepareAttempt();
    void readBytes(std::shared_ptr<Attempt> attempt, std::function<void()> next);
    void parseAndInstall(std::shared_ptr<Attempt> attempt);
    void failAttempt(std::shared_ptr<Attempt> attempt, std::exception_ptr error);
    // The attempt's session while the attempt still counts: neither a lock nor a newer attempt
    // came since it began. Otherwise a stored-key attempt ends as cancelled.
    static std::shared_ptr<DatabaseViewModel> currentSession(const std::weak_ptr<DatabaseViewModel>& weak,
                                                             Attempt& attempt);
    // Drops the keys, tree and draft an attempt found in place; the error state holds none.
    void dropOpenedDatabase();
    void changeBackoff(const std::function<void(UnlockBackoff&)>& change);
    // After a save, merge or key change ends: a lock request held back only by the edits it
    // has now written goes ahead.
    void resumePendingLockAfterSave();
    void reloadReferenceFromList();
    // The unlock's list bookkeeping: the list written on a worker, the entry read back with it
    // applied on the main queue unless the reference changed meanwhile.
    void recordOpenedInList();
    // After a cloud read: the entry's sync state as the read found it, nothing else of the entry.
    void adoptResolvedCloudMetadata(const CloudSyncMetadata& startedFrom, const DatabaseReference& resolved);
    std::vector<MoveDestinationOption> moveDestinations(std::optional<Uuid> excluded,
                                                        std::optional<Uuid> currentParent) const;
    const KPGroup* topLevelGroup() const;
    // The group that holds the group directly: each level's own subgroups are tested before
    // their subtrees. None for the root or an unknown group.
    const KPGroup* parentOfGroup(const Uuid& groupID) const;
    bool tagCarries(const std::string& tag, const Uuid& entryID) const;
    void setCloudSyncProgress(std::optional<double> value);
    void setCloudSyncBannerText(std::optional<std::string> value);
    void setOpenedCloudSyncStatus(std::optional<CloudSyncResolution::Status> value);
    void restartTimerIfUnlocked();
    void bump(std::int64_t& counter, std::string_view property);
    void dismissPendingLock();
    void discardAndLockAutomatically();
    std::string statusTextForReference() const;
    static UnlockPayload parseDatabase(ByteView bytes, const SymmetricKey& compositeKey,
                                       const SymmetricKey& sessionKey);
    void setIsSaving(bool value);
    void endSaving(Completion& completion, std::exception_ptr error);
    void setSaveConflict(std::optional<SaveConflict> value);
    void setMergeFailure(std::optional<DatabaseMergeFailure> value);
    void setMergeSummaryMessage(std::optional<std::string> value);
    using SavedHandler = std::function<void(DatabaseViewModel&, Bytes newSHA512, Completion)>;
    void writeDraft(std::shared_ptr<const DatabaseDraft> draft, std::shared_ptr<const SymmetricKey> compositeKey,
                    std::optional<Bytes> accepted, Completion completion, SavedHandler onSaved);
    void savePass(std::shared_ptr<const DatabaseDraft> saving, std::shared_ptr<const SymmetricKey> compositeKey,
                  Completion completion);
    void adoptKey(std::shared_ptr<const SymmetricKey> compositeKey, const std::optional<SecureBytes>& keyFileData);
    // The write of the database's save road, to run off the main thread.
    std::function<SaveResult()> saveCall(std::shared_ptr<const DatabaseDraft> draft,
                                         std::shared_ptr<const SymmetricKey> compositeKey,
                                         std::optional<Bytes> accepted,
                                         std::shared_ptr<const SymmetricKey> newCompositeKey) const;
    void applySaved(const std::shared_ptr<const DatabaseDraft>& saved, Bytes newSHA512,
                    std::shared_ptr<const SymmetricKey> compositeKey, Completion completion);
    static ReloadedDatabase reloadDatabase(const DatabaseReference& reference, const SymmetricKey& compositeKey,
                                           const decltype(Operations::cloudSync)& cloudSync);
    void dropVanishedSelection();
    struct SharedCacheRefresh;
    void runSharedCacheRefresh(std::shared_ptr<SharedCacheRefresh> refresh);
    void beginSharedCacheRefresh(std::shared_ptr<SharedCacheRefresh> refresh);
    struct ParsedAttempt;
    template <class T>
    void attemptStep(std::shared_ptr<Attempt> attempt, std::function<T()> work,
                     std::function<void(DatabaseViewModel&, T)> then);
    // The stored-key road once the way to the key is chosen; `obtainKey` blocks off the main queue.
    void unlockWithStoredKey(std::function<SymmetricKey()> obtainKey, BiometricUnlockCompletion completion);
    // Keeps the keychain's copy of the key in step after an unlock, where biometry exists.
    void updateStoredBiometricKey(const SymmetricKey& compositeKey);

    SessionRuntime runtime_;
    Operations operations_;
    ObservationRegistrar registrar_;

    DatabaseReference databaseReference_;
    // Advanced whenever the reference changes: a list read begun earlier is stale.
    std::uint64_t databaseReferenceChanges_ = 0;
    State state_;
    std::int64_t lockCycleID_ = 0;
    bool didManuallyLock_ = false;
    UnlockBackoff backoff_;
    // Advanced by every unlock attempt and reload: only the newest one's result counts.
    std::int64_t unlockAttemptID_ = 0;
    std::string unlockStatusMessage_;
    bool canRemoveMissingDocumentsFile_ = false;
    std::optional<RestorableSelection> selectionToRestore_;

    std::shared_ptr<const SymmetricKey> compositeKey_;
    std::shared_ptr<const SymmetricKey> sessionKey_;
    std::optional<SecureBytes> sessionKeyFileData_;
    KPGroupConstPtr rootGroup_;
    std::optional<KPMeta> unlockedMeta_;
    std::optional<KDBXParser::FileVersion> openedFormatVersion_;
    std::optional<Bytes> openTimeSHA512_;
    std::shared_ptr<const BinaryPool> binaryPool_;
    std::shared_ptr<const DatabaseDraft> draft_;
    std::int64_t contentRevision_ = 0;

    SessionIndexes indexes_;
    // Tables built off the main thread for the tree about to be set; the next rebuild over that
    // same tree takes them.
    std::optional<SessionIndexes> prebuiltIndexes_;
    std::vector<const KPEntry*> searchResults_;
    // Built on first use; dropped by every rebuild and every new session key.
    mutable std::shared_ptr<const FieldReferenceResolver> fieldReferenceResolver_;

    std::string searchText_;
    bool isSearchActive_ = false;
    NavigationPath navigationPath_;
    std::optional<Uuid> selectedGroupID_;
    std::optional<std::string> selectedTag_;
    std::optional<Uuid> selectedEntryID_;
    SortOrder sortOrder_;
    bool sortAscending_;

    std::optional<double> cloudSyncProgress_;
    std::optional<std::string> cloudSyncBannerText_;
    std::optional<CloudSyncResolution::Status> openedCloudSyncStatus_;

    std::unique_ptr<Timer> inactivityTimer_;
    std::optional<double> inactivityTimerInterval_;
    std::optional<Date> inactivityDeadline_;
    std::optional<Date> backgroundEnteredAt_;

    std::optional<PendingLockRequest> pendingLockRequest_;
    std::set<Uuid> unsavedEditorIDs_;
    bool isWindowClosePending_ = false;
    bool isConfirmingOwner_ = false;

    bool isSaving_ = false;
    std::optional<DatabaseSaveError> saveError_;
    std::optional<SaveConflict> saveConflict_;
    std::optional<DatabaseMergeFailure> mergeFailure_;
    std::optional<std::string> mergeSummaryMessage_;
    bool isMergingPendingUploads_ = false;
    bool isRefreshingSharedCache_ = false;
    std::optional<SharedCacheRefreshFingerprint> lastSharedCacheRefreshFingerprint_;
    std::optional<Date> lastSharedCacheRefreshAt_;

    std::int64_t newEntryRequestID_ = 0;
    std::int64_t newGroupRequestID_ = 0;
    std::int64_t searchFocusRequestID_ = 0;
    std::int64_t searchResultsFocusRequestID_ = 0;
    std::int64_t deleteSelectionRequestID_ = 0;
    std::int64_t editEntryRequestID_ = 0;
    std::optional<EntryCopyEvent> lastEntryCopy_;

    // Conflict copy and pending-upload merge.
    std::shared_ptr<const KDBXParser::Header> openedHeader_;
    void finishConflictCopy(const std::shared_ptr<const DatabaseDraft>& copied);
    // The draft to keep once `base` takes the place of the tree `start` was made on: empty
    // when nothing was edited since, those edits replayed on `base`, or none when they no
    // longer apply there (the caller then leaves tree and draft as they are, losing nothing).
    std::optional<std::shared_ptr<const DatabaseDraft>> draftReplayedOn(const DatabaseDraft& start,
                                                                        const DatabaseDraft& base) const;
    std::optional<PendingUploadMergeNotice> pendingUploadMergeNotice_;
    std::optional<PendingUploadMergeBanner> pendingUploadMergeBanner_;
    std::set<Uuid> attemptedPendingUploadMarkerIDs_;
    struct PendingUploadMergeRun;
    void mergeNextPendingUpload(std::shared_ptr<PendingUploadMergeRun> run);
    void savePendingUploadMerge(std::shared_ptr<PendingUploadMergeRun> run);
    void endPendingUploadMerge(PendingUploadMergeRun& run, std::optional<PendingUploadMergeReport> report,
                               std::exception_ptr error = nullptr);
    // What an unlock or a lock leaves of earlier runs: nothing.
    void resetPendingUploadMergeState();
    void startPendingUploadMergeAfterUnlock();
};

}  // namespace tessaly
