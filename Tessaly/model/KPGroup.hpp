#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/model/KPEntryList.hpp"
#include "Tessaly/model/OpaqueXMLNodes.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/Uuid.hpp"

namespace tessaly {

// "EnableSearching" / "EnableAutoType": on, off, or as the parent group says.
enum class KPInheritableBool { inherit, enabled, disabled };

// Reads "null", "true" or "false" in any letter case with surrounding white space; none otherwise.
std::optional<KPInheritableBool> parseInheritableBool(std::string_view text);

class KPGroup;
using KPGroupPtr = std::shared_ptr<KPGroup>;
// A tree that may be shared with others (a draft's stored roots): read, never changed.
using KPGroupConstPtr = std::shared_ptr<const KPGroup>;

// A group's fields; KPGroup adds the wiping of its texts when it is released.
struct KPGroupFields {
    Uuid id;
    std::string name;
    std::string notes;
    bool hasNotesElement = false;
    std::int64_t iconID = 0;
    std::optional<Uuid> customIconUUID;
    std::vector<std::string> tags;
    bool hasTagsElement = false;
    KPEntryList entries;
    std::vector<KPGroupPtr> groups;
    bool isExpanded = false;
    std::optional<std::string> defaultAutoTypeSequence;
    std::optional<KPInheritableBool> autoTypeEnabled;
    std::optional<KPInheritableBool> searchingEnabled;
    std::optional<Date> creationTime;
    std::optional<Date> lastModificationTime;
    std::optional<Date> locationChanged;
    // On the root only: the database's recycle-bin group.
    std::optional<Uuid> recycleBinUUID;
    OpaqueXMLNodes unknownXML;
};

// One group and, through its subgroups, a tree. Subgroups and entries are shared references:
// a tree is changed only on a copy (deepCopy, or replacingChild along the changed path), so
// unchanged subtrees and entries may be shared between trees.
class KPGroup final : public KPGroupFields {
public:
    // Copying a group copies its fields; its entries and subgroups stay shared, which is the
    // path copy that replacingChild builds on.
    KPGroup() = default;
    KPGroup(Uuid groupID, std::string groupName) {
        id = groupID;
        name = std::move(groupName);
    }
    KPGroup(const KPGroup&) = default;
    KPGroup(KPGroup&&) noexcept = default;
    // Its texts (name, notes, tags, sequence) are zeroed when the group is released or
    // assigned over; entries wipe their own.
    KPGroup& operator=(const KPGroup& other);
    KPGroup& operator=(KPGroup&& other) noexcept;
    ~KPGroup();

    static KPGroupPtr make(Uuid id, std::string name) {
        return std::make_shared<KPGroup>(id, std::move(name));
    }

    // Groups are equal exactly when their identifiers are equal.
    bool operator==(const KPGroup& other) const noexcept { return id == other.id; }

    // Entries that search may show, pre-order: the recycle bin and everything under it
    // are left out, and a group's own entries only when its searching setting (or the
    // inherited one) allows it. History versions are never included.
    std::vector<KPEntry> searchableEntries(const std::optional<Uuid>& recycleBinID,
                                           bool searchingEnabledAbove = true) const;
    // The same entries handed to `visit` in the same order, without copying.
    template <class Visit>
    void forEachSearchableEntry(const std::optional<Uuid>& recycleBinID, bool searchingEnabledAbove,
                                Visit&& visit) const;
    // The same entries handed to `visit` as the shared pointers the tree holds, for readers
    // that keep them beyond the walk.
    template <class Visit>
    void forEachSearchableSharedEntry(const std::optional<Uuid>& recycleBinID, bool searchingEnabledAbove,
                                      Visit&& visit) const;
    // Every entry of the tree, pre-order, history versions excluded.
    std::vector<KPEntry> allEntries() const;
    // Calls `visit` for every entry of the tree, pre-order, without copying.
    template <class Visit>
    void forEachEntry(Visit&& visit) const;
    // The same with the shared pointers the tree holds.
    template <class Visit>
    void forEachSharedEntry(Visit&& visit) const;

    // The chain from `group` down to the group holding the entry; none when no group does.
    static std::optional<std::vector<KPGroupPtr>> groupPath(const KPGroupPtr& group, const Uuid& entryID);
    // The same through plain pointers, for readers of a shared immutable tree.
    static std::optional<std::vector<const KPGroup*>> groupPath(const KPGroup& group, const Uuid& entryID);
    // The entry's own default sequence, else the innermost group's of `chain`
    // (outermost first); empty sequences are passed over.
    static std::optional<std::string> inheritedAutoTypeSequence(const KPEntry& entry,
                                                                const std::vector<KPGroupPtr>& chain);

    // A copy sharing no group object with this tree; the immutable entries stay shared.
    KPGroupPtr deepCopy() const;
    // A copy of this group whose direct child with the replacement's id is the
    // replacement itself; the other children stay shared. None when no direct child matches.
    KPGroupPtr replacingChild(const KPGroupPtr& replacement) const;
};

template <class Visit>
void KPGroup::forEachSharedEntry(Visit&& visit) const {
    for (std::size_t i = 0; i < entries.size(); ++i) visit(entries.shared(i));
    for (const auto& group : groups) {
        if (group) group->forEachSharedEntry(visit);
    }
}

template <class Visit>
void KPGroup::forEachEntry(Visit&& visit) const {
    forEachSharedEntry([&](const KPEntryConstPtr& entry) { visit(*entry); });
}

template <class Visit>
void KPGroup::forEachSearchableSharedEntry(const std::optional<Uuid>& recycleBinID, bool searchingEnabledAbove,
                                           Visit&& visit) const {
    if (recycleBinID && *recycleBinID == id) return;
    bool searchable = searchingEnabledAbove;
    if (searchingEnabled == KPInheritableBool::enabled) searchable = true;
    if (searchingEnabled == KPInheritableBool::disabled) searchable = false;
    if (searchable) {
        for (std::size_t i = 0; i < entries.size(); ++i) visit(entries.shared(i));
    }
    for (const auto& group : groups) {
        if (group) group->forEachSearchableSharedEntry(recycleBinID, searchable, visit);
    }
}

template <class Visit>
void KPGroup::forEachSearchableEntry(const std::optional<Uuid>& recycleBinID, bool searchingEnabledAbove,
                                     Visit&& visit) const {
    forEachSearchableSharedEntry(recycleBinID, searchingEnabledAbove,
                                 [&](const KPEntryConstPtr& entry) { visit(*entry); });
}

}  // namespace tessaly

template <>
struct std::hash<tessaly::KPGroup> {
    std::size_t operator()(const tessaly::KPGroup& group) const noexcept {
        return std::hash<tessaly::Uuid>{}(group.id);
    }
};
