/*
 * Finds the helper program, writes a native-messaging manifest naming it into the folders of the
 * installed browsers, and checks such manifests. Turning on first settles the program and the
 * browsers, then writes one shared text to each browser, and finally reads the result back through
 * isEnabled. Nothing is cached: each call looks at the disk again, so the answer follows programs
 * and browsers that come and go. File queries use the error_code overloads, which make an
 * unreadable or absent path count as "no" instead of throwing.
 */
#include "Tessaly/autofill/AutoFillProviderStatus.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Tessaly/autofill/AutoFillHostManifest.hpp"
#include "Tessaly/platform/AtomicFile.hpp"

namespace tessaly::AutoFillProviderStatus {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view nativeMessagingFolder = "NativeMessagingHosts";
// A manifest is a few hundred bytes; anything far larger is not ours.
constexpr std::uintmax_t manifestLimit = 64 * 1024;

// The closing slash is part of the origin: isValidManifest compares whole strings, so the same
// text without it does not match.
std::string origin(const Host& host) { return "chrome-extension://" + host.extensionID + "/"; }

// Browsers look a host up by file name, so the file must be called after the host name that also
// stands in its "name" field.
fs::path manifestFile(const fs::path& browser) {
    return browser / nativeMessagingFolder / (std::string(hostName) + ".json");
}

bool isInstalled(const fs::path& browser) {
    std::error_code error;
    return fs::is_directory(browser, error);
}

// Compares the files themselves, not their spelling, so a symbolic link to a program counts as
// that program. If either path cannot be resolved the answer is false.
bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code error;
    return fs::equivalent(a, b, error);
}

// The regular-file test is needed beside access(), because a directory can carry the execute
// permission too.
bool isExecutableFile(const fs::path& program) {
    std::error_code error;
    return program.is_absolute() && fs::is_regular_file(program, error) && ::access(program.c_str(), X_OK) == 0;
}

// Any of the program's own providers that is there: turned on from the build tree or from
// the installed program, the manifest stays good for the other. The browser takes only an
// absolute path.
bool isProviderOf(const Host& host, const fs::path& named) {
    if (!named.is_absolute()) return false;
    return std::any_of(host.programs.begin(), host.programs.end(), [&](const fs::path& program) {
        return isExecutableFile(program) && sameFile(named, program);
    });
}

std::string listed(const std::vector<fs::path>& paths) {
    std::string text;
    for (std::size_t index = 0; index < paths.size(); ++index) {
        // The last of several entries is joined with "or": three paths read "A, B or C", one
        // stands alone, and an empty list gives an empty text.
        if (index > 0) text += index + 1 == paths.size() ? " or " : ", ";
        text += paths[index].string();
    }
    return text;
}

[[noreturn]] void providerMissing(const Host& host) {
    throw TurnOnError(TurnOnErrorCode::providerMissing,
                      "Calvento's AutoFill helper, calvento-autofill, was not found in " + listed(host.programs) +
                          ". Install Calvento again, or build it with scripts/run.sh, then turn on AutoFill again.",
                      host.programs.empty() ? fs::path() : host.programs.back());
}

[[noreturn]] void noBrowser(const Host& host) {
    throw TurnOnError(TurnOnErrorCode::noBrowser,
                      "No Chromium-family browser is set up for this user. Calvento fills passwords in Chromium, "
                      "Google Chrome, Brave, Microsoft Edge and Vivaldi: start one of them once, then turn on "
                      "AutoFill again.",
                      host.configHome);
}

[[noreturn]] void notWritable(const fs::path& folder, const std::string& reason) {
    throw TurnOnError(TurnOnErrorCode::folderNotWritable,
                      "Calvento could not write its AutoFill host file into " + folder.string() + " (" + reason +
                          "). Make that folder writable for your user, then turn on AutoFill again.",
                      folder);
}

}  // namespace

// Paths are normalized by text alone, without touching the disk, and duplicates keep their first
// and so preferred place: /opt/x/../bin/calvento-autofill and /opt/bin/calvento-autofill make one
// entry. Relative candidates, such as one from an empty program folder, are dropped.
std::vector<fs::path> programLocations(const fs::path& programFolder, const fs::path& home) {
    std::vector<fs::path> locations;
    auto add = [&](const fs::path& program) {
        if (!program.is_absolute()) return;
        const fs::path normal = program.lexically_normal();
        if (std::find(locations.begin(), locations.end(), normal) == locations.end()) locations.push_back(normal);
    };
    add(programFolder / "calvento-autofill");
    add(fs::path(AutoFillHostManifest::builtProgram));
    add(home / ".local" / AutoFillHostManifest::binaryFolder / "calvento-autofill");
    add(fs::path(AutoFillHostManifest::installedProgram));
    return locations;
}

