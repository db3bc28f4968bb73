#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Overwrites memory with zeros in a way the optimiser cannot drop.
void secureZero(void* data, std::size_t size) noexcept;

// Allocator whose storage is zeroed before it goes back to the heap, so that
// reallocation and destruction never leave key material behind.
template <class T>
struct ZeroingAllocator {
    using value_type = T;
    ZeroingAllocator() noexcept = default;
    template <class U>
    ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secureZero(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const ZeroingAllocator<U>&) const noexcept { return true; }
};

// A byte buffer for key material: its storage is zeroed when released.
using SecureBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

// Zeroes the buffer in place; its length stays.
void wipe(Bytes& bytes) noexcept;
void wipe(SecureBytes& bytes) noexcept;
void wipe(std::string& text) noexcept;
// Zeroes the whole buffer, also the part past the text and the bytes a short string keeps
// inside itself (which a move leaves behind), and empties it.
void wipeBuffer(std::string& text) noexcept;

// Zeroes a buffer when the scope ends, unless keep() was called: for a result being built
// that a failure would otherwise drop with plaintext in it.
class WipeGuard {
public:
    explicit WipeGuard(Bytes& bytes) noexcept : bytes_(&bytes) {}
    ~WipeGuard() {
        if (bytes_ != nullptr) wipe(*bytes_);
    }
    WipeGuard(const WipeGuard&) = delete;
    WipeGuard& operator=(const WipeGuard&) = delete;
    void keep() noexcept { bytes_ = nullptr; }

private:
    Bytes* bytes_;
};

// A buffer holding a copy of the bytes, zeroed when released.
SecureBytes wipingCopy(ByteView bytes);

inline ByteView view(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Compares in time that depends only on the lengths, never on where the bytes differ.
bool constantTimeEquals(ByteView a, ByteView b) noexcept;

}  // namespace tessaly

// Text that held a secret, zeroed wherever its bytes live.
#include "Tessaly/platform/SecureString.hpp"  // IWYU pragma: export
