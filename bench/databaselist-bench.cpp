// The database list's figures with 50 databases listed: what one refresh of the row
// statuses costs the main thread (the probes run on a worker), and how long one frame of
// the list takes to paint (see README.md). Run it on a display or with
// QT_QPA_PLATFORM=offscreen.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QListView>

#include "Tessaly/model/KeychainService.hpp"
#include "Tessaly/platform/keychain/KeychainStore.hpp"
#include "Tessaly/platform/keychain/SecretBackend.hpp"
#include "Tessaly/platform/runloop/Clock.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"
#include "Tessaly/ui/databaselist/views/DatabaseListView.hpp"

namespace {

using namespace tessaly;
using Steady = std::chrono::steady_clock;

// Takes the earlier time first; the result is in fractional milliseconds, so steps far below one
// millisecond still count.
double ms(Steady::time_point a, Steady::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Samples of one measurement, in milliseconds. median and percentile95 sort the vector in place,
// so the order of the runs is lost after the first call. The three statistics need at least one
// sample.
struct Figures {
    std::vector<double> values;
    void add(double value) { values.push_back(value); }
    // With an even count this is the upper of the two middle values, not their mean: 100 samples
    // give index 50, the 51st smallest.
    double median() {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }
    // Multiplying before dividing keeps the integer arithmetic exact enough for small counts: 100
    // samples give index 95, 200 give index 190. For a filled vector the index stays below the
    // size.
    double percentile95() {
        std::sort(values.begin(), values.end());
        return values[values.size() * 95 / 100];
    }
    double max() { return *std::max_element(values.begin(), values.end()); }
};

}  // namespace

int main(int argc, char** argv) {
    // The process id keeps two runs at once out of each other's folder. The container, settings
    // and made databases sit below it, so one removal at the end clears them.
    auto home = std::filesystem::temp_directory_path() / ("calvento-databaselist-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / "user");
    ::setenv("CALVENTO_APP_GROUP_CONTAINER", (home / "container").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    QApplication application(argc, argv);
    // The keyring of the benchmark's own: the figure is the list's, not the desktop keyring's.
    KeychainStore::setSharedForTesting(std::make_shared<KeychainStore>(std::make_shared<InMemorySecretBackend>()));

    // 50 databases: nicknames, key files, stored keys and queued changes spread among them.
    const std::string kdbx = std::string("\x03\xD9\xA2\x9A\x67\xFB\x4B\xB5", 8) + "body";
    // The divisors overlap on purpose of the mix: database 0 meets each condition, database 1
    // none. In total 17 get a nickname, 13 a key file name, 10 the read-only flag and 25 a stored
    // key.
    for (int i = 0; i < 50; ++i) {
        auto path = home / "user" / ("Database " + std::to_string(i) + ".kdbx");
        std::ofstream(path, std::ios::binary) << kdbx;
        auto reference = DatabaseListStore::add(path);
        if (i % 3 == 0) reference.nickname = "Nickname " + std::to_string(i);
        if (i % 4 == 0) reference.keyFileFilename = "key" + std::to_string(i) + ".keyx";
        if (i % 5 == 0) reference.isReadOnly = true;
        // The reference is a local value, so the fields set above reach the stored list through
        // this call.
        DatabaseListStore::update(reference);
        if (i % 2 == 0)
            KeychainStore::shared()->replace({std::string(KeychainService::service), KeychainService::compositeKeyAccount(reference.id),
                                              std::string(KeychainStore::defaultAccessGroup)},
                                             Bytes(32, 1));
        // Eight databases (0, 7, up to 49) get a queued upload; four of them (0, 14, 28 and 42)
        // are marked as conflicted.
        if (i % 7 == 0) {
            PendingUploadQueue::Marker marker;
            marker.databaseId = reference.id;
            marker.encryptedBytesCacheURL = ".";
            marker.openTimeSHA512 = Bytes(64, 1);
            marker.isConflicted = i % 14 == 0;
            PendingUploadQueue::enqueue(marker, false);
        }
    }

    // These queues advance when the benchmark pumps them, which lets it time the worker's part and
    // the main thread's part separately. They are declared before the list and the view, which
    // hold pointers to them, and so are destroyed after them.
    ManualClock clock;
    ManualMainQueue mainQueue;
    ManualWorkerPool workers;
    ManualScheduler scheduler(clock);
    DatabaseListViewModel::Environment environment;
    environment.mainQueue = &mainQueue;
    environment.workers = &workers;
    DatabaseListViewModel list(environment);
    // Finishes what making the list has queued, so that the first timed refresh does not pay for
    // it.
    workers.runUntilIdle();
    mainQueue.runUntilIdle();

    // One refresh: the main thread's share (starting it, then publishing its answer) apart
    // from the probes on the worker.
    Figures mainThread, probes;
    for (int i = 0; i < 100; ++i) {
        auto start = Steady::now();
        list.refreshRowStatuses();
        auto started = Steady::now();
        // The workers go before the main queue because the probes' answer is what the main queue
        // then publishes.
        workers.runUntilIdle();
        auto probed = Steady::now();
        mainQueue.runUntilIdle();
        auto published = Steady::now();
        // Two stretches with the probes left out between them: with marks at 0, 0.2, 5.0 and 5.3
        // ms, the main thread is charged 0.5 ms and the probes 4.8 ms.
        mainThread.add(ms(start, started) + ms(probed, published));
        probes.add(ms(started, probed));
    }
    std::printf("row status refresh, 50 databases: main thread median %.3f ms, 95th percentile %.3f ms, max %.3f ms; "
                "probes on the worker median %.2f ms\n",
                mainThread.median(), mainThread.percentile95(), mainThread.max(), probes.median());

    // Paint: the list with 50 rows, one frame of its visible part at a time.
    DatabaseListScreenModel::Environment screenEnvironment;
    screenEnvironment.scheduler = &scheduler;
    screenEnvironment.mainQueue = &mainQueue;
    screenEnvironment.showDatabaseUsageStats = [] { return true; };
    DatabaseListView view(list, screenEnvironment, list.databases()[3].id);
    view.resize(380, 900);
    view.show();
    // Work finished in one queue can post to the next, so one pass may not be enough; ten passes
    // let the rows and the layout settle before painting is timed.
    for (int i = 0; i < 10; ++i) {
        workers.runUntilIdle();
        mainQueue.runUntilIdle();
        QCoreApplication::processEvents();
    }
    auto* viewport = view.listView()->viewport();
    QImage frame(viewport->size() * viewport->devicePixelRatio(), QImage::Format_ARGB32_Premultiplied);
    Figures paints;
    for (int i = 0; i < 200; ++i) {
        auto start = Steady::now();
        // Draws straight into the image without a turn of the event loop, so a sample holds the
        // painting and no queued work.
        viewport->render(&frame);
        paints.add(ms(start, Steady::now()));
    }
    // The visible count is the row five pixels above the viewport's bottom edge, plus one because
    // rows count from zero: row 11 there prints 12. With no row at that point the index is
    // invalid, its row is -1, and 0 is printed.
    std::printf("list paint, 50 rows (%d visible in %dx%d): median %.2f ms, 95th percentile %.2f ms, max %.2f ms per "
                "frame\n",
                view.listView()->indexAt(QPoint(10, viewport->height() - 5)).row() + 1, viewport->width(),
                viewport->height(), paints.median(), paints.percentile95(), paints.max());

    KeychainStore::setSharedForTesting(nullptr);
    std::error_code ec;
    // The error code overload reports a failed removal without throwing, so leftovers do not
    // change the exit code.
    std::filesystem::remove_all(home, ec);
    return 0;
}
