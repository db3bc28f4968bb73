// webdav-bench: the WebDAV figures. Prints one JSON line per measurement.
//
//   webdav-bench multistatus [RESPONSES]   parse a RESPONSES-entry (10,000) PROPFIND answer
//   webdav-bench download [MIB]            download MIB (100) MiB from Apache on loopback
//                                          with the provider and with curl, same file, same server
//   webdav-bench saves [ENTRIES]           two saves in a row of an ENTRIES-entry (100,000) database
//                                          to Apache, through the cloud saver as the program saves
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
#include <numeric>
#include <string>
#include <vector>

#include <thread>

#include <expat.h>

#include "Tessaly/cloud/webdav/Multistatus.hpp"
#include "Tessaly/cloud/webdav/WebDAVCloudProvider.hpp"
#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/kdbx/KDBXWriter.hpp"
#include "Tessaly/platform/AtomicFile.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/sync/CloudDatabaseSaver.hpp"
#include "Tessaly/sync/DatabaseCreationService.hpp"
#include "support/ApacheDAVServer.hpp"
#include "GeneratedTree.hpp"

using namespace tessaly;

#include "BenchClock.hpp"

namespace {

using Clock = benchclock::Stopwatch;
using benchclock::millisecondsSince;
using benchclock::peakRSSKilobytes;

// Takes its own copy, so sorting leaves the caller's runs in the order they were measured. Needs
// at least one value. The index is the upper middle: 21 runs give values[10], 5 runs give
// values[2], and an even count would give the higher of the middle pair, not their mean.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Builds responses + 1 answers: the first describes the requested folder itself, the rest one file
// each. The reader is told to leave the folder out, so the number it returns can be checked
// against the argument.
std::string multistatusBody(int responses) {
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\">\n";
    body += "<d:response><d:href>/remote.php/dav/files/alice/Vaults/</d:href><d:propstat><d:prop><d:resourcetype>"
            "<d:collection/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>\n";
    for (int i = 0; i < responses; ++i) {
        std::string n = std::to_string(i);
        // Every name has percent-escapes to decode, and size and tag vary with i: entry 7 has
        // length 1007 and tag "5f1e7", quotes included. The second propstat, with status 404,
        // makes the reader tell found properties from missing ones, and its prefix is declared on
        // the element itself.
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
    // An odd number of runs, so the median is a time that was really measured.
    for (int run = 0; run < 21; ++run) {
        auto start = Clock::now();
        // The false leaves out the folder's own response. Only the parse and the freeing of its
        // result fall inside the timing, as the body was built before.
        count = MultistatusDelegate::parse(view(body), folder, false).size();
        runs.push_back(millisecondsSince(start));
    }
    // The same document through expat alone, with namespaces and empty handlers: the floor.
    std::vector<double> floor;
    for (int run = 0; run < 21; ++run) {
        auto start = Clock::now();
        // An expat parser serves one document, so each run makes and frees its own, and both are
        // part of the floor. The separator stands between namespace URI and local name in the
        // names expat reports; \x01 cannot occur in XML 1.0 text, so it cannot be mistaken for
        // part of either.
        XML_Parser parser = XML_ParserCreateNS("UTF-8", '\x01');
        // Handlers that do nothing still make expat prepare names, attributes and text for each
        // call, work it could partly skip with none set.
        XML_SetElementHandler(parser, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
        XML_SetCharacterDataHandler(parser, [](void*, const XML_Char*, int) {});
        // The length parameter is an int, so the body has to stay below 2 GiB; at about half a
        // kilobyte an entry, 10,000 entries are far from that. XML_TRUE marks this as the last
        // piece of the document.
        XML_Parse(parser, body.data(), static_cast<int>(body.size()), XML_TRUE);
        XML_ParserFree(parser);
        floor.push_back(millisecondsSince(start));
    }
    std::printf("{\"bench\":\"multistatus\",\"responses\":%zu,\"bytes\":%zu,\"median_ms\":%.2f,\"fastest_ms\":%.2f,"
                "\"expat_alone_median_ms\":%.2f}\n",
                count, body.size(), median(runs), *std::min_element(runs.begin(), runs.end()), median(floor));
    // The figures are printed either way; the exit status says whether the last run found exactly
    // one item for each file entry.
    return count == static_cast<std::size_t>(responses) ? 0 : 1;
}

// curl's own time for the same file into the same folder; its peak memory from the child's usage.
std::pair<double, long> curlDownload(const std::string& url, const std::filesystem::path& out) {
    // The clock starts before the fork, so curl's time includes starting its process, which the
    // provider's time has no counterpart for. This weighs more the smaller the file is.
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        std::string credential = std::string(testsupport::ApacheDAVServer::user) + ":" +
                                 testsupport::ApacheDAVServer::password;
        execl("/usr/bin/curl", "curl", "-s", "-f", "-u", credential.c_str(), "-o", out.c_str(), url.c_str(),
              static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit ends the child without running the parent's exit
        // handlers or flushing its copy of the stdio buffers, which could print pending output
        // twice.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 reaps the child and reports the usage of that one process, where getrusage would lump
    // together all children waited for so far. Linux gives ru_maxrss in kilobytes, hence the
    // division by 1024 in the caller.
    wait4(pid, &status, 0, &usage);
    return {millisecondsSince(start), usage.ru_maxrss};
}

int benchDownload(int mebibytes) {
    testsupport::ApacheDAVServer apache;
    {
        // The enclosing block closes the stream, so the whole file is on disk before its age and
        // owner are changed below.
        std::ofstream file(apache.davFolder() / "big.kdbx", std::ios::binary);
        std::string block(1 << 20, '\0');
        // The product is computed first, then shifted, and the cast keeps bits 24 to 31: i = 1
        // gives 0x9e, i = 2 gives 0x3c. Each mebibyte of the file repeats this same block.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 24);
        for (int i = 0; i < mebibytes; ++i) file << block;
    }
    testsupport::ApacheDAVServer::age(apache.davFolder() / "big.kdbx");
    testsupport::giveToServerUser(apache.davFolder());

    // Takes the place of a keychain for the provider's callbacks. They hold a reference to it, so
    // it is declared first and outlives the provider. at() throws for an id that was never saved,
    // so the account has to be connected before it is used.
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
    // Taken after the server is up and the account connected. A peak never falls, so the
    // difference after the loop is how far the downloads pushed it beyond the set-up.
    const auto baseline = peakRSSKilobytes();
    std::vector<double> ours, theirs;
    long curlPeak = 0;
    // Provider and curl take turns, so a slow spell of the machine or a file already in the
    // server's cache affects both alike.
    for (int run = 0; run < 5; ++run) {
        auto start = Clock::now();
        provider.download(account, "/big.kdbx", scratch.path() / "ours.kdbx", {});
        ours.push_back(millisecondsSince(start));
        auto [ms, peak] = curlDownload(apache.davAddress() + "big.kdbx", scratch.path() / "curl.kdbx");
        theirs.push_back(ms);
        curlPeak = std::max(curlPeak, peak);
    }
    // Kilobytes to MiB. Divided by the file size below, it shows whether the body is streamed or
    // held: 5 MiB extra for a 100 MiB file gives 0.05, while a whole copy in memory would give
    // about 1.
    const double extraMiB = (peakRSSKilobytes() - baseline) / 1024.0;
    std::printf("{\"bench\":\"download\",\"mib\":%d,\"median_ms\":%.0f,\"curl_median_ms\":%.0f,\"ratio\":%.2f,"
                "\"peak_extra_mib\":%.1f,\"peak_extra_per_file\":%.2f,\"curl_peak_mib\":%.1f}\n",
                mebibytes, median(ours), median(theirs), median(ours) / median(theirs), extraMiB, extraMiB / mebibytes,
                curlPeak / 1024.0);
    // There is no pass mark here: the ratio to curl is for the reader to judge.
    return 0;
}

// Two saves of a generated database to Apache, each one entry more, through the cloud saver with
// the program's list, cached copy and backups in a scratch container. Between them Apache's tag
// of the file turns strong, as it does a second after a write.
int benchSaves(int entries) {
    namespace fs = std::filesystem;
    TempFolder home;
    const fs::path container = home.path() / "container";
    fs::create_directories(container);
    // Sets the mode to exactly 0700; replace also drops whatever group and other bits the umask
    // had let through.
    fs::permissions(container, fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("CALVENTO_APP_GROUP_CONTAINER", container.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    // Removing a list item must not reach a real keychain, so the deletion does nothing. The two
    // variables above are set before this, the first use of the store here.
    DatabaseListStore::environment().deleteKeychainItem = [](const std::string&) {};

    const SymmetricKey key = KDBXCrypto::compositeKey("bench", std::nullopt);
    // One session key for the tree, the writer and every draft below; it is separate from the
    // composite key, which comes from the password.
    const SymmetricKey sessionKey = SymmetricKey::random();
    KPGroup root = *benchtree::makeTree(entries, 50, sessionKey);
    const KDBXWriter::NewDatabase settings{
        DatabaseCreationCiphers::identifier(DatabaseCreationCipher::aes256),
        DatabaseCreationService::kdfParameters(DatabaseCreationKDFPreset::balanced, std::nullopt,
                                               std::thread::hardware_concurrency()),
        3,
        {}};
    // These bytes become the server's file, the cached copy and the first hash, so the first save
    // starts with all three in agreement.
    const Bytes file = KDBXWriter::write(root, KPMeta{}, key.bytes(), sessionKey, settings,
                                         KDFExecutionPolicy::application());

    testsupport::ApacheDAVServer apache;
    apache.put("Vault.kdbx", std::string(file.begin(), file.end()));
    std::map<std::string, SecureBytes, std::less<>> credentials;
    std::map<std::string, int> requests;
    std::int64_t sent = 0, received = 0;
    const auto session = WebDAVClient::makeSessionTransport();
    auto provider = std::make_shared<WebDAVCloudProvider>(
        WebDAVClient([&](const HTTPRequest& request, const CancellationToken& cancel) {
            // Counts by method every request that passes through the provider, including those of
            // connect and metadata; save clears the counts before it starts its clock.
            ++requests[request.method];
            // Bodies only, in both directions; headers are left out of the byte figures.
            if (request.body) sent += static_cast<std::int64_t>(request.body->size());
            // The request is const, so the counting sink goes into a copy. An answer's body can
            // arrive in pieces through the sink or whole in the response, and each way is counted:
            // pieces inside the wrapper, the rest after the call.
            HTTPRequest counted = request;
            if (request.bodySink) {
                counted.bodySink = [&received, sink = request.bodySink](const HTTPResponse& head, ByteView piece) {
                    received += static_cast<std::int64_t>(piece.size());
                    // The original sink's result goes back to the transport unchanged, so counting
                    // does not alter how the download proceeds.
                    return sink(head, piece);
                };
            }
            HTTPResponse response = session(counted, cancel);
            received += static_cast<std::int64_t>(response.body.size());
            return response;
        }),
        WebDAVCloudProvider::Stores{
            [&](std::string_view id) -> std::optional<SecureBytes> { return credentials.at(std::string(id)); },
            [&](ByteView data, std::string_view id) {
                credentials[std::string(id)] = SecureBytes(data.begin(), data.end());
                return true;
            },
            [](const CloudAccount&) {}, [](std::string_view) { return true; }});
    // The factory hands out this one provider each time, so the saver's own traffic runs through
    // the counters above and finds the account connected below.
    CloudProviderRegistry::install(CloudProviderKind::webDAV, [provider] { return provider; });
    const auto account = provider->connect({apache.davAddress(), apache.user, apache.password, true}).id;
    DatabaseReference reference;
    reference.id = Uuid::random();
    reference.filename = "Vault.kdbx";
    reference.source = DatabaseSource::cloudSource({"webdav", account, "/Vault.kdbx", "/Vault.kdbx", {}, {}, {}, {}, {}});
    // The revision the server gives the uploaded file; with it in the list, the first save expects
    // exactly what is there.
    reference.source.cloud->remoteRev = provider->metadata(account, "/Vault.kdbx").rev;
    DatabaseListStore::update(reference);
    const fs::path cache = DatabaseListStore::cloudCacheURL(*reference.source.cloud);
    fs::create_directories(cache.parent_path());
    writeFileAtomically(cache, file);

    // Hash of the file the session last read or wrote. Each save passes it on and then replaces it
    // with the hash of what it has just written.
    Bytes opened = crypto::sha512<Bytes>(file);
    const auto save = [&](const std::string& title) {
        // Read from the list afresh, so the second save uses the revision the list holds after the
        // first. The scratch list has only this one database, hence index 0.
        const DatabaseReference listed = DatabaseListStore::load().at(0);
        KPEntry entry;
        entry.id = Uuid::random();
        entry.title = title;
        // The tree keeps what earlier saves added: with 100,000 entries generated, the first save
        // writes 100,001 and the second 100,002. It needs at least one group at the top.
        root.groups.front()->entries.push_back(entry);
        const DatabaseDraft draft(root, KPMeta{}, sessionKey);
        // Reset just before the clock starts, so neither the set-up nor the polling between the
        // saves shows up in a save's figures.
        requests.clear();
        sent = received = 0;
        const auto start = Clock::now();
        const SaveResult result = CloudDatabaseSaver::save(
            {draft, listed, key, opened, std::nullopt, nullptr, KDFExecutionPolicy::application()},
            listed.source.cloud->remoteRev);
        const double ms = millisecondsSince(start);
        // Nothing else writes to this server, so a conflict means the figures would be worthless;
        // the exception is not caught and ends the program.
        if (!result.ifSaved()) throw std::runtime_error("the save met a conflict");
        opened = result.ifSaved()->newSHA512;
        // Indexing the map adds a zero for a method that was not used, so a save without a GET
        // prints 0 and the total stays right. The title goes into the JSON unescaped and must hold
        // no quotes or backslashes.
        std::printf("{\"bench\":\"save\",\"title\":\"%s\",\"ms\":%.0f,\"uploads\":%d,\"downloads\":%d,"
                    "\"requests\":%d,\"sent_bytes\":%lld,\"received_bytes\":%lld}\n",
                    title.c_str(), ms, requests["PUT"], requests["GET"],
                    static_cast<int>(std::accumulate(requests.begin(), requests.end(), 0,
                                                     [](int n, const auto& r) { return n + r.second; })),
                    static_cast<long long>(sent), static_cast<long long>(received));
        return requests["GET"];
    };
    save("first save");
    // Asks again without a pause until there is a revision that lacks the W/ prefix, HTTP's mark
    // of a weak entity tag. Saving earlier would measure the weak-tag case instead.
    for (;;) {
        const auto rev = provider->metadata(account, "/Vault.kdbx").rev;
        if (rev && !rev->starts_with("W/")) break;
    }
    const int downloads = save("second save");
    std::printf("{\"bench\":\"saves\",\"entries\":%d,\"file_bytes\":%zu,\"second_save_downloads\":%d}\n",
                entries, file.size(), downloads);
    // The check of this mode: once the tag is strong, a save has to manage without fetching the
    // file, so a single GET in the second one gives status 1.
    return downloads == 0 ? 0 : 1;
}

// Keeps each result on one line with clear fields: the separator, the backslash, control bytes and
// everything from 0x7f up become hex, so "a|b" prints as a\x7cb. The loop variable is unsigned
// because a negative char would fail the range test and print as ffffffc3 instead of c3.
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
    // The same folder with and without its final slash, a file in it, a path with an escaped
    // space, and the bare host both ways: the cases where matching a response to the requested
    // address can differ.
    static const char* const addresses[] = {
        "https://cloud.example/remote.php/dav/files/alice/Vaults/", "https://cloud.example/remote.php/dav/files/alice/Vaults",
        "https://cloud.example/remote.php/dav/files/alice/Vaults/db.kdbx", "https://cloud.example/a%20b/",
        "https://cloud.example/", "https://cloud.example"};
    for (int i = 0; i < count; ++i) {
        std::ifstream in(files[i], std::ios::binary);
        const std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::printf("== %s\n", files[i]);
        for (const char* address : addresses) {
            // Six addresses, each with the requested item left out and then kept, make twelve
            // sections for every file.
            for (bool includeSelf : {false, true}) {
                std::printf("-- %s %d\n", address, includeSelf);
                try {
                    // The parse finishes before the first line is printed, so a section holds
                    // either results or one error, and an error does not stop the sections after
                    // it.
                    for (const auto& r : MultistatusDelegate::parse(view(body), *URL::parse(address), includeSelf)) {
                        printEscaped(r.path);
                        std::putchar('|');
                        printEscaped(r.name);
                        std::printf("|%d|", r.isFolder);
                        if (r.eTag) printEscaped(*r.eTag); else std::putchar('-');
                        // %a writes the double exactly, in hexadecimal, so even a difference in
                        // the last bit shows in a diff; a rounded decimal could hide it.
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

// Status 0 is success, 1 means a mode's own check failed, 2 an unknown or absent mode. A count
// that is not a number makes std::stoi throw, which ends the program.
int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "multistatus") return benchMultistatus(argc > 2 ? std::stoi(argv[2]) : 10000);
    if (mode == "download") return benchDownload(argc > 2 ? std::stoi(argv[2]) : 100);
    if (mode == "saves") return benchSaves(argc > 2 ? std::stoi(argv[2]) : 100000);
    // The mode matched, so argc is at least 2 and the count cannot be negative; with no files
    // named it is 0 and nothing is printed.
    if (mode == "dump") return dumpAnswers(argc - 2, argv + 2);
    std::fprintf(stderr, "usage: webdav-bench multistatus [RESPONSES] | download [MIB] | saves [ENTRIES] | dump FILE...\n");
    return 2;
}
