#pragma once

// The global hotkey's service: owns the picker's view model, fills its environment from the
// open session and the platform, and forwards each release of the hotkey to it. Created and
// started once by the application; main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/autotype/AutoTypeCoordinator.hpp"
#include "Tessaly/autotype/AutoTypePickerViewModel.hpp"
#include "Tessaly/session/DatabaseViewModel.hpp"

namespace tessaly {

class AutoTypeHotkeyService : public std::enable_shared_from_this<AutoTypeHotkeyService> {
public:
    // The shortcut's name; its combination is stored under `settingsKey`, none at first, so
    // the hotkey does nothing until the user records one.
    static constexpr std::string_view shortcutName = "autoType";
    static constexpr std::string_view settingsKey = "Tessaly.autoTypeHotkey";

    // What the service takes from the desktop and the application's windows.
    struct Platform {
        std::int32_t ownProcessIdentifier = 0;
        std::function<std::optional<AutoTypeTarget>()> frontmostApplication;
        std::function<bool(const AutoTypeTarget&)> isRunning;
        // Brings the program forward, so the user sees the unlock screen.
        std::function<void()> presentForUnlock;
        std::function<void(bool)> setPickerVisible;
        // Activates the program and shows the failure alert.
        std::function<void(const AutoTypeFailure&)> presentFailure;
        std::function<void()> beep;
        std::function<Date()> now;
        std::function<bool()> alwaysAsk;
        // Registers the handler of the hotkey's release.
        std::function<void(std::function<void()>)> registerRelease;
    };

    static std::shared_ptr<AutoTypeHotkeyService> make(
        std::function<std::shared_ptr<DatabaseViewModel>()> currentSession,
        std::shared_ptr<AutoTypeCoordinator> coordinator, Platform platform);

    // Only the first call registers the handler.
    void start();
    bool isStarted() const noexcept { return isStarted_; }
    void handleHotkey();

    AutoTypePickerViewModel& picker() { return *picker_; }
    std::weak_ptr<AutoTypePickerViewModel> weakPicker() const { return picker_; }

    // The application calls this on every change of the open session or its state: a
    // request that waited for an unlock resumes when the session becomes unlocked, and is
    // dropped when the session it waited on is closed or replaced.
    void sessionDidChange();

    // At most one database: the open session's, while it is unlocked.
    static std::vector<AutoTypeDatabase> unlockedDatabases(const std::shared_ptr<DatabaseViewModel>& session);

private:
    AutoTypeHotkeyService(std::function<std::shared_ptr<DatabaseViewModel>()> currentSession,
                          std::shared_ptr<AutoTypeCoordinator> coordinator, Platform platform);

    std::function<std::shared_ptr<DatabaseViewModel>()> currentSession_;
    std::shared_ptr<AutoTypeCoordinator> coordinator_;
    Platform platform_;
    std::shared_ptr<AutoTypePickerViewModel> picker_;
    bool isStarted_ = false;
    std::weak_ptr<DatabaseViewModel> unlockedSession_;
    // The session a waiting request belongs to: the one open at the press, else the first
    // opened after it.
    std::weak_ptr<DatabaseViewModel> requestSession_;
    bool requestHasSession_ = false;
};

}  // namespace tessaly
