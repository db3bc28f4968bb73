/*
 * Serves a password database's files over FTP: connecting an account, listing, downloading,
 * reading metadata, uploading and creating. An operation on a saved account first turns its id
 * into a credential and location through resolveAccount, then hands a body to withSession, which
 * opens a logged-in session, maps errors and closes up. Revisions are hashes of the file content.
 * Writes go to a scratch name beside the target and are renamed into place, with a detour over a
 * backup file when the server refuses to rename onto an existing name. Scratch files that could
 * not be deleted are remembered under a mutex and retried when the account's next session opens.
 */
#include "Tessaly/cloud/ftp/FTPCloudProvider.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <unicode/coll.h>
#include <unicode/locid.h>

#include "Tessaly/model/HexPairs.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/AtomicFile.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/platform/net/URLError.hpp"

namespace tessaly {

namespace {

constexpr const char* reconnectMessage =
    "Reconnect by adding the FTP server again with its address, username, and password.";
constexpr const char* storeFailedMessage = "Could not securely store the FTP credentials.";

bool isSuccess(int code) { return code >= 200 && code <= 299; }

bool isReplyError(const FTPClientError& error, FTPClientErrorCode code) { return error.code() == code; }

// Folders first, then names in the user's locale ignoring case; equal names keep their order.
void sortForDisplay(std::vector<CloudFile>& files) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getDefault(), status));
    // At secondary strength letter case does not count but accents do: "Work" and "work" compare
    // equal, "resume" and "résumé" do not.
    if (U_SUCCESS(status) && collator) collator->setStrength(icu::Collator::SECONDARY);
    auto less = [&](const CloudFile& a, const CloudFile& b) {
        if (a.isFolder != b.isFolder) return a.isFolder;
        // Without a collator the order falls back to comparing case-folded strings, which still
        // ignores case but knows no locale.
        if (!collator) return unicode::caseFolded(a.name) < unicode::caseFolded(b.name);
        UErrorCode s = U_ZERO_ERROR;
        return collator->compareUTF8(a.name, b.name, s) == UCOL_LESS;
    };
    // The sort has to be the stable one, since names differing only in case compare equal and
    // would otherwise change places freely.
    std::stable_sort(files.begin(), files.end(), less);
}

// Falls back to the local clock when the server gave no entry, no stamp, or a stamp that does not
// parse, so metadata carries a date in every case.
Date dateOf(const std::optional<FTPListEntry>& entry) {
    if (entry && entry->modifiedStamp) {
        if (auto date = FTPModifyStamp::date(*entry->modifiedStamp)) return *date;
    }
    return Date::now();
}

// For download, which has streamed the content to disk and holds just its size and finished
// digest; the overload below hashes bytes still in memory.
CloudFileMetadata metadataOf(const std::optional<FTPListEntry>& entry, std::uint64_t size, std::string rev) {
    CloudFileMetadata metadata;
    metadata.modifiedDate = dateOf(entry);
    metadata.size = static_cast<std::int64_t>(size);
    metadata.rev = std::move(rev);
    return metadata;
}

CloudFileMetadata metadataOf(const std::optional<FTPListEntry>& entry, ByteView bytes) {
    return metadataOf(entry, bytes.size(), FTPCloudProvider::revision(bytes));
}

// The prefix is part of the revision, and upload compares revisions as whole strings. Changing the
// prefix or the hex case would make every revision a caller already holds look like a conflict.
std::string revisionOf(const Bytes& digest) { return "sha256:" + lowercaseHex(digest); }

// Runs a step whose failure is only noted.
template <class F>
void ignoringFailure(F&& step) noexcept {
    try {
        step();
    } catch (...) {
    }
}

}  // namespace

// MARK: Identity and accounts

