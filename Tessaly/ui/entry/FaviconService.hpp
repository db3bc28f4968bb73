#pragma once

// Website icons: a public host from an entry's URL (local, private and address hosts are
// never sent to the icon service), a disk cache that keeps icons for seven days, a fetch from
// the icon service over HTTPS, and the small PNG an entry's custom icon takes. Every failure
// is a missing icon; nothing is logged or shown. Thread-safe; the image work is given (the
// application decodes with Qt on a worker).

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Cancellation.hpp"
#include "Tessaly/platform/net/HTTPTransport.hpp"

namespace tessaly {

struct ImageSize {
    int width = 0;
    int height = 0;
    bool operator==(const ImageSize&) const = default;
};

// A decoded website icon, already scaled to at most 128 pixels a side, as PNG.
struct WebsiteIcon {
    Bytes png;
    ImageSize size;
    bool operator==(const WebsiteIcon&) const = default;
};

class FaviconService {
public:
    static constexpr std::array<std::string_view, 8> privateHostSuffixes = {
        ".local", ".internal", ".lan", ".home", ".localdomain", ".corp", ".intranet", ".arpa"};
    static constexpr double cacheLifetimeSeconds = 604800;
    // Bodies, cache files and images beyond these are no icon: a small PNG can decode to a
    // huge bitmap, so the side is checked from the header before decoding.
    static constexpr std::size_t maxBodyBytes = std::size_t{1} << 20;
    static constexpr int maxSourceSide = 1024;
    static constexpr int iconSide = 128;
    static constexpr std::size_t maxIconPNGBytes = 65536;
    static constexpr std::string_view defaultBaseAddress = "https://icons.duckduckgo.com";

    struct ImageCodec {
        // The pixel size read from the image's header alone; none when the bytes are no image.
        std::function<std::optional<ImageSize>(ByteView)> size;
        // The image decoded, drawn at the target size (8-bit RGBA) and encoded as PNG; none
        // when it does not decode.
        std::function<std::optional<Bytes>(ByteView, ImageSize target)> scaledPNG;
    };

    struct Environment {
        // The icon service's origin; a GET of "/ip3/<host>.ico" answers the host's icon.
        std::string baseAddress = std::string(defaultBaseAddress);
        // None: no disk cache.
        std::optional<std::filesystem::path> cacheDirectory;
        ImageCodec codec;
        std::function<double()> now;  // seconds since 1970
        double requestTimeout = 5;    // without a byte moving
        double resourceTimeout = 15;  // for a whole request
        // Tests: the authorities to trust for the icon service.
        std::optional<std::filesystem::path> testCertificateAuthorities;
    };

    // $XDG_CACHE_HOME/Calvento/favicons (else ~/.cache/Calvento/favicons), made 0700; none
    // when it cannot be made safely.
    static std::optional<std::filesystem::path> defaultCacheDirectory();

    explicit FaviconService(Environment environment);

    // The public host of an entry's URL text, lower-cased without trailing dots; none for
    // no host, localhost, an address literal or a private host.
    static std::optional<std::string> iconHost(std::string_view urlText);
    static bool isPrivateHost(std::string_view host);
    // SHA-256 of the host's UTF-8 bytes, 64 lower-case hex digits.
    static std::string cacheFileName(std::string_view host);
    // The scale to at most 128 pixels on the longer side, each side at least 1.
    static ImageSize downscaledSize(ImageSize source);

    // The cached icon of the host; an expired file is deleted. Blocking: call off the main thread.
    std::optional<WebsiteIcon> cachedIcon(const std::string& host) const;
    // Fetched from the icon service; with `store` the body goes to the cache. Blocking.
    std::optional<WebsiteIcon> fetchIcon(const std::string& host, bool store,
                                         const CancellationToken& cancellation = {}) const;
    // The body and status of a GET, retried once after a time-out. Throws URLError.
    HTTPResponse fetchData(const URL& url, const CancellationToken& cancellation) const;
    // The icon as an entry's custom icon: none over 65536 bytes.
    static std::optional<Bytes> iconPNGData(const WebsiteIcon& icon);
    // The bytes decoded and scaled; none when they are no image or too large.
    std::optional<WebsiteIcon> decode(ByteView bytes) const;
    // The session's download: cache first, else a fetch that leaves the cache alone.
    std::optional<Bytes> entryIconPNG(const std::string& host, const CancellationToken& cancellation) const;
    void clearCache() const;

    const Environment& environment() const { return environment_; }

private:
    std::unique_ptr<HTTPTransport> makeTransport() const;
    Environment environment_;
    std::shared_ptr<HTTPTransport> transport_;
};

}  // namespace tessaly
