/*
 * Packs expat events into a ring of blocks on one thread and replays them to a Sink on another.
 * The record calls get their space from reserve(), which hands a full block over and waits while
 * the ring has no free one; replay() decodes the handed blocks in order, wipes them and gives them
 * back. Counters and flags are shared under the mutex, while a block's bytes belong to one side at
 * a time and are touched without it. close() must follow the last event, or a partly filled block
 * is not replayed.
 */
#include "Tessaly/kdbx/XMLEventPipe.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/crypto.h>

namespace tessaly::xmlreader {

namespace {

// One event: its kind, then its fields (a start event's first is its tag). Lengths are 32 bits (expat reports ints); strings
// keep their NUL so that the replay hands out pointers into the block.
enum Kind : char { startKind = 's', textKind = 't', endKind = 'e', fedKind = 'f' };

char* put32(char* out, std::size_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    // Fields follow one another without padding, so they may be unaligned and need memcpy.
    std::memcpy(out, &v, sizeof v);
    return out + sizeof v;
}

const char* get32(const char* in, std::uint32_t& value) {
    std::memcpy(&value, in, sizeof value);
    return in + sizeof value;
}

char* putString(char* out, const char* text, std::size_t length) {
    out = put32(out, length);
    // The text must be NUL-terminated, as the copy takes the NUL along; the stored length leaves
    // it out.
    std::memcpy(out, text, length + 1);
    return out + length + 1;
}

}  // namespace

// Takes no lock, so both sides must have finished.
XMLEventPipe::~XMLEventPipe() {
    for (auto& block : blocks_) release(block);
}

void XMLEventPipe::recycle(Block& block) noexcept {
    if (block.capacity > blockSize) {
        release(block);
        return;
    }
    // Bytes past used need no wiping: nothing was written there since the last wipe.
    OPENSSL_cleanse(block.data, block.used);
    block.used = 0;
}

void XMLEventPipe::release(Block& block) noexcept {
    if (block.data) {
        OPENSSL_cleanse(block.data, block.used);
        std::free(block.data);
    }
    block = Block{};
}

char* XMLEventPipe::reserve(std::size_t bytes) {
    // Any new event ends the run of text, and the old length field may lie in a block about to be
    // handed over.
    lastText_ = nullptr;
    Block* block = &blocks_[handed_ % blockCount];
    if (block->used + bytes > block->capacity) {
        if (block->used > 0) {
            std::unique_lock lock(mutex_);
            ++handed_;
            blockFilled_.notify_one();
            // With 4 blocks handed over and 0 replayed, the next slot is 4 % 4 = 0, which is still
            // being read, so the writer waits until one has been replayed.
            blockFreed_.wait(lock, [&] { return stopped_ || handed_ - replayed_ < blockCount; });
            if (stopped_) return nullptr;
            block = &blocks_[handed_ % blockCount];
        }
        // Blocks start small and double while the document fills them, so a short document
        // never sets up the whole ring. An event larger than a block gets a block of its own
        // size, given back once replayed.
        const std::size_t capacity = std::max(nextCapacity_, bytes);
        // Sizes go 16, 32, 64, 128 and then 256 KiB. When slot 0 comes round again with its 16
        // KiB, it is replaced by a larger block.
        if (block->capacity < capacity) {
            release(*block);
            block->data = static_cast<char*>(std::malloc(capacity));
            if (!block->data) throw std::bad_alloc();
            block->capacity = capacity;
            nextCapacity_ = std::min(2 * nextCapacity_, blockSize);
        }
    }
    char* out = block->data + block->used;
    block->used += bytes;
    return out;
}

bool XMLEventPipe::recordStart(const char* name, const char** attributes) {
    const std::size_t nameLength = std::strlen(name);
    // Kind, tag, string count, name length, name and NUL. An element Value with Protected="True"
    // takes 16 + 14 + 9 = 39 bytes and has a count of 3, as the element name is counted too.
    std::size_t bytes = 1 + 1 + 4 + 4 + nameLength + 1;
    std::size_t count = 1;
    for (; attributes[count - 1]; ++count) bytes += 4 + std::strlen(attributes[count - 1]) + 1;
    char* out = reserve(bytes);
    if (!out) return false;
    *out++ = startKind;
    *out++ = static_cast<char>(classify(std::string_view(name, nameLength)));
    out = put32(out, count);
    out = putString(out, name, nameLength);
    for (std::size_t i = 0; attributes[i]; ++i) out = putString(out, attributes[i], std::strlen(attributes[i]));
    return true;
}

bool XMLEventPipe::recordText(const char* text, int length) {
    const auto size = static_cast<std::size_t>(length);
    // expat reports a run of text in several pieces (each line break apart); the handlers
    // only append them, so a piece that follows another joins it when the block has room.
    Block& block = blocks_[handed_ % blockCount];
    if (lastText_ && block.used + size <= block.capacity &&
        lastTextLength_ + size <= UINT32_MAX) {
        std::memcpy(block.data + block.used, text, size);
        block.used += size;
        lastTextLength_ += size;
        // Joining a line break to "ab" rewrites the stored length from 2 to 3 in place and adds no
        // new header.
        put32(lastText_, lastTextLength_);
        return true;
    }
    char* out = reserve(1 + 4 + size);
    if (!out) return false;
    *out++ = textKind;
    lastText_ = out;
    lastTextLength_ = size;
    out = put32(out, size);
    std::memcpy(out, text, size);
    return true;
}

bool XMLEventPipe::recordEnd() {
    char* out = reserve(1);
    if (!out) return false;
    *out = endKind;
    return true;
}

bool XMLEventPipe::recordFed(std::uint64_t total) {
    char* out = reserve(1 + sizeof total);
    if (!out) return false;
    *out++ = fedKind;
    std::memcpy(out, &total, sizeof total);
    return true;
}

void XMLEventPipe::close() {
    {
        std::lock_guard lock(mutex_);
        if (blocks_[handed_ % blockCount].used > 0) ++handed_;
        closed_ = true;
    }
    blockFilled_.notify_one();
}

void XMLEventPipe::stop() noexcept {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a waiter cannot test the flag, miss the notification and
        // then sleep.
        stopped_ = true;
    }
    blockFilled_.notify_all();
    blockFreed_.notify_all();
}

