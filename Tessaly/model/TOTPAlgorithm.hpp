#pragma once

namespace tessaly {

// The HMAC hash of a one-time code.
enum class TOTPAlgorithm { sha1, sha256, sha512 };

}  // namespace tessaly
