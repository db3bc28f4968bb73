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
// on how the input is split. Input and output may be plaintext: zlib's own state is zeroed
// before it is released, and the output goes to the caller's zeroing buffers.
class GzipWriter {
public:
    // Throws CryptoError compressionFailed.
    GzipWriter();
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    // Compresses the data and appends what deflate produced to `output`.
    // Throws CryptoError compressionFailed.
    void write(ByteView data, SecureBytes& output);
    // Ends the member, appending its last bytes to `output`; the writer takes no more
    // input. Throws CryptoError compressionFailed.
    void finish(SecureBytes& output);

private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
};

// Tries gzip, then a zlib stream, then raw deflate; the first that yields bytes wins.
// Throws CryptoError decompressionFailed.
Bytes gzipDecompress(ByteView data, std::size_t limit = maxInflatedSize);

}  // namespace tessaly::KDBXCrypto
