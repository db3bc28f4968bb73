#include "Tessaly/platform/ZeroingHeap.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly {

namespace {

// Sits in front of every block; its alignment keeps the block's own.
struct alignas(std::max_align_t) BlockHeader {
    std::size_t size;
};

BlockHeader* headerOf(void* block) noexcept { return static_cast<BlockHeader*>(block) - 1; }

}  // namespace

void* zeroingMalloc(std::size_t size) noexcept {
    if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (header == nullptr) return nullptr;
    header->size = size;
    return header + 1;
}

void zeroingFree(void* block) noexcept {
    if (block == nullptr) return;
    BlockHeader* header = headerOf(block);
    secureZero(block, header->size);
    std::free(header);
}

void* zeroingRealloc(void* block, std::size_t size) noexcept {
    if (block == nullptr) return zeroingMalloc(size);
    // Never realloc in place: the heap would release the old bytes unwiped when it moves them.
    void* fresh = zeroingMalloc(size);
    if (fresh == nullptr) return nullptr;
    const std::size_t old = headerOf(block)->size;
    std::memcpy(fresh, block, old < size ? old : size);
    zeroingFree(block);
    return fresh;
}

void releaseFreeHeapPages() noexcept {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace tessaly
