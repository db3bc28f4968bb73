#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Tessaly/platform/settings/SettingsValue.hpp"

namespace tessaly::settings_coding {

// JSON keeps Booleans, integers, reals, texts and arrays apart on its own; data, dates and
// dictionaries are objects with one tag key ("data" base64, "date" seconds since 2001,
// "dictionary"), and non-finite reals are tagged "real" texts.
nlohmann::json encode(const SettingsValue& value);
// None for anything that no encoding produces.
std::optional<SettingsValue> decode(const nlohmann::json& json, int depth = 0);

}  // namespace tessaly::settings_coding
