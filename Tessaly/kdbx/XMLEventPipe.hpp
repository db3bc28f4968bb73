#pragma once

// Carries expat's events from the thread that tokenises a document to the thread that
// builds the model from them. Events are written into a fixed ring of blocks, so the
// tokeniser runs at most a few blocks ahead and memory stays bounded however long the
// document is. A block holds document text in the clear: it is zeroed before it is reused
// or freed.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Tessaly/kdbx/XMLReaderTags.hpp"

namespace tessaly::xmlreader {

class XMLEventPipe {
public:
    static constexpr std::size_t blockSize = std::size_t{256} << 10;
    static constexpr std::size_t firstBlockSize = std::size_t{16} << 10;
    static constexpr std::size_t blockCount = 4;

    // The replaying side. Each call sees one event exactly as expat reported it: names and
    // attributes are NUL-terminated, attributes end with a null pointer, and one run of
    // character data is never split.
    class Sink {
    public:
        // The element's tag is classified on the tokenising side, which has time to spare.
        virtual void start(Tag tag, const char* name, const char** attributes) = 0;
        virtual void text(const char* text, int length) = 0;
        virtual void end() = 0;
        // The number of document bytes handed to the tokeniser when the events that follow
        // were reported.
        virtual void fed(std::uint64_t total) = 0;

    protected:
        ~Sink() = default;
    };

    XMLEventPipe() = default;
    XMLEventPipe(const XMLEventPipe&) = delete;
    XMLEventPipe& operator=(const XMLEventPipe&) = delete;
    ~XMLEventPipe();

    // Tokenising side. Each returns false once the pipe has been stopped; the event is then
    // dropped and the tokeniser should stop too. Throws std::bad_alloc when a block cannot
    // be had.
    bool recordStart(const char* name, const char** attributes);
    bool recordText(const char* text, int length);
    bool recordEnd();
    bool recordFed(std::uint64_t total);
    // No event follows: the replaying side ends once it has replayed the rest.
    void close();

    // Replaying side: replays every event until the pipe is closed and empty, or stopped.
    // An exception from the sink propagates; the caller then stops the pipe.
    void replay(Sink& sink);

    // Ends both sides: the tokeniser's next record fails and the replay returns.
    void stop() noexcept;
    bool stopped() const;

private:
    struct Block {
        char* data = nullptr;
        std::size_t capacity = 0;
        std::size_t used = 0;
    };

    char* reserve(std::size_t bytes);
    void replayBlock(const Block& block, Sink& sink);
    static void recycle(Block& block) noexcept;
    static void release(Block& block) noexcept;

    Block blocks_[blockCount];
    mutable std::mutex mutex_;
    std::condition_variable blockFilled_;
    std::condition_variable blockFreed_;
    // Blocks handed to the replaying side, and blocks it has replayed and freed; the block
    // being written is blocks_[handed_ % blockCount].
    std::size_t handed_ = 0;
    std::size_t replayed_ = 0;
    bool closed_ = false;
    bool stopped_ = false;
    // Tokenising side: the length field of the last event when it is text in the block
    // being written, so that the next piece of text can join it.
    char* lastText_ = nullptr;
    std::size_t lastTextLength_ = 0;
    // Tokenising side: the size of the next block set up.
    std::size_t nextCapacity_ = firstBlockSize;
    // Replaying side's scratch for the attribute pointers of one start event.
    std::vector<const char*> pointers_;
};

}  // namespace tessaly::xmlreader
