// The unlock screen's figures in the real main window, on the program's own queues (Qt's
// event loop, two worker threads, the thread scheduler, the system clock):
//  - from choosing a row of the sidebar to the unlock screen painted, with every file the
//    main thread opens meanwhile counted (the database file must not be among them);
//  - an unlock of FILE with KDBX_PASSWORD: the longest the main thread goes without a turn
//    of its event loop (a 4 ms heartbeat), and how the opening view's spinner keeps turning.
// Usage: QT_QPA_PLATFORM=offscreen unlock-bench FILE [--shows N] [--unlocks N]
// Exits with status 1 when the main thread opened the database file (see README.md).

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <QApplication>
#include <QListView>
#include <QTimer>

#include "Tessaly/ui/foundation/QtMainQueue.hpp"
#include "Tessaly/app/shell/AppRootModel.hpp"
#include "Tessaly/app/shell/ShellCommands.hpp"
#include "Tessaly/app/views/MainWindow.hpp"
#include "Tessaly/app/views/RootView.hpp"
#include "Tessaly/platform/keychain/KeychainStore.hpp"
#include "Tessaly/session/DatabaseOpenFailure.hpp"
#include "Tessaly/platform/keychain/SecretBackend.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/ui/databaselist/views/DatabaseListView.hpp"
#include "Tessaly/ui/unlock/views/UnlockView.hpp"

