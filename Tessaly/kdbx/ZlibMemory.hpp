#pragma once

#include <zlib.h>

namespace tessaly::KDBXCrypto {

// zlib's window and buffers hold the plaintext they worked on: every stream takes
// its memory from the zeroing heap. Call before inflateInit2 or deflateInit2.
void useZeroingMemory(z_stream& stream) noexcept;

}  // namespace tessaly::KDBXCrypto
