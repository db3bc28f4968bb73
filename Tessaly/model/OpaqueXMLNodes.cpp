/*
 * Packs XML fragments back to back into one heap block, each as an insertion index, a path length,
 * the path components and the XML text. Numbers are stored as varints and frequent texts as
 * one-byte codes. Appending measures a fragment, makes room and writes it; iterators decode one
 * fragment at a time and hand out views into the block, so a change to the store can invalidate
 * them. Equality and hashing work on the raw bytes, which is sound only while each fragment has
 * exactly one encoding. Blocks are wiped before they are freed.
 */
#include "Tessaly/model/OpaqueXMLNodes.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>

#include "Tessaly/model/Hashing.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/Bytes.hpp"

namespace tessaly {

static_assert(std::forward_iterator<OpaqueXMLNodes::const_iterator>);
static_assert(std::forward_iterator<OpaqueXMLNodes::Path::const_iterator>);
// Every entry holds one store, most of them empty.
static_assert(sizeof(OpaqueXMLNodes) == sizeof(void*));

namespace {

// Each byte carries seven bits, so 127 takes one byte and 128 takes two. The count must agree with
// putVarint, because append reserves space by it.
std::size_t varintLength(std::uint64_t value) {
    std::size_t length = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++length;
    }
    return length;
}

// Writes the low bits first and sets the top bit on each byte but the last: 300 becomes 0xAC 0x02.
// This is the shortest form, which keeps the encoding unique.
unsigned char* putVarint(unsigned char* out, std::uint64_t value) {
    while (value >= 0x80) {
        *out++ = static_cast<unsigned char>(value | 0x80);
        value >>= 7;
    }
    *out++ = static_cast<unsigned char>(value);
    return out;
}

// Reads a number this store wrote itself, so the buffer needs no bounds here.
const unsigned char* getVarint(const unsigned char* in, std::uint64_t& value) {
    value = 0;
    for (unsigned shift = 0;; shift += 7) {
        const unsigned char byte = *in++;
        // Each byte lands above the bits already read, so 0xAC 0x02 gives 44 + 2 * 128 = 300.
        value |= std::uint64_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80) == 0) return in;
    }
}

// Negative positions are not read from files, but callers may store any value.
std::uint64_t zigzag(std::int64_t value) {
    // Moves the sign into the lowest bit so that small negative numbers stay short: 0, -1, 1, -2
    // become 0, 1, 2, 3. The right shift yields all ones for a negative value and zero otherwise.
    return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}
