#pragma once

// Reads the multistatus answer of a PROPFIND: one resource per response element, with its
// path relative to the requested address and the properties of its successful blocks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/Error.hpp"
#include "Tessaly/platform/net/URL.hpp"

namespace tessaly {

struct WebDAVResource {
    std::string path;  // decoded, relative to the requested folder, starting with "/"; "/" for the resource itself
    std::string name;
    bool isFolder = false;
    std::optional<std::string> eTag;  // as sent, weak prefix and quotes included
    std::optional<Date> lastModified;
    std::optional<std::int64_t> contentLength;
    // oc:fileid, which servers that keep a file's identity (Nextcloud, ownCloud) report.
    std::optional<std::string> fileId;

    bool operator==(const WebDAVResource&) const = default;
};

enum class WebDAVPropfindParseErrorCode { malformed };

// A body that is not well-formed XML, or carries a document type; what() is the reader's text.
class WebDAVPropfindParseError : public TypedError<WebDAVPropfindParseErrorCode> {
public:
    explicit WebDAVPropfindParseError(std::string readerText)
        : TypedError(WebDAVPropfindParseErrorCode::malformed, std::move(readerText)) {}
};

namespace WebDAVPath {
// "/" for an empty path; the path itself when it ends in "/"; else the path and "/".
std::string appendingTrailingSlash(std::string_view path);
// Drops trailing "/" while more than one character is left.
std::string trimmingTrailingSlashes(std::string_view path);
// What follows the last slash.
std::string lastComponent(std::string_view path);
}  // namespace WebDAVPath

class MultistatusDelegate {
public:
    // Real answers nest a handful of elements and list a folder's entries; past these the
    // answer is refused rather than held, so a hostile server cannot make the reader take
    // gigabytes for a body within the transport's limit.
    static constexpr std::size_t maxElementDepth = 64;
    static constexpr std::size_t maxResponses = 100'000;

    // Streams the body once. includeSelf: whether the requested resource's own entry is kept.
    // Throws WebDAVPropfindParseError.
    static std::vector<WebDAVResource> parse(ByteView body, const URL& requestURL, bool includeSelf);

    // An RFC 1123 date ("Sun, 06 Nov 1994 08:49:37 GMT"); no other form is read.
    static std::optional<Date> parseHTTPDate(std::string_view text);
    // An optional sign and decimal digits only, within 64 bits.
    static std::optional<std::int64_t> parseInt64(std::string_view text);

    MultistatusDelegate(const URL& requestURL, bool includeSelf);
    void startElement(std::string_view namespaceURI, std::string_view localName);
    void characters(std::string_view text);
    // Closes the innermost open element, whatever the names given.
    void endElement(std::string_view namespaceURI, std::string_view localName);
    std::vector<WebDAVResource>& resources() { return resources_; }
    // Why reading stopped early, when a limit was passed.
    const std::optional<std::string>& limitPassed() const { return limitPassed_; }

private:
    // The DAV: elements the reader acts on; every other element is `other`.
    enum class Tag : std::uint8_t {
        other, response, propstat, resourceType, collection, href, getETag, getLastModified, getContentLength, status,
        fileId
    };
    // An open element, and whether its text is read when it closes.
    struct Open {
        Tag tag;
        bool readsText;
    };
    static Tag tagOf(std::string_view namespaceURI, std::string_view localName);
    static Tag tagOfExpandedName(const char* name);
    static Tag tagOfDAVName(const char* localName);
    void start(Tag tag);
    void end();
    void resetResponse();
    void resetPropstat();
    void commitPropstat();
    void finishResponse();
    // The href's path, decoded into scratch when it has escapes.
    static std::string_view decodeHref(std::string_view href, std::string& scratch);
    static bool isSuccessStatusLine(std::string_view line);

    std::string basePath_;
    std::string selfDecodedPath_;
    bool includeSelf_;
    std::vector<WebDAVResource> resources_;
    // Texts are kept in strings reused from one response to the next, each with a flag for
    // whether it is present, so that a response costs no allocations but its result's. A
    // date or a length is read when its element closes: present when its text is not empty,
    // even where that text does not read.
    bool hasHref_ = false;
    std::string href_;
    bool currentIsFolder_ = false;
    bool hasETag_ = false, hasLastModified_ = false, hasContentLength_ = false, hasFileId_ = false;
    std::string eTag_;
    std::string fileId_;
    std::optional<Date> lastModified_;
    std::optional<std::int64_t> contentLength_;
    bool propstatIsSuccess_ = false;
    bool propstatHasETag_ = false, propstatHasLastModified_ = false, propstatHasContentLength_ = false;
    bool propstatHasFileId_ = false;
    std::string propstatETag_;
    std::string propstatFileId_;
    std::optional<Date> propstatLastModified_;
    std::optional<std::int64_t> propstatContentLength_;
    bool propstatIsFolder_ = false;
    bool sawResourceTypeInPropstat_ = false;
    std::size_t openResourceTypes_ = 0;
    std::vector<Open> elementStack_;
    // Text is gathered only while the innermost open element is one whose text is read. A
    // text that comes in one piece is a view into the parser's copy of the document, which
    // stays in place while the document is read in one call; else it is copied here.
    bool gathersText_ = false;
    std::string_view text_;
    bool textInBuffer_ = false;
    std::string textBuffer_;
    const char* documentBegin_ = nullptr;
    const char* documentEnd_ = nullptr;
    std::string decoded_;
    std::size_t responsesSeen_ = 0;
    std::optional<std::string> limitPassed_;
};

}  // namespace tessaly