FTPCloudProvider::FTPCloudProvider(Environment environment) : environment_(std::move(environment)) {
    // The clock and the token source get defaults here because scratchPath calls them unchecked.
    // The other callbacks may stay empty and are tested where they are used.
    if (!environment_.now) environment_.now = [] { return Date::now(); };
    if (!environment_.makeScratchToken) environment_.makeScratchToken = [] { return FTPScratch::randomToken(); };
}

std::shared_ptr<FTPCloudProvider> FTPCloudProvider::shared() {
    static const std::shared_ptr<FTPCloudProvider> provider = std::make_shared<FTPCloudProvider>();
    return provider;
}

bool FTPCloudProvider::registerWithRegistry() {
    return CloudProviderRegistry::install(CloudProviderKind::ftp, [] { return shared(); });
}

// There is no sign-in flow to start without a server address, user name and password, so this
// throws for every call; accounts are made by connect.
CloudAccount FTPCloudProvider::authenticate() { throw CloudProviderError::unknown(reconnectMessage); }

// Empty when no loader is set or nothing is stored for the account; resolveAccount reports an
// empty result as notAuthenticated.
std::optional<FTPCredential> FTPCloudProvider::loadCredential(std::string_view accountId) const {
    if (!environment_.loadCredential) return std::nullopt;
    auto bytes = environment_.loadCredential(accountId);
    if (!bytes) return std::nullopt;
    return FTPCredential::decodeJSON(ByteView(bytes->data(), bytes->size()));
}

bool FTPCloudProvider::hasCredential(const std::string& accountId) const { return loadCredential(accountId).has_value(); }

bool FTPCloudProvider::signOut(const std::string& accountId) {
    // With no sign-out callback there is nothing to remove, which counts as success.
    return !environment_.signOut || environment_.signOut(accountId);
}

// Tells two failures apart: no usable credential means the user must sign in again, while a
// credential whose address does not parse is a configuration error. The location is parsed from
// the stored address on each call.
FTPCloudProvider::Context FTPCloudProvider::resolveAccount(std::string_view accountId) const {
    auto credential = loadCredential(accountId);
    if (!credential) throw CloudProviderError(CloudProviderErrorCode::notAuthenticated);
    auto location = FTPServerLocation::from(credential->serverURL);
    if (!location) throw CloudProviderError(CloudProviderErrorCode::invalidConfiguration);
    return {std::move(*location), std::move(*credential)};
}

// MARK: Shared rules

std::string FTPCloudProvider::revision(ByteView bytes) { return revisionOf(crypto::sha256(bytes)); }

std::string FTPCloudProvider::scratchPath(std::string_view targetPath, FTPScratch::Kind kind) const {
    return FTPScratch::path(targetPath, kind, environment_.now(), environment_.makeScratchToken());
}

// For reads of a file that is already known to exist. A 550 then means the server will not hand it
// over, so it becomes accessDenied; left alone, mapReplyCode would report fileNotFound for it in a
// read operation. Other errors pass through unchanged.
Bytes FTPCloudProvider::retrieveContent(FTPSession& session, std::string_view path) {
    try {
        return session.retrieve(path);
    } catch (const FTPClientError& error) {
        if (isReplyError(error, FTPClientErrorCode::unexpectedReply) && error.reply()->code == 550) {
            throw FTPClientError::accessDenied(*error.reply());
        }
        throw;
    }
}

// The write flag matters for 550 alone, a code servers use both for a missing file and for a
// refused action: a read reports fileNotFound, a write permissionDenied. Codes not listed keep
// their number and text in an unknown error.
CloudProviderError FTPCloudProvider::mapReplyCode(const FTPReply& reply, bool write) {
    switch (reply.code) {
    case 421:
    case 450:
    case 451: return CloudProviderError(CloudProviderErrorCode::serviceUnavailable);
    case 425:
    case 426: return CloudProviderError(CloudProviderErrorCode::networkUnavailable);
    case 452:
    case 552: return CloudProviderError(CloudProviderErrorCode::insufficientSpace);
    case 530:
    case 532: return CloudProviderError(CloudProviderErrorCode::notAuthenticated);
    case 550:
        return CloudProviderError(write ? CloudProviderErrorCode::permissionDenied : CloudProviderErrorCode::fileNotFound);
    case 553: return CloudProviderError(CloudProviderErrorCode::invalidName);
    default: return CloudProviderError::unknown(std::to_string(reply.code) + " " + reply.joinedLines());
    }
}

