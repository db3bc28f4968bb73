/*
 * Makes edited versions of a group tree while leaving the earlier versions intact. An edit enters
 * through applying, which picks the handler for its type, takes the new root and metadata it
 * returns, and builds a successor draft with a longer journal. The lookups turn an identifier into
 * a path of ids and an index, and rewriteGroup follows such a path, running a Transform on its
 * last group and copying the groups above it. An index is good only for the tree it was taken
 * from, so a lookup has to be repeated after a rewrite. The recycle bin's identifier is held in
 * both the metadata and the root, and the metadata's copy leads.
 */
#include "Tessaly/editing/DatabaseDraft.hpp"

#include <algorithm>

namespace tessaly {

using DraftError = DatabaseDraft::DraftError;

// The cases share four slots, and a case leaves the ones it has no use for at their defaults: null
// identifiers, an empty name, index 0.
DraftError::DraftError(Code code, std::string text, Uuid id, Uuid other, std::string name, std::int64_t index)
    : TypedError(code, std::move(text)), id_(id), other_(other), name_(std::move(name)), index_(index) {}

DraftError DraftError::groupNotFound(const Uuid& groupID) {
    return {Code::groupNotFound, "Group not found: " + groupID.string(), groupID};
}
DraftError DraftError::entryNotFound(const Uuid& entryID) {
    return {Code::entryNotFound, "Entry not found: " + entryID.string(), entryID};
}
// The identifier carried is the parent's, not that of the group whose name clashes. The text is
// built first because the name is then moved into the error.
DraftError DraftError::duplicateGroupName(const Uuid& parentGroupID, std::string name) {
    std::string text = "\"" + name + "\" already exists in this group.";
    return {Code::duplicateGroupName, std::move(text), parentGroupID, {}, std::move(name)};
}
DraftError DraftError::emptyGroupName(const Uuid& groupID) {
    return {Code::emptyGroupName, "Group name cannot be empty.", groupID};
}
DraftError DraftError::protectedGroup(const Uuid& groupID) {
    return {Code::protectedGroup, "This group cannot be deleted.", groupID};
}
DraftError DraftError::historyVersionNotFound(const Uuid& entryID, std::int64_t index) {
    return {Code::historyVersionNotFound, "That earlier version is no longer available.", entryID, {}, {}, index};
}
DraftError DraftError::moveDestinationInsideMovedGroup(const Uuid& groupID, const Uuid& destinationGroupID) {
    return {Code::moveDestinationInsideMovedGroup, "A group cannot be moved into itself or one of its subgroups.",
            groupID, destinationGroupID};
}
DraftError DraftError::outsideTopLevelGroup(const Uuid& groupID) {
    return {Code::outsideTopLevelGroup, "New groups and entries go inside the database’s top-level group.", groupID};
}

// The rejected icon number travels in the index slot, so callers read it with index().
DraftError DraftError::invalidIcon(const Uuid& groupID, std::int64_t iconID) {
    return {Code::invalidIcon, "Icon " + std::to_string(iconID) + " is not one of the standard icons.", groupID, {}, {},
            iconID};
}

// Both tests are needed: a root with a real identifier is an ordinary group here, even when asked
// about itself. With a null-id root over group A, the null id gives true and A's id gives false.
bool DatabaseDraft::isParsedRoot(const Uuid& groupID, const KPGroup& root) noexcept {
    return groupID == root.id && root.id.isNull();
}

// Rejects the parsed root only. An identifier found nowhere in the tree passes, and is caught
// later when a path to it is looked up or rewritten.
void DatabaseDraft::requireInsideTopLevelGroup(const Uuid& groupID, const KPGroup& root) {
    if (isParsedRoot(groupID, root)) throw DraftError::outsideTopLevelGroup(groupID);
}

DraftError DraftError::customIconNotStorable() {
    return {Code::customIconNotStorable,
            "This database's icons are stored in a form Calvento cannot add to without risking the ones already there."};
}

// The message text is left out of the comparison; the code and the four slots decide.
bool DraftError::operator==(const DraftError& other) const {
    return code() == other.code() && id_ == other.id_ && other_ == other.other_ && name_ == other.name_ &&
           index_ == other.index_;
}

// The deep copy lets the caller go on changing its own tree. Original and current start as the
// same object, and successors replace only the current one.
DatabaseDraft::DatabaseDraft(const KPGroup& rootGroup, KPMeta meta, SymmetricKey sessionKey) {
    auto root = rootGroup.deepCopy();
    root->recycleBinUUID = meta.recycleBinUUID;
    originalRoot_ = root;
    currentRoot_ = root;
    // This copy has to come before the next line, which moves from meta.
    currentMeta_ = meta;
    originalMeta_ = std::make_shared<const KPMeta>(std::move(meta));
    sessionKey_ = std::make_shared<const SymmetricKey>(std::move(sessionKey));
}

// The caller must pass a non-null root and leave the tree unmodified afterwards, since the draft
// reads the same group objects.
DatabaseDraft::DatabaseDraft(KPGroupConstPtr rootGroup, KPMeta meta, SymmetricKey sessionKey) {
    if (rootGroup->recycleBinUUID != meta.recycleBinUUID) {
        // Copies the root object alone; its subgroups stay shared with the caller's tree. Writing
        // to the root itself would change a tree others may be reading.
        auto root = std::make_shared<KPGroup>(*rootGroup);
        root->recycleBinUUID = meta.recycleBinUUID;
        rootGroup = std::move(root);
    }
    originalRoot_ = rootGroup;
    currentRoot_ = std::move(rootGroup);
    currentMeta_ = meta;
    originalMeta_ = std::make_shared<const KPMeta>(std::move(meta));
    sessionKey_ = std::make_shared<const SymmetricKey>(std::move(sessionKey));
}

// The handler runs to its end before a successor exists, so an exception from it leaves nothing
// half applied.
DatabaseDraft DatabaseDraft::applying(const EntryEdit& edit, const Environment& env) const {
    Change change = std::visit(
        [&](const auto& data) -> Change {
            using T = std::decay_t<decltype(data)>;
            // A new edit type needs its own branch in this chain, because the final else hands
            // whatever is left to setGroupAutoType.
            if constexpr (std::is_same_v<T, EntryEdit::CreateEntry>) return createEntry(data, env);
            else if constexpr (std::is_same_v<T, EntryEdit::CreateGroup>) return createGroup(data, env);
            else if constexpr (std::is_same_v<T, EntryEdit::UpdateEntry>) return updateEntry(data, env);
            else if constexpr (std::is_same_v<T, EntryEdit::DeleteEntry>) return deleteEntry(data, env);
            else if constexpr (std::is_same_v<T, EntryEdit::DeleteGroup>) return deleteGroup(data, env);
            else if constexpr (std::is_same_v<T, EntryEdit::SetGroupSearchingEnabled>)
                return setGroupSearchingEnabled(data, env);
            else if constexpr (std::is_same_v<T, EntryEdit::SetGroupIcon>) return setGroupIcon(data, env);
            else if constexpr (std::is_same_v<T, EntryEdit::SetEntryIcon>) return setEntryIcon(data, env);
            else if constexpr (std::is_same_v<T, EntryEdit::AddEntryCustomIcon>) return addEntryCustomIcon(data, env);
            else if constexpr (std::is_same_v<T, EntryEdit::UpdateGroup>) return updateGroup(data, env);
            else if constexpr (std::is_same_v<T, EntryEdit::RestoreEntryVersion>)
                return restoreEntryVersion(data, env);
            else if constexpr (std::is_same_v<T, EntryEdit::MoveEntry>) return moveEntry(data, env);
            else if constexpr (std::is_same_v<T, EntryEdit::MoveGroup>) return moveGroup(data, env);
            else return setGroupAutoType(data, env);
        },
        edit.value);

    // The root is always a fresh object here, so setting it touches nothing shared.
    change.root->recycleBinUUID = change.meta.recycleBinUUID;

    DatabaseDraft next;
    // The originals and the key are passed on by pointer, so a chain of drafts shares one of each.
    // The journal is copied, so two successors of one draft keep separate lists.
    next.originalRoot_ = originalRoot_;
    next.originalMeta_ = originalMeta_;
    next.sessionKey_ = sessionKey_;
    next.currentRoot_ = std::move(change.root);
    next.currentMeta_ = std::move(change.meta);
    next.pendingEdits_ = pendingEdits_;
    next.pendingEdits_.push_back(edit);
    return next;
}

DatabaseDraft DatabaseDraft::applying(const EntryEdit& edit) const { return applying(edit, Environment{}); }

KPGroupPtr DatabaseDraft::currentRootGroup() const {
    auto copy = currentRoot_->deepCopy();
    copy->recycleBinUUID = currentMeta_.recycleBinUUID;
    return copy;
}

// MARK: lookups

namespace {

// Depth-first search that keeps path equal to the chain from the start to the group being visited.
// With root R holding A and B, and C inside B, a search for C goes R; R, A; R, B; R, B, C.
bool appendPath(const KPGroup& group, const Uuid& id, std::vector<Uuid>& path) {
    path.push_back(group.id);
    if (group.id == id) return true;
    for (const auto& child : group.groups) {
        if (appendPath(*child, id, path)) return true;
    }
    // Undoes this group's own push, so a failed branch leaves path as it was and the next sibling
    // starts from the right prefix.
    path.pop_back();
    return false;
}

// The subgroup below the group with the identifier, or null.
const KPGroupPtr* findSubgroup(const Uuid& id, const KPGroup& group) {
    // The result points into a parent's list of subgroups, so it is valid only while that tree
    // lives; findGroup copies the shared pointer out at once.
    for (const auto& child : group.groups) {
        if (child->id == id) return &child;
        if (auto found = findSubgroup(id, *child)) return found;
    }
    return nullptr;
}

// Looks at the direct children before going deeper, and does not test the starting group. For a
// group third in B under root R, the result is parent path R, B and index 2.
std::optional<DatabaseDraft::GroupLocation> locateSubgroup(const Uuid& id, const KPGroup& group) {
    for (std::size_t i = 0; i < group.groups.size(); ++i) {
        if (group.groups[i]->id == id) return DatabaseDraft::GroupLocation{{group.id}, i, group.groups[i]};
    }
    for (const auto& child : group.groups) {
        if (auto found = locateSubgroup(id, *child)) {
            // The innermost call knows only the direct parent; each caller on the way back puts
            // its own id in front, which gives root-first order.
            found->parentPath.insert(found->parentPath.begin(), group.id);
            return found;
        }
    }
    return std::nullopt;
}

// The path ends with the group that holds the entry, so it can go straight to rewriteGroup, with
// the index for removingEntry or replacingEntry. The entry in the result is a copy.
std::optional<DatabaseDraft::EntryLocation> locateEntryIn(const Uuid& entryID, const KPGroup& group) {
    for (std::size_t i = 0; i < group.entries.size(); ++i) {
        if (group.entries[i].id == entryID) return DatabaseDraft::EntryLocation{{group.id}, i, group.entries[i]};
    }
    for (const auto& child : group.groups) {
        if (auto found = locateEntryIn(entryID, *child)) {
            found->path.insert(found->path.begin(), group.id);
            return found;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<Uuid>> DatabaseDraft::pathToGroup(const Uuid& id, const KPGroupConstPtr& root) {
    std::vector<Uuid> path;
    if (root && appendPath(*root, id, path)) return path;
    return std::nullopt;
}

KPGroupConstPtr DatabaseDraft::findGroup(const Uuid& id, const KPGroupConstPtr& root) {
    if (!root) return nullptr;
    // The root is tested here because findSubgroup looks only below the group it is given.
    if (root->id == id) return root;
    const KPGroupPtr* found = findSubgroup(id, *root);
    return found ? *found : nullptr;
}

// The root has no parent to report, so asking for its id gives nullopt, the same as an unknown id.
std::optional<DatabaseDraft::GroupLocation> DatabaseDraft::locateGroup(const Uuid& id, const KPGroupConstPtr& root) {
    if (!root) return std::nullopt;
    return locateSubgroup(id, *root);
}

// A group counts as containing itself, which makes this usable as a test for moving a group into
// its own subtree.
bool DatabaseDraft::groupContains(const KPGroup& group, const Uuid& id) {
    if (group.id == id) return true;
    return std::ranges::any_of(group.groups, [&](const KPGroupPtr& child) { return groupContains(*child, id); });
}

// A root with no entries and exactly one subgroup is taken as a mere wrapper, and that subgroup's
// id is returned. With an entry of its own, or with none or several subgroups, the root itself is
// the answer.
Uuid DatabaseDraft::topLevelGroupID(const KPGroup& root) {
    if (root.entries.empty() && root.groups.size() == 1) return root.groups.front()->id;
    return root.id;
}

std::optional<DatabaseDraft::EntryLocation> DatabaseDraft::locateEntry(const Uuid& entryID,
                                                                       const KPGroupConstPtr& group) {
    if (!group) return std::nullopt;
    return locateEntryIn(entryID, *group);
}

// MARK: rewriting

namespace {

// The path starts with this group's own id and loses one id per level. For R, B, C the transform
// runs on C, then B is copied around the new C and R around the new B; their other children stay
// shared.
KPGroupPtr rewriteFrom(const KPGroup& group, std::span<const Uuid> path, const Uuid& target,
                       const DatabaseDraft::Transform& transform) {
    if (path.empty()) throw DraftError::groupNotFound(group.id);
    if (path.front() != group.id) throw DraftError::groupNotFound(target);
    if (path.size() == 1) return transform(group);
    auto child = std::ranges::find_if(group.groups, [&](const KPGroupPtr& g) { return g->id == path[1]; });
    // A path taken from another version of the tree may name a step that is gone. Throwing here
    // discards the work before any draft has seen it.
    if (child == group.groups.end()) throw DraftError::groupNotFound(target);
    auto rewritten = rewriteFrom(**child, path.subspan(1), target, transform);
    auto replaced = group.replacingChild(rewritten);
    if (!replaced) throw DraftError::groupNotFound(target);
    return replaced;
}

}  // namespace

KPGroupPtr DatabaseDraft::rewriteGroup(const KPGroupConstPtr& root, const std::vector<Uuid>& path,
                                       const Transform& transform) {
    // Errors name the group the caller was after, whichever step of the path failed. The root must
    // not be null, as it is dereferenced even for an empty path.
    const Uuid target = path.empty() ? root->id : path.back();
    return rewriteFrom(*root, path, target, transform);
}

// An absent argument keeps the source's value. That differs from an empty list, which leaves the
// copy with no entries or no subgroups.
KPGroupPtr DatabaseDraft::copyGroup(const KPGroup& group, std::optional<KPEntryList> entries,
                                    std::optional<std::vector<KPGroupPtr>> groups,
                                    const RecycleBinUUIDOverride& recycleBin, std::optional<Date> locationChanged) {
    auto copy = std::make_shared<KPGroup>(group);  // shallow: entries and subgroups stay shared
    if (entries) copy->entries = std::move(*entries);
    if (groups) copy->groups = std::move(*groups);
    // The separate flag lets a caller clear the identifier: keepsSource false with no new value
    // sets it to nothing.
    if (!recycleBin.keepsSource) copy->recycleBinUUID = recycleBin.newValue;
    if (locationChanged) copy->locationChanged = locationChanged;
    return copy;
}

// The lambda owns its entry, so the transform can outlive the caller's variables. Time stamps are
// not touched and must be set on the entry beforehand.
DatabaseDraft::Transform DatabaseDraft::appendingEntry(KPEntry entry) {
    return [entry = std::move(entry)](const KPGroup& group) {
        auto entries = group.entries;
        entries.push_back(entry);
        return copyGroup(group, std::move(entries), std::nullopt, RecycleBinUUIDOverride::keep(), std::nullopt);
    };
}

DatabaseDraft::Transform DatabaseDraft::removingEntry(std::size_t index) {
    return [index](const KPGroup& group) {
        auto entries = group.entries;
        // An index past the end removes nothing and still yields a copy, without an error. An
        // in-range index from an older tree would take out a different entry, so take it from the
        // tree being rewritten.
        if (index < entries.size()) entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
        return copyGroup(group, std::move(entries), std::nullopt, RecycleBinUUIDOverride::keep(), std::nullopt);
    };
}

// Puts the new entry at the old one's position, so the order of the list is kept.
DatabaseDraft::Transform DatabaseDraft::replacingEntry(std::size_t index, KPEntry entry) {
    return [index, entry = std::move(entry)](const KPGroup& group) {
        auto entries = group.entries;
        if (index < entries.size()) entries.replace(index, entry);
        return copyGroup(group, std::move(entries), std::nullopt, RecycleBinUUIDOverride::keep(), std::nullopt);
    };
}

// The child is shared, not copied, so it must not be modified once handed over. Sibling names are
// not compared here.
DatabaseDraft::Transform DatabaseDraft::appendingGroup(KPGroupPtr child) {
    return [child = std::move(child)](const KPGroup& group) {
        auto groups = group.groups;
        groups.push_back(child);
        return copyGroup(group, std::nullopt, std::move(groups), RecycleBinUUIDOverride::keep(), std::nullopt);
    };
}

DatabaseDraft::Transform DatabaseDraft::removingGroup(std::size_t index) {
    return [index](const KPGroup& group) {
        auto groups = group.groups;
        if (index < groups.size()) groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(index));
        return copyGroup(group, std::nullopt, std::move(groups), RecycleBinUUIDOverride::keep(), std::nullopt);
    };
}

// Compares names with the siblings found when the rewrite reaches the group. The child is not
// exempt from its own check: if it is still in this group it clashes with itself, so remove it
// from its old place first.
DatabaseDraft::Transform DatabaseDraft::appendingGroupCheckingName(KPGroupPtr child) {
    return [child = std::move(child)](const KPGroup& group) {
        for (const auto& sibling : group.groups) {
            if (sameGroupName(sibling->name, child->name)) throw DraftError::duplicateGroupName(group.id, child->name);
        }
        auto groups = group.groups;
        groups.push_back(child);
        return copyGroup(group, std::nullopt, std::move(groups), RecycleBinUUIDOverride::keep(), std::nullopt);
    };
}

bool DatabaseDraft::sameGroupName(std::string_view a, std::string_view b) {
    // A fixed locale: no Turkish dotless-i or other language rules in a name test.
    return unicode::searchFolded(a, "und") == unicode::searchFolded(b, "und");
}

// MARK: recycle bin

std::optional<Uuid> DatabaseDraft::recycleBinID(const KPGroup& root, const KPMeta& meta) {
    // The root's field is only a fallback for metadata that names no bin.
    return meta.recycleBinUUID ? meta.recycleBinUUID : root.recycleBinUUID;
}

// Expects a non-null root. An identifier that is not in the tree counts as unprotected unless it
// is the recorded bin's.
bool DatabaseDraft::isProtectedGroup(const Uuid& groupID, const KPGroupConstPtr& root, const KPMeta& meta) {
    if (groupID == root->id) return true;
    if (groupID == topLevelGroupID(*root)) return true;
    auto binID = recycleBinID(*root, meta);
    if (!binID) return false;
    if (groupID == *binID) return true;
    auto group = findGroup(groupID, root);
    // Groups above the bin are protected too, since removing one would take the bin along. With
    // the bin inside A, A is protected and its sibling B is not.
    return group && groupContains(*group, *binID);
}

// Has three outcomes: no recorded bin gives a fresh identifier, a recorded bin found in the tree
// gives its path, and one recorded but absent from the tree is to be made again under the recorded
// identifier.
DatabaseDraft::RecycleBinTarget DatabaseDraft::recycleBinTarget(const KPGroupConstPtr& root, const KPMeta& meta,
                                                                const Environment& env) {
    auto binID = recycleBinID(*root, meta);
    if (!binID) return {{}, env.newID()};
    if (auto path = pathToGroup(*binID, root)) return {std::move(*path), *binID};
    return {{}, *binID};
}

// Either entry or group may be null. The entry is copied into the bin, while the group is shared.
KPGroupPtr DatabaseDraft::makeRecycleBin(const Uuid& id, const KPEntry* entry, KPGroupPtr group, Date time) {
    auto bin = KPGroup::make(id, std::string(recycleBinName));
    bin->iconID = 43;
    bin->isExpanded = true;
    if (entry) bin->entries.push_back(*entry);
    if (group) bin->groups.push_back(std::move(group));
    bin->creationTime = time;
    bin->lastModificationTime = time;
    bin->locationChanged = time;
    return bin;
}

// Only lists the records; removing the group is a separate step. A group with two entries and one
// empty subgroup gives four: the group, its two entries, then the subgroup, all with the same
// time.
std::vector<KPDeletedObject> DatabaseDraft::deletionRecords(const KPGroup& group, Date time) {
    std::vector<KPDeletedObject> records{{group.id, time}};
    for (const auto& entry : group.entries) records.push_back({entry.id, time});
    for (const auto& child : group.groups) {
        auto below = deletionRecords(*child, time);
        records.insert(records.end(), below.begin(), below.end());
    }
    return records;
}

bool DatabaseDraft::entryLiesInRecycleBin(const Uuid& entryID, const KPGroupConstPtr& root, const KPMeta& meta) {
    auto binID = recycleBinID(*root, meta);
    auto location = locateEntry(entryID, root);
    // The location's path holds each group from the root down to the entry's own, so finding the
    // bin's id in it covers any depth. No bin or no such entry gives false.
    return binID && location && std::ranges::find(location->path, *binID) != location->path.end();
}

// Expects root with the item already taken out, and either an entry or a group. An existing bin
// receives the entry if there is one, and the group otherwise.
DatabaseDraft::Change DatabaseDraft::sendingToRecycleBin(const KPGroupConstPtr& root, std::optional<KPEntry> entry,
                                                         KPGroupConstPtr removed, const Environment& env) const {
    // The clock is read once, so the moved item and a newly made bin carry the same time.
    const Date now = env.now();
    if (entry) entry->locationChanged = now;
    KPGroupPtr group;
    // The removed group still belongs to earlier trees, so the new location time goes on a shallow
    // copy.
    if (removed) group = copyGroup(*removed, std::nullopt, std::nullopt, RecycleBinUUIDOverride::keep(), now);

    // Starts from the draft's own current metadata; changes a caller has made to a separate copy
    // are not carried over.
    KPMeta meta = currentMeta_;
    auto target = recycleBinTarget(root, meta, env);
    if (target.exists()) {
        auto transform = entry ? appendingEntry(std::move(*entry)) : appendingGroup(std::move(group));
        return {rewriteGroup(root, target.existingPath, transform), std::move(meta)};
    }
    auto bin = makeRecycleBin(target.createID, entry ? &*entry : nullptr, std::move(group), now);
    std::vector<Uuid> parentPath{root->id};
    // A new bin goes into the root's first subgroup, or directly into the root when it has none.
    // With subgroups A and B the path is root, A.
    if (!root->groups.empty()) parentPath.push_back(root->groups.front()->id);
    auto withBin = rewriteGroup(root, parentPath, appendingGroup(bin));
    auto newRoot = copyGroup(*withBin, std::nullopt, std::nullopt, RecycleBinUUIDOverride::value(bin->id), std::nullopt);
    // The metadata must get the identifier as well as the root: applying copies the metadata's
    // value over the root's, so a newly generated id set on the root alone would be overwritten.
    meta.recycleBinUUID = bin->id;
    meta.hasRecycleBinUUIDElement = true;
    return {std::move(newRoot), std::move(meta)};
}

}  // namespace tessaly
