/*
 * Reads the text an FTP server writes and builds the paths sent back to it. Listing text is
 * decoded, cut into lines, and each line is offered to a parser for its style; stamps and passive
 * replies have readers of their own. Most of the number reading goes through readFTPInteger, so
 * signs and overflow are treated alike. No state is kept between calls, and a reader that cannot
 * make sense of its input returns none instead of throwing. Split lines and fields are views, so
 * the text they came from must outlive them.
 */
#include "Tessaly/cloud/ftp/FTPParsers.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <unicode/uchar.h>

#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/URIGrammar.hpp"

namespace tessaly {

namespace {

using uri::isDigit;

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the first argument is folded: "DIR" matches "dir", but a second argument holding capitals
// can never match a letter.
bool equalsIgnoringASCIICase(std::string_view a, std::string_view lowerB) {
    if (a.size() != lowerB.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != lowerB[i]) return false;
    }
    return true;
}

bool isMonthName(std::string_view field) {
    static constexpr std::array<std::string_view, 12> months = {"jan", "feb", "mar", "apr", "may", "jun",
                                                                "jul", "aug", "sep", "oct", "nov", "dec"};
    if (field.size() != 3) return false;
    for (auto m : months) {
        if (equalsIgnoringASCIICase(field, m)) return true;
    }
    return false;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter counts
// once.
std::size_t scalarCount(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// Beyond ASCII, ICU decides, so numerals of other scripts pass as well.
bool isNumericScalar(char32_t c) {
    if (c < 0x80) return isDigit(static_cast<char>(c));
    return u_getNumericValue(static_cast<UChar32>(c)) != U_NO_NUMERIC_VALUE;
}

// The month must already be known to lie in 1 to 12, since it indexes the table unchecked.
int daysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeapYear(y) ? 29 : days[m - 1];
}

// Checks neither digits nor overflow: its callers pass at most four characters that isValid has
// already accepted.
int digitsValue(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

}  // namespace

std::optional<std::int64_t> readFTPInteger(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (char c : text) {
        if (!isDigit(c)) return std::nullopt;
        // Tested before multiplying, so that the step cannot wrap even with a digit 9. No
        // representable number is lost: anything stopped here would exceed the signed range too.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
        magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    }
    constexpr std::uint64_t maxPositive = std::numeric_limits<std::int64_t>::max();
    if (negative) {
        // The negative range reaches one further than the positive. That lowest value is returned
        // as a constant, because its magnitude does not fit the signed type and so cannot be cast
        // and negated.
        if (magnitude > maxPositive + 1) return std::nullopt;
        return magnitude == maxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > maxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::string decodeUTF8OrLatin1(std::string_view bytes) {
    // One invalid sequence switches the whole text to Latin-1; the two readings are never mixed
    // within a text.
    if (unicode::isValidUTF8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // Latin-1 letters have the same numbers in Unicode, so two bytes suffice: 0xE9 becomes
            // 0xC3 0xA9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// MARK: Listing lines

std::vector<std::string_view> splitListingLines(std::string_view text, std::size_t maxLines) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // Adjacent breaks leave an empty range, which is not stored and so does not count towards
    // maxLines.
    auto flush = [&](std::size_t end) {
        if (end > start) lines.push_back(text.substr(start, end - start));
    };
    for (std::size_t i = 0; i < text.size() && lines.size() < maxLines;) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t breakLength = 0;
        // Matching the multi-byte breaks by their bytes relies on UTF-8 text, where 0xC2 and 0xE2
        // only ever start a character. That holds for the output of decodeUTF8OrLatin1.
        if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C) {
            breakLength = (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            breakLength = 2;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            breakLength = 3;
        }
        if (breakLength == 0) {
            ++i;
            continue;
        }
        flush(i);
        i += breakLength;
        start = i;
    }
    // At the limit the rest of the text is neither split nor reported; a caller that must notice
    // an excess asks for one line more than it allows.
    if (lines.size() < maxLines) flush(text.size());
    return lines;
}


// The offset kept with each field lets a parser take the name as the rest of the line, inner runs
// of spaces included, instead of joining fields again.
std::vector<FTPListEntry::Field> FTPListEntry::splitFields(std::string_view line) {
    std::vector<Field> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        fields.push_back({start, line.substr(start, i - start)});
    }
    return fields;
}

std::optional<FTPListEntry> FTPListEntry::parseFacts(std::string_view line) {
    // The fact line of an MLST reply starts with one space. Left in place, it would be taken as
    // the end of an empty fact list.
    if (!line.empty() && line[0] == ' ') line.remove_prefix(1);
    auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    // The first space ends the facts, so the name may itself hold spaces: "type=file;size=5; my
    // notes.txt" gives the name "my notes.txt".
    std::string_view facts = line.substr(0, space);
    std::string_view name = line.substr(space + 1);
    if (name.empty()) return std::nullopt;

    std::optional<std::string_view> type, size, modify;
    std::size_t start = 0;
    // The bound includes the end itself: after a closing ";" one last empty piece is looked at and
    // skipped. Facts may come in any order, unknown ones are ignored, and the last of a repeated
    // fact wins.
    while (start <= facts.size()) {
        auto semi = facts.find(';', start);
        std::string_view piece = facts.substr(start, semi == std::string_view::npos ? semi : semi - start);
        if (auto eq = piece.find('='); !piece.empty() && eq != std::string_view::npos) {
            std::string_view key = piece.substr(0, eq);
            std::string_view value = piece.substr(eq + 1);
            if (equalsIgnoringASCIICase(key, "type")) type = value;
            else if (equalsIgnoringASCIICase(key, "size")) size = value;
            else if (equalsIgnoringASCIICase(key, "modify")) modify = value;
        }
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    // Without a type there is no telling a file from a folder, so the line is dropped. The entries
    // for the listed folder itself and its parent are dropped next.
    if (!type) return std::nullopt;
    // No character outside ASCII lower-cases to these words, so ASCII folding decides alike.
    if (equalsIgnoringASCIICase(*type, "cdir") || equalsIgnoringASCIICase(*type, "pdir")) return std::nullopt;

    FTPListEntry entry;
    // An MLST reply may name the file by its full path; only the last component is kept.
    entry.name = name.find('/') != std::string_view::npos ? FTPPath::lastComponent(name) : std::string(name);
    entry.isFolder = equalsIgnoringASCIICase(*type, "dir");
    // An unreadable size or stamp leaves just that member empty; the entry itself is still
    // returned.
    if (size) entry.size = readFTPInteger(*size);
    if (modify && FTPModifyStamp::isValid(*modify)) entry.modifiedStamp = std::string(*modify);
    return entry;
}

// Finds the date first and reads the other columns relative to it, because servers differ in how
// many columns precede it. In "-rw-r--r-- 1 user group 1024 Jan 5 12:30 my file" the month is
// field 5, so the size is field 4 and the name starts at field 8.
std::optional<FTPListEntry> FTPListEntry::parseUnixListLine(std::string_view line) {
    if (line.empty()) return std::nullopt;
    char kind = line[0];
    if (kind != '-' && kind != 'd' && kind != 'l') return std::nullopt;
    auto fields = splitFields(line);
    // Six is the least that fits the search below: kind, size, month, day, time and name.
    if (fields.size() < 6) return std::nullopt;
    std::optional<std::size_t> month;
    // The neighbours must fit as well, so that an owner called "may" is not taken for the month:
    // the group after it is not a day number. The bound keeps the name at i + 3 inside the fields.
    for (std::size_t i = 2; i + 4 <= fields.size(); ++i) {
        if (!isMonthName(fields[i].text)) continue;
        if (!readFTPInteger(fields[i - 1].text)) continue;
        auto day = readFTPInteger(fields[i + 1].text);
        if (!day || *day < 1 || *day > 31) continue;
        std::string_view timeOrYear = fields[i + 2].text;
        bool isTime = timeOrYear.find(':') != std::string_view::npos;
        bool isYear = timeOrYear.size() == 4 && readFTPInteger(timeOrYear);
        if (!isTime && !isYear) continue;
        month = i;
        break;
    }
    if (!month) return std::nullopt;
    std::string_view name = line.substr(fields[*month + 3].offset);
    if (kind == 'l') {
        // A link is listed as "name -> target", and only the part before the first arrow is its
        // name. A link counts as a file here, whatever it points to.
        if (auto arrow = name.find(" -> "); arrow != std::string_view::npos) name = name.substr(0, arrow);
    }
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    FTPListEntry entry;
    entry.name = std::string(name);
    entry.isFolder = kind == 'd';
    if (!entry.isFolder) entry.size = readFTPInteger(fields[*month - 1].text);
    return entry;
}

// Expects date, time, then "<DIR>" or a size, then the name, as in "01-31-24 09:15AM <DIR> docs".
// Unlike the other two parsers it refuses a line whose size cannot be read, since nothing else
// would mark the line as a file.
std::optional<FTPListEntry> FTPListEntry::parseDOSListLine(std::string_view line) {
    auto fields = splitFields(line);
    if (fields.size() < 4) return std::nullopt;
    std::string_view date = fields[0].text;
    // Counted in characters rather than bytes, because numerals outside ASCII are let through
    // below and take several bytes each.
    if (scalarCount(date) < 8) return std::nullopt;
    for (std::size_t i = 0; i < date.size();) {
        auto [c, next] = unicode::scalarAt(date, i);
        if (c != '-' && c != '/' && !isNumericScalar(c)) return std::nullopt;
        i = next;
    }
    if (fields[1].text.find(':') == std::string_view::npos) return std::nullopt;
    FTPListEntry entry;
    if (equalsIgnoringASCIICase(fields[2].text, "<dir>")) {
        entry.isFolder = true;
    } else {
        entry.size = readFTPInteger(fields[2].text);
        if (!entry.size) return std::nullopt;
    }
    std::string_view name = line.substr(fields[3].offset);
    if (name == "." || name == "..") return std::nullopt;
    entry.name = std::string(name);
    return entry;
}

// MARK: Stamps

bool FTPModifyStamp::isValid(std::string_view text) {
    // Checks the shape only: month 13 passes here and is refused by date(). Without a point, the
    // substr takes the whole text.
    auto point = text.find('.');
    std::string_view whole = text.substr(0, point);
    if (whole.size() != 14) return false;
    for (char c : whole) {
        if (!isDigit(c)) return false;
    }
    if (point == std::string_view::npos) return true;
    std::string_view fraction = text.substr(point + 1);
    if (fraction.empty()) return false;
    for (char c : fraction) {
        if (!isDigit(c)) return false;
    }
    return true;
}

std::optional<Date> FTPModifyStamp::date(std::string_view text) {
    if (!isValid(text)) return std::nullopt;
    int year = digitsValue(text.substr(0, 4));
    int month = digitsValue(text.substr(4, 2));
    int day = digitsValue(text.substr(6, 2));
    int hour = digitsValue(text.substr(8, 2));
    int minute = digitsValue(text.substr(10, 2));
    int second = digitsValue(text.substr(12, 2));
    // The month is tested before daysInMonth uses it as an index. Second 60 is refused, so a stamp
    // on a leap second has no date.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59) {
        return std::nullopt;
    }
    // For "20240131120000" this gives 19753 days * 86400 + 12 * 3600 = 1706702400.
    double unix = static_cast<double>(daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) *
                      86400.0 +
                  hour * 3600.0 + minute * 60.0 + second;
    if (auto point = text.find('.'); point != std::string_view::npos) {
        std::string decimal = "0" + std::string(text.substr(point));
        char* end = nullptr;
        double fraction = std::strtod(decimal.c_str(), &end);
        // strtod follows the locale's decimal mark. Where that is not a point it stops early, and
        // the whole seconds stand alone.
        if (end == decimal.c_str() + decimal.size()) unix += fraction;
    }
    return Date::fromUnixSeconds(unix);
}

// MARK: Passive replies

std::optional<std::uint16_t> FTPPassiveReply::epsvPort(std::string_view text) {
    auto open = text.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    auto close = text.find(')', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inner = text.substr(open + 1, close - open - 1);
    if (inner.empty()) return std::nullopt;
    char delimiter = inner[0];
    // "(|||5001|)" splits into five pieces, three empty ones, "5001" and a last empty one, so the
    // port is the fourth. The first character inside the brackets serves as delimiter, whatever it
    // is.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        auto at = inner.find(delimiter, start);
        pieces.push_back(inner.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    if (pieces.size() != 5 || pieces[3].empty()) return std::nullopt;
    for (char c : pieces[3]) {
        if (!isDigit(c) && c != '+') return std::nullopt;
    }
    auto port = readFTPInteger(pieces[3]);
    if (!port || *port <= 0 || *port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*port);
}

// Looks for the first run of at least six comma-separated numbers anywhere in the text, since
// servers word this reply differently. "(10,0,0,5,19,137)" gives 19 * 256 + 137 = 5001.
std::optional<std::uint16_t> FTPPassiveReply::pasvPort(std::string_view text) {
    std::vector<std::int64_t> group;
    std::string run;
    bool found = false;
    auto endRun = [&] {
        if (run.empty()) return;
        auto value = readFTPInteger(run);
        // A number too large to read becomes -1: it keeps its place in the group and then fails
        // the range check.
        group.push_back(value ? *value : -1);
        run.clear();
    };
    std::string walked(text);
    // The added space closes a group that ends with the text.
    walked.push_back(' ');
    for (char c : walked) {
        if (isDigit(c)) {
            run.push_back(c);
            continue;
        }
        endRun();
        if (c == ',') continue;
        if (group.size() >= 6) {
            found = true;
            break;
        }
        // Any character other than a digit or comma ends the group, so stray numbers earlier in
        // the sentence do not shift the count.
        group.clear();
    }
    if (!found) return std::nullopt;
    for (std::size_t i = 0; i < 6; ++i) {
        if (group[i] < 0 || group[i] > 255) return std::nullopt;
    }
    std::int64_t port = group[4] * 256 + group[5];
    if (port == 0) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// MARK: Paths

std::string FTPPath::lastComponent(std::string_view path) {
    // Empty pieces are passed over, so "/a/b/" gives "b". A path made only of slashes has no
    // component and comes back unchanged.
    std::string_view last;
    std::size_t start = 0;
    while (start < path.size()) {
        auto slash = path.find('/', start);
        std::string_view piece = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (!piece.empty()) last = piece;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return last.empty() ? std::string(path) : std::string(last);
}

// "/a/b/" gives "/a", "/a" gives "/", and a bare "a" gives an empty string, which list() treats as
// the current folder.
std::string FTPPath::parent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

std::string FTPPath::normalized(std::string_view path) {
    std::string_view trimmed = unicode::trimmed(path);
    if (trimmed.empty() || trimmed == "/") return "/";
    std::string out;
    if (trimmed.front() != '/') out += '/';
    out += trimmed;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::string FTPPath::resolved(std::string_view base, std::string_view path) {
    std::string relative = normalized(path);
    // The first slash is removed so that the path hangs below the base: "srv" and "/docs/a" give
    // "srv/docs/a". With an empty base the result stays relative, and the root itself becomes an
    // empty string.
    relative = relative == "/" ? std::string() : relative.substr(1);
    if (base.empty()) return relative;
    if (relative.empty()) return std::string(base);
    return base.back() == '/' ? std::string(base) + relative : std::string(base) + "/" + relative;
}

}  // namespace tessaly
