#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tessaly/platform/AtomicFile.hpp"
#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Error.hpp"
#include "Tessaly/storage/DatabaseReference.hpp"
#include "Tessaly/platform/settings/SettingsStore.hpp"

namespace tessaly {

// The shared list of known databases and the files kept for each of them.
struct DatabaseListStore {
    using Path = std::filesystem::path;
    using List = std::vector<DatabaseReference>;

    static void defaultDeleteKeychainItem(const std::string& account);

    // Operations that reach other subsystems; replaced in tests.
    struct Environment {
        // Deletes the stored composite key of the given keychain account; a missing item is no error.
        std::function<void(const std::string& account)> deleteKeychainItem = defaultDeleteKeychainItem;
        // Enqueues the removal of a database's AutoFill credential identities; wasActive: it
        // was the database the AutoFill provider would open, so the legacy identities go too.
        std::function<void(const Uuid& databaseID, bool wasActive)> removeCredentialIdentities =
            [](const Uuid&, bool) {};
        std::function<Date()> now = [] { return Date::now(); };
    };
    static Environment& environment();

    static constexpr const char* activeAutoFillDatabaseIDKey = "activeAutoFillDatabaseID";
    static constexpr const char* migrationVersionKey = "databaseListMigrationVersion";
    static constexpr const char* legacyBookmarkKey = "savedDatabaseBookmark";
    static constexpr const char* legacyFilenameKey = "savedDatabaseFilename";

    // ---- Container and shared settings
    // The app-group suite, or the standard settings when it cannot be opened.
    static std::shared_ptr<SettingsStore> sharedDefaults();
    static Path listURL();

    // ---- The list file
    static List load();
    static bool save(const List& list);
    static List normalized(List list);
    static void migrateLegacyIfNeeded();
    static std::optional<DatabaseReference> legacyReference();
    static Uuid legacyReferenceID(ByteView bookmark, std::string_view filename);
    static void migrateLegacyManagedCopy(const DatabaseReference& reference);
    static std::optional<DatabaseReference> activeAutoFillReference(const List& list);
    static void setActiveAutoFillDatabaseID(std::optional<Uuid> id);
    static std::optional<Uuid> replacementAutoFillDatabaseID(const Uuid& excluding);
    static std::optional<DatabaseReference> autoFillCandidate();
    static List autoFillEnabledReferences();
    static std::optional<DatabaseReference> quickLaunchReference();

    // ---- Mutations
    enum class AddDatabaseErrorCode { duplicateFile, duplicateCreatedFilename, filenameNotUTF8 };
    class AddDatabaseError : public TypedError<AddDatabaseErrorCode> {
    public:
        static AddDatabaseError duplicateFile(const Uuid& existingReferenceID, std::string filename);
        static AddDatabaseError duplicateCreatedFilename(std::string filename);
        // The list stores names as text; a name in another encoding would not survive.
        static AddDatabaseError filenameNotUTF8();
        std::optional<Uuid> existingReferenceID;
        std::string filename;

    private:
        using TypedError::TypedError;
    };

    // A mutation whose list could not be written throws this; the list is then unchanged.
    enum class ListSaveErrorCode { notSaved };
    class ListSaveError : public TypedError<ListSaveErrorCode> {
    public:
        ListSaveError();
    };

    // Reads the picked file first (a regular file only, never waiting on it), so that a
    // file that cannot be read throws storage::FileError and adds nothing.
    static DatabaseReference add(const Path& url);
    static std::string filenameForURL(const Path& url);
    static std::optional<DatabaseReference> existingReference(const Path& url, const List& list);
    static DatabaseReference makeLocalReference(const Path& url);
    static bool isDocumentsResident(const Path& url);
    // Throws AddDatabaseError: a listed file, or a name the list cannot keep as text.
    static void validateNewReference(const DatabaseReference& reference, const List& list);
    static void checkCreatedFilename(const DatabaseReference& reference, const List& list);
    static void checkCloudDuplicate(const DatabaseReference& reference, const List& list);
    static void addCreatedLocal(const DatabaseReference& reference);
    static void addCreatedCloud(const DatabaseReference& reference);
    static void addAppOnlyCreatedLocal(const DatabaseReference& reference, ByteView bytes);
    static DatabaseReference addCloud(const std::string& provider, const std::string& accountId, const CloudFile& file);
    static void update(const DatabaseReference& reference);
    static std::string revisionFingerprint(const CloudSyncMetadata& metadata);
    static std::optional<DatabaseReference> updateCloudSyncMetadata(
        const Uuid& id, const CloudSyncMetadata& startedFrom, const std::function<void(CloudSyncMetadata&)>& change);
    static void setReadOnly(const Uuid& id, bool flag);
    static void setAutoFillEnabled(const Uuid& id, bool flag);
    static void move(const std::set<std::size_t>& offsets, std::size_t destination);
    static void recordOpened(const Uuid& id, Date at);
    static void clearLegacyKeychainFilename(const Uuid& id);
    static bool storeRecoveredBookmark(const Uuid& id, const Bytes& bookmark, const Path& url);
    // Saves the shorter list first and deletes what is kept for the database only then;
    // gives false (and deletes nothing) when the list could not be saved. The keyring may
    // answer only after its timeout: its deletes run after the list's lock is let go, on
    // `runKeyringDeletes` when one is given (a worker; the main thread always gives one),
    // else at once. A caller that holds the list's lock itself gives a runner.
    using Work = std::function<void()>;
    static bool remove(const Uuid& id, const std::function<void(Work)>& runKeyringDeletes = {});

