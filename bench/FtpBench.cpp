// Parsing of FTP listings: 100,000 lines of each form, from the received bytes (decoding and
// splitting included) to the entries.

#include <benchmark/benchmark.h>

#include <string>

#include "Tessaly/cloud/ftp/FTPParsers.hpp"

using namespace tessaly;

namespace {

constexpr int lineCount = 100000;

std::string mlsdListing() {
    std::string text;
    for (int i = 0; i < lineCount; ++i) {
        text += "type=file;size=" + std::to_string(1000 + i) + ";modify=20240131120000;perm=adfrw;unique=801U" +
                std::to_string(i) + "; vault " + std::to_string(i) + ".kdbx\r\n";
    }
    return text;
}

std::string unixListing() {
    // This heading makes the listing one line longer than lineCount, and it is not an entry.
    std::string text = "total 100000\r\n";
    for (int i = 0; i < lineCount; ++i) {
        text += "-rw-r--r--   1 owner    group    " + std::to_string(1000 + i) + " Jan 31 12:00 vault " +
                std::to_string(i) + ".kdbx\r\n";
    }
    return text;
}

std::string dosListing() {
    std::string text;
    for (int i = 0; i < lineCount; ++i) {
        text += "01-31-24  12:00PM            " + std::to_string(1000 + i) + " vault " + std::to_string(i) + ".kdbx\r\n";
    }
    return text;
}

// Decoding and splitting are repeated inside the loop because they belong to the measured work.
// The parser's result only needs to convert to bool.
template <class Parse>
void parseAll(benchmark::State& state, std::string_view listing, Parse parse) {
    for (auto _ : state) {
        std::size_t entries = 0;
        std::string text = decodeUTF8OrLatin1(listing);
        for (auto line : splitListingLines(text)) {
            if (parse(line)) ++entries;
        }
        // Fewer entries than lineCount stops the run, so a parser that rejects lines quickly
        // cannot pass as a fast one.
        if (entries < lineCount) state.SkipWithError("lines were not parsed");
        benchmark::DoNotOptimize(entries);
    }
    state.counters["lines"] = lineCount;
}

void MLSD100k(benchmark::State& state) {
    // The library may call this function several times with growing iteration counts; the static
    // listing is generated only once.
    static const std::string listing = mlsdListing();
    parseAll(state, listing, [](std::string_view l) { return FTPListEntry::parseFacts(l); });
}

void UnixLIST100k(benchmark::State& state) {
    static const std::string listing = unixListing();
    // The Unix form is tried first and the DOS form only when that gives nothing, so these lines
    // normally cost one attempt.
    parseAll(state, listing, [](std::string_view l) {
        auto e = FTPListEntry::parseUnixListLine(l);
        return e ? e : FTPListEntry::parseDOSListLine(l);
    });
}

void DOSLIST100k(benchmark::State& state) {
    static const std::string listing = dosListing();
    parseAll(state, listing, [](std::string_view l) {
        // The same order is kept for DOS lines, so the figure includes the Unix attempt that comes
        // before the DOS parser.
        auto e = FTPListEntry::parseUnixListLine(l);
        return e ? e : FTPListEntry::parseDOSListLine(l);
    });
}

}  // namespace

BENCHMARK(MLSD100k)->Unit(benchmark::kMillisecond);
BENCHMARK(UnixLIST100k)->Unit(benchmark::kMillisecond);
BENCHMARK(DOSLIST100k)->Unit(benchmark::kMillisecond);
