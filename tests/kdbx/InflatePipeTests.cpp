// The pipe must hand out exactly what one inflate loop makes, in order, whether it runs
// ahead on its own thread or not, and stop cleanly when its reader leaves early.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>
#include <cstdint>
#include <string>

#include "support/ThreadCount.hpp"

#include "Tessaly/kdbx/Gzip.hpp"
#include "Tessaly/kdbx/InflatePipe.hpp"
#include "Tessaly/kdbx/PipeThread.hpp"

namespace tessaly::KDBXCrypto {
namespace {

struct ThreadFrom {
    explicit ThreadFrom(std::size_t bytes) { InflatePipe::setThreadThresholdForTesting(bytes); }
    ~ThreadFrom() { InflatePipe::setThreadThresholdForTesting(InflatePipe::defaultThreadThreshold); }
};

Bytes sample(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24 & 0x3f);
    return bytes;
}

struct Drained {
    Bytes bytes;
    InflatePipe::Outcome outcome;
    std::size_t pieces = 0;
    std::size_t smallest = SIZE_MAX;
    std::size_t largest = 0;
};

Drained drain(ByteView data, std::size_t limit) {
    InflatePipe pipe(data, limit);
    EXPECT_TRUE(pipe.valid());
    Drained result;
    for (;;) {
        auto piece = pipe.next();
        result.outcome = piece.outcome;
        if (piece.outcome == InflatePipe::Outcome::failed) return result;
        ++result.pieces;
        if (piece.outcome == InflatePipe::Outcome::more) {
            result.smallest = std::min(result.smallest, piece.bytes.size());
            result.largest = std::max(result.largest, piece.bytes.size());
        }
        result.bytes.insert(result.bytes.end(), piece.bytes.begin(), piece.bytes.end());
        if (piece.outcome == InflatePipe::Outcome::ended) return result;
    }
}

TEST(InflatePipe, PiecesMatchOneLoopOnEitherThread) {
    const Bytes plain = sample(5 * InflatePipe::pieceSize + 12345);
    const Bytes good = gzipCompress(plain);
    Bytes damaged = good;
    damaged[damaged.size() - 6] ^= 0x40;  // the CRC
    Bytes cut(good.begin(), good.end() - 100);
    Bytes trailing = good;
    trailing.push_back(0);

    struct Case {
        const char* name;
        const Bytes& data;
        std::size_t limit;
        InflatePipe::Outcome outcome;
    } cases[] = {
        {"whole stream", good, maxInflatedSize, InflatePipe::Outcome::ended},
        {"exactly at the cap", good, plain.size(), InflatePipe::Outcome::ended},
        {"one byte over the cap", good, plain.size() - 1, InflatePipe::Outcome::failed},
        {"damaged checksum", damaged, maxInflatedSize, InflatePipe::Outcome::failed},
        {"cut short", cut, maxInflatedSize, InflatePipe::Outcome::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Drained inPlace = drain(c.data, c.limit);
        ThreadFrom always(0);
        const Drained ahead = drain(c.data, c.limit);
        EXPECT_EQ(inPlace.outcome, c.outcome);
        EXPECT_EQ(ahead.outcome, c.outcome);
        EXPECT_EQ(ahead.pieces, inPlace.pieces);
        EXPECT_EQ(ahead.bytes, inPlace.bytes);
        if (c.outcome == InflatePipe::Outcome::ended) {
            EXPECT_EQ(ahead.bytes, plain);
        }
    }
}

// A small stream starts with small pieces, and one that inflates far beyond its size
// grows them to the full size; the bytes are the same whichever size the pieces have.
TEST(InflatePipe, PiecesGrowWhenTheStreamIsLargerThanItsSizeSuggests) {
    std::string text;
    while (text.size() < 3 * InflatePipe::pieceSize) text += "<Entry><String><Key>Title</Key><Value>x</Value></String></Entry>";
    const Bytes plain(text.begin(), text.end());
    const Bytes data = gzipCompress(plain);
    ASSERT_LT(data.size() * 8, InflatePipe::pieceSize);
    for (std::size_t threadFrom : {InflatePipe::defaultThreadThreshold, std::size_t{0}}) {
        SCOPED_TRACE(threadFrom);
        ThreadFrom threshold(threadFrom);
        const Drained drained = drain(data, maxInflatedSize);
        EXPECT_EQ(drained.outcome, InflatePipe::Outcome::ended);
        EXPECT_EQ(drained.bytes, plain);
        EXPECT_LT(drained.smallest, InflatePipe::pieceSize);
        EXPECT_EQ(drained.largest, InflatePipe::pieceSize);
    }
}

TEST(InflatePipe, ReaderLeavingEarlyStopsTheWorker) {
    const Bytes data = gzipCompress(sample(20 * InflatePipe::pieceSize));
    ThreadFrom always(0);
    for (int taken = 0; taken < 3; ++taken) {
        SCOPED_TRACE(taken);
        const std::size_t before = testing::threadCountBeforeWorkers();
        {
            InflatePipe pipe(data, maxInflatedSize);
            for (int i = 0; i < taken; ++i) EXPECT_EQ(pipe.next().outcome, InflatePipe::Outcome::more);
            if (taken > 0) {
                EXPECT_GT(testing::processThreadCount(), before) << "the pipe inflated on the reader's thread";
            }
        }
        EXPECT_EQ(testing::processThreadCount(), before) << "the worker outlived its pipe";
    }
}

// Parked workers: a later job runs on a thread kept from an earlier one, jobs at once get
// threads of their own, and each owner sees everything its job did once join() returns.
TEST(PipeThread, ParkedThreadsServeLaterJobs) {
    struct Parking {
        explicit Parking(std::size_t count) { PipeThread::keepParked(count); }
        ~Parking() { PipeThread::keepParked(0); }
    } parking(2);
    std::vector<std::thread::id> served;
    for (int i = 0; i < 3; ++i) {
        std::thread::id id;
        std::vector<int> written;
        PipeThread thread([&] {
            id = std::this_thread::get_id();
            written.assign(1000, i);
        });
        thread.join();
        EXPECT_FALSE(thread.joinable());
        EXPECT_EQ(written, std::vector<int>(1000, i));
        served.push_back(id);
        EXPECT_EQ(PipeThread::parkedCount(), 1u);
    }
    EXPECT_NE(served[0], std::this_thread::get_id());
    EXPECT_EQ(std::count(served.begin(), served.end(), served[0]), 3);

    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::thread::id first;
    std::thread::id second;
    {
        PipeThread waiting([&] {
            started.wait();
            first = std::this_thread::get_id();
        });
        PipeThread other([&] { second = std::this_thread::get_id(); });
        go.set_value();
    }  // the owners' ends wait for the jobs
    EXPECT_NE(first, second);
    EXPECT_EQ(PipeThread::parkedCount(), 2u);
    PipeThread::keepParked(1);
    EXPECT_EQ(PipeThread::parkedCount(), 1u);

    // Pipes on parked workers read the same bytes, and a pipe left early hands its worker back.
    const Bytes plain = sample(3 * InflatePipe::pieceSize);
    const Bytes data = gzipCompress(plain);
    ThreadFrom always(0);
    for (int run = 0; run < 3; ++run) {
        EXPECT_EQ(drain(data, maxInflatedSize).bytes, plain);
        {
            InflatePipe pipe(data, maxInflatedSize);
            EXPECT_EQ(pipe.next().outcome, InflatePipe::Outcome::more);
        }
        EXPECT_EQ(PipeThread::parkedCount(), 1u);
    }
}

// Input from a source in pieces of any size inflates to the same bytes, on either thread. A
// source's error comes out of next() as it was thrown, also one thrown past the end of the
// gzip stream, since the source is read to its end before the end is told.
TEST(InflatePipe, SourceInPiecesGivesTheSameBytesAndItsErrors) {
    const Bytes plain = sample(3 * InflatePipe::pieceSize + 777);
    const Bytes data = gzipCompress(plain);
    struct Failure : std::runtime_error {
        Failure() : std::runtime_error("source failed") {}
    };
    // Pieces of `size`; throws on the call numbered `throwAt` (0: never); `extra` pieces
    // follow the gzip stream.
    const auto sourceOf = [&](std::size_t size, std::size_t throwAt, std::size_t extra) {
        return [&data, size, throwAt, extra, at = std::size_t{0}, calls = std::size_t{0}]() mutable {
            if (++calls == throwAt) throw Failure();
            if (at < data.size()) {
                const ByteView piece = ByteView(data).subspan(at, std::min(size, data.size() - at));
                at += piece.size();
                return piece;
            }
            if (extra > 0) {
                --extra;
                return ByteView(data).first(1);
            }
            return ByteView();
        };
    };
    const std::size_t wholeCalls = data.size() / 4096 + 1;
    struct Case {
        const char* name;
        std::size_t piece;
        std::size_t throwAt;
        std::size_t extra;
        bool fails;
    } cases[] = {
        {"one byte at a time", 1, 0, 0, false},
        {"odd pieces", 4093, 0, 0, false},
        {"all at once", data.size(), 0, 0, false},
        {"pieces after the stream, read and dropped", 4096, 0, 3, false},
        {"throws in the middle", 4096, wholeCalls / 2, 0, true},
        {"throws after the stream ended", 4096, wholeCalls + 3, 5, true},
    };
    for (const auto& c : cases) {
        for (const std::size_t threadFrom : {std::numeric_limits<std::size_t>::max(), std::size_t{0}}) {
            SCOPED_TRACE(std::string(c.name) + (threadFrom == 0 ? ", on its own thread" : ", in place"));
            ThreadFrom threshold(threadFrom);
            InflatePipe pipe(sourceOf(c.piece, c.throwAt, c.extra), data.size(), maxInflatedSize);
            ASSERT_TRUE(pipe.valid());
            Bytes out;
            bool failed = false;
            try {
                for (;;) {
                    const auto piece = pipe.next();
                    ASSERT_NE(piece.outcome, InflatePipe::Outcome::failed);
                    out.insert(out.end(), piece.bytes.begin(), piece.bytes.end());
                    if (piece.outcome == InflatePipe::Outcome::ended) break;
                }
            } catch (const Failure&) {
                failed = true;
            }
            EXPECT_EQ(failed, c.fails);
            if (!c.fails) {
                EXPECT_EQ(out, plain);
            }
        }
    }
}

TEST(InflatePipe, EmptyInputIsNotAStream) {
    EXPECT_FALSE(InflatePipe(ByteView(), maxInflatedSize).valid());
}

}  // namespace
}  // namespace tessaly::KDBXCrypto
