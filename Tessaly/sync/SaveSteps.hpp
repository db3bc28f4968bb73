#pragma once

// The steps both save roads share, written once over either saver's Environment. They are
// given what they need, so they know neither saver.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "Tessaly/editing/DatabaseDraft.hpp"
#include "Tessaly/kdbx/KDBXHeader.hpp"
#include "Tessaly/kdbx/KeyDerivation.hpp"
#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/storage/DatabaseReference.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"
#include "Tessaly/sync/SaveResult.hpp"

namespace tessaly::savesteps {

inline Bytes sha512(ByteView bytes) { return crypto::sha512<Bytes>(bytes); }

// Whether the digest is one of the versions the session opened.
inline bool isOpenedVersion(const Bytes& digest, const Bytes& expected, const std::optional<Bytes>& alternate) {
    return digest == expected || (alternate && digest == *alternate);
}

inline SaveResult conflictWith(Bytes other) {
    Bytes digest = sha512(other);
    return SaveResult::conflict({std::move(digest), std::move(other)});
}

template <class Env>
class BackgroundTask {
public:
    BackgroundTask(const Env& env, const std::string& name) : env_(env), handle_(env.beginBackgroundTask(name)) {}
    ~BackgroundTask() { env_.endBackgroundTask(handle_); }
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

private:
    const Env& env_;
    decltype(std::declval<const Env&>().beginBackgroundTask(std::string())) handle_;
};

// The header of the file being replaced, for writing the draft over it. A KDBX 3.1 file
// is never written over.
template <class Env>
KDBXParser::Header headerOver(ByteView current, ByteView compositeKey, const KDFExecutionPolicy& policy,
                              const Env& env) {
    KDBXParser::Header header = env.extractHeader(current, compositeKey, policy);
    if (header.formatVersion.kind() == KDBXParser::FileVersion::Kind::kdbx3_1)
        throw SaveError(SaveErrorCode::databaseIsReadOnly);
    return header;
}

// A file written under a new master key must open with it before it replaces anything.
template <class Env>
void proveOpens(ByteView file, ByteView key, const KDFExecutionPolicy& policy, const Env& env) {
    try {
        env.verifyOpens(file, key, policy);
    } catch (const std::exception&) {
        throw SaveError(SaveErrorCode::rekeyVerificationFailed);
    }
}

// What a save writes: the draft, under the key it is written with, which for a master-key
// change (`rekeyed`) is the new one.
struct DraftToWrite {
    const DatabaseDraft& draft;
    ByteView compositeKey;
    ByteView writeKey;
    bool rekeyed = false;
    const KDFExecutionPolicy& policy;
};

// Encrypts the draft with that header (under the new key for a master-key change, proven
// to open before anything is written). `replacedSize` is the old file's size, the likely
// size of the new one.
template <class Env>
Bytes encryptWith(const KDBXParser::Header& header, std::size_t replacedSize, const DraftToWrite& write,
                  const Env& env) {
    Bytes newBytes = env.encryptDraft(write.draft, write.writeKey, header, write.policy, replacedSize);
    if (write.rekeyed) proveOpens(newBytes, write.writeKey, write.policy, env);
    return newBytes;
}

template <class Env>
Bytes encryptOver(ByteView current, const DraftToWrite& write, const Env& env) {
    return encryptWith(headerOver(current, write.compositeKey, write.policy, env), current.size(), write, env);
}

// A backup this save wrote; isNew tells whether the file was not there before, so that a
// save that turns into a conflict removes only what it added.
struct WrittenBackup {
    std::filesystem::path file;
    bool isNew = false;
};

// Where this save's backup goes, its folder made.
template <class Env>
WrittenBackup backupPlace(const DatabaseReference& reference, const Env& env) {
    const auto folder = env.backupDirectoryURL(reference);
    env.createDirectory(folder);
    WrittenBackup backup{folder / backupFilename(env.now()), false};
    backup.isNew = !storage::existsNoFollow(backup.file);
    return backup;
}

template <class Env>
WrittenBackup writeBackup(ByteView current, const DatabaseReference& reference, const Env& env) {
    WrittenBackup backup = backupPlace(reference, env);
    env.writeBackup(current, backup.file);
    return backup;
}

// Old backups that cannot be pruned now are pruned by a later save.
template <class Env>
void pruneKeeping(const WrittenBackup& backup, const DatabaseReference& reference, const Env& env) {
    try {
        env.pruneBackups(reference, 5, backup.file);
    } catch (const std::exception&) {
    }
}

}  // namespace tessaly::savesteps
