// The main window's figures: built and first painted, resident memory while idle without
// a database, and what the clipboard countdown changes while it runs (see README.md).
// Run it on a display (DISPLAY, the xcb platform) or with QT_QPA_PLATFORM=offscreen.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <QApplication>
#include <QChildEvent>
#include <QLabel>

#include "Tessaly/app/TessalyApp.hpp"
#include "Tessaly/app/desktop/SingleInstance.hpp"
#include "Tessaly/ui/foundation/QtPasteboard.hpp"
#include "Tessaly/app/shell/AppRootModel.hpp"
#include "Tessaly/app/shell/ShellCommands.hpp"
#include "Tessaly/app/views/MainWindow.hpp"
#include "Tessaly/app/views/RootView.hpp"
#include "Tessaly/app/views/StatusBar.hpp"
#include "Tessaly/model/Clipboard.hpp"

namespace {

using namespace tessaly;
using Steady = std::chrono::steady_clock;

double residentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// Counts paints of one widget and widgets added anywhere below the watched ones.
class Counter final : public QObject {
public:
    int paints = 0;
    int childrenAdded = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        if (event->type() == QEvent::ChildAdded && static_cast<QChildEvent*>(event)->child()->isWidgetType()) {
            ++childrenAdded;
        }
        return false;
    }
};

double ms(Steady::time_point a, Steady::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// The program's own start, as main.cpp makes it: the application object, the single-instance
// claim, the application (services, Auto-Type's X connections and key guard, the hotkey, the
// window) and its start, until the window's first paint.
int realStart(int argc, char** argv, Steady::time_point started, const std::filesystem::path& home) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Calvento"));
    QGuiApplication::setDesktopFileName(QString::fromLatin1(applicationID));
    auto applicationReady = Steady::now();
    auto role = claimSingleInstance({}, [] {}, [](const QStringList&, std::function<void()>) {}, &application);
    if (role == InstanceRole::handedOver || role == InstanceRole::unreachable) {
        std::fputs("another instance holds the session bus name\n", stderr);
        return 1;
    }
    auto claimed = Steady::now();
    auto app = std::make_unique<TessalyApp>();
    auto made = Steady::now();
    Counter paints;
    app->window().rootView()->statusBar()->installEventFilter(&paints);
    app->start({});
    auto startReturned = Steady::now();
    while (paints.paints == 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    auto painted = Steady::now();
    std::printf("real start, main to first paint: %.1f ms (application object %.1f, single instance %.1f, "
                "application made %.1f, start %.1f, first paint %.1f)\n",
                ms(started, painted), ms(started, applicationReady), ms(applicationReady, claimed), ms(claimed, made),
                ms(made, startReturned), ms(startReturned, painted));
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    std::printf("resident memory, idle without a database: %.1f MiB\n", residentMiB());
    app.reset();
    std::filesystem::remove_all(home);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto started = Steady::now();
    // A container and settings of the benchmark's own: no database is listed.
    auto home = std::filesystem::temp_directory_path() / ("calvento-app-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("CALVENTO_APP_GROUP_CONTAINER", (home / "container").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    if (argc > 1 && std::string_view(argv[1]) == "--start") return realStart(argc, argv, started, home);

    QApplication application(argc, argv);
    auto applicationReady = Steady::now();

    ManualClock clock;
    ManualMainQueue mainQueue;
    ManualWorkerPool workers;
    ManualScheduler scheduler(clock);
    DatabaseListViewModel list;
    AppRootModel::Environment environment;
    environment.makeSession = [&](const DatabaseReference& reference) {
        return DatabaseViewModel::make(reference, SessionRuntime{mainQueue, workers, scheduler, clock});
    };
    environment.scheduler = &scheduler;
    environment.clock = &clock;
    AppRootModel root(list, environment);
    ShellCommands commands(root, {});

    // Built and first painted: from building the window to the end of its first paint.
    auto buildStart = Steady::now();
    MainWindow window(root, commands, scheduler, clock, BuildInfo{});
    auto built = Steady::now();
    Counter rootPaints;
    window.rootView()->statusBar()->installEventFilter(&rootPaints);
    window.show();
    auto shown = Steady::now();
    root.resolveInitialRoute();
    while (rootPaints.paints == 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    auto painted = Steady::now();
    std::printf("application object: %.1f ms after the start of main\n", ms(started, applicationReady));
    std::printf("main window built and first painted: %.1f ms (built %.1f, shown %.1f, painted %.1f)\n",
                ms(buildStart, painted), ms(buildStart, built), ms(built, shown), ms(shown, painted));

    // Idle: everything queued has run.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    std::printf("resident memory, idle without a database: %.1f MiB\n", residentMiB());

    // The countdown: ten seconds of ticks; the strip's widgets stay, only the text changes.
    auto pasteboard = std::make_shared<QtPasteboard>();
    Clipboard::configure({pasteboard, std::shared_ptr<Scheduler>(&scheduler, [](Scheduler*) {}),
                          std::shared_ptr<const tessaly::Clock>(&clock, [](const tessaly::Clock*) {}),
                          [] { return SettingsService::ClipboardTimeout::tenSeconds; }});
    StatusBar* bar = window.rootView()->statusBar();
    Clipboard::copy("benchmark");
    QCoreApplication::processEvents();
    Counter added;
    bar->installEventFilter(&added);
    bar->countdownGroup()->installEventFilter(&added);
    QLabel* label = bar->timerLabel();
    int textChanges = 0;
    QString last = label->text();
    for (int second = 1; second < 10; ++second) {
        scheduler.advance(1.0);
        QCoreApplication::processEvents();
        if (label->text() != last) ++textChanges;
        last = label->text();
    }
    std::printf("countdown over 9 seconds: %d text changes, %d widgets added, same label: %s\n", textChanges,
                added.childrenAdded, bar->timerLabel() == label ? "yes" : "no");
    Clipboard::reset();
    std::filesystem::remove_all(home);
    return 0;
}
