#include "Tessaly/storage/FileSystem.hpp"

#include "Tessaly/platform/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "Tessaly/kdbx/KDBXHeader.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/model/HexPairs.hpp"
#include "Tessaly/platform/Base64.hpp"

namespace tessaly::storage {

namespace {

class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Whatever the user picked or put at a path: opening a FIFO must not wait for a writer,
// and a device or FIFO must not be read as a file.
// `st` receives what fstat said of the open file.
int openForReading(const fs::path& path, struct stat& st) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw FileError::fromErrno("open", path, errno);
    st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int reason = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        if (reason == EISDIR) throw FileError::fromErrno("read", path, EISDIR);
        throw FileError(FileErrorCode::system, "Could not read \"" + path.string() + "\": it is not a regular file.",
                        EINVAL);
    }
    return fd;
}

// Reads until maxBytes or the end of the file; with `whole`, a file longer than maxBytes
// fails with EFBIG. `st` is the open file's fstat.
// Reads up to `maxBytes` in pieces, retrying interrupted reads; returns how much was read.
std::size_t readPieces(int fd, const fs::path& path, std::size_t maxBytes,
                       const std::function<void(ByteView)>& consume) {
    std::uint8_t buffer[65536];
    std::size_t total = 0;
    while (total < maxBytes) {
        const std::size_t want = std::min(sizeof buffer, maxBytes - total);
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError::fromErrno("read", path, errno);
        }
        if (n == 0) break;
        consume(ByteView(buffer, static_cast<std::size_t>(n)));
        total += static_cast<std::size_t>(n);
    }
    return total;
}

Bytes readFrom(int fd, const fs::path& path, std::size_t maxBytes, const struct stat& st, bool whole = false) {
    Bytes out;
    if (whole && static_cast<std::uint64_t>(st.st_size) > maxBytes)
        throw FileError::fromErrno("read", path, EFBIG);
    if (S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(std::min<std::size_t>(maxBytes, static_cast<std::size_t>(st.st_size)));
    readPieces(fd, path, maxBytes, [&out](ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); });
    if (whole && out.size() == maxBytes) {
        std::uint8_t probe;
        ssize_t n;
        do {
            n = ::read(fd, &probe, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 0) throw FileError::fromErrno("read", path, n < 0 ? errno : EFBIG);
    }
    return out;
}

}  // namespace

FileError FileError::lockUnavailable(const fs::path& path, int errorNumber) {
    return FileError(FileErrorCode::lockUnavailable,
                     "Could not lock \"" + path.string() + "\" against changes by other programs: " + std::strerror(errorNumber),
                     errorNumber);
}

FileError FileError::fromErrno(std::string_view action, const fs::path& path, int errorNumber) {
    return FileError(FileErrorCode::system,
                     "Could not " + std::string(action) + " \"" + path.string() + "\": " + std::strerror(errorNumber),
                     errorNumber);
}

Bytes readWholeFile(const fs::path& path) {
    struct stat st;
    Fd fd(openForReading(path, st));
    return readFrom(fd.get(), path, maxReadableFileSize, st, true);
}

Bytes readFilePrefix(const fs::path& path, std::size_t maxBytes) {
    struct stat st;
    Fd fd(openForReading(path, st));
    return readFrom(fd.get(), path, maxBytes, st);
}

void readFileInPieces(const fs::path& path, const std::function<void(ByteView)>& consume) {
    struct stat st;
    Fd fd(openForReading(path, st));
    readPieces(fd.get(), path, SIZE_MAX, consume);
}

void writeFileAtomically(const fs::path& path, ByteView bytes) {
    const char* step = "write";
    if (const int failure = replaceFileAtomically(path, bytes, std::nullopt, &step); failure != 0)
        throw FileError::fromErrno(step, path, failure);
}

void writeOwnFileAtomically(const fs::path& path, ByteView bytes) {
    const char* step = "write";
    if (const int failure = replaceFileRefusingLinks(path, bytes, std::nullopt, &step); failure != 0)
        throw FileError::fromErrno(step, path, failure);
}

