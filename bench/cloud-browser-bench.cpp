// The cloud file browser over a folder of 10,000 entries: how long the main thread takes
// from the listing's answer to the painted list, and what one keystroke in the search field
// costs the main thread: the new listing's answer (filtered as the WebDAV provider filters)
// applied and painted (see README.md). Run it with QT_QPA_PLATFORM=offscreen.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <time.h>

// Under `valgrind --tool=callgrind --collect-atstart=no` only the main thread's share of the
// keystrokes is counted: instructions, steadier than time on a shared machine.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define KEYSTROKE_COUNTING() CALLGRIND_TOGGLE_COLLECT
#define KEYSTROKE_COUNTED() CALLGRIND_DUMP_STATS  // one dump per keystroke: its worst is seen
#else
#define KEYSTROKE_COUNTING()
#define KEYSTROKE_COUNTED()
#endif

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QListView>

#include "Tessaly/cloud/webdav/WebDAVCloudProvider.hpp"
#include "Tessaly/ui/cloud/views/CloudBrowserView.hpp"

namespace {

using namespace tessaly;
using Steady = std::chrono::steady_clock;

double ms(Steady::time_point a, Steady::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// The main thread's own processor time: on a loaded machine the wall time also counts the
// turns other processes had.
double threadMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

struct Figures {
    std::vector<double> values;
    void add(double value) { values.push_back(value); }
    double median() {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }
    double max() { return *std::max_element(values.begin(), values.end()); }
};

// 10,000 entries of one folder: 500 folders and 9,500 databases, ordered as providers order.
class LargeFolderProvider final : public CloudProvider {
public:
    LargeFolderProvider() {
        for (int i = 0; i < 10000; ++i) {
            const bool folder = i < 500;
            std::string name = (folder ? "Folder " : "Vault ") + std::to_string(i) + (folder ? "" : ".kdbx");
            entries_.push_back({"/Team/" + name, name, "/Team/" + name, folder, Date::now(), folder ? 0 : 4096});
        }
        std::stable_sort(entries_.begin(), entries_.end(), WebDAVCloudProvider::listingOrder);
    }
    std::string id() const override { return "webdav"; }
    std::string displayName() const override { return "WebDAV"; }
    std::string iconName() const override { return "server.rack"; }
    CloudAccount authenticate() override { throw CloudProviderError(CloudProviderErrorCode::unknown); }
    void cancelAuthentication() override {}
    bool hasCredential(const std::string&) const override { return true; }
    bool signOut(const std::string&) override { return true; }
    std::vector<CloudFile> listFiles(const std::string&, const std::optional<std::string>&,
                                     const std::optional<std::string>& query, bool, const CancellationToken&) override {
        return WebDAVCloudProvider::filterBySearchText(entries_, query);
    }
    CloudFileMetadata download(const std::string&, const std::string&, const std::filesystem::path&,
                               const ProgressHandler&, const CancellationToken&) override {
        throw CloudProviderError(CloudProviderErrorCode::unknown);
    }
    CloudFileMetadata metadata(const std::string&, const std::string&, const CancellationToken&) override {
        throw CloudProviderError(CloudProviderErrorCode::unknown);
    }
    bool metadataProbeTransfersContent() const override { return false; }
    CloudFileMetadata upload(const std::string&, const std::string&, ByteView, const std::optional<std::string>&,
                             const ProgressHandler&, const CancellationToken&) override {
        throw CloudProviderError(CloudProviderErrorCode::unknown);
    }
    CloudCreatedFile createFile(const std::string&, const std::string&, ByteView, const ProgressHandler&,
                                const CancellationToken&) override {
        throw CloudProviderError(CloudProviderErrorCode::unknown);
    }

private:
    std::vector<CloudFile> entries_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    ManualMainQueue mainQueue;
    ManualWorkerPool workers;
    ManualClock clock;
    ManualScheduler scheduler(clock);
    auto provider = std::make_shared<LargeFolderProvider>();
    CloudBrowserEnvironment environment;
    environment.browser.listing = {&mainQueue, &workers};
    environment.browser.resolver = [provider](std::string_view) { return provider; };
    environment.browser.accounts = [](std::string_view) {
        return std::vector<CloudAccount>{{"a", "alice@dav.example", "webdav"}};
    };
    environment.connect = {&mainQueue, &workers, &scheduler, &clock, {}, {}};

    Figures shown, keystroke, painted, keystrokeCPU;
    for (int round = 0; round < 7; ++round) {
        CloudBrowserView view(CloudBrowserModel::Mode::databaseFile, "webdav", environment, {});
        view.resize(560, 560);
        view.show();
        QApplication::processEvents();
        workers.runUntilIdle();  // the provider answers: off the main thread in the program
        auto start = Steady::now();
        mainQueue.runUntilIdle();
        QApplication::sendPostedEvents();
        QApplication::processEvents();
        QImage frame = view.grab().toImage();
        shown.add(ms(start, Steady::now()));
        auto* page = view.currentLevelPage();
        if (page->list()->model()->rowCount() != 10000) {
            std::fprintf(stderr, "listed %d rows\n", page->list()->model()->rowCount());
            return 1;
        }
        // Typing "Vault 12" one key at a time.
        std::string typed;
        for (char c : std::string("Vault 12")) {
            typed.push_back(c);
            KEYSTROKE_COUNTING();
            auto keyStart = Steady::now();
            double cpuStart = threadMs();
            page->searchField()->setText(QString::fromStdString(typed));
            view.model().setSearchText(*view.model().topLevel(), typed);
            auto keyEnd = Steady::now();
            double cpuKeyEnd = threadMs();
            KEYSTROKE_COUNTING();
            workers.runUntilIdle();
            KEYSTROKE_COUNTING();
            auto answer = Steady::now();
            double cpuAnswer = threadMs();
            mainQueue.runUntilIdle();
            QApplication::sendPostedEvents();
            QApplication::processEvents();
            frame = view.grab().toImage();
            KEYSTROKE_COUNTING();
            KEYSTROKE_COUNTED();
            keystroke.add(ms(keyStart, keyEnd) + ms(answer, Steady::now()));
            keystrokeCPU.add(cpuKeyEnd - cpuStart + threadMs() - cpuAnswer);
            painted.add(ms(answer, Steady::now()));
        }
        if (page->list()->model()->rowCount() != 100) {  // Vault 1200 to Vault 1299
            std::fprintf(stderr, "search listed %d rows\n", page->list()->model()->rowCount());
            return 1;
        }
    }
    std::printf("10,000 entries shown after the answer: median %.1f ms, max %.1f ms\n", shown.median(), shown.max());
    std::printf("one keystroke on the main thread: median %.2f ms, max %.2f ms\n", keystroke.median(), keystroke.max());
    std::printf("one keystroke, the main thread's processor time: median %.2f ms, max %.2f ms\n",
                keystrokeCPU.median(), keystrokeCPU.max());
    return 0;
}
