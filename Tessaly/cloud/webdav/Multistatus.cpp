#include "Tessaly/cloud/webdav/Multistatus.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <tuple>

#include <expat.h>

#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/URLComponents.hpp"

namespace tessaly {
namespace {

constexpr char namespaceSeparator = '\x01';  // cannot occur in XML text
constexpr std::string_view ownCloudNamespace = "http://owncloud.org/ns";

struct ParserDeleter {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

struct ParseContext {
    XML_Parser parser;
    MultistatusDelegate* delegate;
    bool sawDocumentType = false;
};

std::string_view withoutTrailingSlashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && sameText(text.substr(0, prefix.size()), prefix);
}

std::string_view lastComponentOf(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A path with a NUL, or with a "." or ".." segment.
bool leavesFolder(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return true;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        if (segment == "." || segment == "..") return true;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return false;
}

bool isASCIIWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Trimmed of Unicode white space; texts that start and end in ASCII, nearly all, without ICU.
std::string_view trimmedText(std::string_view text) {
    while (!text.empty() && isASCIIWhiteSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isASCIIWhiteSpace(text.back())) text.remove_suffix(1);
    if (text.empty() || (static_cast<unsigned char>(text.front()) < 0x80 && static_cast<unsigned char>(text.back()) < 0x80)) {
        return text;
    }
    return unicode::trimmed(text);
}

// The path relative to the requested folder, as a view into the decoded href where it can be:
// whether a "/" goes before the view, and the view.
std::pair<bool, std::string_view> relativePath(std::string_view decoded, std::string_view basePath) {
    if (basePath != "/" && !basePath.empty()) {
        if (sameText(decoded, basePath) || sameText(decoded, withoutTrailingSlashes(basePath))) return {false, "/"};
        if (startsWith(decoded, basePath)) {
            // The base ends in "/", which can lead the rest unless the rest has its own.
            std::string_view rest = decoded.substr(basePath.size());
            return {false, rest.starts_with('/') ? rest : decoded.substr(basePath.size() - 1)};
        }
    }
    return {!decoded.starts_with('/'), decoded};
}

// Whether a NUL-terminated name is the literal; stops at the first difference, so never
// reads past the name's end.
template <std::size_t N>
bool isName(const char* name, const char (&literal)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (name[i] != literal[i]) return false;
    }
    return true;
}

// Three letters as one number, for matching a name.
constexpr std::uint32_t packed(char a, char b, char c) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16;
}

// The month (0 to 11) named by three letters, or -1.
int monthOf(const char* text) {
    switch (packed(text[0], text[1], text[2])) {
    case packed('J', 'a', 'n'): return 0;
    case packed('F', 'e', 'b'): return 1;
    case packed('M', 'a', 'r'): return 2;
    case packed('A', 'p', 'r'): return 3;
    case packed('M', 'a', 'y'): return 4;
    case packed('J', 'u', 'n'): return 5;
    case packed('J', 'u', 'l'): return 6;
    case packed('A', 'u', 'g'): return 7;
    case packed('S', 'e', 'p'): return 8;
    case packed('O', 'c', 't'): return 9;
    case packed('N', 'o', 'v'): return 10;
    case packed('D', 'e', 'c'): return 11;
    default: return -1;
    }
}

bool isWeekday(const char* text) {
    switch (packed(text[0], text[1], text[2])) {
    case packed('S', 'u', 'n'):
    case packed('M', 'o', 'n'):
    case packed('T', 'u', 'e'):
    case packed('W', 'e', 'd'):
    case packed('T', 'h', 'u'):
    case packed('F', 'r', 'i'):
    case packed('S', 'a', 't'): return true;
    default: return false;
    }
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (month 1 to 12).
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The value of count decimal digits, or -1 if any is not one.
int fixedDigits(const char* text, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const unsigned digit = static_cast<unsigned char>(text[i]) - unsigned('0');
        if (digit > 9) return -1;
        value = value * 10 + static_cast<int>(digit);
    }
    return value;
}

}  // namespace

