/*
 * Runs the TCP classes over real loopback sockets: data in both directions, time-outs,
 * cancellation, name lookup and failed connects. Most tests start from a listener on a port picked
 * by the system, connect a client and accept the other end. Steps that block run on a second
 * thread through std::async while the test thread cancels, shuts down or reads. failureOf turns
 * the expected exception into an error code that can be compared.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <future>
#include <string>
#include <sys/socket.h>
#include <thread>

#include "Tessaly/platform/net/Tcp.hpp"
#include "Tessaly/platform/net/URLError.hpp"

namespace tessaly::net {
namespace {

// Runs the step and returns the code of the URLError it throws. Other exception types pass through
// to the test.
template <class F>
URLErrorCode failureOf(F&& step) {
    try {
        step();
    } catch (const URLError& error) {
        return error.code();
    }
    // Reached only when nothing was thrown. The failure is recorded here because the code returned
    // below could not tell this case from a real unknown error.
    ADD_FAILURE() << "the step did not fail";
    return URLErrorCode::unknown;
}

std::string text(const std::optional<Bytes>& bytes) {
    // The end of the stream gets a text of its own, so it cannot pass for an empty piece.
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<end>";
}

// Members are initialised in the order they are declared, and that order is needed: the client
// asks the listener for its port, and accept needs a client. Connecting works before accept is
// called because the system completes the connection in the listener's queue.
struct Pair {
    std::unique_ptr<TcpListener> listener = TcpListener::bind("127.0.0.1", 0);
    std::unique_ptr<TcpStream> client = TcpStream::connect("127.0.0.1", listener->port(), 5);
    std::unique_ptr<TcpStream> server = listener->accept(5);
};

TEST(TcpStream, CarriesBytesBothWaysAndFinishingOneDirectionKeepsTheOtherOpen) {
    Pair p;
    EXPECT_EQ(p.client->peer().host(), "127.0.0.1");
    EXPECT_EQ(p.client->peer().port(), p.listener->port());
    p.client->send(view("hello"));
    // Closing the sending side is what ends the receive loop below, which would otherwise wait for
    // more data.
    p.client->finishSending();
    std::string got;
    while (auto piece = p.server->receive()) got.append(piece->begin(), piece->end());
    EXPECT_EQ(got, "hello");
    // The end is reported again at once, without touching the socket.
    EXPECT_EQ(p.server->receive(), std::nullopt);

    p.server->send(view("after"));
    EXPECT_EQ(text(p.client->receive()), "after");
    p.server->close();
    EXPECT_EQ(p.client->receive(), std::nullopt);
}

TEST(TcpStream, ReceiveBringsAtMostTheAskedBytesAndLargeSendsGoOutWhole) {
    Pair p;
    // The size is 3,145,735 bytes, not a multiple of any usual buffer size, so the last piece is a
    // partial one.
    Bytes big(3 * 1024 * 1024 + 7);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
    // Sending needs its own thread: once the socket buffers are full, send waits for a reader, and
    // the reader is this thread.
    auto sender = std::async(std::launch::async, [&] {
        p.client->send(big);
        p.client->finishSending();
    });
    Bytes got;
    while (auto piece = p.server->receive()) {
        EXPECT_LE(piece->size(), TcpStream::maxReceive);
        got.insert(got.end(), piece->begin(), piece->end());
    }
    // Waits for the sender and rethrows an exception from it, so a failed send is not lost.
    sender.get();
    EXPECT_EQ(got, big);

    Pair q;
    q.client->send(view("abcdef"));
    EXPECT_EQ(text(q.server->receive(2)), "ab");
}

TEST(TcpStream, ATimeOutShutsTheSocketDownAndLeavesTheStreamDead) {
    Pair p;
    // The limit is 20 milliseconds and the peer sends nothing, so the receive has to run out of
    // time.
    p.client->setTimeout(0.02);
    EXPECT_EQ(failureOf([&] { p.client->receive(); }), URLErrorCode::timedOut);
    EXPECT_TRUE(p.client->isDead());
    // Nothing travels any more: the peer sees the end, and a later send fails at once.
    EXPECT_EQ(p.server->receive(), std::nullopt);
    EXPECT_EQ(failureOf([&] { p.client->send(view("QUIT\r\n")); }), URLErrorCode::networkConnectionLost);
    // The descriptor stays reserved until its owner closes it, once.
    int fd = p.client->fd();
    // fcntl returns -1 for a closed descriptor. Keeping it open prevents its number from being
    // given to another file while the stream still holds it.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    p.client->close();
    EXPECT_EQ(p.client->fd(), -1);
    // A second close must do nothing, as the number might by then belong to something else.
    p.client->close();
}

TEST(TcpStream, CancellingFromAnotherThreadWakesAPendingReceive) {
    Pair p;
    auto receiving = std::async(std::launch::async, [&] { return failureOf([&] { p.client->receive(); }); });
    // Nothing makes this wait for the receive to begin, so a cancel that comes first has to end
    // the receive as well.
    p.client->cancel();
    EXPECT_EQ(receiving.get(), URLErrorCode::cancelled);
    EXPECT_TRUE(p.client->isDead());
}

TEST(TcpStream, ASharedCancellationWakesEveryStepWatchingIt) {
    auto cancellation = std::make_shared<Cancellation>();
    auto listener = TcpListener::bind("127.0.0.1", 0);
    auto client = TcpStream::connect("127.0.0.1", listener->port(), 5, cancellation);
    auto waiting = std::async(std::launch::async, [&] { return failureOf([&] { client->receive(); }); });
    auto accepting = std::async(std::launch::async, [&] {
        // Takes the queued connection away, so the second accept finds none and has to wait.
        auto first = listener->accept(5);  // the client's own connection
        return failureOf([&] { listener->accept(30, cancellation); });
    });
    cancellation->cancel();
    EXPECT_EQ(waiting.get(), URLErrorCode::cancelled);
    EXPECT_EQ(accepting.get(), URLErrorCode::cancelled);
    // A connect under a cancelled flag does not start.
    EXPECT_EQ(failureOf([&] { TcpStream::connect("127.0.0.1", listener->port(), 5, cancellation); }),
              URLErrorCode::cancelled);
}

TEST(TcpStream, ACancellationFollowingAPolledFlagEndsAWaitSoonAfterTheFlagIsSet) {
    std::atomic<bool> flag{false};
    // Nobody calls cancel() here; the waiting step must notice the change by asking this function
    // again and again.
    auto cancellation = std::make_shared<Cancellation>([&flag] { return flag.load(); });
    auto listener = TcpListener::bind("127.0.0.1", 0);
    auto client = TcpStream::connect("127.0.0.1", listener->port(), 30, cancellation);
    auto waiting = std::async(std::launch::async, [&] { return failureOf([&] { client->receive(); }); });
    // Cancellation has to end the wait well before the 30-second limit, which would give a
    // time-out instead.
    flag = true;
    EXPECT_EQ(waiting.get(), URLErrorCode::cancelled);
    EXPECT_TRUE(cancellation->isCancelled());
}

TEST(TcpStream, ConnectFailuresCarryTheirURLErrorNumbers) {
    std::uint16_t closedPort;
    {
        auto listener = TcpListener::bind("127.0.0.1", 0);
        // The listener closes at the end of this block, leaving a port number that was free a
        // moment ago and on which nothing listens.
        closedPort = listener->port();
    }
    EXPECT_EQ(failureOf([&] { TcpStream::connect("127.0.0.1", closedPort, 5); }), URLErrorCode::cannotConnectToHost);
    EXPECT_EQ(static_cast<int>(URLErrorCode::cannotConnectToHost), -1004);
    EXPECT_EQ(failureOf([&] { TcpStream::connect("", 21, 5); }), URLErrorCode::cannotFindHost);
}

TEST(TcpStream, ANameIsResolvedAndEveryAddressTriedInTurn) {
    // Listening on IPv4 only: when "localhost" also names ::1, that address refuses and
    // the next one must be tried within the same time limit.
    auto listener = TcpListener::bind("127.0.0.1", 0);
    auto client = TcpStream::connect("localhost", listener->port(), 5);
    EXPECT_EQ(client->peer().host(), "127.0.0.1");
    auto server = listener->accept(5);
    client->send(view("x"));
    EXPECT_EQ(text(server->receive()), "x");
}

TEST(TcpStream, IPv6LiteralsWithOrWithoutBrackets) {
    std::unique_ptr<TcpListener> listener;
    try {
        listener = TcpListener::bind("::1", 0);
    } catch (const URLError&) {
        // A machine without IPv6 cannot bind ::1, so the test is skipped there instead of failing.
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    // Brackets are accepted on input but are not part of the address that peer() reports.
    auto a = TcpStream::connect("[::1]", listener->port(), 5);
    auto b = TcpStream::connect("::1", listener->port(), 5);
    EXPECT_EQ(a->peer().host(), "::1");
    EXPECT_EQ(b->peer().port(), listener->port());
}

TEST(TcpStream, AWritePastAClosedPeerFailsWithoutASignal) {
    Pair p;
    p.server->close();
    // The first sends may still be buffered; the reset must surface as an error, not SIGPIPE.
    Bytes chunk(65536, 'x');
    URLErrorCode code = failureOf([&] {
        // Up to 1000 blocks of 64 KiB, about 65 million bytes, give the reset time to arrive; the
        // first send that fails ends the loop.
        for (int i = 0; i < 1000; ++i) p.client->send(chunk);
    });
    EXPECT_EQ(code, URLErrorCode::networkConnectionLost);
    EXPECT_TRUE(p.client->isDead());
}

TEST(TcpListener, TryAcceptDoesNotWaitAndShutdownWakesAWaitingAccept) {
    auto listener = TcpListener::bind("127.0.0.1", 0);
    // With no client waiting, the answer is null at once and not an error.
    EXPECT_EQ(listener->tryAccept(), nullptr);
    auto waiting = std::async(std::launch::async, [&] { return failureOf([&] { listener->accept(30); }); });
    listener->shutdown();
    EXPECT_EQ(waiting.get(), URLErrorCode::cancelled);
}

TEST(TcpStream, AdoptsOneEndOfASocketPair) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // These sockets have no listener or port. From here on the streams look after the two
    // descriptors, which the test does not close itself.
    auto a = TcpStream::adopt(fds[0], 5);
    auto b = TcpStream::adopt(fds[1], 5);
    a->send(view("ping"));
    EXPECT_EQ(text(b->receive()), "ping");
}

}  // namespace
}  // namespace tessaly::net
