#pragma once

#include <cstddef>

namespace tessaly {

// malloc, realloc and free for C libraries that keep plaintext in their own buffers
// (zlib's window, expat's document buffers). Each block remembers its size, so that
// it is zeroed before it goes back to the heap, also when realloc moves it.
void* zeroingMalloc(std::size_t size) noexcept;
void* zeroingRealloc(void* block, std::size_t size) noexcept;
void zeroingFree(void* block) noexcept;

// Hands the whole free pages of every heap arena back to the system. A thread's freed
// blocks otherwise stay in its arena, resident, while other threads map new pages.
void releaseFreeHeapPages() noexcept;

}  // namespace tessaly
