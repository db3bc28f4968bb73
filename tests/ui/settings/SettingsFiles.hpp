#pragma once

// The two settings stores as real files in a temporary folder, for the length of a test.

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <stdlib.h>

#include "Tessaly/platform/settings/SettingsStore.hpp"

namespace tessaly::testing {

struct SettingsFiles {
    SettingsFiles() {
        std::string pattern = (std::filesystem::temp_directory_path() / "calvento-settings-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        standard = std::make_shared<JsonSettingsStore>(folder / "settings.json");
        shared = std::make_shared<JsonSettingsStore>(folder / "shared.json");
        UserDefaults::setStandardForTesting(standard);
        UserDefaults::setSharedForTesting(shared);
    }
    ~SettingsFiles() {
        UserDefaults::setStandardForTesting(nullptr);
        UserDefaults::setSharedForTesting(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    SettingsFiles(const SettingsFiles&) = delete;
    SettingsFiles& operator=(const SettingsFiles&) = delete;

    // Both files' bytes (empty for a missing file), to show that nothing was written.
    std::string contents() const { return read(folder / "settings.json") + "\n--\n" + read(folder / "shared.json"); }
    static std::string read(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    std::filesystem::path folder;
    std::shared_ptr<JsonSettingsStore> standard;
    std::shared_ptr<JsonSettingsStore> shared;
};

}  // namespace tessaly::testing
