#include "Tessaly/model/CanonicalKeySet.hpp"

#include <algorithm>

#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly {

CanonicalKeySet::CanonicalKeySet(std::initializer_list<std::string> names) {
    for (const auto& name : names) insert(name);
}

CanonicalKeySet CanonicalKeySet::fromNames(std::vector<std::string> names) {
    // Sorting once keeps a hostile list of many names from costing a shift per name. The
    // sort takes a scratch buffer, which names already in order (most often one) spare.
    const unicode::CanonicalLess less;
    if (!std::is_sorted(names.begin(), names.end(), less)) std::stable_sort(names.begin(), names.end(), less);
    auto kept = std::unique(names.begin(), names.end(),
                            [&](const std::string& a, const std::string& b) { return !less(a, b); });
    names.erase(kept, names.end());
    CanonicalKeySet set;
    set.names_ = std::move(names);
    return set;
}

std::pair<CanonicalKeySet::const_iterator, bool> CanonicalKeySet::insert(std::string name) {
    const unicode::CanonicalLess less;
    // Names mostly come in order: appending needs no search.
    if (names_.empty() || less(names_.back(), name)) {
        names_.push_back(std::move(name));
        return {names_.end() - 1, true};
    }
    auto at = std::lower_bound(names_.begin(), names_.end(), name, less);
    if (at != names_.end() && !less(name, *at)) return {at, false};
    at = names_.insert(at, std::move(name));
    return {at, true};
}

CanonicalKeySet::const_iterator CanonicalKeySet::find(std::string_view name) const {
    const unicode::CanonicalLess less;
    auto at = std::lower_bound(names_.begin(), names_.end(), name, less);
    if (at == names_.end() || less(name, *at)) return names_.end();
    return at;
}

CanonicalKeySet::size_type CanonicalKeySet::erase(std::string_view name) {
    auto at = find(name);
    if (at == names_.end()) return 0;
    names_.erase(at);
    return 1;
}

}  // namespace tessaly
