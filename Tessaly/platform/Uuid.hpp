#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly {

// A 128-bit identifier, printed upper-case and hyphenated as the platform does.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // A fresh random (version 4) identifier.
    static Uuid random();
    // Exactly 16 bytes, else none.
    static std::optional<Uuid> fromBytes(ByteView data);
    // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", either case; anything else gives none.
    static std::optional<Uuid> parse(std::string_view text);

    std::string string() const;  // upper-case hyphenated
    void appendString(std::string& out) const;  // the same, appended
    bool isNull() const noexcept;

    auto operator<=>(const Uuid&) const = default;
};

}  // namespace tessaly

template <>
struct std::hash<tessaly::Uuid> {
    std::size_t operator()(const tessaly::Uuid& u) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (auto b : u.bytes) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
