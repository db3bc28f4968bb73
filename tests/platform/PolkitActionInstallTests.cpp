/*
 * Runs the build's install step into a temporary folder, then reads back the policy file it left
 * there. GLib's markup parser walks the XML and reports start tags, text and end tags to three
 * callbacks, which share one PolicyActions through the user-data pointer. The test compares the
 * collected ids and permissions with the action id the device owner check uses.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Tessaly/platform/auth/PolkitDeviceOwnerCheck.hpp"
#include "platform/TempFolder.hpp"

namespace tessaly {
namespace {

struct PolicyActions {
    std::vector<std::string> ids;
    std::vector<std::string> allowActive;
    std::string currentElement;
};

void onStart(GMarkupParseContext*, const gchar* element, const gchar** names, const gchar** values, gpointer data,
             GError**) {
    auto& actions = *static_cast<PolicyActions*>(data);
    actions.currentElement = element;
    if (std::string_view(element) != "action") return;
    // GLib ends the name array with a null pointer, and values[i] belongs to names[i].
    for (int i = 0; names[i]; ++i)
        if (std::string_view(names[i]) == "id") actions.ids.emplace_back(values[i]);
}

void onText(GMarkupParseContext*, const gchar* text, gsize length, gpointer data, GError**) {
    auto& actions = *static_cast<PolicyActions*>(data);
    // GLib does not null-terminate this text, so the length must go with it.
    if (actions.currentElement == "allow_active") actions.allowActive.emplace_back(text, length);
}

void onEnd(GMarkupParseContext*, const gchar*, gpointer data, GError**) {
    // Without this, the line break after a closing allow_active tag would be collected as a second
    // permission.
    static_cast<PolicyActions*>(data)->currentElement.clear();
}

PolicyActions parsePolicy(const std::string& xml) {
    PolicyActions actions;
    const GMarkupParser parser{onStart, onEnd, onText, nullptr, nullptr};
    GMarkupParseContext* context = g_markup_parse_context_new(&parser, GMarkupParseFlags(0), &actions, nullptr);
    GError* error = nullptr;
    // The second call runs only if the first succeeded, so error is set at most once.
    const bool ok = g_markup_parse_context_parse(context, xml.data(), static_cast<gssize>(xml.size()), &error) &&
                    g_markup_parse_context_end_parse(context, &error);
    EXPECT_TRUE(ok) << (error ? error->message : "");
    if (error) g_error_free(error);
    g_markup_parse_context_free(context);
    return actions;
}

// The check asked polkit for an action that nothing installed, so it never worked on a
// real desktop. The build's install rule puts the file where polkit reads it, and that file
// declares the very action the check asks for.
TEST(PolkitAction, TheInstallRulePutsTheCheckedActionWherePolkitReadsIt) {
    TempFolder destination;
    // DESTDIR is put in front of the absolute install path, so the file lands in the temporary
    // folder.
    const std::string command = "DESTDIR='" + destination.path().string() + "' '" CALVENTO_CMAKE_COMMAND
                                "' --install '" + std::string(CALVENTO_BINARY_DIR) + "' --component polkit-action >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    // Joining an absolute path would discard the temporary folder: /tmp/x joined with /usr/share
    // gives /usr/share. Without the leading slash it gives /tmp/x/usr/share.
    const auto installed = destination.path() / std::filesystem::path(CALVENTO_POLKIT_ACTIONS_DIR).relative_path() /
                           (std::string(PolkitDeviceOwnerCheck::actionId) + ".policy");
    std::ifstream in(installed);
    ASSERT_TRUE(in) << installed;
    const auto actions = parsePolicy({std::istreambuf_iterator<char>(in), {}});
    EXPECT_EQ(actions.ids, std::vector<std::string>{std::string(PolkitDeviceOwnerCheck::actionId)});
    // The user's own password, asked for every time.
    EXPECT_EQ(actions.allowActive, std::vector<std::string>{"auth_self"});
    EXPECT_EQ(std::string_view(CALVENTO_POLKIT_ACTIONS_DIR), "/usr/share/polkit-1/actions");
}

}  // namespace
}  // namespace tessaly
