#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "Tessaly/model/OpaqueXMLNodes.hpp"
#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/Uuid.hpp"

namespace tessaly {

// A record that an entry or group was deleted, so a merge can tell a deletion from an absence.
struct KPDeletedObject {
    Uuid uuid;
    Date deletionTime;

    bool operator==(const KPDeletedObject&) const = default;
};

// Database-wide settings, custom icons and deletion records.
struct KPMeta {
    std::optional<Uuid> recycleBinUUID;
    bool hasRecycleBinUUIDElement = false;
    std::optional<std::int64_t> maintenanceHistoryDays;
    std::optional<std::int64_t> historyMaxItems;
    std::optional<std::int64_t> historyMaxSize;
    OpaqueXMLNodes unknownXML;
    std::vector<KPDeletedObject> deletedObjects;
    std::map<Uuid, Bytes> customIcons;

    bool operator==(const KPMeta&) const = default;
};

}  // namespace tessaly

template <>
struct std::hash<tessaly::KPDeletedObject> {
    std::size_t operator()(const tessaly::KPDeletedObject& object) const noexcept;
};
template <>
struct std::hash<tessaly::KPMeta> {
    std::size_t operator()(const tessaly::KPMeta& meta) const noexcept;
};
