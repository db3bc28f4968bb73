/*
 * Merges a remote database into a deep copy of the local tree and counts what changed. merge first
 * asks blockers whether the attachment pools allow it, then runs an Engine. The engine indexes the
 * local tree by identifier, merges groups, then entries, then deleted objects, then metadata;
 * later steps find their targets through the maps that earlier ones fill, so the order matters.
 * For an item on both sides the later time wins, compared in whole seconds, and an entry's losing
 * contents are offered to its history. A protected value that cannot be opened ends the merge with
 * MergeError.
 */
#include "Tessaly/editing/KDBXMerger.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "Tessaly/editing/EntryHistory.hpp"
#include "Tessaly/editing/TextEquality.hpp"
#include "Tessaly/model/Hashing.hpp"
#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly::KDBXMerger {
namespace {

// An absent date stays absent, so two undated items compare equal and an undated one never matches
// a dated one.
std::optional<std::int64_t> secondOf(const std::optional<Date>& date) {
    if (!date) return std::nullopt;
    return wholeSecond(*date);
}

// Present and either the other is absent or this one is later to the second.
bool laterToTheSecond(const std::optional<Date>& a, const std::optional<Date>& b) {
    if (!a) return false;
    // Times 100.2 and 100.9 both fall in second 100, so neither is later and callers keep the
    // local side.
    return !b || wholeSecond(*a) > wholeSecond(*b);
}

using textEquality::sameFields;
using textEquality::sameKeySets;
using textEquality::sameText;

// An absent value equals only another absent one, not an empty one. The sizes are compared first,
// so constantTimeEquals gets inputs of equal length.
bool sameBytes(const std::optional<SecureBytes>& a, const std::optional<SecureBytes>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->size() == b->size() && constantTimeEquals(*a, *b));
}

// Auto-Type settings as they act: none stands for the defaults, and an empty sequence for none.
bool sameAutoTypeSettings(const std::optional<KPAutoType>& a, const std::optional<KPAutoType>& b) {
    static const KPAutoType defaults;
    const KPAutoType& x = a ? *a : defaults;
    const KPAutoType& y = b ? *b : defaults;
    const auto sequence = [](const KPAutoType& settings) {
        return settings.defaultSequence ? std::string_view(*settings.defaultSequence) : std::string_view();
    };
    return x.enabled == y.enabled && x.dataTransferObfuscation == y.dataTransferObfuscation &&
           sequence(x) == sequence(y) && x.associations == y.associations;
}

}  // namespace

MergeError::MergeError() : TypedError(MergeErrorCode::protectedValueUnreadable, "A protected value could not be opened.") {}

std::int64_t wholeSecond(Date date) {
    // Rounds down, where a bare cast would round towards zero: -0.5 gives -1, not 0, so times just
    // before and just after the reference date fall in different seconds.
    return static_cast<std::int64_t>(std::floor(date.secondsSinceReferenceDate));
}

// Leaves out danglingIconReferences and the lists of entry identifiers; the lists name entries
// that the counters already cover.
std::int64_t Summary::combinedChanges() const {
    return entriesAdded + entriesUpdated + entriesMoved + groupsAdded + groupsUpdated + groupsMoved +
           historyItemsAdded + deletionsApplied + tombstonesDropped + tombstonesAdded + customIconsSpliced;
}

bool usesAttachments(const KPGroup& group) {
    for (const auto& entry : group.entries) {
        if (!entry.attachments.empty()) return true;
        // Old versions count too: an attachment that survives only in the history still blocks the
        // merge of differing pools.
        for (const auto& version : entry.history) {
            if (!version.attachments.empty()) return true;
        }
    }
    return std::ranges::any_of(group.groups, [](const KPGroupPtr& child) { return usesAttachments(*child); });
}

std::vector<Blocker> blockers(const Side& local, const Side& remote) {
    // With equal pools attachments are no obstacle. Differing pools matter only when an entry or
    // old version on either side has an attachment.
    if (local.binaryPoolFields == remote.binaryPoolFields) return {};
    if (usesAttachments(*local.rootGroup) || usesAttachments(*remote.rootGroup)) {
        return {Blocker::attachmentPoolDivergence};
    }
    return {};
}

