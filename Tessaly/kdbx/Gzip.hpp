#pragma once

#include <cstddef>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly::KDBXCrypto {

// The most an inflated payload may grow to; a small compressed file cannot exhaust memory.
inline constexpr std::size_t maxInflatedSize = 268435456;

// A complete gzip member. Throws CryptoError compressionFailed.
Bytes gzipCompress(ByteView data);
// Tries gzip, then a zlib stream, then raw deflate; the first that yields bytes wins.
// Throws CryptoError decompressionFailed.
Bytes gzipDecompress(ByteView data, std::size_t limit = maxInflatedSize);

}  // namespace tessaly::KDBXCrypto
