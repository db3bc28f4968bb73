#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/model/KPGroup.hpp"
#include "Tessaly/model/SearchQuery.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/session/IdTable.hpp"

namespace tessaly {

// The lookup tables over the tree the user sees, built in one depth-first walk. Entries and
// groups are reached through pointers into the tree, which the tables keep alive: the tree is
// never copied. Walk order: a group's entries in stored order, then each subgroup's subtree.
class SessionIndexes {
public:
    // Empty tables: the session is locked.
    SessionIndexes() = default;
    // `locale` folds the search texts; none for the process locale.
    explicit SessionIndexes(KPGroupConstPtr root, const char* locale = nullptr);
    // The tables over `root` after an edit of `earlier`'s tree, with the same results as a build
    // from nothing. What the edit left alone is taken from `earlier` instead of being made again:
    // the folded text of every entry whose pointer and tags are unchanged, and the user-name order
    // when no name's count moved. `earlier` is only read.
    SessionIndexes(KPGroupConstPtr root, const SessionIndexes& earlier, const char* locale = nullptr);

    SessionIndexes(SessionIndexes&&) noexcept = default;
    SessionIndexes& operator=(SessionIndexes&&) noexcept = default;
    SessionIndexes(const SessionIndexes&) = delete;
    SessionIndexes& operator=(const SessionIndexes&) = delete;

    const KPGroupConstPtr& root() const noexcept { return root_; }
    // The root's recycle-bin id and the top-level group: the root's only subgroup when the root
    // holds no entries and exactly one subgroup, else the root.
    const std::optional<Uuid>& recycleBinID() const noexcept { return recycleBinID_; }
    const std::optional<Uuid>& topLevelGroupID() const noexcept { return topLevelGroupID_; }
    static std::optional<Uuid> topLevelGroupID(const KPGroup* root);

    // Every entry and group, recycle bin included; a later duplicate id replaces an earlier one.
    IdTable<const KPEntry*> entryIndex;
    IdTable<const KPGroup*> groupIndex;
    // Entries in each group and all groups below it.
    IdTable<int> groupEntryCounts;
    // Texts packed into one buffer in walk order, so that a keystroke scans memory in one
    // pass instead of chasing one allocation per entry. Each text is followed by a NUL.
    class PackedTexts {
    public:
        std::size_t size() const noexcept { return data().ends.size(); }
        bool empty() const noexcept { return data().ends.empty(); }
        std::string_view operator[](std::size_t i) const noexcept {
            const std::size_t start = this->start(i);
            return std::string_view(data().buffer).substr(start, data().ends[i] - start);
        }
        // Where text i ends in buffer(): the offset of its NUL.
        std::size_t end(std::size_t i) const noexcept { return data().ends[i]; }
        std::size_t start(std::size_t i) const noexcept { return i == 0 ? 0 : data().ends[i - 1] + 1; }
        const std::string& buffer() const noexcept { return data().buffer; }
        // The open text is everything appended to buffer() since the last close.
        std::string& openText() { return writable().buffer; }
        void closeText() {
            Storage& storage = writable();
            storage.ends.push_back(storage.buffer.size());
            storage.buffer.push_back('\0');
        }
        void reserve(std::size_t texts, std::size_t bytes) {
            Storage& storage = writable();
            storage.ends.reserve(texts);
            storage.buffer.reserve(bytes);
        }
        // Appends the first `count` texts of `other` in one copy.
        void appendFirst(const PackedTexts& other, std::size_t count);
        // Holds the same texts as `other` without copying them: a rebuild that changed none of
        // them shares the earlier buffer. Only for a list that holds nothing yet.
        void share(const PackedTexts& other) { storage_ = other.storage_; }

        // The texts are grouped in blocks of `textsPerBlock`; each block records which bytes and
        // (hashed) byte pairs its texts hold, so a search skips the blocks that cannot hold a
        // term instead of scanning them. Made once all texts are in; blocks whose bytes are the
        // same as in `earlier` take its record.
        static constexpr std::size_t textsPerBlock = 64;
        void summarizeBlocks(const PackedTexts* earlier);
        std::size_t blockCount() const noexcept { return (size() + textsPerBlock - 1) / textsPerBlock; }
        // The bits every text holding all `needles` must have; a block lacking one holds none.
        struct Probe {
            std::uint32_t word;
            std::uint64_t mask;
        };
        static std::vector<Probe> probesFor(const std::vector<std::string_view>& needles);
        // True also when the blocks were never summarized.
        bool blockMayHold(std::size_t block, const std::vector<Probe>& probes) const noexcept;
        bool operator==(const PackedTexts& other) const {
            return storage_ == other.storage_ || (data().ends == other.data().ends && data().buffer == other.data().buffer);
        }

