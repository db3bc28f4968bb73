/*
 * Keeps a sorted set of names, unique under canonical comparison, behind one pointer with three
 * states: null for empty, a shared static array for exactly "Password", or an array the set owns.
 * Edits that need an array of their own go through own(), and an erase from an owned array ends in
 * settle(), which returns to the cheaper states where it can. The shared array must not be changed
 * or deleted, since other sets may point to it.
 */
#include "Tessaly/model/CanonicalKeySet.hpp"

#include <algorithm>

#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly {

namespace {

constexpr std::string_view sharedName = "Password";

}  // namespace

const CanonicalKeySet::Names& CanonicalKeySet::passwordOnly() {
    // Never destroyed: sets may still be read by threads or statics ending after it.
    static const Names& names = *new Names{std::string(sharedName)};
    return names;
}

bool CanonicalKeySet::isShared() const noexcept { return names_ && names_ == &passwordOnly(); }

void CanonicalKeySet::release() noexcept {
    if (names_ && !isShared()) delete names_;
    names_ = nullptr;
}

CanonicalKeySet::Names& CanonicalKeySet::own() {
    if (!names_)
        names_ = new Names();
    else if (isShared())
        names_ = new Names(*names_);
    // Owned arrays are made here, never const.
    return const_cast<Names&>(*names_);
}

// Erasing "A" from {"A", "Password"} leaves index 0 and swaps the owned array for the shared one.
// An index survives that change of storage, where an iterator would not.
CanonicalKeySet::const_iterator CanonicalKeySet::settle(std::ptrdiff_t index) {
    if (names_ && !isShared()) {
        if (names_->empty()) {
            release();
        } else if (names_->size() == 1 && names_->front() == sharedName) {
            release();
            names_ = &passwordOnly();
        }
    }
    return begin() + index;
}

CanonicalKeySet::CanonicalKeySet(std::initializer_list<std::string> names) {
    for (const auto& name : names) insert(name);
}

CanonicalKeySet::CanonicalKeySet(const CanonicalKeySet& other) {
    if (other.isShared())
        names_ = other.names_;
    else if (other.names_)
        names_ = new Names(*other.names_);
}

CanonicalKeySet& CanonicalKeySet::operator=(const CanonicalKeySet& other) {
    if (this != &other) {
        // The copy is made first, so if it throws this set keeps its names.
        CanonicalKeySet copy(other);
        *this = std::move(copy);
    }
    return *this;
}

CanonicalKeySet& CanonicalKeySet::operator=(CanonicalKeySet&& other) noexcept {
    // Without this test a self-move would delete the names it is about to take.
    if (this != &other) {
        release();
        names_ = std::exchange(other.names_, nullptr);
    }
    return *this;
}

void CanonicalKeySet::clear() noexcept { release(); }

CanonicalKeySet CanonicalKeySet::fromNames(std::vector<std::string> names) {
    // Sorting once keeps a hostile list of many names from costing a shift per name. The
    // sort takes a scratch buffer, which names already in order (most often one) spare.
    const unicode::CanonicalLess less;
    if (!std::is_sorted(names.begin(), names.end(), less)) std::stable_sort(names.begin(), names.end(), less);
    // The list is sorted by now, so neighbours that are not less are equivalent; the stable sort
    // makes the first one given the one that stays.
    auto kept = std::unique(names.begin(), names.end(),
                            [&](const std::string& a, const std::string& b) { return !less(a, b); });
    names.erase(kept, names.end());
    CanonicalKeySet set;
    if (names.size() == 1 && names.front() == sharedName) {
        set.names_ = &passwordOnly();
    } else if (!names.empty()) {
        set.names_ = new Names(std::move(names));
    }
    return set;
}

std::pair<CanonicalKeySet::const_iterator, bool> CanonicalKeySet::insert(std::string name) {
    if (!names_ && name == sharedName) {
        names_ = &passwordOnly();
        return {begin(), true};
    }
    const unicode::CanonicalLess less;
    // Names mostly come in order: appending needs no search.
    if (empty() || less(names_->back(), name)) {
        Names& names = own();
        names.push_back(std::move(name));
        return {names.end() - 1, true};
    }
    auto at = std::lower_bound(begin(), end(), name, less);
    // An equivalent name already present keeps its spelling, and the new one is dropped.
    if (at != end() && !less(name, *at)) return {at, false};
    // Taken before own(), which may copy the shared array and leave the iterator pointing into the
    // old one.
    const auto index = at - begin();
    Names& names = own();
    return {names.insert(names.begin() + index, std::move(name)), true};
}

CanonicalKeySet::const_iterator CanonicalKeySet::find(std::string_view name) const {
    const unicode::CanonicalLess less;
    auto at = std::lower_bound(begin(), end(), name, less);
    // lower_bound gives the first name not below the wanted one; it matches only if the wanted one
    // is not below it either.
    if (at == end() || less(name, *at)) return end();
    return at;
}

CanonicalKeySet::size_type CanonicalKeySet::erase(std::string_view name) {
    auto at = find(name);
    if (at == end()) return 0;
    erase(at);
    return 1;
}

CanonicalKeySet::const_iterator CanonicalKeySet::erase(const_iterator position) {
    // The position must be an element of this set, not end(). The shared array holds one name, so
    // erasing it just drops the pointer.
    if (isShared()) {
        names_ = nullptr;
        return end();
    }
    const auto index = position - begin();
    Names& names = own();
    names.erase(names.begin() + index);
    return settle(index);
}

bool operator==(const CanonicalKeySet& a, const CanonicalKeySet& b) noexcept {
    // Sizes go first because std::equal reads as many names from b as a holds.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace tessaly
