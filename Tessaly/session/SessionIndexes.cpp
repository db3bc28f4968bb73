#include "Tessaly/session/SessionIndexes.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <future>

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Tessaly/model/FieldReferenceResolver.hpp"
#include "Tessaly/model/SearchQuery.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/ZeroingHeap.hpp"

namespace tessaly {

namespace {

// A buffer of many megabytes is filled once from start to end: large pages spare a fault per
// 4 KiB page. Only advice: the kernel may say no.
void adviseLargePages(const std::string& buffer) {
    constexpr std::uintptr_t large = 2u << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (start + large - 1) & ~(large - 1);
    const std::uintptr_t last = (start + buffer.capacity()) & ~(large - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Whether every text holding all of `now` holds all of `before`: each earlier term is implied by
// a term now. A word is implied by any term containing it, a phrase only by itself.
bool narrows(const std::vector<SearchQuery::Term>& before, const std::vector<SearchQuery::Term>& now) {
    return std::all_of(before.begin(), before.end(), [&](const SearchQuery::Term& earlier) {
        return std::any_of(now.begin(), now.end(), [&](const SearchQuery::Term& term) {
            if (earlier.kind == SearchQuery::Term::Kind::substring) return term.text.find(earlier.text) != std::string::npos;
            return term == earlier;
        });
    });
}

// The first occurrence of `needle` in [from, to), or null. Sixteen places are compared at once
// with the needle's first and last bytes and the rest is checked only where both agree: a term
// made of bytes found everywhere that occurs nowhere costs one quick pass.
const char* findBytes(const char* from, const char* to, std::string_view needle) {
    const std::size_t size = needle.size();
    if (size == 0) return from;
    if (size == 1) return static_cast<const char*>(std::memchr(from, needle[0], static_cast<std::size_t>(to - from)));
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(needle.front());
    const __m128i last = _mm_set1_epi8(needle.back());
    for (; to - from >= static_cast<std::ptrdiff_t>(size - 1 + 16); from += 16) {
        const __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + size - 1));
        auto candidates = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(starts, first), _mm_cmpeq_epi8(ends, last))));
        for (; candidates != 0; candidates &= candidates - 1) {
            const char* at = from + std::countr_zero(candidates);
            if (size == 2 || std::memcmp(at + 1, needle.data() + 1, size - 2) == 0) return at;
        }
    }
#endif
    return static_cast<const char*>(::memmem(from, static_cast<std::size_t>(to - from), needle.data(), size));
}

bool countsUsername(const KPEntry& entry) {
    return !unicode::trimmed(entry.username).empty() && !FieldReferenceResolver::holdsReference(entry.username);
}

}  // namespace

// One walk's state: the tables under construction, and the earlier build it may take texts from.
struct SessionIndexWalk {
    SessionIndexes& out;
    const SessionIndexes* earlier;
    const char* locale;
    // From nothing, one walk fills the search texts and another, on a second thread, every other
    // table; each writes only its own tables. After an edit one walk does both.
    bool fillsTexts = true;
    bool fillsTables = true;
    // The tag lists the walk's groups inherit: the texts' walk (or the only one) keeps them for a
    // later rebuild, the tables' walk its own.
    std::vector<std::vector<std::string>>& tagSets;

    // Where the next searchable entry most likely was in the earlier build, and, made on the
    // first entry found out of place, the earlier entries by pointer.
    std::size_t earlierCursor = 0;
    std::vector<std::pair<const KPEntry*, std::size_t>> earlierByPointer{};
    bool earlierSorted = false;

    std::optional<std::size_t> earlierPosition(const KPEntry* entry) {
        const auto& entries = earlier->searchableEntries;
        // An edit leaves most entries in their order: look just ahead first.
        for (std::size_t i = earlierCursor; i < entries.size() && i < earlierCursor + 4; ++i) {
            if (entries[i] == entry) {
                earlierCursor = i + 1;
                return i;
            }
        }
        if (!earlierSorted) {
            earlierSorted = true;
            earlierByPointer.reserve(entries.size());
            for (std::size_t i = 0; i < entries.size(); ++i) earlierByPointer.emplace_back(entries[i], i);
            std::sort(earlierByPointer.begin(), earlierByPointer.end());
        }
        auto found = std::lower_bound(earlierByPointer.begin(), earlierByPointer.end(),
                                      std::pair<const KPEntry*, std::size_t>(entry, 0));
        if (found == earlierByPointer.end() || found->first != entry) return std::nullopt;
        earlierCursor = found->second + 1;
        return found->second;
    }

    // How many texts from the start are the earlier build's at the same places: they are copied
    // in one piece once a text differs, or not at all when none does.
    std::size_t sameLeadingTexts = 0;
    bool diverged = false;

