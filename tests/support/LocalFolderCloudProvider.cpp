/*
 * Serves listing, download, metadata, upload and create from a local folder, with failures and
 * delays a test can plant. Each operation runs the same road: begin counts the call, takes a
 * queued fault, waits at its gate or throws, then checks the token and the account; the folder is
 * read or written under filesMutex_; after throws a fault kept for the end. stateMutex_ guards the
 * switches, faults, counts and accounts, and may be taken while filesMutex_ is held, never the
 * other way round. Gates are waited at with neither lock held, so a test can go on using the
 * provider meanwhile.
 */
#include "support/LocalFolderCloudProvider.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/AtomicFile.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"

using namespace tessaly;

namespace testsupport {
namespace {

constexpr std::size_t maxFileSize = std::size_t{1} << 30;

// None when stat fails. A listing then leaves the date empty, while metadataLocked puts the
// current time in its place.
std::optional<Date> modificationDate(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    return Date::fromUnixSeconds(static_cast<double>(info.st_mtim.tv_sec) +
                                 static_cast<double>(info.st_mtim.tv_nsec) / 1e9);
}

std::string hex(ByteView bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// "/Team/db.kdbx" gives "db.kdbx". Without a slash, npos + 1 wraps to 0 and the whole text comes
// back.
std::string lastComponent(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The handler may be empty. Operations report once, at the end, with no steps in between.
void reportDone(const CloudProvider::ProgressHandler& progress) {
    if (progress) progress(1.0);
}

}  // namespace

void Gate::open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
}

bool Gate::isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

int Gate::arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

// Arrivals are never reset, so count is a total since the gate was made: to wait for a second
// caller after the first, ask for 2.
void Gate::waitForArrivals(int count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrivals_ >= count; });
}

// The arrival is counted before the gate is looked at, so waitForArrivals also sees callers that
// find it open. An open gate returns without looking at the token; begin does that afterwards.
void Gate::pass(const CancellationToken& cancel) {
    std::unique_lock lock(mutex_);
    ++arrivals_;
    changed_.notify_all();
    // The token has no way to wake us, so it is looked at between short waits.
    while (!open_) {
        if (cancel.isCancelled()) throw URLError(URLErrorCode::cancelled);
        changed_.wait_for(lock, std::chrono::milliseconds(2));
    }
}

LocalFolderCloudProvider::Fault LocalFolderCloudProvider::Fault::error(const CloudProviderError& error) {
    Fault fault;
    fault.failure = std::make_exception_ptr(error);
    return fault;
}

LocalFolderCloudProvider::Fault LocalFolderCloudProvider::Fault::network(URLErrorCode code) {
    Fault fault;
    fault.failure = std::make_exception_ptr(URLError(code));
    return fault;
}

LocalFolderCloudProvider::Fault LocalFolderCloudProvider::Fault::network(int urlErrorNumber) {
    return network(static_cast<URLErrorCode>(urlErrorNumber));
}

// With no failure set, the operation carries on as usual once the gate opens.
LocalFolderCloudProvider::Fault LocalFolderCloudProvider::Fault::hang(std::shared_ptr<Gate> gate) {
    Fault fault;
    fault.gate = std::move(gate);
    return fault;
}

// Changes a copy, so the original fault can still be injected as it was. A gate is shared by both,
// and is still waited at before the effect.
LocalFolderCloudProvider::Fault LocalFolderCloudProvider::Fault::afterTheEffect() const {
    Fault fault = *this;
    fault.afterEffect = true;
    return fault;
}

LocalFolderCloudProvider::LocalFolderCloudProvider(std::filesystem::path root, std::string id)
    : root_(std::move(root)), id_(std::move(id)) {
    std::filesystem::create_directories(root_);
}

void LocalFolderCloudProvider::setReportsRevisions(bool on) {
    std::lock_guard lock(stateMutex_);
    reportsRevisions_ = on;
}

void LocalFolderCloudProvider::setReportsContentHash(bool on) {
    std::lock_guard lock(stateMutex_);
    reportsContentHash_ = on;
}

void LocalFolderCloudProvider::setMetadataProbeTransfersContent(bool on) {
    std::lock_guard lock(stateMutex_);
    probeTransfersContent_ = on;
}

bool LocalFolderCloudProvider::metadataProbeTransfersContent() const {
    std::lock_guard lock(stateMutex_);
    return probeTransfersContent_;
}