namespace {

// The first eight bytes of every KDBX file: the two signatures, little-endian.
constexpr std::size_t kdbxSignatureLength = scratchFileStartLength;
constexpr std::array<std::uint8_t, kdbxSignatureLength> kdbxSignature = [] {
    std::array<std::uint8_t, kdbxSignatureLength> bytes{};
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(KDBXParser::signature1 >> (8 * i));
        bytes[4 + i] = static_cast<std::uint8_t>(KDBXParser::signature2 >> (8 * i));
    }
    return bytes;
}();

bool isAlphanumeric(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isHexDigit(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The six characters mkstemp puts in place of "XXXXXX".
bool isTemporarySuffix(std::string_view suffix) noexcept {
    return suffix.size() == 6 && std::all_of(suffix.begin(), suffix.end(), isAlphanumeric);
}

// A token of replaceFilesTogether: 16 hexadecimal digits, then "-" and a count or nothing.
bool isBatchSuffix(std::string_view suffix) noexcept {
    if (suffix.size() < 16 || !std::all_of(suffix.begin(), suffix.begin() + 16, isHexDigit)) return false;
    const auto rest = suffix.substr(16);
    if (rest.empty()) return true;
    return rest.size() > 1 && rest.front() == '-' && std::all_of(rest.begin() + 1, rest.end(), [](char c) {
               return c >= '0' && c <= '9';
           });
}

// Whether nothing was written at the path for maxAge seconds; false when it cannot be told.
bool unchangedFor(const fs::path& path, double maxAgeSeconds, struct stat& st) noexcept {
    if (::lstat(path.c_str(), &st) != 0) return false;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const double age = static_cast<double>(now.tv_sec - st.st_mtim.tv_sec) +
                       static_cast<double>(now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
    return age >= maxAgeSeconds;
}

// "." + scratchMark + "-", as it stands in a marked name.
std::string markInName() {
    std::string mark(".");
    mark += scratchMark;
    mark += '-';
    return mark;
}

// The first bytes of the file at `path`, never through a link and never waiting on a FIFO.
std::optional<Bytes> fileStart(const fs::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    Fd closing(fd);
    Bytes start(kdbxSignatureLength);
    std::size_t got = 0;
    while (got < start.size()) {
        const ssize_t n = ::read(fd, start.data() + got, start.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    start.resize(got);
    return start;
}

// Removes the file at `path` under a scratch name of the given form when nobody wrote it for
// maxAge seconds and it is the program's own.
void removeIfOwnStale(const fs::path& path, ScratchName form, double maxAgeSeconds) noexcept {
    struct stat st {};
    if (form == ScratchName::none || !unchangedFor(path, maxAgeSeconds, st)) return;
    if (isOwnScratchFile(form, scratchFileFacts(path, st))) ::unlink(path.c_str());
}

// Removes the program's scratch files in a batch's folder, then the folder if that empties it.
void removeOwnScratchIn(const fs::path& folder) noexcept {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
        removeIfOwnStale(it->path(), scratchNameOf(it->path().filename().native(), {}), 0);
    ::rmdir(folder.c_str());
}

}  // namespace

ScratchName scratchNameOf(std::string_view name, std::string_view target) {
    if (name.size() < 2 || name.front() != '.') return ScratchName::none;
    static const std::string mark = markInName();
    std::string_view token;  // what follows ".name."
    if (!target.empty()) {
        if (name.size() < target.size() + 2 || name.substr(1, target.size()) != target || name[target.size() + 1] != '.')
            return ScratchName::none;
        if (name.substr(target.size() + 1).starts_with(mark))
            return name.size() > target.size() + 1 + mark.size() ? ScratchName::marked : ScratchName::none;
        token = name.substr(target.size() + 2);
    } else {
        if (const auto at = name.find(mark, 1); at != std::string_view::npos && name.size() > at + mark.size())
            return ScratchName::marked;
        const auto dot = name.rfind('.');
        if (dot == 0) return ScratchName::none;
        token = name.substr(dot + 1);
        // A folder of replaceFilesTogether: ".." and a token with its count.
        if (dot == 1) return isBatchSuffix(token) && token.size() > 16 ? ScratchName::unmarked : ScratchName::none;
    }
    return isTemporarySuffix(token) || isBatchSuffix(token) ? ScratchName::unmarked : ScratchName::none;
}

ScratchFileFacts scratchFileFacts(const fs::path& path, const struct stat& st) {
    return {S_ISREG(st.st_mode), st.st_uid, st.st_mode & 07777, static_cast<std::uint64_t>(st.st_size),
            carriesLastingIdentity(path), [path] { return fileStart(path); }};
}

bool isOwnScratchFile(ScratchName name, const ScratchFileFacts& facts) {
    if (name == ScratchName::none || !facts.regularFile) return false;
    if (name == ScratchName::marked) return true;
    // The older names are ones a user may give a file too: only a file the atomic writers could
    // have left there counts, what the place cannot tell aside.
    if (facts.owner && *facts.owner != ::geteuid()) return false;
    if (facts.permissions && *facts.permissions != 0600) return false;
    if (facts.size == std::uint64_t{0}) return true;
    const std::optional<Bytes> start = facts.start ? facts.start() : std::nullopt;
    if (!start) return false;
    if (start->empty()) return true;
    return std::equal(kdbxSignature.begin(), kdbxSignature.end(), start->begin(), start->end()) &&
           facts.carriesIdentity.value_or(true);
}

void removeStaleScratchCopies(const fs::path& file, double maxAgeSeconds) noexcept {
    try {
        const std::string target = file.filename().string();
        const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            removeIfOwnStale(it->path(), scratchNameOf(it->path().filename().native(), target), maxAgeSeconds);
    } catch (...) {
        // The next save tries again.
    }
}

void removeStaleScratch(const fs::path& folder, double maxAgeSeconds) noexcept {
    try {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const ScratchName form = scratchNameOf(name, {});
            struct stat st {};
            if (form == ScratchName::none || ::lstat(it->path().c_str(), &st) != 0) continue;
            if (!S_ISDIR(st.st_mode)) {
                removeIfOwnStale(it->path(), form, maxAgeSeconds);
                continue;
            }
            // A batch's folder: nobody made or removed a file in it for maxAge, so none of its
            // scratch files is being written.
            if (!name.starts_with("..") || !unchangedFor(it->path(), maxAgeSeconds, st)) continue;
            removeOwnScratchIn(it->path());
        }
    } catch (...) {
        // The next use of the folder tries again.
    }
}

void createDirectories(const fs::path& path) {
    std::error_code ec;
    if (isDirectory(path)) return;
    fs::path current;
    for (const auto& part : path) {
        current /= part;
        if (isDirectory(current)) continue;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
            throw FileError::fromErrno("create the folder", current, errno);
    }
    if (!isDirectory(path)) throw FileError::fromErrno("create the folder", path, ENOTDIR);
}

bool existsNoFollow(const fs::path& path) noexcept {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const fs::path& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void removeAll(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) throw FileError::fromErrno("remove", path, ec.value());
}

fs::path resolvedStandardPath(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (ec) resolved = absolute;
    return resolved.lexically_normal();
}

bool isPlainFileName(std::string_view name) noexcept {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::optional<fs::path> confinedPath(const fs::path& base, std::string_view relative) {
    if (relative.find('\0') != std::string_view::npos) return std::nullopt;
    const fs::path rel(relative);
    if (rel.is_absolute()) return std::nullopt;
    for (const auto& part : rel)
        if (part == "..") return std::nullopt;
    const fs::path joined = (relative == "." || relative.empty()) ? base : (base / rel).lexically_normal();
    // A link inside the folder must not lead out of it.
    const fs::path realBase = resolvedStandardPath(base);
    const fs::path realJoined = resolvedStandardPath(joined);
    auto [baseEnd, _] = std::mismatch(realBase.begin(), realBase.end(), realJoined.begin(), realJoined.end());
    if (baseEnd != realBase.end()) return std::nullopt;
    return joined;
}

}  // namespace tessaly::storage
