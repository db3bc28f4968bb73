#pragma once

// The placeholder an empty list shows: a title, a symbol and one description. A description
// key may hold one "%@", replaced by `argument` after translation (the argument is data and
// is never translated or scanned again).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

struct ContentUnavailable {
    std::string_view title;
    std::string_view symbol;
    std::string_view descriptionKey;
    std::optional<std::string> argument;

    std::string description(const std::function<std::string(std::string_view)>& translate = {}) const;
    bool operator==(const ContentUnavailable&) const = default;
};

}  // namespace tessaly
