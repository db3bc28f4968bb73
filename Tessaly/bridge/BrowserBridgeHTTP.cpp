/*
 * Parses one HTTP request from buffered bytes and builds the bytes of a response. Each append()
 * extends the buffer and runs result(), which searches for the blank line, parses the head once
 * and keeps the outcome, good or bad; later calls just wait for the body to reach its announced
 * length. parseRequest() takes the same path through a temporary accumulator. Pieces must be
 * appended in the order received, since the stored offsets refer to that one buffer.
 */
#include "Tessaly/bridge/BrowserBridgeHTTP.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>
#include <vector>

#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly::BrowserBridgeHTTP {
namespace {

constexpr std::string_view separator = "\r\n\r\n";

// Space, tab and the other space separators (Zs); never line breaks.
bool isHeaderSpace(char32_t c) {
    switch (c) {
    case U' ': case U'\t': case 0x00A0: case 0x1680: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Trims whole scalars, not bytes, from both ends: a trailing U+00A0 (C2 A0) moves the end back by
// two. The result is a view into the argument and must not outlive it.
std::string_view trimmedSpaces(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto [c, next] = unicode::scalarAt(text, start);
        if (!isHeaderSpace(c)) break;
        start = next;
    }
    std::size_t end = text.size();
    while (end > start) {
        char32_t c = unicode::scalarBefore(text, end);
        if (!isHeaderSpace(c)) break;
        // Step back over the scalar's bytes.
        do --end;
        while (end > start && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80);
    }
    return text.substr(start, end - start);
}

// Returns at least one piece, so front() is valid even for empty text. Neighbouring separators
// give empty pieces: "a", "" and "b" for "a", two spaces and "b". The separator must not be empty,
// or the search would never advance.
std::vector<std::string_view> split(std::string_view text, std::string_view by) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find(by, start);
        pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return pieces;
        start = at + by.size();
    }
}

// An optional sign and decimal digits within the signed 64-bit range; none otherwise.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Checked after one sign is removed, so "", "+" and "+-5" are all refused.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative range reaches one further: 9223372036854775808 is accepted with a minus sign
    // and refused without.
    if (magnitude > max + (negative ? 1 : 0)) return std::nullopt;
    // Subtracting one before the negation and one after reaches the lowest value without overflow.
    // Zero is handled apart because magnitude - 1 would wrap.
    if (negative) return magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
    return static_cast<std::int64_t>(magnitude);
}

std::string_view reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 403: return "Forbidden";
    default: return "Bad Request";
    }
}

}  // namespace

ParseResult RequestAccumulator::append(ByteView bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return result();
}

ParseResult RequestAccumulator::result() {
    // Tested before anything else, so a request that never completes ends as invalid once it
    // outgrows the limit.
    if (buffer_.size() > requestLimit) return Invalid{};
    if (!head_) {
        std::string_view text(reinterpret_cast<const char*>(buffer_.data()), buffer_.size());
        auto at = text.find(separator, searchedUpTo_);
        if (at == std::string_view::npos) {
            // The last three bytes are searched again, because a separator may be split between
            // two pieces. With 100 bytes buffered, the next search starts at 97.
            searchedUpTo_ = text.size() >= separator.size() - 1 ? text.size() - (separator.size() - 1) : 0;
            return Incomplete{};
        }
        std::string_view block = text.substr(0, at);
        // A bad head is stored as Invalid, so it is not parsed again. The views taken here point
        // into the buffer, which may move when it grows; what is kept is copied into strings.
        head_ = [&]() -> std::variant<Head, Invalid> {
            if (!unicode::isValidUTF8(block)) return Invalid{};
            auto lines = split(block, "\r\n");
            std::vector<std::string_view> tokens;
            for (auto token : split(lines.front(), " ")) {
                // Dropping empty tokens allows several spaces in a row. The request line must have
                // three parts, of which the method alone is kept.
                if (!token.empty()) tokens.push_back(token);
            }
            if (tokens.size() != 3) return Invalid{};
            Head head;
            head.method = std::string(tokens.front());
            for (std::size_t i = 1; i < lines.size(); ++i) {
                // The first colon separates name and value, so "Host: localhost:80" keeps
                // "localhost:80" as its value.
                auto colon = lines[i].find(':');
                if (colon == std::string_view::npos) return Invalid{};
                std::string name = unicode::lowercased(trimmedSpaces(lines[i].substr(0, colon)));
                head.headers.insert_or_assign(std::move(name), std::string(trimmedSpaces(lines[i].substr(colon + 1))));
            }
            auto length = head.headers.find("content-length");
            // A missing header means an empty body, while a present but empty one is refused.
            auto value = decimalInteger(length == head.headers.end() ? "0" : std::string_view(length->second));
            if (!value || *value < 0) return Invalid{};
            head.contentLength = static_cast<std::uint64_t>(*value);
            head.bodyStart = at + separator.size();
            return head;
        }();
    }
    if (std::holds_alternative<Invalid>(*head_)) return Invalid{};
    const Head& head = std::get<Head>(*head_);
    // The subtraction cannot wrap: the separator was found in the buffer, which never shrinks, so
    // bodyStart is at most its size.
    if (buffer_.size() - head.bodyStart < head.contentLength) return Incomplete{};
    auto bodyStart = buffer_.begin() + static_cast<std::ptrdiff_t>(head.bodyStart);
    // Bytes after the announced length are left out: with bodyStart 50, length 10 and 65 bytes
    // buffered, the last 5 are ignored.
    return Request{head.method, head.headers,
                   Bytes(bodyStart, bodyStart + static_cast<std::ptrdiff_t>(head.contentLength))};
}

ParseResult parseRequest(ByteView buffer) {
    // Refused before a copy is made.
    if (buffer.size() > requestLimit) return Invalid{};
    RequestAccumulator accumulator;
    return accumulator.append(buffer);
}

Bytes responseData(int status, ByteView body) {
    // Content-Length counts the bytes of the body, and a blank line must end the head before they
    // follow.
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n";
    Bytes out(head.begin(), head.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace tessaly::BrowserBridgeHTTP
