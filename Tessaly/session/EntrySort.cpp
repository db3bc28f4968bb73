/*
 * Orders entries and groups by title or date, in either direction, with equal items staying in
 * their stored order. The public functions share one routine that sorts positions rather than
 * items; the value-returning ones then move the items out by those positions. A caller that keeps
 * the positions and tie flags can flip the direction later without comparing anything again. Group
 * lists also drop null pointers before sorting and put the recycle bin last afterwards.
 */
#include "Tessaly/session/EntrySort.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly::EntrySort {

namespace {

// These overloads let one template sort values and pointers alike. The pointer forms dereference
// unchecked, so nulls must be gone before sorting.
const KPEntry& item(const KPEntry& e) { return e; }
const KPEntry& item(const KPEntry* e) { return *e; }
const KPGroup& item(const KPGroupPtr& g) { return *g; }
const KPGroup& item(const KPGroup* g) { return *g; }

const std::string& titleOf(const KPEntry& e) { return e.title; }
const std::string& titleOf(const KPGroup& g) { return g.name; }

// A missing date counts as earlier than any real one: first when ascending, last when descending,
// and tied with other missing dates.
double dateValue(const std::optional<Date>& date) {
    return date ? date->secondsSinceReferenceDate : -std::numeric_limits<double>::infinity();
}

// Comparing titles through the collator costs a conversion per comparison; for many items one
// key per title, compared as bytes, gives the same order far sooner.
constexpr std::size_t keyedTitleSortFrom = 64;

// The items' positions in sorted order; ties keep their stored order both ways. With `ties`,
// also whether each item compares equal to the next.
template <class T>
std::vector<std::uint32_t> sortedOrder(const std::vector<T>& items, SortOrder order, bool ascending,
                                       std::vector<bool>* ties = nullptr) {
    std::vector<std::uint32_t> positions(items.size());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::uint32_t>(i);
    // Compares neighbours in sorted order, so it must run after the sort. The empty case is
    // separate because size() - 1 would wrap around.
    const auto markTies = [&](const auto& equal) {
        if (!ties) return;
        ties->assign(positions.empty() ? 0 : positions.size() - 1, false);
        for (std::size_t i = 0; i + 1 < positions.size(); ++i) (*ties)[i] = equal(positions[i], positions[i + 1]);
    };
    if (order == SortOrder::title && items.size() >= keyedTitleSortFrom) {
        // The views point into the items' own strings, which works because item and titleOf return
        // references, not copies.
        std::vector<std::string_view> texts;
        texts.reserve(items.size());
        for (const auto& i : items) texts.push_back(titleOf(item(i)));
        const unicode::SortKeys keys = unicode::localizedCaseInsensitiveSortKeys(texts);
        // Descending swaps the operands instead of reversing the result, which would also reverse
        // the order within ties.
        if (ascending)
            std::stable_sort(positions.begin(), positions.end(),
                             [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
        else
            std::stable_sort(positions.begin(), positions.end(),
                             [&](std::uint32_t a, std::uint32_t b) { return keys[b] < keys[a]; });
        markTies([&](std::uint32_t a, std::uint32_t b) { return keys[a] == keys[b]; });
        return positions;
    }
    const auto less = [order, &items](std::uint32_t a, std::uint32_t b) {
        const auto& x = item(items[a]);
        const auto& y = item(items[b]);
        switch (order) {
            case SortOrder::title: return unicode::localizedCaseInsensitiveCompare(titleOf(x), titleOf(y)) < 0;
            case SortOrder::createdDate: return dateValue(x.creationTime) < dateValue(y.creationTime);
            case SortOrder::modifiedDate:
                return dateValue(x.lastModificationTime) < dateValue(y.lastModificationTime);
        }
        return false;
    };
    if (ascending)
        std::stable_sort(positions.begin(), positions.end(), less);
    else
        std::stable_sort(positions.begin(), positions.end(), [&](std::uint32_t a, std::uint32_t b) { return less(b, a); });
    markTies([&](std::uint32_t a, std::uint32_t b) { return !less(a, b) && !less(b, a); });
    return positions;
}

template <class T>
std::vector<T> sorted(std::vector<T> items, SortOrder order, bool ascending) {
    // The order is complete before the first move, and each position occurs once, so no item is
    // compared or moved after being emptied.
    std::vector<T> out;
    out.reserve(items.size());
    for (const std::uint32_t i : sortedOrder(items, order, ascending)) out.push_back(std::move(items[i]));
    return out;
}

// Rotating keeps the other groups in order: A, Bin, C, D becomes A, C, D, Bin. Running after the
// sort, it puts the bin last in both directions.
template <class G>
std::vector<G> binLast(std::vector<G> groups, const std::optional<Uuid>& recycleBinID) {
    if (!recycleBinID) return groups;
    auto bin = std::find_if(groups.begin(), groups.end(), [&](const G& g) { return g && g->id == *recycleBinID; });
    if (bin != groups.end() && bin + 1 != groups.end()) std::rotate(bin, bin + 1, groups.end());
    return groups;
}

}  // namespace

std::vector<KPEntry> sortEntries(std::vector<KPEntry> entries, SortOrder order, bool ascending) {
    return sorted(std::move(entries), order, ascending);
}

std::vector<const KPEntry*> sortEntries(std::vector<const KPEntry*> entries, SortOrder order, bool ascending) {
    return sorted(std::move(entries), order, ascending);
}

std::vector<std::uint32_t> sortedPositions(const std::vector<const KPEntry*>& entries, SortOrder order,
                                           bool ascending, std::vector<bool>* ties) {
    return sortedOrder(entries, order, ascending, ties);
}

// Needs the positions and flags exactly as sortedPositions filled them. Dates 5, 3, 3 ascending
// give positions 1, 2, 0 with flags true, false; reversing both gives 0, 2, 1 with false, true,
// and turning the tied run round gives 0, 1, 2, the same as a descending sort.
void reverseSortedPositions(std::vector<std::uint32_t>& positions, std::vector<bool>& ties) {
    std::reverse(positions.begin(), positions.end());
    std::reverse(ties.begin(), ties.end());
    // Each run of equal items back in stored order.
    for (std::size_t start = 0; start < positions.size();) {
        // The flag at end - 1 says whether the item at end equals the one before it, so the run
        // grows until a false flag.
        std::size_t end = start + 1;
        while (end < positions.size() && end - 1 < ties.size() && ties[end - 1]) ++end;
        std::reverse(positions.begin() + static_cast<std::ptrdiff_t>(start),
                     positions.begin() + static_cast<std::ptrdiff_t>(end));
        start = end;
    }
}

std::vector<KPGroupPtr> sortedGroups(std::vector<KPGroupPtr> groups, SortOrder order, bool ascending,
                                     const std::optional<Uuid>& recycleBinID) {
    // Nulls go first, since the title and date comparisons dereference every pointer.
    std::erase(groups, nullptr);
    return binLast(sorted(std::move(groups), order, ascending), recycleBinID);
}

std::vector<const KPGroup*> sortedGroups(std::vector<const KPGroup*> groups, SortOrder order, bool ascending,
                                         const std::optional<Uuid>& recycleBinID) {
    std::erase(groups, nullptr);
    return binLast(sorted(std::move(groups), order, ascending), recycleBinID);
}

}  // namespace tessaly::EntrySort
