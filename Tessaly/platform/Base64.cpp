/*
 * Turns bytes into padded Base64 text and back. Both directions share one alphabet: encoding
 * indexes it directly, while decoding goes through a reverse table built from it at compile time.
 * The public decoders all end in decodeInto, so they accept and reject the same text whichever
 * buffer type receives the bytes.
 */
#include "Tessaly/platform/Base64.hpp"

#include <array>

namespace tessaly {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives a character's six-bit value, or -1 for everything outside the alphabet, '=' included, so a
// stray padding sign fails like any other bad character.
constexpr std::array<std::int8_t, 256> makeTable() {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto decodeTable = makeTable();

template <class Out>
bool decodeInto(std::string_view text, Out& out) {
    out.clear();
    if (text.size() % 4 != 0) return false;
    std::size_t padding = 0;
    // A non-empty text has at least four characters by now, so looking at the last two stays in
    // bounds.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t accumulator = 0;
    std::size_t significant = text.size() - padding;
    for (std::size_t i = 0; i < significant; ++i) {
        int value = decodeTable[static_cast<unsigned char>(text[i])];
        if (value < 0) return false;
        accumulator = accumulator << 6 | static_cast<std::uint32_t>(value);
        if (i % 4 == 3) {
            out.push_back(static_cast<std::uint8_t>(accumulator >> 16));
            out.push_back(static_cast<std::uint8_t>(accumulator >> 8));
            out.push_back(static_cast<std::uint8_t>(accumulator));
            accumulator = 0;
        }
    }
    // Tail: 2 characters give one byte, 3 give two; leftover bits are dropped.
    if (padding == 2) {
        // Two characters hold 12 bits, of which the top 8 count: "TQ==" gives 19 << 6 | 16 = 1232,
        // and 1232 >> 4 = 77, 'M'.
        out.push_back(static_cast<std::uint8_t>(accumulator >> 4));
    } else if (padding == 1) {
        // Three characters hold 18 bits: the shifts discard the low two, and each cast keeps
        // eight.
        out.push_back(static_cast<std::uint8_t>(accumulator >> 10));
        out.push_back(static_cast<std::uint8_t>(accumulator >> 2));
    }
    accumulator = 0;
    return true;
}

template <class Out>
std::optional<Out> decode(std::string_view text) {
    Out out;
    if (!decodeInto(text, out)) return std::nullopt;
    return out;
}

}  // namespace

void base64EncodeTo(ByteView bytes, char* out) {
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        *out++ = alphabet[n >> 18 & 63];
        *out++ = alphabet[n >> 12 & 63];
        *out++ = alphabet[n >> 6 & 63];
        *out++ = alphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    // One byte left over becomes two characters and "==", two bytes become three and "=". Empty
    // input writes nothing, and no terminator is added.
    if (rest > 0) {
        std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
        *out++ = alphabet[n >> 18 & 63];
        *out++ = alphabet[n >> 12 & 63];
        *out++ = rest == 2 ? alphabet[n >> 6 & 63] : '=';
        *out = '=';
    }
}

std::string base64Encode(ByteView bytes) {
    std::string out(base64EncodedLength(bytes.size()), '\0');
    base64EncodeTo(bytes, out.data());
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) { return decode<Bytes>(text); }

std::optional<SecureBytes> base64DecodeSecure(std::string_view text) { return decode<SecureBytes>(text); }

bool base64DecodeSecure(std::string_view text, SecureBytes& out) { return decodeInto(text, out); }

}  // namespace tessaly