Outcome merge(const Side& local, const Side& remote, const SymmetricKey& sessionKey) {
    // Returns before the engine exists, so a blocked merge copies no tree and opens no value.
    if (auto found = blockers(local, remote); !found.empty()) return {std::move(found)};
    Engine engine(local, remote, sessionKey);
    return {engine.run()};
}

Engine::Engine(const Side& local, const Side& remote, const SymmetricKey& sessionKey)
    : local_(local), remote_(remote), sessionKey_(sessionKey), root_(local.rootGroup->deepCopy()), meta_(local.meta) {}

// Groups precede entries so that an entry from a newly added remote group finds that group in
// groupsByID_ instead of falling back to the root.
Merged Engine::run() {
    index(root_, nullptr);
    mergeGroups(remote_.rootGroup, nullptr);
    mergeEntries(*remote_.rootGroup);
    // The index holds list positions that only the entry step keeps right, so it must not outlive
    // that step.
    entryIndexByGroup_.clear();
    mergeDeletedObjects();
    mergeMetadata();
    // The root carries its own copy of this identifier, taken after the metadata step so that the
    // two agree.
    root_->recycleBinUUID = meta_.recycleBinUUID;
    return {root_, meta_, summary_};
}

// MARK: index and groups

void Engine::index(const KPGroupPtr& group, const KPGroupPtr& parent) {
    groupsByID_[group->id] = group;
    if (parent) parentByGroupID_[group->id] = parent;
    for (const auto& entry : group->entries) entryOwnerByID_.try_emplace(entry.id, group);
    for (const auto& child : group->groups) index(child, group);
}

// The two roots count as the same group even when their identifiers differ. An unknown parent also
// leads to the local root, so nothing is left without a place.
KPGroupPtr Engine::resolveLocalParent(const Uuid& remoteParentID) const {
    if (remoteParentID == remote_.rootGroup->id) return root_;
    auto found = groupsByID_.find(remoteParentID);
    return found != groupsByID_.end() ? found->second : root_;
}

// Handles a parent before its children, so a group added here can receive its own subgroups in the
// same walk. The remote root has no parent and is not merged as a group itself.
void Engine::mergeGroups(const KPGroupPtr& remoteGroup, const KPGroup* remoteParent) {
    if (remoteParent) mergeGroup(remoteGroup, remoteParent->id);
    for (const auto& child : remoteGroup->groups) mergeGroups(child, remoteGroup.get());
}

// Contents and place are decided apart, by lastModificationTime and locationChanged: a group
// renamed remotely and moved locally can keep both changes.
void Engine::mergeGroup(const KPGroupPtr& remoteGroup, const Uuid& remoteParentID) {
    auto receiving = resolveLocalParent(remoteParentID);
    auto found = groupsByID_.find(remoteGroup->id);
    if (found == groupsByID_.end()) {
        auto graft = std::make_shared<KPGroup>(*remoteGroup);
        // The copy still lists the remote group's entries and subgroups. They are emptied because
        // each comes in through its own call, and would otherwise appear twice.
        graft->entries.clear();
        graft->groups.clear();
        receiving->groups.push_back(graft);
        groupsByID_[graft->id] = graft;
        parentByGroupID_[graft->id] = receiving;
        if (graft->customIconUUID) remoteIconReferences_.insert(*graft->customIconUUID);
        graftedGroupIDs_.insert(graft->id);
        ++summary_.groupsAdded;
        return;
    }

    auto localGroup = found->second;
    if (laterToTheSecond(remoteGroup->lastModificationTime, localGroup->lastModificationTime)) {
        applyGroupFields(*remoteGroup, *localGroup);
        ++summary_.groupsUpdated;
    }
    if (!laterToTheSecond(remoteGroup->locationChanged, localGroup->locationChanged)) return;
    // Taken over even when one of the checks below keeps the group where it is.
    localGroup->locationChanged = remoteGroup->locationChanged;
    auto parent = parentByGroupID_.find(localGroup->id);
    if (parent == parentByGroupID_.end()) return;
    if (parent->second == receiving) return;
    // Moving a group below itself would cut the loop off from the root. If B still lies inside A
    // locally and the remote side has A under B, A stays where it is.
    if (isSameOrAncestor(receiving, localGroup)) return;
    // parent points into the map and still names the old parent here, so the removal must come
    // before the record is overwritten.
    std::erase(parent->second->groups, localGroup);
    receiving->groups.push_back(localGroup);
    parent->second = receiving;
    ++summary_.groupsMoved;
}