// Turns what a session throws into the errors callers know. Errors already in that form come back
// as they are, so mapping twice does no harm; withSession relies on this when a body throws a
// conflict itself. Anything unrecognised, a local disk error included, ends as networkUnavailable.
std::exception_ptr FTPCloudProvider::mapError(std::exception_ptr error, bool write) {
    try {
        std::rethrow_exception(error);
    } catch (const URLError& e) {
        // A cancellation has to stay recognisable as one, or the caller would see a network
        // failure for something it asked for.
        if (e.code() == URLErrorCode::cancelled) return error;
        return std::make_exception_ptr(CloudProviderError(CloudProviderErrorCode::networkUnavailable));
    } catch (const CloudProviderError&) {
        return error;
    } catch (const FTPURLError&) {
        return error;
    } catch (const FTPClientError& e) {
        switch (e.code()) {
        case FTPClientErrorCode::unexpectedReply:
        case FTPClientErrorCode::renameRefused: return std::make_exception_ptr(mapReplyCode(*e.reply(), write));
        case FTPClientErrorCode::accessDenied:
            return std::make_exception_ptr(CloudProviderError(CloudProviderErrorCode::permissionDenied));
        case FTPClientErrorCode::malformedReply: return std::make_exception_ptr(CloudProviderError::unknown(e.text()));
        case FTPClientErrorCode::illegalArgument:
            return std::make_exception_ptr(CloudProviderError(CloudProviderErrorCode::invalidName));
        // A dropped connection and a timeout leave the switch and become networkUnavailable below.
        case FTPClientErrorCode::connectionClosed:
        case FTPClientErrorCode::timedOut: break;
        }
        return std::make_exception_ptr(CloudProviderError(CloudProviderErrorCode::networkUnavailable));
    } catch (...) {
        return std::make_exception_ptr(CloudProviderError(CloudProviderErrorCode::networkUnavailable));
    }
}

// MARK: Sessions

FTPClient FTPCloudProvider::clientFor(const CancellationToken& cancel,
                                      std::shared_ptr<std::atomic<bool>> expired) const {
    // Works on a copy, so the cancellation installed here belongs to one operation and the shared
    // environment client stays without it.
    FTPClient client = environment_.client;
    std::function<double()> uptime = environment_.uptime;
    if (!uptime) {
        uptime = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
    }
    // The deadline is fixed once and covers the whole operation, login and all transfers together.
    // With an uptime of 100 and a limit of 60, steps stop from 160 on, however recently data
    // arrived. The default uptime is a steady clock, so setting the system time does not move it.
    const double deadline = uptime() + environment_.operationTimeLimit;
    client.cancellation = std::make_shared<net::Cancellation>([cancel, uptime, deadline, expired] {
        // The caller's cancellation is asked first, so the expired flag is not raised by a check
        // that already finds the operation cancelled.
        if (cancel.isCancelled()) return true;
        if (uptime() < deadline) return false;
        if (expired) expired->store(true);
        return true;
    });
    return client;
}

// Returns a session that is already logged in, or throws an error that has been through mapError.
std::unique_ptr<FTPSession> FTPCloudProvider::openSession(const FTPClient& client, const Context& context,
                                                          bool write) const {
    std::unique_ptr<FTPSession> session;
    try {
        session = FTPSession::open(client, context.location.host, context.location.port);
        session->login(context.credential.username,
                       std::string_view(context.credential.password.data(), context.credential.password.size()));
    } catch (...) {
        // The session is null when the connection itself failed; it exists but must be closed when
        // the login was refused.
        if (session) session->close();
        std::rethrow_exception(mapError(std::current_exception(), write));
    }
    return session;
}

