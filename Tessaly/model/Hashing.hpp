/*
 * Folds the hashes of several values into one running seed; the order of combining affects the
 * result.
 */
#pragma once

#include <cstddef>
#include <functional>

namespace tessaly {

inline void hashCombine(std::size_t& seed, std::size_t value) noexcept {
    seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

template <class T>
void hashCombineValue(std::size_t& seed, const T& value) {
    hashCombine(seed, std::hash<T>{}(value));
}

}  // namespace tessaly
