/*
 * Finds stretches of consecutive entries in KeePass XML that arrives in pieces, and reports each
 * as a cut with its byte range, group depth, entry count and share of the keystream. The scan goes
 * from one markup start to the next and follows only element nesting and protected values.
 * Positions are absolute in the document, with base being that of the first byte passed in.
 * Whatever the scanner cannot judge with certainty stops it for good, after the whole entries of
 * the open run are reported. Between calls the caller must keep the bytes from holdFrom() on and
 * pass them in again.
 */
#include "Tessaly/kdbx/EntryBatchScanner.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Tessaly/kdbx/XMLReaderTags.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/Base64.hpp"

namespace tessaly::xmlreader {

namespace {

// The four white space characters of XML; std::isspace would accept more and depends on the
// locale.
bool isMarkupSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of one attribute in a start tag's attribute text; `found` tells whether it is there.
std::string_view attributeValue(std::string_view attributes, std::string_view name, bool& found) {
    // Walks the attributes in order, so a name inside another attribute's quoted value is not
    // mistaken for one. Malformed text ends the search with `found` false. The value is returned
    // raw, with entities unresolved, and the name is matched by case.
    found = false;
    std::size_t i = 0;
    while (i < attributes.size()) {
        while (i < attributes.size() && isMarkupSpace(attributes[i])) ++i;
        const std::size_t nameBegin = i;
        while (i < attributes.size() && !isMarkupSpace(attributes[i]) && attributes[i] != '=') ++i;
        const std::string_view attributeName = attributes.substr(nameBegin, i - nameBegin);
        while (i < attributes.size() && isMarkupSpace(attributes[i])) ++i;
        if (i >= attributes.size() || attributes[i] != '=') return {};
        ++i;
        while (i < attributes.size() && isMarkupSpace(attributes[i])) ++i;
        if (i >= attributes.size() || (attributes[i] != '"' && attributes[i] != '\'')) return {};
        const char quote = attributes[i++];
        const std::size_t close = attributes.find(quote, i);
        if (close == std::string_view::npos) return {};
        if (attributeName == name) {
            found = true;
            return attributes.substr(i, close - i);
        }
        i = close + 1;
    }
    return {};
}

}  // namespace

std::uint64_t EntryBatchScanner::holdFrom() const noexcept {
    if (stopped_) return std::numeric_limits<std::uint64_t>::max();
    // The earliest byte still needed: the restart point, the start of the open run or the start of
    // an unfinished protected text. With scanning at 900 and a run open since 500, the answer is
    // 500.
    std::uint64_t from = scanned_;
    if (runOpen_) from = std::min(from, run_.begin);
    if (inMaskedValue_) from = std::min(from, maskedTextBegin_);
    return from;
}

void EntryBatchScanner::scan(const char* data, std::size_t size, std::uint64_t base, bool atEnd,
                             std::vector<Cut>& cuts) {
    if (stopped_) return;
    // Needs base to be no greater than scanned_, or the subtraction wraps around.
    std::size_t at = static_cast<std::size_t>(scanned_ - base);
    while (at < size) {
        const void* open = std::memchr(data + at, '<', size - at);
        if (!open) {
            // Text, whatever follows.
            at = size;
            break;
        }
        at = static_cast<std::size_t>(static_cast<const char*>(open) - data);
        std::size_t next = at;
        Step step = markup(data, size, base, at, next, cuts);
        // Unfinished markup is scanned again from its start with every piece: past a bound
        // that no KeePass document comes near, the parser reads the rest alone, so a huge
        // comment or tag costs neither quadratic time nor a copy held in full.
        if (step == Step::needMore && size - at > maxUnfinishedMarkup) step = Step::stop;
        if (step == Step::needMore) break;
        if (step == Step::stop) {
            stop(cuts);
            return;
        }
        at = next;
    }
    // After unfinished markup this is the position of its opening bracket, so the next call reads
    // that markup from the start.
    scanned_ = base + at;
    // Only whole entries are reported; an entry cut off by the end of the data is left out of the
    // run.
    if (atEnd) closeRun(cuts);
}

// Handles the one piece of markup that starts at `at`. `next` is set only when the step is done;
// needMore leaves the element state as it was, so the same markup can be tried again with more
// bytes.
EntryBatchScanner::Step EntryBatchScanner::markup(const char* data, std::size_t size, std::uint64_t base,
                                                  std::size_t at, std::size_t& next, std::vector<Cut>& cuts) {
    const std::size_t available = size - at;
    if (available < 2) return Step::needMore;
    const char kind = data[at + 1];
    if (inMaskedValue_) {
        // Nothing but the value's end tag: other markup would change its text.
        if (kind != '/') return Step::stop;
        const void* close = std::memchr(data + at + 2, '>', size - at - 2);
        if (!close) return Step::needMore;
        const auto closeAt = static_cast<std::size_t>(static_cast<const char*>(close) - data);
        std::string_view name(data + at + 2, closeAt - at - 2);
        while (!name.empty() && isMarkupSpace(name.back())) name.remove_suffix(1);
        if (name != "Value") return Step::stop;
        // The text may have begun in an earlier piece, so this index is valid only because
        // holdFrom() kept its start.
        const auto textBegin = static_cast<std::size_t>(maskedTextBegin_ - base);
        if (!countMaskedValue(std::string_view(data + textBegin, at - textBegin))) return Step::stop;
        inMaskedValue_ = false;
        if (path_.empty()) return Step::stop;
        endElement(base + closeAt + 1, cuts);
        next = closeAt + 1;
        return Step::done;
    }
    switch (kind) {
    case '!': {
        if (available < 4) return Step::needMore;
        if (data[at + 2] == '-') {
            if (data[at + 3] != '-') return Step::stop;
            const std::size_t end = std::string_view(data, size).find("-->", at + 4);
            if (end == std::string_view::npos) return Step::needMore;
            next = end + 3;
            return Step::done;
        }
        if (data[at + 2] == '[') {
            // CDATA is skipped as a whole, since an opening bracket inside it is text, not markup.
            constexpr std::string_view cdata = "<![CDATA[";
            if (available < cdata.size()) return Step::needMore;
            if (std::string_view(data + at, cdata.size()) != cdata) return Step::stop;
            const std::size_t end = std::string_view(data, size).find("]]>", at + cdata.size());
            if (end == std::string_view::npos) return Step::needMore;
            next = end + 3;
            return Step::done;
        }
        return Step::stop;  // a document type declaration, or not XML
    }
    case '?': {
        const std::size_t end = std::string_view(data, size).find("?>", at + 2);
        if (end == std::string_view::npos) return Step::needMore;
        const std::string_view instruction(data + at + 2, end - at - 2);
        // The space after the name tells the XML declaration from instructions whose names merely
        // begin the same way, such as xml-stylesheet.
        if (instruction.starts_with("xml") && instruction.size() > 3 && isMarkupSpace(instruction[3])) {
            // The parts are read as UTF-8: any other declared encoding keeps the document whole.
            const std::size_t encoding = instruction.find("encoding");
            if (encoding != std::string_view::npos) {
                bool found = false;
                const std::string_view value = attributeValue(instruction.substr(encoding), "encoding", found);
                if (!found || !equalsLowercased(value, "utf-8")) return Step::stop;
            }
        }
        next = end + 2;
        return Step::done;
    }
    case '/': {
        const void* close = std::memchr(data + at + 2, '>', size - at - 2);
        if (!close) return Step::needMore;
        // The name is not compared, since only the depth matters here. An end tag with nothing
        // open stops the scan.
        if (path_.empty()) return Step::stop;
        const auto closeAt = static_cast<std::size_t>(static_cast<const char*>(close) - data);
        endElement(base + closeAt + 1, cuts);
        next = closeAt + 1;
        return Step::done;
    }
    default:
        break;
    }
    // A start tag: '>' inside quoted attribute values does not end it.
    std::size_t i = at + 1;
    for (;;) {
        if (i >= size) return Step::needMore;
        const char c = data[i];
        if (c == '>') break;
        if (c == '"' || c == '\'') {
            const void* quote = std::memchr(data + i + 1, c, size - i - 1);
            if (!quote) return Step::needMore;
            i = static_cast<std::size_t>(static_cast<const char*>(quote) - data) + 1;
            continue;
        }
        ++i;
    }
    const std::size_t closeAt = i;
    // The slash belongs to neither the name nor the attributes, so it is cut off the attribute
    // text below.
    const bool empty = closeAt > at + 1 && data[closeAt - 1] == '/';
    std::size_t nameEnd = at + 1;
    while (nameEnd < closeAt && !isMarkupSpace(data[nameEnd]) && data[nameEnd] != '/' && data[nameEnd] != '>') ++nameEnd;
    if (nameEnd == at + 1) return Step::stop;
    const std::string_view name(data + at + 1, nameEnd - at - 1);
    const std::string_view attributes(data + nameEnd, (empty ? closeAt - 1 : closeAt) - nameEnd);
    if (name == "Value" && !empty) {
        bool found = false;
        const std::string_view isProtected = attributeValue(attributes, "Protected", found);
        // An entity in the attribute is not resolved here, so whether the value is protected
        // cannot be told.
        if (found && isProtected.find('&') != std::string_view::npos) return Step::stop;
        if (found && equalsLowercased(isProtected, "true")) {
            // From here until the end tag, markup() takes its strict branch. An empty Value
            // element has no text and so uses no keystream.
            inMaskedValue_ = true;
            maskedTextBegin_ = base + closeAt + 1;
        }
    }
    startElement(name, empty, base + at, base + closeAt + 1, cuts);
    next = closeAt + 1;
    return Step::done;
}

void EntryBatchScanner::startElement(std::string_view name, bool empty, std::uint64_t at, std::uint64_t after,
                                     std::vector<Cut>& cuts) {
    // path_ holds one flag per open element, telling whether it lies on the chain KeePassFile,
    // Root, Group, Group and so on. An element is on it only if its parent is, so a Group
    // elsewhere is not taken for a real one.
    const std::size_t depth = path_.size();
    const bool parentOnPath = depth == 0 || path_.back();
    bool onPath = false;
    if (depth == 0)
        onPath = name == "KeePassFile";
    else if (parentOnPath)
        onPath = name == (depth == 1 ? std::string_view("Root") : std::string_view("Group"));
    // A child of a group on the path, outside any entry being scanned.
    if (entryDepth_ == 0 && depth >= 3 && parentOnPath) {
        if (name == "Entry") {
            if (!runOpen_ && cutsAllowed_) {
                run_ = Cut{};
                run_.begin = at;
                run_.groupDepth = depth - 1;
                // The keystream runs through the document in order, so protected values outside
                // runs are counted too and a run must know where its own begin.
                run_.keystreamStart = keystream_;
                runEntries_ = 0;
                runOpen_ = true;
            }
            if (runOpen_) {
                if (empty)
                    entryEnded(after, cuts);
                else
                    entryDepth_ = depth + 1;
            }
        } else {
            // Any other child, such as a subgroup, ends the run, so a run holds only neighbouring
            // entries of one group.
            closeRun(cuts);
        }
    }
    if (!empty) path_.push_back(onPath);
}

void EntryBatchScanner::endElement(std::uint64_t after, std::vector<Cut>& cuts) {
    const std::size_t depth = path_.size();
    path_.pop_back();
    // The depth is taken before the pop, so it still counts the closing element and matches the
    // value stored at its start tag.
    if (entryDepth_ != 0 && depth == entryDepth_) {
        entryDepth_ = 0;
        entryEnded(after, cuts);
    } else if (entryDepth_ == 0 && runOpen_ && depth == run_.groupDepth + 1) {
        closeRun(cuts);  // the group ends
    }
}

void EntryBatchScanner::entryEnded(std::uint64_t after, std::vector<Cut>& cuts) {
    ++runEntries_;
    // The end and the keystream position are noted at each whole entry, so closing the run in the
    // middle of the next one leaves that one out.
    runEnd_ = after;
    keystreamAtRunEnd_ = keystream_;
    // The size is a threshold, not a limit. With a target of 4000 and a run begun at 1000, an
    // entry ending at 3000 keeps it open and one ending at 5200 closes it at 4200 bytes.
    if (runEnd_ - run_.begin >= targetBytes_) closeRun(cuts);
}

void EntryBatchScanner::closeRun(std::vector<Cut>& cuts) {
    // A run whose first entry never ended is dropped without a cut.
    if (runOpen_ && runEntries_ > 0) {
        run_.end = runEnd_;
        run_.entries = runEntries_;
        // Measured to the last whole entry: a start of 40 and an end of 100 give 60 bytes, even if
        // keystream_ has moved on since.
        run_.keystreamLength = keystreamAtRunEnd_ - run_.keystreamStart;
        cuts.push_back(run_);
    }
    runOpen_ = false;
}

void EntryBatchScanner::stop(std::vector<Cut>& cuts) {
    // Whole entries already in the open run stay a run; the rest goes to the parser.
    closeRun(cuts);
    entryDepth_ = 0;
    inMaskedValue_ = false;
    // Final: later scan() calls return at once and holdFrom() asks for nothing more to be kept.
    stopped_ = true;
}

bool EntryBatchScanner::countMaskedValue(std::string_view text) {
    // The parser sees entities and line ends resolved; those texts are not counted here.
    if (text.find('&') != std::string_view::npos || text.find('\r') != std::string_view::npos) return false;
    // A protected value uses as many keystream bytes as its Base64 decodes to, so eight characters
    // without padding add 6. Text that does not decode adds nothing, and the scan goes on.
    if (base64DecodeSecure(unicode::trimmed(text), scratch_)) keystream_ += scratch_.size();
    wipe(scratch_);
    return true;
}

}  // namespace tessaly::xmlreader
