#pragma once

// The one alert the window shows: its sources in order of priority, each giving its alert
// while its state holds. Only the front one is shown; the next comes when it closes. A
// message box per source would stack them.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/ui/common/Alert.hpp"

namespace tessaly {

class AlertQueue {
public:
    using Source = std::function<std::optional<ui::Alert>()>;

    explicit AlertQueue(std::vector<Source> sources) : sources_(std::move(sources)) {}

    // The first source's alert that has one.
    std::optional<ui::Alert> front() const {
        for (const auto& source : sources_)
            if (auto alert = source ? source() : std::nullopt) return alert;
        return std::nullopt;
    }

    // Whether an alert with this id is still wanted by any source.
    bool wants(const std::string& id) const {
        for (const auto& source : sources_)
            if (auto alert = source ? source() : std::nullopt; alert && alert->id == id) return true;
        return false;
    }

private:
    std::vector<Source> sources_;
};

}  // namespace tessaly