// Only a positive count runs down. A fault queued with always stays at the front, so those behind
// it are not reached until clearFaults.
void LocalFolderCloudProvider::inject(Operation operation, Fault fault, int times) {
    std::lock_guard lock(stateMutex_);
    faults_[operation].push_back({std::move(fault), times});
}

// A call that already took its fault holds its own copy and still meets it.
void LocalFolderCloudProvider::clearFaults() {
    std::lock_guard lock(stateMutex_);
    faults_.clear();
}

int LocalFolderCloudProvider::calls(Operation operation) const {
    std::lock_guard lock(stateMutex_);
    auto found = calls_.find(operation);
    return found == calls_.end() ? 0 : found->second;
}

void LocalFolderCloudProvider::addAccount(const std::string& accountId) {
    std::lock_guard lock(stateMutex_);
    accounts_.insert(accountId);
}

// addAccount takes stateMutex_ itself, so the lock must not be held here: the mutex is not
// recursive.
CloudAccount LocalFolderCloudProvider::authenticate() {
    addAccount(defaultAccountId);
    return CloudAccount{defaultAccountId, "Local Folder", id_};
}

bool LocalFolderCloudProvider::hasCredential(const std::string& accountId) const {
    std::lock_guard lock(stateMutex_);
    return accounts_.contains(accountId);
}

bool LocalFolderCloudProvider::signOut(const std::string& accountId) {
    std::lock_guard lock(stateMutex_);
    accounts_.erase(accountId);
    return true;
}

// Gives one spelling per file: "Team//db.kdbx/" becomes "/Team/db.kdbx", and an empty path becomes
// "/". Refusing "." and ".." keeps a path from climbing out of root_ by its parts.
std::string LocalFolderCloudProvider::normalized(const std::string& remotePath) const {
    std::string out;
    std::size_t start = 0;
    while (start <= remotePath.size()) {
        auto end = remotePath.find('/', start);
        if (end == std::string::npos) end = remotePath.size();
        std::string part = remotePath.substr(start, end - start);
        if (part == "." || part == "..") throw CloudProviderError(CloudProviderErrorCode::invalidName);
        if (!part.empty()) out += "/" + part;
        start = end + 1;
    }
    return out.empty() ? "/" : out;
}

std::filesystem::path LocalFolderCloudProvider::localPath(const std::string& fileId) const {
    std::string path = normalized(fileId);
    // The leading slash has to go: joining root_ with an absolute path would drop root_ and name a
    // file at the top of the real file system.
    return path == "/" ? root_ : root_ / path.substr(1);
}

// Depends on the content alone, so writing the same bytes again keeps the revision, and putting
// old bytes back brings the old revision back.
std::string LocalFolderCloudProvider::revisionOf(ByteView bytes) { return hex(crypto::sha256(bytes)); }

void LocalFolderCloudProvider::putRemote(const std::string& fileId, ByteView bytes) {
    std::lock_guard lock(filesMutex_);
    writeDownloadedFile(localPath(fileId), bytes);
}

std::optional<Bytes> LocalFolderCloudProvider::remoteBytes(const std::string& fileId) const {
    std::lock_guard lock(filesMutex_);
    return readWholeFile(localPath(fileId), maxFileSize);
}

void LocalFolderCloudProvider::setRemoteModifiedDate(const std::string& fileId, Date date) {
    std::lock_guard lock(filesMutex_);
    double unix = date.unixSeconds();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(unix);
    // The fraction becomes nanoseconds: 1700.25 gives 1700 seconds and 250000000 ns. Entry 0 is
    // the access time and entry 1 the modification time; both get the same value.
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((unix - static_cast<double>(times[0].tv_sec)) * 1e9);
    ::utimensat(AT_FDCWD, localPath(fileId).c_str(), times, 0);
}

std::optional<LocalFolderCloudProvider::Fault> LocalFolderCloudProvider::begin(Operation operation,
                                                                              const std::string& accountId,
                                                                              const CancellationToken& cancel) {
    std::optional<Fault> fault;
    {
        // Held only while the fault is picked. Keeping it through the gate would block the test's
        // own calls to inject or calls, and hasCredential below locks it again.
        std::lock_guard lock(stateMutex_);
        ++calls_[operation];
        auto& queue = faults_[operation];
        if (!queue.empty()) {
            // Copied before the count runs down, since pop_front destroys the entry. With times 2
            // the first call leaves 1, and the second reaches 0 and removes it.
            fault = queue.front().fault;
            if (queue.front().remaining > 0 && --queue.front().remaining == 0) queue.pop_front();
        }
    }
    // The fault comes first: it stands for a server that cannot be reached or answers oddly.
    before(fault, cancel);
    // Looked at after the gate, so a token cancelled during the wait stops the operation before it
    // touches the folder.
    if (cancel.isCancelled()) throw URLError(URLErrorCode::cancelled);
    if (!hasCredential(accountId)) throw CloudProviderError(CloudProviderErrorCode::notAuthenticated);
    return fault;
}

