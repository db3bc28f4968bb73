/*
 * Turns a group tree and its metadata into a KeePass XML document. Output goes to the one buffer
 * behind out(): the Meta element first, then Root, where groups recurse and entries are written
 * directly or prepared by an EntryRun. Protected values are masked with a single keystream that
 * moves on with every byte, so they must be masked in document order, whichever thread produced
 * the text. A Placement in each element that can hold unknown fragments puts these back between
 * the known children. The keystream is made once, in the constructor, so a second document from
 * the same object would continue it instead of starting over.
 */
#include "Tessaly/kdbx/KDBXXMLSerializer.hpp"

#include "Tessaly/kdbx/KDBXXMLParser.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "Tessaly/model/TOTPAlgorithm.hpp"
#include "Tessaly/platform/Parallel.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly {

namespace {

// Paths are compared whole with a fragment's own path. The empty one selects fragments that sit
// directly in the owner's element, the other two those inside its Times or History child.
const std::vector<std::string> kOwnElement{};
const std::vector<std::string> kTimesPath{"Times"};
const std::vector<std::string> kHistoryPath{"History"};
constexpr std::string_view kPasskeyKeyField = "KPEX_PASSKEY_PRIVATE_KEY_PEM";

std::string uuidText(const Uuid& uuid) { return base64Encode(uuid.bytes); }

// Zero is a valid override, meaning no writer threads, so the largest value marks the absence of
// one.
constexpr std::size_t noWriterThreadOverride = SIZE_MAX;
// These three are shared by all serializers in the process and may be touched from several
// threads, hence atomic.
std::atomic<std::size_t> writerThreadOverride{noWriterThreadOverride};
std::atomic<std::size_t> writerChunkEntries{KDBXXMLSerializer::defaultEntryChunk};
std::atomic<std::size_t> writerEntryRuns{0};

std::string_view boolText(bool value) { return value ? "True" : "False"; }

std::string_view inheritableText(KPInheritableBool value) {
    switch (value) {
        case KPInheritableBool::inherit: return "null";
        case KPInheritableBool::enabled: return "True";
        case KPInheritableBool::disabled: return "False";
    }
    return "null";
}

std::string joinedTags(const std::vector<std::string>& tags) {
    std::string joined;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i > 0) joined += ',';
        joined += tags[i];
    }
    return joined;
}

// Length of the valid UTF-8 scalar at `i` that XML 1.0 allows; 0 when it must be dropped.
std::size_t allowedScalarLength(std::string_view text, std::size_t i) {
    // Bytes are read as unsigned, because a plain char may be negative and would fail the range
    // checks below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length;
    char32_t scalar;
    // 0xC0 and 0xC1 could only start overlong forms, so two-byte leads begin at 0xC2. ASCII bytes
    // also end in the final 0; appendEscaped deals with them before calling here.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        scalar = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        scalar = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is rejected before its missing bytes are read.
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82 and then
        // 0x20AC.
        scalar = (scalar << 6) | (byte(i + k) & 0x3F);
    }
    // Rejects overlong forms that the lead byte alone doesn't reveal. E0 80 80 has a valid shape
    // but decodes to 0, below the three-byte minimum of 0x800. The upper bound catches F4 90 80
    // 80, which is 0x110000.
    const char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (scalar < minimum || scalar > 0x10FFFF) return 0;
    if (scalar >= 0xD800 && scalar <= 0xDFFF) return 0;
    // These two are well-formed UTF-8, but XML 1.0 excludes them from its characters.
    if (scalar == 0xFFFE || scalar == 0xFFFF) return 0;
    return length;
}

// Whether the eight bytes at `p` are all printable ASCII other than '&', '<' and '>', the
// bytes element text keeps as they are.
bool isPlainASCII(const char* p) {
    std::uint64_t word;
    // Copying avoids an unaligned read through a cast pointer. The host's byte order doesn't
    // matter, since the tests only ask whether some byte matches.
    std::memcpy(&word, p, sizeof word);
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // A byte's high bit is set in `zero(x)` when that byte of x is 0 (exact for the first
    // such byte, and any report here only sends the word to the byte loop).
    const auto zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    // Subtracting 0x20 from 0x09 gives 0xE9, whose high bit is set, while 0x41 gives 0x21. A
    // borrow can also flag the byte after a real hit, which costs only a pass through the byte
    // loop.
    const std::uint64_t control = (word - ones * 0x20) & ~word & highs;  // bytes below 0x20
    // The XOR turns a byte equal to the sought character into 0, which zero() then reports.
    const std::uint64_t special = zero(word ^ (ones * '&')) | zero(word ^ (ones * '<')) | zero(word ^ (ones * '>'));
    return ((word & highs) | control | special) == 0;
}

