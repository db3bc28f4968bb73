#pragma once

// The hidden files an upload leaves beside a database while it replaces it: their names,
// the parser that recognises them (listings hide them), and the removal of stale ones.

#include <optional>
#include <string>
#include <string_view>

#include "Tessaly/platform/Date.hpp"

namespace tessaly {

class FTPSession;

namespace FTPScratch {

enum class Kind { upload, backup };
std::string_view rawValue(Kind kind) noexcept;  // "tessaly-upload", "tessaly-backup"

// Fourteen digits YYYYMMDDhhmmss in UTC.
std::string timestamp(Date date);
// "." name "." stamp "-" token "." kind, in the target's folder: the form every copy of the
// program sharing the folder reads, its kind suffix the program's own.
std::string path(std::string_view targetPath, Kind kind, Date now, std::string_view token);

struct Parsed {
    Kind kind;
    Date stamp;
    // True for the form one release wrote, with scratchMark between name and stamp
    // ("." name "." scratchMark "-" stamp "-" token "." kind); still read, so that its files
    // are cleaned up too.
    bool marked = true;
    bool operator==(const Parsed&) const = default;
};
std::optional<Parsed> parse(std::string_view fileName);

// An upload in progress elsewhere may take long: a scratch file is another's for a day. One
// an hour old that no upload of this process wrote was left by a run that ended.
inline constexpr double staleAfterSeconds = 86400;
inline constexpr double abandonedAfterSeconds = 3600;

// Deletes upload scratch files in the target's folder that the server last wrote strictly
// more than `olderThanSeconds` before `serverNow`, a time read from the server's own stamps
// (this machine's clock may be hours from the server's and another writer's), and that
// storage::isOwnScratchFile takes for the program's: one of the older form only when it is
// empty or starts with the KDBX signature (a server tells no owner or permissions). A file
// whose stamp the server does not tell stays. Never fails: a listing, read or DELE that
// goes wrong leaves the files for later.
void removeStale(FTPSession& session, std::string_view targetPath, Date serverNow,
                 double olderThanSeconds = staleAfterSeconds) noexcept;

// Eight upper-case hex digits from a fresh random identifier.
std::string randomToken();

}  // namespace FTPScratch

}  // namespace tessaly
