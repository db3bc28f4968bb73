#include "Tessaly/sync/LocalDatabaseSaver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <system_error>

#include "Tessaly/kdbx/KDBXDatabaseReader.hpp"
#include "Tessaly/kdbx/KDBXHeader.hpp"
#include "Tessaly/kdbx/KDBXPayload.hpp"
#include "Tessaly/kdbx/KDBXWriter.hpp"
#include "Tessaly/platform/AtomicFile.hpp"
#include "Tessaly/platform/ZeroingHeap.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileLock.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/sync/SaveSteps.hpp"

namespace tessaly {

namespace {

using storage::FileError;
using storage::FileLock;
namespace fs = std::filesystem;

using savesteps::conflictWith;
using savesteps::pruneKeeping;
using savesteps::sha512;
using savesteps::WrittenBackup;
using BackgroundTask = savesteps::BackgroundTask<LocalDatabaseSaver::Environment>;

constexpr double staleScratchCopyAge = 3600;

// 0 when we may write the file itself, else why not (EACCES, EROFS). Root passes every
// permission check, so for root a file without any write permission counts as one its
// owner made read-only.
int whyNotWritable(const fs::path& url) {
    struct stat st {};
    if (::stat(url.c_str(), &st) != 0) return 0;  // the replacement reports what is wrong
    if (::geteuid() == 0) return (st.st_mode & 0222) != 0 ? 0 : EACCES;
    return ::faccessat(AT_FDCWD, url.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// A copy of the root alone, with the recycle bin the metadata names: its subgroups stay
// shared and nothing below is changed.
KPGroup rootToWrite(const DatabaseDraft& draft) {
    KPGroup root = *draft.currentRootGroupStorage();
    root.recycleBinUUID = draft.currentMetaStorage().recycleBinUUID;
    return root;
}

bool isKDBX4(ByteView file) {
    try {
        return KDBXParser::detectVersion(file).kind() == KDBXParser::FileVersion::Kind::kdbx4;
    } catch (const std::exception&) {
        return false;
    }
}

void dropBackup(const WrittenBackup& backup, const LocalDatabaseSaver::Environment& env) {
    if (!backup.isNew) return;
    try {
        env.removeBackup(backup.file);
    } catch (const std::exception&) {
    }
}

// Waits for a step begun beside, if it still runs, and returns its failure. One left for
// lack of a thread is not run: the save no longer wants it.
std::exception_ptr settle(std::future<void>& step) {
    if (!step.valid() || step.wait_for(std::chrono::seconds(0)) == std::future_status::deferred) return nullptr;
    try {
        step.get();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// `work` on a thread of its own, or when its result is asked for if no thread can be had.
template <class Work>
auto beside(Work work) -> std::future<decltype(work())> {
    try {
        return std::async(std::launch::async, work);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, work);
    }
}

// The replaced file's digest, read in pieces under its lock: only the digest is needed
// unless it is another version, so the file is not held beside the new one.
Bytes digestOf(const fs::path& url) {
    crypto::Hasher hasher(crypto::HashKind::sha512);
    storage::readFileInPieces(url, [&hasher](ByteView piece) { hasher.update(piece); });
    return hasher.finish();
}

bool accepts(const std::vector<Bytes>& acceptedSHA512, const Bytes& digest) {
    return std::find(acceptedSHA512.begin(), acceptedSHA512.end(), digest) != acceptedSHA512.end();
}

// The payload the old header's reading starts from: the inner header of a file without
// large attachments lies well inside its first mebibyte.
constexpr std::size_t headerPayloadPrefix = std::size_t{1} << 20;

// The file was replaced while its header was read again: the save is a conflict with it.
struct ChangedMeanwhile {
    Bytes current;
};

// The old file's header, read beside the backup and the write; taken once by the writer.
// Its failure is the save's error whatever else failed, as when it was read first.
class OldHeaderRead {
public:
    explicit OldHeaderRead(std::future<KDBXParser::Header> read) : read_(std::move(read)) {}

    KDBXParser::Header take() {
        taken_ = true;
        try {
            return read_.get();
        } catch (...) {
            error_ = std::current_exception();
            throw;
        }
    }
    // Waits for the read if nothing took it yet (the writer's threads have ended).
    void throwIfFailed() {
        if (error_) std::rethrow_exception(error_);
        if (!taken_) (void)take();
    }

private:
    std::future<KDBXParser::Header> read_;
    bool taken_ = false;
    std::exception_ptr error_;
};

}  // namespace

LocalDatabaseSaver::Path LocalDatabaseSaver::copyLocation(const DatabaseReference& reference) {
    return DatabaseListStore::copyLocation(reference);
}

std::optional<LocalDatabaseSaver::ResolvedLocation> LocalDatabaseSaver::defaultResolveLocation(
    const DatabaseReference& reference) {
    if (auto url = DatabaseListStore::resolvedLocalURL(reference)) return ResolvedLocation{*url, true};
    if (reference.bookmarkData) return std::nullopt;
    if (auto cached = DatabaseListStore::cachedDatabaseURL(reference)) return ResolvedLocation{*cached, false};
    return ResolvedLocation{copyLocation(reference), false};
}

LocalDatabaseSaver::ReplaceOutcome LocalDatabaseSaver::replaceIfUnchanged(ByteView bytes, const Path& url,
                                                                          const std::vector<Bytes>& acceptedSHA512) {
    // The check and the rename happen under one exclusive lock, so no coordinated writer
    // slips in between them.
    FileLock lock(url, FileLock::Mode::exclusive);
    if (!accepts(acceptedSHA512, digestOf(url))) return {storage::readWholeFile(url)};
    // A rename needs only the folder's permission: a file the user made read-only would be
    // replaced all the same.
    if (const int refusal = whyNotWritable(url)) throw FileError::fromErrno("write", url, refusal);
    const char* step = "replace";
    if (const int error = tessaly::replaceFileAtomically(url, bytes, std::nullopt, &step))
        throw FileError::fromErrno(step, url, error);
    // Scratch copies a killed save left beside the file: whole databases, perhaps under an
    // old key, in folders that are often synced.
    storage::removeStaleScratchCopies(storage::resolvedStandardPath(url), staleScratchCopyAge);
    return {};
}

LocalDatabaseSaver::ReplaceOutcome LocalDatabaseSaver::replaceIfUnchangedWriting(
    const WriteNewFile& write, const Path& url, const std::vector<Bytes>& acceptedSHA512) {
    const auto failed = [&url](const char* step, const std::system_error& error) {
        return FileError::fromErrno(step, url, error.code().value());
    };
    // Beside the file the link leads to, with its permissions, owner and identity; removed
    // again unless it replaces the file.
    std::optional<AtomicFileWriter> scratch;
    try {
        scratch.emplace(AtomicFileWriter::replacing(url));
    } catch (const std::system_error& error) {
        throw failed("write", error);
    }
    write([&](ByteView piece) {
        try {
            scratch->append(piece);
        } catch (const std::system_error& error) {
            throw failed("write", error);
        }
    });

    FileLock lock(url, FileLock::Mode::exclusive);
    // The new file's flush to the disk, the slow part, runs beside the check of the old one.
    std::future<void> flushed = beside([&scratch] { scratch->sync(); });
    std::optional<Bytes> digest;
    std::exception_ptr readError;
    try {
        digest = digestOf(url);
    } catch (...) {
        readError = std::current_exception();
    }
    try {
        flushed.get();
    } catch (const std::system_error& error) {
        if (!readError) throw failed("sync", error);
    }
    if (readError) std::rethrow_exception(readError);
    if (!accepts(acceptedSHA512, *digest)) return {storage::readWholeFile(url)};
    if (const int refusal = whyNotWritable(url)) throw FileError::fromErrno("write", url, refusal);
    try {
        scratch->commit();
    } catch (const std::system_error& error) {
        throw failed("replace", error);
    }
    storage::removeStaleScratchCopies(storage::resolvedStandardPath(url), staleScratchCopyAge);
    return {};
}

LocalDatabaseSaver::Environment LocalDatabaseSaver::Environment::live() {
    Environment env;
    env.beginBackgroundTask = [](const std::string&) { return BackgroundTaskHandle::noTask(); };
    env.endBackgroundTask = [](BackgroundTaskHandle) {};
    env.resolveLocation = defaultResolveLocation;
    env.readData = [](const Path& url) { return CoordinatedFileReader::read(url); };
    env.extractHeader = [](ByteView file, ByteView compositeKey, const KDFExecutionPolicy& policy) {
        if (KDBXParser::detectVersion(file).kind() == KDBXParser::FileVersion::Kind::kdbx3_1) {
            // A KDBX 3.1 file is never written over, and its plain header says what it is:
            // nothing of it is decrypted only to be refused.
            const KDBXParser::LegacyHeader legacy = KDBXParser::readLegacyHeader(file);
            KDBXParser::Header header;
            header.formatVersion = KDBXParser::FileVersion::kdbx3_1();
            header.cipherID = legacy.cipherID;
            header.compressionFlags = legacy.compressionFlags;
            header.masterSeed = legacy.masterSeed;
            header.encryptionIV = legacy.encryptionIV;
            header.headerData = legacy.headerData;
            header.innerStreamID = legacy.innerRandomStreamID;
            return header;
        }
        return KDBXParser::readKDBX4Header(file, compositeKey, policy);
    };
    env.encryptDraft = [](const DatabaseDraft& draft, ByteView compositeKey, const KDBXParser::Header& header,
                          const KDFExecutionPolicy& policy, std::size_t replacedSize) {
        const KPGroup root = rootToWrite(draft);
        KDBXWriter::WriteOptions options;
        options.expectedSize = replacedSize;
        return KDBXWriter::write(root, draft.currentMetaStorage(), compositeKey, draft.sessionKey(), header, policy,
                                 options);
    };
    env.writeDraft = [](const DatabaseDraft& draft, ByteView compositeKey, const KDBXParser::Header& outer,
                        const OldHeader& oldHeader, const KDFExecutionPolicy& policy, const Sink& out) {
        KDBXWriter::WriteOptions options;
        options.innerHeaderLater = oldHeader;
        KDBXWriter::write(rootToWrite(draft), draft.currentMetaStorage(), compositeKey, draft.sessionKey(), outer,
                          policy, out, options);
    };
    env.verifyOpens = [](ByteView file, ByteView compositeKey, const KDFExecutionPolicy& policy) {
        KDBXParser::parseKDBX4(file, compositeKey, SymmetricKey::random(), policy);
    };
    env.backupDirectoryURL = [](const DatabaseReference& reference) {
        return DatabaseListStore::backupsFolder(reference.id);
    };
    env.createDirectory = [](const Path& folder) { storage::createDirectories(folder); };
    env.writeBackup = [](ByteView bytes, const Path& url) { DatabaseListStore::writeBackup(bytes, url); };
    env.beginBackup = [](ByteView bytes, const Path& url) -> std::function<void()> {
        auto pending = std::make_shared<DatabaseListStore::PendingBackup>(DatabaseListStore::beginBackup(bytes, url));
        return [pending] { pending->finish(); };
    };
    env.pruneBackups = [](const DatabaseReference& reference, int keep, const Path& justWritten) {
        DatabaseListStore::pruneBackups(reference, keep, justWritten);
    };
    env.now = [] { return Date::now(); };
    env.replaceFileAtomically = replaceIfUnchanged;
    env.replaceFileWriting = replaceIfUnchangedWriting;
    env.cacheSavedFile = [](const Path& saved, ByteView sha512, const DatabaseReference& reference) {
        DatabaseListStore::cacheDatabaseCopyFrom(saved, sha512, reference);
    };
    env.removeBackup = [](const Path& url) { ::unlink(url.c_str()); };
    return env;
}

SaveResult LocalDatabaseSaver::save(const SaveRequest& request, const Environment& env) {
    const DatabaseReference& reference = request.reference;
    if (reference.isReadOnly) throw SaveError(SaveErrorCode::databaseIsReadOnly);
    BackgroundTask task(env, "DatabaseSaving");

    const auto location = env.resolveLocation(reference);
    if (!location) throw SaveError(SaveErrorCode::databaseLocationUnavailable);
    // Bookmarks on this system need no access grant, so usesSecurityScope asks for nothing.

    Bytes current = env.readData(location->url);
    const Bytes currentDigest = sha512(current);
    if (!savesteps::isOpenedVersion(currentDigest, request.expectedSHA512, request.alternateSHA512))
        return SaveResult::conflict({currentDigest, std::move(current)});
    // A file that is not KDBX 4 is refused by its header alone, before any backup is written.
    if (!isKDBX4(current)) (void)savesteps::headerOver(current, request.compositeKey.bytes(), request.policy, env);

    // The write starts from the plain outer header. The inner header lies behind the old
    // file's key derivation: that runs beside the backup and the write, on the file's first
    // blocks, so that the whole old file is let go of before the new one is made.
    const KDBXParser::Header outer = KDBXParser::readKDBX4OuterHeader(current);
    const Bytes start(current.begin(),
                      current.begin() + static_cast<std::ptrdiff_t>(
                                            KDBXParser::kdbx4PrefixLength(current, headerPayloadPrefix)));
    const bool startIsWhole = start.size() == current.size();
    OldHeaderRead oldHeader(beside([&]() -> KDBXParser::Header {
        try {
            return savesteps::headerOver(start, request.compositeKey.bytes(), request.policy, env);
        } catch (const KDBXParser::ParseError& error) {
            // Only running out of the first blocks sends it to the whole file.
            if (startIsWhole || error.code() != KDBXParser::ParseErrorCode::truncatedFile) throw;
        }
        // An inner header past the first blocks (large attachments): the whole file again,
        // while it is still the version checked.
        Bytes again = env.readData(location->url);
        if (sha512(again) != currentDigest) throw ChangedMeanwhile{std::move(again)};
        return savesteps::headerOver(again, request.compositeKey.bytes(), request.policy, env);
    }));
    const WrittenBackup backup = savesteps::backupPlace(reference, env);
    const std::function<void()> finishBackup = env.beginBackup(current, backup.file);
    // From here on a save that fails before its new file is whole removes the backup it added.
    Bytes().swap(current);
    // Its pages would stay with this thread while the writer's threads take new ones.
    releaseFreeHeapPages();
    // The backup's flush and rename run beside the writing; the file is replaced only after.
    std::future<void> backupDone = beside(finishBackup);
    const ByteView writeKey =
        request.newCompositeKey ? request.newCompositeKey->bytes() : request.compositeKey.bytes();
    const LocalDatabaseSaver::OldHeader takeOldHeader = [&oldHeader] { return oldHeader.take(); };
    crypto::Hasher newDigest(crypto::HashKind::sha512);
    bool made = false;
    ReplaceOutcome outcome;
    try {
        outcome = env.replaceFileWriting(
            [&](const Sink& out) {
                // A master-key change is proven to open before anything is replaced.
                Bytes whole;
                env.writeDraft(request.draft, writeKey, outer, takeOldHeader, request.policy, [&](ByteView piece) {
                    newDigest.update(piece);
                    if (request.newCompositeKey) whole.insert(whole.end(), piece.begin(), piece.end());
                    out(piece);
                });
                if (request.newCompositeKey) savesteps::proveOpens(whole, writeKey, request.policy, env);
                backupDone.get();
                made = true;
            },
            location->url, {currentDigest});
    } catch (...) {
        // The backup's failure first, then the old file's, as when both came before the
        // write; and no backup is dropped while it may still be put in place.
        const std::exception_ptr backupError = settle(backupDone);
        if (!made) dropBackup(backup, env);
        if (backupError) std::rethrow_exception(backupError);
        try {
            oldHeader.throwIfFailed();
        } catch (ChangedMeanwhile& changed) {
            return conflictWith(std::move(changed.current));
        }
        throw;
    }
    if (!outcome.replaced()) {
        (void)settle(backupDone);
        dropBackup(backup, env);
        return conflictWith(std::move(*outcome.current));
    }
    const Bytes newSHA512 = newDigest.finish();

    const Path copy = copyLocation(reference);
    if (storage::resolvedStandardPath(location->url).string() != storage::resolvedStandardPath(copy).string()) {
        // Copied from the page cache in pieces: the new file is never held whole.
        try {
            env.cacheSavedFile(location->url, newSHA512, reference);
        } catch (const std::exception&) {
        }
    }
    pruneKeeping(backup, reference, env);
    return SaveResult::saved(newSHA512);
}

LocalDatabaseSaver::PendingChangeResult LocalDatabaseSaver::applyLocalPendingChange(ByteView payload,
                                                                                   ByteView baseSHA512,
                                                                                   const DatabaseReference& reference,
                                                                                   const Environment& env) {
    const auto location = env.resolveLocation(reference);
    if (!location) throw SaveError(SaveErrorCode::databaseLocationUnavailable);

    const Bytes current = env.readData(location->url);
    const Bytes currentDigest = sha512(current);
    const Bytes payloadDigest = sha512(payload);
    const auto outcomeFor = [&](const Bytes& digest) {
        if (digest == payloadDigest) return PendingChangeResult::alreadyApplied;
        return PendingChangeResult::conflict;
    };
    if (currentDigest == payloadDigest || !std::equal(currentDigest.begin(), currentDigest.end(), baseSHA512.begin(),
                                                      baseSHA512.end()))
        return outcomeFor(currentDigest);

    const WrittenBackup backup = savesteps::writeBackup(current, reference, env);
    auto outcome = env.replaceFileAtomically(payload, location->url, {currentDigest});
    if (!outcome.replaced()) {
        dropBackup(backup, env);
        return outcomeFor(sha512(*outcome.current));
    }
    pruneKeeping(backup, reference, env);
    return PendingChangeResult::applied;
}

}  // namespace tessaly
