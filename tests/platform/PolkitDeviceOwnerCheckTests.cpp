#include <gtest/gtest.h>

#include <gio/gio.h>

#include <csignal>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Tessaly/platform/auth/PolkitDeviceOwnerCheck.hpp"

extern char** environ;

namespace tessaly {
namespace {

// A child process started by the test and ended by its id.
class Child {
public:
    Child(std::vector<std::string> argv, std::vector<std::string> extraEnv, bool captureOutput) {
        int fds[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (captureOutput && ::pipe(fds) == 0) {
            posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
            posix_spawn_file_actions_addclose(&actions, fds[0]);
        }
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        // The given variables replace inherited ones of the same name.
        std::vector<std::string> envStore = extraEnv;
        for (char** e = environ; *e; ++e) {
            std::string_view entry(*e);
            bool replaced = false;
            for (const auto& extra : extraEnv) {
                replaced |= entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1);
            }
            if (!replaced) envStore.emplace_back(entry);
        }
        std::vector<char*> env;
        for (auto& e : envStore) env.push_back(e.data());
        env.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (fds[1] >= 0) ::close(fds[1]);
        output_ = fds[0];
    }
    ~Child() {
        if (output_ >= 0) ::close(output_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    // The first line the child writes (blocks until it is written).
    std::string readLine() {
        std::string line;
        char c;
        while (::read(output_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

// Waits (on the bus's own signal, never a sleep) until the name has an owner.
bool waitForName(GDBusConnection* connection, const char* name) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    bool appeared = false;
    guint watch = g_bus_watch_name_on_connection(
        connection, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) { *static_cast<bool*>(data) = true; },
        nullptr, &appeared, nullptr);
    // The guard only stops a broken setup from hanging the suite.
    GSource* guard = g_timeout_source_new_seconds(20);
    bool expired = false;
    g_source_set_callback(
        guard, [](gpointer data) -> gboolean { *static_cast<bool*>(data) = true; return G_SOURCE_REMOVE; },
        &expired, nullptr);
    g_source_attach(guard, context);
    while (!appeared && !expired) g_main_context_iteration(context, TRUE);
    g_source_destroy(guard);
    g_source_unref(guard);
    g_bus_unwatch_name(watch);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return appeared;
}

TEST(PolkitDeviceOwnerCheck, ReadsTheAuthorityAnswer) {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon missing";
    Child bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, true);
    ASSERT_TRUE(bus.started());
    std::string address = bus.readLine();
    ASSERT_FALSE(address.empty());

    PolkitDeviceOwnerCheck check(address);
    // No authority on the bus yet.
    EXPECT_EQ(check.availability(), AuthErrorCode::passcodeNotSet);

    Child authority({"/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "polkitd"},
                    {"DBUS_SESSION_BUS_ADDRESS=" + address}, false);
    ASSERT_TRUE(authority.started());
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_TRUE(connection) << (error ? error->message : "");
    if (!waitForName(connection, "org.freedesktop.PolicyKit1")) {
        g_object_unref(connection);
        GTEST_SKIP() << "python3-dbusmock did not start";
    }

    // The authority refuses: no way to ask, so unavailable; asking anyway fails.
    EXPECT_EQ(check.availability(), AuthErrorCode::passcodeNotSet);
    EXPECT_EQ(check.authenticate("View protected field"), AuthErrorCode::authenticationFailed);

    GVariant* allowed = g_dbus_connection_call_sync(
        connection, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.DBus.Mock",
        "SetAllowed", g_variant_new_parsed("([%s],)", "qx.lume.calvento.device-owner"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_TRUE(allowed) << (error ? error->message : "");
    g_variant_unref(allowed);
    EXPECT_EQ(check.availability(), std::nullopt);
    EXPECT_EQ(check.authenticate("View protected field"), std::nullopt);
    g_object_unref(connection);
}

}  // namespace
}  // namespace tessaly