// Leaves the identifier, entries, subgroups and locationChanged alone: the first three belong to
// the local tree, and mergeGroup decides the last one.
void Engine::applyGroupFields(const KPGroup& remote, KPGroup& local) {
    local.name = remote.name;
    local.notes = remote.notes;
    local.hasNotesElement = remote.hasNotesElement;
    local.iconID = remote.iconID;
    local.customIconUUID = remote.customIconUUID;
    local.tags = remote.tags;
    local.hasTagsElement = remote.hasTagsElement;
    local.isExpanded = remote.isExpanded;
    local.defaultAutoTypeSequence = remote.defaultAutoTypeSequence;
    local.autoTypeEnabled = remote.autoTypeEnabled;
    local.searchingEnabled = remote.searchingEnabled;
    local.creationTime = remote.creationTime;
    local.lastModificationTime = remote.lastModificationTime;
    local.unknownXML = remote.unknownXML;
    if (remote.customIconUUID) remoteIconReferences_.insert(*remote.customIconUUID);
}

// Tells whether candidate is the group itself or lies above it, by climbing from group through the
// parent records.
bool Engine::isSameOrAncestor(const KPGroupPtr& group, const KPGroupPtr& candidate) const {
    if (group == candidate) return true;
    // Bounded by the number of groups, so a tree with a repeated identifier cannot loop.
    Uuid current = group->id;
    for (std::size_t steps = 0; steps <= parentByGroupID_.size(); ++steps) {
        auto parent = parentByGroupID_.find(current);
        if (parent == parentByGroupID_.end()) return false;
        if (parent->second == candidate) return true;
        current = parent->second->id;
    }
    return false;
}

// MARK: entries

void Engine::mergeEntries(const KPGroup& remoteGroup) {
    for (std::size_t i = 0; i < remoteGroup.entries.size(); ++i) mergeEntry(remoteGroup.entries.shared(i), remoteGroup.id);
    for (const auto& child : remoteGroup.groups) mergeEntries(*child);
}