// Undoes the escapes a captured fragment uses, in one left-to-right pass.
SecureString unescaped(std::string_view text) {
    // After a replacement the scan resumes behind the whole escape, so an escaped ampersand
    // followed by "lt;" yields the literal text of an escape and is not undone twice. An ampersand
    // that begins none of these is copied as it stands.
    static constexpr std::pair<std::string_view, char> escapes[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    SecureString out;
    // Unescaping can only shorten the text, so the plaintext fits in this first allocation.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [escape, character] : escapes) {
                if (text.substr(i, escape.size()) == escape) {
                    out += character;
                    i += escape.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

// Whether the text of a "Value" start tag (after the name, before ">") marks it protected.
bool isProtectedTag(std::string_view tag) {
    static constexpr std::string_view attribute = "Protected=\"";
    for (std::size_t at = tag.find(attribute); at != std::string_view::npos;
         at = tag.find(attribute, at + 1)) {
        // The name must follow white space or start the tag; otherwise an attribute whose name
        // merely ends in Protected would match.
        if (at > 0 && tag[at - 1] != ' ' && tag[at - 1] != '\t' && tag[at - 1] != '\n' && tag[at - 1] != '\r') {
            continue;
        }
        const std::size_t start = at + attribute.size();
        const std::size_t end = tag.find('"', start);
        if (end == std::string_view::npos) return false;
        std::string value(tag.substr(start, end - start));
        std::transform(value.begin(), value.end(), value.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (value == "true") return true;
    }
    return false;
}

}  // namespace

// Counts the known children written inside one element and puts the owner's fragments
// for that element around them: a fragment goes before the known child whose count is its
// position, and those at or past the last count go at the end. The fragments of the
// element are picked out once, so an owner with many of them costs no more per child.
class KDBXXMLSerializer::Placement {
public:
    Placement(KDBXXMLSerializer& serializer, const OpaqueXMLNodes& nodes, const std::vector<std::string>& path)
        : serializer_(serializer) {
        // The counter covers all fragments looked at, matching or not, so it shows how often an
        // owner's list is scanned.
        for (const auto& node : nodes) {
            ++serializer.fragmentsExamined_;
            // A fragment with a negative position is left out here and so is not written by this
            // element.
            if (node.insertionIndex >= 0 && node.path == path) waiting_.push_back(node);
        }
        // Read fragments come in document order; only a model built by hand needs sorting.
        // Stable, so fragments at one position keep their stored order.
        const auto byPosition = [](const auto& a, const auto& b) { return a.insertionIndex < b.insertionIndex; };
        if (!std::is_sorted(waiting_.begin(), waiting_.end(), byPosition))
            std::stable_sort(waiting_.begin(), waiting_.end(), byPosition);
    }

    // Children are counted upwards one at a time, so every position is passed exactly once.
    void before() {
        // With fragments at 0, 2 and 2 and three children, the order is fragment, child, child,
        // fragment, fragment, child. Because next_ only moves forward, calling this again at the
        // same count writes nothing twice.
        while (next_ < waiting_.size() && waiting_[next_].insertionIndex <= count) {
            if (waiting_[next_].insertionIndex == count) serializer_.appendReprotected(serializer_.out(), waiting_[next_].xml);
            ++next_;
        }
    }
    // The count rises only after the write, so fragments inside or before the child still see its
    // own index. writeEntry and writeEntries do these same steps by hand because they have work to
    // do between them.
    template <class Write>
    void child(Write&& write) {
        before();
        write();
        ++count;
    }
    // Must run before the closing tag, or the fragments still waiting would be lost. One at
    // position 7 in an element with three children lands here.
    void trailing() {
        for (; next_ < waiting_.size(); ++next_) {
            if (waiting_[next_].insertionIndex >= count) serializer_.appendReprotected(serializer_.out(), waiting_[next_].xml);
        }
    }

    std::int64_t count = 0;

private:
    KDBXXMLSerializer& serializer_;
    std::vector<OpaqueXMLNodes::View> waiting_;
    std::size_t next_ = 0;
};

// The protected values in text an EntryRun thread wrote: where each placeholder is, and
// the plaintexts to mask into them, one after another, in document order.
struct KDBXXMLSerializer::Deferred {
    struct Value {
        // Counted from the start of the chunk's text, not of the entry. The length below is that
        // of the plaintext in bytes, not of its base64 form.
        std::size_t offset;
        std::size_t length;
    };
    std::vector<Value> values;
    // Holds no separators: a reader finds each value by adding up the lengths before it.
    SecureBytes plaintext;

    void clear() noexcept {
        values.clear();
        // The bytes are overwritten first, because clearing alone would leave the plaintext in the
        // buffer.
        wipe(plaintext);
        plaintext.clear();
    }
};

// The entries of one large group written on threads beside the caller, a chunk of them
// at a time, at most a few chunks ahead of the caller. The caller takes the chunks in
// order, masks their protected values with the document's one keystream and joins them.
class KDBXXMLSerializer::EntryRun {
public:
    struct Chunk {
        SecureString text;
        Deferred deferred;
        // After each entry written: its end in the text and the number of values.
        std::vector<std::size_t> entryEnds;
        std::vector<std::size_t> valueEnds;
        std::size_t fragmentsExamined = 0;
        // The error of the entry after the last one written, if any.
        std::exception_ptr error;
        // Guarded by mutex_, and decides who owns the rest of the slot: a worker while it is
        // false, the caller once it is true.
        bool done = false;
    };

    // The entries and the key are held by reference and must outlive the run. With four threads
    // there are six slots, so finished chunks can wait for the caller while all workers stay busy.
    // A chunk size of zero is not allowed, as it divides below.
    EntryRun(const KPEntryList& entries, const SymmetricKey& sessionKey, std::size_t threads, std::size_t chunkEntries)
        : entries_(entries), sessionKey_(sessionKey), chunkEntries_(chunkEntries), slots_(threads + 2) {
        // Rounded up so a short last chunk counts: 250 entries in chunks of 100 give 3. It is set
        // before any thread starts, since the threads read it.
        chunks_ = (entries.size() + chunkEntries - 1) / chunkEntries;
        // With the room reserved, adding a thread can't fail on memory while earlier threads are
        // running, which would destroy them unjoined and end the program.
        threads_.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                // The threads already started are enough; the run just goes more slowly.
                break;
            }
        }
    }

    // Also runs when writeEntries leaves by an exception. Workers finish the chunk in hand and
    // then see the flag, and they must be joined before the slots they write to go away.
    ~EntryRun() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (auto& thread : threads_) thread.join();
    }

    EntryRun(const EntryRun&) = delete;
    EntryRun& operator=(const EntryRun&) = delete;

    // False when no thread could be started: the caller writes the entries itself.
    bool running() const { return !threads_.empty(); }
    std::size_t chunks() const { return chunks_; }
    std::size_t entriesIn(std::size_t chunk) const {
        // In the example of 250 entries, chunk 2 has the remaining 50. The index must be below
        // chunks(), or the subtraction wraps around.
        return std::min(chunkEntries_, entries_.size() - chunk * chunkEntries_);
    }

    // The chunk once written; valid until it is released.
    Chunk& wait(std::size_t chunk) {
        // Slots are reused in a ring, so the caller must wait for and release the chunks in turn
        // from 0. Waiting beyond the window of slots without releasing would block forever.
        Chunk& slot = slots_[chunk % slots_.size()];
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return slot.done; });
        return slot;
    }

    void release(std::size_t chunk) {
        Chunk& slot = slots_[chunk % slots_.size()];
        // No lock is needed yet: until done is cleared, the slot belongs to the caller.
        slot.text.clear();
        slot.deferred.clear();
        {
            std::lock_guard lock(mutex_);
            // Both changes happen under one lock. If the window opened first, a worker could
            // finish the next chunk in this slot and then have its done flag erased.
            slot.done = false;
            // Opens the window by one chunk: with six slots, releasing chunk 0 lets chunk 6 start
            // in slot 0.
            released_ = chunk + 1;
        }
        changed_.notify_all();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            // Sleeps while the next chunk would need a slot the caller hasn't released. This
            // bounds the memory held in prepared text.
            changed_.wait(lock, [&] {
                return stopping_ || next_ >= chunks_ || next_ < released_ + slots_.size();
            });
            if (stopping_ || next_ >= chunks_) return;
            // Claimed under the lock, so no two threads get the same chunk.
            const std::size_t chunk = next_++;
            lock.unlock();
            write(chunk, slots_[chunk % slots_.size()]);
            lock.lock();
            // Set with the lock held again, so a caller that sees it also sees everything written
            // to the slot.
            slots_[chunk % slots_.size()].done = true;
            changed_.notify_all();
        }
    }

    void write(std::size_t chunk, Chunk& slot) {
        // The text and the deferred values were emptied by release(); this resets what is left
        // from the slot's earlier chunk.
        slot.entryEnds.clear();
        slot.valueEnds.clear();
        slot.error = nullptr;
        slot.fragmentsExamined = 0;
        const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(chunk * chunkEntries_);
        // Whatever fails here, the writer's making included, goes to the caller in document
        // order: nothing may leave a thread's function.
        try {
            // A writer of its own gives the thread its own AES-GCM opener and output. It has no
            // keystream and no threads, so it leaves placeholders and doesn't start further runs.
            KDBXXMLSerializer writer(sessionKey_, slot.deferred);
            writer.outBuffer_ = &slot.text;
            for (std::size_t k = 0; k < entriesIn(chunk); ++k) {
                writer.writeEntry(first[static_cast<std::ptrdiff_t>(k)]);
                // The ends are noted only after a whole entry, so the partial text of a failed one
                // lies past the last end and is not copied by the caller.
                slot.entryEnds.push_back(slot.text.size());
                slot.valueEnds.push_back(slot.deferred.values.size());
            }
            slot.fragmentsExamined = writer.fragmentsExamined_;
        } catch (...) {
            slot.error = std::current_exception();
        }
    }

    const KPEntryList& entries_;
    const SymmetricKey& sessionKey_;
    const std::size_t chunkEntries_;
    std::vector<Chunk> slots_;
    std::size_t chunks_ = 0;
    // next_ is the next chunk to claim and released_ the number the caller has finished with; both
    // are guarded by mutex_.
    std::size_t next_ = 0;
    std::size_t released_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