    void copyLeadingTexts() {
        if (diverged) return;
        diverged = true;
        out.searchableEntryText.reserve(out.searchableEntries.capacity(), earlier->searchableEntryText.buffer().size() + 4096);
        adviseLargePages(out.searchableEntryText.buffer());
        out.searchableEntryText.appendFirst(earlier->searchableEntryText, sameLeadingTexts);
    }

    // After the walk: the texts are all the earlier build's, or the unchanged ones still wait.
    void finishTexts() {
        if (!earlier || diverged) return;
        if (sameLeadingTexts == earlier->searchableEntryText.size()) {
            out.searchableEntryText.share(earlier->searchableEntryText);
            return;
        }
        copyLeadingTexts();
    }

    // Appends the entry's folded text, taken from the earlier build when it holds the same entry
    // with the same inherited tags.
    void appendText(const KPEntry& entry, const std::vector<std::string>& groupTags, std::uint32_t tagSet,
                    const std::vector<std::string>& tags) {
        auto& texts = out.searchableEntryText;
        out.searchableTagSets_.push_back(tagSet);
        if (earlier) {
            const std::size_t position = out.searchableEntries.size() - 1;
            if (auto at = earlierPosition(&entry)) {
                const auto& before = earlier->tagSets_[earlier->searchableTagSets_[*at]];
                if (before == groupTags) {
                    if (!diverged && *at == position) {
                        ++sameLeadingTexts;
                        return;
                    }
                    copyLeadingTexts();
                    texts.openText().append(earlier->searchableEntryText[*at]);
                    texts.closeText();
                    return;
                }
            }
            copyLeadingTexts();
        }
        SearchQuery::appendSearchableText(texts.openText(), entry, tags, locale, out.asciiLowercases_);
        texts.closeText();
    }

    // Returns the number of entries in the group and below it. `inheritedTagSet` is the index in
    // tagSets_ of the tags the group inherits; indexes stay valid while that list grows.
    int indexGroup(const KPGroup& group, bool outsideRecycleBin, bool parentSearchable, std::uint32_t inheritedTagSet,
                   std::string_view path) {
        const auto& recycleBinID = out.recycleBinID_;
        if (fillsTables) {
            out.groupIndex.insert_or_assign(group.id, &group);
            if (!outsideRecycleBin && group.id != recycleBinID) out.recycleBinGroupIDs.insert(group.id);
        }

        bool searchable = parentSearchable;
        if (group.searchingEnabled == KPInheritableBool::enabled) searchable = true;
        if (group.searchingEnabled == KPInheritableBool::disabled) searchable = false;
        if (!searchable && fillsTables) out.autoFillExcludedGroupIDs.insert(group.id);

        // A group without tags of its own shares its parent's list.
        std::uint32_t tagSet = inheritedTagSet;
        if (!group.tags.empty()) {
            std::vector<std::string> own = tagSets[inheritedTagSet];
            own.insert(own.end(), group.tags.begin(), group.tags.end());
            tagSet = static_cast<std::uint32_t>(tagSets.size());
            tagSets.push_back(std::move(own));
        }
        const std::vector<std::string>& groupTags = tagSets[tagSet];  // good until the subgroups
        if (!groupTags.empty() && fillsTables) out.groupInheritedTags.insert_or_assign(group.id, groupTags);

        for (const auto& entry : group.entries) {
            if (fillsTables) {
                out.entryIndex.insert_or_assign(entry.id, &entry);
                out.entryParentGroupIDs.insert_or_assign(entry.id, group.id);
                if (!path.empty()) out.entryFolderPaths.insert_or_assign(entry.id, path);
                if (!outsideRecycleBin) out.recycleBinEntryIDs.insert(entry.id);
            }
            if (!outsideRecycleBin) continue;
            if (fillsTables) out.outsideBinEntries_.push_back(&entry);
            if (!fillsTables && !searchable) continue;
            std::vector<std::string> tags;
            if (!entry.tags.empty() || !groupTags.empty()) {
                std::vector<std::string> ownAndGroupTags = entry.tags;
                ownAndGroupTags.insert(ownAndGroupTags.end(), groupTags.begin(), groupTags.end());
                tags = Tags::normalized(ownAndGroupTags);
            }
            if (searchable && fillsTexts) {
                out.searchableEntries.push_back(&entry);
                appendText(entry, groupTags, tagSet, tags);
            }
            if (fillsTables)
                for (const auto& tag : tags) out.tagEntryIDs[tag].push_back(entry.id);
        }

        int count = static_cast<int>(group.entries.size());
        for (const auto& child : group.groups) {
            if (!child) continue;
            const bool childOutside = outsideRecycleBin && child->id != recycleBinID;
            std::string_view childPath;
            if (fillsTables && child->id != out.topLevelGroupID_) {
                // The paths live in a deque: adding one never moves the others.
                out.folderPaths_.push_back(path.empty() ? child->name : std::string(path) + " / " + child->name);
                childPath = out.folderPaths_.back();
            }
            count += indexGroup(*child, childOutside, searchable, tagSet, childPath);
        }
        if (fillsTables) out.groupEntryCounts.insert_or_assign(group.id, count);
        return count;
    }
};

