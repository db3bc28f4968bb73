/*
 * Spreads the entries of a large streamed document over worker threads while the calling parser
 * reads the rest. Each arriving piece joins the pending bytes and the scanner names runs of whole
 * entries in them; the text before a run is parsed first, so that the parser stands in the run's
 * group when the run goes to the pool. The parser then moves its keystream position, byte count
 * and child count past the run. Results are spliced in when the group ends. A disagreement between
 * scanner and parser, or an unread run, ends in NeedsWholeDocument.
 */
#include "Tessaly/kdbx/KDBXXMLBatches.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "Tessaly/kdbx/XMLReaderTags.hpp"
#include "Tessaly/platform/Parallel.hpp"

namespace tessaly {

using xmlreader::Tag;

namespace {

// Means that no count is forced. Zero cannot serve for this, because it is a count a test may want
// to force.
constexpr std::size_t noThreadOverride = SIZE_MAX;
std::atomic<std::size_t> entryThreadOverride{noThreadOverride};
std::atomic<std::size_t> entryBatchThreshold{KDBXXMLParser::defaultEntryBatchThreshold};
std::atomic<std::size_t> entryRunSize{KDBXXMLParser::entryBatchBytes};
std::atomic<std::size_t> entryBatchesRead{0};

}  // namespace

std::size_t KDBXXMLParser::entryThreads() {
    if (const std::size_t forced = entryThreadOverride.load(); forced != noThreadOverride) return forced;
    // The caller's thread and the inflating one are busy too; beyond six the runs wait on
    // the one thread that cuts them. On two processors the two-thread road uses both already.
    const std::size_t processors = usableProcessors();
    // Two processors give 0, four give 3, and twelve give 6 rather than 11.
    return processors <= 2 ? 0 : std::min<std::size_t>(processors - 1, 6);
}

void KDBXXMLParser::setEntryThreadsForTesting(std::optional<std::size_t> threads) {
    entryThreadOverride.store(threads.value_or(noThreadOverride));
}

void KDBXXMLParser::setEntryBatchThresholdForTesting(std::size_t bytes) { entryBatchThreshold.store(bytes); }

void KDBXXMLParser::setEntryBatchBytesForTesting(std::size_t bytes) { entryRunSize.store(bytes); }

std::size_t KDBXXMLParser::entryRunBytes() { return entryRunSize.load(); }

std::size_t KDBXXMLParser::entryBatchesReadForTesting() { return entryBatchesRead.load(); }

// A limit of 0 is raised to 1. The session key is held by reference, so it must outlive the pool.
KDBXXMLParser::BatchPool::BatchPool(std::size_t threads, ByteView innerStreamKey, std::uint32_t innerStreamID,
                                    const SymmetricKey& sessionKey)
    : threadLimit_(std::max<std::size_t>(threads, 1)),
      innerStreamKey_(innerStreamKey),
      innerStreamID_(innerStreamID),
      sessionKey_(sessionKey) {}

KDBXXMLParser::BatchPool::~BatchPool() {
    {
        // The flag is set under the mutex so that a worker which has just found nothing to do
        // cannot miss the wake-up and sleep on, which would hang the joins below.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    workAdded_.notify_all();
    for (auto& thread : threads_) thread.join();
}

std::size_t KDBXXMLParser::BatchPool::submit(std::unique_ptr<BatchJob> job) {
    std::unique_lock lock(mutex_);
    // With three threads a fourth unfinished run is let in and a fifth waits here until a worker
    // finishes one.
    runDone_.wait(lock, [&] { return unfinished_ < threadLimit_ + 1; });
    // A thread is added only when the unfinished runs, this one included, outnumber the threads.
    // If the first worker is already idle when the second run comes, that worker takes it and no
    // thread is started.
    if (threads_.size() < threadLimit_ && threads_.size() < unfinished_ + 1) {
        try {
            lock.unlock();
            KDBXCrypto::PipeThread thread([this] { work(); });
            lock.lock();
            threads_.push_back(std::move(thread));
        } catch (const std::system_error&) {
            // The lock is held again on both paths, as the code below needs. Threads already
            // running carry on with the queue; only when there are none is the run read here.
            lock.lock();
        }
    }
    // Taken after the lock is held for good, so the number is the job's index in jobs_.
    const std::size_t number = jobs_.size();
    if (threads_.empty()) {
        // No thread to be had: the run is read here.
        BatchJob& here = *job;
        // The job object stays where it is when its pointer moves, so the reference taken before
        // remains valid. This run is neither queued nor counted as unfinished.
        jobs_.push_back(std::move(job));
        lock.unlock();
        readBatch(here, innerStreamKey_, innerStreamID_, sessionKey_);
        wipe(here.bytes);
        SecureBytes().swap(here.bytes);
        lock.lock();
        here.done = true;
        return number;
    }
    jobs_.push_back(std::move(job));
    queue_.push_back(number);
    // Counts queued runs and those being read; work() lowers it once a run is done.
    ++unfinished_;
    lock.unlock();
    workAdded_.notify_one();
    return number;
}

KDBXXMLParser::BatchJob& KDBXXMLParser::BatchPool::wait(std::size_t number) {
    std::unique_lock lock(mutex_);
    // The reference survives later growth of jobs_, which holds pointers. A run that is done may
    // still be unread, so the caller has to check `read`. An unknown number throws.
    BatchJob& job = *jobs_.at(number);
    runDone_.wait(lock, [&] { return job.done; });
    return job;
}

bool KDBXXMLParser::BatchPool::allRead() {
    std::unique_lock lock(mutex_);
    runDone_.wait(lock, [&] { return unfinished_ == 0; });
    // Looks at `read`, not `done`, since a run that was given up is done as well. With no runs
    // submitted the answer is true.
    return std::all_of(jobs_.begin(), jobs_.end(), [](const auto& job) { return job->read; });
}

std::size_t KDBXXMLParser::BatchPool::submitted() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

void KDBXXMLParser::BatchPool::work() noexcept {
    for (;;) {
        BatchJob* job = nullptr;
        {
            std::unique_lock lock(mutex_);
            workAdded_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Tested before the queue is touched, so runs still queued at shutdown are dropped.
            if (stopping_) return;
            job = jobs_[queue_.front()].get();
            queue_.pop_front();
        }
        // Read without the lock, so that workers run side by side. Others leave the job's outcome
        // alone until `done` is set under the lock, which also makes the result visible to them.
        readBatch(*job, innerStreamKey_, innerStreamID_, sessionKey_);
        wipe(job->bytes);
        // The swap gives the memory back now; the job itself stays in jobs_ as long as the pool
        // lives.
        SecureBytes().swap(job->bytes);
        {
            std::lock_guard lock(mutex_);
            job->done = true;
            --unfinished_;
        }
        // Wakes all waiters, because submit, wait and allRead sleep on this one condition with
        // different tests.
        runDone_.notify_all();
    }
}

// Reads one run as the whole document's parser would, in a document made of the run's
// ancestors alone; the run's keystream offset and the bound on preserved text follow the
// whole document. Whatever is not exactly that road's outcome leaves the run unread.
void KDBXXMLParser::readBatch(BatchJob& job, ByteView innerStreamKey, std::uint32_t innerStreamID,
                              const SymmetricKey& sessionKey) noexcept {
    try {
        KDBXXMLParser parser(innerStreamKey, innerStreamID, sessionKey);
        parser.isBatchReader_ = true;
        parser.sharedFiled_ = job.sharedFiled;
        parser.pipelineTried_ = true;
        parser.begin();
        std::string ancestors = "<KeePassFile><Root>";
        // KeePassFile stands at depth 0 and Root at 1, so a groupDepth of 3 adds two Group tags
        // and leaves four elements open. They are never closed: the innermost group collects the
        // run's entries.
        for (std::size_t depth = 2; depth <= job.groupDepth; ++depth) ancestors += "<Group>";
        parser.parsePiece(view(ancestors), false);
        if (parser.depth_ != job.groupDepth + 1) return;
        parser.protectedValueCipher_.seek(job.keystreamStart);
        parser.tokenizedBytes_ = job.begin;
        // expat copies what it is given into a buffer of its own: small slices keep it small.
        constexpr std::size_t slice = std::size_t{32} << 10;
        for (std::size_t at = 0; at < job.bytes.size(); at += slice)
            parser.parsePiece(ByteView(job.bytes).subspan(at, std::min(slice, job.bytes.size() - at)), false);
        if (parser.strayElement_ || parser.depth_ != job.groupDepth + 1 || !parser.entryStack_.empty() ||
            parser.groupStack_.size() != job.groupDepth - 1 || parser.historyDepth_ != 0 || parser.autoTypeBuilder_)
            return;
        // The scanner's count of masked bytes must match what was really consumed, since the
        // calling parser has already skipped that many for the values after the run.
        if (parser.protectedValueCipher_.position() != job.keystreamStart + job.keystreamLength) return;
        GroupBuilder& group = parser.groupStack_.back();
        // The run may hold entries and nothing else. A known child such as Name would raise
        // knownChildCount above the number of entries.
        if (group.entries.size() != job.entries || group.knownChildCount != static_cast<std::int64_t>(job.entries) ||
            !group.unknownXML.empty() || !group.groups.empty())
            return;
        job.result = std::move(group.entries);
        job.filedBytes = parser.filedBytes_;
        // Set last, so that each early return and each exception leaves the run unread.
        job.read = true;
        entryBatchesRead.fetch_add(1, std::memory_order_relaxed);
    } catch (...) {
        // Unread: the caller's road gives up and the whole document decides.
    }
}

bool KDBXXMLParser::mayStartPipeline() const noexcept {
    // Events replayed on another thread cannot take runs in place; once the scanner has
    // given up before any run, the document goes that road.
    return !batches_ || (batches_->scanner.stopped() && batches_->pool.submitted() == 0);
}

void KDBXXMLParser::feedInBatches(ByteView piece, bool isFinal) {
    Batches& batches = *batches_;
    try {
        batches.pending.insert(batches.pending.end(), piece.begin(), piece.end());
        batches.documentBytes += piece.size();
        // Below the threshold no run is cut, and the document passes through the calling parser
        // alone.
        batches.scanner.allowCuts(batches.documentBytes >= entryBatchThreshold.load());
        batches.cuts.clear();
        batches.scanner.scan(reinterpret_cast<const char*>(batches.pending.data()), batches.pending.size(),
                             batches.pendingBase, isFinal, batches.cuts);
        for (const auto& cut : batches.cuts) {
            // The order matters: dispatchBatch checks the parser's depth and keystream position,
            // which are right only once the text before the run has been parsed.
            feedOwnPart(cut.begin);
            dispatchBatch(cut.begin, cut.end, cut.entries, cut.groupDepth, cut.keystreamStart, cut.keystreamLength);
        }
        const std::uint64_t end = batches.pendingBase + batches.pending.size();
        feedOwnPart(isFinal ? end : std::min(batches.scanner.holdFrom(), end));
        // Settled bytes go, zeroed.
        const auto settled = static_cast<std::size_t>(
            std::min(batches.handed, std::min(batches.scanner.holdFrom(), end)) - batches.pendingBase);
        if (settled > 0) {
            secureZero(batches.pending.data(), settled);
            batches.pending.erase(batches.pending.begin(), batches.pending.begin() + static_cast<std::ptrdiff_t>(settled));
            batches.pendingBase += settled;
        }
        if (isFinal) {
            // Ending the document comes first: by then the groups have closed and placeBatches has
            // added the runs' preserved bytes to filedBytes_.
            parsePiece({}, true);
            // The bound on preserved text, over the whole document as the buffered road sees it.
            if (filedBytes_ > 8 * tokenizedBytes_ + (std::size_t{1} << 20)) throw NeedsWholeDocument{};
        }
    } catch (const NeedsWholeDocument&) {
        throw;
    } catch (...) {
        // A failure is this road's answer only when every run before it was read as the
        // whole document's parser would have read it.
        if (batches.pool.submitted() > 0 && !batches.pool.allRead()) throw NeedsWholeDocument{};
        throw;
    }
}

void KDBXXMLParser::feedOwnPart(std::uint64_t upTo) {
    Batches& batches = *batches_;
    // Nothing is left to feed when a run starts right where the last one ended.
    if (upTo <= batches.handed) return;
    const auto from = static_cast<std::size_t>(batches.handed - batches.pendingBase);
    const auto length = static_cast<std::size_t>(upTo - batches.handed);
    batches.handed = upTo;
    parsePiece(ByteView(batches.pending.data() + from, length), false);
}

void KDBXXMLParser::dispatchBatch(std::uint64_t begin, std::uint64_t end, std::size_t entries,
                                  std::size_t groupDepth, std::uint64_t keystreamStart,
                                  std::uint64_t keystreamLength) {
    // The parser must stand where the scanner says: in the run's group, nothing else open.
    if (pipeline_ || depth_ != groupDepth + 1 || groupStack_.size() != groupDepth - 1 ||
        captureStack_[depth_ - 1].tag != Tag::Group || captureStack_[depth_ - 1].capturing || !entryStack_.empty() ||
        inMeta_ || historyDepth_ != 0 || autoTypeBuilder_ || protectedValueCipher_.position() != keystreamStart)
        throw NeedsWholeDocument{};
    Batches& batches = *batches_;
    auto job = std::make_unique<BatchJob>();
    const auto from = static_cast<std::size_t>(begin - batches.pendingBase);
    // A copy, because the pending bytes may be zeroed and erased while a worker still reads the
    // run.
    job->bytes.assign(batches.pending.begin() + static_cast<std::ptrdiff_t>(from),
                      batches.pending.begin() + static_cast<std::ptrdiff_t>(from + (end - begin)));
    job->begin = begin;
    job->entries = entries;
    job->groupDepth = groupDepth;
    job->keystreamStart = keystreamStart;
    job->keystreamLength = keystreamLength;
    job->sharedFiled = &batches.filed;
    const std::size_t number = batches.pool.submit(std::move(job));
    GroupBuilder& group = groupStack_.back();
    // Records how many of the group's own entries come before the run: two entries followed by the
    // first run give (2, 0).
    group.entryBatches.emplace_back(group.entries.size(), number);
    // The entries count at once, before they are read, so that a fragment filed later in this
    // group gets its right position among its siblings.
    group.knownChildCount += static_cast<std::int64_t>(entries);
    captureStack_[depth_ - 1].hasChildElements = true;
    // The next protected value outside the run is unmasked from here; without the jump it would
    // use the run's keystream.
    protectedValueCipher_.seek(keystreamStart + keystreamLength);
    tokenizedBytes_ += static_cast<std::size_t>(end - begin);
    batches.handed = end;
}

void KDBXXMLParser::placeBatches(GroupBuilder& group) {
    Batches& batches = *batches_;
    // The first pass only waits, checks and counts, so an unread run is found before the group's
    // entries are touched.
    std::size_t count = group.entries.size();
    for (const auto& [before, number] : group.entryBatches) {
        BatchJob& job = batches.pool.wait(number);
        if (!job.read) throw NeedsWholeDocument{};
        count += job.result.size();
    }
    KPEntryList placed;
    placed.reserve(count);
    std::size_t taken = 0;
    for (const auto& [before, number] : group.entryBatches) {
        // Own entries A, B, C and a run (2, 0) holding X, Y give A, B, X, Y, C. Runs that follow
        // each other directly share the same `before`, and nothing is put between them.
        for (; taken < before; ++taken) placed.push_back(group.entries.shared(taken));
        BatchJob& job = batches.pool.wait(number);
        filedBytes_ += job.filedBytes;
        for (std::size_t i = 0; i < job.result.size(); ++i) placed.push_back(job.result.shared(i));
        job.result = KPEntryList();
    }
    for (; taken < group.entries.size(); ++taken) placed.push_back(group.entries.shared(taken));
    group.entries = std::move(placed);
    group.entryBatches.clear();
}

}  // namespace tessaly