namespace WebDAVPath {

std::string lastComponent(std::string_view path) { return std::string(lastComponentOf(path)); }

std::string appendingTrailingSlash(std::string_view path) {
    if (path.empty()) return "/";
    if (path.back() == '/') return std::string(path);
    return std::string(path) + "/";
}

std::string trimmingTrailingSlashes(std::string_view path) { return std::string(withoutTrailingSlashes(path)); }

}  // namespace WebDAVPath

MultistatusDelegate::MultistatusDelegate(const URL& requestURL, bool includeSelf) : includeSelf_(includeSelf) {
    std::string path = requestURL.decodedPath().value_or(requestURL.path);
    basePath_ = WebDAVPath::appendingTrailingSlash(path);
    selfDecodedPath_ = WebDAVPath::trimmingTrailingSlashes(path);
}

std::vector<WebDAVResource> MultistatusDelegate::parse(ByteView body, const URL& requestURL, bool includeSelf) {
    MultistatusDelegate delegate(requestURL, includeSelf);
    // Answers of common servers take 400 bytes or more a resource; past that it grows as usual.
    // Bounded, so that a large answer of anything else reserves no more than a big folder needs.
    delegate.resources_.reserve(std::min<std::size_t>(body.size() / 400, std::size_t{1} << 16));
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreateNS("UTF-8", namespaceSeparator));
    if (!parser) throw WebDAVPropfindParseError("The XML reader could not be created.");
    ParseContext context{parser.get(), &delegate};
    XML_SetUserData(parser.get(), &context);
    XML_SetElementHandler(
        parser.get(),
        [](void* data, const XML_Char* name, const XML_Char**) {
            auto* context = static_cast<ParseContext*>(data);
            context->delegate->start(tagOfExpandedName(name));
            if (context->delegate->limitPassed_) XML_StopParser(context->parser, XML_FALSE);
        },
        [](void* data, const XML_Char*) { static_cast<ParseContext*>(data)->delegate->end(); });
    XML_SetCharacterDataHandler(parser.get(), [](void* data, const XML_Char* text, int length) {
        static_cast<ParseContext*>(data)->delegate->characters(std::string_view(text, static_cast<std::size_t>(length)));
    });
    // A document type could declare entities; a multistatus answer never needs one.
    XML_SetStartDoctypeDeclHandler(parser.get(), [](void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        auto* context = static_cast<ParseContext*>(data);
        context->sawDocumentType = true;
        XML_StopParser(context->parser, XML_FALSE);
    });

    auto fail = [&]() -> WebDAVPropfindParseError {
        if (delegate.limitPassed_) return WebDAVPropfindParseError(*delegate.limitPassed_);
        if (context.sawDocumentType) return WebDAVPropfindParseError("The answer declares a document type.");
        return WebDAVPropfindParseError(std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at line " +
                                        std::to_string(XML_GetCurrentLineNumber(parser.get())));
    };
    // Expat reads a document handed over whole with about a fifth fewer instructions than
    // the same bytes in pieces; pieces only past what one call takes. Whole, it is copied
    // into the parser's buffer here rather than by XML_Parse, so that texts can be seen
    // there as they are.
    constexpr auto piece = static_cast<std::size_t>(std::numeric_limits<int>::max());
    if (!body.empty() && body.size() <= piece) {
        auto* buffer = static_cast<char*>(XML_GetBuffer(parser.get(), static_cast<int>(body.size())));
        if (!buffer) throw fail();
        std::memcpy(buffer, body.data(), body.size());
        delegate.documentBegin_ = buffer;
        delegate.documentEnd_ = buffer + body.size();
        if (XML_ParseBuffer(parser.get(), static_cast<int>(body.size()), XML_TRUE) != XML_STATUS_OK) throw fail();
        return std::move(delegate.resources());
    }
    std::size_t offset = 0;
    do {
        std::size_t length = std::min(piece, body.size() - offset);
        bool last = offset + length == body.size();
        if (XML_Parse(parser.get(), reinterpret_cast<const char*>(body.data() + offset), static_cast<int>(length),
                      last) != XML_STATUS_OK) {
            throw fail();
        }
        offset += length;
    } while (offset < body.size());
    return std::move(delegate.resources());
}