namespace {

// Sizes the tables once instead of rehashing them while they fill.
struct TreeSize {
    std::size_t groups = 0;
    std::size_t entries = 0;
    std::size_t textBytes = 0;  // of the searched fields, separators included
};
void countTree(const KPGroup& group, TreeSize& size) {
    ++size.groups;
    size.entries += group.entries.size();
    for (const auto& entry : group.entries)
        size.textBytes += entry.title.size() + entry.username.size() + entry.url.size() + entry.notes.size() + 4;
    for (const auto& child : group.groups)
        if (child) countTree(*child, size);
}

// Names outside the recycle bin, blanks and field references left out. The views point into
// the tree, which is never changed.
void collectUsernames(const KPGroup& group, const std::optional<Uuid>& recycleBinID,
                      std::vector<std::string_view>& names) {
    for (const auto& entry : group.entries)
        if (countsUsername(entry)) names.push_back(entry.username);
    for (const auto& child : group.groups)
        if (child && child->id != recycleBinID) collectUsernames(*child, recycleBinID, names);
}

// Distinct names, each with how often it occurs.
struct CountedNames {
    std::vector<std::string_view> names;
    std::vector<int> counts;
};
// A table of indexes into the distinct names holds a fraction of what a hash map's node per
// name does, at the unlock's peak.
CountedNames countedNames(std::vector<std::string_view> names) {
    CountedNames out;
    // Room for every name distinct: pages a smaller count never reaches are never touched.
    out.names.reserve(names.size());
    out.counts.reserve(names.size());
    // Open addressing, at most two thirds full.
    const std::size_t capacity = names.size() + names.size() / 2 + 1;
    std::vector<std::uint32_t> slots(capacity, 0);  // 0: empty, else the name's index + 1
    for (const std::string_view name : names) {
        for (std::size_t i = std::hash<std::string_view>{}(name) % capacity;; i = i + 1 == capacity ? 0 : i + 1) {
            if (slots[i] == 0) {
                out.names.push_back(name);
                out.counts.push_back(1);
                slots[i] = static_cast<std::uint32_t>(out.names.size());
                break;
            }
            const std::size_t at = slots[i] - 1;
            if (out.names[at] == name) {
                ++out.counts[at];
                break;
            }
        }
    }
    // A parameter lives to the end of the caller's expression, through the ranking: its views go now.
    std::vector<std::string_view>().swap(names);
    return out;
}

template <class Map>
CountedNames countedNames(const Map& counts) {
    CountedNames out;
    out.names.reserve(counts.size());
    out.counts.reserve(counts.size());
    for (const auto& [name, count] : counts) {
        out.names.push_back(name);
        out.counts.push_back(count);
    }
    return out;
}

// One collation key per name instead of a collator call per comparison: a large database
// has tens of thousands of distinct names. The keys are made in parts on several threads,
// each with its own collator: they are most of the ranking's time.
struct RankedNames {
    std::vector<std::string> names;
    std::vector<int> counts;
};
RankedNames rankedNames(CountedNames counted, const char* locale) {
    const auto& names = counted.names;
    auto& counts = counted.counts;
    constexpr std::size_t namesPerPart = 8192;
    const std::size_t parts = std::clamp<std::size_t>((names.size() + namesPerPart - 1) / namesPerPart, 1, 4);
    const std::size_t perPart = (names.size() + parts - 1) / parts;
    std::vector<unicode::SortKeys> keys(parts);
    const auto makeKeys = [&](std::size_t part) {
        const std::size_t first = std::min(names.size(), part * perPart);
        const std::size_t last = std::min(names.size(), first + perPart);
        keys[part] = unicode::localizedStandardSortKeys(
            std::vector<std::string_view>(names.begin() + static_cast<std::ptrdiff_t>(first),
                                          names.begin() + static_cast<std::ptrdiff_t>(last)),
            locale);
    };
    std::vector<std::future<void>> others;
    for (std::size_t part = 1; part < parts; ++part) others.push_back(std::async(std::launch::async, makeKeys, part));
    makeKeys(0);
    for (auto& other : others) other.get();
    const auto key = [&](std::uint32_t i) { return keys[i / perPart][i % perPart]; };

    // The sort compares the first eight bytes of each key held beside the count, and reaches
    // for the whole key (scattered in memory) only when those are equal. Keys hold no zero
    // byte, so the zero-padded prefix of a short key orders as the key does.
    struct Rank {
        std::uint64_t prefix;
        int count;
        std::uint32_t index;
    };
    std::vector<Rank> order(names.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto index = static_cast<std::uint32_t>(i);
        const std::string_view bytes = key(index);
        std::uint64_t prefix = 0;
        for (std::size_t b = 0; b < 8; ++b)
            prefix = (prefix << 8) | (b < bytes.size() ? static_cast<unsigned char>(bytes[b]) : 0u);
        order[i] = {prefix, counts[i], index};
    }
    std::vector<int>().swap(counts);  // held in the order from here
    std::sort(order.begin(), order.end(), [&](const Rank& a, const Rank& b) {
        if (a.count != b.count) return a.count > b.count;
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        const int byKey = key(a.index).compare(key(b.index));
        if (byKey != 0) return byKey < 0;
        return names[a.index] < names[b.index];
    });
    // The keys go before the names are copied out: both at once would raise the peak.
    keys = {};
    RankedNames out;
    out.names.reserve(order.size());
    out.counts.reserve(order.size());
    for (const auto& rank : order) {
        out.names.emplace_back(names[rank.index]);
        out.counts.push_back(rank.count);
    }
    return out;
}

template <class Map>
bool sameKeysAndPointers(const Map& a, const Map& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
        auto it = b.find(key);
        if (it == b.end() || it->second != value) return false;
    }
    return true;
}

}  // namespace