std::size_t KDBXXMLSerializer::defaultEntryThreads() {
    if (const auto forced = entryThreadsForcedForTesting()) return *forced;
    // One is taken off for the calling thread, which masks and joins meanwhile. A result of 8
    // gives 4 writers, and a result of 1 gives none, so entries are then written directly.
    return std::min<std::size_t>(4, parallelThreads(SIZE_MAX, 1) - 1);
}

void KDBXXMLSerializer::setEntryThreadsForTesting(std::optional<std::size_t> threads) {
    // An empty argument stores the marker, which brings the default back.
    writerThreadOverride.store(threads.value_or(noWriterThreadOverride));
}

void KDBXXMLSerializer::setEntryChunkForTesting(std::size_t entries) {
    // At least one, because EntryRun divides by this number.
    writerChunkEntries.store(std::max<std::size_t>(entries, 1));
}

std::optional<std::size_t> KDBXXMLSerializer::entryThreadsForcedForTesting() {
    const std::size_t forced = writerThreadOverride.load();
    if (forced == noWriterThreadOverride) return std::nullopt;
    return forced;
}

// Counts only runs that got at least one thread, over the whole process.
std::size_t KDBXXMLSerializer::entryRunsWrittenForTesting() { return writerEntryRuns.load(); }

// Builds the writer used on EntryRun threads. Protected values go into the given Deferred, which
// must outlive it, instead of through a keystream.
KDBXXMLSerializer::KDBXXMLSerializer(const SymmetricKey& sessionKey, Deferred& deferred)
    : sessionKey_(sessionKey), entryThreads_(0), deferred_(&deferred) {}

