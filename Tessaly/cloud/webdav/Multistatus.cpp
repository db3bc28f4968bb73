#include "Tessaly/cloud/webdav/Multistatus.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <ctime>
#include <memory>

#include <expat.h>

#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/URLComponents.hpp"

namespace tessaly {
namespace {

constexpr char namespaceSeparator = '\x01';  // cannot occur in XML text

std::pair<std::string_view, std::string_view> splitName(const XML_Char* name) {
    // Nearly every element of an answer is in DAV:, whose names need no search.
    if (name[0] == 'D' && name[1] == 'A' && name[2] == 'V' && name[3] == ':' && name[4] == namespaceSeparator) {
        return {std::string_view(name, 4), std::string_view(name + 5)};
    }
    std::string_view full(name);
    auto separator = full.rfind(namespaceSeparator);
    if (separator == std::string_view::npos) return {{}, full};
    return {full.substr(0, separator), full.substr(separator + 1)};
}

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

// The place of a three-letter name in its table, or -1.
template <std::size_t N>
int indexOfName(const std::string_view (&names)[N], std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i][0] == text[0] && names[i][1] == text[1] && names[i][2] == text[2]) return static_cast<int>(i);
    }
    return -1;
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

std::optional<int> fixedDigits(std::string_view text) {
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

namespace WebDAVPath {

std::string lastComponent(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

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
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreateNS("UTF-8", namespaceSeparator));
    if (!parser) throw WebDAVPropfindParseError("The XML reader could not be created.");
    ParseContext context{parser.get(), &delegate};
    XML_SetUserData(parser.get(), &context);
    XML_SetElementHandler(
        parser.get(),
        [](void* data, const XML_Char* name, const XML_Char**) {
            auto [uri, local] = splitName(name);
            static_cast<ParseContext*>(data)->delegate->startElement(uri, local);
        },
        [](void* data, const XML_Char* name) {
            auto [uri, local] = splitName(name);
            static_cast<ParseContext*>(data)->delegate->endElement(uri, local);
        });
    XML_SetCharacterDataHandler(parser.get(), [](void* data, const XML_Char* text, int length) {
        static_cast<ParseContext*>(data)->delegate->characters(std::string_view(text, static_cast<std::size_t>(length)));
    });
    // A document type could declare entities; a multistatus answer never needs one.
    XML_SetStartDoctypeDeclHandler(parser.get(), [](void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        auto* context = static_cast<ParseContext*>(data);
        context->sawDocumentType = true;
        XML_StopParser(context->parser, XML_FALSE);
    });

    // Expat reads a document handed over whole with about a fifth fewer instructions than
    // the same bytes in pieces; pieces only past what one call takes.
    constexpr auto piece = static_cast<std::size_t>(std::numeric_limits<int>::max());
    std::size_t offset = 0;
    do {
        std::size_t length = std::min(piece, body.size() - offset);
        bool last = offset + length == body.size();
        if (XML_Parse(parser.get(), reinterpret_cast<const char*>(body.data() + offset), static_cast<int>(length),
                      last) != XML_STATUS_OK) {
            if (context.sawDocumentType) throw WebDAVPropfindParseError("The answer declares a document type.");
            throw WebDAVPropfindParseError(std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at line " +
                                           std::to_string(XML_GetCurrentLineNumber(parser.get())));
        }
        offset += length;
    } while (offset < body.size());
    return std::move(delegate.resources());
}

std::optional<MultistatusDelegate::Open> MultistatusDelegate::parent() const {
    if (elementStack_.size() < 2) return std::nullopt;
    return elementStack_[elementStack_.size() - 2];
}

void MultistatusDelegate::startElement(std::string_view namespaceURI, std::string_view localName) {
    textBuffer_.clear();
    Open open = Open::other;
    if (namespaceURI == "DAV:") {
        if (localName == "response") {
            resetResponse();
            open = Open::davResponse;
        } else if (localName == "propstat") {
            resetPropstat();
            open = Open::davPropstat;
        } else if (localName == "collection") {
            if (std::find(elementStack_.begin(), elementStack_.end(), Open::davResourceType) != elementStack_.end()) {
                propstatIsFolder_ = true;
            }
        } else if (localName == "resourcetype") {
            sawResourceTypeInPropstat_ = true;
            open = Open::davResourceType;
        }
    }
    elementStack_.push_back(open);
}

void MultistatusDelegate::characters(std::string_view text) { textBuffer_ += text; }

void MultistatusDelegate::endElement(std::string_view namespaceURI, std::string_view localName) {
    auto text = [this] { return std::string(unicode::trimmed(textBuffer_)); };
    auto nonEmpty = [&]() -> std::optional<std::string> {
        std::string value = text();
        if (value.empty()) return std::nullopt;
        return value;
    };
    if (namespaceURI == "DAV:") {
        const auto enclosing = parent();
        if (localName == "href") {
            if (enclosing == Open::davResponse) currentHref_ = text();
        } else if (localName == "getetag") {
            propstatETag_ = nonEmpty();
        } else if (localName == "getlastmodified") {
            propstatLastModified_ = nonEmpty();
        } else if (localName == "getcontentlength") {
            propstatContentLength_ = nonEmpty();
        } else if (localName == "status") {
            if (enclosing == Open::davPropstat) currentPropstatIsSuccess_ = isSuccessStatusLine(unicode::trimmed(textBuffer_));
        } else if (localName == "propstat") {
            commitPropstat();
        } else if (localName == "response") {
            finishResponse();
        }
    }
    if (!elementStack_.empty()) elementStack_.pop_back();
    textBuffer_.clear();
}

void MultistatusDelegate::resetResponse() {
    currentHref_.reset();
    currentIsFolder_ = false;
    currentETag_.reset();
    currentLastModified_.reset();
    currentContentLength_.reset();
}

void MultistatusDelegate::resetPropstat() {
    currentPropstatIsSuccess_ = false;
    propstatETag_.reset();
    propstatLastModified_.reset();
    propstatContentLength_.reset();
    propstatIsFolder_ = false;
    sawResourceTypeInPropstat_ = false;
}

void MultistatusDelegate::commitPropstat() {
    if (!currentPropstatIsSuccess_) return;
    if (propstatETag_) currentETag_ = propstatETag_;
    if (propstatLastModified_) currentLastModified_ = propstatLastModified_;
    if (propstatContentLength_) currentContentLength_ = propstatContentLength_;
    if (sawResourceTypeInPropstat_) currentIsFolder_ = propstatIsFolder_;
}

void MultistatusDelegate::finishResponse() {
    if (!currentHref_) return;
    auto decoded = decodeHref(*currentHref_);
    if (!decoded) return;
    WebDAVResource resource;
    if (withoutTrailingSlashes(*decoded) == selfDecodedPath_) {
        if (!includeSelf_) return;
        resource.path = "/";
        resource.name = selfDecodedPath_ == "/" ? std::string() : WebDAVPath::lastComponent(selfDecodedPath_);
    } else {
        resource.path = relativePath(*decoded, basePath_);
        resource.name = WebDAVPath::lastComponent(withoutTrailingSlashes(resource.path));
        if (resource.name.empty()) return;
    }
    resource.isFolder = currentIsFolder_;
    resource.eTag = currentETag_;
    if (currentLastModified_) resource.lastModified = parseHTTPDate(*currentLastModified_);
    if (currentContentLength_) resource.contentLength = parseInt64(*currentContentLength_);
    resources_.push_back(std::move(resource));
}

std::optional<std::string> MultistatusDelegate::decodeHref(std::string_view href) {
    if (href.empty()) return std::nullopt;
    // A path reference (the usual form) cannot carry a scheme.
    if (href.front() != '/') {
        if (auto url = URL::parse(href); url && url->scheme) {
            return percentDecoded(url->path).value_or(url->path);
        }
    }
    std::string_view path = href;
    if (auto question = href.find('?'); question != std::string_view::npos) {
        // One split with empty pieces dropped: "?x" keeps "x", a lone "?" keeps itself.
        std::string_view before = href.substr(0, question);
        std::string_view after = href.substr(question + 1);
        path = !before.empty() ? before : !after.empty() ? after : href;
    }
    return percentDecoded(path).value_or(std::string(path));
}

std::string MultistatusDelegate::relativePath(std::string_view decoded, std::string_view basePath) {
    if (basePath != "/" && !basePath.empty()) {
        if (decoded == basePath || decoded == withoutTrailingSlashes(basePath)) return "/";
        if (decoded.starts_with(basePath)) {
            std::string_view rest = decoded.substr(basePath.size());
            return rest.starts_with("/") ? std::string(rest) : "/" + std::string(rest);
        }
    }
    return decoded.starts_with("/") ? std::string(decoded) : "/" + std::string(decoded);
}

bool MultistatusDelegate::isSuccessStatusLine(std::string_view line) {
    // The second of the pieces between spaces ("HTTP/1.1 200 OK") is the code.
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
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parsed as unsigned magnitude so that the most negative value reads too.
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative) {
        if (magnitude > std::uint64_t(INT64_MAX) + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > std::uint64_t(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<Date> MultistatusDelegate::parseHTTPDate(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": fixed widths.
    static constexpr std::string_view days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || text[25] != ' ' || text.substr(26) != "GMT") {
        return std::nullopt;
    }
    if (indexOfName(days, text.substr(0, 3)) < 0) return std::nullopt;
    const int monthIndex = indexOfName(months, text.substr(8, 3));
    auto day = fixedDigits(text.substr(5, 2));
    auto year = fixedDigits(text.substr(12, 4));
    auto hour = fixedDigits(text.substr(17, 2));
    auto minute = fixedDigits(text.substr(20, 2));
    auto second = fixedDigits(text.substr(23, 2));
    if (monthIndex < 0 || !day || !year || !hour || !minute || !second) return std::nullopt;
    static constexpr int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    if (*day < 1 || *day > monthDays[monthIndex] || (monthIndex == 1 && *day == 29 && !leap) || *hour > 23 ||
        *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    // The arithmetic timegm does, without its locking and normalising: a leap second
    // counts into the next minute as there.
    const std::int64_t seconds = daysFromCivil(*year, monthIndex + 1, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
    return Date::fromUnixSeconds(static_cast<double>(seconds));
}

}  // namespace tessaly
