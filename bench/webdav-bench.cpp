// webdav-bench: the WebDAV figures. Prints one JSON line per measurement.
//
//   webdav-bench multistatus [RESPONSES]   parse a RESPONSES-entry (10,000) PROPFIND answer
//   webdav-bench download [MIB]            download MIB (100) MiB from Apache on loopback
//                                          with the provider and with curl, same file, same server
//   webdav-bench dump FILE...              the reader's results for each answer, as text, against a
//                                          few requested addresses: two builds' outputs diff as equal
//                                          when they read alike (make-multistatus-corpus.py makes answers)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <expat.h>

#include "Tessaly/cloud/webdav/Multistatus.hpp"
#include "Tessaly/cloud/webdav/WebDAVCloudProvider.hpp"
#include "support/ApacheDAVServer.hpp"

using namespace tessaly;

#include "BenchClock.hpp"

namespace {

using Clock = benchclock::Stopwatch;
using benchclock::millisecondsSince;
using benchclock::peakRSSKilobytes;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string multistatusBody(int responses) {
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\">\n";
    body += "<d:response><d:href>/remote.php/dav/files/alice/Vaults/</d:href><d:propstat><d:prop><d:resourcetype>"
            "<d:collection/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>\n";
    for (int i = 0; i < responses; ++i) {
        std::string n = std::to_string(i);
        body += "<d:response><d:href>/remote.php/dav/files/alice/Vaults/Team%20Vault%20" + n +
                ".kdbx</d:href><d:propstat><d:prop><d:resourcetype/><d:getcontentlength>" + std::to_string(1000 + i) +
                "</d:getcontentlength><d:getlastmodified>Wed, 16 Dec 2026 10:00:00 GMT</d:getlastmodified>"
                "<d:getetag>\"5f1e" + n + "\"</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
                "<d:propstat><d:prop><oc:size xmlns:oc=\"http://owncloud.org/ns\"/></d:prop>"
                "<d:status>HTTP/1.1 404 Not Found</d:status></d:propstat></d:response>\n";
    }
    return body + "</d:multistatus>\n";
}

int benchMultistatus(int responses) {
    const std::string body = multistatusBody(responses);
    const URL folder = *URL::parse("https://cloud.example/remote.php/dav/files/alice/Vaults/");
    std::vector<double> runs;
    std::size_t count = 0;
    for (int run = 0; run < 21; ++run) {
        auto start = Clock::now();
        count = MultistatusDelegate::parse(view(body), folder, false).size();
        runs.push_back(millisecondsSince(start));
    }
    // The same document through expat alone, with namespaces and empty handlers: the floor.
    std::vector<double> floor;
    for (int run = 0; run < 21; ++run) {
        auto start = Clock::now();
        XML_Parser parser = XML_ParserCreateNS("UTF-8", '\x01');
        XML_SetElementHandler(parser, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
        XML_SetCharacterDataHandler(parser, [](void*, const XML_Char*, int) {});
        XML_Parse(parser, body.data(), static_cast<int>(body.size()), XML_TRUE);
        XML_ParserFree(parser);
        floor.push_back(millisecondsSince(start));
    }
    std::printf("{\"bench\":\"multistatus\",\"responses\":%zu,\"bytes\":%zu,\"median_ms\":%.2f,\"fastest_ms\":%.2f,"
                "\"expat_alone_median_ms\":%.2f}\n",
                count, body.size(), median(runs), *std::min_element(runs.begin(), runs.end()), median(floor));
    return count == static_cast<std::size_t>(responses) ? 0 : 1;
}

// curl's own time for the same file into the same folder; its peak memory from the child's usage.
std::pair<double, long> curlDownload(const std::string& url, const std::filesystem::path& out) {
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        std::string credential = std::string(testsupport::ApacheDAVServer::user) + ":" +
                                 testsupport::ApacheDAVServer::password;
        execl("/usr/bin/curl", "curl", "-s", "-f", "-u", credential.c_str(), "-o", out.c_str(), url.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return {millisecondsSince(start), usage.ru_maxrss};
}

int benchDownload(int mebibytes) {
    testsupport::ApacheDAVServer apache;
    {
        std::ofstream file(apache.davFolder() / "big.kdbx", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 24);
        for (int i = 0; i < mebibytes; ++i) file << block;
    }
    testsupport::ApacheDAVServer::age(apache.davFolder() / "big.kdbx");
    testsupport::giveToServerUser(apache.davFolder());

    std::map<std::string, SecureBytes, std::less<>> credentials;
    WebDAVCloudProvider provider(WebDAVClient(WebDAVClient::makeSessionTransport()),
                                 {[&](std::string_view id) -> std::optional<SecureBytes> { return credentials.at(std::string(id)); },
                                  [&](ByteView data, std::string_view id) {
                                      credentials[std::string(id)] = SecureBytes(data.begin(), data.end());
                                      return true;
                                  },
                                  [](const CloudAccount&) {}, [](std::string_view) { return true; }});
    auto account = provider.connect({apache.davAddress(), apache.user, apache.password, true}).id;
    TempFolder scratch;
    const auto baseline = peakRSSKilobytes();
    std::vector<double> ours, theirs;
    long curlPeak = 0;
    for (int run = 0; run < 5; ++run) {
        auto start = Clock::now();
        provider.download(account, "/big.kdbx", scratch.path() / "ours.kdbx", {});
        ours.push_back(millisecondsSince(start));
        auto [ms, peak] = curlDownload(apache.davAddress() + "big.kdbx", scratch.path() / "curl.kdbx");
        theirs.push_back(ms);
        curlPeak = std::max(curlPeak, peak);
    }
    const double extraMiB = (peakRSSKilobytes() - baseline) / 1024.0;
    std::printf("{\"bench\":\"download\",\"mib\":%d,\"median_ms\":%.0f,\"curl_median_ms\":%.0f,\"ratio\":%.2f,"
                "\"peak_extra_mib\":%.1f,\"peak_extra_per_file\":%.2f,\"curl_peak_mib\":%.1f}\n",
                mebibytes, median(ours), median(theirs), median(ours) / median(theirs), extraMiB, extraMiB / mebibytes,
                curlPeak / 1024.0);
    return 0;
}

void printEscaped(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == '\\' || c == '|' || c >= 0x7f) {
            std::printf("\\x%02x", c);
        } else {
            std::putchar(c);
        }
    }
}

int dumpAnswers(int count, char** files) {
    static const char* const addresses[] = {
        "https://cloud.example/remote.php/dav/files/alice/Vaults/", "https://cloud.example/remote.php/dav/files/alice/Vaults",
        "https://cloud.example/remote.php/dav/files/alice/Vaults/db.kdbx", "https://cloud.example/a%20b/",
        "https://cloud.example/", "https://cloud.example"};
    for (int i = 0; i < count; ++i) {
        std::ifstream in(files[i], std::ios::binary);
        const std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::printf("== %s\n", files[i]);
        for (const char* address : addresses) {
            for (bool includeSelf : {false, true}) {
                std::printf("-- %s %d\n", address, includeSelf);
                try {
                    for (const auto& r : MultistatusDelegate::parse(view(body), *URL::parse(address), includeSelf)) {
                        printEscaped(r.path);
                        std::putchar('|');
                        printEscaped(r.name);
                        std::printf("|%d|", r.isFolder);
                        if (r.eTag) printEscaped(*r.eTag); else std::putchar('-');
                        if (r.lastModified) std::printf("|%a", r.lastModified->unixSeconds()); else std::printf("|-");
                        if (r.contentLength) std::printf("|%lld\n", static_cast<long long>(*r.contentLength));
                        else std::printf("|-\n");
                    }
                } catch (const WebDAVPropfindParseError& error) {
                    std::printf("error %d: %s\n", static_cast<int>(error.code()), error.what());
                }
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "multistatus") return benchMultistatus(argc > 2 ? std::stoi(argv[2]) : 10000);
    if (mode == "download") return benchDownload(argc > 2 ? std::stoi(argv[2]) : 100);
    if (mode == "dump") return dumpAnswers(argc - 2, argv + 2);
    std::fprintf(stderr, "usage: webdav-bench multistatus [RESPONSES] | download [MIB] | dump FILE...\n");
    return 2;
}
