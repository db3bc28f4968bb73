#pragma once

// The state and decisions behind the global hotkey: find the target, match, type the
// single match at once or open the picker, or wait for an unlock. Main thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/autotype/AutoTypeFailure.hpp"
#include "Tessaly/autotype/AutoTypeMatching.hpp"
#include "Tessaly/autotype/AutoTypeTarget.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/Observation.hpp"

namespace tessaly {

class AutoTypePickerViewModel {
public:
    struct Environment {
        std::int32_t ownProcessIdentifier = 0;
        std::function<std::optional<AutoTypeTarget>()> frontmostApplication;
        std::function<bool(const AutoTypeTarget&)> isRunning;
        std::function<std::vector<AutoTypeDatabase>()> unlockedDatabases;
        std::function<bool()> alwaysAsk;
        std::function<void()> presentForUnlock;
        std::function<void(bool)> setPickerVisible;
        std::function<void(const AutoTypeCandidate&, const AutoTypeTarget&)> type;
        std::function<void(const AutoTypeFailure&)> presentFailure;
        std::function<void()> beep;
        std::function<Date()> now;
    };

    struct PendingRequest {
        AutoTypeTarget target;
        Date date;
    };

    // A request is resumed only this long after its press (the limit itself still counts).
    static constexpr double pendingRequestLifetime = 120.0;

    explicit AutoTypePickerViewModel(Environment environment) : environment_(std::move(environment)) {}

    void handleHotkey();
    void resumePendingRequest();
    // Forgets a request waiting for an unlock (its database went).
    void dropPendingRequest() { pendingRequest_.reset(); }
    void moveSelection(int step);
    void choose(std::int64_t index);
    void cancel();

    const std::optional<AutoTypeTarget>& target() const noexcept { return target_; }
    const std::vector<AutoTypeCandidate>& rows() const noexcept { return rows_; }
    std::int64_t matchRowCount() const noexcept { return matchRowCount_; }
    std::int64_t selectedIndex() const noexcept { return selectedIndex_; }
    const std::string& query() const noexcept { return query_; }
    // Every assignment rebuilds the rows, also of an unchanged value.
    void setQuery(std::string query);
    const std::vector<AutoTypeCandidate>& matches() const noexcept { return matches_; }
    const std::optional<PendingRequest>& pendingRequest() const noexcept { return pendingRequest_; }

    ObservationRegistrar& observation() noexcept { return registrar_; }

private:
    void present(const AutoTypeTarget& target, std::vector<AutoTypeDatabase> databases);
    void showPicker(const AutoTypeTarget& target, std::vector<AutoTypeDatabase> databases,
                    std::vector<AutoTypeCandidate> matches);
    void rebuildRows();
    std::vector<AutoTypeCandidate> matchesFor(const AutoTypeTarget& target,
                                              const std::vector<AutoTypeDatabase>& databases) const;
    Date now() const { return environment_.now ? environment_.now() : Date::now(); }

    Environment environment_;
    std::optional<AutoTypeTarget> target_;
    std::vector<AutoTypeCandidate> rows_;
    std::int64_t matchRowCount_ = 0;
    std::int64_t selectedIndex_ = 0;
    std::string query_;
    std::vector<AutoTypeCandidate> matches_;
    std::vector<AutoTypeDatabase> databases_;
    std::optional<PendingRequest> pendingRequest_;
    ObservationRegistrar registrar_;
};

}  // namespace tessaly
