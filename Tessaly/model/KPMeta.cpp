#include "Tessaly/model/KPMeta.hpp"

#include "Tessaly/model/Hashing.hpp"

using tessaly::hashOf;

std::size_t std::hash<tessaly::KPDeletedObject>::operator()(const tessaly::KPDeletedObject& o) const noexcept {
    return hashOf(o.uuid, o.deletionTime);
}

std::size_t std::hash<tessaly::KPMeta>::operator()(const tessaly::KPMeta& m) const noexcept {
    return hashOf(m.recycleBinUUID, m.hasRecycleBinUUIDElement, m.maintenanceHistoryDays, m.historyMaxItems,
                  m.historyMaxSize, m.unknownXML, m.deletedObjects, m.customIcons);
}
