#pragma once

// Browsing and search: the open tree and its lookup tables, the facts the views ask of it, the
// selection, the search and the sort, the commands the menus send to the lists, and copies.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/model/FieldReferenceResolver.hpp"
#include "Tessaly/model/KPGroup.hpp"
#include "Tessaly/model/KPMeta.hpp"
#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/SecureString.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/session/EntryCopyEvent.hpp"
#include "Tessaly/session/SessionIndexes.hpp"
#include "Tessaly/session/SessionObservation.hpp"
#include "Tessaly/sync/CloudSyncCoordinator.hpp"

namespace tessaly {

class SessionBrowsing : public virtual SessionObservation {
public:
    struct AdditionalInheritedTags {
        std::vector<std::string> own;        // the entry's tags, normalised
        std::vector<std::string> inherited;  // inherited tags the entry does not carry itself
        bool operator==(const AdditionalInheritedTags&) const = default;
    };
    struct GroupSummary {
        std::string name;
        int entryCount = 0;        // in the group and below it
        int nestedGroupCount = 0;  // every group below it
        bool operator==(const GroupSummary&) const = default;
    };

    // Seals the open tree's protected values; none while locked.
    virtual const std::shared_ptr<const SymmetricKey>& sessionKey() const = 0;

    // The opened tree; drafts share it, so nothing may change it in place.
    virtual const KPGroupConstPtr& rootGroup() const = 0;

    // What the workspace shows: a copy of the draft's tree (with its recycle bin), else of the
    // opened tree; none while locked.
    virtual KPGroupPtr currentRootGroup() const = 0;
    virtual const KPMeta* currentMeta() const = 0;
    virtual std::optional<Uuid> topLevelGroupID() const = 0;
    virtual const KPEntry* entry(const Uuid& id) const = 0;
    virtual const KPGroup* group(const Uuid& id) const = 0;
    virtual bool isProtectedGroup(const Uuid& id) const = 0;

    // The lookup tables over the current tree, rebuilt after every change of it (reusing what the
    // change left alone). They point into the draft's or the opened tree, which they keep alive;
    // each table notifies (under its own name) only when a rebuild changed it.
    virtual const SessionIndexes& indexes() const = 0;
    virtual const IdTable<const KPEntry*>& entryIndex() const = 0;
    virtual const IdTable<const KPGroup*>& groupIndex() const = 0;
    virtual const IdTable<int>& groupEntryCounts() const = 0;
    virtual const std::map<std::string, std::vector<Uuid>>& tagEntryIDs() const = 0;
    virtual const IdTable<std::string_view>& entryFolderPaths() const = 0;
    virtual const IdSet& recycleBinEntryIDs() const = 0;

    // Groups below the recycle bin; the bin itself is not one of them.
    virtual const IdSet& recycleBinGroupIDs() const = 0;
    virtual const IdSet& autoFillExcludedGroupIDs() const = 0;

    // The searchable entries matching searchText, in walk order; empty for blank text.
    virtual const std::vector<const KPEntry*>& searchResults() const = 0;
    virtual bool isSearchTextBlank() const = 0;

    // Entries in the group and below it; 0 for an unknown group.
    virtual int entryCount(const Uuid& groupID) const = 0;

    // Navigation, search, selection and sort.
    virtual const std::string& searchText() const = 0;
    virtual void setSearchText(std::string value) = 0;
    virtual bool isSearchActive() const = 0;
    virtual void setIsSearchActive(bool value) = 0;
    virtual const NavigationPath& navigationPath() const = 0;
    virtual void setNavigationPath(NavigationPath value) = 0;
    virtual const std::optional<Uuid>& selectedGroupID() const = 0;
    virtual void setSelectedGroupID(std::optional<Uuid> value) = 0;
    virtual const std::optional<std::string>& selectedTag() const = 0;
    virtual void setSelectedTag(std::optional<std::string> value) = 0;
    virtual const std::optional<Uuid>& selectedEntryID() const = 0;
    virtual void setSelectedEntryID(std::optional<Uuid> value) = 0;
    virtual SortOrder sortOrder() const = 0;
    virtual void setSortOrder(SortOrder value) = 0;
    virtual bool sortAscending() const = 0;
    virtual void setSortAscending(bool value) = 0;

    // A cloud database's opening: its progress and the status line it leaves.
    virtual std::optional<double> cloudSyncProgress() const = 0;
    virtual const std::optional<std::string>& cloudSyncBannerText() const = 0;

