#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>
#include <nlohmann/json.hpp>

#include "Tessaly/platform/net/HTTPTransport.hpp"
#include "Tessaly/ui/entry/FaviconService.hpp"
#include "support/ServerProcess.hpp"

namespace fs = std::filesystem;
using tessaly::Bytes;
using tessaly::FaviconService;
using tessaly::ImageSize;

namespace {

// PNG sizes from the header, as the application's codec reads them; the "scaled" image
// names its size so tests can see what was asked for.
FaviconService::ImageCodec headerCodec() {
    FaviconService::ImageCodec codec;
    codec.size = [](tessaly::ByteView bytes) -> std::optional<ImageSize> {
        static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        if (bytes.size() < 24 || !std::equal(signature, signature + 8, bytes.begin())) return std::nullopt;
        auto word = [&](std::size_t at) {
            return int(bytes[at]) << 24 | int(bytes[at + 1]) << 16 | int(bytes[at + 2]) << 8 | int(bytes[at + 3]);
        };
        return ImageSize{word(16), word(20)};
    };
    codec.scaledPNG = [](tessaly::ByteView, ImageSize target) -> std::optional<Bytes> {
        std::string text = "png " + std::to_string(target.width) + "x" + std::to_string(target.height);
        return Bytes(text.begin(), text.end());
    };
    return codec;
}

Bytes pngHeader(int width, int height) {
    Bytes bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (int value : {width, height})
        for (int shift : {24, 16, 8, 0}) bytes.push_back(std::uint8_t(value >> shift));
    return bytes;
}

// The icon service on loopback; with TLS its certificate comes from a test authority made
// for this server alone.
class FaviconServer {
public:
    explicit FaviconServer(std::optional<fs::path> tlsFolder = std::nullopt)
        : tls_(tlsFolder ? std::optional<fs::path>(makeCertificates(*tlsFolder)) : std::nullopt),
          process_(arguments(tlsFolder)), port_(std::stoi(process_.readLine())) {}
    std::string origin() const {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }
    std::optional<fs::path> caFile() const { return tls_; }
    int requests(const std::string& host) const {
        tessaly::HTTPTransport::Options options;
        options.testCertificateAuthorities = tls_;
        tessaly::HTTPTransport transport(options);
        tessaly::HTTPRequest request;
        request.url = *tessaly::URL::parse(origin() + "/log");
        auto response = transport.send(request);
        auto log = nlohmann::json::parse(std::string(response.body.begin(), response.body.end()));
        return log.value(host, 0);
    }

private:
    static std::vector<std::string> arguments(const std::optional<fs::path>& tlsFolder) {
        std::vector<std::string> all = {"/usr/bin/python3", "-u",
                                        std::string(CALVENTO_SOURCE_DIR) + "/tests/support/servers/favicon_http.py"};
        if (tlsFolder) {
            all.insert(all.end(), {"--tls", (*tlsFolder / "server.pem").string(), (*tlsFolder / "server.key").string()});
        }
        return all;
    }
    static fs::path makeCertificates(const fs::path& root) {
        fs::create_directories(root);
        auto file = [&](const char* name) { return (root / name).string(); };
        std::ofstream(root / "san.ext") << "subjectAltName=IP:127.0.0.1\n";
        const std::string curve = "ec_paramgen_curve:prime256v1";
        bool ok = testsupport::runProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", curve, "-nodes",
                                           "-keyout", file("ca.key"), "-out", file("ca.pem"), "-days", "2", "-subj",
                                           "/CN=Calvento Icon Test CA"}) == 0 &&
                  testsupport::runProgram({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", curve, "-nodes",
                                           "-keyout", file("server.key"), "-out", file("server.csr"), "-subj",
                                           "/CN=127.0.0.1"}) == 0 &&
                  testsupport::runProgram({"/usr/bin/openssl", "x509", "-req", "-in", file("server.csr"), "-CA",
                                           file("ca.pem"), "-CAkey", file("ca.key"), "-CAcreateserial", "-out",
                                           file("server.pem"), "-days", "2", "-extfile", file("san.ext")}) == 0;
        if (!ok) throw std::runtime_error("openssl could not make the test certificates");
        // The server may run as nobody.
        fs::permissions(root, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                                  fs::perms::group_read | fs::perms::group_exec);
        for (const char* name : {"server.pem", "server.key"})
            fs::permissions(root / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                             fs::perms::others_read);
        return root / "ca.pem";
    }
    std::optional<fs::path> tls_;
    testsupport::ServerProcess process_;
    int port_;
};

class FaviconServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "calvento-favicons-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        scratch = fs::canonical(pattern);
        cache = scratch / "favicons";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }
    FaviconService service(std::string base = "https://icons.invalid", std::optional<fs::path> ca = std::nullopt) {
        FaviconService::Environment environment;
        environment.testCertificateAuthorities = std::move(ca);
        environment.baseAddress = std::move(base);
        environment.cacheDirectory = cache;
        environment.codec = headerCodec();
        environment.now = [this] { return now; };
        environment.requestTimeout = 0.5;
        environment.resourceTimeout = 5;
        return FaviconService(std::move(environment));
    }
    void writeCacheFile(const std::string& host, const Bytes& bytes, double modifiedAt) {
        fs::create_directories(cache);
        const fs::path file = cache / FaviconService::cacheFileName(host);
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        timespec times[2] = {{static_cast<time_t>(modifiedAt), 0}, {static_cast<time_t>(modifiedAt), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    fs::path scratch;
    fs::path cache;
    double now = 1'800'000'000;
};

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

TEST(FaviconHosts, PublicHostsOnly) {
    struct Case {
        std::string url;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"example.com/login", "example.com"},
        {"  HTTPS://Example.COM:8443/x  ", "example.com"},
        {"https://www.example.com.", "www.example.com"},
        {"1.2.3.4.example.com", "1.2.3.4.example.com"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"localhost", std::nullopt},
        {"localhost.", std::nullopt},
        {"http://localhost.:8080", std::nullopt},
        {"192.168.1.10", std::nullopt},
        {"8.8.8.8", std::nullopt},
        {"[::1]", std::nullopt},
        {"[fe80::1]", std::nullopt},
        {"https://[::ffff:10.0.0.1]/", std::nullopt},
        {"https://[2001:db8::1]/", std::nullopt},
        {"http://0x7f.0.0.1/", std::nullopt},
        {"http://2130706433/", std::nullopt},
        {"printer.local", std::nullopt},
        {"printer.local.", std::nullopt},
        {"nas.home", std::nullopt},
        {"intranet", std::nullopt},
        {"10.1.2.3.example.com", std::nullopt},
        {"router.lan", std::nullopt},
        {"4.3.2.1.in-addr.arpa", std::nullopt},
        {"https://user:secret@example.org/", "example.org"},
        {"https://exa%2Fmple.com/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(FaviconService::iconHost(c.url), c.host) << c.url;
}

TEST(FaviconHosts, PrivateHostRules) {
    struct Case {
        std::string host;
        bool isPrivate;
    };
    const Case cases[] = {
        {"intranet", true},          {"example.com", false},      {"a.corp", true},
        {"b.intranet", true},        {"c.localdomain", true},     {"::1", true},
        {"fe80::1", true},           {"10.0.0.1", true},          {"127.0.0.1", true},
        {"169.254.1.1", true},       {"169.253.1.1", false},      {"172.16.0.1", true},
        {"172.31.9.9", true},        {"172.32.0.1", false},       {"192.168.0.1", true},
        {"192.169.0.1", false},      {"1.2.3.4", false},          {"10.1.2.3.example.com", true},
        {"300.1.2.3", false},        {"example.com.", false},     {"localhost.", true},
    };
    for (const auto& c : cases) EXPECT_EQ(FaviconService::isPrivateHost(c.host), c.isPrivate) << c.host;
}

TEST(FaviconHosts, CacheNamesAndScaling) {
    EXPECT_EQ(FaviconService::cacheFileName("example.com"),
              "a379a6f6eeafb9a55e378c118034e2751e682fab9f2d30ab13d2125586ce1947");
    EXPECT_EQ(FaviconService::cacheFileName("").size(), 64u);
    struct Case {
        ImageSize source;
        ImageSize target;
    };
    const Case cases[] = {
        {{256, 64}, {128, 32}}, {{300, 1}, {128, 1}}, {{100, 100}, {100, 100}}, {{128, 128}, {128, 128}},
        {{129, 3}, {128, 3}},   {{1, 1000}, {1, 128}}, {{1024, 1024}, {128, 128}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FaviconService::downscaledSize(c.source), c.target) << c.source.width << "x" << c.source.height;
    }
}

TEST_F(FaviconServiceTest, CacheKeepsIconsForSevenDays) {
    auto icons = service();
    struct Case {
        std::string host;
        double age;
        bool used;
    };
    const Case cases[] = {
        {"fresh.example.com", 10, true},
        {"edge.example.com", 604800, true},
        {"old.example.com", 604801, false},
    };
    for (const auto& c : cases) {
        writeCacheFile(c.host, pngHeader(64, 64), now - c.age);
        auto icon = icons.cachedIcon(c.host);
        EXPECT_EQ(icon.has_value(), c.used) << c.host;
        EXPECT_EQ(fs::exists(cache / FaviconService::cacheFileName(c.host)), c.used) << c.host;
    }
    EXPECT_EQ(icons.cachedIcon("never.example.com"), std::nullopt);
}

TEST_F(FaviconServiceTest, CacheFilesThatAreNoSafeIconAreNotDecoded) {
    auto icons = service();
    writeCacheFile("big.example.com", pngHeader(5000, 5000), now);
    EXPECT_EQ(icons.cachedIcon("big.example.com"), std::nullopt);
    Bytes oversized = pngHeader(16, 16);
    oversized.resize(FaviconService::maxBodyBytes + 1, 0);
    writeCacheFile("long.example.com", oversized, now);
    EXPECT_EQ(icons.cachedIcon("long.example.com"), std::nullopt);
    writeCacheFile("junk.example.com", Bytes{'h', 'i'}, now);
    EXPECT_EQ(icons.cachedIcon("junk.example.com"), std::nullopt);
    // A link planted in the cache is not read through.
    fs::create_symlink("/etc/hostname", cache / FaviconService::cacheFileName("link.example.com"));
    EXPECT_EQ(icons.cachedIcon("link.example.com"), std::nullopt);
}

TEST_F(FaviconServiceTest, IconPNGDataTakesAtMost64KiB) {
    EXPECT_TRUE(FaviconService::iconPNGData({Bytes(65536, 1), {128, 128}}).has_value());
    EXPECT_FALSE(FaviconService::iconPNGData({Bytes(65537, 1), {128, 128}}).has_value());
    EXPECT_FALSE(FaviconService::iconPNGData({Bytes(), {1, 1}}).has_value());
}

TEST_F(FaviconServiceTest, FetchesAgainstTheIconServiceAndCachesOnlyGoodIcons) {
    FaviconServer server;
    // The files written get the real time.
    now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto icons = service(server.origin());
    struct Case {
        std::string host;
        std::optional<std::string> icon;
    };
    const Case cases[] = {
        {"png-256x64.example.com", "png 128x32"},
        {"png-16x16.example.com", "png 16x16"},
        {"missing.example.com", std::nullopt},
        {"empty.example.com", std::nullopt},
        {"text.example.com", std::nullopt},
        {"huge.example.com", std::nullopt},
        {"png-1025x8.example.com", std::nullopt},
        // Redirects are followed only to HTTPS.
        {"tohttp.example.com", std::nullopt},
    };
    for (const auto& c : cases) {
        auto icon = icons.fetchIcon(c.host, true);
        EXPECT_EQ(icon ? std::optional<std::string>(text(icon->png)) : std::nullopt, c.icon) << c.host;
        EXPECT_EQ(fs::exists(cache / FaviconService::cacheFileName(c.host)), c.icon.has_value()) << c.host;
        if (c.icon) {
            EXPECT_EQ(icons.cachedIcon(c.host), icon) << c.host;
            struct stat info {};
            ASSERT_EQ(::stat((cache / FaviconService::cacheFileName(c.host)).c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u);
        }
    }
    EXPECT_EQ(server.requests("png-16x16.example.com"), 1);  // the redirect was not followed

    // Without the store flag nothing is cached.
    EXPECT_TRUE(icons.fetchIcon("png-32x32.example.com", false).has_value());
    EXPECT_FALSE(fs::exists(cache / FaviconService::cacheFileName("png-32x32.example.com")));
}

TEST_F(FaviconServiceTest, ATimeOutIsRetriedOnceAndOtherFailuresNever) {
    FaviconServer server;
    auto icons = service(server.origin());
    auto icon = icons.fetchIcon("slowonce.example.com", false);
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(text(icon->png), "png 16x16");
    EXPECT_EQ(server.requests("slowonce.example.com"), 2);

    EXPECT_FALSE(icons.fetchIcon("hang.example.com", false).has_value());
    EXPECT_EQ(server.requests("hang.example.com"), 2);

    // A refused connection is no time-out: one attempt.
    auto closed = service("http://127.0.0.1:1");
    EXPECT_FALSE(closed.fetchIcon("png-8x8.example.com", false).has_value());
}

TEST_F(FaviconServiceTest, TheSessionsDownloadUsesTheCacheAndNeverFillsIt) {
    FaviconServer server;
    auto icons = service(server.origin());
    writeCacheFile("png-64x64.example.com", pngHeader(300, 1), now);
    EXPECT_EQ(text(*icons.entryIconPNG("png-64x64.example.com", {})), "png 128x1");
    EXPECT_EQ(server.requests("png-64x64.example.com"), 0);
    EXPECT_EQ(text(*icons.entryIconPNG("png-20x10.example.com", {})), "png 20x10");
    EXPECT_FALSE(fs::exists(cache / FaviconService::cacheFileName("png-20x10.example.com")));

    icons.clearCache();
    EXPECT_FALSE(fs::exists(cache));
    icons.clearCache();  // missing: nothing reported
}

TEST_F(FaviconServiceTest, DefaultCacheFolderIsPrivateAndNeverALink) {
    const char* saved = std::getenv("XDG_CACHE_HOME");
    std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
    auto folder = FaviconService::defaultCacheDirectory();
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, scratch / "cache" / "Calvento" / "favicons");
    struct stat info {};
    ASSERT_EQ(::stat(folder->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    fs::create_directories(scratch / "other");
    fs::create_directory_symlink(scratch / "other", scratch / "linked-Calvento");
    fs::create_directories(scratch / "cache2");
    fs::create_directory_symlink(scratch / "other", scratch / "cache2" / "Calvento");
    ::setenv("XDG_CACHE_HOME", (scratch / "cache2").c_str(), 1);
    EXPECT_EQ(FaviconService::defaultCacheDirectory(), std::nullopt);
    EXPECT_FALSE(fs::exists(scratch / "other" / "favicons"));
    if (previous) {
        ::setenv("XDG_CACHE_HOME", previous->c_str(), 1);
    } else {
        ::unsetenv("XDG_CACHE_HOME");
    }
}

TEST_F(FaviconServiceTest, OverHTTPSRedirectsAreFollowedOnlyToHTTPS) {
    // The server may run as nobody: it must reach its certificate.
    fs::permissions(scratch, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    FaviconServer server(scratch / "tls");
    now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto icons = service(server.origin(), server.caFile());
    auto direct = icons.fetchIcon("png-40x20.example.com", true);
    ASSERT_TRUE(direct);
    EXPECT_EQ(text(direct->png), "png 40x20");
    auto redirected = icons.fetchIcon("tohttps.example.com", false);
    ASSERT_TRUE(redirected);
    EXPECT_EQ(text(redirected->png), "png 24x24");
    EXPECT_EQ(server.requests("png-24x24.example.com"), 1);
    EXPECT_FALSE(icons.fetchIcon("tohttp.example.com", false));
    // An authority the client does not trust: no icon.
    EXPECT_FALSE(service(server.origin()).fetchIcon("png-8x8.example.com", false));
}
