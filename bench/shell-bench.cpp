// The lock triggers' figures: what the activity filter costs per input event when nothing
// is forwarded, and how long a trigger takes to lock an unlocked session (see README.md).
// Run it with QT_QPA_PLATFORM=offscreen.

#include <chrono>
#include <cstdio>
#include <memory>

#include <QApplication>
#include <QDBusConnection>
#include <QKeyEvent>

#include "Tessaly/app/desktop/LockMonitor.hpp"
#include "Tessaly/app/shell/AppRootModel.hpp"
#include "Tessaly/app/shell/ServiceWiring.hpp"

namespace {

using namespace tessaly;
using Steady = std::chrono::steady_clock;

// Mean time to deliver one event to target, in nanoseconds. One event is built before the clock
// starts and sent again and again, so its construction is not measured. count must be above 0, as
// the total is divided by it.
double nanosecondsPerEvent(QObject& target, QEvent::Type type, int count) {
    QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QMouseEvent move(QEvent::MouseMove, QPointF(1, 1), QPointF(1, 1), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    // Any type other than KeyPress gets the mouse move.
    QEvent* event = type == QEvent::KeyPress ? static_cast<QEvent*>(&key) : static_cast<QEvent*>(&move);
    auto start = Steady::now();
    // sendEvent delivers at once, passing the application's event filters first, and does not take
    // ownership, so an event on the stack can be reused.
    for (int i = 0; i < count; ++i) QCoreApplication::sendEvent(&target, event);
    return std::chrono::duration<double, std::nano>(Steady::now() - start).count() / count;
}

KPGroupPtr treeOf(int entries) {
    auto root = KPGroup::make(Uuid::random(), "Root");
    auto group = KPGroup::make(Uuid::random(), "Group");
    for (int i = 0; i < entries; ++i) {
        KPEntry entry;
        entry.id = Uuid::random();
        entry.title = "Entry " + std::to_string(i);
        group->entries.push_back(std::move(entry));
    }
    // All the entries sit in the one group below the root.
    root->groups = {group};
    return root;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    constexpr int events = 2'000'000;
    QObject target;
    // Has to be measured before the monitor starts; afterwards each event would pass its filter
    // too.
    double bare = nanosecondsPerEvent(target, QEvent::KeyPress, events);

    // The monitor's filter on the application, as in the program; no bus to follow.
    auto none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("none"));
    LockMonitor monitor({}, {none, none, QStringLiteral("none")});
    int forwarded = 0;
    // Counts what gets through during both measurements below. A number above 0 in the output
    // means the times include this callback as well.
    monitor.core().onUserActivity = [&] { ++forwarded; };
    monitor.start();
    // The filter's own cost is this figure less the bare one: 60 ns against 45 ns would be 15 ns.
    double keys = nanosecondsPerEvent(target, QEvent::KeyPress, events);
    double moves = nanosecondsPerEvent(target, QEvent::MouseMove, events);
    std::printf("activity filter: key press %.1f ns per event (%.1f ns without the filter, %d forwarded), "
                "mouse move %.1f ns\n",
                keys, bare, forwarded, moves);

    // A trigger locking an unlocked session of 10,000 entries.
    ManualClock clock;
    // Nothing in main drives this queue, the workers or the scheduler, so the lock time covers
    // just what is done before handleLockTrigger returns.
    ManualMainQueue mainQueue;
    ManualWorkerPool workers;
    ManualScheduler scheduler(clock);
    DatabaseListViewModel list;
    AppRootModel::Environment environment;
    // Plain pointers: the clock and the scheduler are declared before root, so they are destroyed
    // after it.
    environment.scheduler = &scheduler;
    environment.clock = &clock;
    AppRootModel root(list, environment);
    auto operations = DatabaseViewModel::Operations::defaults();
    // Replaced by an empty function so that the runs leave the desktop's clipboard alone.
    operations.clearPasteboard = [] {};
    operations.autoLockTimeout = [] { return SettingsService::AutoLockTimeout::never; };
    ServiceWiring wiring(root, {});
    constexpr int runs = 20;
    double total = 0, worst = 0;
    for (int run = 0; run < runs; ++run) {
        // Each run needs a new session, since the trigger leaves the last one locked. Building its
        // tree and keys comes before the clock starts.
        DatabaseReference reference;
        reference.id = Uuid::random();
        reference.filename = "Bench.kdbx";
        auto session = DatabaseViewModel::make(reference, SessionRuntime{mainQueue, workers, scheduler, clock},
                                               operations);
        session->setRootGroup(treeOf(10'000));
        session->setCompositeKey(std::make_shared<const SymmetricKey>(SymmetricKey::random()));
        session->setSessionKey(std::make_shared<const SymmetricKey>(SymmetricKey::random()));
        session->setOpenedFormatVersion(KDBXParser::FileVersion::kdbx4(1));
        // Set once the tree, keys and format version are in place, so the session is complete when
        // it becomes unlocked.
        session->setState(DatabaseViewModel::State::unlocked());
        // The wiring was built on root and is handed no session itself, so root must hold this one
        // before the trigger.
        root.setSession(session);
        auto start = Steady::now();
        wiring.handleLockTrigger(LockMonitorCore::Trigger::screenLocked);
        double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
        // Checked after the time is taken; a session that did not lock is reported here, as its
        // time would not be that of a lock.
        if (session->state().kind != DatabaseViewModel::State::Kind::locked) std::printf("not locked!\n");
        total += ms;
        if (ms > worst) worst = ms;
        // Detaches the session outside the timed span, so the next run starts from a root without
        // one.
        root.setSession(nullptr);
    }
    std::printf("lock after a trigger, 10,000 entries: %.2f ms mean, %.2f ms worst of %d\n", total / runs, worst,
                runs);
    return 0;
}
