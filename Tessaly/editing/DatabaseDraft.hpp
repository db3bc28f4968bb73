#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/editing/EntryEdit.hpp"
#include "Tessaly/model/KPGroup.hpp"
#include "Tessaly/model/KPMeta.hpp"
#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/platform/Error.hpp"

namespace tessaly {

enum class DraftErrorCode {
    groupNotFound,
    entryNotFound,
    duplicateGroupName,
    emptyGroupName,
    protectedGroup,
    historyVersionNotFound,
    moveDestinationInsideMovedGroup,
    customIconNotStorable,
    outsideTopLevelGroup,
    invalidIcon,
};

// The tree and metadata as made and as edited since, the session key and the pending
// edits. Group objects it holds are never modified: an edit copies only the groups on
// the path to what it changes and shares everything else with its predecessor.
class DatabaseDraft {
public:
    class DraftError : public TypedError<DraftErrorCode> {
    public:
        using Code = DraftErrorCode;
        static DraftError groupNotFound(const Uuid& groupID);
        static DraftError entryNotFound(const Uuid& entryID);
        static DraftError duplicateGroupName(const Uuid& parentGroupID, std::string name);
        static DraftError emptyGroupName(const Uuid& groupID);
        static DraftError protectedGroup(const Uuid& groupID);
        static DraftError historyVersionNotFound(const Uuid& entryID, std::int64_t index);
        static DraftError moveDestinationInsideMovedGroup(const Uuid& groupID, const Uuid& destinationGroupID);
        static DraftError customIconNotStorable();
        // The file's root holds only its one top-level group: no other group or entry goes there.
        static DraftError outsideTopLevelGroup(const Uuid& groupID);
        // A newly chosen icon number that is none of the standard icons.
        static DraftError invalidIcon(const Uuid& groupID, std::int64_t iconID);

        // The case's identifier: the group, entry or parent it names.
        const Uuid& id() const noexcept { return id_; }
        const Uuid& destinationGroupID() const noexcept { return other_; }
        const std::string& name() const noexcept { return name_; }
        std::int64_t index() const noexcept { return index_; }

        bool operator==(const DraftError& other) const;

    private:
        DraftError(Code code, std::string text, Uuid id = {}, Uuid other = {}, std::string name = {},
                   std::int64_t index = 0);
        Uuid id_;
        Uuid other_;
        std::string name_;
        std::int64_t index_;
    };

    // How a group copy treats its recycle-bin identifier.
    struct RecycleBinUUIDOverride {
        bool keepsSource = true;
        std::optional<Uuid> newValue;

        static RecycleBinUUIDOverride keep() { return {}; }
        static RecycleBinUUIDOverride value(std::optional<Uuid> id) { return {false, id}; }
    };

    struct RecycleBinTarget {
        // Root-to-bin path of an existing bin; empty when one is to be made under `createID`.
        std::vector<Uuid> existingPath;
        Uuid createID;
        bool exists() const noexcept { return !existingPath.empty(); }
    };

    struct EntryLocation {
        std::vector<Uuid> path;
        std::size_t index = 0;
        KPEntry entry;
    };

    struct GroupLocation {
        std::vector<Uuid> parentPath;
        std::size_t index = 0;
        KPGroupConstPtr group;
    };

    // The clock and identifier source of the edits, injected so tests are exact.
    struct Environment {
        std::function<Date()> now = [] { return Date::now(); };
        std::function<Uuid()> newID = [] { return Uuid::random(); };
    };

    // What an edit produces before the draft takes it.
    struct Change {
        KPGroupPtr root;  // a fresh root of the edit's own, not yet shared
        KPMeta meta;
    };

    using Transform = std::function<KPGroupPtr(const KPGroup&)>;

    // A draft over a deep copy of the tree, its root carrying the metadata's recycle bin.
    DatabaseDraft(const KPGroup& rootGroup, KPMeta meta, SymmetricKey sessionKey);
    // A draft sharing the tree: edits copy only what they change, so it is never written. The
    // root alone is copied when its recycle bin differs from the metadata's.
    DatabaseDraft(KPGroupConstPtr rootGroup, KPMeta meta, SymmetricKey sessionKey);

    // A successor with the edit applied and appended to the journal; throws DraftError
    // or the sealing error and leaves this draft as it was.
    DatabaseDraft applying(const EntryEdit& edit, const Environment& environment) const;
    DatabaseDraft applying(const EntryEdit& edit) const;

    // Shared with earlier drafts and with saves on other threads: read-only.
    const KPGroupConstPtr& originalRootGroupStorage() const noexcept { return originalRoot_; }
    const KPGroupConstPtr& currentRootGroupStorage() const noexcept { return currentRoot_; }
    const KPMeta& originalMetaStorage() const noexcept { return *originalMeta_; }
    const KPMeta& currentMetaStorage() const noexcept { return currentMeta_; }
    const SymmetricKey& sessionKey() const noexcept { return *sessionKey_; }
    const std::vector<EntryEdit>& pendingEdits() const noexcept { return pendingEdits_; }
    bool hasUnsavedChanges() const noexcept { return !pendingEdits_.empty(); }

    // A deep copy of the current tree for readers, savers and the merge.
    KPGroupPtr currentRootGroup() const;

    // Whether restoring a version of the entry keeps its current contents in the history.
    bool restoreKeepsCurrentContents(const Uuid& entryID) const;