    private:
        struct Storage {
            std::string buffer;
            std::vector<std::size_t> ends;
            // blockWords words per block: 256 bits of bytes, then pairBits of (folded) byte pairs.
            std::vector<std::uint64_t> blocks;
        };
        static constexpr std::size_t byteWords = 256 / 64;
        static constexpr std::size_t pairBits = 4096;
        static constexpr std::size_t blockWords = byteWords + pairBits / 64;
        // Sets the bits of the bytes and byte pairs in `bytes` (none for the pair ending at its
        // first byte) into `words`, which holds blockWords.
        static void summarize(std::string_view bytes, std::uint64_t* words);
        // The byte range of a block's texts, NULs between them included.
        std::pair<std::size_t, std::size_t> blockBytes(std::size_t block) const noexcept;
        static const Storage& none() {
            static const Storage empty;
            return empty;
        }
        const Storage& data() const noexcept { return storage_ ? *storage_ : none(); }
        Storage& writable();
        std::shared_ptr<Storage> storage_;
    };

    // Entries search may find, and each one's folded search text at the same position.
    std::vector<const KPEntry*> searchableEntries;
    PackedTexts searchableEntryText;
    // Normalised tag to the entries outside the recycle bin that carry it, in walk order.
    std::map<std::string, std::vector<Uuid>> tagEntryIDs;
    // Distinct user names outside the recycle bin, most used first.
    const std::vector<std::string>& usernamesByUse() const noexcept;
    // For each group with any: its ancestors' tags from the root down, then its own, as stored.
    IdTable<std::vector<std::string>> groupInheritedTags;
    IdTable<Uuid> entryParentGroupIDs;
    // Group names below the top-level group down to the entry's group, joined by " / ". The
    // texts live in these tables, one per group.
    IdTable<std::string_view> entryFolderPaths;
    IdSet recycleBinEntryIDs;
    // Groups below the recycle bin; the bin itself is not one of them.
    IdSet recycleBinGroupIDs;
    // Groups whose searching is off, directly or inherited.
    IdSet autoFillExcludedGroupIDs;

    // The searchable entries whose text matches every term, in walk order; nothing for blank text.
    // The tables remember the last search: a text that can only narrow it (typing on) looks at
    // its results alone.
    std::vector<const KPEntry*> search(std::string_view text, const char* locale = nullptr) const;
    // 0 for an unknown group or no tree.
    int entryCount(const Uuid& groupID) const;
    // The entry or group by id, or null.
    const KPEntry* entry(const Uuid& id) const;
    const KPGroup* group(const Uuid& id) const;
    // Whether the group is the recycle bin or lies below it.
    bool isInRecycleBin(const Uuid& groupID) const;

    // Which tables differ from an earlier build, so that only their observers are told.
    // Entries and groups compare by identity: a table whose pointers all match is unchanged.
    enum Table : std::uint32_t {
        entryIndexTable = 1u << 0,
        groupIndexTable = 1u << 1,
        groupEntryCountsTable = 1u << 2,
        searchableEntriesTable = 1u << 3,
        searchableEntryTextTable = 1u << 4,
        tagEntryIDsTable = 1u << 5,
        usernamesByUseTable = 1u << 6,
        groupInheritedTagsTable = 1u << 7,
        entryParentGroupIDsTable = 1u << 8,
        entryFolderPathsTable = 1u << 9,
        recycleBinEntryIDsTable = 1u << 10,
        recycleBinGroupIDsTable = 1u << 11,
        autoFillExcludedGroupIDsTable = 1u << 12,
    };
    std::uint32_t changedTables(const SessionIndexes& earlier) const;

    // Names by descending use count; equal counts by the locale's standard (numeric) order, then
    // by plain text order.
    static std::vector<std::string> rankUsernames(const std::unordered_map<std::string, int>& counts,
                                                  const char* locale = nullptr);
    // That order for two (name, count) pairs.
    static bool usernameUseOrder(const std::pair<std::string, int>& a, const std::pair<std::string, int>& b,
                                 const char* locale = nullptr);

private:
    friend struct SessionIndexWalk;
    void build(const SessionIndexes* earlier, const char* locale);
    void rankUsernamesAfterEdit(const SessionIndexes& earlier, const char* locale);

    KPGroupConstPtr root_;
    std::optional<Uuid> recycleBinID_;
    std::optional<Uuid> topLevelGroupID_;
    // What a later rebuild reuses. The folding the texts were made with:
    std::string locale_;
    bool asciiLowercases_ = true;
    // Per searchable entry, which of tagSets_ its group inherits (0: none): its text holds them.
    std::vector<std::uint32_t> searchableTagSets_;
    std::vector<std::vector<std::string>> tagSets_;
    // Every entry outside the recycle bin in walk order: the ones whose user names are counted.
    std::vector<const KPEntry*> outsideBinEntries_;
    // The user-name order and each name's count, shared by rebuilds that leave them unchanged.
    std::shared_ptr<const std::vector<std::string>> usernames_;
    std::shared_ptr<const std::vector<int>> usernameCounts_;
    std::deque<std::string> folderPaths_;

    // The last search's terms and a bit per text it found. Each build starts without one: the
    // bits are only good for the texts they were set for.
    struct SearchMemory {
        std::mutex lock;
        std::vector<SearchQuery::Term> terms;
        std::vector<std::uint64_t> found;
        std::size_t foundCount = 0;
    };
    std::unique_ptr<SearchMemory> searchMemory_ = std::make_unique<SearchMemory>();
};

}  // namespace tessaly
