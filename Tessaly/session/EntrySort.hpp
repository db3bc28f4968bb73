#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/model/KPGroup.hpp"
#include "Tessaly/session/SessionTypes.hpp"

namespace tessaly::EntrySort {

using SortOrder = DatabaseViewModelTypes::SortOrder;

// Titles (and group names) compare case-insensitively in the user's locale and never numerically:
// "Item 10" sorts before "Item 9". A missing date is the distant past. Ascending sorts are stable.
std::vector<KPEntry> sortEntries(std::vector<KPEntry> entries, SortOrder order, bool ascending);
std::vector<const KPEntry*> sortEntries(std::vector<const KPEntry*> entries, SortOrder order, bool ascending);
// The same order as the entries' positions in the given list (a sorted list of 4-byte rows).
// With `ties`, also whether each one in that order compares equal to the next.
std::vector<std::uint32_t> sortedPositions(const std::vector<const KPEntry*>& entries, SortOrder order,
                                           bool ascending, std::vector<bool>* ties = nullptr);
// Turns sortedPositions' order and its ties into the other direction's, as sorting again would
// give it (equal entries still in stored order), without comparing anything.
void reverseSortedPositions(std::vector<std::uint32_t>& positions, std::vector<bool>& ties);

// As sortEntries by the group keys, then the recycle bin moved to the end.
std::vector<KPGroupPtr> sortedGroups(std::vector<KPGroupPtr> groups, SortOrder order, bool ascending,
                                     const std::optional<Uuid>& recycleBinID);
std::vector<const KPGroup*> sortedGroups(std::vector<const KPGroup*> groups, SortOrder order, bool ascending,
                                         const std::optional<Uuid>& recycleBinID);

}  // namespace tessaly::EntrySort
