/*
 * Finds a website's icon by host name and hands it out as a bounded PNG. iconHost first reduces an
 * entry's URL to a plain public name or refuses it; that normalised name is the key for both the
 * request and the cache file. entryIconPNG tries the cache, then the network, and both routes go
 * through decode, which enforces the size limits. Most failures end as an empty result, since a
 * missing icon is harmless to the caller.
 */
#include "Tessaly/ui/entry/FaviconService.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "Tessaly/model/HexPairs.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/platform/net/URLError.hpp"
#include "Tessaly/storage/FileSystem.hpp"

namespace tessaly {

namespace fs = std::filesystem;

namespace {

// "%2E" becomes "."; a broken escape refuses the whole text instead of being passed through.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Two characters must follow the percent sign: in "a%4" the sign is at 1 and 1 + 2 reaches
        // the size 3, so it is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        unsigned value = 0;
        auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        // The end pointer must be checked too, because "%4g" parses as 4 without an error but
        // stops after one digit.
        if (error != std::errc() || end != text.data() + i + 3) return std::nullopt;
        out.push_back(static_cast<char>(value));
        i += 2;
    }
    return out;
}

std::string withoutTrailingDots(std::string host) {
    while (!host.empty() && host.back() == '.') host.pop_back();
    return host;
}

// Anything the resolver would take as an address, in any of its spellings.
bool isAddressLiteral(std::string_view host) {
    std::string bare(host);
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    if (bare.empty()) return false;
    // Catches number forms that are not dotted quads, such as "2130706433", before the parsers are
    // asked.
    if (std::all_of(bare.begin(), bare.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == ':'; }))
        return true;
    unsigned char buffer[sizeof(struct in6_addr)];
    if (::inet_pton(AF_INET6, bare.c_str(), buffer) == 1 || ::inet_pton(AF_INET, bare.c_str(), buffer) == 1)
        return true;
    struct in_addr legacy {};
    return ::inet_aton(bare.c_str(), &legacy) != 0;  // 0x7f.1, 017.0.0.1
}