std::int64_t unzigzag(std::uint64_t value) {
    // The low bit picks a mask of all ones or zero: 3 gives 1 ^ -1 = -2, and 4 gives 2 ^ 0 = 2.
    return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

// Texts that KeePassXC and KeePass write unchanged in every entry, group or their times, the
// path components the reader files under, as the reader captures them, each stored as
// one byte. Ordered by length for the lookup; at most 64, so a code fits one byte.
constexpr std::string_view commonTexts[] = {
    "Times",
    "History",
    "AutoType",
    "<Expires>True</Expires>",
    "<Expires>False</Expires>",
    "<CustomData></CustomData>",
    "<UsageCount>0</UsageCount>",
    "<OverrideURL></OverrideURL>",
    "<QualityCheck>True</QualityCheck>",
    "<QualityCheck>False</QualityCheck>",
    "<ForegroundColor></ForegroundColor>",
    "<BackgroundColor></BackgroundColor>",
    "<LastTopVisibleEntry>AAAAAAAAAAAAAAAAAAAAAA==</LastTopVisibleEntry>",
};
// The highest possible index, 63, is written as 63 * 2 + 1 = 127, the largest number that fits a
// one-byte varint.
static_assert(std::size(commonTexts) <= 64);
static_assert(std::ranges::is_sorted(commonTexts, {}, &std::string_view::size));

// Holds because the table is sorted by length, so its last text is the longest.
constexpr std::size_t longestCommonText = std::end(commonTexts)[-1].size();

// For each length, the first table text that long, or the table's size. Every fragment's
// texts are looked up as they are read, so most lookups end here, on a length alone.
constexpr auto firstCommonOfLength = [] {
    std::array<std::uint8_t, longestCommonText + 1> first{};
    first.fill(static_cast<std::uint8_t>(std::size(commonTexts)));
    // Runs backwards so that the lowest index of each length is written last and stays. The two
    // colour texts share length 35 at indexes 10 and 11, and 10 is kept.
    for (std::size_t i = std::size(commonTexts); i-- > 0;) first[commonTexts[i].size()] = static_cast<std::uint8_t>(i);
    return first;
}();

std::optional<std::uint64_t> commonCode(std::string_view text) {
    // Also keeps the array access below in range.
    if (text.size() > longestCommonText) return std::nullopt;
    // A length that no table text has starts at the table's size, so the loop body never runs.
    // Otherwise the scan ends at the first text of another length.
    for (std::size_t i = firstCommonOfLength[text.size()];
         i < std::size(commonTexts) && commonTexts[i].size() == text.size(); ++i) {
        if (std::memcmp(commonTexts[i].data(), text.data(), text.size()) == 0) return i;
    }
    return std::nullopt;
}

// A stored text starts with one number: a table code when its low bit is set, otherwise the
// length of the bytes that follow.
std::uint64_t textHead(std::string_view text) {
    // A table text must be stored as its code and never by length, or equal stores could differ in
    // their bytes. "History" at index 1 gives 3; a five-byte text outside the table gives 10.
    if (auto code = commonCode(text)) return (*code << 1) | 1;
    return std::uint64_t{text.size()} << 1;
}

// Must count exactly what putText writes, since append adds this length to the block's size
// without measuring again.
std::size_t textLength(std::string_view text, std::uint64_t head) {
    return varintLength(head) + ((head & 1) ? 0 : text.size());
}
std::size_t textLength(std::string_view text) { return textLength(text, textHead(text)); }

// The head must come from textHead for the same text; passing it in spares a second table lookup.
unsigned char* putText(unsigned char* out, std::string_view text, std::uint64_t head) {
    out = putVarint(out, head);
    if (head & 1) return out;
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// Returns the start of the next field. The text is a view into the static table for a code and
// into the block otherwise, so it must not be used after the block is gone.
const unsigned char* getText(const unsigned char* in, std::string_view& text) {
    std::uint64_t head = 0;
    in = getVarint(in, head);
    if (head & 1) {
        text = commonTexts[head >> 1];
        return in;
    }
    text = std::string_view(reinterpret_cast<const char*>(in), head >> 1);
    return in + (head >> 1);
}

// The views borrow from the path's strings, which must outlive them.
std::vector<std::string_view> viewsOf(const std::vector<std::string>& path) {
    return std::vector<std::string_view>(path.begin(), path.end());
}

}  // namespace

// Reads from after '<' up to '>', '/' or white space, so "<a:Foo x='1'>" gives "a:Foo" with its
// prefix. Closing tags, comments, declarations and processing instructions have no name here, nor
// does text that does not begin with '<'.
std::optional<std::string> OpaqueXMLNodes::Node::elementName(std::string_view xml) {
    if (xml.empty() || xml.front() != '<') return std::nullopt;
    std::string_view rest = xml.substr(1);
    if (rest.empty() || rest.front() == '/' || rest.front() == '!' || rest.front() == '?') {
        return std::nullopt;
    }
    std::size_t end = 0;
    while (end < rest.size()) {
        if (rest[end] == '>' || rest[end] == '/') break;
        auto [c, next] = unicode::scalarAt(rest, end);
        if (unicode::isWhitespace(c)) break;
        end = next;
    }
    if (end == 0) return std::nullopt;
    return std::string(rest.substr(0, end));
}

// Path

std::string_view OpaqueXMLNodes::Path::const_iterator::operator*() const {
    std::string_view component;
    getText(at_, component);
    return component;
}

OpaqueXMLNodes::Path::const_iterator& OpaqueXMLNodes::Path::const_iterator::operator++() {
    // Components differ in length, so the current one is decoded just to find where the next
    // begins.
    std::string_view component;
    at_ = getText(at_, component);
    return *this;
}

std::vector<std::string> OpaqueXMLNodes::Path::toVector() const {
    std::vector<std::string> out;
    out.reserve(count_);
    for (std::string_view component : *this) out.emplace_back(component);
    return out;
}

bool OpaqueXMLNodes::Path::operator==(const Path& other) const {
    // One encoding per path, so equal paths have equal bytes.
    return count_ == other.count_ && std::equal(first_, end_, other.first_, other.end_);
}

bool OpaqueXMLNodes::Path::operator==(const std::vector<std::string>& other) const {
    // The count is compared first because std::equal with three iterators would otherwise read
    // past a shorter vector.
    return count_ == other.size() && std::equal(begin(), end(), other.begin());
}

// Iteration

OpaqueXMLNodes::const_iterator::const_iterator(const unsigned char* at, const unsigned char* end)
    : at_(at), end_(end) {
    decode();
}

// Fills the view from the fragment at the current position and records where the next one starts.
// The path is not copied: its components are walked only to find their end, and the view keeps the
// two bounds. At the end of the block nothing is read.
void OpaqueXMLNodes::const_iterator::decode() {
    if (at_ == end_) return;
    std::uint64_t value = 0;
    const unsigned char* in = getVarint(at_, value);
    view_.insertionIndex = unzigzag(value);
    in = getVarint(in, value);
    view_.path.count_ = value;
    view_.path.first_ = in;
    std::string_view text;
    for (std::uint64_t i = 0; i < value; ++i) in = getText(in, text);
    view_.path.end_ = in;
    next_ = getText(in, view_.xml);
}

OpaqueXMLNodes::const_iterator& OpaqueXMLNodes::const_iterator::operator++() {
    at_ = next_;
    decode();
    return *this;
}

OpaqueXMLNodes::const_iterator OpaqueXMLNodes::begin() const {
    // Without a block, begin and end both return default iterators, so a loop runs zero times.
    if (!block_) return {};
    return const_iterator(block_->bytes(), block_->bytes() + block_->size);
}

OpaqueXMLNodes::const_iterator OpaqueXMLNodes::end() const {
    if (!block_) return {};
    const unsigned char* end = block_->bytes() + block_->size;
    return const_iterator(end, end);
}

// Fragments vary in length, so reaching one means decoding those before it. To visit the whole
// store, iterate instead of calling this for each position.
OpaqueXMLNodes::View OpaqueXMLNodes::at(std::size_t position) const {
    if (position >= size()) throw std::out_of_range("OpaqueXMLNodes::at");
    auto it = begin();
    std::advance(it, position);
    return *it;
}

std::vector<OpaqueXMLNodes::Node> OpaqueXMLNodes::nodes() const {
    std::vector<Node> out;
    out.reserve(size());
    for (const View& node : *this) out.push_back(node.node());
    return out;
}

// Storage

OpaqueXMLNodes::Block* OpaqueXMLNodes::allocate(std::size_t capacity) {
    // Growth, copies and replaced text all get their blocks here, so this bounds a capacity before
    // it is narrowed to 32 bits.
    if (capacity > maxPackedBytes) throw std::length_error("OpaqueXMLNodes: too large");
    // Header and packed bytes share one allocation. The bytes start uninitialised, and size says
    // how many of them are valid.
    auto* block = static_cast<Block*>(::operator new(sizeof(Block) + capacity));
    block->count = 0;
    block->size = 0;
    block->capacity = static_cast<std::uint32_t>(capacity);
    return block;
}

// Wipes only the bytes in use. Code that lowers size must therefore clear the tail itself, as
// removeTopLevelElements does.
void OpaqueXMLNodes::release(Block* block) noexcept {
    if (!block) return;
    secureZero(block->bytes(), block->size);
    ::operator delete(block);
}

// Needs an existing block and a capacity no smaller than its size. Allocation comes first, so if
// it throws the store is unchanged, and the old block is wiped on release.
void OpaqueXMLNodes::resize(std::size_t capacity) {
    Block* grown = allocate(capacity);
    grown->count = block_->count;
    grown->size = block_->size;
    if (block_->size > 0) std::memcpy(grown->bytes(), block_->bytes(), block_->size);
    release(std::exchange(block_, grown));
}

void OpaqueXMLNodes::reserveMore(std::size_t extra) {
    if (!block_) {
        // Room for the handful of small fragments an entry usually carries.
        block_ = allocate(std::max<std::size_t>(extra, 256));
        return;
    }
    if (block_->capacity - block_->size >= extra) return;
    // Comparing against the remaining room avoids computing a sum that could overflow.
    if (extra > maxPackedBytes - block_->size) throw std::length_error("OpaqueXMLNodes: too large");
    const std::size_t needed = block_->size + extra;
    // Doubling keeps repeated appends from copying the block each time. A full 256-byte block
    // asked for 10 more bytes grows to 512; asked for 400, it grows to 656.
    resize(std::max(needed, std::min<std::size_t>(2 * std::size_t{block_->capacity}, maxPackedBytes)));
}

void OpaqueXMLNodes::shrinkToFit() {
    if (!block_ || block_->capacity == block_->size) return;
    // A store with no fragments gives up its block and returns to a null pointer.
    if (block_->count == 0) {
        release(std::exchange(block_, nullptr));
        return;
    }
    resize(block_->size);
}

OpaqueXMLNodes::OpaqueXMLNodes(std::initializer_list<Node> nodes) {
    for (const auto& node : nodes) append(node);
    shrinkToFit();
}

OpaqueXMLNodes::OpaqueXMLNodes(const std::vector<Node>& nodes) {
    for (const auto& node : nodes) append(node);
    shrinkToFit();
}

// The copy is sized to the bytes in use, without the source's spare capacity. An empty source
// needs no allocation.
OpaqueXMLNodes::OpaqueXMLNodes(const OpaqueXMLNodes& other) {
    if (other.empty()) return;
    block_ = allocate(other.block_->size);
    block_->count = other.block_->count;
    block_->size = other.block_->size;
    std::memcpy(block_->bytes(), other.block_->bytes(), other.block_->size);
}

OpaqueXMLNodes& OpaqueXMLNodes::operator=(const OpaqueXMLNodes& other) {
    if (this != &other) {
        // The copy is made before anything is released, so a failed allocation leaves this store
        // as it was. Taking the block out of the copy keeps its destructor from freeing it.
        OpaqueXMLNodes copy(other);
        release(std::exchange(block_, std::exchange(copy.block_, nullptr)));
    }
    return *this;
}

OpaqueXMLNodes& OpaqueXMLNodes::operator=(OpaqueXMLNodes&& other) noexcept {
    if (this != &other) release(std::exchange(block_, std::exchange(other.block_, nullptr)));
    return *this;
}

OpaqueXMLNodes::~OpaqueXMLNodes() { release(block_); }

// The path and XML must not be views into this same store, because making room can free the old
// block before they are copied. Path "Times", index 2 and XML "<a/>" are written as 4, 1, 1, 8 and
// the four bytes of text, eight bytes in all.
void OpaqueXMLNodes::append(std::span<const std::string_view> path, std::int64_t index, std::string_view xml) {
    const std::uint64_t position = zigzag(index);
    const std::uint64_t xmlHead = textHead(xml);
    std::size_t length = varintLength(position) + varintLength(path.size()) + textLength(xml, xmlHead);
    for (std::string_view component : path) length += textLength(component, textHead(component));
    // Can throw, so it comes before the first byte is written or counted.
    reserveMore(length);
    unsigned char* out = block_->bytes() + block_->size;
    out = putVarint(out, position);
    out = putVarint(out, path.size());
    for (std::string_view component : path) out = putText(out, component, textHead(component));
    putText(out, xml, xmlHead);
    // Size and count must change together and by whole fragments, since iteration trusts size to
    // end on a fragment boundary.
    block_->size += static_cast<std::uint32_t>(length);
    ++block_->count;
}

void OpaqueXMLNodes::append(const Node& node) { append(viewsOf(node.path), node.insertionIndex, node.xml); }

// Builds a complete new block and releases the old one last, so the new XML may itself be a view
// into this store. A failed allocation changes nothing.
void OpaqueXMLNodes::replaceXML(std::size_t position, std::string_view xml) {
    if (position >= size()) throw std::out_of_range("OpaqueXMLNodes::replaceXML");
    auto old = begin();
    std::advance(old, position);
    const unsigned char* bytes = block_->bytes();
    const unsigned char* end = bytes + block_->size;
    // The old text is the last field of its fragment: what precedes it stays, and so does
    // every fragment after it.
    const unsigned char* head = old->path.end_;
    const unsigned char* tail = old.next_;
    // With 40 bytes before the old text, 20 after it and a new ten-byte text outside the table,
    // this is 40 + 11 + 20 = 71; the extra byte is the text's head.
    const std::size_t size = (head - bytes) + textLength(xml) + (end - tail);
    Block* replaced = allocate(size);
    replaced->count = block_->count;
    replaced->size = static_cast<std::uint32_t>(size);
    unsigned char* out = replaced->bytes();
    std::memcpy(out, bytes, head - bytes);
    out = putText(out + (head - bytes), xml, textHead(xml));
    if (tail != end) std::memcpy(out, tail, end - tail);
    release(std::exchange(block_, replaced));
}

// Queries

std::vector<std::string> OpaqueXMLNodes::nodesAtPathAndIndex(const std::vector<std::string>& path,
                                                             std::int64_t index) const {
    std::vector<std::string> out;
    for (const View& node : *this) {
        // The index is tested first because it is already decoded, while comparing paths means
        // walking them. Matches come out in stored order.
        if (node.insertionIndex == index && node.path == path) out.emplace_back(node.xml);
    }
    return out;
}

std::int64_t OpaqueXMLNodes::maxInsertionIndex(const std::vector<std::string>& path) const {
    std::optional<std::int64_t> best;
    for (const View& node : *this) {
        if (node.path == path && (!best || node.insertionIndex > *best)) best = node.insertionIndex;
    }
    // Zero stands both for no fragment at this path and for a highest index of zero;
    // hasFragmentsAt tells the two apart.
    return best.value_or(0);
}

bool OpaqueXMLNodes::hasFragmentsAt(const std::vector<std::string>& path) const {
    return std::any_of(begin(), end(), [&](const View& node) { return node.path == path; });
}

// Compacts the block in place: the iterator reads ahead while a second pointer marks where the
// next kept fragment goes. Fragments with a path are kept whatever their name.
void OpaqueXMLNodes::removeTopLevelElements(std::string_view name) {
    if (empty()) return;
    unsigned char* bytes = block_->bytes();
    unsigned char* kept = bytes;
    std::size_t count = 0;
    for (auto it = begin(), stop = end(); it != stop; ++it) {
        const auto* start = it.at_;
        const auto length = static_cast<std::size_t>(it.next_ - start);
        bool drop = false;
        if (it->path.empty()) {
            auto element = Node::elementName(it->xml);
            // Canonical equality treats composed and decomposed forms of an accented letter as the
            // same name.
            drop = element && unicode::canonicallyEqual(*element, name);
        }
        if (drop) continue;
        // Kept fragments only move towards the front, over bytes already read.
        if (kept != start) std::memmove(kept, start, length);
        kept += length;
        ++count;
    }
    const auto size = static_cast<std::uint32_t>(kept - bytes);
    // Compaction leaves old bytes behind the new end. They are cleared before size is lowered,
    // because release would no longer reach them.
    secureZero(kept, block_->size - size);
    block_->size = size;
    block_->count = static_cast<std::uint32_t>(count);
    if (count == 0) release(std::exchange(block_, nullptr));
}

// Order counts: the same fragments appended in a different order compare unequal. Spare capacity
// plays no part.
bool OpaqueXMLNodes::operator==(const OpaqueXMLNodes& other) const {
    // One encoding per fragment, so equal stores hold equal bytes.
    const std::size_t length = empty() ? 0 : block_->size;
    if (size() != other.size() || length != (other.empty() ? 0 : other.block_->size)) return false;
    return length == 0 || std::memcmp(block_->bytes(), other.block_->bytes(), length) == 0;
}

std::size_t OpaqueXMLNodes::hash() const noexcept {
    // Handled apart so that there is no access through a null block.
    if (empty()) return hashOf(std::size_t{0});
    std::string_view bytes(reinterpret_cast<const char*>(block_->bytes()), block_->size);
    return hashOf(block_->count, bytes);
}

}  // namespace tessaly

// Combines the fields of an unpacked node directly, without the packed form that a store's own
// hash is built on.
std::size_t std::hash<tessaly::OpaqueXMLNodes::Node>::operator()(
    const tessaly::OpaqueXMLNodes::Node& node) const noexcept {
    return tessaly::hashOf(node.path, node.insertionIndex, node.xml);
}
