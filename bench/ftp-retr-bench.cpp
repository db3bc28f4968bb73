// Downloads one file with FTPCloudProvider::download (connect, login, EPSV, RETR into a
// scratch file beside the destination, hashed on the way, synced and renamed over the
// destination, QUIT) and prints one JSON line: bytes, revision, wall time and the peak
// resident memory above what the process held before the download.
//
//   ftp-retr-bench HOST PORT USER PATH DESTINATION   (the password comes from FTP_PASSWORD)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/resource.h>

#include "Tessaly/cloud/ftp/FTPCloudProvider.hpp"

using namespace tessaly;

namespace {

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: ftp-retr-bench HOST PORT USER PATH DESTINATION\n");
        return 2;
    }
    const char* password = std::getenv("FTP_PASSWORD");
    std::string secret = password ? password : "";
    FTPCredential credential{std::string("ftp://") + argv[1] + ":" + argv[2] + "/", argv[3],
                             SecureString(secret.begin(), secret.end())};
    FTPCloudProvider::Environment environment;
    environment.now = [] { return Date::now(); };
    environment.makeScratchToken = [] { return std::string("00000000"); };
    environment.loadCredential = [&](std::string_view) -> std::optional<SecureBytes> {
        SecureString json = credential.encodedJSON();
        return SecureBytes(json.begin(), json.end());
    };
    FTPCloudProvider provider(environment);

    long before = residentKiB();
    auto start = std::chrono::steady_clock::now();
    CloudFileMetadata metadata;
    try {
        metadata = provider.download("bench", std::string("/") + argv[4], argv[5], nullptr);
    } catch (const std::exception& error) {
        std::printf("{\"error\":\"%s\"}\n", error.what());
        return 2;
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("{\"bytes\":%lld,\"rev\":\"%s\",\"ms\":%.1f,\"peak_extra_kib\":%ld}\n",
                static_cast<long long>(metadata.size), metadata.rev ? metadata.rev->c_str() : "", ms,
                usage.ru_maxrss - before);
    return 0;
}
