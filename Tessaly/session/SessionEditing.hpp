#pragma once

// Editing: the draft and every change to the tree, the lists the editors offer (destinations,
// merge targets, history, suggestions, website icons) and the database's own list entry. An
// editor reads the tree it changes and saves the change, so browsing and saving come with it.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/editing/DatabaseDraft.hpp"
#include "Tessaly/editing/EntryEdit.hpp"
#include "Tessaly/editing/EntryMerger.hpp"
#include "Tessaly/model/KPGroup.hpp"
#include "Tessaly/platform/Cancellation.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/session/SessionBrowsing.hpp"
#include "Tessaly/session/SessionSaving.hpp"

namespace tessaly {

class SessionEditing : public virtual SessionBrowsing, public virtual SessionSaving {
public:
    // The edits not yet saved; none when there are none.
    virtual const std::shared_ptr<const DatabaseDraft>& draft() const = 0;

    // Puts a whole draft in place of the current one (an editor's edit rebased onto later ones);
    // always notifies.
    virtual void setDraft(std::shared_ptr<const DatabaseDraft> value) = 0;

    // Republishes the AutoFill credentials of the tree (after the database's AutoFill
    // setting changed); nothing while locked.
    virtual void refreshAutoFillIdentities(const KPGroup& tree) = 0;

    // Lists the views offer: move and merge destinations, history.
    virtual std::vector<MoveDestinationOption> entryMoveDestinations(const Uuid& entryID) const = 0;
    virtual std::vector<MoveDestinationOption> groupMoveDestinations(const Uuid& groupID) const = 0;

    // Where a new entry may be created, marking its current parent group.
    virtual std::vector<MoveDestinationOption> newEntryDestinations(std::optional<Uuid> currentParent) const = 0;
    virtual std::vector<MergeTargetOption> mergeTargetOptions(const Uuid& sourceEntryID) const = 0;
    virtual std::vector<EntryHistoryVersion> historyVersions(const Uuid& entryID) const = 0;

    // Whether restoring a version keeps the entry's current contents as a new version.
    virtual bool restoreKeepsCurrentVersion(const Uuid& entryID) const = 0;

    // Whether the icon picker offers to download the entry's website icon.
    virtual bool canDownloadWebsiteIcon(const Uuid& entryID) const = 0;

    // Fetches the entry's website icon off the main queue and stores it as the entry's custom
    // icon. The completion runs on the main queue with none, a FaviconDownloadFailure, the
    // cancellation (URLError cancelled) or the edit's error; checks that fail before any fetch
    // complete at once.
    virtual void downloadWebsiteIcon(const Uuid& entryID, CancellationToken cancellation,
                                     std::function<void(std::exception_ptr)> completion) = 0;

    // The nearest non-empty default sequence from the group upwards.
    virtual std::optional<std::string> inheritedAutoTypeSequenceForGroupID(const Uuid& groupID) const = 0;
    virtual std::optional<std::string> inheritedAutoTypeSequence(const Uuid& entryID) const = 0;

    // Names starting with the typed text (case and diacritics ignored) before names containing it.
    virtual std::vector<std::string> usernameSuggestions(std::string_view typed, std::size_t limit) const = 0;

    // This database's entry in the database list; both throw the list's save error.
    virtual void setReadOnly(bool flag) = 0;
    virtual void renameDatabase(std::optional<std::string> nickname) = 0;

    // Editing: every change goes through applyEdit, wholly or not at all, one rebuild per call.
    // Requests that are pointless or whose target vanished change nothing and throw nothing.
    virtual void applyEdit(const std::vector<EntryEdit>& edits) = 0;
    virtual DatabaseDraft makeDraft() const = 0;
    virtual std::optional<Uuid> saveEntryDraft(EntryDraftPayload payload, const Uuid& parentGroupID) = 0;
    virtual void createGroup(std::string_view name, const Uuid& parentGroupID) = 0;
    virtual void deleteEntry(const Uuid& entryID, bool sendToRecycleBin) = 0;
    virtual void deleteGroup(const Uuid& groupID, bool sendToRecycleBin) = 0;
    virtual void moveEntry(const Uuid& entryID, const Uuid& destinationGroupID) = 0;
    virtual void moveGroup(const Uuid& groupID, const Uuid& destinationGroupID) = 0;

    // Drops and merges refuse a read-only or KDBX 3.1 database, and the recycle bin as a target.
    virtual bool canDropEntry(const Uuid& groupID) const = 0;

    // True when at least one entry was moved; all moves in one step.
    virtual bool dropEntries(const std::vector<Uuid>& entryIDs, const Uuid& targetGroupID) = 0;

    // What merging the source into the target would give; throws entryNotFound (with the
    // source id) when either entry or the session key is missing, or the merger's failure.
    virtual EntryMerger::Result previewMerge(const Uuid& sourceID, const Uuid& targetID) const = 0;

    // The target takes the merged contents and the source goes to the recycle bin (for good
    // when it already lies there), in one step.
    virtual void mergeEntries(const Uuid& sourceID, const Uuid& targetID) = 0;
    virtual void setGroupSearchingEnabled(bool hidden, const Uuid& groupID) = 0;
    virtual void setGroupIcon(std::int64_t iconID, const Uuid& groupID) = 0;
    virtual void setEntryIcon(const EntryIconSelection& icon, const Uuid& entryID) = 0;

    // Unlike the requests above, throws DraftError when it refuses: the group is gone, the
    // trimmed name is blank, or a new icon number is no standard icon (an unchanged one is kept).
    virtual void updateGroup(const Uuid& groupID, GroupDraftPayload payload,
                             std::optional<GroupAutoTypePayload> autoTypeSettings = std::nullopt) = 0;

    // The current draft's edits made after `start` was taken, replayed onto `base`; none when
    // nothing was edited meanwhile or the edits no longer apply.
    virtual std::shared_ptr<const DatabaseDraft> rebaseDraftEdits(const DatabaseDraft& start,
                                                                  const DatabaseDraft& base) const = 0;

protected:
    ~SessionEditing() = default;
};

}  // namespace tessaly
