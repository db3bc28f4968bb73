// What the views ask of the session: single facts about entries and groups, and the lists of
// the move, merge and history pickers. Lookups read the tables; only where a table lacks
// the fact do they walk the indexed tree (never a copy of it).

#include <algorithm>

#include "Tessaly/model/FieldReferenceResolver.hpp"
#include "Tessaly/model/SearchQuery.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/session/DatabaseViewModel.hpp"
#include "Tessaly/session/EntrySort.hpp"
#include "Tessaly/sync/LocalDatabaseSaver.hpp"

namespace tessaly {

// Answers the views' questions about entries, groups, tags, usernames and attachments. Most
// answers start at the tables in indexes_, and a walk through the tree they index supplies
// parents, picker rows and inherited settings. An unknown ID gives an empty answer, so views may
// ask about something just deleted. The resolver for field references is built on first use and
// shared by later lookups. Attachment bytes are the exception to answering at once: they are
// copied on a worker and delivered on the main queue, if the session has not been locked since.
const KPGroup* DatabaseViewModel::topLevelGroup() const {
    auto id = topLevelGroupID();
    return id ? group(*id) : nullptr;
}

// Lists the groups as the tree shows them, each parent before its children, with the depth for
// indenting: 0 for the top group, 1 for its children. The row of the current parent is marked, not
// left out.
std::vector<DatabaseViewModel::MoveDestinationOption> DatabaseViewModel::moveDestinations(
    std::optional<Uuid> excluded, std::optional<Uuid> currentParent) const {
    std::vector<MoveDestinationOption> rows;
    const KPGroup* top = topLevelGroup();
    if (!top) return rows;
    const auto& bin = indexes_.recycleBinID();
    auto walk = [&](auto&& self, const KPGroup& group, int depth) -> void {
        // Returning before the loop leaves out the whole branch. That keeps a group from being
        // moved into itself or its own descendants, and keeps the recycle bin's groups off the
        // list.
        if (group.id == bin || group.id == excluded) return;
        rows.push_back({group.id, group.name, depth, currentParent == group.id});
        for (const auto& child : group.groups) self(self, *child, depth + 1);
    };
    walk(walk, *top, 0);
    return rows;
}

std::vector<DatabaseViewModel::MoveDestinationOption> DatabaseViewModel::entryMoveDestinations(
    const Uuid& entryID) const {
    auto parent = indexes_.entryParentGroupIDs.find(entryID);
    // Both are required: the entry itself and a known parent, since the parent is what marks the
    // current row.
    if (!entry(entryID) || parent == indexes_.entryParentGroupIDs.end()) return {};
    return moveDestinations(std::nullopt, parent->second);
}

namespace {
// Looks through the direct children before going deeper and returns the group that holds the
// match. The starting group is not compared, so asking for the root's own ID gives null.
const KPGroup* findParent(const KPGroup& group, const Uuid& id) {
    for (const auto& child : group.groups)
        if (child && child->id == id) return &group;
    for (const auto& child : group.groups) {
        if (!child) continue;
        if (const KPGroup* found = findParent(*child, id)) return found;
    }
    return nullptr;
}
}  // namespace

const KPGroup* DatabaseViewModel::parentOfGroup(const Uuid& groupID) const {
    const auto& root = indexes_.root();
    return root ? findParent(*root, groupID) : nullptr;
}

std::vector<DatabaseViewModel::MoveDestinationOption> DatabaseViewModel::groupMoveDestinations(
    const Uuid& groupID) const {
    if (!group(groupID)) return {};
    std::optional<Uuid> parent;
    // The root has no parent, so in that case no row is marked as current.
    if (const KPGroup* found = parentOfGroup(groupID)) parent = found->id;
    return moveDestinations(groupID, parent);
}

std::vector<DatabaseViewModel::MergeTargetOption> DatabaseViewModel::mergeTargetOptions(
    const Uuid& sourceEntryID) const {
    std::vector<MergeTargetOption> rows;
    const KPGroup* top = topLevelGroup();
    if (!top) return rows;
    const auto& bin = indexes_.recycleBinID();
    auto walk = [&](auto&& self, const KPGroup& group, const std::string& path) -> void {
        if (group.id == bin) return;
        for (const auto& entry : group.entries) {
            if (entry.id != sourceEntryID) rows.push_back({entry.id, entry.title, entry.username, path});
        }
        for (const auto& child : group.groups) self(self, *child, path + " \u203A " + child->name);
    };
    walk(walk, *top, top->name);
    return rows;
}

std::vector<DatabaseViewModel::EntryHistoryVersion> DatabaseViewModel::historyVersions(const Uuid& entryID) const {
    std::vector<EntryHistoryVersion> rows;
    const KPEntry* found = entry(entryID);
    if (!found) return rows;
    const auto& history = found->history;
    // The position in the stored history is kept with each version before sorting, since after the
    // sort the row number no longer says which version it is.
    for (std::size_t i = 0; i < history.size(); ++i) rows.push_back({static_cast<int>(i), history[i]});
    std::stable_sort(rows.begin(), rows.end(), [](const EntryHistoryVersion& a, const EntryHistoryVersion& b) {
        const auto& ta = a.entry.lastModificationTime;
        const auto& tb = b.entry.lastModificationTime;
        // Newest comes first, and a version with a date comes before one without. Equal or missing
        // dates fall back to the history position. With versions dated 10, none and 20 at
        // positions 0, 1 and 2, the order is 2, 0, 1.
        if (ta && tb && *ta != *tb) return *ta > *tb;
        if (ta.has_value() != tb.has_value()) return ta.has_value();
        return a.index < b.index;
    });
    return rows;
}

bool DatabaseViewModel::restoreKeepsCurrentVersion(const Uuid& entryID) const {
    try {
        // The draft made here is temporary. It is asked what a restore would do and then dropped,
        // so the session's own draft is not replaced.
        return makeDraft().restoreKeepsCurrentContents(entryID);
    } catch (const SaveError&) {
        return false;  // locked: nothing to restore into
    }
}

// MARK: single facts

std::optional<Uuid> DatabaseViewModel::parentGroupID(const Uuid& entryID) const {
    auto found = indexes_.entryParentGroupIDs.find(entryID);
    if (found == indexes_.entryParentGroupIDs.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> DatabaseViewModel::folderPath(const Uuid& entryID) const {
    auto found = indexes_.entryFolderPaths.find(entryID);
    if (found == indexes_.entryFolderPaths.end()) return std::nullopt;
    return std::string(found->second);
}

int DatabaseViewModel::entryCountForTag(const std::string& tag) const {
    auto found = indexes_.tagEntryIDs.find(tag);
    return found == indexes_.tagEntryIDs.end() ? 0 : static_cast<int>(found->second.size());
}

std::vector<const KPEntry*> DatabaseViewModel::entriesForTag(const std::string& tag) const {
    std::vector<const KPEntry*> entries;
    auto found = indexes_.tagEntryIDs.find(tag);
    if (found == indexes_.tagEntryIDs.end()) return entries;
    entries.reserve(found->second.size());
    // An ID in the tag table without a matching entry is skipped, so the list holds no null
    // pointers.
    for (const auto& id : found->second)
        if (const KPEntry* e = entry(id)) entries.push_back(e);
    return entries;
}

std::vector<std::string> DatabaseViewModel::inheritedTagsForGroup(const Uuid& groupID) const {
    auto found = indexes_.groupInheritedTags.find(groupID);
    if (found == indexes_.groupInheritedTags.end()) return {};
    return Tags::normalized(found->second);
}

std::vector<std::string> DatabaseViewModel::inheritedTagsForEntry(const Uuid& entryID) const {
    auto parent = parentGroupID(entryID);
    return parent ? inheritedTagsForGroup(*parent) : std::vector<std::string>();
}

// Splits the tags into the entry's own and those that its groups add. With own tags a and b, and b
// and c inherited, the combined list normalises to a, b, c. Skipping the first two leaves c, so a
// tag present in both is shown once, as the entry's own.
DatabaseViewModel::AdditionalInheritedTags DatabaseViewModel::additionalInheritedTags(const Uuid& entryID) const {
    const KPEntry* found = entry(entryID);
    if (!found) return {};
    AdditionalInheritedTags tags;
    tags.own = Tags::normalized(found->tags);
    auto combined = found->tags;
    for (auto& tag : inheritedTagsForEntry(entryID)) combined.push_back(std::move(tag));
    auto all = Tags::normalized(combined);
    // Normalising keeps first occurrences in order, so the entry's own tags lead.
    tags.inherited.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(tags.own.size(), all.size())), all.end());
    return tags;
}

// Climbs from the group towards the root and takes the first sequence that is set. An empty one
// counts as not set, so the search goes on to the parent. Each step up searches the tree from the
// root, as groups are not asked for their parent here.
std::optional<std::string> DatabaseViewModel::inheritedAutoTypeSequenceForGroupID(const Uuid& groupID) const {
    const KPGroup* current = group(groupID);
    while (current) {
        if (current->defaultAutoTypeSequence && !current->defaultAutoTypeSequence->empty())
            return current->defaultAutoTypeSequence;
        current = parentOfGroup(current->id);
    }
    return std::nullopt;
}

std::optional<std::string> DatabaseViewModel::inheritedAutoTypeSequence(const Uuid& entryID) const {
    auto parent = parentGroupID(entryID);
    return parent ? inheritedAutoTypeSequenceForGroupID(*parent) : std::nullopt;
}

// Offers known usernames that match what was typed, those starting with it before those merely
// containing it. Within each part the order of usernamesByUse is kept. For \"an\", \"anna\" comes
// before \"joanna\" even if \"joanna\" stands earlier in that list.
std::vector<std::string> DatabaseViewModel::usernameSuggestions(std::string_view typed, std::size_t limit) const {
    const auto& names = indexes_.usernamesByUse();
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    std::string_view trimmed = typed;
    while (!trimmed.empty() && isBlank(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && isBlank(trimmed.back())) trimmed.remove_suffix(1);
    // Blank input matches nothing in particular, so it gets the head of the list. The smaller of
    // limit and size keeps the range inside it.
    if (trimmed.empty()) return {names.begin(), names.begin() + static_cast<std::ptrdiff_t>(std::min(limit, names.size()))};

    // Input and names are folded the same way before comparing; the suggestions keep their
    // original spelling.
    const std::string needle = unicode::searchFolded(trimmed);
    std::vector<std::string> prefixed;
    std::vector<std::string> containing;
    for (const auto& name : names) {
        // A name that is already typed in full is no suggestion.
        if (name == typed) continue;
        const std::string folded = unicode::searchFolded(name);
        if (folded.starts_with(needle)) {
            prefixed.push_back(name);
        } else if (folded.find(needle) != std::string::npos) {
            containing.push_back(name);
        }
    }
    prefixed.insert(prefixed.end(), std::make_move_iterator(containing.begin()), std::make_move_iterator(containing.end()));
    // The cut comes after joining, so names that merely contain the text fill just the places that
    // the prefix matches leave free.
    if (prefixed.size() > limit) prefixed.resize(limit);
    return prefixed;
}

// Counts the nested groups at all depths, without the group itself. A group holding two groups,
// one of which holds a third, gives 3.
std::optional<DatabaseViewModel::GroupSummary> DatabaseViewModel::groupSummary(const Uuid& groupID) const {
    const KPGroup* found = group(groupID);
    if (!found) return std::nullopt;
    GroupSummary summary;
    summary.name = found->name;
    auto count = [](auto&& self, const KPGroup& g, int& entries, int& groups) -> void {
        entries += static_cast<int>(g.entries.size());
        for (const auto& child : g.groups) {
            if (!child) continue;
            ++groups;
            self(self, *child, entries, groups);
        }
    };
    int entries = 0;
    count(count, *found, entries, summary.nestedGroupCount);
    auto indexed = indexes_.groupEntryCounts.find(groupID);
    // The table's entry count is preferred; the one from the walk stands in where the table has
    // none for this group.
    summary.entryCount = indexed != indexes_.groupEntryCounts.end() ? indexed->second : entries;
    return summary;
}

// A group with its own enabled or disabled setting inherits nothing, even if it is excluded. What
// remains is excluded because of a group above it, which the table of excluded groups tells.
bool DatabaseViewModel::isSearchExclusionInherited(const Uuid& groupID) const {
    const KPGroup* found = group(groupID);
    if (found && (found->searchingEnabled == KPInheritableBool::enabled ||
                  found->searchingEnabled == KPInheritableBool::disabled))
        return false;
    return indexes_.autoFillExcludedGroupIDs.contains(groupID);
}

// Selects an entry and changes the list around it just where the entry would otherwise not be
// visible. A selected tag that the entry carries, or search results that contain it, stay as they
// are. Otherwise the entry's own group is selected. An entry without a known parent leaves the
// selection alone.
void DatabaseViewModel::revealEntry(const Uuid& entryID) {
    auto parent = parentGroupID(entryID);
    if (!parent) return;
    const bool tagShowsIt = selectedTag_ && tagCarries(*selectedTag_, entryID);
    if (isSearchTextBlank()) {
        if (!tagShowsIt) setSelectedGroupID(parent);
    } else {
        const bool inResults = std::any_of(searchResults_.begin(), searchResults_.end(),
                                           [&](const KPEntry* e) { return e->id == entryID; });
        if (!inResults && !tagShowsIt) setSelectedGroupID(parent);
    }
    setSelectedEntryID(entryID);
}

bool DatabaseViewModel::isAutoTypeEnabled(const Uuid& entryID) const {
    const auto& root = indexes_.root();
    if (!root) return false;
    // The path runs from the outside inwards, so its last group is the one that holds the entry.
    auto chain = KPGroup::groupPath(*root, entryID);
    if (!chain || chain->empty()) return false;
    const KPGroup& holder = *chain->back();
    auto own = std::find_if(holder.entries.begin(), holder.entries.end(), [&](const KPEntry& e) { return e.id == entryID; });
    if (own == holder.entries.end()) return false;
    // The entry's own switch can turn auto-type off but not force it on: an enabled entry still
    // depends on its groups.
    if (own->autoType && !own->autoType->enabled) return false;
    // The nearest group with a setting of its own decides. If the root disables auto-type and the
    // entry's group enables it, the answer is true. Groups that inherit are passed over, and with
    // no setting anywhere auto-type is on.
    for (auto it = chain->rbegin(); it != chain->rend(); ++it) {
        if ((*it)->autoTypeEnabled == KPInheritableBool::enabled) return true;
        if ((*it)->autoTypeEnabled == KPInheritableBool::disabled) return false;
    }
    return true;
}

// Built once and then reused, as it is made from the whole tree. It takes its own copy of the
// session key. With no tree it is made over an empty list, so callers get a resolver in either
// case.
const FieldReferenceResolver& DatabaseViewModel::referenceResolver() const {
    if (!fieldReferenceResolver_) {
        std::optional<SymmetricKey> key;
        if (sessionKey_) key = *sessionKey_;
        const auto& root = indexes_.root();
        fieldReferenceResolver_ = std::make_shared<const FieldReferenceResolver>(
            root ? FieldReferenceResolver::forTree(*root, std::move(key))
                 : FieldReferenceResolver(std::vector<KPEntryConstPtr>(), std::move(key)));
    }
    return *fieldReferenceResolver_;
}

SecureString DatabaseViewModel::resolveReferences(std::string_view text) const {
    // Text without a reference is returned as it is, which spares building the resolver.
    if (!FieldReferenceResolver::holdsReference(text)) return SecureString(text);
    return referenceResolver().resolve(text);
}

// Reveals the password and then replaces any field references in it. A missing key or a password
// that cannot be decrypted gives an empty string, so callers cannot tell these from an empty
// password.
SecureString DatabaseViewModel::resolvedPassword(const KPEntry& entry) const {
    if (!sessionKey_) return SecureString();
    try {
        SecureString password = entry.password.reveal(*sessionKey_);
        return resolveReferences(password.view());
    } catch (const std::exception&) {
        return SecureString();
    }
}

void DatabaseViewModel::attachmentData(const KPAttachment& attachment,
                                       std::function<void(std::optional<SecureBytes>)> completion) const {
    // The worker shares ownership of the pool, so a lock in the meantime cannot free the fields
    // while they are being copied.
    auto pool = binaryPool_;
    if (!pool) {
        completion(std::nullopt);
        return;
    }
    std::weak_ptr<const DatabaseViewModel> weak = weak_from_this();
    MainQueue& mainQueue = runtime_.mainQueue;
    runtime_.workers.submit([pool, index = attachment.ref, weak, cycle = lockCycleID_, &mainQueue,
                             completion = std::move(completion)]() mutable {
        std::optional<SecureBytes> bytes;
        // The reference comes from the file and may point outside the pool. Testing for a negative
        // number first keeps the cast from turning it into a huge index. An index out of range
        // gives no value, while an empty field gives empty bytes.
        if (index >= 0 && static_cast<std::size_t>(index) < pool->rawFields.size()) {
            const SecureBytes& field = pool->rawFields[static_cast<std::size_t>(index)];
            // Each field starts with its protection flag byte.
            bytes = field.empty() ? SecureBytes() : SecureBytes(field.begin() + 1, field.end());
        }
        mainQueue.post([weak, cycle, completion = std::move(completion), bytes = std::move(bytes)]() mutable {
            auto session = weak.lock();
            // After a lock the bytes are dropped and the completion is not called, so contents of
            // the earlier unlocked period do not reach a view.
            if (!session || session->lockCycleID_ != cycle) return;
            completion(std::move(bytes));
        });
    });
}

bool DatabaseViewModel::usernameUseOrder(const std::pair<std::string, int>& a, const std::pair<std::string, int>& b) {
    return SessionIndexes::usernameUseOrder(a, b);
}

bool DatabaseViewModelTypes::localizedTitleOrder(std::string_view a, std::string_view b) {
    const int order = unicode::localizedStandardCompare(a, b);
    // Titles that the locale treats as equal are ordered by their bytes, so two different strings
    // never tie and the order does not vary between sorts.
    if (order != 0) return order < 0;
    return a < b;
}

std::vector<const KPEntry*> DatabaseViewModel::sortEntries(std::vector<const KPEntry*> entries) const {
    return EntrySort::sortEntries(std::move(entries), sortOrder_, sortAscending_);
}

// The recycle bin's ID goes along so that the sort can tell that group from the others.
std::vector<const KPGroup*> DatabaseViewModel::sortedGroups(std::vector<const KPGroup*> groups) const {
    return EntrySort::sortedGroups(std::move(groups), sortOrder_, sortAscending_, indexes_.recycleBinID());
}

}  // namespace tessaly
