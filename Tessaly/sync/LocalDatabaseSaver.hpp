#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/editing/DatabaseDraft.hpp"
#include "Tessaly/kdbx/KDBXHeader.hpp"
#include "Tessaly/kdbx/KeyDerivation.hpp"
#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/storage/DatabaseReference.hpp"
#include "Tessaly/sync/SaveResult.hpp"

namespace tessaly {

// Writes an edited database back to its local file, and applies changes the AutoFill
// process queued to it. Holds no state: every side effect goes through the Environment.
struct LocalDatabaseSaver {
    using Path = std::filesystem::path;

    // A background task begun on the main thread.
    struct BackgroundTaskHandle {
        static constexpr std::uint64_t noTaskIdentifier = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t identifier = noTaskIdentifier;

        static BackgroundTaskHandle noTask() noexcept { return {}; }
        bool isNoTask() const noexcept { return identifier == noTaskIdentifier; }
        bool operator==(const BackgroundTaskHandle&) const = default;
    };

    // The database file to read and replace.
    struct ResolvedLocation {
        Path url;
        bool usesSecurityScope = false;  // came from a bookmark
        bool operator==(const ResolvedLocation&) const = default;
    };

    enum class PendingChangeResult { applied, alreadyApplied, conflict };

    // The outcome of a guarded replacement: replaced, or the file no longer held any of
    // the accepted versions and was left alone; `current` holds what it holds now.
    struct ReplaceOutcome {
        std::optional<Bytes> current;  // none: replaced
        bool replaced() const noexcept { return !current; }
    };

    // Operations the cloud saver's environment shares.
    using ExtractHeader =
        std::function<KDBXParser::Header(ByteView file, ByteView compositeKey, const KDFExecutionPolicy&)>;
    // The last argument is the size of the file being replaced (0: none), a hint for the
    // new file's room.
    using EncryptDraft = std::function<Bytes(const DatabaseDraft&, ByteView compositeKey, const KDBXParser::Header&,
                                             const KDFExecutionPolicy&, std::size_t replacedSize)>;
    using VerifyOpens = std::function<void(ByteView file, ByteView compositeKey, const KDFExecutionPolicy&)>;
    // Takes a new file's bytes in order, as they are made.
    using Sink = std::function<void(ByteView)>;
    // The header of the file written over, inner header included, when the write asks for
    // it; it may wait for the old file's key derivation.
    using OldHeader = std::function<KDBXParser::Header()>;
    // The draft written as a file over one with the given outer header, handed to `out`
    // piece by piece; the inner header's fields come from `oldHeader`.
    using WriteDraft = std::function<void(const DatabaseDraft&, ByteView compositeKey, const KDBXParser::Header& outer,
                                          const OldHeader& oldHeader, const KDFExecutionPolicy&, const Sink& out)>;
    // Makes a new file, handing its bytes to its argument.
    using WriteNewFile = std::function<void(const Sink&)>;
    using PruneBackups = std::function<void(const DatabaseReference&, int keep, const Path& justWritten)>;

    struct Environment {
        // Both run on the thread that calls save (Linux has no background-task facility;
        // the defaults give and take the no-task handle).
        std::function<BackgroundTaskHandle(const std::string& name)> beginBackgroundTask;
        std::function<void(BackgroundTaskHandle)> endBackgroundTask;
        std::function<std::optional<ResolvedLocation>(const DatabaseReference&)> resolveLocation;
        std::function<Bytes(const Path&)> readData;
        // The header of the file on disk, inner header included, for writing the draft again.
        ExtractHeader extractHeader;
        // The draft as bytes, for the roads that need them whole (a save writes it in pieces).
        EncryptDraft encryptDraft;
        WriteDraft writeDraft;
        // Opens the whole file with the key, as the master-key change's proof that the new file opens.
        VerifyOpens verifyOpens;
        std::function<Path(const DatabaseReference&)> backupDirectoryURL;
        std::function<void(const Path&)> createDirectory;
        std::function<void(ByteView, const Path&)> writeBackup;
        // The same in two steps, for a save: writes the bytes and returns what flushes them and
        // puts the backup in place, which the save runs beside the new file's writing. Dropped
        // unrun, it leaves nothing behind.
        std::function<std::function<void()>(ByteView, const Path&)> beginBackup;
        // Keeps the `keep` newest backups and always `justWritten` (the clock may have stepped
        // back, so the newest name need not be the newest file).
        PruneBackups pruneBackups;
        std::function<Date()> now;
        // Replaces the file atomically only while it still holds one of the accepted versions
        // (by SHA-512), checked under the file's exclusive lock.
        std::function<ReplaceOutcome(ByteView bytes, const Path& url, const std::vector<Bytes>& acceptedSHA512)>
            replaceFileAtomically;
        // The same for a file made as it is written: `write`'s bytes go into a scratch file
        // beside the file as they come, and the check and the rename follow. When `write`
        // throws, or the file holds another version, the scratch file is removed and the file
        // is untouched.
        std::function<ReplaceOutcome(const WriteNewFile& write, const Path& url,
                                     const std::vector<Bytes>& acceptedSHA512)>
            replaceFileWriting;
        // Refreshes the database's cached copy from the file just saved, when that file still
        // has the digest `sha512`.
        std::function<void(const Path& saved, ByteView sha512, const DatabaseReference&)> cacheSavedFile;
        // Removes a backup this save wrote when the save turned into a conflict after all.
        std::function<void(const Path&)> removeBackup;

        static Environment live();
    };

    struct SaveRequest {
        const DatabaseDraft& draft;
        const DatabaseReference& reference;
        const SymmetricKey& compositeKey;
        Bytes expectedSHA512;
        std::optional<Bytes> alternateSHA512;
        const SymmetricKey* newCompositeKey = nullptr;  // a master-key change
        KDFExecutionPolicy policy;
    };

    // A blocking call: run it off the main thread.
    static SaveResult save(const SaveRequest& request, const Environment& environment = Environment::live());

    static PendingChangeResult applyLocalPendingChange(ByteView payload, ByteView baseSHA512,
                                                       const DatabaseReference& reference,
                                                       const Environment& environment = Environment::live());

    // The live defaults, for environments that replace only some operations.
    static std::optional<ResolvedLocation> defaultResolveLocation(const DatabaseReference& reference);
    static ReplaceOutcome replaceIfUnchanged(ByteView bytes, const Path& url,
                                             const std::vector<Bytes>& acceptedSHA512);
    static ReplaceOutcome replaceIfUnchangedWriting(const WriteNewFile& write, const Path& url,
                                                    const std::vector<Bytes>& acceptedSHA512);
    // The managed copy of a local database, or the cache file of a cloud one.
    static Path copyLocation(const DatabaseReference& reference);
};

}  // namespace tessaly