SessionIndexes::PackedTexts::Storage& SessionIndexes::PackedTexts::writable() {
    // A shared buffer is never written: the earlier build may still be searched.
    if (!storage_ || storage_.use_count() > 1) {
        auto own = std::make_shared<Storage>();
        if (storage_) *own = *storage_;
        storage_ = std::move(own);
    }
    return *storage_;
}

void SessionIndexes::PackedTexts::appendFirst(const PackedTexts& other, std::size_t count) {
    if (count == 0) return;
    Storage& storage = writable();
    const std::size_t offset = storage.buffer.size();
    storage.buffer.append(other.buffer(), 0, other.end(count - 1) + 1);
    for (std::size_t i = 0; i < count; ++i) storage.ends.push_back(offset + other.end(i));
}

std::pair<std::size_t, std::size_t> SessionIndexes::PackedTexts::blockBytes(std::size_t block) const noexcept {
    const std::size_t first = block * textsPerBlock;
    const std::size_t last = std::min(size(), first + textsPerBlock) - 1;
    return {start(first), end(last)};
}

void SessionIndexes::PackedTexts::summarize(std::string_view text, std::uint64_t* words) {
    if (text.empty()) return;
    // A flag byte per bit first: plain stores, no read-modify-write chain through the words.
    alignas(8) unsigned char flags[256 + pairBits] = {};
    unsigned char* const pairFlags = flags + 256;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    unsigned previous = bytes[0];
    flags[previous] = 1;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const unsigned byte = bytes[i];
        flags[byte] = 1;
        pairFlags[((previous << 6) ^ byte) & (pairBits - 1)] = 1;
        previous = byte;
    }
    // Eight flag bytes (each 0 or 1) to eight bits: the product gathers them in its top byte.
    for (std::size_t chunk = 0; chunk < sizeof flags / 8; ++chunk) {
        std::uint64_t eight;
        std::memcpy(&eight, flags + chunk * 8, 8);
        words[chunk / 8] |= ((eight * 0x0102040810204080ull) >> 56) << (chunk % 8 * 8);
    }
}

