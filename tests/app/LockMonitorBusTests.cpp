/*
 * Checks that desktop events arriving over D-Bus lock the open database. A signal or property
 * change from the mocked logind or screensaver reaches LockMonitor, whose core passes a trigger
 * through ServiceWiring to the harness's session. In the other direction, the wiring tells the
 * monitor whether a sleep delay is wanted, and the monitor takes or releases an inhibitor at
 * logind. Bus traffic is asynchronous, so those tests wait in the event loop, while calls made
 * directly on the core are checked at once. The last test runs the monitor with no bus at all.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <QDBusConnection>
#include <QTest>

#include "Tessaly/app/desktop/LockMonitor.hpp"
#include "Tessaly/app/shell/ServiceWiring.hpp"
#include "app/AppShellTestSupport.hpp"
#include "Tessaly/platform/log/Log.hpp"
// GLib's headers use the word Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include "support/PrivateSystemBus.hpp"
#pragma pop_macro("signals")

namespace tessaly {
namespace {

using testing::ShellHarness;
using Kind = DatabaseViewModel::State::Kind;

constexpr const char* login1 = "org.freedesktop.login1";
constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* sessionPath = "/org/freedesktop/login1/session/c1";
constexpr const char* mockInterface = "org.freedesktop.DBus.Mock";
constexpr const char* screenSaver = "org.freedesktop.ScreenSaver";
constexpr const char* screenSaverPath = "/org/freedesktop/ScreenSaver";

// logind and a screensaver, mocked on a bus of the test's own; the monitor and the real
// wiring over a session harness, as the application puts them together.
class LockMonitorBusTest : public ::testing::Test {
protected:
    // The order matters: the mocks must own their names and session c1 must exist before the
    // monitor starts and looks for them. The wiring comes last, since it needs the monitor's core.
    void SetUp() override {
        bus.startMock({"-t", "logind"}, login1);
        // The arguments are the bus name, the object path and the interface; for the screensaver
        // the name and the interface are the same string.
        bus.startMock({screenSaver, screenSaverPath, screenSaver}, screenSaver);
        // Adds an active session c1 for the user running the test, which is the id handed to the
        // monitor below and the last part of sessionPath.
        unref(bus.call(login1, managerPath, mockInterface, "AddSession",
                       g_variant_new("(ssusb)", "c1", "seat0", static_cast<guint32>(::getuid()), "user", TRUE)));
        connection = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(bus.address()), QStringLiteral("lock-monitor-test")));
        ASSERT_TRUE(connection->isConnected());
        // The one private connection stands for both buses, so logind and the screensaver are
        // reached through the same daemon. The policy is passed as a function, so a test can
        // change it while the monitor runs.
        monitor = std::make_unique<LockMonitor>(LockMonitorCore::Environment{[this] { return policy; }, &h.clock},
                                                LockMonitor::Buses{*connection, *connection, QStringLiteral("c1")});
        monitor->start();
        // Until the monitor follows the login session, a signal sent by a test could pass unheard.
        ASSERT_TRUE(QTest::qWaitFor([&] { return monitor->followsLoginSession(); }, 10000));
        ServiceWiring::Environment environment;
        environment.cancelAutoType = [this] { ++autoTypeCancels; };
        environment.browserExtensionEnabled = [] { return false; };
        environment.sleepDelayWanted = [this](bool wanted) { monitor->setSleepDelayWanted(wanted); };
        wiring = std::make_unique<ServiceWiring>(*h.root, environment);
        wiring->wire(monitor->core());
    }

    // Users go before what they use: the wiring refers to the monitor's core, and the monitor uses
    // the connection. Qt keeps a named connection open while handles to it remain, so the name is
    // dropped only after they are gone.
    void TearDown() override {
        wiring.reset();
        monitor.reset();
        connection.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("lock-monitor-test"));
    }

    static void unref(GVariant* value) { g_variant_unref(value); }

    // Makes the mock send a signal with one boolean argument: "b" is the signature, and the value
    // travels boxed in an array of variants. g_variant_new takes the builder itself for an array
    // format and ends it, so it needs no separate end or clear.
    void emitSignal(const char* name, const char* path, const char* interface, const char* signal, bool value) {
        GVariantBuilder arguments;
        g_variant_builder_init(&arguments, G_VARIANT_TYPE("av"));
        g_variant_builder_add(&arguments, "v", g_variant_new_boolean(value));
        unref(bus.call(name, path, mockInterface, "EmitSignal",
                       g_variant_new("(sssav)", interface, signal, "b", &arguments)));
    }

    // Changes the property in the mock, which also announces it with PropertiesChanged; that
    // announcement is what a listener reacts to.
    void setSessionProperty(const char* property, bool value) {
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&changed, "{sv}", property, g_variant_new_boolean(value));
        unref(bus.call(login1, sessionPath, mockInterface, "UpdateProperties",
                       g_variant_new("(sa{sv})", "org.freedesktop.login1.Session", &changed)));
    }

    // Asks logind's side, so it confirms what the monitor says about itself. The reply is a tuple
    // whose first child is the array of inhibitors; the child comes with its own reference, so
    // both are released.
    std::size_t inhibitors() {
        GVariant* reply = bus.call(login1, managerPath, "org.freedesktop.login1.Manager", "ListInhibitors", nullptr);
        GVariant* list = g_variant_get_child_value(reply, 0);
        std::size_t count = g_variant_n_children(list);
        g_variant_unref(list);
        g_variant_unref(reply);
        return count;
    }

    // An unlocked session holding an unsaved edit.
    DatabaseViewModel& editedSession() {
        auto& session = h.openUnlocked();
        session.createGroup("New", testing::sessionUuid(1));
        return session;
    }

    testsupport::PrivateSystemBus bus;
    ShellHarness h;
    SettingsService::MacLockPolicy policy = SettingsService::MacLockPolicy::screenLockOrSleep;
    int autoTypeCancels = 0;
    std::unique_ptr<QDBusConnection> connection;
    std::unique_ptr<LockMonitor> monitor;
    std::unique_ptr<ServiceWiring> wiring;
};

TEST_F(LockMonitorBusTest, EachSystemTriggerAsksAnEditedSessionToLock) {
    // fire causes the trigger and reset returns the mock to its resting state. Lock and
    // ActiveChanged are plain emissions that leave no property behind, so their reset does
    // nothing.
    struct Case {
        const char* name;
        std::function<void()> fire;
        std::function<void()> reset;
    };
    std::vector<Case> cases{
        {"the session's Lock signal",
         [&] { unref(bus.call(login1, sessionPath, "org.freedesktop.login1.Session", "Lock", nullptr)); }, [] {}},
        {"LockedHint set by the locker", [&] { setSessionProperty("LockedHint", true); },
         [&] { setSessionProperty("LockedHint", false); }},
        {"the screensaver starting",
         [&] { emitSignal(screenSaver, screenSaverPath, screenSaver, "ActiveChanged", true); }, [] {}},
        {"a switch to another session", [&] { setSessionProperty("Active", false); },
         [&] { setSessionProperty("Active", true); }},
        {"sleep", [&] { emitSignal(login1, managerPath, "org.freedesktop.login1.Manager", "PrepareForSleep", true); },
         [&] { emitSignal(login1, managerPath, "org.freedesktop.login1.Manager", "PrepareForSleep", false); }},
    };
    // Running total of expected cancellations. Every case fires twice, once with edits and once
    // without, so the checks see 1, 3, 5, 7 and 9. A cancellation missing from the second firing,
    // or an extra one caused by a reset, shows up in the next case's check.
    int cancels = 0;
    for (const auto& c : cases) {
        auto& session = editedSession();
        c.fire();
        // The signal comes back through the bus daemon, so the event loop has to run, for up to
        // ten seconds, before the request can appear.
        ASSERT_TRUE(QTest::qWaitFor([&] { return session.pendingLockRequest().has_value(); }, 10000)) << c.name;
        EXPECT_FALSE(session.pendingLockRequest()->manuallyTriggered) << c.name;
        EXPECT_EQ(session.state().kind, Kind::unlocked) << c.name << ": the edits wait for the user";
        EXPECT_EQ(autoTypeCancels, ++cancels) << c.name << " stops Auto-Type";

        // Without edits the same trigger locks at once.
        c.reset();
        auto& clean = h.openUnlocked();
        c.fire();
        ASSERT_TRUE(QTest::qWaitFor([&] { return clean.state().kind == Kind::locked; }, 10000)) << c.name;
        ++cancels;
        c.reset();
    }
}

TEST_F(LockMonitorBusTest, SleepWaitsForTheLockWhileADatabaseIsUnlocked) {
    EXPECT_FALSE(monitor->holdsSleepDelay()) << "nothing to lock, nothing to wait for";
    auto& session = h.openUnlocked();
    // Unlocking makes the wiring ask for the delay, but the monitor holds it only once logind has
    // answered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return monitor->holdsSleepDelay(); }, 10000));
    EXPECT_EQ(inhibitors(), 1u);

    emitSignal(login1, managerPath, "org.freedesktop.login1.Manager", "PrepareForSleep", true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.state().kind == Kind::locked; }, 10000));
    EXPECT_FALSE(monitor->holdsSleepDelay());
    // Polled, because the monitor's own flag can drop before the bus side notices that the
    // inhibitor was given up.
    EXPECT_TRUE(QTest::qWaitFor([&] { return inhibitors() == 0; }, 10000)) << "released after the lock";

    // Back from sleep and unlocked again: the delay is held again.
    emitSignal(login1, managerPath, "org.freedesktop.login1.Manager", "PrepareForSleep", false);
    h.openUnlocked();
    ASSERT_TRUE(QTest::qWaitFor([&] { return inhibitors() == 1; }, 10000));
    h.session().lock(true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return inhibitors() == 0; }, 10000)) << "a lock by hand releases it too";
}

TEST_F(LockMonitorBusTest, DeactivationLocksOnlyUnderItsPolicy) {
    auto& session = h.openUnlocked();
    // Called straight on the core with no bus involved, so the result can be checked without
    // waiting. The fixture's starting policy, screenLockOrSleep, ignores deactivation.
    monitor->core().applicationResignedActive();
    EXPECT_EQ(session.state().kind, Kind::unlocked);
    policy = SettingsService::MacLockPolicy::appDeactivates;
    monitor->core().applicationResignedActive();
    EXPECT_EQ(session.state().kind, Kind::locked);
    EXPECT_EQ(autoTypeCancels, 0) << "the application's own deactivation leaves Auto-Type running";
}

TEST(LockMonitorWithoutBus, GoesOnWithoutASystemBus) {
    std::vector<std::string> logged;
    // The sink writes into a local vector, so it has to be removed before the test returns.
    setLogSinkForTesting([&](LogLevel, std::string_view, std::string_view message) { logged.emplace_back(message); });
    // No socket exists at this path, so the handle is valid to pass around but not connected.
    auto none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("none"));
    LockMonitor monitor({}, {none, none, QStringLiteral("c1")});
    int triggers = 0;
    monitor.core().onLockTriggered = [&](LockMonitorCore::Trigger) { ++triggers; };
    monitor.start();
    // Started twice on purpose: the second start must not log the missing bus again, and neither
    // must the request for a sleep delay.
    monitor.start();
    monitor.setSleepDelayWanted(true);
    EXPECT_FALSE(monitor.holdsSleepDelay());
    EXPECT_EQ(logged.size(), 1u) << "logged once";
    // A trigger that comes from the application itself needs no bus, so it must still reach
    // onLockTriggered.
    monitor.core().windowClosed(0);
    EXPECT_EQ(triggers, 1) << "the rest still works";
    setLogSinkForTesting({});
    QDBusConnection::disconnectFromBus(QStringLiteral("none"));
}

}  // namespace
}  // namespace tessaly
