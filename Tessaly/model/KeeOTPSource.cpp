#include <array>

#include <nlohmann/json.hpp>

#include "Tessaly/model/KPEntry.hpp"

namespace tessaly {

namespace {

std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// None for a malformed escape or a result that is not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hexValue(text[i + 1]);
        int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high << 4 | low));
        i += 2;
    }
    if (!unicode::isValidUTF8(out)) return std::nullopt;
    return out;
}

std::string_view hashModeName(TOTPAlgorithm algorithm) {
    switch (algorithm) {
        case TOTPAlgorithm::sha1: return "SHA1";
        case TOTPAlgorithm::sha256: return "SHA256";
        case TOTPAlgorithm::sha512: return "SHA512";
    }
    return "SHA1";
}

}  // namespace

KeeOTPSource KeeOTPSource::updatingQuery(const std::optional<std::string_view>& newSecret,
                                         std::int64_t period, std::int64_t digits,
                                         TOTPAlgorithm algorithm) const {
    struct Override {
        std::string_view name;
        std::string_view appendedName;
        std::optional<std::string> value;
        bool pending = true;
    };
    std::array<Override, 5> overrides = {{
        {"key", "key", newSecret ? std::optional<std::string>(std::string(*newSecret)) : std::nullopt},
        {"encoding", "encoding", newSecret ? std::optional<std::string>("Base32") : std::nullopt},
        {"step", "step", std::to_string(period)},
        {"size", "size", std::to_string(digits)},
        {"otphashmode", "otpHashMode", std::string(hashModeName(algorithm))},
    }};

    std::vector<std::string> components;
    for (auto component : splitKeepingEmpty(rawQuery, '&')) {
        std::string_view namePart = component.substr(0, component.find('='));
        auto decoded = percentDecoded(namePart);
        Override* match = nullptr;
        if (decoded) {
            std::string lower = unicode::lowercased(*decoded);
            for (auto& o : overrides) {
                if (o.pending && o.name == lower) match = &o;
            }
        }
        if (match == nullptr) {
            components.emplace_back(component);
            continue;
        }
        match->pending = false;
        if (match->value) {
            components.push_back(std::string(namePart) + "=" + *match->value);
        } else {
            components.emplace_back(component);
        }
    }
    for (const auto& o : overrides) {
        if (o.pending && o.value) components.push_back(std::string(o.appendedName) + "=" + *o.value);
    }

    std::string query;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i > 0) query.push_back('&');
        query += components[i];
    }
    return KeeOTPSource{fieldName, std::move(query)};
}

nlohmann::json KeeOTPSource::toJSON() const {
    return nlohmann::json{{"fieldName", fieldName}, {"rawQuery", rawQuery}};
}

std::optional<KeeOTPSource> KeeOTPSource::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    auto name = json.find("fieldName");
    auto query = json.find("rawQuery");
    if (name == json.end() || query == json.end() || !name->is_string() || !query->is_string()) {
        return std::nullopt;
    }
    return KeeOTPSource{name->get<std::string>(), query->get<std::string>()};
}

}  // namespace tessaly