// An unknown entry is added as it stands. A known one gets the newer contents and a joined
// history, then stays or moves by its locationChanged.
void Engine::mergeEntry(const KPEntryConstPtr& remoteEntry, const Uuid& remoteGroupID) {
    const KPEntry& remote = *remoteEntry;
    auto receiving = resolveLocalParent(remoteGroupID);
    auto ownerIt = entryOwnerByID_.find(remote.id);
    KPGroupPtr owner = ownerIt != entryOwnerByID_.end() ? ownerIt->second : nullptr;
    // The default iterator is never read: the next test stops at the missing owner.
    auto position = owner ? findEntry(*owner, remote.id) : KPEntryList::const_iterator{};
    if (!owner || position == owner->entries.end()) {
        receiving->entries.push_back(remoteEntry);
        // Appending leaves the other positions valid, so an existing table needs just this one
        // more. Without a table nothing is due, since findEntry builds it from the full list.
        if (auto table = entryIndexByGroup_.find(receiving.get()); table != entryIndexByGroup_.end())
            table->second.try_emplace(remote.id, receiving->entries.size() - 1);
        entryOwnerByID_[remote.id] = receiving;
        if (remote.customIconUUID) remoteIconReferences_.insert(*remote.customIconUUID);
        graftedEntryIDs_.insert(remote.id);
        ++summary_.entriesAdded;
        summary_.addedEntryIDs.push_back(remote.id);
        return;
    }

    const KPEntryConstPtr localEntry = position.shared();  // held: the list may drop it below
    const KPEntry& local = *localEntry;
    // Both flags are false when the times share a second; the local contents then stay and
    // mergeHistory takes no snapshot.
    const bool remoteNewer = laterToTheSecond(remote.lastModificationTime, local.lastModificationTime);
    const bool localNewer = laterToTheSecond(local.lastModificationTime, remote.lastModificationTime);
    const bool sameContent = contentEquals(local, remote);

    KPEntry merged = remoteNewer ? remote : local;
    merged.id = local.id;
    std::int64_t historyAdded = 0;
    merged.history = mergeHistory(local, remote, remoteNewer, localNewer, sameContent, historyAdded);
    if (remoteNewer) {
        if (merged.customIconUUID) remoteIconReferences_.insert(*merged.customIconUUID);
        // The newer remote version is taken even when its contents are equal, which carries its
        // times over, but that does not count as an update.
        if (!sameContent) {
            ++summary_.entriesUpdated;
            summary_.updatedEntryIDs.push_back(local.id);
        }
    }
    summary_.historyItemsAdded += historyAdded;

    if (!remote.locationChanged || !laterToTheSecond(remote.locationChanged, local.locationChanged)) {
        // merged may be a copy of the remote entry, so the local time has to be put back.
        merged.locationChanged = local.locationChanged;
        owner->entries.replace(position, std::move(merged));
        return;
    }
    merged.locationChanged = remote.locationChanged;
    if (receiving == owner) {
        owner->entries.replace(position, std::move(merged));
        return;
    }
    owner->entries.erase(position);
    // The erase shifts the positions behind it, so the old group's table is dropped and findEntry
    // rebuilds it on the next search.
    entryIndexByGroup_.erase(owner.get());
    receiving->entries.push_back(std::move(merged));
    if (auto table = entryIndexByGroup_.find(receiving.get()); table != entryIndexByGroup_.end())
        table->second.try_emplace(local.id, receiving->entries.size() - 1);
    // Without this a second remote entry with the same identifier would be looked for in the old
    // group.
    entryOwnerByID_[local.id] = receiving;
    ++summary_.entriesMoved;
    summary_.movedEntryIDs.push_back(local.id);
}

// Builds a group's table on the first search and reuses it afterwards, so many entries in one
// group do not each cause a scan. mergeEntry must keep the positions right when it appends or
// erases.
KPEntryList::const_iterator Engine::findEntry(const KPGroup& group, const Uuid& id) {
    auto [slot, made] = entryIndexByGroup_.try_emplace(&group);
    auto& table = slot->second;
    if (made) {
        table.reserve(group.entries.size());
        // The first of repeated identifiers wins, as a search from the front would find it.
        for (std::size_t i = 0; i < group.entries.size(); ++i) table.try_emplace(group.entries[i].id, i);
    }
    auto found = table.find(id);
    if (found == table.end()) return group.entries.end();
    return group.entries.begin() + static_cast<std::ptrdiff_t>(found->second);
}

// A missing value opens as empty bytes, so no password and an empty password compare equal.
SecureBytes Engine::openPassword(const EncryptedValue& value) const {
    if (!value.hasValue()) return {};
    try {
        return value.open(sessionKey_);
    } catch (const Error&) {
        throw MergeError();
    }
}

// Unlike openPassword, keeps an absent value apart from an empty one.
std::optional<SecureBytes> Engine::openProtected(const std::optional<EncryptedValue>& value) const {
    if (!value) return std::nullopt;
    return openPassword(*value);
}

bool Engine::totpEquals(const HeapOptional<TOTPConfig>& a, const HeapOptional<TOTPConfig>& b) const {
    if (!a || !b) return !a && !b;
    if (a->period != b->period || a->digits != b->digits || a->algorithm != b->algorithm) return false;
    // Each side sealed its query on its own: the texts compare.
    const auto& x = a->keeOTPSource;
    const auto& y = b->keeOTPSource;
    if (x.has_value() != y.has_value()) return false;
    if (x && (x->fieldName != y->fieldName || !sameBytes(openPassword(x->rawQuery), openPassword(y->rawQuery)))) {
        return false;
    }
    if (!sameBytes(openPassword(a->secret), openPassword(b->secret))) return false;
    return sameBytes(openProtected(a->decodedSecret), openProtected(b->decodedSecret));
}