    // The custom icons the icon picker offers.
    virtual std::vector<CustomIcon> customIcons() const = 0;

    // The image stored under the entry's or group's custom icon; none without one.
    virtual std::optional<Bytes> entryCustomIconData(const KPEntry& entry) const = 0;
    virtual std::optional<Bytes> groupCustomIconData(const KPGroup& group) const = 0;

    // Single facts the views ask for; unknown ids and a locked session give none, 0 or empty.
    virtual std::optional<Uuid> parentGroupID(const Uuid& entryID) const = 0;
    virtual std::optional<std::string> folderPath(const Uuid& entryID) const = 0;
    virtual int entryCountForTag(const std::string& tag) const = 0;

    // In the tag's list order; ids no longer indexed are left out.
    virtual std::vector<const KPEntry*> entriesForTag(const std::string& tag) const = 0;
    virtual std::vector<std::string> inheritedTagsForGroup(const Uuid& groupID) const = 0;
    virtual std::vector<std::string> inheritedTagsForEntry(const Uuid& entryID) const = 0;
    virtual AdditionalInheritedTags additionalInheritedTags(const Uuid& entryID) const = 0;
    virtual std::optional<GroupSummary> groupSummary(const Uuid& groupID) const = 0;

    // Hidden from search and AutoFill only through a parent's setting.
    virtual bool isSearchExclusionInherited(const Uuid& groupID) const = 0;

    // Selects the entry so that the current list (tag, search or group) shows it.
    virtual void revealEntry(const Uuid& entryID) = 0;

    // Whether Auto-Type may type the entry: its own switch, then the nearest group that decides.
    virtual bool isAutoTypeEnabled(const Uuid& entryID) const = 0;

    // Field references are resolved through one resolver per tree and session key.
    virtual const FieldReferenceResolver& referenceResolver() const = 0;

    // The same resolver, for holders that outlive a rebuild (which replaces it).
    virtual std::shared_ptr<const FieldReferenceResolver> sharedReferenceResolver() const = 0;

    // The text unchanged when it holds no "{REF:" (any case), else resolved. Resolved texts may
    // hold other entries' passwords, hence the zeroing storage.
    virtual SecureString resolveReferences(std::string_view text) const = 0;

    // Empty without a session key or when the password cannot be opened.
    virtual SecureString resolvedPassword(const KPEntry& entry) const = 0;

    // The attachment's bytes without the pool's flag byte, in storage zeroed when released; none
    // when locked or outside the pool. Sliced off the main queue; the completion runs on it, and
    // not at all once the session locked.
    virtual void attachmentData(const KPAttachment& attachment,
                                std::function<void(std::optional<SecureBytes>)> completion) const = 0;

    // The session's order and direction; groups keep the recycle bin last.
    virtual std::vector<const KPEntry*> sortEntries(std::vector<const KPEntry*> entries) const = 0;
    virtual std::vector<const KPGroup*> sortedGroups(std::vector<const KPGroup*> groups) const = 0;

    // Command requests: the menus ask, the views that act on them watch the counters.
    virtual std::int64_t newEntryRequestID() const = 0;
    virtual std::int64_t newGroupRequestID() const = 0;
    virtual std::int64_t searchFocusRequestID() const = 0;
    virtual std::int64_t searchResultsFocusRequestID() const = 0;
    virtual std::int64_t deleteSelectionRequestID() const = 0;
    virtual std::int64_t editEntryRequestID() const = 0;
    virtual void requestNewEntry() = 0;
    virtual void requestNewGroup() = 0;
    virtual void focusSearchField() = 0;
    virtual void requestSearchFocus() = 0;
    virtual void requestEditEntry() = 0;
    virtual bool canEditSelectedEntry() const = 0;
    virtual std::optional<SelectionDeletionTarget> selectionDeletionTarget() const = 0;
    virtual void requestDeleteSelection() = 0;

    // Moves the selected entry through the search results by `offset` (clamped) and asks the
    // results list to take the focus; false, changing nothing, without results.
    virtual bool focusSearchResults(int offset) = 0;

    // The last copy action, replaced by every copy.
    virtual const std::optional<EntryCopyEvent>& lastEntryCopy() const = 0;
    virtual void setLastEntryCopy(std::optional<EntryCopyEvent> value) = 0;

    // The id of the last copy when it was of this entry's field; none otherwise.
    virtual std::optional<Uuid> copyEventID(const Uuid& entryID, CopiedEntryField field) const = 0;

protected:
    ~SessionBrowsing() = default;
};

}  // namespace tessaly