void KDBXXMLSerializer::writeEntries(const KPEntryList& entries, Placement& placement) {
    const std::size_t chunkEntries = writerChunkEntries.load();
    // Threads pay off only from two full chunks: with a chunk size of 100, 199 entries are written
    // directly and 200 use a run. A deferred writer stays on its own thread.
    if (entryThreads_ == 0 || deferred_ || entries.size() < 2 * chunkEntries) {
        for (const auto& entry : entries) placement.child([&] { writeEntry(entry); });
        return;
    }
    EntryRun run(entries, sessionKey_, entryThreads_, chunkEntries);
    if (!run.running()) {
        for (const auto& entry : entries) placement.child([&] { writeEntry(entry); });
        return;
    }
    writerEntryRuns.fetch_add(1);
    // The chunks may be finished in any order but are consumed strictly by index, because the
    // keystream has to match the document order.
    for (std::size_t c = 0; c < run.chunks(); ++c) {
        EntryRun::Chunk& chunk = run.wait(c);
        fragmentsExamined_ += chunk.fragmentsExamined;
        std::size_t textStart = 0;
        std::size_t valueStart = 0;
        std::size_t plaintextAt = 0;
        for (std::size_t k = 0; k < run.entriesIn(c); ++k) {
            // Fragments before the entry may hold protected values too, so they must draw on the
            // keystream ahead of it.
            placement.before();
            // Fewer ends than entries means that this entry failed. Throwing only now keeps the
            // error at the point where direct writing would raise it, after the entries before it.
            if (k == chunk.entryEnds.size()) std::rethrow_exception(chunk.error);
            // Offsets count from the chunk's start, so they are rebased below. If the entry starts
            // at 500 in the chunk and at 2000 in the output, a value at 530 goes to 2030.
            const std::size_t base = out().size();
            out().append(chunk.text.view().substr(textStart, chunk.entryEnds[k] - textStart));
            for (std::size_t v = valueStart; v < chunk.valueEnds[k]; ++v) {
                if (!innerStream_) throw SerializationError(SerializationErrorCode::invalidInnerStreamKey);
                const Deferred::Value& value = chunk.deferred.values[v];
                // Masked where it lies: the plaintext turns into the stream's output at once.
                std::uint8_t* plain = chunk.deferred.plaintext.data() + plaintextAt;
                plaintextAt += value.length;
                innerStream_->apply(plain, value.length);
                // Overwrites the placeholder exactly, since protectValue gave it the length of
                // this base64 text.
                base64EncodeTo(ByteView(plain, value.length), out().data() + base + (value.offset - textStart));
            }
            textStart = chunk.entryEnds[k];
            valueStart = chunk.valueEnds[k];
            ++placement.count;
            // Must come after the masking; a piece handed over earlier would still contain
            // placeholders.
            handOverFullPiece();
        }
        // Only after the last use of the chunk, as a worker may refill the slot at once.
        run.release(c);
    }
}

KDBXXMLSerializer::KDBXXMLSerializer(KPGroup rootGroup, KPMeta meta, ByteView innerStreamKey,
                                     SymmetricKey sessionKey)
    : rootGroup_(std::move(rootGroup)), meta_(std::move(meta)), sessionKey_(std::move(sessionKey)) {
    // The key is hashed and the digest split: the first 32 bytes become the ChaCha20 key and the
    // next 12 its nonce. If no stream results, the error appears when a protected value is
    // written.
    const auto digest = crypto::sha512<SecureBytes>(innerStreamKey);
    innerStream_ = KDBXCrypto::ChaCha20Keystream::make(ByteView(digest).subspan(0, 32),
                                                          ByteView(digest).subspan(32, 12));
}

KDBXXMLSerializer::~KDBXXMLSerializer() = default;

// Made at the first sealed value and then reused, so the session key is set up once per
// serializer.
crypto::AesGcmOpener& KDBXXMLSerializer::opener() {
    if (!opener_) opener_ = std::make_unique<crypto::AesGcmOpener>(sessionKey_.bytes());
    return *opener_;
}

// Holds two full copies of the document for a moment; serializeInto and serializeInPieces avoid
// the second.
Bytes KDBXXMLSerializer::serialize() {
    SecureString document;
    serializeInto(document);
    return Bytes(document.begin(), document.end());
}

