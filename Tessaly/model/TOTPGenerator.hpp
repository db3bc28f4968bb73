#pragma once

// Key material of one-time-code secrets and the Base32 codec (RFC 4648) that links, the
// XML reader and the entry editor share.

#include <optional>
#include <string_view>

#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/platform/Bytes.hpp"

namespace tessaly::TOTPGenerator {

// The decoded key of one secret, never empty. It lives only inside a view model or for
// one copy action.
struct ResolvedSecret {
    SecureBytes data;
    SymmetricKey key;  // the same bytes as an HMAC key
};

// Opens the configuration's decoded bytes, or else reveals and Base32-decodes its secret.
// None when nothing usable comes out; never throws.
std::optional<ResolvedSecret> resolveSecret(const TOTPConfig& config, const SymmetricKey& sessionKey);

// Lenient: both letter cases; tab, line feed, carriage return, space and "=" skipped
// anywhere; trailing bits short of a byte dropped. None for any other character. Text of
// only skipped characters gives no bytes, not none.
std::optional<SecureBytes> decodeBase32(std::string_view text);

// Upper-case alphabet, no padding.
SecureString encodeBase32(ByteView bytes);

// The text upper-cased when it is canonical unpadded Base32 of at least one byte.
std::optional<SecureString> normalizedBase32Secret(std::string_view text);

}  // namespace tessaly::TOTPGenerator