void LocalFolderCloudProvider::before(const std::optional<Fault>& fault, const CancellationToken& cancel) {
    if (!fault) return;
    if (fault->gate) fault->gate->pass(cancel);
    if (fault->failure && !fault->afterEffect) std::rethrow_exception(fault->failure);
}

// Must come after the folder work, so that the write stays although the caller sees a failure. An
// operation that throws earlier, on a conflict for instance, reports that error instead.
void LocalFolderCloudProvider::after(const std::optional<Fault>& fault) {
    if (fault && fault->failure && fault->afterEffect) std::rethrow_exception(fault->failure);
}

// The caller holds filesMutex_, so that content and date belong to the same state of the file. Rev
// and contentHash stay unset when their switches are off.
CloudFileMetadata LocalFolderCloudProvider::metadataLocked(const std::filesystem::path& file, ByteView content) const {
    CloudFileMetadata metadata;
    metadata.modifiedDate = modificationDate(file).value_or(Date::now());
    metadata.size = static_cast<std::int64_t>(content.size());
    std::lock_guard lock(stateMutex_);
    if (reportsRevisions_) metadata.rev = revisionOf(content);
    if (reportsContentHash_) metadata.contentHash = revisionOf(content);
    return metadata;
}

std::vector<CloudFile> LocalFolderCloudProvider::listFiles(const std::string& accountId,
                                                           const std::optional<std::string>& folderPath,
                                                           const std::optional<std::string>& query,
                                                           bool includeAllFiles, const CancellationToken& cancel) {
    auto fault = begin(Operation::listFiles, accountId, cancel);
    std::string folder = normalized(folderPath.value_or("/"));
    std::vector<CloudFile> files;
    {
        std::lock_guard lock(filesMutex_);
        auto directory = localPath(folder);
        std::error_code error;
        // The error_code form makes a missing folder fileNotFound instead of a filesystem_error.
        if (!std::filesystem::is_directory(directory, error)) throw CloudProviderError(CloudProviderErrorCode::fileNotFound);
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            CloudFile file;
            file.name = entry.path().filename().string();
            file.isFolder = entry.is_directory();
            // Lowercasing first keeps "Team.KDBX" as well. Folders pass whatever their name.
            if (!file.isFolder && !includeAllFiles && !unicode::lowercased(file.name).ends_with(".kdbx")) continue;
            file.path = folder == "/" ? "/" + file.name : folder + "/" + file.name;
            file.id = file.path;
            file.modifiedDate = modificationDate(entry.path());
            if (!file.isFolder) file.size = static_cast<std::int64_t>(entry.file_size());
            files.push_back(std::move(file));
        }
    }
    if (query) {
        // A query of blanks trims to nothing and keeps every entry. The search covers this
        // folder's entries, folders included, but does not go down into them.
        std::string needle = unicode::lowercased(unicode::trimmed(*query));
        std::erase_if(files, [&](const CloudFile& file) {
            return !needle.empty() && unicode::lowercased(file.name).find(needle) == std::string::npos;
        });
    }
    // Directory order is arbitrary: sort by name first so that equal names keep a fixed order.
    std::sort(files.begin(), files.end(), [](const CloudFile& a, const CloudFile& b) { return a.name < b.name; });
    // Folders come first, then names without regard to case. Stability matters for names that
    // compare equal: "A.kdbx" stays before "a.kdbx", as the byte order above left them.
    std::stable_sort(files.begin(), files.end(), [](const CloudFile& a, const CloudFile& b) {
        if (a.isFolder != b.isFolder) return a.isFolder;
        return unicode::localizedCaseInsensitiveCompare(a.name, b.name) < 0;
    });
    after(fault);
    return files;
}

