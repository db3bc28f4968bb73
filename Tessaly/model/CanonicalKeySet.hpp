#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaly {

// A set of field names, canonically equivalent names being one name, iterated in the
// order of the names' scalars. Held as one sorted array: an entry's set is usually one
// or two names, which a tree would give a heap node each.
class CanonicalKeySet {
public:
    using value_type = std::string;
    using key_type = std::string;
    using size_type = std::size_t;
    using const_iterator = std::vector<std::string>::const_iterator;
    using iterator = const_iterator;

    CanonicalKeySet() = default;
    CanonicalKeySet(std::initializer_list<std::string> names);
    // The names in any order; of canonically equivalent names the first is kept.
    static CanonicalKeySet fromNames(std::vector<std::string> names);

    const_iterator begin() const noexcept { return names_.begin(); }
    const_iterator end() const noexcept { return names_.end(); }
    size_type size() const noexcept { return names_.size(); }
    bool empty() const noexcept { return names_.empty(); }
    void clear() noexcept { names_.clear(); }

    // Adds the name unless an equivalent one is present; the iterator is at the name kept.
    std::pair<const_iterator, bool> insert(std::string name);
    const_iterator find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != end(); }
    size_type count(std::string_view name) const { return contains(name) ? 1 : 0; }
    size_type erase(std::string_view name);
    const_iterator erase(const_iterator position) { return names_.erase(position); }

    // The same names, byte for byte.
    bool operator==(const CanonicalKeySet&) const = default;

private:
    // Ascending under unicode::CanonicalLess, no two equivalent.
    std::vector<std::string> names_;
};

}  // namespace tessaly
