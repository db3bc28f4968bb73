#include "Tessaly/platform/settings/SettingsCoding.hpp"

#include <cmath>
#include <limits>

namespace tessaly::settings_coding {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int maxDepth = 64;

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64Encode(ByteView bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t n = std::uint32_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= std::uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= bytes[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        std::uint32_t n = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            if (c == '=' && last && j >= 2) {
                ++pad;
                n <<= 6;
                continue;
            }
            int v = sextet(c);
            if (v < 0 || pad > 0) return std::nullopt;
            n = (n << 6) | std::uint32_t(v);
        }
        out.push_back(std::uint8_t(n >> 16));
        if (pad < 2) out.push_back(std::uint8_t(n >> 8));
        if (pad < 1) out.push_back(std::uint8_t(n));
    }
    return out;
}

nlohmann::json encode(const SettingsValue& value) {
    using K = SettingsValue::Kind;
    switch (value.kind()) {
        case K::boolean: return *value.boolean();
        case K::integer: return *value.integer();
        case K::real: {
            double r = *value.real();
            if (std::isfinite(r)) return r;
            return {{"real", std::isnan(r) ? "nan" : (r > 0 ? "inf" : "-inf")}};
        }
        case K::text: return *value.text();
        case K::data: return {{"data", base64Encode(*value.data())}};
        case K::date: return {{"date", value.date()->secondsSinceReferenceDate}};
        case K::array: {
            auto out = nlohmann::json::array();
            for (const auto& v : *value.array()) out.push_back(encode(v));
            return out;
        }
        case K::dictionary: {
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
    if (json.is_number_integer() && !json.is_number_unsigned()) return SettingsValue(json.get<std::int64_t>());
    if (json.is_number_unsigned()) {
        auto u = json.get<std::uint64_t>();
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
    if (!json.is_object() || json.size() != 1) return std::nullopt;
    const std::string& tag = json.begin().key();
    const nlohmann::json& inner = json.begin().value();
    if (tag == "data" && inner.is_string()) {
        auto bytes = base64Decode(inner.get_ref<const std::string&>());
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
