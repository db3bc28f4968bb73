#include "Tessaly/model/PasswordGenerator.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly::PasswordGenerator {
namespace {

std::uint64_t randomWord() {
    std::uint64_t word = 0;
    auto bytes = std::span(reinterpret_cast<std::uint8_t*>(&word), sizeof word);
    if (int status = crypto::randomFill(bytes); status != 0) {
        throw crypto::PrimitiveError(crypto::CryptoFailure::underlyingCoreCryptoError, status);
    }
    return word;
}

// Uniform in [0, bound): words from the top band that would favour small
// values are drawn again.
std::size_t uniformBelow(std::size_t bound) {
    const std::uint64_t range = bound;
    const std::uint64_t remainder = (0 - range) % range;  // 2^64 mod range
    const std::uint64_t highestAccepted = std::numeric_limits<std::uint64_t>::max() - remainder;
    for (;;) {
        std::uint64_t word = randomWord();
        if (word <= highestAccepted) return static_cast<std::size_t>(word % range);
    }
}

bool readFlag(const nlohmann::json& object, const char* key, bool& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

bool readLength(const nlohmann::json& object, std::int64_t& out) {
    auto it = object.find("length");
    if (it == object.end() || it->is_null()) return true;
    if (it->is_number_integer() && !it->is_number_unsigned()) {
        out = it->get<std::int64_t>();
        return true;
    }
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
        out = static_cast<std::int64_t>(it->get<std::uint64_t>());
        return true;
    }
    return false;
}

}  // namespace

std::string Options::toJson() const {
    nlohmann::json object = {
        {"length", length},
        {"includeUppercase", includeUppercase},
        {"includeLowercase", includeLowercase},
        {"includeDigits", includeDigits},
        {"includeSymbols", includeSymbols},
        {"excludeAmbiguous", excludeAmbiguous},
    };
    return object.dump();
}

std::optional<Options> Options::fromJson(std::string_view json) {
    auto object = nlohmann::json::parse(json, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    Options options;
    if (!readLength(object, options.length) || !readFlag(object, "includeUppercase", options.includeUppercase) ||
        !readFlag(object, "includeLowercase", options.includeLowercase) ||
        !readFlag(object, "includeDigits", options.includeDigits) ||
        !readFlag(object, "includeSymbols", options.includeSymbols) ||
        !readFlag(object, "excludeAmbiguous", options.excludeAmbiguous)) {
        return std::nullopt;
    }
    return options;
}

std::vector<std::string> characterPools(const Options& options) {
    const bool anyClass =
        options.includeUppercase || options.includeLowercase || options.includeDigits || options.includeSymbols;
    const std::pair<bool, std::string_view> classes[] = {
        {options.includeUppercase, uppercaseLetters},
        {options.includeLowercase || !anyClass, lowercaseLetters},
        {options.includeDigits, digits},
        {options.includeSymbols, symbols},
    };
    std::vector<std::string> pools;
    for (const auto& [chosen, characters] : classes) {
        if (!chosen) continue;
        std::string pool(characters);
        if (options.excludeAmbiguous) {
            std::erase_if(pool, [](char c) { return ambiguousCharacters.find(c) != std::string_view::npos; });
        }
        if (!pool.empty()) pools.push_back(std::move(pool));
    }
    return pools;
}

SecureString generate(const Options& options) {
    const auto pools = characterPools(options);
    if (pools.empty()) return {};
    const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(options.length, 1, maximumLength));

    std::string all;
    for (const auto& pool : pools) all += pool;

    SecureString password;
    password.reserve(n);
    if (n >= pools.size()) {
        for (const auto& pool : pools) password.push_back(pool[uniformBelow(pool.size())]);
    }
    while (password.size() < n) password.push_back(all[uniformBelow(all.size())]);

    for (std::size_t i = n - 1; i > 0; --i) std::swap(password[i], password[uniformBelow(i + 1)]);
    return password;
}

}  // namespace tessaly::PasswordGenerator
