#include "Tessaly/autofill/AutoFillProviderStatus.hpp"

#include <cstdlib>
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

std::string origin(const Host& host) { return "chrome-extension://" + host.extensionID + "/"; }

fs::path manifestFile(const fs::path& browser) {
    return browser / nativeMessagingFolder / (std::string(hostName) + ".json");
}

bool isInstalled(const fs::path& browser) {
    std::error_code error;
    return fs::is_directory(browser, error);
}

bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code error;
    return fs::equivalent(a, b, error);
}

}  // namespace

fs::path defaultConfigHome() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute()) return xdg;
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "") / ".config";
}

std::vector<fs::path> browserFolders(const fs::path& configHome) {
    return {configHome / "chromium", configHome / "google-chrome", configHome / "BraveSoftware" / "Brave-Browser",
            configHome / "microsoft-edge", configHome / "vivaldi"};
}

std::string manifestText(const Host& host) {
    json manifest = json::parse(AutoFillHostManifest::manifestTemplate);
    manifest["path"] = fs::absolute(host.program).lexically_normal().string();
    manifest["allowed_origins"] = json::array({origin(host)});
    return manifest.dump(2) + "\n";
}

bool isValidManifest(const fs::path& file, const Host& host) {
    std::error_code error;
    if (!fs::is_regular_file(file, error) || fs::file_size(file, error) > manifestLimit || error) return false;
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
    if (!name || *name != hostName || !type || *type != "stdio") return false;
    if (!path || !path->is_string() || !sameFile(path->get<std::string>(), host.program)) return false;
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
    const std::string text = manifestText(host);
    for (const auto& browser : browserFolders(host.configHome)) {
        if (!isInstalled(browser)) continue;
        const fs::path file = manifestFile(browser);
        std::error_code error;
        fs::create_directories(file.parent_path(), error);
        if (error) continue;
        // Browsers read the manifest as any program of the user may: 0644, as they install their own.
        writeFileAtomically(file, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0644);
    }
    return isEnabled(host);
}

}  // namespace tessaly::AutoFillProviderStatus
