// The database sheets on the program's own queues (Qt's loop as the main queue, two workers,
// the thread scheduler): the details sheet of an open database shown and painted (its file
// information comes later from a thread of its own), and the main thread's longest turn while
// the creation sheet makes a database and the new session is installed. One JSON line.
// Usage: database-sheets-bench [ENTRIES] [RUNS]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QTimer>

#include "GeneratedTree.hpp"
#include "Tessaly/ui/foundation/QtMainQueue.hpp"
#include "Tessaly/platform/runloop/Clock.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/ui/database/views/DatabaseCreationView.hpp"
#include "Tessaly/ui/database/views/DatabaseDetailsView.hpp"

using namespace tessaly;
using benchtree::msSince;
using Steady = std::chrono::steady_clock;

namespace {

// The main thread's own processor time: a long gap with little of it was spent waiting for a
// processor the loaded machine did not give.
double threadCPUms() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const int entryCount = argc > 1 ? std::stoi(argv[1]) : 100000;
    const int runs = argc > 2 ? std::max(1, std::stoi(argv[2])) : 5;
    const auto home = std::filesystem::temp_directory_path() / ("calvento-sheets-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("CALVENTO_APP_GROUP_CONTAINER", (home / "container").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    QtMainQueue mainQueue;
    ThreadWorkerPool workers(2);
    ThreadScheduler scheduler(mainQueue);
    const SessionRuntime runtime{mainQueue, workers, scheduler, SystemClock::shared()};

    // The listed file the open session stands for; its information is read while the sheet shows.
    const auto file = home / "Vault.kdbx";
    std::ofstream(file, std::ios::binary) << std::string(4096, 'x');
    const auto reference = DatabaseListStore::add(file);
    DatabaseListViewModel::Environment listEnvironment;
    listEnvironment.mainQueue = &mainQueue;
    listEnvironment.workers = &workers;
    DatabaseListViewModel list(listEnvironment);
    auto sessionKey = std::make_shared<const SymmetricKey>(SymmetricKey::random());
    auto session = benchtree::unlockedSession(runtime, benchtree::makeTree(entryCount, 100, *sessionKey), sessionKey,
                                              {}, reference);
    auto settle = [] {
        for (int i = 0; i < 10; ++i) QApplication::processEvents();
    };
    settle();

    // Details: made, shown and painted once; the first run also meets a cold style and fonts.
    std::vector<double> details;
    for (int run = 0; run <= runs; ++run) {
        DatabaseDetailsModel::Environment e;
        e.mainQueue = &mainQueue;
        e.scheduler = &scheduler;
        DatabaseDetailsView::Hooks hooks;
        hooks.exportEnvironment.mainQueue = &mainQueue;
        hooks.exportEnvironment.scheduler = &scheduler;
        hooks.exportEnvironment.workers = &workers;
        const auto start = Steady::now();
        DatabaseDetailsView view(DatabaseDetailsModel::make(reference, session, list, false, e), hooks);
        view.show();
        QApplication::processEvents();
        view.repaint();
        if (run > 0) details.push_back(msSince(start));
        settle();
    }

    // Creation: a 4 ms heartbeat stamps every turn of the main loop from Create to the new
    // session installed (as the program's root installs it).
    DatabaseCreationView::setShowsFilePanels(false);
    std::vector<double> gaps, totals, cpuInGaps, mostCPUs;

    // The same heartbeat with nothing to do, for the machine's own share of the gaps.
    double idleLongest = 0;
    {
        QTimer heartbeat;
        heartbeat.setTimerType(Qt::PreciseTimer);
        heartbeat.setInterval(4);
        auto last = Steady::now();
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            const auto now = Steady::now();
            idleLongest = std::max(idleLongest, std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
        });
        heartbeat.start();
        const auto until = Steady::now() + std::chrono::seconds(3);
        while (Steady::now() < until) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    for (int run = 0; run < runs; ++run) {
        DatabaseCreationViewModel::Environment e;
        e.mainQueue = &mainQueue;
        e.workers = &workers;
        e.scheduler = &scheduler;
        auto model = DatabaseCreationViewModel::make(e);
        DatabaseCreationView view(model, {}, nullptr);
        view.show();
        settle();
        model->setDatabaseName("Created " + std::to_string(run));
        model->setPassword(SecureString("orbit lantern tangerine 7"));
        model->setConfirmPassword(SecureString("orbit lantern tangerine 7"));
        settle();

        std::vector<Steady::time_point> beats;
        std::vector<double> beatCPU;
        QTimer heartbeat;
        heartbeat.setTimerType(Qt::PreciseTimer);
        heartbeat.setInterval(4);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            beats.push_back(Steady::now());
            beatCPU.push_back(threadCPUms());
        });
        bool done = false;
        std::shared_ptr<DatabaseViewModel> created;
        const auto target = home / ("Created " + std::to_string(run) + ".kdbx");
        const auto start = Steady::now();
        beats.push_back(start);
        beatCPU.push_back(threadCPUms());
        heartbeat.start();
        model->prepareDatabase([&](bool prepared) {
            if (!prepared) {
                done = true;
                return;
            }
            model->createDatabase(target, [&](std::optional<CreatedDatabase> made) {
                if (made) {
                    created = DatabaseViewModel::make(made->reference, runtime);
                    DatabaseViewModel::UnlockPayload payload;
                    payload.rootGroup = made->rootGroup;
                    payload.meta = made->meta;
                    payload.formatVersion = made->formatVersion;
                    payload.openTimeSHA512 = made->openTimeSHA512;
                    created->installUnlockedDatabase(std::move(payload),
                                                     std::make_shared<const SymmetricKey>(made->compositeKey),
                                                     std::make_shared<const SymmetricKey>(made->sessionKey));
                }
                done = true;
            });
        });
        while (!done) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QApplication::processEvents();
        beats.push_back(Steady::now());
        beatCPU.push_back(threadCPUms());
        heartbeat.stop();
        if (!created) {
            std::fprintf(stderr, "creation failed: %s\n", model->bannerText().value_or("no reason").c_str());
            return 1;
        }
        double longest = 0, longestCPU = 0, mostCPU = 0;
        for (std::size_t i = 1; i < beats.size(); ++i) {
            const double gap = std::chrono::duration<double, std::milli>(beats[i] - beats[i - 1]).count();
            if (gap > longest) {
                longest = gap;
                longestCPU = beatCPU[i] - beatCPU[i - 1];
            }
            mostCPU = std::max(mostCPU, beatCPU[i] - beatCPU[i - 1]);
        }
        cpuInGaps.push_back(longestCPU);
        mostCPUs.push_back(mostCPU);
        gaps.push_back(longest);
        totals.push_back(msSince(start));
        settle();
    }

    std::printf("{\"entries\":%d,\"runs\":%d,\"details_median_ms\":%.1f,\"details_slowest_ms\":%.1f,"
                "\"creation_median_ms\":%.0f,\"creation_longest_gap_median_ms\":%.1f,"
                "\"creation_longest_gap_worst_ms\":%.1f,\"main_thread_cpu_in_longest_gap_median_ms\":%.1f,"
                "\"most_main_thread_cpu_between_beats_ms\":%.1f,\"idle_longest_gap_ms\":%.1f}\n",
                entryCount, runs, benchtree::median(details), *std::max_element(details.begin(), details.end()),
                benchtree::median(totals), benchtree::median(gaps), *std::max_element(gaps.begin(), gaps.end()), benchtree::median(cpuInGaps),
                *std::max_element(mostCPUs.begin(), mostCPUs.end()), idleLongest);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