// Runs the body on a fresh session and returns the body's result, which therefore cannot be void.
// The order is open, delete remembered scratch files, body, quit; any failure in the body closes
// the session without the polite quit and is mapped before it is rethrown.
template <class Body>
auto FTPCloudProvider::withSession(const Context& context, bool write, const CancellationToken& cancel,
                                   Body&& body) const {
    // Shared with the client's cancellation check, which sets it when the deadline passes. It is
    // how a timeout is told from a cancellation, as both stop the session in the same way.
    auto expired = std::make_shared<std::atomic<bool>>(false);
    // Past the operation's time the steps end as cancelled; the caller learns it timed out.
    const auto timedOutOr = [&](std::exception_ptr error) {
        // If the caller cancelled as well, the cancellation wins and the error stays as it was.
        if (expired->load() && !cancel.isCancelled())
            return mapError(std::make_exception_ptr(FTPClientError::timedOut()), write);
        return error;
    };
    std::unique_ptr<FTPSession> session;
    try {
        session = openSession(clientFor(cancel, expired), context, write);
    } catch (...) {
        std::rethrow_exception(timedOutOr(std::current_exception()));
    }
    // Stands outside the try block, which works because it is noexcept: failing to tidy up old
    // files must not fail the operation that follows. Read operations do this cleanup too.
    removeRememberedScratch(*session, context);
    try {
        auto result = body(*session);
        session->quit();
        return result;
    } catch (...) {
        session->close();
        std::rethrow_exception(timedOutOr(mapError(std::current_exception(), write)));
    }
}

// MARK: Connect

CloudAccount FTPCloudProvider::connect(const FTPConnectionConfiguration& configuration) {
    // Nothing is saved until a real login and a change into the base folder have succeeded, so a
    // wrong password or folder leaves no account behind.
    std::string url = FTPConnectionConfiguration::normalizedServerURL(configuration.serverURL,
                                                                      configuration.allowsUnencryptedFTP);
    auto location = FTPServerLocation::from(url);
    if (!location) throw FTPURLError(FTPURLErrorCode::malformed);
    Context context{*location, FTPCredential{url, configuration.username, configuration.password}};
    withSession(context, false, {}, [&](FTPSession& session) {
        session.changeDirectory(context.location.basePath);
        // The value is a dummy, there because withSession stores and returns a result.
        return 0;
    });

    std::string accountId = FTPConnectionConfiguration::accountID(url, configuration.username);
    SecureString json = context.credential.encodedJSON();
    // A missing save callback counts as a failure here, unlike in signOut: an account without its
    // stored credential could not be opened again. For the same reason the account is announced
    // only after the credential is saved.
    bool stored = environment_.saveCredential &&
                  environment_.saveCredential(ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()),
                                              accountId);
    if (!stored) throw CloudProviderError::unknown(storeFailedMessage);
    CloudAccount account{accountId, FTPConnectionConfiguration::displayName(url, configuration.username),
                         std::string(providerID)};
    if (environment_.upsertAccount) environment_.upsertAccount(account);
    return account;
}

// MARK: Reading

