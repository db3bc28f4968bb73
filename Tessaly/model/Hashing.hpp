#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "Tessaly/platform/Date.hpp"

namespace tessaly {

inline void hashCombine(std::size_t& seed, std::size_t value) noexcept {
    seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

// Member-wise hashing: each field in turn, lists element by element, an absent value
// apart from every present one.
template <class T>
void hashAppend(std::size_t& seed, const T& value);
template <class T>
void hashAppend(std::size_t& seed, const std::optional<T>& value);
template <class T, class A>
void hashAppend(std::size_t& seed, const std::vector<T, A>& values);
template <class K, class V, class C>
void hashAppend(std::size_t& seed, const std::map<K, V, C>& values);
inline void hashAppend(std::size_t& seed, const Date& date) {
    hashCombine(seed, std::hash<double>{}(date.secondsSinceReferenceDate));
}

template <class T>
void hashAppend(std::size_t& seed, const T& value) {
    hashCombine(seed, std::hash<T>{}(value));
}

template <class T>
void hashAppend(std::size_t& seed, const std::optional<T>& value) {
    hashCombine(seed, value.has_value());
    if (value) hashAppend(seed, *value);
}

template <class T, class A>
void hashAppend(std::size_t& seed, const std::vector<T, A>& values) {
    hashCombine(seed, values.size());
    for (const auto& value : values) hashAppend(seed, value);
}

template <class K, class V, class C>
void hashAppend(std::size_t& seed, const std::map<K, V, C>& values) {
    hashCombine(seed, values.size());
    for (const auto& [key, value] : values) {
        hashAppend(seed, key);
        hashAppend(seed, value);
    }
}

template <class... T>
std::size_t hashOf(const T&... values) {
    std::size_t seed = 0;
    (hashAppend(seed, values), ...);
    return seed;
}

}  // namespace tessaly
