// Downloads one file over FTP the way the provider does (connect, login, EPSV, RETR, QUIT)
// and prints one JSON line: bytes, wall time and the peak resident memory above what the
// process held before the transfer.
//
//   ftp-retr-bench HOST PORT USER PATH   (the password comes from FTP_PASSWORD)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/resource.h>

#include "Tessaly/cloud/ftp/FTPSession.hpp"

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
    if (argc != 5) {
        std::fprintf(stderr, "usage: ftp-retr-bench HOST PORT USER PATH\n");
        return 2;
    }
    const char* password = std::getenv("FTP_PASSWORD");
    long before = residentKiB();
    auto start = std::chrono::steady_clock::now();
    std::size_t size = 0;
    try {
        auto session = FTPSession::open(FTPClient::standard(), argv[1], static_cast<std::uint16_t>(std::atoi(argv[2])));
        session->login(argv[3], password ? password : "");
        size = session->retrieve(argv[4]).size();
        session->quit();
    } catch (const std::exception& error) {
        std::printf("{\"error\":\"%s\"}\n", error.what());
        return 2;
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("{\"bytes\":%zu,\"ms\":%.1f,\"peak_extra_kib\":%ld}\n", size, ms, usage.ru_maxrss - before);
    return 0;
}
