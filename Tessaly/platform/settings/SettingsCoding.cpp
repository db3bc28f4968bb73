/*
 * Turns settings values into JSON and back while keeping their kinds apart. Both directions
 * recurse through arrays and dictionaries, and kinds that JSON lacks become an object with one tag
 * key, by which decode picks the kind again. decode is strict: one bad element makes the whole
 * enclosing value none, so callers never get a partly read array or dictionary.
 */
#include "Tessaly/platform/settings/SettingsCoding.hpp"

#include "Tessaly/platform/Base64.hpp"

#include <cmath>
#include <limits>

namespace tessaly::settings_coding {
namespace {

// Bounds the recursion in decode, so a deeply nested file cannot exhaust the stack. The outermost
// value has depth 0, so depth 64 is still read and 65 is refused.
constexpr int maxDepth = 64;

}  // namespace

nlohmann::json encode(const SettingsValue& value) {
    using K = SettingsValue::Kind;
    switch (value.kind()) {
        case K::boolean: return *value.boolean();
        case K::integer: return *value.integer();
        case K::real: {
            double r = *value.real();
            // JSON has no notation for NaN or infinity; the library would write null, which decode
            // refuses.
            if (std::isfinite(r)) return r;
            return {{"real", std::isnan(r) ? "nan" : (r > 0 ? "inf" : "-inf")}};
        }
        case K::text: return *value.text();
        // Base64, because JSON strings must be valid UTF-8 and arbitrary bytes need not be.
        case K::data: return {{"data", tessaly::base64Encode(*value.data())}};
        case K::date: return {{"date", value.date()->secondsSinceReferenceDate}};
        case K::array: {
            auto out = nlohmann::json::array();
            for (const auto& v : *value.array()) out.push_back(encode(v));
            return out;
        }
        case K::dictionary: {
            // The wrapper keeps a setting's own keys from being taken for tags: a dictionary with
            // the key "data" is written as {"dictionary": {"data": …}}.
            auto inner = nlohmann::json::object();
            for (const auto& [k, v] : *value.dictionary()) inner[k] = encode(v);
            return {{"dictionary", std::move(inner)}};
        }
    }
    return nullptr;
}

std::optional<SettingsValue> decode(const nlohmann::json& json, int depth) {
    if (depth > maxDepth) return std::nullopt;
    if (json.is_boolean()) return SettingsValue(json.get<bool>());
    // The parser stores non-negative integers as unsigned and only negative ones as signed, and
    // is_number_integer is true for both. A parsed 5 therefore goes to the range check below.
    if (json.is_number_integer() && !json.is_number_unsigned()) return SettingsValue(json.get<std::int64_t>());
    if (json.is_number_unsigned()) {
        auto u = json.get<std::uint64_t>();
        // 9223372036854775807 is the largest value accepted; one more gives none instead of
        // wrapping to a negative number.
        if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return SettingsValue(std::int64_t(u));
    }
    if (json.is_number_float()) return SettingsValue(json.get<double>());
    if (json.is_string()) return SettingsValue(json.get<std::string>());
    if (json.is_array()) {
        SettingsValue::Array out;
        for (const auto& element : json) {
            auto v = decode(element, depth + 1);
            if (!v) return std::nullopt;
            out.push_back(std::move(*v));
        }
        return SettingsValue(std::move(out));
    }
    // Exactly one key is required, which also makes reading begin() valid below.
    if (!json.is_object() || json.size() != 1) return std::nullopt;
    const std::string& tag = json.begin().key();
    const nlohmann::json& inner = json.begin().value();
    if (tag == "data" && inner.is_string()) {
        auto bytes = tessaly::base64Decode(inner.get_ref<const std::string&>());
        if (!bytes) return std::nullopt;
        return SettingsValue(std::move(*bytes));
    }
    if (tag == "date" && inner.is_number()) return SettingsValue(Date{inner.get<double>()});
    if (tag == "real" && inner.is_string()) {
        const auto& t = inner.get_ref<const std::string&>();
        if (t == "nan") return SettingsValue(std::numeric_limits<double>::quiet_NaN());
        if (t == "inf") return SettingsValue(std::numeric_limits<double>::infinity());
        if (t == "-inf") return SettingsValue(-std::numeric_limits<double>::infinity());
        return std::nullopt;
    }
    if (tag == "dictionary" && inner.is_object()) {
        SettingsValue::Dictionary out;
        for (const auto& [k, element] : inner.items()) {
            auto v = decode(element, depth + 1);
            if (!v) return std::nullopt;
            out.emplace(k, std::move(*v));
        }
        return SettingsValue(std::move(out));
    }
    return std::nullopt;
}

}  // namespace tessaly::settings_coding
