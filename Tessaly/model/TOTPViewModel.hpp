#pragma once

// The live display of one configuration's code, refreshed once a second while shown.
// Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/model/TOTPGenerator.hpp"
#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/runloop/Clock.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"

namespace tessaly {

class TOTPViewModel {
public:
    // Shown when no secret can be used, whatever the digit count.
    static constexpr std::string_view placeholderCode = "------";

    // Resolves the secret once (the session key is not kept) and refreshes at once. The
    // clock must outlive the model.
    TOTPViewModel(TOTPConfig config, const SymmetricKey& sessionKey, const Clock& clock);

    // Recomputes code, seconds remaining and progress for the current time.
    void refresh();

    const std::string& code() const noexcept { return code_; }
    std::int64_t secondsRemaining() const noexcept { return secondsRemaining_; }
    double progress() const noexcept { return progress_; }
    const TOTPConfig& config() const noexcept { return config_; }
    const std::optional<TOTPGenerator::ResolvedSecret>& resolvedSecret() const noexcept { return resolvedSecret_; }

    // The display's refresh timer; compared by identity. The model holding the last
    // reference ends it, so a released model never keeps a timer running.
    const std::shared_ptr<Timer>& timer() const noexcept { return timer_; }
    void setTimer(std::shared_ptr<Timer> timer);

    // What the display does when the row appears: refresh, then tick every second. Each
    // tick holds the model weakly.
    static void startRefreshing(const std::shared_ptr<TOTPViewModel>& model, Scheduler& scheduler);
    // When the row disappears: cancel the timer and clear it.
    void stopRefreshing();

    ObservationRegistrar& observation() noexcept { return registrar_; }

private:
    std::string code_{placeholderCode};
    std::int64_t secondsRemaining_ = 0;
    double progress_ = 1.0;
    TOTPConfig config_;
    std::optional<TOTPGenerator::ResolvedSecret> resolvedSecret_;
    std::shared_ptr<Timer> timer_;
    ObservationRegistrar registrar_;
    const Clock* clock_;
};

}  // namespace tessaly
