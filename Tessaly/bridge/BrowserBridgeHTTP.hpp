#pragma once

// The small subset of HTTP/1.1 the bridge speaks: one request per connection, framed by a
// blank line and Content-Length, answered with one response that closes the connection.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly {

namespace BrowserBridgeHTTP {

// The whole buffered request, header and body together; inclusive.
constexpr std::size_t requestLimit = 65536;

struct Request {
    std::string method;
    // Lower-case trimmed names; trimmed values. The last of repeated headers counts.
    std::map<std::string, std::string> headers;
    Bytes body;

    bool operator==(const Request&) const = default;
};

struct Incomplete {
    bool operator==(const Incomplete&) const = default;
};
struct Invalid {
    bool operator==(const Invalid&) const = default;
};
using ParseResult = std::variant<Request, Incomplete, Invalid>;

// All bytes received on one connection from its first byte.
ParseResult parseRequest(ByteView buffer);

Bytes responseData(int status, ByteView body);

// The same parse for a buffer that grows a piece at a time: each piece costs its own
// length, not the whole buffer's, so a request trickling in byte by byte stays linear.
class RequestAccumulator {
public:
    ParseResult append(ByteView bytes);
    const Bytes& buffer() const noexcept { return buffer_; }

private:
    struct Head {
        std::string method;
        std::map<std::string, std::string> headers;
        std::size_t bodyStart = 0;
        std::uint64_t contentLength = 0;
    };
    ParseResult result();

    Bytes buffer_;
    std::size_t searchedUpTo_ = 0;  // no separator starts before this offset
    std::optional<std::variant<Head, Invalid>> head_;
};

}  // namespace BrowserBridgeHTTP

}  // namespace tessaly