CloudFileMetadata LocalFolderCloudProvider::download(const std::string& accountId, const std::string& fileId,
                                                     const std::filesystem::path& destination,
                                                     const ProgressHandler& progress, const CancellationToken& cancel) {
    auto fault = begin(Operation::download, accountId, cancel);
    Bytes content;
    CloudFileMetadata metadata;
    {
        std::lock_guard lock(filesMutex_);
        auto file = localPath(fileId);
        auto read = readWholeFile(file, maxFileSize);
        if (!read) throw CloudProviderError(CloudProviderErrorCode::fileNotFound);
        content = std::move(*read);
        metadata = metadataLocked(file, content);
    }
    // The destination is the caller's file, not part of the server folder, so it is written after
    // the lock is let go. It is already in place when an afterEffect failure is thrown.
    writeDownloadedFile(destination, content);
    reportDone(progress);
    after(fault);
    return metadata;
}

CloudFileMetadata LocalFolderCloudProvider::metadata(const std::string& accountId, const std::string& fileId,
                                                     const CancellationToken& cancel) {
    auto fault = begin(Operation::metadata, accountId, cancel);
    CloudFileMetadata metadata;
    {
        std::lock_guard lock(filesMutex_);
        auto file = localPath(fileId);
        // Even a metadata call reads the whole file, because size and revision are worked out from
        // the content.
        auto content = readWholeFile(file, maxFileSize);
        if (!content) throw CloudProviderError(CloudProviderErrorCode::fileNotFound);
        metadata = metadataLocked(file, *content);
    }
    after(fault);
    return metadata;
}

CloudFileMetadata LocalFolderCloudProvider::upload(const std::string& accountId, const std::string& fileId,
                                                   ByteView bytes, const std::optional<std::string>& expectedRev,
                                                   const ProgressHandler& progress, const CancellationToken& cancel) {
    auto fault = begin(Operation::upload, accountId, cancel);
    bool checksRevision = false;
    {
        std::lock_guard lock(stateMutex_);
        // Read in its own block before filesMutex_ is taken, which keeps the lock order. An upload
        // without an expected revision is unconditional and may create the file.
        checksRevision = reportsRevisions_ && expectedRev.has_value();
    }
    CloudFileMetadata metadata;
    {
        std::lock_guard lock(filesMutex_);
        auto file = localPath(fileId);
        if (!std::filesystem::is_directory(file.parent_path())) {
            throw CloudProviderError(CloudProviderErrorCode::fileNotFound);
        }
        if (checksRevision) {
            auto current = readWholeFile(file, maxFileSize);
            // The file the caller knew is gone, so there is no current revision to report.
            if (!current) throw CloudProviderError::conflict(std::nullopt);
            auto currentRev = revisionOf(*current);
            // When two uploads expect the same revision and bring different new bytes, the first
            // wins and the second gets the first one's revision in its conflict.
            if (currentRev != *expectedRev) throw CloudProviderError::conflict(currentRev);
        }
        writeDownloadedFile(file, bytes);
        metadata = metadataLocked(file, bytes);
    }
    reportDone(progress);
    after(fault);
    return metadata;
}

CloudCreatedFile LocalFolderCloudProvider::createFile(const std::string& accountId, const std::string& remotePath,
                                                      ByteView bytes, const ProgressHandler& progress,
                                                      const CancellationToken& cancel) {
    auto fault = begin(Operation::createFile, accountId, cancel);
    std::string path = normalized(remotePath);
    if (path == "/") throw CloudProviderError(CloudProviderErrorCode::invalidName);
    CloudCreatedFile created;
    {
        std::lock_guard lock(filesMutex_);
        auto file = localPath(path);
        if (!std::filesystem::is_directory(file.parent_path())) {
            throw CloudProviderError(CloudProviderErrorCode::fileNotFound);
        }
        std::error_code error;
        // symlink_status does not follow links, so a dangling link also counts as taken. If the
        // status cannot be read, the type is not not_found either, and nothing is written.
        if (std::filesystem::symlink_status(file, error).type() != std::filesystem::file_type::not_found) {
            throw CloudProviderError::conflict(std::nullopt);
        }
        writeDownloadedFile(file, bytes);
        created.metadata = metadataLocked(file, bytes);
    }
    // The id is the normalized path, not the caller's spelling: "Team//new.kdbx" is returned as
    // "/Team/new.kdbx", the same id listFiles gives.
    created.file.id = path;
    created.file.path = path;
    created.file.name = lastComponent(path);
    created.file.modifiedDate = created.metadata.modifiedDate;
    created.file.size = created.metadata.size;
    reportDone(progress);
    after(fault);
    return created;
}

}  // namespace testsupport
