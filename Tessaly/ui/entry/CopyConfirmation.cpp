/*
 * Shows a short-lived confirmation: a changed trigger cancels the pending hide, reports the badge
 * as showing, announces it and starts a new hide timer.
 */
#include "Tessaly/ui/entry/CopyConfirmation.hpp"

namespace tessaly {

CopyConfirmation::CopyConfirmation(Scheduler& scheduler, std::int64_t initialTrigger)
    : scheduler_(scheduler), trigger_(initialTrigger) {}

void CopyConfirmation::setTrigger(std::int64_t trigger) {
    if (trigger == trigger_) return;
    trigger_ = trigger;
    if (hide_) hide_->cancel();
    setIfChanged(showing_, true, registrar_, "isShowing");
    ++announcements_;
    registrar_.notify("announcementCount");
    if (onAnnounce) onAnnounce();
    std::weak_ptr<bool> alive = alive_;
    // The callback holds a raw this, so it first asks whether alive_ still exists; after
    // destruction it returns untouched.
    hide_ = std::make_unique<Timer>(scheduler_.schedule(visibleSeconds, [this, alive] {
        if (alive.expired()) return;
        setIfChanged(showing_, false, registrar_, "isShowing");
    }));
}

void CopyConfirmation::disappear() {
    if (hide_) hide_->cancel();
}

}  // namespace tessaly
