/*
 * Gives the process a home and a checkout under a test's root, then undoes it in the destructor.
 * The folders are made first, then the environment, the working folder and the standard settings
 * are switched. These belong to the whole process, so nested objects have to end in reverse order,
 * and no other thread should read the environment meanwhile.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Tessaly/platform/settings/SettingsStore.hpp"

namespace tessaly::testing {

// The program as scripts/run.sh starts it: working in the source checkout, with a home, a
// documents folder and settings of its own; all put back when it goes.
class StartedFromCheckout {
public:
    explicit StartedFromCheckout(const std::filesystem::path& root) : home(root / "home"), checkout(root / "checkout") {
        std::filesystem::create_directories(home / "Documents");
        std::filesystem::create_directories(home / ".config");
        std::filesystem::create_directories(checkout);
        std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
        // Copied into strings before setenv and unsetenv, which may invalidate what getenv
        // returned.
        for (const char* name : {"HOME", "XDG_CONFIG_HOME"})
            if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        std::filesystem::current_path(checkout);
        UserDefaults::setStandardForTesting(settings);
    }
    ~StartedFromCheckout() {
        UserDefaults::setStandardForTesting(previousSettings_);
        std::filesystem::current_path(workingFolder_);
        ::unsetenv("HOME");
        // A variable that was unset before has no entry here, so HOME stays unset after the line
        // above.
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }
    StartedFromCheckout(const StartedFromCheckout&) = delete;
    StartedFromCheckout& operator=(const StartedFromCheckout&) = delete;

    const std::filesystem::path home, checkout;
    const std::shared_ptr<InMemorySettingsStore> settings = std::make_shared<InMemorySettingsStore>();

private:
    // Member initializers run before the constructor's body, so this and the settings below hold
    // what was there before the switch.
    const std::filesystem::path workingFolder_ = std::filesystem::current_path();
    const std::shared_ptr<SettingsStore> previousSettings_ = UserDefaults::standard();
    std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace tessaly::testing
