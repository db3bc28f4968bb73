// Builds the session's indexes over a generated tree and types a search into them; prints one
// JSON line. Usage: session-index-bench [ENTRIES] [SEARCH TEXT]
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Tessaly/session/SessionIndexes.hpp"

using namespace tessaly;

namespace {

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// CPU time of this thread: on a shared machine it moves far less with the load than wall time.
double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

long peakRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Folders of 100 entries, ten folders to a parent, with realistic field lengths.
KPGroupConstPtr makeTree(int entryCount) {
    auto root = KPGroup::make(Uuid::random(), "Root");
    auto top = KPGroup::make(Uuid::random(), "Vault");
    root->groups.push_back(top);
    KPGroupPtr parent;
    for (int i = 0; i < entryCount; i += 100) {
        if ((i / 100) % 10 == 0) {
            parent = KPGroup::make(Uuid::random(), "Section " + std::to_string(i / 1000));
            top->groups.push_back(parent);
        }
        auto folder = KPGroup::make(Uuid::random(), "Folder " + std::to_string(i / 100));
        for (int j = i; j < std::min(entryCount, i + 100); ++j) {
            KPEntry e;
            e.id = Uuid::random();
            e.title = "Account " + std::to_string(j) + " at service";
            e.username = "user" + std::to_string(j % 500) + "@example.com";
            e.url = "https://login.service" + std::to_string(j) + ".example.com/signin";
            e.notes = j % 3 == 0 ? "Recovery codes kept in the safe; rotate yearly." : "";
            if (j % 7 == 0) e.tags = {"work", "shared"};
            folder->entries.push_back(std::move(e));
        }
        parent->groups.push_back(folder);
    }
    return root;
}

// One keystroke's search, on its own so that a profiler can count it alone
// (valgrind --tool=callgrind --toggle-collect='*typeKeystroke*').
[[gnu::noinline]] std::size_t typeKeystroke(const SessionIndexes& indexes, std::string_view text) {
    return indexes.search(text).size();
}

}  // namespace

int main(int argc, char** argv) {
    const int entries = argc > 1 ? std::stoi(argv[1]) : 100000;
    const std::string text = argc > 2 ? argv[2] : "service42 example";
    const auto tree = makeTree(entries);
    const long rssBefore = peakRssKb();

    auto start = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuMs();
    SessionIndexes indexes(tree);
    const double indexMs = msSince(start);
    const double indexCpuMs = threadCpuMs() - cpuStart;
    const long indexRssKb = peakRssKb() - rssBefore;

    std::vector<double> keystrokes;
    std::size_t results = 0;
    for (std::size_t n = 1; n <= text.size(); ++n) {
        start = std::chrono::steady_clock::now();
        results = typeKeystroke(indexes, std::string_view(text).substr(0, n));
        keystrokes.push_back(msSince(start));
        if (std::getenv("SESSION_INDEX_BENCH_EACH"))
            std::fprintf(stderr, "%s\t%.3f ms\t%zu\n", text.substr(0, n).c_str(), keystrokes.back(), results);
    }
    std::vector<double> sorted = keystrokes;
    std::sort(sorted.begin(), sorted.end());
    std::printf("{\"entries\":%d,\"index_ms\":%.1f,\"index_cpu_ms\":%.1f,\"index_peak_rss_growth_kb\":%ld,\"slowest_keystroke_ms\":%.2f,"
                "\"median_keystroke_ms\":%.2f,\"results\":%zu}\n",
                entries, indexMs, indexCpuMs, indexRssKb, sorted.back(), sorted[sorted.size() / 2], results);
    return 0;
}