fs::path defaultConfigHome() {
    // A relative or empty XDG_CONFIG_HOME is passed over as if it were unset.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute()) return xdg;
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "") / ".config";
}

// The order here is also the order of writing, and so decides which failure requestToTurnOn
// reports when several folders fail.
std::vector<fs::path> browserFolders(const fs::path& configHome) {
    return {configHome / "chromium", configHome / "google-chrome", configHome / "BraveSoftware" / "Brave-Browser",
            configHome / "microsoft-edge", configHome / "vivaldi"};
}

std::optional<fs::path> locateProgram(const Host& host) {
    for (const auto& program : host.programs)
        if (isExecutableFile(program)) return program.lexically_normal();
    return std::nullopt;
}

std::string manifestText(const fs::path& program, const Host& host) {
    json manifest = json::parse(AutoFillHostManifest::manifestTemplate);
    // The program and origin are always set over the template's own values, so the text has
    // exactly one allowed origin. The path is made absolute because isProviderOf turns down any
    // other.
    manifest["path"] = fs::absolute(program).lexically_normal().string();
    manifest["allowed_origins"] = json::array({origin(host)});
    return manifest.dump(2) + "\n";
}

bool isValidManifest(const fs::path& file, const Host& host) {
    std::error_code error;
    // The size is checked before reading, so a huge file is never loaded: 65536 bytes still pass,
    // 65537 do not. A failed size query is turned down too.
    if (!fs::is_regular_file(file, error) || fs::file_size(file, error) > manifestLimit || error) return false;
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With exceptions switched off, malformed text comes back as a discarded value, so a damaged
    // manifest is simply not valid.
    json manifest = json::parse(text, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) return false;
    auto field = [&](const char* key) -> const json* {
        auto found = manifest.find(key);
        return found == manifest.end() ? nullptr : &*found;
    };
    const json* name = field("name");
    const json* type = field("type");
    const json* path = field("path");
    const json* origins = field("allowed_origins");
    // A name or type that is not a string compares unequal and fails here, without a type check of
    // its own.
    if (!name || *name != hostName || !type || *type != "stdio") return false;
    // The string check must come before get<std::string>(), which throws on other types.
    if (!path || !path->is_string() || !isProviderOf(host, path->get<std::string>())) return false;
    if (!origins || !origins->is_array()) return false;
    for (const auto& allowed : *origins)
        if (allowed == origin(host)) return true;
    return false;
}

bool isEnabled(const Host& host) {
    for (const auto& browser : browserFolders(host.configHome))
        if (isInstalled(browser) && isValidManifest(manifestFile(browser), host)) return true;
    return false;
}

bool requestToTurnOn(const Host& host) {
    // A manifest naming a program that is not there only makes the browser say "not found".
    const auto program = locateProgram(host);
    // Both preconditions are checked before any write, so these two errors leave the disk
    // unchanged. With neither a program nor a browser, the missing program is the one reported.
    if (!program) providerMissing(host);
    std::vector<fs::path> installed;
    for (const auto& browser : browserFolders(host.configHome))
        if (isInstalled(browser)) installed.push_back(browser);
    if (installed.empty()) noBrowser(host);

    const std::string text = manifestText(*program, host);
    // Only the first failure is kept, and it is thrown after the loop, so one read-only folder
    // does not keep the remaining browsers from getting their manifest.
    std::optional<std::pair<fs::path, std::string>> failure;
    for (const auto& browser : installed) {
        const fs::path file = manifestFile(browser);
        std::error_code error;
        // An existing folder is no error here, so turning on again just replaces the manifest.
        // When creation fails, the write is skipped and its result stays 0, leaving the folder's
        // error as the reason.
        fs::create_directories(file.parent_path(), error);
        // Browsers read the manifest as any program of the user may: 0644, as they install their own.
        const int written = error ? 0
                                  : replaceFileAtomically(
                                        file, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0644);
        if (error && !failure) failure.emplace(file.parent_path(), error.message());
        if (written != 0 && !failure) failure.emplace(file.parent_path(), std::strerror(written));
    }
    if (failure) notWritable(failure->first, failure->second);
    // Answers from what is now on disk, not from the writes having succeeded; false remains
    // possible if, say, the program vanished meanwhile.
    return isEnabled(host);
}

}  // namespace tessaly::AutoFillProviderStatus
