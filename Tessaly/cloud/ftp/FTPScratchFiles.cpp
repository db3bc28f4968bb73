/*
 * Names the temporary files of an upload, recognises such names in a listing, and deletes upload
 * leftovers from the server. path() and parse() must agree on the format: a name the parser
 * refuses is never cleaned up. removeStale lists the target's folder, narrows the entries by name,
 * then by server time, then by what storage::isOwnScratchFile says, and sends DELE only for those
 * that pass all three. It uses the session it is given, so that session must be logged in and
 * between commands.
 */
#include "Tessaly/cloud/ftp/FTPScratchFiles.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "Tessaly/cloud/ftp/FTPSession.hpp"
#include "Tessaly/platform/AtomicFile.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/platform/Uuid.hpp"

namespace tessaly::FTPScratch {

namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Keeps the slash, so a name can be appended directly; a target without a folder gives an empty
// prefix.
std::string folderPrefix(std::string_view targetPath) {
    auto slash = targetPath.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(targetPath.substr(0, slash + 1));
}

}  // namespace

std::string_view rawValue(Kind kind) noexcept { return kind == Kind::upload ? "tessaly-upload" : "tessaly-backup"; }

std::string timestamp(Date date) {
    // Rounded down, so that a fraction, or a time before 1970, never moves the stamp to a later
    // second.
    auto seconds = static_cast<std::time_t>(std::floor(date.unixSeconds()));
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// For "docs/a.kdbx" the result looks like "docs/.a.kdbx.20240131120000-1A2B3C4D.tessaly-upload".
// The token must be eight hex digits, or parse() will not know the file again.
std::string path(std::string_view targetPath, Kind kind, Date now, std::string_view token) {
    // Appended piece by piece: GCC 12 warns falsely about the inlined copy of operator+.
    std::string scratch = folderPrefix(targetPath);
    scratch += '.';
    scratch += FTPPath::lastComponent(targetPath);
    scratch += '.';
    scratch += timestamp(now);
    scratch += '-';
    scratch += token;
    scratch += '.';
    scratch += rawValue(kind);
    return scratch;
}

std::optional<Parsed> parse(std::string_view name) {
    if (name.empty() || name[0] != '.') return std::nullopt;
    Kind kind;
    std::string_view body = name.substr(1);
    // Cuts the suffix and sets the kind only on a match, so the second attempt still sees the
    // whole name. Past the check below, kind has always been set.
    auto strip = [&](Kind k) {
        std::string suffix(".");
        suffix += rawValue(k);
        if (!body.ends_with(suffix)) return false;
        body.remove_suffix(suffix.size());
        kind = k;
        return true;
    };
    if (!strip(Kind::upload) && !strip(Kind::backup)) return std::nullopt;
    // The last dot is the one that counts, since the target's own name may hold dots. A dot at
    // position 0 would mean an empty target name.
    auto dot = body.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string_view stampAndToken = body.substr(dot + 1);
    const bool marked = stampAndToken.starts_with(scratchMark) && stampAndToken.substr(scratchMark.size()).starts_with('-');
    if (marked) stampAndToken.remove_prefix(scratchMark.size() + 1);
    auto hyphen = stampAndToken.find('-');
    // Exactly one hyphen must be left once the mark is gone; a second one means the name has some
    // other form.
    if (hyphen == std::string_view::npos || stampAndToken.find('-', hyphen + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view stamp = stampAndToken.substr(0, hyphen);
    std::string_view token = stampAndToken.substr(hyphen + 1);
    if (stamp.size() != 14 || token.size() != 8) return std::nullopt;
    for (char c : token) {
        if (!isHexDigit(c)) return std::nullopt;
    }
    // Goes through the calendar check too, so fourteen digits that are no real date do not make a
    // scratch name.
    auto date = FTPModifyStamp::date(stamp);
    if (!date) return std::nullopt;
    return Parsed{kind, *date, marked};
}

void removeStale(FTPSession& session, std::string_view targetPath, Date serverNow, double olderThanSeconds) noexcept {
    try {
        // A strict listing, so that a refused LIST throws and ends the clean-up instead of passing
        // for an empty folder.
        auto listing = session.list(FTPPath::parent(targetPath), true);
        Date cutoff = serverNow.advanced(-olderThanSeconds);
        for (const auto& entry : listing.entries) {
            auto scratch = parse(entry.name);
            // Backups are left in place, however old they are.
            if (!scratch || scratch->kind != Kind::upload) continue;
            const std::string path = folderPrefix(targetPath) + entry.name;
            // The stamp in the name is the writer's clock; the server's is the one to trust.
            auto stamp = entry.modifiedStamp;
            // LIST entries carry no stamp, so the server is asked file by file, but only for names
            // already recognised. A failure here leaves the stamp empty, and the file stays.
            if (!stamp && !entry.isFolder) {
                try {
                    stamp = session.modificationStamp(path);
                } catch (...) {
                }
            }
            auto written = stamp ? FTPModifyStamp::date(*stamp) : std::nullopt;
            // Strictly older: with a limit of 3600 seconds and a server time of 12:00:00, a file
            // written at 11:00:00 stays and one from 10:59:59 goes on to the next check.
            if (!written || !(*written < cutoff)) continue;
            storage::ScratchFileFacts facts;
            facts.regularFile = !entry.isFolder;
            if (entry.size) facts.size = static_cast<std::uint64_t>(*entry.size);
            // A callback, because reading the start costs a download of the whole file; it runs
            // only if isOwnScratchFile calls it. It refers to this iteration's variables and must
            // not be kept beyond it.
            facts.start = [&]() -> std::optional<Bytes> {
                Bytes start;
                try {
                    // Plain FTP cannot stop a transfer and stay usable: the rest is read and dropped.
                    session.retrieve(path, [&](ByteView piece) {
                        // Becomes zero once the start is full, so later pieces add nothing.
                        const auto wanted = std::min(piece.size(), storage::scratchFileStartLength - start.size());
                        start.insert(start.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(wanted));
                    });
                } catch (...) {
                    return std::nullopt;
                }
                return start;
            };
            if (!storage::isOwnScratchFile(scratch->marked ? storage::ScratchName::marked : storage::ScratchName::unmarked,
                                           facts))
                continue;
            try {
                session.command("DELE", path);
            } catch (...) {
                // A file that cannot be removed now is tried again after the next write.
            }
        }
    } catch (...) {
    }
}

// The first eight characters of a UUID's text come before its first hyphen, so they are all hex
// digits, as parse() demands.
std::string randomToken() { return Uuid::random().string().substr(0, 8); }

}  // namespace tessaly::FTPScratch
