#pragma once

#include <cstddef>
#include <memory>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly::KDBXCrypto {

// The most an inflated payload may grow to; a small compressed file cannot exhaust memory.
inline constexpr std::size_t maxInflatedSize = 268435456;

// A complete gzip member. Throws CryptoError compressionFailed.
Bytes gzipCompress(ByteView data);
// The same gzip member built from input handed over in pieces: the bytes do not depend
// on how the input is split. Input and output may be plaintext, so the output buffer and
// zlib's own state are zeroed before they are released.
class GzipWriter {
public:
    // Throws CryptoError compressionFailed.
    GzipWriter();
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    // Throws CryptoError compressionFailed.
    void write(ByteView data);
    // Ends the member and hands it over; the writer takes no more input.
    // Throws CryptoError compressionFailed.
    SecureBytes finish();

private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
    SecureBytes output_;
    std::size_t used_ = 0;
};

// Tries gzip, then a zlib stream, then raw deflate; the first that yields bytes wins.
// Throws CryptoError decompressionFailed.
Bytes gzipDecompress(ByteView data, std::size_t limit = maxInflatedSize);

}  // namespace tessaly::KDBXCrypto
