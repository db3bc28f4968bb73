#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "Tessaly/model/KPGroup.hpp"
#include "Tessaly/model/KPMeta.hpp"
#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/platform/Error.hpp"

// Merging a second copy of the database (remote) into the open one (local). No common
// ancestor: the copies' own times decide, compared to the whole second, and on equal
// seconds the local side wins.
namespace tessaly::KDBXMerger {

struct Side {
    KPGroupPtr rootGroup;
    KPMeta meta;
    std::vector<SecureBytes> binaryPoolFields;
};

enum class Blocker { attachmentPoolDivergence };

enum class MergeErrorCode { protectedValueUnreadable };

class MergeError : public TypedError<MergeErrorCode> {
public:
    MergeError();
    bool operator==(const MergeError& other) const { return code() == other.code(); }
};

struct Summary {
    std::int64_t entriesAdded = 0;
    std::int64_t entriesUpdated = 0;
    std::int64_t entriesMoved = 0;
    std::int64_t groupsAdded = 0;
    std::int64_t groupsUpdated = 0;
    std::int64_t groupsMoved = 0;
    std::int64_t historyItemsAdded = 0;
    std::int64_t deletionsApplied = 0;
    std::int64_t tombstonesDropped = 0;
    std::int64_t tombstonesAdded = 0;
    std::int64_t customIconsSpliced = 0;
    std::int64_t danglingIconReferences = 0;
    std::vector<Uuid> addedEntryIDs;
    std::vector<Uuid> updatedEntryIDs;
    std::vector<Uuid> movedEntryIDs;
    std::vector<Uuid> deletedEntryIDs;

    // The changes a conflict merge reports: every counter but the dangling icons.
    std::int64_t combinedChanges() const;

    bool operator==(const Summary&) const = default;
};

struct Merged {
    KPGroupPtr rootGroup;
    KPMeta meta;
    Summary summary;
};

struct Outcome {
    std::variant<Merged, std::vector<Blocker>> value;

    const Merged* merged() const { return std::get_if<Merged>(&value); }
    const std::vector<Blocker>* declined() const { return std::get_if<std::vector<Blocker>>(&value); }
};

// Neither side is changed: the result is built in a deep copy of the local tree.
// Throws MergeError when a protected value does not open under the session key.
Outcome merge(const Side& local, const Side& remote, const SymmetricKey& sessionKey);

std::vector<Blocker> blockers(const Side& local, const Side& remote);
bool usesAttachments(const KPGroup& group);

// Whole seconds toward the past, so 0.9 s before 2001 is the second -1.
std::int64_t wholeSecond(Date date);

// One merge run.
class Engine {
public:
    Engine(const Side& local, const Side& remote, const SymmetricKey& sessionKey);
    Merged run();

private:
    using OptionalSecond = std::optional<std::int64_t>;

    void index(const KPGroupPtr& group, const KPGroupPtr& parent);
    KPGroupPtr resolveLocalParent(const Uuid& remoteParentID) const;
    void mergeGroups(const KPGroupPtr& remoteGroup, const KPGroup* remoteParent);
    void mergeGroup(const KPGroupPtr& remoteGroup, const Uuid& remoteParentID);
    void applyGroupFields(const KPGroup& remote, KPGroup& local);
    bool isSameOrAncestor(const KPGroupPtr& group, const KPGroupPtr& candidate) const;

    void mergeEntries(const KPGroup& remoteGroup);
    void mergeEntry(const KPEntryConstPtr& remoteEntry, const Uuid& remoteGroupID);
    KPEntryList::const_iterator findEntry(const KPGroup& group, const Uuid& id);
    // Two versions of one second may differ in what a peer program rewrites in every version it
    // saves without anyone editing it; compared `ignoringRewrites`, they are one version.
    enum class Comparison { content, ignoringRewrites };
    bool contentEquals(const KPEntry& a, const KPEntry& b, Comparison comparison = Comparison::content) const;
    std::optional<SecureBytes> openProtected(const std::optional<EncryptedValue>& value) const;
    SecureBytes openPassword(const EncryptedValue& value) const;
    bool totpEquals(const HeapOptional<TOTPConfig>& a, const HeapOptional<TOTPConfig>& b) const;
    // Sealed texts compared opened, canonically; no map and an empty map are alike.
    bool sameSealedFields(const HeapOptional<SealedFieldMap>& a, const HeapOptional<SealedFieldMap>& b) const;
    bool sameSealedText(const HeapOptional<EncryptedValue>& a, const HeapOptional<EncryptedValue>& b) const;
    // The local history with the remote versions it lacks and, when one side wins, the losing
    // side's current version; `added` counts the new versions that survive the pruning.
    std::vector<KPEntry> mergeHistory(const KPEntry& local, const KPEntry& remote, bool remoteNewer, bool localNewer,
                                      bool sameContent, std::int64_t& added) const;

    void mergeDeletedObjects();
    void applyDeletions(KPGroup& group);
    bool shouldRemoveEntry(const KPEntry& entry);
    bool shouldRemoveGroup(const KPGroup& group);
    bool survivesDeletion(const Uuid& id, const std::optional<Date>& time);
    void recordDeletion(const Uuid& entryID, bool grafted);

    void mergeMetadata();
    static void collectIconReferences(const KPGroup& group, std::set<Uuid>& references);

    const Side& local_;
    const Side& remote_;
    const SymmetricKey& sessionKey_;
    KPGroupPtr root_;
    KPMeta meta_;
    Summary summary_;
    std::unordered_map<Uuid, KPGroupPtr> groupsByID_;
    std::unordered_map<Uuid, KPGroupPtr> parentByGroupID_;
    std::unordered_map<Uuid, KPGroupPtr> entryOwnerByID_;
    // Where each entry sits in its group, made on first use and kept in step with appends; an erase
    // drops the group's table. A linear search per entry made merging one large group quadratic.
    std::unordered_map<const KPGroup*, std::unordered_map<Uuid, std::size_t>> entryIndexByGroup_;
    std::unordered_set<Uuid> remoteIconReferences_;
    std::unordered_set<Uuid> graftedEntryIDs_;
    std::unordered_set<Uuid> graftedGroupIDs_;
    std::unordered_map<Uuid, Date> deletionRecords_;
};

}  // namespace tessaly::KDBXMerger

template <>
struct std::hash<tessaly::KDBXMerger::Summary> {
    std::size_t operator()(const tessaly::KDBXMerger::Summary& summary) const noexcept;
};
