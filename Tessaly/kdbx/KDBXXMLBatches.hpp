#pragma once

// The parser's road for large streamed documents: runs of whole entries are cut out of the
// document by EntryBatchScanner and read on a few threads, each by a parser of its own that
// unmasks its values from the run's keystream offset and seals them; the caller's parser
// reads the rest and puts each run's entries in place when their group ends.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "Tessaly/kdbx/EntryBatchScanner.hpp"
#include "Tessaly/kdbx/KDBXXMLParser.hpp"
#include "Tessaly/kdbx/PipeThread.hpp"

namespace tessaly {

struct KDBXXMLParser::BatchJob {
    // The run's bytes, zeroed once read.
    SecureBytes bytes;
    std::uint64_t begin = 0;
    std::size_t entries = 0;
    std::size_t groupDepth = 0;
    std::uint64_t keystreamStart = 0;
    std::uint64_t keystreamLength = 0;
    // The outcome.
    bool done = false;
    bool read = false;
    KPEntryList result;
    std::size_t filedBytes = 0;
    // The whole document's count of preserved bytes, which the run's reader adds to.
    std::atomic<std::size_t>* sharedFiled = nullptr;
};

// Reads runs on up to `threads` threads, started as work comes. At most one run more than
// there are threads waits or is being read: the cutting side blocks beyond that, which
// bounds the runs' bytes held at once.
class KDBXXMLParser::BatchPool {
public:
    BatchPool(std::size_t threads, ByteView innerStreamKey, std::uint32_t innerStreamID, const SymmetricKey& sessionKey);
    BatchPool(const BatchPool&) = delete;
    BatchPool& operator=(const BatchPool&) = delete;
    // Runs not yet read are dropped; waits for those being read.
    ~BatchPool();

    // Returns the run's number; without a thread to be had, the run is read before it returns.
    std::size_t submit(std::unique_ptr<BatchJob> job);
    // The run once read.
    BatchJob& wait(std::size_t number);
    // Whether every run submitted was read without a fault; waits for all.
    bool allRead();
    std::size_t submitted() const;

private:
    void work() noexcept;

    const std::size_t threadLimit_;
    ByteView innerStreamKey_;
    std::uint32_t innerStreamID_;
    const SymmetricKey& sessionKey_;
    mutable std::mutex mutex_;
    // Readers wait for runs; the cutting side waits for runs read.
    std::condition_variable workAdded_;
    std::condition_variable runDone_;
    std::vector<std::unique_ptr<BatchJob>> jobs_;
    std::deque<std::size_t> queue_;
    std::size_t unfinished_ = 0;
    bool stopping_ = false;
    std::vector<KDBXCrypto::PipeThread> threads_;
};

struct KDBXXMLParser::Batches {
    Batches(std::size_t threads, ByteView innerStreamKey, std::uint32_t innerStreamID, const SymmetricKey& sessionKey)
        : pool(threads, innerStreamKey, innerStreamID, sessionKey) {}

    xmlreader::EntryBatchScanner scanner{entryRunBytes()};
    // The document's bytes from `pendingBase` on that are not yet settled or not yet read.
    SecureBytes pending;
    std::uint64_t pendingBase = 0;
    // Bytes handed to the parser or cut out as runs.
    std::uint64_t handed = 0;
    std::uint64_t documentBytes = 0;
    std::vector<xmlreader::EntryBatchScanner::Cut> cuts;
    // Preserved bytes of the caller's parser and of every run, counted as they are filed.
    std::atomic<std::size_t> filed{0};
    // The pool goes first, so that no thread reads a run after the rest is gone.
    BatchPool pool;
};

}  // namespace tessaly
