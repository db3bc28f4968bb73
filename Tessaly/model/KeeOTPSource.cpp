/*
 * Rewrites the settings inside a one-time-password query string and moves the field between its
 * plain, sealed and JSON forms. The rewrite walks the existing components once, swaps the values
 * it was given, copies the rest through as written and appends the settings it did not meet.
 * Sealing encrypts the query alone; the field name stays readable beside it.
 */
#include <array>

#include <nlohmann/json.hpp>

#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/model/TOTPAlgorithm.hpp"
#include "Tessaly/platform/URLComponents.hpp"

namespace tessaly {

namespace {

// The parts are views, so the text must outlive them. "a&&b" gives "a", "" and "b", which lets the
// caller rejoin the parts without losing an empty component.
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

}  // namespace

// With no new secret, period 60 and digits 6, "Key=AAA&x=1&step=30" becomes
// "Key=AAA&x=1&step=60&size=6" followed by the hash mode: the old key stays, and missing settings
// go to the end.
KeeOTPSource KeeOTPSource::updatingQuery(const std::optional<std::string_view>& newSecret,
                                         std::int64_t period, std::int64_t digits,
                                         TOTPAlgorithm algorithm) const {
    struct Override {
        std::string_view name;
        std::string_view appendedName;
        std::optional<std::string_view> value;
        bool pending = true;
    };
    const std::string step = std::to_string(period), size = std::to_string(digits);
    // The first name is lower case for matching, the second is the spelling used when appending. A
    // null value means that an existing component is kept and none is added.
    std::array<Override, 5> overrides = {{
        {"key", "key", newSecret},
        {"encoding", "encoding", newSecret ? std::optional<std::string_view>("Base32") : std::nullopt},
        {"step", "step", step},
        {"size", "size", size},
        {"otphashmode", "otpHashMode", rawValue(algorithm)},
    }};

    // The query is built straight into wiping storage: it carries the secret.
    SecureString query;
    bool first = true;
    const auto append = [&](std::string_view name, std::optional<std::string_view> value) {
        if (!first) query += '&';
        first = false;
        query += name;
        if (value) {
            query += '=';
            query += *value;
        }
    };
    for (auto component : splitKeepingEmpty(rawQuery.view(), '&')) {
        std::string_view namePart = component.substr(0, component.find('='));
        // Decoding serves the comparison only. The original spelling is written back, and a name
        // that cannot be decoded matches nothing.
        auto decoded = percentDecoded(namePart);
        Override* match = nullptr;
        if (decoded) {
            std::string lower = unicode::lowercased(*decoded);
            for (auto& o : overrides) {
                if (o.pending && o.name == lower) match = &o;
            }
        }
        // A setting matches once; a later component of the same name is copied unchanged.
        if (match != nullptr) match->pending = false;
        if (match != nullptr && match->value) {
            append(namePart, match->value);
        } else {
            // The whole component goes in as the name, so its own '=' and value come along.
            append(component, std::nullopt);
        }
    }
    for (const auto& o : overrides) {
        if (o.pending && o.value) append(o.appendedName, o.value);
    }
    return KeeOTPSource{fieldName, std::move(query)};
}

SealedKeeOTPSource SealedKeeOTPSource::sealing(const KeeOTPSource& source, const SymmetricKey& key) {
    return SealedKeeOTPSource{source.fieldName, EncryptedValue::seal(source.rawQuery.view(), key)};
}

KeeOTPSource SealedKeeOTPSource::opened(const SymmetricKey& key) const {
    return KeeOTPSource{fieldName, rawQuery.reveal(key)};
}

nlohmann::json KeeOTPSource::toJSON() const {
    return nlohmann::json{{"fieldName", fieldName}, {"rawQuery", std::string(rawQuery.view())}};
}

std::optional<KeeOTPSource> KeeOTPSource::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    auto name = json.find("fieldName");
    auto query = json.find("rawQuery");
    if (name == json.end() || query == json.end() || !name->is_string() || !query->is_string()) {
        return std::nullopt;
    }
    return KeeOTPSource{name->get<std::string>(), SecureString(query->get_ref<const std::string&>())};
}

}  // namespace tessaly
