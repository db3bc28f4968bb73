#pragma once

// Finds runs of whole entries in a KeePass document ahead of the XML parser, so that other
// threads can read them while the parser reads the rest. It looks at markup only as far as
// it must: comments, CDATA sections, processing instructions, quoted attribute values and
// the nesting of elements. A run is cut only from entries that are children of a group
// whose ancestors are all groups below Root below KeePassFile; anything the scanner cannot
// be sure of (a DTD, another encoding, a masked value it cannot count) ends the cutting for
// the rest of the document, which the parser then reads as before.
//
// It also counts the keystream of the inner random stream that the masked values before
// each run use, so that each run can be unmasked from its own offset. Both counts are
// predictions that the readers check against what they consumed.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly::xmlreader {

class EntryBatchScanner {
public:
    // A run of whole entries: the document's bytes [begin, end), absolute offsets.
    struct Cut {
        std::uint64_t begin = 0;
        std::uint64_t end = 0;
        std::size_t entries = 0;
        // The group the entries belong to, as an element depth (KeePassFile is 0).
        std::size_t groupDepth = 0;
        std::uint64_t keystreamStart = 0;
        std::uint64_t keystreamLength = 0;
    };

    // The longest markup (a tag, comment, CDATA section or instruction) waited for.
    static constexpr std::size_t maxUnfinishedMarkup = std::size_t{1} << 20;

    explicit EntryBatchScanner(std::size_t targetBytes) : targetBytes_(targetBytes) {}

    // Scans the document's bytes held in `data`, which starts at absolute offset `base` and
    // must reach back to holdFrom() of the previous call. Appends the runs that are complete
    // to `cuts`. With `atEnd`, no byte follows: an open run ends with its last whole entry.
    void scan(const char* data, std::size_t size, std::uint64_t base, bool atEnd, std::vector<Cut>& cuts);

    // Runs start only while this is set; entries that start before stay with the parser.
    void allowCuts(bool allowed) noexcept { cutsAllowed_ = allowed; }
    // Bytes before this offset are settled: a parser may read them, and the caller may drop
    // them once it has.
    std::uint64_t holdFrom() const noexcept;
    bool stopped() const noexcept { return stopped_; }

private:
    enum class Step { done, needMore, stop };
    Step markup(const char* data, std::size_t size, std::uint64_t base, std::size_t at, std::size_t& next,
                std::vector<Cut>& cuts);
    void startElement(std::string_view name, bool empty, std::uint64_t at, std::uint64_t after,
                      std::vector<Cut>& cuts);
    void endElement(std::uint64_t after, std::vector<Cut>& cuts);
    void entryEnded(std::uint64_t after, std::vector<Cut>& cuts);
    void closeRun(std::vector<Cut>& cuts);
    void stop(std::vector<Cut>& cuts);
    bool countMaskedValue(std::string_view text);

    std::size_t targetBytes_;
    bool cutsAllowed_ = false;
    bool stopped_ = false;
    std::uint64_t scanned_ = 0;
    // One flag per open element: whether it and all its ancestors are on the groups' path.
    std::vector<bool> path_;
    // Depth of the entry being scanned as a candidate of a run (0: none).
    std::size_t entryDepth_ = 0;
    // The open run, if any.
    bool runOpen_ = false;
    Cut run_;
    std::uint64_t runEnd_ = 0;
    std::size_t runEntries_ = 0;
    std::uint64_t keystreamAtRunEnd_ = 0;
    // A masked value whose text is being scanned.
    bool inMaskedValue_ = false;
    std::uint64_t maskedTextBegin_ = 0;
    std::uint64_t keystream_ = 0;
    SecureBytes scratch_;
};

}  // namespace tessaly::xmlreader
