/*
 * Walks and copies trees of groups, and zeroes a group's texts when it is released or assigned
 * over. The entry collectors wrap the visitor templates, and the path search yields the chain that
 * the inherited sequence lookup reads from its inner end outward. For edits, deepCopy duplicates
 * every group, while replacingChild duplicates one level, so a change deep in a tree is carried up
 * by calling it on each ancestor in turn, from the innermost to the root.
 */
#include "Tessaly/model/KPGroup.hpp"

#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly {

namespace {

// Entries and subgroups are left alone, since other trees may share them.
void wipeTexts(KPGroupFields& group) noexcept {
    wipeBuffer(group.name);
    wipeBuffer(group.notes);
    for (auto& tag : group.tags) wipeBuffer(tag);
    if (group.defaultAutoTypeSequence) wipeBuffer(*group.defaultAutoTypeSequence);
}

}  // namespace

KPGroup& KPGroup::operator=(const KPGroup& other) {
    if (this != &other) {
        wipeTexts(*this);
        KPGroupFields::operator=(other);
    }
    return *this;
}

KPGroup& KPGroup::operator=(KPGroup&& other) noexcept {
    if (this != &other) {
        wipeTexts(*this);
        KPGroupFields::operator=(std::move(other));
    }
    return *this;
}

KPGroup::~KPGroup() { wipeTexts(*this); }

std::optional<KPInheritableBool> parseInheritableBool(std::string_view text) {
    // Normalised first, so " True " reads as enabled. "null" is a real setting, inherit, unlike
    // the empty result for unknown or blank text.
    std::string word = unicode::lowercased(unicode::trimmed(text));
    if (word == "null") return KPInheritableBool::inherit;
    if (word == "true") return KPInheritableBool::enabled;
    if (word == "false") return KPInheritableBool::disabled;
    return std::nullopt;
}

std::vector<KPEntry> KPGroup::searchableEntries(const std::optional<Uuid>& recycleBinID,
                                                bool searchingEnabledAbove) const {
    std::vector<KPEntry> out;
    forEachSearchableEntry(recycleBinID, searchingEnabledAbove, [&](const KPEntry& entry) { out.push_back(entry); });
    return out;
}

std::vector<KPEntry> KPGroup::allEntries() const {
    std::vector<KPEntry> out;
    forEachEntry([&](const KPEntry& entry) { out.push_back(entry); });
    return out;
}

namespace {
// Depth first, a group's own entries before its subgroups; `chain` ends at the holder.
bool collectPath(const KPGroup& group, const Uuid& entryID, std::vector<const KPGroup*>& chain) {
    // Pushed before searching and popped on failure, so the chain holds just the current branch.
    // With the entry in C, the second child of A, it runs A, then A B, then A, then A C.
    chain.push_back(&group);
    for (const auto& entry : group.entries)
        if (entry.id == entryID) return true;
    for (const auto& child : group.groups)
        if (child && collectPath(*child, entryID, chain)) return true;
    chain.pop_back();
    return false;
}
}  // namespace

std::optional<std::vector<const KPGroup*>> KPGroup::groupPath(const KPGroup& group, const Uuid& entryID) {
    std::vector<const KPGroup*> chain;
    if (!collectPath(group, entryID, chain)) return std::nullopt;
    return chain;
}

std::optional<std::vector<KPGroupPtr>> KPGroup::groupPath(const KPGroupPtr& group, const Uuid& entryID) {
    if (!group) return std::nullopt;
    auto chain = groupPath(*group, entryID);
    if (!chain) return std::nullopt;
    // Every group below the root is held by its parent's list; find each one's owner there.
    std::vector<KPGroupPtr> path{group};
    // Starts at 1 because the argument already owns the root. The last group in `path` is the
    // parent of the next one, whose owner is matched by address, not by id.
    for (std::size_t i = 1; i < chain->size(); ++i) {
        for (const auto& child : path.back()->groups) {
            if (child.get() == (*chain)[i]) {
                path.push_back(child);
                break;
            }
        }
    }
    return path;
}

std::optional<std::string> KPGroup::inheritedAutoTypeSequence(const KPEntry& entry,
                                                              const std::vector<KPGroupPtr>& chain) {
    if (entry.autoType && entry.autoType->defaultSequence && !entry.autoType->defaultSequence->empty()) {
        return entry.autoType->defaultSequence;
    }
    // Backwards, so the nearest group wins: if the holder has no sequence and its parent an empty
    // one, the root's is used.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const auto& group = *it;
        if (group && group->defaultAutoTypeSequence && !group->defaultAutoTypeSequence->empty()) {
            return group->defaultAutoTypeSequence;
        }
    }
    return std::nullopt;
}

KPGroupPtr KPGroup::deepCopy() const {
    auto copy = std::make_shared<KPGroup>(*this);
    // The copy constructor left the subgroups shared; each pointer in the copy is now replaced,
    // and this tree's own list is not touched.
    for (auto& child : copy->groups) {
        if (child) child = child->deepCopy();
    }
    return copy;
}

// The replacement must carry the id of the child it stands for, and it takes that child's
// position. A null replacement or an unmatched id gives null, which callers must check.
KPGroupPtr KPGroup::replacingChild(const KPGroupPtr& replacement) const {
    if (!replacement) return nullptr;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (groups[i] && groups[i]->id == replacement->id) {
            auto copy = std::make_shared<KPGroup>(*this);
            copy->groups[i] = replacement;
            return copy;
        }
    }
    return nullptr;
}

}  // namespace tessaly