void SessionIndexes::PackedTexts::summarizeBlocks(const PackedTexts* earlier) {
    const std::size_t count = blockCount();
    // A shared buffer comes with its summary.
    if (data().blocks.size() == count * blockWords) return;
    Storage& storage = writable();
    storage.blocks.assign(count * blockWords, 0);
    const bool earlierSummarized = earlier && earlier->data().blocks.size() == earlier->blockCount() * blockWords;
    const auto summarizeRange = [&](std::size_t first, std::size_t last) {
        for (std::size_t block = first; block < last; ++block) {
            std::uint64_t* words = storage.blocks.data() + block * blockWords;
            const auto [from, to] = blockBytes(block);
            const std::string_view bytes = std::string_view(storage.buffer).substr(from, to - from);
            // An edit leaves most blocks as they were: comparing bytes is far cheaper than summarizing them.
            if (earlierSummarized && block < earlier->blockCount()) {
                const auto [earlierFrom, earlierTo] = earlier->blockBytes(block);
                if (std::string_view(earlier->buffer()).substr(earlierFrom, earlierTo - earlierFrom) == bytes) {
                    std::copy_n(earlier->data().blocks.data() + block * blockWords, blockWords, words);
                    continue;
                }
            }
            summarize(bytes, words);
        }
    };
    // Blocks are independent: a large buffer is shared out (about 10 ms per 100,000 texts on one core).
    constexpr std::size_t blocksPerPart = 256;
    const std::size_t parts = std::min<std::size_t>(4, (count + blocksPerPart - 1) / blocksPerPart);
    std::vector<std::future<void>> others;
    for (std::size_t part = 1; part < parts; ++part)
        others.push_back(std::async(std::launch::async, summarizeRange, count * part / parts, count * (part + 1) / parts));
    summarizeRange(0, parts > 1 ? count / parts : count);
    for (auto& other : others) other.get();
}

std::vector<SessionIndexes::PackedTexts::Probe> SessionIndexes::PackedTexts::probesFor(
    const std::vector<std::string_view>& needles) {
    // A block holding every needle holds each needle's bytes and pairs: its summary covers theirs.
    std::vector<std::uint64_t> words(blockWords, 0);
    for (const std::string_view needle : needles) summarize(needle, words.data());
    std::vector<Probe> probes;
    for (std::uint32_t word = 0; word < blockWords; ++word)
        if (words[word]) probes.push_back({word, words[word]});
    return probes;
}

bool SessionIndexes::PackedTexts::blockMayHold(std::size_t block, const std::vector<Probe>& probes) const noexcept {
    const auto& blocks = data().blocks;
    if (blocks.size() != blockCount() * blockWords) return true;
    const std::uint64_t* words = blocks.data() + block * blockWords;
    for (const auto& probe : probes)
        if ((words[probe.word] & probe.mask) != probe.mask) return false;
    return true;
}

std::optional<Uuid> SessionIndexes::topLevelGroupID(const KPGroup* root) {
    if (!root) return std::nullopt;
    if (root->entries.empty() && root->groups.size() == 1 && root->groups.front()) return root->groups.front()->id;
    return root->id;
}

SessionIndexes::SessionIndexes(KPGroupConstPtr root, const char* locale) : root_(std::move(root)) {
    build(nullptr, locale);
}

SessionIndexes::SessionIndexes(KPGroupConstPtr root, const SessionIndexes& earlier, const char* locale)
    : root_(std::move(root)) {
    const bool sameFolding = earlier.root_ && earlier.locale_ == (locale ? locale : "") &&
                             earlier.asciiLowercases_ == unicode::searchFoldsASCIIByLowercasing(locale);
    build(sameFolding ? &earlier : nullptr, locale);
}

void SessionIndexes::build(const SessionIndexes* earlier, const char* locale) {
    if (!root_) return;
    locale_ = locale ? locale : "";
    asciiLowercases_ = unicode::searchFoldsASCIIByLowercasing(locale);
    recycleBinID_ = root_->recycleBinUUID;
    topLevelGroupID_ = topLevelGroupID(root_.get());
    TreeSize size;
    countTree(*root_, size);

    // From nothing, the user names are counted and ordered on a second thread while this one
    // fills the other tables: both only read the tree, and the ordering (the collator) is the
    // larger half. After an edit the earlier order is mended instead, once the walk is done.
    std::future<RankedNames> usernames;
    if (!earlier) {
        usernames = std::async(std::launch::async, [this, locale, entries = size.entries] {
            std::vector<std::string_view> names;
            names.reserve(entries);
            collectUsernames(*root_, recycleBinID_, names);
            auto ranked = rankedNames(countedNames(std::move(names)), locale);
            // This thread's heap keeps the pages its counting and keys freed: handed back
            // while the walk still fills the other tables.
            releaseFreeHeapPages();
            return ranked;
        });
    }

    entryIndex.reserve(size.entries);
    entryParentGroupIDs.reserve(size.entries);
    // Entries of the root and of the top-level group have no folder path.
    std::size_t pathEntries = size.entries - root_->entries.size();
    if (topLevelGroupID_ != root_->id && !root_->groups.empty()) pathEntries -= root_->groups.front()->entries.size();
    entryFolderPaths.reserve(pathEntries);
    searchableEntries.reserve(size.entries);
    if (!earlier) {
        searchableEntryText.reserve(size.entries, size.textBytes);
        adviseLargePages(searchableEntryText.buffer());
    }
    searchableTagSets_.reserve(size.entries);
    outsideBinEntries_.reserve(size.entries);
    groupIndex.reserve(size.groups);
    groupEntryCounts.reserve(size.groups);
    tagSets_.emplace_back();  // 0: no tags
    // The root is never the bin, even when its own id says so.
    if (earlier) {
        SessionIndexWalk walk{*this, earlier, locale, true, true, tagSets_};
        walk.indexGroup(*root_, true, true, 0, {});
        walk.finishTexts();
    } else {
        // Folding the texts is the larger half of a walk: the other tables fill beside it.
        auto tables = std::async(std::launch::async, [this, locale] {
            std::vector<std::vector<std::string>> ownTagSets(1);
            SessionIndexWalk walk{*this, nullptr, locale, false, true, ownTagSets};
            walk.indexGroup(*root_, true, true, 0, {});
        });
        SessionIndexWalk walk{*this, nullptr, locale, true, false, tagSets_};
        walk.indexGroup(*root_, true, true, 0, {});
        tables.get();
    }
    searchableEntryText.summarizeBlocks(earlier ? &earlier->searchableEntryText : nullptr);
    if (earlier) {
        rankUsernamesAfterEdit(*earlier, locale);
    } else {
        auto ranked = usernames.get();
        usernames_ = std::make_shared<const std::vector<std::string>>(std::move(ranked.names));
        usernameCounts_ = std::make_shared<const std::vector<int>>(std::move(ranked.counts));
    }
}

