#pragma once

#include <cstring>
#include <deque>
#include <random>

#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly::testing {

// Routes crypto::randomFill through a deterministic source for one test.
class ScopedRandomSource {
public:
    explicit ScopedRandomSource(crypto::RandomSource source) { crypto::setRandomSourceForTesting(std::move(source)); }
    ~ScopedRandomSource() { crypto::setRandomSourceForTesting({}); }
    ScopedRandomSource(const ScopedRandomSource&) = delete;
    ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;
};

// Random bytes from a seeded generator.
inline crypto::RandomSource seededSource(std::uint64_t seed) {
    return [engine = std::mt19937_64(seed)](std::span<std::uint8_t> out) mutable {
        for (auto& b : out) b = static_cast<std::uint8_t>(engine());
        return 0;
    };
}

// Serves the given 64-bit words in order (native byte order), then zeros.
inline crypto::RandomSource scriptedWords(std::deque<std::uint64_t> words) {
    return [words = std::move(words)](std::span<std::uint8_t> out) mutable {
        for (std::size_t i = 0; i < out.size(); i += sizeof(std::uint64_t)) {
            std::uint64_t word = 0;
            if (!words.empty()) {
                word = words.front();
                words.pop_front();
            }
            std::memcpy(out.data() + i, &word, std::min(sizeof word, out.size() - i));
        }
        return 0;
    };
}

}  // namespace tessaly::testing
