/*
 * Flattens the group tree once, at construction, into a list of entry candidates and a list of
 * groups, then answers searches from those lists. Names, user names, URLs and folder paths are
 * copied into text blocks the model owns, and the candidates hold views into them, so a copied
 * candidate is valid only while the model lives. Case-folded forms are stored just for fields that
 * folding changes, in ascending field order, and filteredIndexes depends on that order to walk
 * them alongside the candidates.
 */
#include "Tessaly/ui/enrollment/TOTPEnrollmentViewModel.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly::ui {

namespace {
// The defaults are the answer for empty text: ASCII, with no capital.
struct Letters {
    bool ascii = true;
    bool capital = false;
};

// Eight bytes at a time: titles, user names and URLs are short, too short for a vector loop.
Letters letters(std::string_view text) {
    // Multiplying by this repeats a byte value in all eight bytes of a word.
    constexpr std::uint64_t ones = 0x0101010101010101;
    std::uint64_t high = 0, capitals = 0;
    auto add = [&](std::uint64_t word) {
        high |= word;
        // Per byte below 0x80: its top bit set where it is at most 'Z' and at least 'A'.
        std::uint64_t low = word & (ones * 0x7F);
        // The constants are 0xDA and 0x3F per byte. 'A' (0x41) gives 0x99 and 0x80, both with the
        // top bit set; '@' (0x40) gives 0x7F in the sum and '[' (0x5B) gives 0x7F in the
        // difference, so both drop out. Since low is at most 0x7F, no byte borrows from or carries
        // into its neighbour. ~word removes the bytes that are not ASCII.
        capitals |= (ones * (0x7F + 'Z' + 1) - low) & ~word & (low + ones * (0x7F - ('A' - 1)));
    };
    // Words may overlap: a byte seen twice changes nothing.
    const char* bytes = text.data();
    std::size_t size = text.size();
    auto load = [bytes](std::size_t at, auto word) {
        // The second argument only picks the width; memcpy allows a read at any alignment.
        std::memcpy(&word, bytes + at, sizeof word);
        return std::uint64_t{word};
    };
    if (size >= 8) {
        // Stops short of the last word, which is read from the end instead. For 13 bytes this
        // reads 0 to 7 and then 5 to 12, so nothing past the text is touched.
        for (std::size_t at = 0; at + 8 < size; at += 8) add(load(at, std::uint64_t{}));
        add(load(size - 8, std::uint64_t{}));
    } else if (size >= 4) {
        add(load(0, std::uint32_t{}) | load(size - 4, std::uint32_t{}) << 32);
    } else if (size > 0) {
        // For one to three bytes the first, middle and last cover them all: size 2 reads 0, 1, 1.
        // The unused zero bytes count as neither high nor capital.
        add(load(0, std::uint8_t{}) | load(size / 2, std::uint8_t{}) << 8 | load(size - 1, std::uint8_t{}) << 16);
    }
    return {(high & (ones * 0x80)) == 0, (capitals & (ones * 0x80)) != 0};
}

// Writes exactly text.size() bytes and no terminator; out must have room for them.
void lowerASCII(std::string_view text, char* out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        out[i] = static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
    }
}

// Case folding; ASCII text folds to its lower case without ICU (most titles and URLs).
std::string folded(std::string_view text) {
    if (!letters(text).ascii) return unicode::caseFolded(text);
    std::string out(text.size(), '\0');
    lowerASCII(text, out.data());
    return out;
}
}  // namespace

TOTPEnrollmentViewModel::TOTPEnrollmentViewModel(OTPAuthURI uri, const KPGroup* rootGroup,
                                                 std::optional<Uuid> recycleBinID)
    : uri_(std::move(uri)), recycleBinID_(recycleBinID) {
    // Without a tree both lists stay empty, and searches find nothing.
    if (!rootGroup) return;
    // One allocation for each list: the walk below appends to them.
    std::size_t entries = 0, groups = 0;
    std::vector<const KPGroup*> pending{rootGroup};
    while (!pending.empty()) {
        const KPGroup* group = pending.back();
        pending.pop_back();
        ++groups;
        // Counts the recycle bin too, which collect skips, so the reservation can be larger than
        // needed but not too small.
        entries += group->entries.size();
        for (const auto& subgroup : group->groups) pending.push_back(subgroup.get());
    }
    entryCandidates_.reserve(entries);
    groupOptions_.reserve(groups);
    collect(*rootGroup, 0, std::nullopt);
    foldedFields_.shrink_to_fit();
}

// Hands out uninitialised bytes that the caller must fill. A request that does not fit starts a
// new block and gives up the rest of the old one: with 10 bytes left, asking for 20 leaves those
// 10 unused. Text over 64 KiB gets a block of its own size. Blocks are not moved or resized, so
// earlier views stay valid as textBlocks_ grows.
char* TOTPEnrollmentViewModel::reserveText(std::size_t size) {
    if (size > textLeft_) {
        constexpr std::size_t blockSize = 64 * 1024;
        std::size_t allocated = std::max(size, blockSize);
        textBlocks_.push_back(std::make_unique_for_overwrite<char[]>(allocated));
        textFree_ = textBlocks_.back().get();
        textLeft_ = allocated;
    }
    char* at = textFree_;
    textFree_ += size;
    textLeft_ -= size;
    return at;
}

std::string_view TOTPEnrollmentViewModel::keep(std::string_view text) {
    // Never a null pointer, for callers that hand data() to memcpy.
    if (text.empty()) return "";
    char* at = reserveText(text.size());
    std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
}