// A folder of ours at the path, made when missing: never a link, never another user's.
bool ensurePrivateFolder(const fs::path& path) {
    // An existing path is not an error yet; the checks below decide whether it can be used. Only
    // the last component is made, so the parent must exist.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat info {};
    // lstat looks at a link itself rather than its target, so a link to a folder fails the
    // directory test.
    if (::lstat(path.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
    // Access for group or others is taken away: 0755 & 0077 leaves 0055, so the mode is set to
    // 0700.
    if ((info.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

double systemNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<fs::path> FaviconService::defaultCacheDirectory() {
    fs::path base;
    // A relative path counts as unset and falls through to HOME.
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') {
        base = cache;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        base = fs::path(home) / ".cache";
    } else {
        return std::nullopt;
    }
    std::error_code error;
    fs::create_directories(base, error);
    if (error) return std::nullopt;
    // The outer folder comes first, as each call makes a single level. The base above them keeps
    // its usual permissions, being shared with other programs.
    if (!ensurePrivateFolder(base / "Calvento") || !ensurePrivateFolder(base / "Calvento" / "favicons"))
        return std::nullopt;
    return base / "Calvento" / "favicons";
}

FaviconService::FaviconService(Environment environment) : environment_(std::move(environment)) {
    // cachedIcon calls the clock unchecked, so a default must be in place.
    if (!environment_.now) environment_.now = systemNow;
    transport_ = makeTransport();
}

std::unique_ptr<HTTPTransport> FaviconService::makeTransport() const {
    HTTPTransport::Options options;
    options.resourceTimeout = environment_.resourceTimeout;
    options.testCertificateAuthorities = environment_.testCertificateAuthorities;
    options.maxRedirects = 5;
    // Redirects only to HTTPS, whatever the first answer asks for.
    options.redirectPolicy = [](const HTTPRequest&, const HTTPRequest& proposed,
                                const HTTPResponse&) -> std::optional<HTTPRequest> {
        if (proposed.url.lowercasedScheme() != "https") return std::nullopt;
        return proposed;
    };
    return std::make_unique<HTTPTransport>(std::move(options));
}

std::optional<std::string> FaviconService::iconHost(std::string_view urlText) {
    std::string text(unicode::trimmed(urlText));
    if (text.empty()) return std::nullopt;
    // Without a scheme, "example.com/login" would not parse with a host; the added one serves the
    // parsing and is not part of the result.
    if (text.find("://") == std::string::npos) text = "https://" + text;
    auto url = URL::parse(text);
    if (!url || !url->host) return std::nullopt;
    // Decoding precedes every check so that an escaped spelling cannot slip by: "%6cocalhost" is
    // compared as "localhost".
    auto decoded = percentDecoded(*url->host);
    if (!decoded || decoded->empty()) return std::nullopt;
    // "Example.COM." becomes "example.com", so spellings of one host share a cache file.
    std::string host = withoutTrailingDots(unicode::lowercased(*decoded));
    if (host.empty() || host == "localhost" || isAddressLiteral(host) || isPrivateHost(host)) return std::nullopt;
    // Only a name goes to the icon service, never a path or credentials smuggled in it.
    if (host.find_first_of("/\\?#@ \t\r\n%[]") != std::string::npos) return std::nullopt;
    return host;
}

// True for hosts that should not be named to an outside service. A name without a dot counts as
// private, since it has meaning only on a local network.
bool FaviconService::isPrivateHost(std::string_view rawHost) {
    const std::string host = withoutTrailingDots(std::string(rawHost));
    if (host.find('.') == std::string::npos) return true;
    for (auto suffix : privateHostSuffixes)
        if (host.ends_with(suffix)) return true;
    if (host == "::1" || host.starts_with("fe80:")) return true;
    std::vector<int> numbers;
    std::size_t start = 0;
    while (start <= host.size()) {
        std::size_t end = host.find('.', start);
        if (end == std::string::npos) end = host.size();
        std::string_view piece(host.data() + start, end - start);
        unsigned value = 0;
        if (!piece.empty()) {
            auto [stop, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value, 10);
            if (error == std::errc() && stop == piece.data() + piece.size() && value <= 255)
                numbers.push_back(static_cast<int>(value));
        }
        start = end + 1;
    }
    if (numbers.size() == 4) {
        const int a = numbers[0], b = numbers[1];
        return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
               (a == 192 && b == 168);
    }
    return false;
}

// The hash gives 64 hex digits whatever the host's length, with no character that means something
// in a path. Pass the normalised host, as another spelling gives another file.
std::string FaviconService::cacheFileName(std::string_view host) {
    return lowercaseHex(crypto::sha256<Bytes>(ByteView(reinterpret_cast<const std::uint8_t*>(host.data()), host.size())));
}

// Keeps the proportions and never enlarges. A source 4 × iconSide wide and 1 high has scale 0.25;
// its height rounds to 0 and is raised to 1, so neither side vanishes.
ImageSize FaviconService::downscaledSize(ImageSize source) {
    const int longer = std::max(source.width, source.height);
    const double scale = longer <= iconSide ? 1.0 : double(iconSide) / double(longer);
    auto side = [scale](int value) { return std::max(1, static_cast<int>(std::round(value * scale))); };
    return {side(source.width), side(source.height)};
}

std::optional<WebsiteIcon> FaviconService::decode(ByteView bytes) const {
    if (bytes.empty() || bytes.size() > maxBodyBytes || !environment_.codec.size || !environment_.codec.scaledPNG)
        return std::nullopt;
    // The dimensions are asked for before the image is scaled, so a small file declaring huge
    // sides is refused without that work.
    auto size = environment_.codec.size(bytes);
    if (!size || size->width <= 0 || size->height <= 0) return std::nullopt;
    if (size->width > maxSourceSide || size->height > maxSourceSide) return std::nullopt;
    const ImageSize target = downscaledSize(*size);
    auto png = environment_.codec.scaledPNG(bytes, target);
    if (!png || png->empty()) return std::nullopt;
    return WebsiteIcon{std::move(*png), target};
}

std::optional<WebsiteIcon> FaviconService::cachedIcon(const std::string& host) const {
    if (!environment_.cacheDirectory) return std::nullopt;
    const fs::path file = *environment_.cacheDirectory / cacheFileName(host);
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) return std::nullopt;
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    const double modified = double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) / 1e9;
    // Age is counted from the file's modification time, so each successful store starts a new
    // lifetime. An expired file is deleted at once.
    if (environment_.now() - modified > cacheLifetimeSeconds) {
        ::unlink(file.c_str());
        return std::nullopt;
    }
    Bytes bytes;
    try {
        // One byte beyond the limit is enough to recognise an oversized file without reading the
        // rest.
        bytes = storage::readFilePrefix(file, maxBodyBytes + 1);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (bytes.size() > maxBodyBytes) return std::nullopt;
    // The cache holds the downloaded bytes, not the scaled PNG, so they pass the same limits as a
    // fresh download.
    return decode(bytes);
}

HTTPResponse FaviconService::fetchData(const URL& url, const CancellationToken& cancellation) const {
    HTTPRequest request;
    request.url = url;
    request.timeout = environment_.requestTimeout;
    request.maxResponseBytes = maxBodyBytes;
    auto isCancelled = [cancellation] { return cancellation.isCancelled(); };
    try {
        return transport_->send(request, isCancelled);
    } catch (const URLError& error) {
        // Other errors, cancellation among them if it is reported as one, leave at once. An error
        // from the second try goes to the caller.
        if (error.code() != URLErrorCode::timedOut) throw;
    }
    // One more try on a fresh connection, after a time-out only.
    auto fresh = makeTransport();
    return fresh->send(request, isCancelled);
}

std::optional<WebsiteIcon> FaviconService::fetchIcon(const std::string& host, bool store,
                                                     const CancellationToken& cancellation) const {
    std::string base = environment_.baseAddress;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // The base loses its trailing slashes first so the joined path has exactly one there.
    auto url = URL::parse(base + "/ip3/" + percentEncoded(host, URLCharacters::pathSegment) + ".ico");
    if (!url || !url->host) return std::nullopt;
    HTTPResponse response;
    try {
        response = fetchData(*url, cancellation);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (response.statusCode != 200 || response.body.empty()) return std::nullopt;
    auto icon = decode(response.body);
    if (!icon) return std::nullopt;
    // The folder may be gone after clearCache, so it is checked and made again before each write.
    if (store && environment_.cacheDirectory && ensurePrivateFolder(*environment_.cacheDirectory)) {
        try {
            // Reached only after decoding succeeded, so a body that is no usable image is not
            // stored.
            storage::writeOwnFileAtomically(*environment_.cacheDirectory / cacheFileName(host), response.body);
        } catch (const std::exception&) {
            // No cache this time; the icon is still shown.
        }
    }
    return icon;
}

std::optional<Bytes> FaviconService::iconPNGData(const WebsiteIcon& icon) {
    // An icon above the limit is refused, not shrunk further.
    if (icon.png.empty() || icon.png.size() > maxIconPNGBytes) return std::nullopt;
    return icon.png;
}

std::optional<Bytes> FaviconService::entryIconPNG(const std::string& host, const CancellationToken& cancellation) const {
    auto icon = cachedIcon(host);
    // Passing false keeps this download out of the cache: the caller gets the bytes, and a later
    // call without a cached file asks the network again.
    if (!icon) icon = fetchIcon(host, false, cancellation);
    if (!icon) return std::nullopt;
    return iconPNGData(*icon);
}

void FaviconService::clearCache() const {
    if (!environment_.cacheDirectory) return;
    std::error_code ignored;
    // Removes the folder itself along with its files; a failure is ignored, and the next stored
    // icon makes the folder again.
    fs::remove_all(*environment_.cacheDirectory, ignored);
}

}  // namespace tessaly
