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
// or two names, which a tree would give a heap node each. Nearly every entry's set is
// {"Password"}: those all point at one shared, never-changed array, and a set takes an
// array of its own only when it is changed to hold other names. The shared array is read
// from any thread; a set itself is a value, changed by one thread at a time.
class CanonicalKeySet {
public:
    using value_type = std::string;
    using key_type = std::string;
    using size_type = std::size_t;
    using const_iterator = std::vector<std::string>::const_iterator;
    using iterator = const_iterator;

    CanonicalKeySet() noexcept = default;
    CanonicalKeySet(std::initializer_list<std::string> names);
    // The names in any order; of canonically equivalent names the first is kept.
    static CanonicalKeySet fromNames(std::vector<std::string> names);

    CanonicalKeySet(const CanonicalKeySet& other);
    CanonicalKeySet(CanonicalKeySet&& other) noexcept : names_(std::exchange(other.names_, nullptr)) {}
    CanonicalKeySet& operator=(const CanonicalKeySet& other);
    CanonicalKeySet& operator=(CanonicalKeySet&& other) noexcept;
    ~CanonicalKeySet() { release(); }

    // An empty set has no array: its iterators are value-initialized ones.
    const_iterator begin() const noexcept { return names_ ? names_->begin() : const_iterator(); }
    const_iterator end() const noexcept { return names_ ? names_->end() : const_iterator(); }
    size_type size() const noexcept { return names_ ? names_->size() : 0; }
    bool empty() const noexcept { return size() == 0; }
    void clear() noexcept;

    // Adds the name unless an equivalent one is present; the iterator is at the name kept.
    std::pair<const_iterator, bool> insert(std::string name);
    const_iterator find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != end(); }
    size_type count(std::string_view name) const { return contains(name) ? 1 : 0; }
    size_type erase(std::string_view name);
    const_iterator erase(const_iterator position);

    // The same names, byte for byte.
    friend bool operator==(const CanonicalKeySet& a, const CanonicalKeySet& b) noexcept;

    // Whether the set points at the shared {"Password"} array.
    bool isShared() const noexcept;

private:
    using Names = std::vector<std::string>;

    static const Names& passwordOnly();
    void release() noexcept;
    // The set's own array to change, copied from the shared one or made when there is none.
    Names& own();
    // Back to the compact forms: no array for no names, the shared one for {"Password"}.
    // The iterator at `index` in the settled set.
    const_iterator settle(std::ptrdiff_t index);

    // Ascending under unicode::CanonicalLess, no two equivalent. None for the empty set;
    // passwordOnly() (not owned); or an array this set owns.
    const Names* names_ = nullptr;
};

}  // namespace tessaly