// Stores nothing when folding leaves the text as it is; the search then uses the candidate's own
// text.
void TOTPEnrollmentViewModel::keepFolded(std::string_view text, std::size_t field) {
    auto found = letters(text);
    if (!found.ascii) {
        std::string foldedText = folded(text);
        if (foldedText != text) foldedFields_.push_back({field, keep(foldedText)});
    } else if (found.capital) {
        char* at = reserveText(text.size());
        lowerASCII(text, at);
        foldedFields_.push_back({field, {at, text.size()}});
    }
}

void TOTPEnrollmentViewModel::collect(const KPGroup& group, int depth, std::optional<std::string_view> folderPath) {
    // Leaves out the bin with everything below it, from both lists.
    if (recycleBinID_ && group.id == *recycleBinID_) return;
    groupOptions_.push_back({group.id, group.name, depth});
    for (const auto& entry : group.entries) {
        // Each candidate owns three numbers: the third one (index 2) has 6 for its title, 7 for
        // its user name and 8 for its URL. Taken before the append, so it is the new candidate's
        // index, and the calls below must keep this order for foldedFields_ to stay sorted.
        std::size_t field = entryCandidates_.size() * 3;
        const auto& candidate = entryCandidates_.emplace_back(EntryCandidate{entry.id, keep(entry.title),
                                                                             keep(entry.username), keep(entry.url),
                                                                             folderPath, entry.totpConfig.has_value()});
        keepFolded(candidate.title, field);
        keepFolded(candidate.username, field + 1);
        keepFolded(candidate.url, field + 2);
    }
    for (const auto& subgroup : group.groups) {
        // A path that is still empty takes no separator, so groups without a name add none.
        std::string_view path;
        // The root passes no path, so its name does not appear: "Mail" inside "Work" inside the
        // root gives "Work / Mail", and entries directly in the root have no folder path.
        if (!folderPath || folderPath->empty()) {
            path = keep(subgroup->name);
        } else {
            constexpr std::string_view separator = " / ";
            std::size_t size = folderPath->size() + separator.size() + subgroup->name.size();
            char* at = reserveText(size);
            std::memcpy(at, folderPath->data(), folderPath->size());
            std::memcpy(at + folderPath->size(), separator.data(), separator.size());
            std::memcpy(at + folderPath->size() + separator.size(), subgroup->name.data(), subgroup->name.size());
            path = {at, size};
        }
        collect(*subgroup, depth + 1, path);
    }
}

void TOTPEnrollmentViewModel::setSearchText(std::string text) {
    setIfChanged(searchText_, std::move(text), registrar, "searchText");
}

// A search text of nothing but white space counts as no query, and filteredIndexes then returns
// every candidate.
bool TOTPEnrollmentViewModel::hasSearchQuery() const { return !unicode::trimmed(searchText_).empty(); }

std::vector<std::size_t> TOTPEnrollmentViewModel::filteredIndexes() const {
    std::vector<std::size_t> out;
    auto query = unicode::trimmed(searchText_);
    if (query.empty()) {
        out.resize(entryCandidates_.size());
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = i;
        return out;
    }
    // Case folding keeps accents: "e" does not find "é", "É" finds "é".
    std::string needle = folded(query);
    // Moves only forward, across all candidates, because fields are visited in the order
    // foldedFields_ is sorted in. Folded forms passed over by an early match are skipped at the
    // next lookup.
    std::size_t nextFolded = 0;
    for (std::size_t i = 0; i < entryCandidates_.size(); ++i) {
        const auto& candidate = entryCandidates_[i];
        const std::string_view fields[] = {candidate.title, candidate.username, candidate.url};
        for (std::size_t field = 0; field < 3; ++field) {
            std::string_view text = fields[field];
            while (nextFolded < foldedFields_.size() && foldedFields_[nextFolded].field < i * 3 + field) ++nextFolded;
            if (nextFolded < foldedFields_.size() && foldedFields_[nextFolded].field == i * 3 + field)
                text = foldedFields_[nextFolded].text;
            auto at = text.find(needle);
            // A match that ends inside a character (a combining mark follows) is not one.
            bool found = false;
            // Searching "e" in "e" plus a combining acute plus "e" rejects the match at byte 0,
            // goes on from byte 1 and accepts the one at byte 3, which ends the text.
            while (at != std::string_view::npos) {
                auto end = at + needle.size();
                if (end == text.size() || !unicode::isGraphemeExtender(unicode::scalarAt(text, end).first)) {
                    found = true;
                    break;
                }
                at = text.find(needle, at + 1);
            }
            if (found) {
                out.push_back(i);
                // One matching field is enough, so a candidate is listed once.
                break;
            }
        }
    }
    return out;
}

std::vector<TOTPEnrollmentViewModel::EntryCandidate> TOTPEnrollmentViewModel::filteredCandidates() const {
    std::vector<EntryCandidate> out;
    for (auto index : filteredIndexes()) out.push_back(entryCandidates_[index]);
    return out;
}

// Falls back to fixed words so the summary has a title; startNewEntry in TOTPEnrollmentDestination
// leaves its title empty in that case.
std::string TOTPEnrollmentViewModel::summaryTitle() const {
    if (uri_.issuer) return *uri_.issuer;
    if (uri_.accountName) return *uri_.accountName;
    return "Verification code";
}

}  // namespace tessaly::ui