// Every open(2)/fopen(3) of the process passes through here; the main thread's are
// recorded while the benchmark watches.
namespace {
pthread_t mainThread;
std::atomic<bool> watching{false};
std::mutex openedMutex;
std::vector<std::string> openedOnMain;

void noteOpen(const char* path) {
    if (!watching.load(std::memory_order_relaxed) || !pthread_equal(pthread_self(), mainThread) || !path) return;
    std::lock_guard lock(openedMutex);
    openedOnMain.emplace_back(path);
    // UNLOCK_BENCH_TRACE=1 prints where each of these opens comes from.
    static const bool trace = std::getenv("UNLOCK_BENCH_TRACE") != nullptr;
    if (trace) {
        void* frames[40];
        int count = backtrace(frames, 40);
        ::write(2, path, std::strlen(path));
        ::write(2, "\n", 1);
        backtrace_symbols_fd(frames, count, 2);
    }
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" {
int open(const char* path, int flags, ...) {
    static auto real = next<int (*)(const char*, int, ...)>("open");
    va_list args;
    va_start(args, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
    va_end(args);
    noteOpen(path);
    return real(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
    static auto real = next<int (*)(const char*, int, ...)>("open64");
    va_list args;
    va_start(args, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
    va_end(args);
    noteOpen(path);
    return real(path, flags, mode);
}
int openat(int dir, const char* path, int flags, ...) {
    static auto real = next<int (*)(int, const char*, int, ...)>("openat");
    va_list args;
    va_start(args, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
    va_end(args);
    noteOpen(path);
    return real(dir, path, flags, mode);
}
int openat64(int dir, const char* path, int flags, ...) {
    static auto real = next<int (*)(int, const char*, int, ...)>("openat64");
    va_list args;
    va_start(args, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
    va_end(args);
    noteOpen(path);
    return real(dir, path, flags, mode);
}
FILE* fopen(const char* path, const char* mode) {
    static auto real = next<FILE* (*)(const char*, const char*)>("fopen");
    noteOpen(path);
    return real(path, mode);
}
FILE* fopen64(const char* path, const char* mode) {
    static auto real = next<FILE* (*)(const char*, const char*)>("fopen64");
    noteOpen(path);
    return real(path, mode);
}
}

namespace {

using namespace tessaly;
using Steady = std::chrono::steady_clock;

double ms(Steady::time_point a, Steady::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

template <typename T>
T* findChild(QWidget& window) {
    // Not every view declares Q_OBJECT, so the cast is dynamic_cast's.
    for (auto* widget : window.findChildren<QWidget*>())
        if (auto* found = dynamic_cast<T*>(widget); found && widget->isVisible()) return found;
    return nullptr;
}

// Paints seen anywhere in the window, by the kind of widget painted.
class PaintWatch final : public QObject {
public:
    bool unlockPainted = false;
    std::vector<Steady::time_point> spinnerPaints;
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() != QEvent::Paint) return false;
        if (qobject_cast<BusyIndicator*>(object)) spinnerPaints.push_back(Steady::now());
        for (auto* at = object; at; at = at->parent()) {
            if (dynamic_cast<UnlockView*>(at)) {
                unlockPainted = true;
                break;
            }
        }
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    mainThread = pthread_self();
    if (argc < 2) {
        std::fprintf(stderr, "usage: unlock-bench FILE [--shows N] [--unlocks N]\n");
        return 2;
    }
    auto file = std::filesystem::absolute(argv[1]);
    int shows = 20, unlocks = 3;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--shows") == 0) shows = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--unlocks") == 0) unlocks = std::atoi(argv[i + 1]);
    }
    const char* password = std::getenv("KDBX_PASSWORD");

    auto home = std::filesystem::temp_directory_path() / ("calvento-unlock-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("CALVENTO_APP_GROUP_CONTAINER", (home / "container").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    QApplication application(argc, argv);
    // A keyring of the benchmark's own: nothing stored, so choosing the row shows the form.
    KeychainStore::setSharedForTesting(std::make_shared<KeychainStore>(std::make_shared<InMemorySecretBackend>()));

    QtMainQueue mainQueue;
    ThreadWorkerPool workers(2);
    ThreadScheduler scheduler(mainQueue);
    DatabaseListStore::add(file.string());
    DatabaseListViewModel::Environment listEnvironment;
    listEnvironment.mainQueue = &mainQueue;
    listEnvironment.workers = &workers;
    DatabaseListViewModel list(listEnvironment);
    AppRootModel::Environment environment;
    environment.makeSession = [&](const DatabaseReference& reference) {
        return DatabaseViewModel::make(reference, SessionRuntime{mainQueue, workers, scheduler, SystemClock::shared()});
    };
    environment.scheduler = &scheduler;
    environment.clock = &SystemClock::shared();
    AppRootModel root(list, environment);
    ShellCommands commands(root, {});
    MainWindow window(root, commands, scheduler, SystemClock::shared(), BuildInfo{});
    PaintWatch paints;
    application.installEventFilter(&paints);
    window.show();
    root.resolveInitialRoute();
    auto settle = [&] {
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    };
    settle();

    // The row chosen as a click on it does; the screen counts as shown once a widget of the
    // unlock view has painted and that paint's turn of the loop has ended.
    std::vector<double> showTimes;
    std::vector<std::string> databaseOpens, otherOpens;
    for (int run = 0; run < shows; ++run) {
        auto* sidebar = findChild<DatabaseListView>(window);
        if (!sidebar || sidebar->listView()->model()->rowCount() == 0) {
            std::fprintf(stderr, "no row to choose\n");
            return 2;
        }
        auto row = sidebar->listView()->model()->index(0, 0);
        paints.unlockPainted = false;
        {
            std::lock_guard lock(openedMutex);
            openedOnMain.clear();
        }
        watching = true;
        auto start = Steady::now();
        emit sidebar->listView()->clicked(row);
        while (!paints.unlockPainted) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        auto shown = Steady::now();
        watching = false;
        showTimes.push_back(ms(start, shown));
        {
            std::lock_guard lock(openedMutex);
            for (const auto& path : openedOnMain) {
                std::error_code ec;
                bool isDatabase = std::filesystem::equivalent(path, file, ec);
                (isDatabase ? databaseOpens : otherOpens).push_back(path);
            }
        }
        settle();
        if (run + 1 < shows) {
            root.returnToList();
            settle();
        }
    }
    std::sort(otherOpens.begin(), otherOpens.end());
    otherOpens.erase(std::unique(otherOpens.begin(), otherOpens.end()), otherOpens.end());
    std::printf("unlock screen shown after choosing the row: median %.1f ms, first %.1f ms, slowest %.1f ms (%d runs)\n",
                median(showTimes), showTimes.front(), *std::max_element(showTimes.begin(), showTimes.end()), shows);
    std::printf("database file opened on the main thread meanwhile: %zu times\n", databaseOpens.size());
    std::printf("other files opened on the main thread meanwhile (distinct): %zu\n", otherOpens.size());
    for (const auto& path : otherOpens) std::printf("  %s\n", path.c_str());

    // Unlocks: the heartbeat counts the main thread's turns from the press to the workspace.
    if (password) {
        std::vector<Steady::time_point> beats;
        // The main thread's own processor time at each beat: a gap it spent waiting for a
        // processor (the machine loaded by other work) shows as a long gap with little time used.
        std::vector<double> beatCPU;
        auto threadCPU = [] {
            timespec now{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
        };
        QTimer heartbeat;
        heartbeat.setTimerType(Qt::PreciseTimer);
        heartbeat.setInterval(4);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            beats.push_back(Steady::now());
            beatCPU.push_back(threadCPU());
        });
        std::vector<double> worstGaps, beforeGaps, spinnerGaps, unlockTimes, busyGaps, installGaps;
        for (int run = 0; run < unlocks; ++run) {
            if (run > 0) {
                root.returnToList();
                settle();
                emit findChild<DatabaseListView>(window)->listView()->clicked(
                    findChild<DatabaseListView>(window)->listView()->model()->index(0, 0));
                settle();
            }
            auto* view = findChild<UnlockView>(window);
            if (!view) {
                std::fprintf(stderr, "no unlock screen\n");
                return 2;
            }
            auto session = root.session();
            // The session's changes, timed: they split the longest gap into its steps.
            std::vector<std::pair<std::string, Steady::time_point>> changes;
            auto subscription = session->registrar().observe(
                [&changes](std::string_view property) { changes.emplace_back(std::string(property), Steady::now()); });
            view->model().setPassword(SecureString(password));
            beats.clear();
            beatCPU.clear();
            paints.spinnerPaints.clear();
            heartbeat.start();
            auto start = Steady::now();
            beats.push_back(start);
            beatCPU.push_back(threadCPU());
            view->model().unlockWithEnteredKey();
            using Kind = DatabaseViewModel::State::Kind;
            while (session->state().kind == Kind::unlocking || session->state().kind == Kind::locked)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            auto unlocked = Steady::now();
            settle();
            // One beat after the install's turn at least, so that turn's gap is measured whole.
            while (beats.back() < unlocked) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            heartbeat.stop();
            if (session->state().kind != Kind::unlocked) {
                const auto& failure = session->state().failure;
                std::fprintf(stderr, "the unlock failed: %s\n", failure ? failure->errorCode.c_str() : "no failure");
                return 2;
            }
            double worst = 0, worstEnd = 0, busiest = 0, busiestWall = 0, busiestEnd = 0;
            size_t worstAt = 0;
            for (size_t i = 1; i < beats.size(); ++i) {
                if (beatCPU[i] - beatCPU[i - 1] > busiest) {
                    busiest = beatCPU[i] - beatCPU[i - 1];
                    busiestWall = ms(beats[i - 1], beats[i]);
                    busiestEnd = ms(start, beats[i]);
                }
                if (ms(beats[i - 1], beats[i]) > worst) {
                    worst = ms(beats[i - 1], beats[i]);
                    worstEnd = ms(start, beats[i]);
                    worstAt = i;
                }
            }
            // Before the tree is handed to the session: the read, the key derivation and the parse.
            Steady::time_point installed = unlocked;
            for (const auto& [property, at] : changes)
                if (property == "rootGroup") {
                    installed = at;
                    break;
                }
            double worstBefore = 0;
            for (size_t i = 1; i < beats.size() && beats[i] <= installed; ++i)
                worstBefore = std::max(worstBefore, ms(beats[i - 1], beats[i]));
            if (std::getenv("UNLOCK_BENCH_STEPS") && worstAt > 0) {
                // Each change inside the longest gap, with the time since the one before.
                auto last = beats[worstAt - 1];
                for (const auto& [property, at] : changes) {
                    if (at < beats[worstAt - 1] || at > beats[worstAt]) continue;
                    std::printf("    %-36s +%.1f ms\n", property.c_str(), ms(last, at));
                    last = at;
                }
                std::printf("    %-36s +%.1f ms\n", "(next turn)", ms(last, beats[worstAt]));
            }
            double spinnerWorst = 0;
            for (size_t i = 1; i < paints.spinnerPaints.size(); ++i)
                spinnerWorst = std::max(spinnerWorst, ms(paints.spinnerPaints[i - 1], paints.spinnerPaints[i]));
            std::printf("unlock %d: %.0f ms to unlocked; longest main-thread gap %.1f ms (ending %.0f ms after the "
                        "press), before the install %.1f ms, over %zu turns; spinner painted %zu times, longest "
                        "gap %.1f ms\n",
                        run + 1, ms(start, unlocked), worst, worstEnd, worstBefore, beats.size(),
                        paints.spinnerPaints.size(), spinnerWorst);
            std::printf("    main thread on the processor in the longest gap %.1f ms; most processor time between "
                        "two beats %.1f ms (over %.1f ms, ending %.0f ms after the press)\n",
                        worstAt > 0 ? beatCPU[worstAt] - beatCPU[worstAt - 1] : 0.0, busiest, busiestWall, busiestEnd);
            busyGaps.push_back(busiest);
            // The gap that holds the install: the beats on either side of the tree's hand-over.
            for (size_t i = 1; i < beats.size(); ++i) {
                if (beats[i] < installed) continue;
                double turn = ms(beats[i - 1], beats[i]);
                std::printf("    the install's gap %.1f ms, main thread on the processor %.1f ms\n", turn,
                            beatCPU[i] - beatCPU[i - 1]);
                installGaps.push_back(turn);
                break;
            }
            beforeGaps.push_back(worstBefore);
            worstGaps.push_back(worst);
            spinnerGaps.push_back(spinnerWorst);
            unlockTimes.push_back(ms(start, unlocked));
        }
        std::printf("unlocks: median %.0f ms; longest main-thread gap median %.1f ms, worst %.1f ms; before the "
                    "install median %.1f ms, worst %.1f ms; spinner gap median %.1f ms\n",
                    median(unlockTimes), median(worstGaps), *std::max_element(worstGaps.begin(), worstGaps.end()),
                    median(beforeGaps), *std::max_element(beforeGaps.begin(), beforeGaps.end()),
                    median(spinnerGaps));
        std::printf("most main-thread processor time between two beats: median %.1f ms, worst %.1f ms\n",
                    median(busyGaps), *std::max_element(busyGaps.begin(), busyGaps.end()));
        if (!installGaps.empty())
            std::printf("the install's gap: median %.1f ms, worst %.1f ms\n", median(installGaps),
                        *std::max_element(installGaps.begin(), installGaps.end()));
    }

    root.setSession(nullptr);
    settle();
    KeychainStore::setSharedForTesting(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return databaseOpens.empty() ? 0 : 1;
}
