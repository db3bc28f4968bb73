#pragma once

// The "Copied to Clipboard" badge over a row: every change of the row's copy counter shows
// it (fading in over 0.15 s), announces it once, and hides it 1.5 s after the latest change
// (fading out over 0.25 s). The counter's first value shows nothing. Runs on the project's
// scheduler, main thread.

#include <cstdint>
#include <functional>
#include <memory>

#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"

namespace tessaly {

class CopyConfirmation {
public:
    static constexpr std::string_view text = "Copied to Clipboard";
    static constexpr double fadeInSeconds = 0.15;
    static constexpr double visibleSeconds = 1.5;
    static constexpr double fadeOutSeconds = 0.25;

    CopyConfirmation(Scheduler& scheduler, std::int64_t initialTrigger);

    // The owner's counter changed (or not: the same value does nothing).
    void setTrigger(std::int64_t trigger);
    // The row left the screen: no hide runs afterwards.
    void disappear();

    bool isShowing() const { return showing_; }
    std::int64_t announcementCount() const { return announcements_; }
    // Runs for each announcement (the view posts it to assistive technologies).
    std::function<void()> onAnnounce;
    ObservationRegistrar& registrar() { return registrar_; }

private:
    Scheduler& scheduler_;
    std::int64_t trigger_;
    bool showing_ = false;
    std::int64_t announcements_ = 0;
    std::unique_ptr<Timer> hide_;
    ObservationRegistrar registrar_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessaly
