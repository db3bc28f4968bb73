// The list views' figures over a session of 100,000 entries: one page scroll of the entries
// list, the memory the list holds, one search keystroke in the search view on top of the
// session's own search, and one keystroke in the group editor's tag field with 10,000 known
// tags; then the whole list scrolled from top to bottom with website icons off and on, each in
// a process of its own (see README.md). Run it with QT_QPA_PLATFORM=offscreen.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include <QBuffer>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>

#include "Tessaly/ui/foundation/QtMainQueue.hpp"
#include "Tessaly/model/SettingsService.hpp"
#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/platform/settings/SettingsStore.hpp"
#include "Tessaly/platform/runloop/Clock.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "Tessaly/session/DatabaseViewModel.hpp"
#include "Tessaly/ui/entry/views/EntryIconView.hpp"
#include "Tessaly/ui/entry/views/WebsiteIcons.hpp"
#include "Tessaly/ui/groups/views/GroupEditView.hpp"
#include "Tessaly/ui/lists/views/EntryListView.hpp"
#include "Tessaly/ui/lists/views/EntryRowWebsiteIcons.hpp"
#include "Tessaly/ui/lists/views/SearchView.hpp"

namespace {

using namespace tessaly;
using Steady = std::chrono::steady_clock;

double ms(Steady::time_point a, Steady::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

struct Figures {
    std::vector<double> values;
    void add(double value) { values.push_back(value); }
    double at(int percent) {
        std::sort(values.begin(), values.end());
        return values[std::min(values.size() - 1, values.size() * static_cast<std::size_t>(percent) / 100)];
    }
    void print(const char* name) {
        std::printf("%-48s median %7.3f ms  p95 %7.3f ms  max %7.3f ms\n", name, at(50), at(95), at(100));
    }
};

double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double threadCPUms() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

void drain() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

Uuid uuid(std::uint32_t n, std::uint8_t kind) {
    Uuid id;
    id.bytes[0] = kind;
    for (int i = 0; i < 4; ++i) id.bytes[12 + i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
    return id;
}

// 500 groups of 200 entries: titles, user names, some tags, expiries and one-time codes.
KPGroupPtr tree(Date now, std::vector<std::string>& knownTags) {
    auto root = KPGroup::make(uuid(0, 1), "Root");
    auto top = KPGroup::make(uuid(1, 1), "Vault");
    for (std::uint32_t g = 0; g < 500; ++g) {
        auto group = KPGroup::make(uuid(g + 2, 1), "Group " + std::to_string(g) + " with a longer name");
        for (std::uint32_t e = 0; e < 200; ++e) {
            const std::uint32_t n = g * 200 + e;
            KPEntry entry;
            entry.id = uuid(n, 2);
            entry.title = "Account " + std::to_string(n);
            if (n % 3) entry.username = "user" + std::to_string(n) + "@example.com";
            entry.url = "https://site" + std::to_string(n % 997) + ".example";
            if (n % 10 == 0) entry.tags = {"tag" + std::to_string(n % 10000)};
            if (n % 17 == 0) {
                entry.expires = true;
                entry.expiryTime = now.advanced(-60);
            }
            if (n % 23 == 0) entry.totpConfig = TOTPConfig{};
            group->entries.push_back(std::move(entry));
        }
        top->groups.push_back(group);
    }
    root->groups.push_back(top);
    for (int t = 0; t < 10000; ++t) knownTags.push_back("tag" + std::to_string(t));
    return root;
}

// Rows are laid out a batch per event-loop turn; the scroll range is set when the last is.
void waitForLayout(QListView& list) {
    const QModelIndex last = list.model()->index(list.model()->rowCount() - 1, 0);
    for (int turn = 0; turn < 1000000; ++turn) {
        drain();
        if (list.verticalScrollBar()->maximum() > 0 && list.visualRect(last).isValid()) break;
    }
}

// A 32 x 32 icon of its own colour for each of the sites, in a cache folder of the run.
std::filesystem::path iconCache() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lists-bench-icons-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    for (int site = 0; site < 997; ++site) {
        QImage picture(32, 32, QImage::Format_ARGB32);
        picture.fill(QColor::fromHsv(site * 360 / 997, 200, 200));
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
        std::ofstream(std::filesystem::path(pattern) /
                          FaviconService::cacheFileName("site" + std::to_string(site) + ".example"),
                      std::ios::binary)
            .write(png.constData(), png.size());
    }
    return pattern;
}

// The whole list scrolled a page per frame, top to bottom, website icons on or off: each
// frame is the scroll, the icons arrived meanwhile and the paint.
int scrollEverything(DatabaseViewModel& session, const std::vector<Uuid>& all, bool icons) {
    auto defaults = std::make_shared<InMemorySettingsStore>();
    defaults->set(SettingsService::Keys::showWebsiteIcons, icons);
    UserDefaults::setSharedForTesting(defaults);
    const std::filesystem::path cache = iconCache();
    QtMainQueue answers;
    ThreadWorkerPool lookups(2);
    FaviconService::Environment environment;
    environment.cacheDirectory = cache;
    environment.codec = qtImageCodec();
    environment.baseAddress = "https://127.0.0.1:1";  // every site is in the cache
    FaviconView::sharedLoader() =
        WebsiteIconLoader::make(std::make_shared<const FaviconService>(environment), answers, lookups);

    const double before = residentMiB();
    EntriesListOptions options;
    options.entries = [&all] { return all; };
    options.showsFolderPath = true;
    options.rowIdentifier = "search.entry.navlink";
    auto list = std::make_unique<EntryListView>(session, options);
    list->resize(420, 860);
    list->show();
    const auto layoutStart = Steady::now();
    waitForLayout(*list);
    const double layout = ms(layoutStart, Steady::now());
    Figures frames, cpu;
    auto* bar = list->verticalScrollBar();
    int pages = 0;
    for (bar->setValue(0);; ++pages) {
        const auto start = Steady::now();
        const bool last = bar->value() >= bar->maximum();
        const double cpuStart = threadCPUms();
        bar->setValue(bar->value() + bar->pageStep());
        drain();  // the icons that arrived, then the list's repaint
        frames.add(ms(start, Steady::now()));
        cpu.add(threadCPUms() - cpuStart);
        if (last) break;
    }
    // The icons asked for on the last pages arrive, then one more pass over the list's end.
    for (int turn = 0; turn < 200; ++turn) drain();
    const double added = residentMiB() - before;
    std::printf("icons %s: %d pages, layout %.0f ms, frame median %.2f ms p99 %.2f ms worst %.2f ms; the main "
                "thread's processor time per frame median %.2f ms p99 %.2f ms worst %.2f ms; memory added %.1f MiB, "
                "icons held %zu\n",
                icons ? "on" : "off", pages, layout, frames.at(50), frames.at(99), frames.at(100), cpu.at(50),
                cpu.at(99), cpu.at(100), added, list->websiteIcons().icons().iconsHeld());
    std::fflush(stdout);
    list.reset();
    FaviconView::sharedLoader().reset();
    std::filesystem::remove_all(cache);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // "scroll on" / "scroll off": one whole scroll in this process (see the end of main).
    const bool scrollOnly = argc == 3 && std::strcmp(argv[1], "scroll") == 0;
    QApplication application(argc, argv);
    ManualClock clock;
    ManualMainQueue mainQueue;
    ManualWorkerPool workers;
    ManualScheduler scheduler{clock};
    auto operations = DatabaseViewModel::Operations::defaults();
    DatabaseReference reference;
    reference.id = uuid(99, 3);
    reference.filename = "Bench.kdbx";
    auto session = DatabaseViewModel::make(reference, {mainQueue, workers, scheduler, clock}, operations);
    std::vector<std::string> knownTags;
    session->setRootGroup(tree(clock.now(), knownTags));
    session->setSessionKey(std::make_shared<const SymmetricKey>(SymmetricKey::random()));
    session->setUnlockedMeta(KPMeta{});
    session->setOpenedFormatVersion(KDBXParser::FileVersion::kdbx4(1));
    session->setState(DatabaseViewModel::State::unlocked());
    std::vector<Uuid> all;
    for (const KPEntry* entry : session->searchableEntries()) all.push_back(entry->id);
    if (scrollOnly) return scrollEverything(*session, all, std::strcmp(argv[2], "on") == 0);
    std::printf("entries: %zu\n", all.size());

    // The entries list: memory it holds, then page scrolls painted into an image.
    const double before = residentMiB();
    EntriesListOptions options;
    options.entries = [&all] { return all; };
    options.showsFolderPath = true;
    options.rowIdentifier = "search.entry.navlink";
    EntryListView list(*session, options);
    list.resize(420, 860);
    list.show();
    const auto layoutStart = Steady::now();
    const double layoutCPUStart = threadCPUms();
    // Wait until the scroll range stops changing.
    waitForLayout(list);
    const auto layoutEnd = Steady::now();
    std::printf("%-48s %.1f ms, processor time %.1f ms (%d px)\n", "list laid out (a batch per turn)",
                ms(layoutStart, layoutEnd), threadCPUms() - layoutCPUStart, list.verticalScrollBar()->maximum());
    std::printf("%-48s %.1f MiB\n", "resident memory added by the list", residentMiB() - before);
    QImage frame(list.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    Figures scroll;
    for (int page = 0; page < 300; ++page) {
        const auto start = Steady::now();
        auto* bar = list.verticalScrollBar();
        bar->setValue((bar->value() + bar->pageStep()) % std::max(1, bar->maximum()));
        list.viewport()->render(&frame);
        scroll.add(ms(start, Steady::now()));
    }
    scroll.print("one page scroll, painted");

    // A search keystroke: the session's search, then the view's share.
    SearchView search(*session, {}, {});
    search.resize(420, 860);
    search.show();
    drain();
    Figures sessionSearch, viewSearch, viewCPU;
    const std::string typed = "account 12";
    for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 1; i <= typed.size(); ++i) {
            const auto start = Steady::now();
            session->setSearchText(typed.substr(0, i));
            const auto searched = Steady::now();
            const double cpuStart = threadCPUms();
            drain();
            search.resultsList()->repaint();
            viewCPU.add(threadCPUms() - cpuStart);
            const auto shown = Steady::now();
            sessionSearch.add(ms(start, searched));
            viewSearch.add(ms(searched, shown));
        }
        session->setSearchText("");
        drain();
    }
    sessionSearch.print("search keystroke: the session's search");
    viewSearch.print("search keystroke: the view on top");
    viewCPU.print("  the same, the main thread's processor time");
    search.hide();
    list.hide();

    // The group editor's tag field with 10,000 known tags.
    auto form = std::make_unique<GroupEditViewModel>(*session->group(uuid(2, 1)), false, false, knownTags);
    GroupEditView editor(*session, std::move(form), {});
    editor.resize(540, 700);
    editor.show();
    drain();
    Figures keystrokes;
    for (int round = 0; round < 20; ++round) {
        editor.tagsField()->clear();
        editor.controller().form().setPendingTagText("");
        drain();
        for (char c : std::string("tag12")) {
            const auto start = Steady::now();
            QTest::keyClick(editor.tagsField(), c);
            drain();
            keystrokes.add(ms(start, Steady::now()));
        }
    }
    keystrokes.print("tag field keystroke, 10,000 known tags");
    editor.hide();

    // The whole list with website icons off, then on, each in a fresh process so that the
    // memory each adds is its own.
    for (const char* mode : {"off", "on"}) {
        const std::string command = "'" + std::string(argv[0]) + "' scroll " + mode;
        std::fflush(stdout);
        if (std::system(command.c_str()) != 0) return 1;
    }
    return 0;
}
