#pragma once

// Standard Base64 (RFC 4648 section 4) with "=" padding.

#include <optional>
#include <string>
#include <string_view>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly {

std::string base64Encode(ByteView bytes);
inline std::size_t base64EncodedLength(std::size_t bytes) { return (bytes + 2) / 3 * 4; }
// The same written at `out`, which has room for base64EncodedLength(bytes.size()) characters.
void base64EncodeTo(ByteView bytes, char* out);

// Strict: the length must be a multiple of four, padding only at the end, no white space.
// None for anything else.
std::optional<Bytes> base64Decode(std::string_view text);
// The same into a buffer that is zeroed when released, for key material.
std::optional<SecureBytes> base64DecodeSecure(std::string_view text);
// The same into `out`, reusing its storage; false for text that is not Base64, with `out`
// holding part of the bytes.
bool base64DecodeSecure(std::string_view text, SecureBytes& out);

}  // namespace tessaly
