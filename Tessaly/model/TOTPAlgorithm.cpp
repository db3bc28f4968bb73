/*
 * Turns a key and a date into a decimal code. The whole seconds divided by the period give a
 * counter, its eight bytes are hashed with the key, and 31 bits picked from the result are cut
 * down to the wanted digits. The countdown uses the same second count and period clamp, so it
 * starts again in the very second the counter steps.
 */
#include "Tessaly/model/TOTPAlgorithm.hpp"

#include <array>
#include <cmath>

#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly {

namespace {

crypto::HashKind hashOf(TOTPAlgorithm algorithm) {
    switch (algorithm) {
        case TOTPAlgorithm::sha1: return crypto::HashKind::sha1;
        case TOTPAlgorithm::sha256: return crypto::HashKind::sha256;
        case TOTPAlgorithm::sha512: return crypto::HashKind::sha512;
    }
    return crypto::HashKind::sha1;
}

// Seconds since 1970 with the fraction dropped; times before 1970 (and NaN) count as 0.
std::uint64_t wholeUnixSeconds(Date date) {
    double seconds = date.unixSeconds();
    // Written as a negation because a comparison with NaN is false; converting NaN to an integer
    // would be undefined.
    if (!(seconds > 0)) return 0;
    // The limit is 2^64, the first double too large for the cast below.
    if (seconds >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(seconds);
}

std::uint64_t clampedPeriod(std::int64_t period) { return period < 1 ? 1 : static_cast<std::uint64_t>(period); }

}  // namespace

std::string_view rawValue(TOTPAlgorithm algorithm) noexcept {
    switch (algorithm) {
        case TOTPAlgorithm::sha1: return "SHA1";
        case TOTPAlgorithm::sha256: return "SHA256";
        case TOTPAlgorithm::sha512: return "SHA512";
    }
    return "SHA1";
}

std::optional<TOTPAlgorithm> totpAlgorithmFromRawValue(std::string_view raw) noexcept {
    for (auto algorithm : {TOTPAlgorithm::sha1, TOTPAlgorithm::sha256, TOTPAlgorithm::sha512}) {
        if (rawValue(algorithm) == raw) return algorithm;
    }
    return std::nullopt;
}

std::string generateCode(ByteView key, TOTPAlgorithm algorithm, std::int64_t digits, std::int64_t period,
                         Date date) {
    // Nine digits is the most the 32-bit modulus can hold: 10^9 fits, 10^10 does not.
    int length = digits < 1 ? 1 : digits > 9 ? 9 : static_cast<int>(digits);
    std::uint64_t counter = wholeUnixSeconds(date) / clampedPeriod(period);

    std::array<std::uint8_t, 8> message{};
    // Filled from the last byte back, so the order is big-endian: second 59 with period 30 gives
    // counter 1, seven zero bytes and then 1.
    for (int i = 7; i >= 0; --i, counter >>= 8) message[static_cast<std::size_t>(i)] = counter & 0xFF;
    SecureBytes mac = crypto::hmac<SecureBytes>(hashOf(algorithm), key, message);

    // The offset is 0..15, so the last byte read is at most index 18, inside even SHA-1's 20
    // bytes.
    std::size_t offset = mac.back() & 0x0F;
    std::uint32_t truncated = (std::uint32_t{mac[offset]} & 0x7F) << 24 | std::uint32_t{mac[offset + 1]} << 16 |
                              std::uint32_t{mac[offset + 2]} << 8 | std::uint32_t{mac[offset + 3]};
    std::uint32_t modulus = 1;
    for (int i = 0; i < length; ++i) modulus *= 10;

    std::string code(static_cast<std::size_t>(length), '0');
    // Digits go in from the right over a string of zeros, so 42 at length 6 becomes "000042".
    for (std::uint32_t value = truncated % modulus, i = 0; i < static_cast<std::uint32_t>(length); ++i, value /= 10) {
        code[static_cast<std::size_t>(length) - 1 - i] = static_cast<char>('0' + value % 10);
    }
    return code;
}

std::int64_t secondsRemaining(std::int64_t period, Date date) {
    std::uint64_t p = clampedPeriod(period);
    // With period 30, second 59 leaves 1 and second 60 leaves 30.
    return static_cast<std::int64_t>(p - wholeUnixSeconds(date) % p);
}

}  // namespace tessaly
