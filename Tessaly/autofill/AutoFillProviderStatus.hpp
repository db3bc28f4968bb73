#pragma once

// Whether a browser of this user can start the AutoFill provider, and turning that on. On
// the desktop the provider is "on" when at least one installed Chromium-family browser
// (its configuration folder exists) holds our native-messaging host manifest, valid and
// pointing at this build's calvento-autofill, in its NativeMessagingHosts folder.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::AutoFillProviderStatus {

inline constexpr std::string_view hostName = "qx.lume.calvento.autofill";

struct Host {
    std::filesystem::path program;     // the calvento-autofill the manifest must name
    std::string extensionID;           // the one extension allowed to start it
    std::filesystem::path configHome;  // $XDG_CONFIG_HOME, else ~/.config
};

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
std::filesystem::path defaultConfigHome();
// Every browser's configuration folder below the config home, installed or not.
std::vector<std::filesystem::path> browserFolders(const std::filesystem::path& configHome);
// The manifest's text for this host.
std::string manifestText(const Host& host);
// True when the manifest at the path is one this host would write (a path naming the
// same file counts, as does any further origin).
bool isValidManifest(const std::filesystem::path& file, const Host& host);

// Blocks on the file system: call off the main thread.
bool isEnabled(const Host& host);
// Writes the manifest, atomically, into every installed browser; answers isEnabled after.
bool requestToTurnOn(const Host& host);

}  // namespace tessaly::AutoFillProviderStatus
