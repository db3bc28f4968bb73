#pragma once

// Pure readers of what an FTP server writes: listing lines (machine facts, Unix and DOS
// styles), modification stamps, passive-mode replies, and the path helpers.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/platform/Date.hpp"

namespace tessaly {

struct FTPListEntry {
    std::string name;
    bool isFolder = false;
    std::optional<std::int64_t> size;
    std::optional<std::string> modifiedStamp;  // only from machine listings, only when valid

    bool operator==(const FTPListEntry&) const = default;

    // A field of a listing line: a run of characters other than space and tab.
    struct Field {
        std::size_t offset;
        std::string_view text;
    };
    static std::vector<Field> splitFields(std::string_view line);

    // One MLSD line, or the fact line of an MLST reply.
    static std::optional<FTPListEntry> parseFacts(std::string_view line);
    static std::optional<FTPListEntry> parseUnixListLine(std::string_view line);
    static std::optional<FTPListEntry> parseDOSListLine(std::string_view line);
};

namespace FTPModifyStamp {
// Fourteen ASCII digits, optionally a point and one or more digits; nothing else.
bool isValid(std::string_view text);
// The UTC moment of a valid stamp; none for an invalid one or an impossible date.
std::optional<Date> date(std::string_view text);
}  // namespace FTPModifyStamp

namespace FTPPassiveReply {
std::optional<std::uint16_t> epsvPort(std::string_view text);
std::optional<std::uint16_t> pasvPort(std::string_view text);
}  // namespace FTPPassiveReply

namespace FTPPath {
std::string lastComponent(std::string_view path);
std::string parent(std::string_view path);
// "/" plus the path without surrounding white space or trailing slashes.
std::string normalized(std::string_view path);
// The path below the account's base folder, as sent to the server.
std::string resolved(std::string_view base, std::string_view path);
}  // namespace FTPPath

// Decimal with an optional sign, in range; nothing else.
std::optional<std::int64_t> readFTPInteger(std::string_view text);

// The lines of a listing, as views into the text: split at LF, CR, CR LF, VT, FF, NEL, LS
// and PS, empty lines dropped. Stops once it holds maxLines.
std::vector<std::string_view> splitListingLines(std::string_view text,
                                                std::size_t maxLines = std::numeric_limits<std::size_t>::max());

// The bytes as UTF-8 when they are valid UTF-8, else each byte as its ISO Latin-1 letter.
std::string decodeUTF8OrLatin1(std::string_view bytes);

}  // namespace tessaly
