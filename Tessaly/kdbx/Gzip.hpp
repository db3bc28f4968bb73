#pragma once

#include <cstddef>
#include <memory>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly::KDBXCrypto {

// The most a small payload may inflate to, so that a small compressed file cannot exhaust
// memory.
inline constexpr std::size_t maxInflatedSize = 268435456;
// A large database's XML passes that: keepassxc-cli writes about 265 MB for 100,000
// entries with one history version each, from 12 MB compressed. Larger payloads may
// therefore inflate to a multiple of their size well above what KDBX XML reaches (about
// 20 to 1), up to the 2 GiB that peers can hold at all.
inline constexpr std::size_t inflatedSizePerCompressedByte = 128;
inline constexpr std::size_t maxLargeInflatedSize = std::size_t{1} << 31;
constexpr std::size_t inflateLimit(std::size_t compressedSize) {
    if (compressedSize >= maxLargeInflatedSize / inflatedSizePerCompressedByte) return maxLargeInflatedSize;
    const std::size_t scaled = compressedSize * inflatedSizePerCompressedByte;
    return scaled > maxInflatedSize ? scaled : maxInflatedSize;
}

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
// Without a limit, inflateLimit of the input's size applies. Throws CryptoError
// decompressionFailed.
Bytes gzipDecompress(ByteView data, std::size_t limit);
inline Bytes gzipDecompress(ByteView data) { return gzipDecompress(data, inflateLimit(data.size())); }

}  // namespace tessaly::KDBXCrypto
