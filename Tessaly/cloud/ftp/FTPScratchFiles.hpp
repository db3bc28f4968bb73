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
// "." name "." stamp "-" token "." kind, in the target's folder.
std::string path(std::string_view targetPath, Kind kind, Date now, std::string_view token);

struct Parsed {
    Kind kind;
    Date stamp;
    bool operator==(const Parsed&) const = default;
};
std::optional<Parsed> parse(std::string_view fileName);

// Deletes upload scratch files in the target's folder stamped strictly more than a day
// before `now`. Never fails: a listing or DELE that goes wrong leaves the files for later.
void removeStale(FTPSession& session, std::string_view targetPath, Date now) noexcept;

// Eight upper-case hex digits from a fresh random identifier.
std::string randomToken();

}  // namespace FTPScratch

}  // namespace tessaly
