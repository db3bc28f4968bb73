// Feeds one input to the bridge's request framing twice: whole, and in pieces whose sizes
// come from the input, as a connection would. The two must agree, and a complete request
// must fit the limit; anything else (a crash, a disagreement) is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "Tessaly/bridge/BrowserBridgeHTTP.hpp"

using namespace tessaly;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView input(data, size);
    auto whole = BrowserBridgeHTTP::parseRequest(input);

    BrowserBridgeHTTP::RequestAccumulator accumulator;
    BrowserBridgeHTTP::ParseResult pieced = BrowserBridgeHTTP::Incomplete{};
    std::size_t offset = 0;
    std::size_t seed = size ? data[0] : 0;
    while (offset < size) {
        std::size_t n = 1 + (seed = seed * 131 + 7) % 97;
        n = std::min(n, size - offset);
        pieced = accumulator.append(input.subspan(offset, n));
        offset += n;
        if (!std::holds_alternative<BrowserBridgeHTTP::Incomplete>(pieced)) break;
    }
    // A decided answer never changes as bytes are added, the limit aside.
    bool agree = pieced == whole || (std::holds_alternative<BrowserBridgeHTTP::Request>(pieced) &&
                                     size > BrowserBridgeHTTP::requestLimit);
    if (!agree) std::abort();
    if (auto* request = std::get_if<BrowserBridgeHTTP::Request>(&whole)) {
        if (request->body.size() > BrowserBridgeHTTP::requestLimit) std::abort();
        auto response = BrowserBridgeHTTP::responseData(400, request->body);
        if (response.size() < request->body.size()) std::abort();
    }
    return 0;
}
