/*
 * Converts between Base32 text and bytes, and uses that codec to turn a configuration's secret
 * into key bytes. Both directions shift bits through a small accumulator and work in zeroing
 * containers reserved at full size, so growth leaves no copies behind. The strict check is built
 * from the lenient decoder followed by the encoder.
 */
#include "Tessaly/model/TOTPGenerator.hpp"

namespace tessaly::TOTPGenerator {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int base32Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

bool isSkipped(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '='; }

}  // namespace

std::optional<SecureBytes> decodeBase32(std::string_view text) {
    SecureBytes out;
    out.reserve(text.size() * 5 / 8);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (char c : text) {
        if (isSkipped(c)) continue;
        int value = base32Value(c);
        if (value < 0) return std::nullopt;
        // At most 7 bits wait before 5 more arrive, so 13 bits are enough. "MY" gives 01100 11000:
        // the first eight bits are 0x66, and the last two are dropped at the end.
        accumulator = (accumulator << 5 | static_cast<std::uint32_t>(value)) & 0x1FFF;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
        }
    }
    accumulator = 0;
    return out;
}

SecureString encodeBase32(ByteView bytes) {
    SecureString out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (std::uint8_t byte : bytes) {
        accumulator = (accumulator << 8 | byte) & 0xFFF;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(alphabet[accumulator >> bits & 31]);
        }
    }
    // Leftover bits are padded with zeros on the right: 0x66 gives "M", then 110 becomes 11000,
    // which is "Y".
    if (bits > 0) out.push_back(alphabet[accumulator << (5 - bits) & 31]);
    accumulator = 0;
    return out;
}

std::optional<SecureString> normalizedBase32Secret(std::string_view text) {
    if (text.empty()) return std::nullopt;
    SecureString upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return std::nullopt;
    }
    // "M" alone decodes to no bytes and is refused here. "MZ" decodes to the same byte as "MY" but
    // encodes back as "MY", so it fails the comparison.
    auto bytes = decodeBase32(upper);
    if (!bytes || bytes->empty()) return std::nullopt;
    // Re-encoding rules out lengths no byte count gives and non-zero leftover bits.
    if (encodeBase32(*bytes) != upper) return std::nullopt;
    return upper;
}

std::optional<ResolvedSecret> resolveSecret(const TOTPConfig& config, const SymmetricKey& sessionKey) {
    SecureBytes bytes;
    try {
        // Decoded bytes take precedence: when they are present but hold no value, the text secret
        // is not tried.
        if (config.decodedSecret) {
            if (!config.decodedSecret->hasValue()) return std::nullopt;
            bytes = config.decodedSecret->open(sessionKey);
        } else {
            auto decoded = decodeBase32(config.secret.reveal(sessionKey));
            if (!decoded) return std::nullopt;
            bytes = std::move(*decoded);
        }
    } catch (const std::exception&) {
        // A box that does not open under this key is as good as no secret.
        return std::nullopt;
    }
    if (bytes.empty()) return std::nullopt;
    // The key copies the bytes, so it must be built before they are moved into the result.
    SymmetricKey key(bytes);
    return ResolvedSecret{std::move(bytes), std::move(key)};
}

}  // namespace tessaly::TOTPGenerator