bool XMLEventPipe::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void XMLEventPipe::replay(Sink& sink) {
    for (;;) {
        Block* block = nullptr;
        {
            std::unique_lock lock(mutex_);
            blockFilled_.wait(lock, [&] { return stopped_ || closed_ || replayed_ < handed_; });
            // After close() the blocks still queued are replayed first; a stop drops them.
            if (stopped_ || replayed_ == handed_) return;
            block = &blocks_[replayed_ % blockCount];
        }
        replayBlock(*block, sink);
        // Wiped before replayed_ moves on: from then the tokeniser may write into this block.
        recycle(*block);
        {
            std::lock_guard lock(mutex_);
            ++replayed_;
        }
        blockFreed_.notify_one();
    }
}

void XMLEventPipe::replayBlock(const Block& block, Sink& sink) {
    const char* in = block.data;
    const char* const end = block.data + block.used;
    while (in < end) {
        switch (*in++) {
        case startKind: {
            const auto tag = static_cast<Tag>(*in++);
            std::uint32_t count = 0;
            in = get32(in, count);
            if (pointers_.size() < std::size_t{count} + 1) pointers_.resize(std::size_t{count} + 1);
            for (std::uint32_t i = 0; i < count; ++i) {
                std::uint32_t length = 0;
                in = get32(in, length);
                // The pointers lead into the block, which is wiped after its replay, so a sink
                // must copy what it wants to keep.
                pointers_[i] = in;
                in += std::size_t{length} + 1;
            }
            pointers_[count] = nullptr;
            sink.start(tag, pointers_[0], pointers_.data() + 1);
            break;
        }
        case textKind: {
            std::uint32_t length = 0;
            in = get32(in, length);
            // No NUL follows the text, so the sink must go by the length.
            sink.text(in, static_cast<int>(length));
            in += length;
            break;
        }
        case endKind:
            sink.end();
            break;
        case fedKind: {
            std::uint64_t total = 0;
            std::memcpy(&total, in, sizeof total);
            in += sizeof total;
            sink.fed(total);
            break;
        }
        default:
            std::abort();  // only this file writes blocks
        }
    }
}

}  // namespace tessaly::xmlreader
