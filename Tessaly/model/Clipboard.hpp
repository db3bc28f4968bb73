#pragma once

// Copying values for the user: the text goes on the desktop clipboard marked
// concealed and is cleared after the clipboard timeout, but only while the
// clipboard still holds this copy. Text the user selected goes there plain and
// stays. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "Tessaly/model/SettingsEnumerations.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/pasteboard/Pasteboard.hpp"
#include "Tessaly/platform/runloop/Clock.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"

namespace tessaly {

struct DateInterval {
    Date start;
    double duration = 0;
    bool operator==(const DateInterval&) const = default;
};

// How long a copied value stays, for the status bar. Observers hear of a
// change ("interval") only when the interval really changes.
class ClipboardCountdown {
public:
    static ClipboardCountdown& shared();

    const std::optional<DateInterval>& interval() const noexcept { return interval_; }
    void setInterval(std::optional<DateInterval> interval) {
        setIfChanged(interval_, interval, registrar, "interval");
    }

    ObservationRegistrar registrar;

private:
    std::optional<DateInterval> interval_;
};

class Clipboard {
public:
    struct Environment {
        std::shared_ptr<Pasteboard> pasteboard;
        std::shared_ptr<Scheduler> scheduler;
        std::shared_ptr<const Clock> clock;
        // Read at every copy.
        std::function<SettingsService::ClipboardTimeout()> timeout;
    };

    // Set once at start-up (tests set their doubles); a missing timeout reader
    // falls back to the settings store. Drops any pending clear.
    static void configure(Environment environment);
    // Forgets the environment and all state (tests).
    static void reset();

    // Copies the text, marks it concealed and schedules the clear.
    static void copy(std::string_view text);
    // Copies text the user selected: no concealed markers and no clear. A secret
    // copied before is gone from the clipboard, and with it its clear and countdown.
    static void copyPlain(std::string_view text);
    // Cancels the pending clear and clears the clipboard now if it still holds
    // the copied value. Called when a database locks.
    static void cancelPendingClear();

    static std::optional<std::int64_t> expectedChangeCount();
    static bool hasPendingClear();

private:
    static void scheduleClear(double seconds);
    static void armTick(double deadline);
    static void tick(double deadline);
};

}  // namespace tessaly
