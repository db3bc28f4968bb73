/*
 * Hashes the database metadata and the deletion records by folding their fields, one after
 * another, into a single running seed. Both types compare member by member, so whatever is mixed
 * in here must be part of that comparison, or equal values could hash differently.
 */
#include "Tessaly/model/KPMeta.hpp"

#include "Tessaly/model/Hashing.hpp"

namespace {

// Mixes in the presence flag first, so an empty optional and one holding zero feed different input
// to the seed.
template <class T>
void combineOptional(std::size_t& seed, const std::optional<T>& value) {
    tessaly::hashCombine(seed, value.has_value());
    if (value) tessaly::hashCombineValue(seed, *value);
}

}  // namespace

std::size_t std::hash<tessaly::KPDeletedObject>::operator()(
    const tessaly::KPDeletedObject& object) const noexcept {
    std::size_t seed = 0;
    tessaly::hashCombineValue(seed, object.uuid);
    tessaly::hashCombineValue(seed, object.deletionTime.secondsSinceReferenceDate);
    return seed;
}

std::size_t std::hash<tessaly::KPMeta>::operator()(const tessaly::KPMeta& meta) const noexcept {
    std::size_t seed = 0;
    combineOptional(seed, meta.recycleBinUUID);
    tessaly::hashCombine(seed, meta.hasRecycleBinUUIDElement);
    combineOptional(seed, meta.maintenanceHistoryDays);
    combineOptional(seed, meta.historyMaxItems);
    combineOptional(seed, meta.historyMaxSize);
    tessaly::hashCombineValue(seed, meta.unknownXML);
    for (const auto& object : meta.deletedObjects) tessaly::hashCombineValue(seed, object);
    // A std::map iterates in key order, so the order in which icons were inserted does not affect
    // the hash.
    for (const auto& [id, bytes] : meta.customIcons) {
        tessaly::hashCombineValue(seed, id);
        for (auto b : bytes) tessaly::hashCombine(seed, b);
    }
    return seed;
}