bool Engine::sameSealedText(const HeapOptional<EncryptedValue>& a, const HeapOptional<EncryptedValue>& b) const {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    // Both buffers must live to the end of the function, because the views made below point into
    // them.
    const SecureBytes x = openPassword(*a), y = openPassword(*b);
    const auto text = [](const SecureBytes& bytes) {
        return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    return sameText(text(x), text(y));
}

// An absent map equals an empty one. With equal sizes and unique names, finding every field of one
// in the other is enough.
bool Engine::sameSealedFields(const HeapOptional<SealedFieldMap>& a, const HeapOptional<SealedFieldMap>& b) const {
    static const SealedFieldMap none;
    const SealedFieldMap& x = a ? *a : none;
    const SealedFieldMap& y = b ? *b : none;
    return x.size() == y.size() && std::ranges::all_of(x, [&](const auto& field) {
               auto other = y.find(field.first);
               return other != y.end() && sameSealedText(field.second, other->second);
           });
}

// Ignores the history and the creation, modification and location times, so an entry that was
// saved again without a change still counts as equal. Throws MergeError if a value it has to
// compare does not open.
bool Engine::contentEquals(const KPEntry& a, const KPEntry& b, Comparison comparison) const {
    // KeePassXC saves every version with an expiry time, colours, Auto-Type settings and an empty
    // tags element where it had none, and stamps and reorders its custom data on every save.
    const bool exact = comparison == Comparison::content;
    auto sameSecond = [](const std::optional<Date>& x, const std::optional<Date>& y) {
        return secondOf(x) == secondOf(y);
    };
    // Plain text comes first: a difference here returns before any sealed value is opened.
    if (!sameText(a.title, b.title) || !sameText(a.username, b.username) || !sameText(a.url, b.url) ||
        !sameText(a.notes, b.notes)) {
        return false;
    }
    if (a.iconID != b.iconID || a.customIconUUID != b.customIconUUID) return false;
    if (!std::ranges::equal(a.tags, b.tags, [](const auto& x, const auto& y) { return sameText(x, y); })) return false;
    if (exact && a.hasTagsElement != b.hasTagsElement) return false;
    if (!sameFields(a.customFields, b.customFields)) return false;
    if (!sameSealedFields(a.sealedCustomFields, b.sealedCustomFields)) return false;
    if (!sameSealedText(a.otpURL, b.otpURL)) return false;
    if (a.expires != b.expires) return false;
    // When rewrites are ignored, an expiry time counts only if the entry expires.
    if ((exact || a.expires) && !sameSecond(a.expiryTime, b.expiryTime)) return false;
    if (!sameKeySets(a.protectedStringKeys, b.protectedStringKeys)) return false;
    if (a.attachments != b.attachments) return false;
    if (exact) {
        if (a.autoType != b.autoType || a.unknownXML != b.unknownXML) return false;
    } else if (!sameAutoTypeSettings(a.autoType, b.autoType)) {
        return false;
    }
    if (!sameBytes(openPassword(a.password), openPassword(b.password))) return false;
    if (!sameBytes(openProtected(a.passkeyPrivateKey), openProtected(b.passkeyPrivateKey))) return false;
    return totpEquals(a.totpConfig, b.totpConfig);
}

// Joins both histories, adds the losing side's current contents and applies the history limits.
// addedCount reports the versions from the remote history or the snapshot that are still there
// afterwards.
std::vector<KPEntry> Engine::mergeHistory(const KPEntry& local, const KPEntry& remote, bool remoteNewer,
                                          bool localNewer, bool sameContent, std::int64_t& addedCount) const {
    addedCount = 0;
    // Versions by their second; two edits within one second are two versions all the same, so
    // a second already held only hides a version of the same content. A peer's rewrite of a
    // version is that version: the one held first, the local one, stays.
    std::multimap<OptionalSecond, const KPEntry*> held;
    for (const auto& version : local.history) held.emplace(secondOf(version.lastModificationTime), &version);
    auto isHeld = [&](const KPEntry& version) {
        auto [first, last] = held.equal_range(secondOf(version.lastModificationTime));
        return std::any_of(first, last, [&](const auto& slot) {
            return contentEquals(*slot.second, version, Comparison::ignoringRewrites);
        });
    };

    std::vector<KPEntry> added;
    // held stores pointers into this vector, so it must not reallocate while the loop adds to it.
    added.reserve(remote.history.size() + 1);
    for (const auto& version : remote.history) {
        if (isHeld(version)) continue;
        added.push_back(EntryHistory::version(version));
        // Registering the added version also catches duplicates within the remote history itself.
        held.emplace(secondOf(version.lastModificationTime), &added.back());
    }

    if (!sameContent && (remoteNewer || localNewer)) {
        // The snapshot is the side that lost, so its contents are not dropped silently when the
        // other side replaces them.
        KPEntry snapshot = EntryHistory::version(remoteNewer ? local : remote);
        auto matches = [&](const KPEntry& version) { return contentEquals(version, snapshot); };
        // isHeld looks only at versions of the same second but forgives rewrites; the other two
        // checks want exactly equal contents at any time.
        if (!isHeld(snapshot) && std::ranges::none_of(local.history, matches) && std::ranges::none_of(added, matches)) {
            added.push_back(std::move(snapshot));
        }
    }
    // With nothing to add, the local history comes back untouched, without the limits being
    // applied.
    if (added.empty()) return local.history;

    std::vector<KPEntry> combined;
    combined.reserve(local.history.size() + added.size());
    for (const auto& version : local.history) combined.push_back(EntryHistory::version(version));
    // Positions from here on are additions: with 3 local versions and 2 added, positions 3 and 4
    // are new. isNew carries that mark through the sort.
    const std::size_t firstAdded = combined.size();
    std::ranges::move(added, std::back_inserter(combined));
    std::vector<std::size_t> order(combined.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Undated versions first, then oldest first; std::nullopt orders before any second.
    std::ranges::stable_sort(order, [&](std::size_t x, std::size_t y) {
        return secondOf(combined[x].lastModificationTime) < secondOf(combined[y].lastModificationTime);
    });
    std::vector<KPEntry> sorted;
    std::vector<bool> isNew;
    sorted.reserve(order.size());
    for (std::size_t position : order) {
        sorted.push_back(std::move(combined[position]));
        isNew.push_back(position >= firstAdded);
    }
    // The metadata step has not run yet, so the limits are the local ones.
    auto kept = EntryHistory::keptIndices(sorted, meta_, sessionKey_);
    std::vector<KPEntry> result;
    result.reserve(kept.size());
    for (std::size_t position : kept) {
        // Counts only what survives: with a limit of 10, 9 local versions and 3 added ones, the 2
        // oldest drop out; if both were added ones, the count is 1.
        if (isNew[position]) ++addedCount;
        result.push_back(std::move(sorted[position]));
    }
    return result;
}

}  // namespace tessaly::KDBXMerger

// Covers danglingIconReferences and the identifier lists as well, which combinedChanges leaves
// out. Equal summaries must hash alike, so a field that equality ignores must not be added here.
std::size_t std::hash<tessaly::KDBXMerger::Summary>::operator()(const tessaly::KDBXMerger::Summary& s) const noexcept {
    return tessaly::hashOf(s.entriesAdded, s.entriesUpdated, s.entriesMoved, s.groupsAdded, s.groupsUpdated,
                           s.groupsMoved, s.historyItemsAdded, s.deletionsApplied, s.tombstonesDropped,
                           s.tombstonesAdded, s.customIconsSpliced, s.danglingIconReferences, s.addedEntryIDs,
                           s.updatedEntryIDs, s.movedEntryIDs, s.deletedEntryIDs);
}
