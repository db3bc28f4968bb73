#pragma once

// Texts of the journal and the merge are equal when canonically equivalent.

#include <algorithm>
#include <optional>
#include <string_view>

#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly::textEquality {

inline bool sameText(std::string_view a, std::string_view b) { return a == b || unicode::canonicallyEqual(a, b); }

// `Optional` is std::optional or HeapOptional of a text.
template <class Optional>
bool sameOptionalText(const Optional& a, const Optional& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || sameText(*a, *b);
}

// Sets keyed canonically: equal sizes and mutual membership.
template <class Set>
bool sameKeySets(const Set& a, const Set& b) {
    return a.size() == b.size() && std::ranges::all_of(a, [&](const auto& key) { return b.contains(key); });
}

// The same names with equal texts, in whatever order.
template <class Map>
bool sameFields(const Map& a, const Map& b) {
    return a.size() == b.size() && std::ranges::all_of(a, [&](const auto& field) {
               auto other = b.find(field.first);
               return other != b.end() && sameText(field.second, other->second);
           });
}

}  // namespace tessaly::textEquality