MultistatusDelegate::Tag MultistatusDelegate::tagOf(std::string_view namespaceURI, std::string_view localName) {
    if (namespaceURI == ownCloudNamespace) return localName == "fileid" ? Tag::fileId : Tag::other;
    if (namespaceURI != "DAV:" || localName.find('\0') != std::string_view::npos) return Tag::other;
    return tagOfDAVName(std::string(localName).c_str());
}

MultistatusDelegate::Tag MultistatusDelegate::tagOfExpandedName(const char* name) {
    // Expat names an element "uri<separator>local", or "local" outside any namespace. A
    // separator cannot occur in a URI, so the first five bytes tell DAV: apart.
    if (name[0] != 'D' || name[1] != 'A' || name[2] != 'V' || name[3] != ':' || name[4] != namespaceSeparator) {
        // oc:fileid is the one element of another namespace that is read.
        static const std::string fileIdName = std::string(ownCloudNamespace) + namespaceSeparator + "fileid";
        return name[0] == 'h' && fileIdName == name ? Tag::fileId : Tag::other;
    }
    return tagOfDAVName(name + 5);
}

MultistatusDelegate::Tag MultistatusDelegate::tagOfDAVName(const char* local) {
    switch (local[0]) {
    case 'r':
        return isName(local, "response") ? Tag::response : isName(local, "resourcetype") ? Tag::resourceType : Tag::other;
    case 'p':
        return isName(local, "propstat") ? Tag::propstat : Tag::other;
    case 'h':
        return isName(local, "href") ? Tag::href : Tag::other;
    case 's':
        return isName(local, "status") ? Tag::status : Tag::other;
    case 'c':
        return isName(local, "collection") ? Tag::collection : Tag::other;
    case 'g':
        return isName(local, "getetag")            ? Tag::getETag
               : isName(local, "getlastmodified")  ? Tag::getLastModified
               : isName(local, "getcontentlength") ? Tag::getContentLength
                                                   : Tag::other;
    default:
        return Tag::other;
    }
}

void MultistatusDelegate::startElement(std::string_view namespaceURI, std::string_view localName) {
    start(tagOf(namespaceURI, localName));
}

void MultistatusDelegate::characters(std::string_view text) {
    if (!gathersText_) return;
    const auto at = reinterpret_cast<std::uintptr_t>(text.data());
    if (!textInBuffer_ && text_.empty() && at >= reinterpret_cast<std::uintptr_t>(documentBegin_) &&
        at + text.size() <= reinterpret_cast<std::uintptr_t>(documentEnd_)) {
        text_ = text;
        return;
    }
    if (!textInBuffer_) {
        textBuffer_.assign(text_);
        textInBuffer_ = true;
    }
    textBuffer_.append(text);
    text_ = textBuffer_;
}

void MultistatusDelegate::endElement(std::string_view, std::string_view) { end(); }

inline void MultistatusDelegate::start(Tag tag) {
    if (!limitPassed_ && elementStack_.size() >= maxElementDepth) {
        limitPassed_ = "The server's folder listing nests elements more than " + std::to_string(maxElementDepth) +
                       " deep.";
    }
    if (!limitPassed_ && tag == Tag::response && ++responsesSeen_ > maxResponses) {
        limitPassed_ = "The server's folder listing has more than " + std::to_string(maxResponses) + " entries.";
    }
    // Past a limit nothing more is read; the element is still counted open, so that its end
    // finds its own entry.
    if (limitPassed_) {
        elementStack_.push_back({Tag::other, false});
        gathersText_ = false;
        return;
    }
    text_ = {};
    textInBuffer_ = false;
    const Tag enclosing = elementStack_.empty() ? Tag::other : elementStack_.back().tag;
    bool readsText = false;
    switch (tag) {
    case Tag::response:
        resetResponse();
        break;
    case Tag::propstat:
        resetPropstat();
        break;
    case Tag::collection:
        if (openResourceTypes_ > 0) propstatIsFolder_ = true;
        break;
    case Tag::resourceType:
        sawResourceTypeInPropstat_ = true;
        ++openResourceTypes_;
        break;
    case Tag::href:
        readsText = enclosing == Tag::response;
        break;
    case Tag::status:
        readsText = enclosing == Tag::propstat;
        break;
    case Tag::getETag:
    case Tag::getLastModified:
    case Tag::getContentLength:
    case Tag::fileId:
        readsText = true;
        break;
    case Tag::other:
        break;
    }
    elementStack_.push_back({tag, readsText});
    gathersText_ = readsText;
}

