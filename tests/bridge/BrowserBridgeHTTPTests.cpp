/*
 * Checks the small HTTP layer under the bridge: parsing a request from a buffer, the size limit,
 * parsing as bytes arrive, and writing responses. A parse ends in one of three ways: a request,
 * Incomplete when more bytes are needed, or Invalid. The accumulator is held to the same answers
 * as a parse of everything received so far.
 */
#include <gtest/gtest.h>

#include "Tessaly/bridge/BrowserBridgeHTTP.hpp"

namespace tessaly {
namespace {

namespace HTTP = BrowserBridgeHTTP;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Header names must be given as the parser stores them, lower-cased and trimmed. There is no
// parameter for the path, because a parsed request does not keep it.
HTTP::Request request(std::string method, std::map<std::string, std::string> headers, std::string body) {
    return HTTP::Request{std::move(method), std::move(headers), bytes(body)};
}

// The request line needs exactly three parts separated by spaces. Extra spaces are tolerated, but
// a tab does not separate. The method keeps its case, so "post" stays "post".
TEST(BrowserBridgeHTTP, ParsesTheRequestsItMay) {
    const HTTP::ParseResult incomplete = HTTP::Incomplete{}, invalid = HTTP::Invalid{};
    // Header names are lower-cased while values keep their case, and both are trimmed, even of
    // no-break spaces. The first colon splits a line, so ": a:b:c" has an empty name and the value
    // "a:b:c". When a name repeats, the last value counts. Headers must be UTF-8, but a body may
    // hold arbitrary bytes.
    struct Case {
        std::string name, input;
        HTTP::ParseResult expected;
    } cases[] = {
        {"bare POST", "POST / HTTP/1.1\r\n\r\n", request("POST", {}, "")},
        {"empty", "", incomplete},
        {"body short", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", incomplete},
        {"body whole", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", request("POST", {{"content-length", "5"}}, "abcde")},
        {"body extra dropped", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcdefg",
         request("POST", {{"content-length", "5"}}, "abcde")},
        {"repeated spaces", "  POST   /x    HTTP/1.1  \r\n\r\n", request("POST", {}, "")},
        {"two tokens", "POST /\r\n\r\n", invalid},
        {"four tokens", "POST / HTTP/1.1 x\r\n\r\n", invalid},
        {"tab is no separator", "POST\t/ HTTP/1.1\r\n\r\n", invalid},
        {"line without colon", "POST / HTTP/1.1\r\nA: b\r\nbroken\r\nC: d\r\n\r\n", invalid},
        {"line of spaces", "POST / HTTP/1.1\r\n   \r\n\r\n", invalid},
        {"case and trimming", "POST / HTTP/1.1\r\n  ORIGIN :  \tChrome-Extension://X \r\n\r\n",
         request("POST", {{"origin", "Chrome-Extension://X"}}, "")},
        {"last repeated header counts", "POST / HTTP/1.1\r\nOrigin: a\r\norigin: b\r\n\r\n",
         request("POST", {{"origin", "b"}}, "")},
        {"colons in value, empty name", "POST / HTTP/1.1\r\n: a:b:c\r\n\r\n", request("POST", {{"", "a:b:c"}}, "")},
        {"no-break space trimmed", "POST / HTTP/1.1\r\nX:\xC2\xA0v\xC2\xA0\r\n\r\n", request("POST", {{"x", "v"}}, "")},
        {"plus length", "POST / HTTP/1.1\r\nContent-Length: +2\r\n\r\nab", request("POST", {{"content-length", "+2"}}, "ab")},
        {"minus zero", "POST / HTTP/1.1\r\nContent-Length: -0\r\n\r\n", request("POST", {{"content-length", "-0"}}, "")},
        {"letters in length", "POST / HTTP/1.1\r\nContent-Length: 5a\r\n\r\n", invalid},
        {"two numbers", "POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", invalid},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", invalid},
        {"empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", invalid},
        {"lone sign", "POST / HTTP/1.1\r\nContent-Length: +\r\n\r\n", invalid},
        {"overflowing length", "POST / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n", invalid},
        {"largest length waits", "POST / HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n", incomplete},
        {"no length, bytes after", "POST / HTTP/1.1\r\n\r\nignored", request("POST", {}, "")},
        {"lower-case method kept", "post / HTTP/1.1\r\n\r\n", request("post", {}, "")},
        {"header not UTF-8", "POST / HTTP/1.1\r\nX: \xFF\r\n\r\n", invalid},
        {"body not UTF-8", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n\xFF\xFE",
         request("POST", {{"content-length", "2"}}, "\xFF\xFE")},
        {"bare line feeds", "POST / HTTP/1.1\nContent-Length: 0\n\n", incomplete},
        {"leading line break", "\r\nPOST / HTTP/1.1\r\n\r\n", invalid},
    };
    // Content-Length is read as a signed 64-bit number: "+2" and "-0" are accepted, "-1" is
    // invalid, 9223372036854775807 waits for more bytes and one more overflows into Invalid. With
    // a length of 5, "abcdefg" is cut to "abcde". Bare line feeds never form the blank line that
    // ends the head, so that input stays Incomplete.
    for (const auto& c : cases) {
        EXPECT_EQ(HTTP::parseRequest(bytes(c.input)), c.expected) << c.name;
    }
}

TEST(BrowserBridgeHTTP, LimitCoversTheWholeRequestInclusively) {
    std::string head = "POST / HTTP/1.1\r\nContent-Length: ";
    // Solve for a body that makes the request exactly the limit long.
    std::size_t bodyLength = HTTP::requestLimit - head.size() - 5 - 4;
    // The 5 above stands for the digits of the length and the 4 for the two line breaks after it.
    // The sum holds only while the body length has five digits, which the assertion below
    // confirms.
    std::string whole = head + std::to_string(bodyLength) + "\r\n\r\n" + std::string(bodyLength, 'x');
    ASSERT_EQ(whole.size(), HTTP::requestLimit);
    EXPECT_TRUE(std::holds_alternative<HTTP::Request>(HTTP::parseRequest(bytes(whole))));
    // One byte past the limit is refused, although within the limit a surplus byte would just be
    // dropped.
    EXPECT_EQ(HTTP::parseRequest(bytes(whole + "y")), HTTP::ParseResult(HTTP::Invalid{}));
    std::string small = "POST / HTTP/1.1\r\n\r\n";
    // Filled up to one byte over the limit. Bytes after a head without a length are ignored as
    // content but still count towards the size.
    EXPECT_EQ(HTTP::parseRequest(bytes(small + std::string(HTTP::requestLimit + 1 - small.size(), 'z'))),
              HTTP::ParseResult(HTTP::Invalid{}));
}

// Fed piece by piece, the accumulator answers what a parse of the whole buffer answers.
TEST(BrowserBridgeHTTP, AccumulatorAgreesWithAWholeParseAtEveryLength) {
    // The inputs cover surplus bytes after a complete body, a broken header line, and stray
    // carriage returns that almost form the end of the head. In the last one only the final four
    // bytes are the real end, which tests a search that resumes between pieces.
    for (std::string input : {std::string("POST / HTTP/1.1\r\nOrigin: o\r\nContent-Length: 4\r\n\r\nbodyEXTRA"),
                              std::string("GET / HTTP/1.1\r\nbroken\r\n\r\n"),
                              std::string("POST / HTTP/1.1\r\r\n\r\r\n\r\n")}) {
        HTTP::RequestAccumulator accumulator;
        for (std::size_t i = 0; i < input.size(); ++i) {
            auto piece = accumulator.append(bytes(input.substr(i, 1)));
            // After byte i the buffer holds i + 1 bytes, so the prefix of that length is parsed
            // afresh for comparison.
            EXPECT_EQ(piece, HTTP::parseRequest(bytes(input.substr(0, i + 1)))) << input << " at " << i;
        }
    }
}

TEST(BrowserBridgeHTTP, WritesResponses) {
    // The length 11 counts the bytes of {"ok":true}.
    EXPECT_EQ(text(HTTP::responseData(200, bytes("{\"ok\":true}"))),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
              "{\"ok\":true}");
    // An empty body still gets a Content-Length of 0.
    EXPECT_EQ(text(HTTP::responseData(403, {})),
              "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // These codes share the phrase "Bad Request", so only the number tells them apart.
    for (int status : {400, 404, 500}) {
        EXPECT_EQ(text(HTTP::responseData(status, {})),
                  "HTTP/1.1 " + std::to_string(status) +
                      " Bad Request\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
}

}  // namespace
}  // namespace tessaly