    // ---- Locations in the container
    static Path databasesFolder();
    static Path managedCopyURL(const Uuid& id);
    static Path cloudCacheURL(const CloudSyncMetadata& metadata);
    static std::string escapedPathComponent(std::string_view text);
    static Path copyLocation(const DatabaseReference& reference);
    static std::optional<Path> cachedDatabaseURL(const DatabaseReference& reference);
    static void cacheDatabaseCopy(ByteView bytes, const DatabaseReference& reference);
    // The same from the file at `file`, copied in pieces and never held whole; put in place
    // only when what was copied has the digest `sha512` (the file may have changed since it
    // was written), else the old copy stays and nothing is left behind. Throws FileError.
    static void cacheDatabaseCopyFrom(const Path& file, ByteView sha512, const DatabaseReference& reference);
    static void writeManagedCopy(ByteView bytes, const DatabaseReference& reference);
    // Keeps what the copy at `location` holds for the AutoFill changes queued against it,
    // before it is replaced by a file with the digest `newSHA512`.
    static void preserveQueuedPayloads(const Path& location, ByteView newSHA512, const DatabaseReference& reference);
    static Path backupsFolder(const Uuid& id);
    // Writes a backup file atomically, refusing a symbolic link at its path, and dates it
    // after every other backup of its folder, so that pruning keeps the order of writing
    // even when the clock was set back. Throws FileError.
    static void writeBackup(ByteView bytes, const Path& file);
    // The same in two steps: beginBackup writes the bytes into a scratch file beside the
    // backup, so that the caller may let them go; finish() flushes it, puts it in place and
    // dates it. Dropped unfinished, it leaves nothing behind. Both throw FileError.
    class PendingBackup {
    public:
        void finish();

    private:
        friend struct DatabaseListStore;
        PendingBackup(AtomicFileWriter scratch, Path file) : scratch_(std::move(scratch)), file_(std::move(file)) {}
        AtomicFileWriter scratch_;
        Path file_;
    };
    static PendingBackup beginBackup(ByteView bytes, const Path& file);
    static std::vector<Path> backupFiles(const DatabaseReference& reference);
    // Keeps the `keep` newest backups by the order they were written (modification time,
    // then name; hand-named ones first, as their names sort), and `spare` (the backup just
    // written) whatever its place; spare counts as one of the kept.
    static void pruneBackups(const DatabaseReference& reference, int keep, const std::optional<Path>& spare = std::nullopt);

    // ---- Local database files
    struct LocalDatabaseFileLocation {
        enum class Kind { available, inTrash };
        Kind kind;
        Path url;
        bool operator==(const LocalDatabaseFileLocation&) const = default;
    };
    enum class LocalDatabaseFileErrorCode { databaseInTrash };
    class LocalDatabaseFileError : public TypedError<LocalDatabaseFileErrorCode> {
    public:
        LocalDatabaseFileError();
    };

    static std::optional<LocalDatabaseFileLocation> localFileLocation(const DatabaseReference& reference);
    static std::optional<Path> resolvedLocalURL(const DatabaseReference& reference);
    static std::optional<LocalDatabaseFileLocation> documentsFallbackLocation(const DatabaseReference& reference);
    static bool isDocumentsFileMissing(const DatabaseReference& reference);
    static std::optional<DatabaseReference> relink(const DatabaseReference& reference, const Path& chosen);
    static std::optional<DatabaseReference> relinkReference(const Uuid& id, const Path& url, const Bytes& bookmark);
    // A stale bookmark is handed to `renewed`; a renewal the list cannot take now (not
    // written, or its lock kept by another holder) is left for the next resolve.
    static std::optional<Path> resolveBookmark(const std::optional<Bytes>& bookmark,
                                               const std::function<void(const Bytes&)>& renewed);
    static void setKeyFileBookmark(const Bytes& bookmark, const DatabaseReference& reference);
    static void refreshStoredBookmarks();
    static std::optional<std::string> filenameFromBookmark(ByteView bookmark);

private:
    // Saves, or throws ListSaveError.
    static void saveChanged(const List& list);
    // Throws AddDatabaseError filenameNotUTF8 for a name the list's JSON cannot hold.
    static void requireTextName(std::string_view filename);
    // Changes only the stored record of id under the store lock; nothing when it is not
    // listed. Throws ListSaveError.
    static std::optional<DatabaseReference> modifyListed(const Uuid& id,
                                                         const std::function<void(DatabaseReference&)>& change);
    static List loadWithoutMigration();
    // Load, check (which may throw and so add nothing), append, save; all under the store lock.
    static void appendChecked(const DatabaseReference& reference, const std::function<void(const List&)>& check);
};

// Whether the first eight bytes of the file are the KDBX signature.
bool hasDatabaseSignature(const std::filesystem::path& url);

}  // namespace tessaly
