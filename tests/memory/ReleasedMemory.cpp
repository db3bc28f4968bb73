#include "memory/ReleasedMemory.hpp"

#include <malloc.h>

#include <array>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "Tessaly/platform/Bytes.hpp"

// Under AddressSanitizer or ThreadSanitizer (the builds the tests run in) the runtime owns
// malloc and free, and interposing free would break it; the runtime calls a free hook
// instead, with the block still intact. A build without sanitizers interposes free itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CALVENTO_SANITIZER_HOOKS 1
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, std::size_t),
                                                         void (*freeHook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* block);
#else
#define CALVENTO_SANITIZER_HOOKS 0
extern "C" void __libc_free(void* block);
extern "C" void* __libc_malloc(std::size_t size);
#endif

namespace tessaly::testing {

namespace {

// Read by the hook on any thread, without allocating: fixed arrays, published before
// `armed` is set and left alone until it is cleared.
constexpr std::size_t maxPatterns = 48;
constexpr std::size_t maxHits = 64;
struct Pattern {
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
    std::size_t name = 0;
};
std::array<Pattern, maxPatterns> patterns;
std::size_t patternCount = 0;
std::atomic<bool> armed{false};
std::array<std::atomic<std::size_t>, maxHits> hitNames;
std::array<std::atomic<std::size_t>, maxHits> hitSizes;
std::atomic<std::size_t> hitCount{0};

// glibc's memmem allocates nothing, and is fast enough to search every block the process
// releases for every pattern.
bool contains(const unsigned char* block, std::size_t size, const Pattern& pattern) {
    if (pattern.size == 0 || size < pattern.size) return false;
    return ::memmem(block, size, pattern.bytes, pattern.size) != nullptr;
}

void inspect(const volatile void* address, std::size_t size) {
    if (address == nullptr || !armed.load(std::memory_order_acquire)) return;
    const auto* block = static_cast<const unsigned char*>(const_cast<const void*>(address));
    // Most large blocks were wiped: one pass over them instead of one per pattern.
    if (size > 0 && block[0] == 0 && std::memcmp(block, block + 1, size - 1) == 0) return;
    for (std::size_t i = 0; i < patternCount; ++i) {
        if (!contains(block, size, patterns[i])) continue;
        const std::size_t slot = hitCount.fetch_add(1);
        if (slot < maxHits) {
            hitNames[slot].store(patterns[i].name);
            hitSizes[slot].store(size);
        }
    }
}

#if CALVENTO_SANITIZER_HOOKS
void onMalloc(const volatile void*, std::size_t) {}
void onFree(const volatile void* block) {
    if (block != nullptr && armed.load(std::memory_order_acquire)) inspect(block, __sanitizer_get_allocated_size(block));
}
bool installHooks() { return __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0; }
#else
bool installHooks() { return true; }
#endif

bool hooksInstalled() {
    static const bool installed = installHooks();
    return installed;
}

std::string utf16LE(std::string_view ascii) {
    std::string out;
    for (std::size_t i = 0; i < ascii.size();) {
        // Decodes UTF-8 by hand: the secrets may hold letters outside ASCII.
        auto c = static_cast<unsigned char>(ascii[i]);
        char32_t scalar = c;
        std::size_t length = 1;
        if (c >= 0xF0) scalar = c & 0x07, length = 4;
        else if (c >= 0xE0) scalar = c & 0x0F, length = 3;
        else if (c >= 0xC0) scalar = c & 0x1F, length = 2;
        for (std::size_t k = 1; k < length && i + k < ascii.size(); ++k) scalar = scalar << 6 | (ascii[i + k] & 0x3F);
        i += length;
        auto unit = [&](char32_t u) {
            out.push_back(static_cast<char>(u & 0xFF));
            out.push_back(static_cast<char>(u >> 8));
        };
        if (scalar >= 0x10000) {
            unit(0xD800 + ((scalar - 0x10000) >> 10));
            unit(0xDC00 + ((scalar - 0x10000) & 0x3FF));
        } else {
            unit(scalar);
        }
    }
    return out;
}

}  // namespace

ReleasedMemoryWatch::ReleasedMemoryWatch(std::initializer_list<std::string_view> secrets)
    : ReleasedMemoryWatch([&] {
          std::vector<NamedSecret> named;
          for (std::string_view secret : secrets) named.push_back({std::string(secret), std::string(secret)});
          return named;
      }()) {}

ReleasedMemoryWatch::ReleasedMemoryWatch(const std::vector<NamedSecret>& secrets) {
    for (const auto& [name, bytes, binary] : secrets) {
        patterns_.push_back(bytes);
        patternNames_.push_back(names_.size());
        // Random bytes are no text that ICU would hold.
        if (!binary) {
            patterns_.push_back(utf16LE(bytes));
            patternNames_.push_back(names_.size());
        }
        names_.push_back(name);
    }
    if (patterns_.size() > maxPatterns) throw std::length_error("too many secrets to watch for");
}

ReleasedMemoryWatch::~ReleasedMemoryWatch() {
    if (watching_) stop();
}

bool ReleasedMemoryWatch::available() { return hooksInstalled(); }

void ReleasedMemoryWatch::start() {
    if (!available() || watching_) throw std::logic_error("released memory cannot be watched");
    patternCount = patterns_.size();
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
        patterns[i] = {reinterpret_cast<const unsigned char*>(patterns_[i].data()), patterns_[i].size(), patternNames_[i]};
    }
    hitCount.store(0);
    watching_ = true;
    armed.store(true, std::memory_order_release);
}

std::vector<ReleasedSecret> ReleasedMemoryWatch::stop() {
    armed.store(false, std::memory_order_release);
    watching_ = false;
    std::vector<ReleasedSecret> found;
    const std::size_t count = std::min(hitCount.load(), maxHits);
    for (std::size_t i = 0; i < count; ++i) found.push_back({names_[hitNames[i].load()], hitSizes[i].load()});
    return found;
}

}  // namespace tessaly::testing

#if !CALVENTO_SANITIZER_HOOKS
namespace {

// A block released while nobody watches is zeroed: malloc hands it out again unchanged,
// and a later owner that fills only part of it would otherwise release what an earlier
// test left there, so that a result would depend on the order the tests ran in.
void release(void* block) {
    if (block == nullptr) return;
    const std::size_t size = malloc_usable_size(block);
    if (tessaly::testing::armed.load(std::memory_order_acquire)) {
        tessaly::testing::inspect(block, size);
    } else {
        tessaly::secureZero(block, size);
    }
    __libc_free(block);
}

}  // namespace

// Every free in the process passes here: libstdc++'s operator delete, zlib, expat and ICU.
extern "C" void free(void* block) { release(block); }

// glibc's realloc releases a block it moves without calling free: it moves here instead,
// so that the old block is seen like any other.
extern "C" void* realloc(void* block, std::size_t size) {
    if (block == nullptr) return __libc_malloc(size);
    if (size == 0) {
        release(block);
        return nullptr;
    }
    const std::size_t usable = malloc_usable_size(block);
    if (size <= usable) return block;
    void* moved = __libc_malloc(size);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, usable);
    release(block);
    return moved;
}
#endif
