/*
 * Asks polkit over D-Bus whether this process may perform the device-owner action, and turns the
 * answer into an authentication error code or none. availability and authenticate send the same
 * request through checkAuthorization and differ in the interaction flag: without it polkit answers
 * at once, with it an agent may prompt. A missing bus or a failed call leaves the Reply at its
 * defaults, which both read as unavailable.
 */
#include "Tessaly/platform/auth/PolkitDeviceOwnerCheck.hpp"

#include <gio/gio.h>

#include "Tessaly/platform/log/Log.hpp"

namespace tessaly {
namespace {

const Logger authLogger("Authentication");

// The AllowUserInteraction bit of CheckAuthorization's flags argument.
constexpr std::uint32_t allowUserInteraction = 1;

struct Reply {
    bool reached = false;  // the authority answered at all
    bool authorized = false;
    bool challenge = false;
    bool dismissed = false;
};

// Returns a reference the caller must release, or null on failure. The error is dropped because
// the caller treats null as an unreachable authority.
GDBusConnection* connect(const std::optional<std::string>& address) {
    GError* error = nullptr;
    GDBusConnection* connection = nullptr;
    if (address) {
        connection = g_dbus_connection_new_for_address_sync(
            address->c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    } else {
        connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    }
    if (error) g_error_free(error);
    return connection;
}

Reply checkAuthorization(const std::optional<std::string>& address, std::uint32_t flags) {
    Reply reply;
    GDBusConnection* connection = connect(address);
    if (!connection) return reply;
    const char* ownName = g_dbus_connection_get_unique_name(connection);
    if (!ownName) {
        g_object_unref(connection);
        return reply;
    }
    GVariantBuilder subjectDetails;
    g_variant_builder_init(&subjectDetails, G_VARIANT_TYPE("a{sv}"));
    // The subject is this connection itself, named by its unique bus name, from which polkit finds
    // the process behind it.
    g_variant_builder_add(&subjectDetails, "{sv}", "name", g_variant_new_string(ownName));
    // polkit refuses details from untrusted callers, so the agent shows the action's own
    // message rather than the caller's reason.
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
    std::string action(PolkitDeviceOwnerCheck::actionId);
    // g_variant_new consumes both builders, and the call below takes over the floating arguments,
    // so none of them is released here.
    GVariant* arguments = g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subjectDetails, action.c_str(),
                                        &details, flags, "");
    GError* error = nullptr;
    // With interaction the user may take as long as they like.
    int timeout = (flags & allowUserInteraction) ? G_MAXINT : -1;
    GVariant* result = g_dbus_connection_call_sync(
        connection, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
        "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization", arguments, G_VARIANT_TYPE("((bba{ss}))"),
        G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, &error);
    if (error) {
        authLogger.info(std::string("device-owner check unavailable: ") + error->message);
        g_error_free(error);
    }
    if (result) {
        gboolean authorized = FALSE, challenge = FALSE;
        GVariant* resultDetails = nullptr;
        // "@" hands over a reference to the details, released below. The "&s" lookup only borrows
        // from them, so the string must be compared before that release.
        g_variant_get(result, "((bb@a{ss}))", &authorized, &challenge, &resultDetails);
        reply.reached = true;
        reply.authorized = authorized;
        reply.challenge = challenge;
        const char* dismissed = nullptr;
        if (resultDetails && g_variant_lookup(resultDetails, "polkit.dismissed", "&s", &dismissed)) {
            reply.dismissed = dismissed && std::string_view(dismissed) == "true";
        }
        if (resultDetails) g_variant_unref(resultDetails);
        g_variant_unref(result);
    }
    g_object_unref(connection);
    return reply;
}

}  // namespace

std::optional<AuthErrorCode> PolkitDeviceOwnerCheck::availability() const {
    auto reply = checkAuthorization(busAddress_, 0);
    // A challenge means polkit would grant the action once the user authenticates, so it counts as
    // available although nothing is authorized yet.
    if (reply.reached && (reply.authorized || reply.challenge)) return std::nullopt;
    return AuthErrorCode::passcodeNotSet;
}

std::optional<AuthErrorCode> PolkitDeviceOwnerCheck::authenticate(std::string_view) const {
    auto reply = checkAuthorization(busAddress_, allowUserInteraction);
    if (!reply.reached) return AuthErrorCode::passcodeNotSet;
    if (reply.authorized) return std::nullopt;
    // Tested ahead of the challenge, so a reply carrying both counts as the user's cancel.
    if (reply.dismissed) return AuthErrorCode::userCancel;
    // Still a challenge after asking: no agent was there to ask.
    if (reply.challenge) return AuthErrorCode::passcodeNotSet;
    return AuthErrorCode::authenticationFailed;
}

}  // namespace tessaly