const std::vector<std::string>& SessionIndexes::usernamesByUse() const noexcept {
    static const std::vector<std::string> none;
    return usernames_ ? *usernames_ : none;
}

void SessionIndexes::rankUsernamesAfterEdit(const SessionIndexes& earlier, const char* locale) {
    // The entries whose names count, compared in walk order: an edit changes a stretch of them,
    // and only that stretch can move a count.
    const auto& before = earlier.outsideBinEntries_;
    const auto& after = outsideBinEntries_;
    std::size_t head = 0;
    while (head < before.size() && head < after.size() && before[head] == after[head]) ++head;
    std::size_t tail = 0;
    while (tail < before.size() - head && tail < after.size() - head &&
           before[before.size() - 1 - tail] == after[after.size() - 1 - tail])
        ++tail;
    // Names point into entries of both trees, which outlive this call.
    std::unordered_map<std::string_view, int> delta;
    for (std::size_t i = head; i < before.size() - tail; ++i)
        if (countsUsername(*before[i])) --delta[before[i]->username];
    for (std::size_t i = head; i < after.size() - tail; ++i)
        if (countsUsername(*after[i])) ++delta[after[i]->username];
    std::erase_if(delta, [](const auto& change) { return change.second == 0; });
    if (delta.empty() || !earlier.usernames_) {
        usernames_ = earlier.usernames_;
        usernameCounts_ = earlier.usernameCounts_;
        return;
    }

    // Many changed names (a merge, an import) cost less ranked again from nothing.
    if (delta.size() > 64) {
        std::vector<std::string_view> all;
        all.reserve(after.size());
        for (const KPEntry* entry : after)
            if (countsUsername(*entry)) all.push_back(entry->username);
        auto ranked = rankedNames(countedNames(std::move(all)), locale);
        usernames_ = std::make_shared<const std::vector<std::string>>(std::move(ranked.names));
        usernameCounts_ = std::make_shared<const std::vector<int>>(std::move(ranked.counts));
        return;
    }

    // Take the changed names out, then put each back where its new count ranks it.
    const auto& names = *earlier.usernames_;
    const auto& counts = *earlier.usernameCounts_;
    std::vector<std::pair<std::string, int>> kept;
    kept.reserve(names.size());
    std::vector<std::pair<std::string, int>> moved;
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto change = delta.find(names[i]);
        if (change == delta.end()) {
            kept.emplace_back(names[i], counts[i]);
            continue;
        }
        if (counts[i] + change->second > 0) moved.emplace_back(names[i], counts[i] + change->second);
        delta.erase(change);
    }
    for (const auto& [name, change] : delta)  // names new to the tree
        if (change > 0) moved.emplace_back(std::string(name), change);
    for (auto& name : moved) {
        auto at = std::upper_bound(kept.begin(), kept.end(), name, [locale](const auto& a, const auto& b) {
            return usernameUseOrder(a, b, locale);
        });
        kept.insert(at, std::move(name));
    }
    auto rankedNames = std::make_shared<std::vector<std::string>>();
    auto rankedCounts = std::make_shared<std::vector<int>>();
    rankedNames->reserve(kept.size());
    rankedCounts->reserve(kept.size());
    for (auto& [name, count] : kept) {
        rankedNames->push_back(std::move(name));
        rankedCounts->push_back(count);
    }
    usernames_ = std::move(rankedNames);
    usernameCounts_ = std::move(rankedCounts);
}