// Appends to what the string already holds and doesn't clear it first.
void KDBXXMLSerializer::serializeInto(SecureString& out) {
    outBuffer_ = &out;
    // Resets the pointer even when writing throws, so the serializer doesn't keep the address of a
    // string it doesn't own.
    struct Detach {
        SecureString*& buffer;
        ~Detach() { buffer = nullptr; }
    } detach{outBuffer_};
    out += "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n<KeePassFile>";
    writeMeta();
    writeRoot();
    out += "</KeePassFile>";
}

// Pieces end only after a whole entry, group or deletion record, so they can exceed pieceSize, and
// the last may be shorter. The view passed to consume is valid only during the call, because the
// buffer is then cleared and refilled.
void KDBXXMLSerializer::serializeInPieces(std::size_t pieceSize,
                                          const std::function<void(std::string_view)>& consume) {
    SecureString piece;
    // Room for the last element that crosses the mark, so the buffer rarely grows.
    piece.reserve(pieceSize + pieceSize / 8);
    consume_ = &consume;
    pieceSize_ = pieceSize;
    struct Detach {
        const std::function<void(std::string_view)>*& consume;
        ~Detach() { consume = nullptr; }
    } detach{consume_};
    serializeInto(piece);
    if (!piece.empty()) consume(piece);
}

void KDBXXMLSerializer::handOverFullPiece() {
    // consume_ is set only while serializeInPieces runs; otherwise the text just keeps growing.
    // Since the buffer may be emptied here, no offset into out() may be kept across this call.
    if (consume_ == nullptr || out().size() < pieceSize_) return;
    (*consume_)(out());
    out().clear();
}

// The one place where direct writing uses the keystream, so the calls must follow the order of the
// values in the document. An empty value takes nothing from it.
std::string KDBXXMLSerializer::protectValue(std::string_view plaintext) {
    if (deferred_) {
        // A placeholder of the masked value's length, filled in by the EntryRun's caller;
        // every caller appends the result to out() at once.
        if (plaintext.empty()) return {};
        // The current end of the output is taken as the value's position, so the start tag must
        // already be written and nothing may come in between.
        deferred_->values.push_back({out().size(), plaintext.size()});
        const ByteView bytes = view(plaintext);
        deferred_->plaintext.insert(deferred_->plaintext.end(), bytes.begin(), bytes.end());
        // Five plaintext bytes reserve eight characters, the length of their base64 form.
        return std::string(base64EncodedLength(plaintext.size()), 'A');
    }
    if (!innerStream_) throw SerializationError(SerializationErrorCode::invalidInnerStreamKey);
    if (plaintext.empty()) return {};
    // Masking works in place, so it is done on a copy that is wiped afterwards and the caller's
    // text stays unchanged.
    SecureBytes masked = wipingCopy(view(plaintext));
    innerStream_->apply(masked.data(), masked.size());
    return base64Encode(masked);
}

// Moves the keystream on like any other write, so a call between others shifts the masking of what
// follows.
std::string KDBXXMLSerializer::reprotectPreservedXML(std::string_view fragment) {
    SecureString out;
    appendReprotected(out, fragment);
    return std::string(out);
}

// Kept fragments carry their protected values as plaintext, so these must be masked anew at their
// place in the stream. Everything else is copied byte for byte, and a malformed fragment is copied
// from the point where the search gave up.
void KDBXXMLSerializer::appendReprotected(SecureString& out, std::string_view fragment) {
    static constexpr std::string_view startTag = "<Value";
    static constexpr std::string_view endTag = "</Value>";
    std::size_t copied = 0;
    std::size_t position = 0;
    while (true) {
        const std::size_t start = fragment.find(startTag, position);
        if (start == std::string_view::npos) break;
        const std::size_t afterName = start + startTag.size();
        if (afterName >= fragment.size()) break;
        const char next = fragment[afterName];
        // A longer element name that merely begins with Value is passed over.
        if (next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '\r') {
            position = afterName;
            continue;
        }
        const std::size_t close = fragment.find('>', afterName);
        if (close == std::string_view::npos) break;
        const std::string_view tag = fragment.substr(afterName, close - afterName);
        // A self-closing element has no text to mask, and looking for its end tag would run into a
        // later element.
        if (!isProtectedTag(tag) || (!tag.empty() && tag.back() == '/')) {
            position = close + 1;
            continue;
        }
        const std::size_t end = fragment.find(endTag, close + 1);
        if (end == std::string_view::npos) break;
        // The start tag goes out before protectValue is called, which in a deferred writer records
        // the output's end as the value's position.
        out.append(fragment.substr(copied, close + 1 - copied));
        const SecureString plaintext = unescaped(fragment.substr(close + 1, end - close - 1));
        out += protectValue(plaintext);
        // The end tag is not copied yet; it leads the next stretch.
        copied = end;
        position = end + endTag.size();
    }
    out.append(fragment.substr(copied));
}

