#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/model/KPMeta.hpp"
#include "Tessaly/model/SymmetricKey.hpp"

namespace tessaly::EntryHistory {

inline constexpr std::int64_t defaultMaxItems = 10;
inline constexpr std::int64_t defaultMaxSize = 6291456;

// The entry as a history version: its own history emptied.
KPEntry version(const KPEntry& entry);

// Whether version i sorts before version j newest first: dated before undated, later
// before earlier, ties by position.
bool newerFirst(const std::vector<KPEntry>& versions, std::size_t i, std::size_t j);

// Positions the metadata's item and size limits keep: newest first, stopping at the
// first version that does not fit.
std::set<std::size_t> keptIndices(const std::vector<KPEntry>& versions, const KPMeta& meta, const SymmetricKey& key);

// The kept versions in their given order.
std::vector<KPEntry> pruned(const std::vector<KPEntry>& versions, const KPMeta& meta, const SymmetricKey& key);

// A version's size for the size limit; a value the key cannot open counts by its sealed size.
std::uint64_t estimatedSize(const KPEntry& version, const SymmetricKey& key);

}  // namespace tessaly::EntryHistory
