/*
 * Converts identifiers between 16 raw bytes and 36-character text, and draws random ones from the
 * crypto module's generator. Bytes are kept in the order they are printed, with no field swapped
 * for endianness, so text that string() wrote parses back to the same value.
 */
#include "Tessaly/platform/Uuid.hpp"

#include <stdexcept>

#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly {

Uuid Uuid::random() {
    Uuid u;
    if (crypto::randomFill(u.bytes) != 0) throw std::runtime_error("Secure random data could not be generated.");
    // Byte 6 gets the version 4 in its high nibble and byte 8 the variant bits 10 at its top: 0xAB
    // becomes 0x4B, and 0xFF becomes 0xBF.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
    return u;
}

std::optional<Uuid> Uuid::fromBytes(ByteView data) {
    if (data.size() != 16) return std::nullopt;
    Uuid u;
    std::copy(data.begin(), data.end(), u.bytes.begin());
    return u;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Uuid u;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = nibble(text[i]);
        // i + 1 stays inside the text and its group: the groups hold 8, 4, 4, 4 and 12 digits, all
        // even, so the last pair starts at 34.
        int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u.bytes[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return u;
}

void Uuid::appendString(std::string& text) const {
    // Filled in a buffer first: identity refreshes write two of these per entry.
    static const char digits[] = "0123456789ABCDEF";
    char out[36];
    std::size_t n = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        // 32 digits and these four hyphens fill the 36 characters exactly.
        if (i == 4 || i == 6 || i == 8 || i == 10) out[n++] = '-';
        out[n++] = digits[bytes[i] >> 4];
        out[n++] = digits[bytes[i] & 15];
    }
    text.append(out, sizeof out);
}

std::string Uuid::string() const {
    std::string out;
    appendString(out);
    return out;
}

bool Uuid::isNull() const noexcept {
    for (auto b : bytes)
        if (b != 0) return false;
    return true;
}

}  // namespace tessaly
