// The database sheets on the program's own queues (Qt's loop as the main queue, two workers,
// the thread scheduler): the details sheet of an open database shown and painted (its file
// information comes later from a thread of its own), and the main thread's longest turn while
// the creation sheet makes a database and the new session is installed. One JSON line.
// Usage: database-sheets-bench [ENTRIES] [RUNS]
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
#include "Tessaly/app/foundation/QtMainQueue.hpp"
#include "Tessaly/platform/runloop/Clock.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/ui/database/views/DatabaseCreationView.hpp"
#include "Tessaly/ui/database/views/DatabaseDetailsView.hpp"

using namespace tessaly;
using benchtree::msSince;
using Steady = std::chrono::steady_clock;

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
    std::vector<double> gaps, totals;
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
        QTimer heartbeat;
        heartbeat.setTimerType(Qt::PreciseTimer);
        heartbeat.setInterval(4);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] { beats.push_back(Steady::now()); });
        bool done = false;
        std::shared_ptr<DatabaseViewModel> created;
        const auto target = home / ("Created " + std::to_string(run) + ".kdbx");
        const auto start = Steady::now();
        beats.push_back(start);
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
        heartbeat.stop();
        if (!created) {
            std::fprintf(stderr, "creation failed: %s\n", model->bannerText().value_or("no reason").c_str());
            return 1;
        }
        double longest = 0;
        for (std::size_t i = 1; i < beats.size(); ++i)
            longest = std::max(longest, std::chrono::duration<double, std::milli>(beats[i] - beats[i - 1]).count());
        gaps.push_back(longest);
        totals.push_back(msSince(start));
        settle();
    }

    std::printf("{\"entries\":%d,\"runs\":%d,\"details_median_ms\":%.1f,\"details_slowest_ms\":%.1f,"
                "\"creation_median_ms\":%.0f,\"creation_longest_gap_median_ms\":%.1f,"
                "\"creation_longest_gap_worst_ms\":%.1f}\n",
                entryCount, runs, benchtree::median(details), *std::max_element(details.begin(), details.end()),
                benchtree::median(totals), benchtree::median(gaps), *std::max_element(gaps.begin(), gaps.end()));
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
