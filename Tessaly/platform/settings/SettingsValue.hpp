#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Date.hpp"

namespace tessaly {

// One stored setting. The kinds stay apart (a stored Boolean is not a stored number
// or text) because readers decide by the kind that is stored.
class SettingsValue {
public:
    using Array = std::vector<SettingsValue>;
    using Dictionary = std::map<std::string, SettingsValue, std::less<>>;
    enum class Kind { boolean, integer, real, text, data, date, array, dictionary };

    SettingsValue(bool value) : storage_(value) {}
    SettingsValue(int value) : storage_(std::int64_t{value}) {}
    SettingsValue(std::int64_t value) : storage_(value) {}
    SettingsValue(double value) : storage_(value) {}
    SettingsValue(const char* value) : storage_(std::string(value)) {}
    SettingsValue(std::string value) : storage_(std::move(value)) {}
    SettingsValue(Bytes value) : storage_(std::move(value)) {}
    SettingsValue(Date value) : storage_(value) {}
    SettingsValue(Array value) : storage_(std::move(value)) {}
    SettingsValue(Dictionary value) : storage_(std::move(value)) {}

    Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }

    // The value when it is stored as that kind, else null.
    const bool* boolean() const noexcept { return std::get_if<bool>(&storage_); }
    const std::int64_t* integer() const noexcept { return std::get_if<std::int64_t>(&storage_); }
    const double* real() const noexcept { return std::get_if<double>(&storage_); }
    const std::string* text() const noexcept { return std::get_if<std::string>(&storage_); }
    const Bytes* data() const noexcept { return std::get_if<Bytes>(&storage_); }
    const Date* date() const noexcept { return std::get_if<Date>(&storage_); }
    const Array* array() const noexcept { return std::get_if<Array>(&storage_); }
    const Dictionary* dictionary() const noexcept { return std::get_if<Dictionary>(&storage_); }

    // The platform's Boolean reading of any stored value: numbers are true when non-zero,
    // texts by the text-to-Boolean rule ("yes"/"true"/"1" true, "no" false), all else false.
    bool boolValue() const noexcept;

    bool operator==(const SettingsValue&) const = default;

private:
    // Order matches Kind.
    std::variant<bool, std::int64_t, double, std::string, Bytes, Date, Array, Dictionary> storage_;
};

// The platform's text-to-Boolean rule: leading white space and a sign followed by zeros are
// skipped; true when the next character is Y, y, T, t or a digit 1 to 9.
bool textBoolValue(std::string_view text) noexcept;

}  // namespace tessaly
