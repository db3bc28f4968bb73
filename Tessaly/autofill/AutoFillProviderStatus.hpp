#pragma once

// Whether a browser of this user can start the AutoFill provider, and turning that on. On
// the desktop the provider is "on" when at least one installed Chromium-family browser
// (its configuration folder exists) holds our native-messaging host manifest, valid and
// naming one of this program's calvento-autofill locations where an executable stands, in
// its NativeMessagingHosts folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/platform/Error.hpp"

namespace tessaly::AutoFillProviderStatus {

inline constexpr std::string_view hostName = "qx.lume.calvento.autofill";

struct Host {
    // Where calvento-autofill may lie, the most fitting first; the first that is an
    // executable file is the one a written manifest names, and a manifest naming any of
    // them that is there counts.
    std::vector<std::filesystem::path> programs;
    std::string extensionID;           // the one extension allowed to start it
    std::filesystem::path configHome;  // $XDG_CONFIG_HOME, else ~/.config
};

enum class TurnOnErrorCode { providerMissing, noBrowser, folderNotWritable };

// Why turning on did not reach every browser; what() tells the user what to do.
class TurnOnError : public TypedError<TurnOnErrorCode> {
public:
    TurnOnError(TurnOnErrorCode code, std::string userText, std::filesystem::path path = {})
        : TypedError(code, std::move(userText)), path_(std::move(path)) {}
    // The folder that could not be written; the last place looked in for the provider.
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// Where to look for calvento-autofill, in this order: beside the running program (an
// install, a bundle), where this build put it (the build tree), below ~/.local (where
// scripts/run.sh installs it), where it is installed.
std::vector<std::filesystem::path> programLocations(const std::filesystem::path& programFolder,
                                                    const std::filesystem::path& home);
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
std::filesystem::path defaultConfigHome();
// Every browser's configuration folder below the config home, installed or not.
std::vector<std::filesystem::path> browserFolders(const std::filesystem::path& configHome);
// The first of the host's programs that is there and executable.
std::optional<std::filesystem::path> locateProgram(const Host& host);
// The manifest's text naming this program.
std::string manifestText(const std::filesystem::path& program, const Host& host);
// True when the manifest at the path is one this host would write, or names another of the
// host's programs that is there (an absolute path naming the same file counts, as does any
// further origin).
bool isValidManifest(const std::filesystem::path& file, const Host& host);

// Blocks on the file system: call off the main thread.
bool isEnabled(const Host& host);
// Writes the manifest, atomically, into every installed browser and answers isEnabled
// after. Never writes a manifest naming a program that is not there. Throws TurnOnError
// when the provider is missing, no browser is installed, or a browser's folder could not
// be written (the others are written all the same).
bool requestToTurnOn(const Host& host);

}  // namespace tessaly::AutoFillProviderStatus