    // Lookups on a tree; identifiers compared exactly, first match wins.
    static std::optional<std::vector<Uuid>> pathToGroup(const Uuid& id, const KPGroupConstPtr& root);
    static KPGroupConstPtr findGroup(const Uuid& id, const KPGroupConstPtr& root);
    static std::optional<GroupLocation> locateGroup(const Uuid& id, const KPGroupConstPtr& root);
    static bool groupContains(const KPGroup& group, const Uuid& id);
    static Uuid topLevelGroupID(const KPGroup& root);
    static std::optional<EntryLocation> locateEntry(const Uuid& entryID, const KPGroupConstPtr& group);
    // Whether the id names the root a file's parse made (its <Root> element, not a group of
    // the file). Throws outsideTopLevelGroup for it, so nothing lands beside the top-level group.
    static bool isParsedRoot(const Uuid& groupID, const KPGroup& root) noexcept;
    static void requireInsideTopLevelGroup(const Uuid& groupID, const KPGroup& root);

    // The copy-on-write rewrite every edit goes through: new objects along the path only.
    static KPGroupPtr rewriteGroup(const KPGroupConstPtr& root, const std::vector<Uuid>& path,
                                   const Transform& transform);
    static KPGroupPtr copyGroup(const KPGroup& group, std::optional<KPEntryList> entries,
                                std::optional<std::vector<KPGroupPtr>> groups, const RecycleBinUUIDOverride& recycleBin,
                                std::optional<Date> locationChanged);
    static Transform appendingEntry(KPEntry entry);
    static Transform removingEntry(std::size_t index);
    static Transform replacingEntry(std::size_t index, KPEntry entry);
    static Transform appendingGroup(KPGroupPtr group);
    static Transform removingGroup(std::size_t index);
    static Transform appendingGroupCheckingName(KPGroupPtr group);

    // Recycle bin and protected groups.
    static std::optional<Uuid> recycleBinID(const KPGroup& root, const KPMeta& meta);
    static bool isProtectedGroup(const Uuid& groupID, const KPGroupConstPtr& root, const KPMeta& meta);
    static RecycleBinTarget recycleBinTarget(const KPGroupConstPtr& root, const KPMeta& meta,
                                             const Environment& environment);
    static KPGroupPtr makeRecycleBin(const Uuid& id, const KPEntry* entry, KPGroupPtr group, Date time);
    static std::vector<KPDeletedObject> deletionRecords(const KPGroup& group, Date time);
    // Whether the entry is inside the recycle bin at any depth: deleting it again is for good.
    static bool entryLiesInRecycleBin(const Uuid& entryID, const KPGroupConstPtr& root, const KPMeta& meta);

    // Group names are one name when equal ignoring case and diacritics.
    static bool sameGroupName(std::string_view a, std::string_view b);

private:
    DatabaseDraft() = default;


    // Group edits.
    Change createGroup(const EntryEdit::CreateGroup& edit, const Environment& env) const;
    Change updateGroup(const EntryEdit::UpdateGroup& edit, const Environment& env) const;
    Change deleteGroup(const EntryEdit::DeleteGroup& edit, const Environment& env) const;
    Change moveGroup(const EntryEdit::MoveGroup& edit, const Environment& env) const;
    Change setGroupSearchingEnabled(const EntryEdit::SetGroupSearchingEnabled& edit, const Environment& env) const;
    Change setGroupIcon(const EntryEdit::SetGroupIcon& edit, const Environment& env) const;
    Change setGroupAutoType(const EntryEdit::SetGroupAutoType& edit, const Environment& env) const;
    Change rewritingGroupFields(const Uuid& groupID, const std::function<void(KPGroup&)>& change) const;

    // Entry edits.
    Change createEntry(const EntryEdit::CreateEntry& edit, const Environment& env) const;
    Change updateEntry(const EntryEdit::UpdateEntry& edit, const Environment& env) const;
    Change deleteEntry(const EntryEdit::DeleteEntry& edit, const Environment& env) const;
    Change moveEntry(const EntryEdit::MoveEntry& edit, const Environment& env) const;
    Change setEntryIcon(const EntryEdit::SetEntryIcon& edit, const Environment& env) const;
    Change addEntryCustomIcon(const EntryEdit::AddEntryCustomIcon& edit, const Environment& env) const;
    Change restoreEntryVersion(const EntryEdit::RestoreEntryVersion& edit, const Environment& env) const;
    Change replacingLocatedEntry(const EntryLocation& location, KPEntry entry, KPMeta meta) const;

public:
    // Entry contents from a payload; may throw the sealing error.
    KPEntry makeEntry(const EntryDraftPayload& payload, Date now, const Environment& env) const;
    KPEntry updatedEntry(const EntryDraftPayload& payload, const KPEntry& entry, Date now) const;
    KPEntry applyingEntryIcon(const EntryIconSelection& selection, const KPEntry& entry, Date now) const;
    // The version first, then the history, pruned to the current metadata's limits.
    std::vector<KPEntry> pushingHistory(const KPEntry& version, const std::vector<KPEntry>& history,
                                        const KPMeta& meta) const;

private:
    // Removed from its parent already: into the bin, or recorded as deleted.
    Change sendingToRecycleBin(const KPGroupConstPtr& root, std::optional<KPEntry> entry, KPGroupConstPtr group,
                               const Environment& env) const;

    KPGroupConstPtr originalRoot_;
    KPGroupConstPtr currentRoot_;
    std::shared_ptr<const KPMeta> originalMeta_;
    KPMeta currentMeta_;
    std::shared_ptr<const SymmetricKey> sessionKey_;
    std::vector<EntryEdit> pendingEdits_;
};

// The text of "Recycle Bin" for a new bin.
inline constexpr std::string_view recycleBinName = "Recycle Bin";

}  // namespace tessaly
