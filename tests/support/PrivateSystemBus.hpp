#pragma once

// A system bus of the test's own, with dbusmock's polkit authority on it when asked. Both
// run as `nobody` when the tests run as root; startup is waited for on the bus itself (the
// name's owner appearing) or the program's exit, never by sleeping.

#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ServerProcess.hpp"

namespace testsupport {

class PrivateSystemBus {
public:
    PrivateSystemBus() {
        std::string pattern = (std::filesystem::temp_directory_path() / "calvento-bus-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        // A system bus in kind (its policy, its name) that listens in the test's own folder.
        std::ofstream(folder_ / "system.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus "
                                                  "Configuration 1.0//EN\"\n"
                                                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                                  "<busconfig><type>system</type>"
                                                  "<listen>unix:dir="
                                               << folder_.string()
                                               << "</listen><auth>EXTERNAL</auth>"
                                                  "<policy context=\"default\"><allow user=\"*\"/>"
                                                  "<allow own=\"*\"/><allow send_destination=\"*\"/>"
                                                  "<allow receive_sender=\"*\"/></policy></busconfig>\n";
        giveToServerUser(folder_);
        daemon_ = std::make_unique<ServerProcess>(std::vector<std::string>{
            "/usr/bin/dbus-daemon", "--config-file=" + (folder_ / "system.conf").string(), "--nofork",
            "--print-address=1"});
        address_ = daemon_->readLine();
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection_) {
            std::string message = error ? error->message : "no connection";
            if (error) g_error_free(error);
            throw std::runtime_error("could not reach the private bus: " + message);
        }
    }

    ~PrivateSystemBus() {
        stopPolkit();
        mocks_.clear();
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        daemon_.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    const std::string& address() const { return address_; }

    static constexpr const char* polkitName = "org.freedesktop.PolicyKit1";

    // dbusmock's polkitd: every action refused until allowed. Returns once it owns its name.
    void startPolkit() {
        polkit_ = std::make_unique<ServerProcess>(std::vector<std::string>{
            "/usr/bin/env", "DBUS_SYSTEM_BUS_ADDRESS=" + address_, "/usr/bin/python3", "-m", "dbusmock", "--system",
            "-t", "polkitd"});
        waitForName(polkitName, polkit_->pid());
    }

    void stopPolkit() { polkit_.reset(); }

    // Another dbusmock service (a template's or a bare one's arguments after "--system");
    // returns once it owns its name. Stopped with the bus.
    void startMock(const std::vector<std::string>& arguments, const char* name) {
        std::vector<std::string> command{"/usr/bin/env", "DBUS_SYSTEM_BUS_ADDRESS=" + address_, "/usr/bin/python3",
                                         "-m", "dbusmock", "--system"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        mocks_.push_back(std::make_unique<ServerProcess>(command));
        waitForName(name, mocks_.back()->pid());
    }

    // A method call on the bus; the reply's body, or a thrown error. Takes the parameters.
    GVariant* call(const char* name, const char* path, const char* interface, const char* method,
                   GVariant* parameters) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection_, name, path, interface, method, parameters, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply) {
            std::string message = error ? error->message : "no reply";
            if (error) g_error_free(error);
            throw std::runtime_error(std::string(method) + " failed: " + message);
        }
        return reply;
    }

    // The actions the authority grants from now on; empty: it refuses everything.
    void setAllowed(const std::vector<std::string>& actions) {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        for (const auto& action : actions) g_variant_builder_add(&list, "s", action.c_str());
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, polkitName, "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.DBus.Mock",
            "SetAllowed", g_variant_new("(as)", &list), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply) {
            std::string message = error ? error->message : "no reply";
            if (error) g_error_free(error);
            throw std::runtime_error("SetAllowed failed: " + message);
        }
        g_variant_unref(reply);
    }

private:
    // Runs a loop of its own until the bus reports an owner of the name, or the program
    // that should claim it exits.
    void waitForName(const char* name, pid_t claimant) {
        struct Wait {
            GMainContext* context = g_main_context_new();
            bool appeared = false;
            bool exited = false;
        } wait;
        g_main_context_push_thread_default(wait.context);
        guint watch = g_bus_watch_name_on_connection(
            connection_, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
                static_cast<Wait*>(data)->appeared = true;
            },
            nullptr, &wait, nullptr);
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, claimant, 0));
        GSource* exit = pidfd >= 0 ? g_unix_fd_source_new(pidfd, G_IO_IN) : nullptr;
        if (exit) {
            g_source_set_callback(
                exit,
                // A descriptor source calls back with the descriptor and condition first.
                G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
                    static_cast<Wait*>(data)->exited = true;
                    return G_SOURCE_REMOVE;
                }),
                &wait, nullptr);
            g_source_attach(exit, wait.context);
        }
        while (!wait.appeared && !wait.exited) g_main_context_iteration(wait.context, TRUE);
        if (exit) {
            g_source_destroy(exit);
            g_source_unref(exit);
        }
        if (pidfd >= 0) ::close(pidfd);
        g_bus_unwatch_name(watch);
        while (g_main_context_iteration(wait.context, FALSE)) {
        }
        g_main_context_pop_thread_default(wait.context);
        g_main_context_unref(wait.context);
        if (!wait.appeared) throw std::runtime_error(std::string(name) + " exited before it owned its name");
    }

    std::filesystem::path folder_;
    std::unique_ptr<ServerProcess> daemon_;
    std::unique_ptr<ServerProcess> polkit_;
    std::vector<std::unique_ptr<ServerProcess>> mocks_;
    std::string address_;
    GDBusConnection* connection_ = nullptr;
};

}  // namespace testsupport