bool SessionIndexes::usernameUseOrder(const std::pair<std::string, int>& a, const std::pair<std::string, int>& b,
                                      const char* locale) {
    if (a.second != b.second) return a.second > b.second;
    const int order = unicode::localizedStandardCompare(a.first, b.first, locale);
    if (order != 0) return order < 0;
    return a.first < b.first;
}

std::vector<std::string> SessionIndexes::rankUsernames(const std::unordered_map<std::string, int>& counts,
                                                       const char* locale) {
    return rankedNames(countedNames(counts), locale).names;
}

std::vector<const KPEntry*> SessionIndexes::search(std::string_view text, const char* locale) const {
    if (unicode::trimmed(text).empty()) return {};
    const SearchQuery query(text, locale);
    if (query.terms.empty()) return {};
    const std::size_t count = searchableEntryText.size();
    // One bit per text: setting it costs the first keystroke (most texts found) next to nothing.
    const std::size_t foundWords = (count + 63) / 64;
    // The first text from `i` on whose bit is `set`, or count.
    const auto nextFound = [&](const std::vector<std::uint64_t>& found, std::size_t i, bool set) {
        if (i >= count) return count;
        std::size_t word = i / 64;
        std::uint64_t bits = (set ? found[word] : ~found[word]) & (~std::uint64_t{0} << (i % 64));
        while (bits == 0) {
            if (++word == foundWords) return count;
            bits = set ? found[word] : ~found[word];
        }
        return std::min(count, word * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
    };

    // A text that only narrows the last search finds a subset of its results: only those are
    // looked at. Taken out while this search runs, so that another thread's search meanwhile
    // looks at every text.
    std::optional<std::vector<std::uint64_t>> earlier;
    std::size_t earlierCount = 0;
    std::vector<SearchQuery::Term> earlierTerms;
    if (searchMemory_) {
        const std::lock_guard lock(searchMemory_->lock);
        if (!searchMemory_->terms.empty() && narrows(searchMemory_->terms, query.terms)) {
            // Nothing found stays nothing found, and the memory stays as good as it was.
            if (searchMemory_->terms == query.terms || searchMemory_->foundCount == 0) {
                const auto& found = searchMemory_->found;
                std::vector<const KPEntry*> results;
                if (searchMemory_->foundCount == 0) return results;
                results.reserve(searchMemory_->foundCount);
                for (std::size_t i = nextFound(found, 0, true); i < count; i = nextFound(found, i + 1, true))
                    results.push_back(searchableEntries[i]);
                return results;
            }
            earlier = std::move(searchMemory_->found);
            earlierCount = searchMemory_->foundCount;
            earlierTerms = std::move(searchMemory_->terms);
            searchMemory_->terms.clear();
        }
    }

    // Every term must occur in a matching text, so a pass over the packed buffer for the
    // longest term finds the candidates; each candidate is then checked against the others.
    // Every earlier result holds the earlier terms: a new one rules texts out, and those are
    // not checked again.
    const auto known = [&](const SearchQuery::Term& term) {
        return std::find(earlierTerms.begin(), earlierTerms.end(), term) != earlierTerms.end();
    };
    const SearchQuery::Term* scannedTerm = nullptr;
    for (const bool newOnly : {true, false}) {
        for (const auto& term : query.terms)
            if ((!newOnly || !known(term)) && (!scannedTerm || term.text.size() > scannedTerm->text.size()))
                scannedTerm = &term;
        if (scannedTerm) break;
    }
    const std::string* const scanned = &scannedTerm->text;
    // A word found inside the text holds there; a phrase must also stand as whole words.
    SearchQuery checked;
    for (const auto& term : query.terms)
        if (!known(term) && !(term == *scannedTerm && term.kind == SearchQuery::Term::Kind::substring))
            checked.terms.push_back(term);
    const bool nothingChecked = checked.terms.empty();
    std::vector<const KPEntry*> results;
    std::vector<std::uint64_t> found(foundWords, 0);
    const std::string& buffer = searchableEntryText.buffer();
    // A short first term finds most texts: one allocation instead of a doubling per step.
    results.reserve(earlier ? earlierCount : scanned->size() <= 2 ? count : 0);
    // Scans texts [first, last) for the longest term; an occurrence lies within one text.
    const auto scan = [&](std::size_t first, std::size_t last) {
        std::size_t position = searchableEntryText.start(first);
        const std::size_t limit = searchableEntryText.end(last - 1);
        std::size_t index = first;
        while (index < last && position < limit) {
            const char* hit = findBytes(buffer.data() + position, buffer.data() + limit, *scanned);
            if (!hit) break;
            const std::size_t at = hit - buffer.data();
            while (index < last && searchableEntryText.end(index) < at) ++index;
            if (index == last) break;
            if (at < searchableEntryText.start(index) || at + scanned->size() > searchableEntryText.end(index)) {
                // Across a separator: no text holds this occurrence.
                position = at + 1;
                continue;
            }
            // Often nothing is left to check (the first keystroke finds most texts).
            if (nothingChecked || checked.matches(searchableEntryText[index])) {
                results.push_back(searchableEntries[index]);
                found[index / 64] |= std::uint64_t{1} << (index % 64);
            }
            position = searchableEntryText.end(index) + 1;
            ++index;
        }
    };
    // Blocks that lack a byte or byte pair of any term are skipped; neighbouring blocks that may
    // hold them are scanned as one stretch.
    std::vector<std::string_view> needles;
    for (const auto& term : query.terms) needles.push_back(term.text);
    const auto probes = PackedTexts::probesFor(needles);
    constexpr std::size_t perBlock = PackedTexts::textsPerBlock;
    // The texts [first, last) of the blocks that may hold every term.
    const auto scanBlocks = [&](std::size_t first, std::size_t last) {
        std::size_t block = first / perBlock;
        const std::size_t end = (last + perBlock - 1) / perBlock;
        while (block < end) {
            if (!searchableEntryText.blockMayHold(block, probes)) {
                ++block;
                continue;
            }
            const std::size_t from = block;
            while (block < end && searchableEntryText.blockMayHold(block, probes)) ++block;
            scan(std::max(first, from * perBlock), std::min(last, block * perBlock));
        }
    };
    if (!earlier) {
        scanBlocks(0, count);
    } else {
        // The earlier results, consecutive ones as one stretch.
        for (std::size_t first = nextFound(*earlier, 0, true); first < count;) {
            const std::size_t last = nextFound(*earlier, first, false);
            scanBlocks(first, last);
            first = nextFound(*earlier, last, true);
        }
    }

    if (searchMemory_) {
        const std::lock_guard lock(searchMemory_->lock);
        searchMemory_->terms = query.terms;
        searchMemory_->found = std::move(found);
        searchMemory_->foundCount = results.size();
    }
    return results;
}

int SessionIndexes::entryCount(const Uuid& groupID) const {
    auto it = groupEntryCounts.find(groupID);
    return it == groupEntryCounts.end() ? 0 : it->second;
}

const KPEntry* SessionIndexes::entry(const Uuid& id) const {
    auto it = entryIndex.find(id);
    return it == entryIndex.end() ? nullptr : it->second;
}

const KPGroup* SessionIndexes::group(const Uuid& id) const {
    auto it = groupIndex.find(id);
    return it == groupIndex.end() ? nullptr : it->second;
}

bool SessionIndexes::isInRecycleBin(const Uuid& groupID) const {
    return groupID == recycleBinID_ || recycleBinGroupIDs.contains(groupID);
}

std::uint32_t SessionIndexes::changedTables(const SessionIndexes& earlier) const {
    std::uint32_t changed = 0;
    const auto mark = [&](bool same, Table table) {
        if (!same) changed |= table;
    };
    mark(sameKeysAndPointers(entryIndex, earlier.entryIndex), entryIndexTable);
    mark(sameKeysAndPointers(groupIndex, earlier.groupIndex), groupIndexTable);
    mark(groupEntryCounts == earlier.groupEntryCounts, groupEntryCountsTable);
    mark(searchableEntries == earlier.searchableEntries, searchableEntriesTable);
    mark(searchableEntryText == earlier.searchableEntryText, searchableEntryTextTable);
    mark(tagEntryIDs == earlier.tagEntryIDs, tagEntryIDsTable);
    mark(usernames_ == earlier.usernames_ || usernamesByUse() == earlier.usernamesByUse(), usernamesByUseTable);
    mark(groupInheritedTags == earlier.groupInheritedTags, groupInheritedTagsTable);
    mark(entryParentGroupIDs == earlier.entryParentGroupIDs, entryParentGroupIDsTable);
    mark(entryFolderPaths == earlier.entryFolderPaths, entryFolderPathsTable);
    mark(recycleBinEntryIDs == earlier.recycleBinEntryIDs, recycleBinEntryIDsTable);
    mark(recycleBinGroupIDs == earlier.recycleBinGroupIDs, recycleBinGroupIDsTable);
    mark(autoFillExcludedGroupIDs == earlier.autoFillExcludedGroupIDs, autoFillExcludedGroupIDsTable);
    return changed;
}

}  // namespace tessaly
