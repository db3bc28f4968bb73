// Dates and tag lists of the XML payload.

#include "Tessaly/kdbx/KDBXXMLParser.hpp"

#include <cmath>

#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/Base64.hpp"

namespace tessaly {

namespace {

// Seconds from 0001-01-01 to 2001-01-01: the epoch of the binary date form.
constexpr double binaryDateOffset = -63113904000.0;

// A forward-only reader over borrowed text: a read that succeeds moves `at` past what it took, and
// a failed one leaves it where it was.
struct Cursor {
    std::string_view text;
    std::size_t at = 0;

    // Reads exactly `count` ASCII digits, so "07" gives 7 while "7:" fails with `out` untouched.
    bool digits(std::size_t count, int& out) {
        if (at + count > text.size()) return false;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            char c = text[at + i];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        at += count;
        out = value;
        return true;
    }
    bool literal(char c) {
        if (at >= text.size() || text[at] != c) return false;
        ++at;
        return true;
    }
};

// Internet date and time (RFC 3339): the fraction is required or refused.
std::optional<Date> parseInternetDate(std::string_view text, bool withFraction) {
    Cursor c{text};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!c.digits(4, year) || !c.literal('-') || !c.digits(2, month) || !c.literal('-') || !c.digits(2, day) ||
        !c.literal('T') || !c.digits(2, hour) || !c.literal(':') || !c.digits(2, minute) || !c.literal(':') ||
        !c.digits(2, second))
        return std::nullopt;
    double fraction = 0;
    if (withFraction) {
        if (!c.literal('.')) return std::nullopt;
        // Each digit weighs a tenth of the one before: ".25" adds 2 * 0.1 and 5 * 0.01.
        double scale = 0.1;
        std::size_t digitsRead = 0;
        while (c.at < text.size() && text[c.at] >= '0' && text[c.at] <= '9') {
            fraction += (text[c.at] - '0') * scale;
            scale /= 10;
            ++c.at;
            ++digitsRead;
        }
        if (digitsRead == 0) return std::nullopt;
    }
    int offsetSeconds = 0;
    if (c.literal('Z')) {
    } else if (c.at < text.size() && (text[c.at] == '+' || text[c.at] == '-')) {
        int sign = text[c.at] == '-' ? -1 : 1;
        ++c.at;
        int zoneHours, zoneMinutes;
        if (!c.digits(2, zoneHours)) return std::nullopt;
        // The result is ignored because the colon is optional: "+02:00" and "+0200" both give 7200
        // seconds.
        c.literal(':');
        if (!c.digits(2, zoneMinutes) || zoneHours > 23 || zoneMinutes > 59) return std::nullopt;
        offsetSeconds = sign * (zoneHours * 3600 + zoneMinutes * 60);
    } else {
        return std::nullopt;
    }
    // Text left after the zone refuses the whole date.
    if (c.at != text.size()) return std::nullopt;
    static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    // The month has to be checked before it indexes the table. February gets its 29th day only in
    // a leap year.
    int maxDay = monthDays[month - 1] + (month == 2 && isLeapYear(year) ? 1 : 0);
    if (day > maxDay || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    // The offset is subtracted to reach UTC: 1970-01-02T00:00:00+01:00 is 86400 - 3600 = 82800.
    double unix = static_cast<double>(daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) *
                      86400.0 +
                  hour * 3600.0 + minute * 60.0 + second - offsetSeconds + fraction;
    return Date::fromUnixSeconds(unix);
}

bool isHorizontalSpace(char32_t c) noexcept {
    return c == '\t' || c == ' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Trims whole scalars from both ends and returns a view into `text`. Line breaks are not
// horizontal space, so they stay.
std::string_view trimmedHorizontally(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [scalar, next] = unicode::scalarAt(text, begin);
        if (!isHorizontalSpace(scalar)) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        char32_t scalar = unicode::scalarBefore(text, end);
        if (!isHorizontalSpace(scalar)) break;
        // Steps back over UTF-8 continuation bytes to the lead byte, so a trailing U+3000 (E3 80
        // 80) goes as three bytes and no character is split.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

std::optional<Date> KDBXXMLParser::parseDate(std::string_view text) {
    // Eight bytes make 12 Base64 characters with padding, while the shortest Internet date has 20,
    // so the length tells the two forms apart.
    if (text.size() == 12) {
        if (auto bytes = base64Decode(text); bytes && bytes->size() == 8) {
            std::uint64_t raw = 0;
            // Little-endian: the last byte is shifted in first and ends up highest. A stored
            // 63113904000 becomes 0, the instant 2001-01-01.
            for (int i = 7; i >= 0; --i) raw = raw << 8 | (*bytes)[static_cast<std::size_t>(i)];
            auto seconds = static_cast<std::int64_t>(raw);
            return Date{static_cast<double>(seconds) + binaryDateOffset};
        }
    }
    // The two passes accept disjoint texts, since one demands the fraction and the other stops at
    // its dot.
    if (auto date = parseInternetDate(text, true)) return date;
    return parseInternetDate(text, false);
}

std::vector<std::string> KDBXXMLParser::parseTags(std::string_view text) {
    std::vector<std::string> tags;
    std::size_t start = 0;
    // Runs one step past the end so that the last tag, which no separator follows, is also taken.
    // "a; b,,c" gives "a", "b" and "c"; repeated tags are kept.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != ',' && text[i] != ';') continue;
        auto piece = trimmedHorizontally(text.substr(start, i - start));
        if (!piece.empty()) tags.emplace_back(piece);
        start = i + 1;
    }
    return tags;
}

}  // namespace tessaly
