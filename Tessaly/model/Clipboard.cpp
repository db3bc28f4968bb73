/*
 * Puts text on the pasteboard and, for concealed copies, runs a chain of one-shot timers that
 * clears it once the timeout has passed. A copy records the change count its own write left
 * behind, and each tick compares that with the current count, so a later copy ends the chain
 * without being erased. All state sits in one function-local static, and copying has no effect
 * until configure has supplied the environment.
 */
#include "Tessaly/model/Clipboard.hpp"

#include <algorithm>

#include "Tessaly/model/SettingsService.hpp"

namespace tessaly {
namespace {

// Process-wide, touched only on the main thread.
struct State {
    Clipboard::Environment environment;
    Timer pendingClearTask;
    std::optional<std::int64_t> expectedChangeCount;
};

State& state() {
    static State instance;
    return instance;
}

// The clipboard no longer holds a copy of ours to clear.
void forgetCopy(State& s) {
    s.pendingClearTask.cancel();
    s.pendingClearTask = Timer();
    s.expectedChangeCount.reset();
    ClipboardCountdown::shared().setInterval(std::nullopt);
}

// The wait wakes at least this often to notice another program's copy.
constexpr double checkInterval = 1.0;

}  // namespace

ClipboardCountdown& ClipboardCountdown::shared() {
    static ClipboardCountdown instance;
    return instance;
}

void Clipboard::configure(Environment environment) {
    // reset swaps in an empty environment, so it has to run before the new one is stored.
    reset();
    if (!environment.timeout) environment.timeout = [] { return SettingsService::clipboardTimeout(); };
    state().environment = std::move(environment);
}

void Clipboard::reset() {
    auto& s = state();
    s.pendingClearTask.cancel();
    s.pendingClearTask = Timer();
    s.expectedChangeCount.reset();
    s.environment = Environment();
    ClipboardCountdown::shared().setInterval(std::nullopt);
}

void Clipboard::copy(std::string_view text) {
    auto& s = state();
    // Checked before the write: a concealed text whose clear could not be timed is not put on the
    // clipboard at all.
    if (!s.environment.pasteboard || !s.environment.scheduler || !s.environment.clock) return;
    s.environment.pasteboard->setString(text, Pasteboard::Marking::concealed);
    // Read after the write, so that the count stands for this copy and not for what was there
    // before.
    s.expectedChangeCount = s.environment.pasteboard->changeCount();
    double seconds = SettingsService::seconds(s.environment.timeout());
    ClipboardCountdown::shared().setInterval(DateInterval{s.environment.clock->now(), seconds});
    scheduleClear(seconds);
}

void Clipboard::copyPlain(std::string_view text) {
    auto& s = state();
    if (!s.environment.pasteboard) return;
    forgetCopy(s);
    s.environment.pasteboard->setString(text, Pasteboard::Marking::plain);
}

void Clipboard::cancelPendingClear() {
    auto& s = state();
    if (s.expectedChangeCount && s.environment.pasteboard &&
        s.environment.pasteboard->changeCount() == *s.expectedChangeCount) {
        s.environment.pasteboard->clearContents();
    }
    forgetCopy(s);
}

std::optional<std::int64_t> Clipboard::expectedChangeCount() { return state().expectedChangeCount; }

bool Clipboard::hasPendingClear() { return state().pendingClearTask.isActive(); }

void Clipboard::scheduleClear(double seconds) {
    auto& s = state();
    s.pendingClearTask.cancel();
    // Uptime keeps running through sleep, and a wall-clock change cannot move it.
    armTick(s.environment.clock->uptime() + seconds);
}

void Clipboard::armTick(double deadline) {
    auto& s = state();
    double now = s.environment.clock->uptime();
    // Tested before arming, so a timeout of 0 clears at once, still inside copy.
    if (now >= deadline) {
        cancelPendingClear();
        return;
    }
    // With 2.5 seconds left the waits are about 1, 1 and 0.5. Each tick carries the same absolute
    // deadline, so late wake-ups do not add up.
    double wait = std::min(checkInterval, deadline - now);
    s.pendingClearTask = s.environment.scheduler->schedule(wait, [deadline] { tick(deadline); });
}

void Clipboard::tick(double deadline) {
    auto& s = state();
    if (!s.expectedChangeCount || s.environment.pasteboard->changeCount() != *s.expectedChangeCount) {
        // Something else was copied: leave it alone.
        forgetCopy(s);
        return;
    }
    armTick(deadline);
}

}  // namespace tessaly