inline void MultistatusDelegate::end() {
    if (elementStack_.empty()) return;
    const Open closing = elementStack_.back();
    elementStack_.pop_back();
    if (closing.readsText) {
        const std::string_view text = trimmedText(text_);
        switch (closing.tag) {
        case Tag::href:
            hasHref_ = true;
            href_.assign(text);
            break;
        case Tag::getETag:
            propstatHasETag_ = !text.empty();
            propstatETag_.clear();
            propstatETag_.append(text);
            break;
        case Tag::getLastModified:
            propstatHasLastModified_ = !text.empty();
            propstatLastModified_ = parseHTTPDate(text);
            break;
        case Tag::getContentLength:
            propstatHasContentLength_ = !text.empty();
            propstatContentLength_ = parseInt64(text);
            break;
        case Tag::fileId:
            propstatHasFileId_ = !text.empty();
            propstatFileId_.assign(text);
            break;
        case Tag::status:
            propstatIsSuccess_ = isSuccessStatusLine(text);
            break;
        default:
            break;
        }
    } else if (closing.tag == Tag::propstat) {
        commitPropstat();
    } else if (closing.tag == Tag::response) {
        finishResponse();
    } else if (closing.tag == Tag::resourceType) {
        --openResourceTypes_;
    }
    text_ = {};
    textInBuffer_ = false;
    gathersText_ = !elementStack_.empty() && elementStack_.back().readsText;
}

void MultistatusDelegate::resetResponse() {
    hasHref_ = false;
    currentIsFolder_ = false;
    hasETag_ = hasLastModified_ = hasContentLength_ = hasFileId_ = false;
}

void MultistatusDelegate::resetPropstat() {
    propstatIsSuccess_ = false;
    propstatHasETag_ = propstatHasLastModified_ = propstatHasContentLength_ = propstatHasFileId_ = false;
    propstatIsFolder_ = false;
    sawResourceTypeInPropstat_ = false;
}

void MultistatusDelegate::commitPropstat() {
    if (!propstatIsSuccess_) return;
    if (propstatHasETag_) {
        hasETag_ = true;
        eTag_.clear();
        eTag_.append(propstatETag_);
    }
    if (propstatHasLastModified_) {
        hasLastModified_ = true;
        lastModified_ = propstatLastModified_;
    }
    if (propstatHasContentLength_) {
        hasContentLength_ = true;
        contentLength_ = propstatContentLength_;
    }
    if (propstatHasFileId_) {
        hasFileId_ = true;
        fileId_.assign(propstatFileId_);
    }
    if (sawResourceTypeInPropstat_) currentIsFolder_ = propstatIsFolder_;
}

void MultistatusDelegate::finishResponse() {
    if (!hasHref_ || href_.empty()) return;
    const std::string_view decoded = decodeHref(href_, decoded_);
    // A name that steps out of the folder, or carries a NUL, names nothing here; opening it
    // would reach outside what was listed.
    if (leavesFolder(decoded)) return;
    // The result's path: a "/" or not, then the view; its name follows the last slash of the
    // path without its trailing slashes.
    bool slash = false;
    std::string_view path = "/";
    std::string_view name;
    if (sameText(withoutTrailingSlashes(decoded), selfDecodedPath_)) {
        if (!includeSelf_) return;
        if (selfDecodedPath_ != "/") name = lastComponentOf(selfDecodedPath_);
    } else {
        std::tie(slash, path) = relativePath(decoded, basePath_);
        if (!path.empty()) name = lastComponentOf(withoutTrailingSlashes(path));
        if (name.empty()) return;
    }
    WebDAVResource& resource = resources_.emplace_back();
    if (slash) {
        resource.path.reserve(path.size() + 1);
        resource.path.push_back('/');
        resource.path.append(path);
    } else {
        resource.path = std::string(path);
    }
    resource.name = std::string(name);
    resource.isFolder = currentIsFolder_;
    if (hasETag_) resource.eTag = eTag_;
    if (hasLastModified_) resource.lastModified = lastModified_;
    if (hasContentLength_) resource.contentLength = contentLength_;
    if (hasFileId_) resource.fileId = fileId_;
}

std::string_view MultistatusDelegate::decodeHref(std::string_view href, std::string& scratch) {
    // A path reference (the usual form) cannot carry a scheme.
    if (href.front() != '/') {
        if (auto url = URL::parse(href); url && url->scheme) {
            if (!percentDecode(url->path, scratch)) scratch = url->path;
            return scratch;
        }
    }
    std::string_view path = href;
    if (auto question = href.find('?'); question != std::string_view::npos) {
        // One split with empty pieces dropped: "?x" keeps "x", a lone "?" keeps itself.
        std::string_view before = href.substr(0, question);
        std::string_view after = href.substr(question + 1);
        path = !before.empty() ? before : !after.empty() ? after : href;
    }
    // Without escapes the path is its own decoding, or kept as it is where it is not UTF-8.
    if (path.find('%') == std::string_view::npos) return path;
    return percentDecode(path, scratch) ? std::string_view(scratch) : path;
}

bool MultistatusDelegate::isSuccessStatusLine(std::string_view line) {
    // The second of the pieces between spaces ("HTTP/1.1 200 OK") is the code. Nearly every
    // line has one space before three digits, then a space or its end.
    if (auto space = line.find(' '); space != 0 && space != std::string_view::npos && line.size() >= space + 4 &&
                                      (line.size() == space + 4 || line[space + 4] == ' ')) {
        const int code = fixedDigits(line.data() + space + 1, 3);
        if (code >= 0) return code >= 200 && code <= 299;
    }
    auto nextPiece = [&line]() -> std::optional<std::string_view> {
        auto start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        line.remove_prefix(start);
        auto piece = line.substr(0, line.find(' '));
        line.remove_prefix(piece.size());
        return piece;
    };
    if (!nextPiece()) return false;
    auto piece = nextPiece();
    if (!piece) return false;
    auto code = parseInt64(*piece);
    return code && *code >= 200 && *code <= 299;
}

std::optional<std::int64_t> MultistatusDelegate::parseInt64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Parsed as unsigned magnitude so that the most negative value reads too.
    std::uint64_t magnitude = 0;
    for (char c : text) {
        const unsigned digit = static_cast<unsigned char>(c) - unsigned('0');
        if (digit > 9) return std::nullopt;
        if (__builtin_mul_overflow(magnitude, 10u, &magnitude) || __builtin_add_overflow(magnitude, digit, &magnitude)) {
            return std::nullopt;
        }
    }
    if (negative) {
        if (magnitude > std::uint64_t(INT64_MAX) + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > std::uint64_t(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<Date> MultistatusDelegate::parseHTTPDate(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": fixed widths.
    if (text.size() != 29) return std::nullopt;
    const char* t = text.data();
    if (t[3] != ',' || t[4] != ' ' || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' || t[19] != ':' || t[22] != ':' ||
        t[25] != ' ' || t[26] != 'G' || t[27] != 'M' || t[28] != 'T') {
        return std::nullopt;
    }
    if (!isWeekday(t)) return std::nullopt;
    const int monthIndex = monthOf(t + 8);
    const int day = fixedDigits(t + 5, 2);
    const int year = fixedDigits(t + 12, 4);
    const int hour = fixedDigits(t + 17, 2);
    const int minute = fixedDigits(t + 20, 2);
    const int second = fixedDigits(t + 23, 2);
    if (monthIndex < 0 || day < 0 || year < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
    static constexpr int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day < 1 || day > monthDays[monthIndex] || (monthIndex == 1 && day == 29 && !leap) || hour > 23 || minute > 59 ||
        second > 60) {
        return std::nullopt;
    }
    // The arithmetic timegm does, without its locking and normalising: a leap second
    // counts into the next minute as there.
    const std::int64_t seconds = daysFromCivil(year, monthIndex + 1, day) * 86400 + hour * 3600 + minute * 60 + second;
    return Date::fromUnixSeconds(static_cast<double>(seconds));
}

}  // namespace tessaly
