#pragma once

// The application (and on X11 the window) to type into, and the services around it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tessaly {

struct AutoTypeTarget {
    std::int32_t processIdentifier = 0;
    // On X11: the instance part of WM_CLASS.
    std::optional<std::string> bundleIdentifier;
    // On X11: the class part of WM_CLASS.
    std::optional<std::string> name;
    // The display's window; 0 when unknown. One process may serve many windows, so the
    // window, not the process, is what must stay in front.
    std::uint32_t window = 0;
    std::optional<std::string> windowTitle;

    bool operator==(const AutoTypeTarget&) const = default;
    // The same window (or, without one, the same process).
    bool isSameTarget(const AutoTypeTarget& other) const {
        if (window != 0 || other.window != 0) return window == other.window;
        return processIdentifier == other.processIdentifier;
    }
};

// Running applications as Auto-Type sees them.
class AutoTypeWorkspace {
public:
    virtual ~AutoTypeWorkspace() = default;
    // The last application active before this program, while it still runs.
    virtual std::optional<AutoTypeTarget> target() = 0;
    // The application in front now.
    virtual std::optional<AutoTypeTarget> frontmost() = 0;
    virtual bool isRunning(const AutoTypeTarget& target) = 0;
    // Asks for the target to come forward and returns at once. `done` runs on the main
    // thread, once: true when the target is in front, false when it is gone or did not come
    // forward in time.
    virtual void activate(const AutoTypeTarget& target, std::function<void(bool)> done) = 0;
};

// Whether this session can type into other programs, and if not, why not.
enum class AutoTypeAvailability { allowed, missingXTest, needsX11Session };

class AutoTypePermissionProviding {
public:
    virtual ~AutoTypePermissionProviding() = default;
    virtual bool isGranted() = 0;
    virtual AutoTypeAvailability availability() {
        return isGranted() ? AutoTypeAvailability::allowed : AutoTypeAvailability::needsX11Session;
    }
    // Whether the user can be asked for the permission at all; an X11 session has nothing to ask.
    virtual bool canRequest() { return false; }
    // Asks for the permission; whether it is granted now.
    virtual bool requestAccess() = 0;
    virtual void openSettings() = 0;
};

// Remembers the most recently activated application other than this program.
class AutoTypeTargetTracker {
public:
    explicit AutoTypeTargetTracker(std::int32_t ownProcessIdentifier) : own_(ownProcessIdentifier) {}

    // Only the first call counts.
    void start(const std::optional<AutoTypeTarget>& frontmost) {
        if (started_) return;
        started_ = true;
        applicationDidActivate(frontmost);
    }
    bool isStarted() const noexcept { return started_; }

    void applicationDidActivate(const std::optional<AutoTypeTarget>& application) {
        if (!started_ || !application || application->processIdentifier == own_) return;
        previous_ = application;
    }

    // None once the remembered application has quit, until another one is activated.
    std::optional<AutoTypeTarget> target(const std::function<bool(const AutoTypeTarget&)>& isRunning) const {
        if (!previous_ || !isRunning(*previous_)) return std::nullopt;
        return previous_;
    }

private:
    std::int32_t own_;
    bool started_ = false;
    std::optional<AutoTypeTarget> previous_;
};

}  // namespace tessaly
