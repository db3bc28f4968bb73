/*
 * Points a zlib stream's allocation hooks at the zeroing heap.
 */
#include "Tessaly/kdbx/ZlibMemory.hpp"

#include <cstddef>

#include "Tessaly/platform/ZeroingHeap.hpp"

namespace tessaly::KDBXCrypto {

namespace {

voidpf zlibAlloc(voidpf, uInt items, uInt size) {
    // Widened before multiplying, as the product of two uInt values could wrap in 32 bits.
    const std::size_t bytes = std::size_t{items} * size;
    void* block = zeroingMalloc(bytes);
    return block == nullptr ? Z_NULL : block;
}

void zlibFree(voidpf, voidpf block) { zeroingFree(block); }

}  // namespace

void useZeroingMemory(z_stream& stream) noexcept {
    stream.zalloc = zlibAlloc;
    stream.zfree = zlibFree;
    stream.opaque = Z_NULL;
}

}  // namespace tessaly::KDBXCrypto