std::optional<CloudFile> FTPCloudProvider::makeCloudFile(const FTPListEntry& entry, std::string_view providerFolder,
                                                         bool includeAllFiles) const {
    // Scratch files of uploads and backups sit beside the real ones and must not be offered as
    // databases.
    if (FTPScratch::parse(entry.name)) return std::nullopt;
    // A listing names entries of this folder only: a name with a slash or a NUL, or a step
    // up, would become an id that reaches elsewhere.
    if (entry.name.empty() || entry.name == "." || entry.name == ".." ||
        entry.name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return std::nullopt;
    // Folders pass whatever their name, since they are needed for browsing. The suffix test
    // ignores case: "Vault.KDBX" is listed, "notes.txt" only with includeAllFiles.
    if (!entry.isFolder && !includeAllFiles && !unicode::lowercased(entry.name).ends_with(".kdbx")) return std::nullopt;
    // The root already ends in a slash: "/" gives "/a.kdbx", while "/docs" gives "/docs/a.kdbx".
    // The result leaves out the server's base path, which is added again when the id is used.
    std::string path = providerFolder == "/" ? "/" + entry.name : std::string(providerFolder) + "/" + entry.name;
    CloudFile file;
    file.id = path;
    file.name = entry.name;
    file.path = path;
    file.isFolder = entry.isFolder;
    if (entry.modifiedStamp) file.modifiedDate = FTPModifyStamp::date(*entry.modifiedStamp);
    file.size = entry.size;
    return file;
}

std::vector<CloudFile> FTPCloudProvider::listFiles(const std::string& accountId,
                                                   const std::optional<std::string>& folderPath,
                                                   const std::optional<std::string>& query, bool includeAllFiles,
                                                   const CancellationToken& cancel) {
    Context context = resolveAccount(accountId);
    // Two forms of the folder are kept apart: the provider path, from which ids are built, and the
    // remote path with the base path applied, which is what the server sees. Mixing them would
    // apply the base path twice.
    std::string providerFolder = FTPPath::normalized(folderPath.value_or("/"));
    std::string remoteFolder = FTPPath::resolved(context.location.basePath, providerFolder);
    auto entries = withSession(context, false, cancel, [&](FTPSession& session) {
        session.changeDirectory(remoteFolder);
        return session.list("", false).entries;
    });
    std::vector<CloudFile> files;
    for (const auto& entry : entries) {
        if (auto file = makeCloudFile(entry, providerFolder, includeAllFiles)) files.push_back(std::move(*file));
    }
    if (query) {
        std::string needle = unicode::lowercased(unicode::trimmed(*query));
        // A query of nothing but blanks filters nothing. Otherwise " Work " becomes "work" and
        // keeps "Homework.kdbx" as well as "Work.kdbx".
        if (!needle.empty()) {
            std::erase_if(files, [&](const CloudFile& f) {
                return unicode::lowercased(f.name).find(needle) == std::string::npos;
            });
        }
    }
    sortForDisplay(files);
    return files;
}

CloudFileMetadata FTPCloudProvider::download(const std::string& accountId, const std::string& fileId,
                                             const std::filesystem::path& destination, const ProgressHandler& progress,
                                             const CancellationToken& cancel) {
    Context context = resolveAccount(accountId);
    std::string remote = FTPPath::resolved(context.location.basePath, fileId);
    // The data connection goes straight into a scratch file beside the destination, hashed
    // on the way, and replaces the destination only once the server has confirmed the
    // transfer: a failed download leaves the old file as it was.
    std::optional<AtomicFileWriter> writer;
    // Keeps a local write error aside, because withSession would map it to networkUnavailable and
    // hide, for instance, a full disk. Every step on the writer goes through the wrapper below.
    std::exception_ptr writeFailure;
    auto writing = [&](auto&& step) {
        try {
            step();
        } catch (...) {
            writeFailure = std::current_exception();
            throw;
        }
    };
    crypto::Hasher hasher(crypto::HashKind::sha256);
    CloudFileMetadata metadata;
    try {
        metadata = withSession(context, false, cancel, [&](FTPSession& session) {
            // The writer is created inside the session body, so a failed connection or login does
            // not touch the disk.
            writing([&] { writer.emplace(destination, true); });
            session.retrieve(remote, [&](ByteView piece) {
                writing([&] { writer->append(piece); });
                hasher.update(piece);
            });
            writing([&] { writer->commit(); });
            std::optional<FTPListEntry> entry;
            // Asked for after the commit and just for the modification date. The file is already
            // in place, so a failure here costs the date and not the download.
            ignoringFailure([&] { entry = session.facts(remote); });
            return metadataOf(entry, writer->size(), revisionOf(hasher.finish()));
        });
    } catch (...) {
        // No local failure was noted, so the error came from the session and is already mapped.
        if (!writeFailure) throw;
        try {
            std::rethrow_exception(writeFailure);
        } catch (const std::system_error& error) {
            // Adds the destination path to system errors. Other exceptions from the writer leave
            // as they are.
            throw std::filesystem::filesystem_error(error.what(), destination, error.code());
        }
    }
    // Progress is reported once, on completion; a failed transfer reports none.
    if (progress) progress(1.0);
    return metadata;
}

// Reads the whole file, because the revision is a hash of the content and the server's listing
// does not supply it. A call therefore costs as much traffic as a download.
CloudFileMetadata FTPCloudProvider::metadata(const std::string& accountId, const std::string& fileId,
                                             const CancellationToken& cancel) {
    Context context = resolveAccount(accountId);
    std::string remote = FTPPath::resolved(context.location.basePath, fileId);
    return withSession(context, false, cancel, [&](FTPSession& session) {
        auto entry = session.facts(remote);
        // A folder at this path is reported as missing, since callers ask about a file.
        if (!entry || entry->isFolder) throw CloudProviderError(CloudProviderErrorCode::fileNotFound);
        Bytes content = retrieveContent(session, remote);
        return metadataOf(entry, content);
    });
}

// MARK: Writing

namespace {

// Identifies an account for the remembered scratch files and swept folders. The password is left
// out, so files remembered before a password change are still found after it.
std::string abandonedKey(const FTPCloudProvider::Context& context) {
    return context.credential.serverURL + '\n' + context.credential.username;
}

}  // namespace

// Must not throw, as it runs inside catch blocks whose own error has to reach the caller. When the
// delete fails or the connection is already dead, the path is remembered for the next session of
// this account.
void FTPCloudProvider::removeScratch(FTPSession& session, const Context& context,
                                     const std::string& scratch) const noexcept {
    bool removed = false;
    ignoringFailure([&] {
        const int code = session.command("DELE", scratch).code;
        removed = isSuccess(code) || code == 550;  // gone, or never written
    });
    if (removed) return;
    ignoringFailure([&] {
        std::lock_guard lock(abandonedMutex_);
        abandonedScratch_[abandonedKey(context)].insert(scratch);
    });
}

// Takes the whole set out under the lock and talks to the server after releasing it. removeScratch
// needs the same lock to put back a path that fails again, and a slow server would otherwise hold
// up other operations.
void FTPCloudProvider::removeRememberedScratch(FTPSession& session, const Context& context) const noexcept {
    std::set<std::string> pending;
    ignoringFailure([&] {
        std::lock_guard lock(abandonedMutex_);
        auto it = abandonedScratch_.find(abandonedKey(context));
        if (it == abandonedScratch_.end()) return;
        pending = std::move(it->second);
        abandonedScratch_.erase(it);
    });
    for (const auto& scratch : pending) removeScratch(session, context, scratch);
}

// Builds the answer after a successful rename and uses the occasion to sweep old scratch files
// from the target's folder. Failing to read the entry is ignored, since the new content is already
// in place.
CloudFileMetadata FTPCloudProvider::writtenMetadata(FTPSession& session, const Context& context,
                                                    std::string_view target, ByteView bytes) const {
    std::optional<FTPListEntry> entry;
    ignoringFailure([&] { entry = session.facts(target); });
    // The server stamped the target a moment ago: that is its own "now", against which the
    // ages of the other scratch files are judged. Without it no age is known and none goes.
    const auto serverNow = entry && entry->modifiedStamp ? FTPModifyStamp::date(*entry->modifiedStamp) : std::nullopt;
    if (serverNow) {
        bool firstWrite = false;
        ignoringFailure([&] {
            std::lock_guard lock(abandonedMutex_);
            // The insert succeeds once per account and folder in this provider's lifetime, so the
            // first write there uses abandonedAfterSeconds and later ones staleAfterSeconds. If
            // the bookkeeping throws, the sweep goes ahead as for a later write.
            firstWrite = sweptFolders_.insert(abandonedKey(context) + '\n' + FTPPath::parent(target)).second;
        });
        FTPScratch::removeStale(session, target, *serverNow,
                                firstWrite ? FTPScratch::abandonedAfterSeconds : FTPScratch::staleAfterSeconds);
    }
    return metadataOf(entry, bytes);
}

// The bytes are stored under the scratch name before the revision check, which keeps the time
// between check and rename short and leaves the target untouched if the transfer breaks off.
// Without an expected revision the target is replaced whatever it holds.
CloudFileMetadata FTPCloudProvider::upload(const std::string& accountId, const std::string& fileId, ByteView bytes,
                                           const std::optional<std::string>& expectedRev,
                                           const ProgressHandler& progress, const CancellationToken& cancel) {
    Context context = resolveAccount(accountId);
    std::string target = FTPPath::resolved(context.location.basePath, fileId);
    std::string uploadScratch = scratchPath(target, FTPScratch::Kind::upload);
    std::string backupScratch = scratchPath(target, FTPScratch::Kind::backup);

    auto metadata = withSession(context, true, cancel, [&](FTPSession& session) {
        try {
            session.store(uploadScratch, bytes);
            if (expectedRev) {
                auto entry = session.facts(target);
                // The caller expected a certain content, so a target that has vanished or become a
                // folder is a conflict, with no current revision to report.
                if (!entry || entry->isFolder) throw CloudProviderError::conflict(std::nullopt);
                std::string current = revision(retrieveContent(session, target));
                if (current != *expectedRev) throw CloudProviderError::conflict(current);
            }
            try {
                // Servers that replace an existing file on rename are done after this one step.
                // Only an outright refusal leads to the backup road; after any other error the
                // state of the server is unknown and the upload fails.
                session.rename(uploadScratch, target);
            } catch (const FTPClientError& error) {
                if (!isReplyError(error, FTPClientErrorCode::renameRefused)) throw;
                backupRoad(session, context, target, uploadScratch, backupScratch, expectedRev);
            }
        } catch (...) {
            // Also reached after a recovery that has deleted the file itself; the server's 550
            // then counts as removed.
            removeScratch(session, context, uploadScratch);
            throw;
        }
        return writtenMetadata(session, context, target, bytes);
    });
    if (progress) progress(1.0);
    return metadata;
}

// The server will not rename onto an existing name: move the current file aside, put the new
// one in its place, then drop the old one. Whatever fails on the way puts the old file back.
void FTPCloudProvider::backupRoad(FTPSession& session, const Context& context, std::string_view target,
                                  std::string_view uploadScratch, std::string_view backupScratch,
                                  const std::optional<std::string>& expectedRev) const {
    try {
        // An error here does not prove that the file stayed put, as the reply may have been lost
        // after the server did the move. recoverTarget therefore looks at the target before it
        // acts.
        session.rename(target, backupScratch);
    } catch (...) {
        recoverTarget(session, context, target, uploadScratch, backupScratch);
        throw;
    }
    try {
        if (expectedRev) {
            // The file may have changed between the check and the move.
            std::string current = revision(retrieveContent(session, backupScratch));
            // The moved file is compared, since it is the one about to be dropped. On a conflict
            // the catch below puts it back under its own name.
            if (current != *expectedRev) throw CloudProviderError::conflict(current);
        }
        session.rename(uploadScratch, target);
    } catch (...) {
        recoverTarget(session, context, target, uploadScratch, backupScratch);
        throw;
    }
    // The new file is in place by now, so a backup that cannot be deleted does not fail the
    // upload; a second attempt is made on a new connection.
    bool deleted = false;
    ignoringFailure([&] { deleted = isSuccess(session.command("DELE", backupScratch).code); });
    if (!deleted) deleteBackupOnFreshSession(context, backupScratch);
}

// Puts the backup back if nothing is at the target. When the session can no longer answer, for
// instance because it was cancelled, the same work is done over a new connection. The callers
// rethrow their original error afterwards.
void FTPCloudProvider::recoverTarget(FTPSession& session, const Context& context, std::string_view target,
                                     std::string_view uploadScratch, std::string_view backupScratch) const {
    std::optional<FTPListEntry> entry;
    try {
        entry = session.facts(target);
    } catch (...) {
        restoreOnFreshSession(context, target, uploadScratch, backupScratch);
        return;
    }
    if (entry) return;  // something is at the target: the moved-aside file stays as it is
    try {
        session.rename(backupScratch, target);
    } catch (...) {
        restoreOnFreshSession(context, target, uploadScratch, backupScratch);
    }
}

// Recovery runs on a connection of its own that the caller's cancellation does not reach:
// a cancelled upload must still put the old file back.
void FTPCloudProvider::deleteBackupOnFreshSession(const Context& context, std::string_view backupScratch) const noexcept {
    ignoringFailure([&] {
        // Uses the environment's client as it is, not one from clientFor, so the operation's
        // deadline does not apply here either.
        auto session = openSession(environment_.client, context, true);
        if (!isSuccess(session->command("DELE", backupScratch).code)) return;
        session->quit();
    });
}

void FTPCloudProvider::restoreOnFreshSession(const Context& context, std::string_view target,
                                             std::string_view uploadScratch,
                                             std::string_view backupScratch) const noexcept {
    ignoringFailure([&] {
        auto session = openSession(environment_.client, context, true);
        // Looks again, because a rename sent on the old connection may have taken effect although
        // its reply was lost. If the check itself throws, neither the rename nor the delete below
        // is tried.
        if (!session->facts(target)) session->rename(backupScratch, target);
        // Wrapped on its own, so that a failed delete still lets the session quit properly.
        ignoringFailure([&] { session->command("DELE", uploadScratch); });
        session->quit();
    });
}

// Creates a file that must not exist yet, so there is no backup road: a refused rename is simply
// an error.
CloudCreatedFile FTPCloudProvider::createFile(const std::string& accountId, const std::string& remotePath,
                                              ByteView bytes, const ProgressHandler& progress,
                                              const CancellationToken& cancel) {
    Context context = resolveAccount(accountId);
    std::string path = FTPPath::normalized(remotePath);
    std::string target = FTPPath::resolved(context.location.basePath, path);
    std::string uploadScratch = scratchPath(target, FTPScratch::Kind::upload);

    auto metadata = withSession(context, true, cancel, [&](FTPSession& session) {
        // Checked before the transfer to spare sending the bytes in vain. It stands outside the
        // try block because no scratch file exists yet.
        if (session.facts(target)) throw CloudProviderError::conflict(std::nullopt);
        try {
            session.store(uploadScratch, bytes);
            // Someone may have created it while the bytes were on their way.
            if (session.facts(target)) throw CloudProviderError::conflict(std::nullopt);
            session.rename(uploadScratch, target);
        } catch (...) {
            removeScratch(session, context, uploadScratch);
            throw;
        }
        return writtenMetadata(session, context, target, bytes);
    });
    if (progress) progress(1.0);
    CloudFile file;
    // The id is the provider path, as in a listing, and not the remote target; later calls apply
    // the base path to it again.
    file.id = path;
    file.name = FTPPath::lastComponent(path);
    file.path = path;
    file.isFolder = false;
    file.modifiedDate = metadata.modifiedDate;
    file.size = metadata.size;
    return {std::move(file), std::move(metadata)};
}

}  // namespace tessaly