// Bytes from runStart to i are accepted but not yet copied, and flush() appends them in one go.
// Quotes stay as they are, so the result suits element text but not attribute values.
void KDBXXMLSerializer::appendEscaped(SecureString& out, std::string_view text) {
    std::size_t runStart = 0;
    std::size_t i = 0;
    const auto flush = [&] { out.append(text.substr(runStart, i - runStart)); };
    while (i < text.size()) {
        // Plain ASCII eight bytes at a time; the first word that may hold anything else
        // goes through the byte loop below.
        while (i + 8 <= text.size() && isPlainASCII(text.data() + i)) i += 8;
        if (i == text.size()) break;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // 0x7F passes as well, since XML 1.0 allows it.
        if (c >= 0x20 && c < 0x80) {
            if (c != '&' && c != '<' && c != '>') {
                ++i;
                continue;
            }
            flush();
            out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&gt;";
            runStart = ++i;
        } else if (c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (const std::size_t length = c >= 0x80 ? allowedScalarLength(text, i) : 0; length > 0) {
            i += length;
        } else {
            // Drops one byte, a control character or part of bad UTF-8, and tries again at the
            // next, so valid text behind it survives: "a", 0x01, "b" becomes "ab".
            flush();
            runStart = ++i;
        }
    }
    flush();
}

// Gives the base64 of a 64-bit count of seconds. A date of 1.9 counts as 63113904001, since the
// fraction is cut off.
std::string KDBXXMLSerializer::dateText(Date date) {
    const double seconds = date.secondsSinceReferenceDate + 63113904000.0;
    std::int64_t count;
    // Converting a NaN or an out-of-range double to an integer is undefined, so these cases are
    // settled first. The bound is 2^63 itself, because the largest int64 has no exact double.
    if (std::isnan(seconds)) {
        count = 0;
    } else if (seconds >= 9223372036854775808.0) {
        count = std::numeric_limits<std::int64_t>::max();
    } else if (seconds <= -9223372036854775808.0) {
        count = std::numeric_limits<std::int64_t>::min();
    } else {
        count = static_cast<std::int64_t>(std::trunc(seconds));
    }
    std::uint8_t bytes[8];
    const auto unsignedCount = static_cast<std::uint64_t>(count);
    // Written byte by byte, lowest first, so the result doesn't depend on the host's byte order.
    for (int k = 0; k < 8; ++k) bytes[k] = static_cast<std::uint8_t>(unsignedCount >> (8 * k));
    return base64Encode(bytes);
}

// Nothing is escaped here, so this is only for text without markup characters, such as numbers,
// booleans and base64.
void KDBXXMLSerializer::element(std::string_view name, std::string_view rawValue) {
    out() += '<';
    out() += name;
    out() += '>';
    out() += rawValue;
    out() += "</";
    out() += name;
    out() += '>';
}

void KDBXXMLSerializer::base64Element(std::string_view name, ByteView bytes) {
    out() += '<';
    out() += name;
    out() += '>';
    // An index rather than a pointer, because the resize may move the buffer. Encoding in place
    // saves a temporary string.
    const std::size_t at = out().size();
    out().resize(at + base64EncodedLength(bytes.size()));
    base64EncodeTo(bytes, out().data() + at);
    out() += "</";
    out() += name;
    out() += '>';
}

void KDBXXMLSerializer::escapedElement(std::string_view name, std::string_view text) {
    out() += '<';
    out() += name;
    out() += '>';
    appendEscaped(out(), text);
    out() += "</";
    out() += name;
    out() += '>';
}

void KDBXXMLSerializer::writeMeta() {
    out() += "<Meta>";
    Placement placement(*this, meta_.unknownXML, kOwnElement);
    // Written as an empty UUID when only the flag is set. The element then still counts as a known
    // child, so the fragments after it keep their positions.
    if (meta_.hasRecycleBinUUIDElement || meta_.recycleBinUUID) {
        placement.child([&] { element("RecycleBinUUID", uuidText(meta_.recycleBinUUID.value_or(Uuid{}))); });
    }
    const std::pair<std::string_view, const std::optional<std::int64_t>*> settings[] = {
        {"MaintenanceHistoryDays", &meta_.maintenanceHistoryDays},
        {"HistoryMaxItems", &meta_.historyMaxItems},
        {"HistoryMaxSize", &meta_.historyMaxSize}};
    for (const auto& setting : settings) {
        // An absent setting is neither written nor counted.
        if (*setting.second) placement.child([&] { element(setting.first, std::to_string(**setting.second)); });
    }
    placement.trailing();
    out() += "</Meta>";
}

// The root group gets no Group element of its own: its entries and subgroups are direct children
// of Root and share one count, with the deletion list as a single child after them.
void KDBXXMLSerializer::writeRoot() {
    out() += "<Root>";
    Placement placement(*this, rootGroup_.unknownXML, kOwnElement);
    writeEntries(rootGroup_.entries, placement);
    for (const auto& group : rootGroup_.groups) {
        if (group) placement.child([&] { writeGroup(*group); });
    }
    if (!meta_.deletedObjects.empty()) placement.child([&] { writeDeletedObjects(); });
    placement.trailing();
    out() += "</Root>";
}

void KDBXXMLSerializer::writeDeletedObjects() {
    out() += "<DeletedObjects>";
    for (const auto& record : meta_.deletedObjects) {
        out() += "<DeletedObject>";
        element("UUID", uuidText(record.uuid));
        element("DeletionTime", dateText(record.deletionTime));
        out() += "</DeletedObject>";
        // A long deletion list can thus leave in several pieces.
        handOverFullPiece();
    }
    out() += "</DeletedObjects>";
}

void KDBXXMLSerializer::writeGroup(const KPGroup& group) {
    out() += "<Group>";
    Placement placement(*this, group.unknownXML, kOwnElement);
    placement.child([&] { base64Element("UUID", group.id.bytes); });
    placement.child([&] { escapedElement("Name", group.name); });
    if (group.hasNotesElement || !group.notes.empty()) {
        placement.child([&] { escapedElement("Notes", group.notes); });
    }
    placement.child([&] { element("IconID", std::to_string(group.iconID)); });
    placement.child([&] { element("IsExpanded", boolText(group.isExpanded)); });
    // Fragments kept for Times need the element even when no date is set, or they would have
    // nowhere to go.
    if (group.creationTime || group.lastModificationTime || group.locationChanged ||
        group.unknownXML.hasFragmentsAt(kTimesPath)) {
        placement.child([&] { writeTimes(group); });
    }
    if (group.defaultAutoTypeSequence) {
        placement.child([&] { escapedElement("DefaultAutoTypeSequence", *group.defaultAutoTypeSequence); });
    }
    if (group.autoTypeEnabled) {
        placement.child([&] { element("EnableAutoType", inheritableText(*group.autoTypeEnabled)); });
    }
    if (group.searchingEnabled) {
        placement.child([&] { element("EnableSearching", inheritableText(*group.searchingEnabled)); });
    }
    if (group.hasTagsElement || !group.tags.empty()) {
        placement.child([&] { escapedElement("Tags", joinedTags(group.tags)); });
    }
    // Entries continue the count begun by the fields above, and the subgroups continue it in turn.
    writeEntries(group.entries, placement);
    for (const auto& child : group.groups) {
        if (child) placement.child([&] { writeGroup(*child); });
    }
    placement.trailing();
    out() += "</Group>";
    handOverFullPiece();
}

// Serves both groups and entries; the owner needs the three dates in the same type, as the table
// takes its type from creationTime.
template <class Owner>
void KDBXXMLSerializer::writeTimes(const Owner& owner) {
    out() += "<Times>";
    Placement placement(*this, owner.unknownXML, kTimesPath);
    const std::pair<std::string_view, const decltype(Owner::creationTime)*> dates[] = {
        {"CreationTime", &owner.creationTime},
        {"LastModificationTime", &owner.lastModificationTime},
        {"LocationChanged", &owner.locationChanged}};
    for (const auto& time : dates) {
        if (*time.second) placement.child([&] { element(time.first, dateText(**time.second)); });
    }
    placement.trailing();
    out() += "</Times>";
}

// Two counters run side by side: placement.count includes attachments and positions the fragments,
// while elementsWritten leaves them out and positions the attachments. An attachment with index 2
// thus goes after UUID and IconID, before the third element.
void KDBXXMLSerializer::writeEntry(const KPEntry& entry) {
    out() += "<Entry>";
    Placement placement(*this, entry.unknownXML, kOwnElement);
    std::vector<bool> attachmentWritten(entry.attachments.size(), false);
    std::int64_t elementsWritten = 0;

    // Attachments go back before the element they preceded when read; each one is a
    // known child of its own.
    const auto known = [&](auto&& write) {
        placement.before();
        for (std::size_t i = 0; i < entry.attachments.size(); ++i) {
            if (attachmentWritten[i] || entry.attachments[i].insertionIndex != elementsWritten) continue;
            writeBinary(entry.attachments[i]);
            attachmentWritten[i] = true;
            ++placement.count;
            // The attachment raised the count, so fragments that belong between it and the next
            // child are due now.
            placement.before();
        }
        write();
        ++placement.count;
        ++elementsWritten;
    };
    const auto isProtected = [&](std::string_view key) {
        return entry.protectedStringKeys.find(key) != entry.protectedStringKeys.end();
    };
    const auto string = [&](std::string_view key, std::string_view value) {
        known([&] { writeString(key, value, isProtected(key)); });
    };
    const auto sealedString = [&](std::string_view key, const EncryptedValue& value, bool isProtected) {
        known([&] {
            // Decrypted only when its turn comes, and the plaintext is dropped as soon as the
            // string is written.
            const SecureString plaintext = value.reveal(opener());
            writeString(key, plaintext, isProtected);
        });
    };

    known([&] { base64Element("UUID", entry.id.bytes); });
    known([&] { element("IconID", std::to_string(entry.iconID)); });
    if (entry.hasTagsElement || !entry.tags.empty()) {
        known([&] { escapedElement("Tags", joinedTags(entry.tags)); });
    }
    if (entry.creationTime || entry.lastModificationTime || entry.locationChanged ||
        entry.unknownXML.hasFragmentsAt(kTimesPath)) {
        known([&] { writeTimes(entry); });
    }

    // These five are written even when empty. Password is masked regardless of the entry's set of
    // protected keys, which decides for the others.
    string("Title", entry.title);
    string("UserName", entry.username);
    sealedString("Password", entry.password, true);
    string("URL", entry.url);
    string("Notes", entry.notes);

    const auto& totp = entry.totpConfig;
    const SealedKeeOTPSource* keeOTP = totp && totp->keeOTPSource ? &*totp->keeOTPSource : nullptr;
    // At most one "otp" string comes out: a KeeOTP source stored under that name wins over otpURL.
    // A source under another name is written below, beside otpURL if there is one.
    if (keeOTP && keeOTP->fieldName == "otp") {
        sealedString("otp", keeOTP->rawQuery, isProtected("otp"));
    } else if (entry.otpURL) {
        sealedString("otp", *entry.otpURL, isProtected("otp"));
    }
    if (keeOTP && keeOTP->fieldName != "otp") {
        sealedString(keeOTP->fieldName, keeOTP->rawQuery, isProtected(keeOTP->fieldName));
    }
    // The separate fields are written only when neither of the other two forms carries the
    // configuration.
    if (totp && !keeOTP && !entry.otpURL) {
        sealedString("TimeOtp-Secret-Base32", totp->secret, true);
        known([&] { writeString("TimeOtp-Period", std::to_string(totp->period), false); });
        known([&] { writeString("TimeOtp-Length", std::to_string(totp->digits), false); });
        known([&] { writeString("TimeOtp-Algorithm", rawValue(totp->algorithm), false); });
    }

    // The passkey key takes its place among the custom fields in key order.
    bool passkeyPending = entry.passkeyPrivateKey.has_value() && !entry.hasCustomField(kPasskeyKeyField);
    const auto writePasskey = [&] {
        known([&] {
            const SecureString plaintext = entry.passkeyPrivateKey->reveal(opener());
            writeString(kPasskeyKeyField, plaintext, isProtected(kPasskeyKeyField));
        });
        passkeyPending = false;
    };
    const unicode::CanonicalLess less;
    entry.forEachCustomField(opener(), [&](const std::string& key, std::string_view value) {
        // The first custom key that sorts after the passkey's name triggers it. If none does, it
        // follows the loop.
        if (passkeyPending && less(kPasskeyKeyField, key)) writePasskey();
        string(key, value);
    });
    if (passkeyPending) writePasskey();
    if (entry.retainedOTPFields) {
        for (const auto& [key, value] : *entry.retainedOTPFields) {
            // Retained fields fill in only names that the branches above haven't already produced,
            // as a duplicate key would otherwise appear.
            const bool writtenAbove = entry.hasCustomField(key) || (keeOTP && keeOTP->fieldName == key) ||
                                      (totp && !keeOTP && !entry.otpURL &&
                                       KDBXXMLParser::EntryBuilder::isWrittenTimeOtpField(key));
            if (!writtenAbove) sealedString(key, value, isProtected(key));
        }
    }

    if (entry.autoType) known([&] { writeAutoType(*entry.autoType); });
    if (!entry.history.empty() || entry.unknownXML.hasFragmentsAt(kHistoryPath)) {
        known([&] { writeHistory(entry); });
    }

    for (std::size_t i = 0; i < entry.attachments.size(); ++i) {
        // Attachments whose index never matched, such as one beyond the last element, go at the
        // end. The count stays as it is, so the remaining fragments follow them.
        if (!attachmentWritten[i]) writeBinary(entry.attachments[i]);
    }
    placement.trailing();
    out() += "</Entry>";
    handOverFullPiece();
}

void KDBXXMLSerializer::writeString(std::string_view key, std::string_view value, bool isProtected) {
    out() += "<String><Key>";
    appendEscaped(out(), key);
    if (isProtected) {
        // The attribute and the masking go together: a reader unmasks, and moves its keystream on,
        // exactly for the values marked this way.
        out() += "</Key><Value Protected=\"True\">";
        out() += protectValue(value);
    } else {
        out() += "</Key><Value>";
        appendEscaped(out(), value);
    }
    out() += "</Value></String>";
}

// Only the reference number is written here, not the attachment's content.
void KDBXXMLSerializer::writeBinary(const KPAttachment& attachment) {
    out() += "<Binary><Key>";
    appendEscaped(out(), attachment.name);
    out() += "</Key><Value Ref=\"";
    out() += std::to_string(attachment.ref);
    out() += "\"/></Binary>";
}

void KDBXXMLSerializer::writeAutoType(const KPAutoType& autoType) {
    out() += "<AutoType>";
    element("Enabled", boolText(autoType.enabled));
    element("DataTransferObfuscation", std::to_string(autoType.dataTransferObfuscation));
    // A missing sequence writes no element, while an empty one writes an empty element, so the two
    // stay distinct.
    if (autoType.defaultSequence) escapedElement("DefaultSequence", *autoType.defaultSequence);
    for (const auto& association : autoType.associations) {
        out() += "<Association>";
        escapedElement("Window", association.window);
        if (association.keystrokeSequence) escapedElement("KeystrokeSequence", *association.keystrokeSequence);
        out() += "</Association>";
    }
    out() += "</AutoType>";
}

void KDBXXMLSerializer::writeHistory(const KPEntry& entry) {
    out() += "<History>";
    Placement placement(*this, entry.unknownXML, kHistoryPath);
    // Versions are full entries and come back through writeEntry, so their protected values use
    // the keystream in list order, inside that of the current entry.
    for (const auto& version : entry.history) placement.child([&] { writeEntry(version); });
    placement.trailing();
    out() += "</History>";
}

}  // namespace tessaly
