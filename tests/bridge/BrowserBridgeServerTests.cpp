/*
 * Drives a real BrowserBridgeServer over loopback TCP while the clock and the main queue move only
 * by hand. A client writes raw HTTP, server->sync() lets the server deal with it, running the main
 * queue hands the body to the fixture's handler, and the stored reply callback later sends the
 * answer that the client reads until the connection closes. That order matters: a queue run before
 * the sync may find no request yet. The tests cover refusals, time limits, connection caps,
 * vanished peers, restarts, peer ownership and a shortage of descriptors.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fcntl.h>

#include "BridgeTestSupport.hpp"
#include "Tessaly/bridge/BrowserBridgeHTTP.hpp"
#include "Tessaly/bridge/BrowserBridgeServer.hpp"
#include "Tessaly/platform/log/Log.hpp"
#include "Tessaly/platform/net/Tcp.hpp"
#include "Tessaly/platform/net/URLError.hpp"

namespace tessaly {
namespace {

using namespace bridgetest;

constexpr const char* serverExtensionID = "abcdefghijklmnopabcdefghijklmnop";
const std::string origin = std::string("chrome-extension://") + serverExtensionID;

// Content-Length is taken from the body, so post("{}") announces 2 bytes. A test that needs a
// wrong or short request has to cut or write the text itself.
std::string post(std::string_view body, std::string_view originHeader = origin, std::string_view method = "POST") {
    return std::string(method) + " /bridge HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + std::string(originHeader) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Tests compare the whole answer byte for byte, so header order and spelling count. Content-Length
// is in bytes, not characters: {"ok":true,"x":"é"} gives 20, as é takes two bytes in UTF-8.
std::string response(int status, std::string_view reason, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
}

struct Client {
    std::unique_ptr<net::TcpStream> stream;
    explicit Client(std::uint16_t port) : stream(net::TcpStream::connect("127.0.0.1", port, 20)) {}
    void send(std::string_view text) { stream->send(bytes(text)); }
    // Everything until the server closes; a reset after the answer counts as the end.
    std::string readAll() {
        std::string out;
        try {
            while (auto chunk = stream->receive()) out += text(*chunk);
        } catch (const URLError& error) {
            // Only a lost connection ends the reading quietly; any other error goes on to the test
            // and fails it.
            if (error.code() != URLErrorCode::networkConnectionLost) throw;
        }
        return out;
    }
    // Closes with a reset, as a browser tab that goes away may.
    void abort() {
        // Lingering switched on with a time of zero makes close() drop the connection with a reset
        // instead of the usual orderly end.
        linger hard{1, 0};
        ::setsockopt(stream->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        stream->close();
    }
};

// Member order matters here. The server is built from the clock and the queue and its handler
// writes to the two vectors, so it is declared after all four and therefore destroyed before them.
struct ServerTest : ::testing::Test {
    ManualClock clock;
    ManualMainQueue main;
    std::vector<std::string> bodies;
    std::vector<std::function<void(Bytes)>> replies;
    std::unique_ptr<BrowserBridgeServer> server = makeServer(0);
    std::uint16_t port = 0;

    std::unique_ptr<BrowserBridgeServer> makeServer(std::uint16_t onPort) {
        return std::make_unique<BrowserBridgeServer>(
            serverExtensionID,
            [this](Bytes body, std::function<void(Bytes)> reply) {
                // The handler only records the body and keeps the reply callback. Each test thus
                // decides when an answer is sent, and can let time pass, stop the server or reset
                // the client in between.
                bodies.push_back(text(body));
                replies.push_back(std::move(reply));
            },
            main, clock, onPort);
    }
    void SetUp() override {
        // Port 0 lets the kernel pick a free port, so the real one has to be read back, and only
        // after the sync, once the start has taken effect.
        server->start();
        server->sync();
        port = server->listeningPort();
        ASSERT_NE(port, 0);
    }
    // Runs the handler for what reached it and answers each request with `answer`.
    void answerAll(const std::string& answer = "{\"ok\":true}") {
        // Call this after server->sync(), so that the request has reached the queue. The callbacks
        // are dropped once used, so a later call does not answer the same request twice.
        main.runUntilIdle();
        for (auto& reply : replies) reply(bytes(answer));
        replies.clear();
    }
    void advance(double seconds) {
        // The loop is woken after the clock has moved so that it sees the new time, and the sync
        // lets it act on expired limits before the test looks.
        clock.advance(seconds);
        server->wake();
        server->sync();
    }
};

TEST_F(ServerTest, AnswersAnAllowedRequest) {
    EXPECT_EQ(server->allowedOrigin(), origin);
    Client client(port);
    client.send(post(""));
    server->sync();
    answerAll("{\"ok\":true,\"x\":\"\xC3\xA9\"}");
    EXPECT_EQ(client.readAll(), response(200, "OK", "{\"ok\":true,\"x\":\"\xC3\xA9\"}"));
    // An empty body is still a request: the handler ran once, with an empty text.
    EXPECT_EQ(bodies, std::vector<std::string>{""});
    server->sync();
    EXPECT_EQ(server->openConnections(), 0u);
}

TEST_F(ServerTest, RefusesOtherMethodsOriginsAndMalformedRequests) {
    // The body alone is requestLimit bytes long, so together with its headers the request is
    // larger than the limit.
    std::string oversized = post(std::string(BrowserBridgeHTTP::requestLimit, 'x'));
    // Requests that parse but have another method or origin get 403. The comparison is exact:
    // "post", a capitalised scheme, a trailing slash and a missing Origin are all refused. A
    // header line without a colon or an oversized request gets 400, even when the origin is the
    // allowed one.
    struct Case {
        std::string request;
        std::string expected;
    } cases[] = {
        {post("{}", origin, "GET"), response(403, "Forbidden", "")},
        {post("{}", origin, "OPTIONS"), response(403, "Forbidden", "")},
        {post("{}", origin, "post"), response(403, "Forbidden", "")},
        {post("{}", "Chrome-Extension://abcdefghijklmnopabcdefghijklmnop"), response(403, "Forbidden", "")},
        {post("{}", origin + "/"), response(403, "Forbidden", "")},
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", response(403, "Forbidden", "")},
        {"POST / HTTP/1.1\r\nbroken\r\n\r\n", response(400, "Bad Request", "")},
        {oversized, response(400, "Bad Request", "")},
    };
    for (const auto& c : cases) {
        Client client(port);
        client.send(c.request);
        // The failure message shows only the first 60 characters, which keeps the oversized
        // request out of it.
        EXPECT_EQ(client.readAll(), c.expected) << c.request.substr(0, 60);
    }
    // Without running the queue, a request wrongly passed on could still be waiting there and the
    // check below would pass unnoticed.
    main.runUntilIdle();
    EXPECT_TRUE(bodies.empty());
}

TEST_F(ServerTest, SplitWritesHalfCloseAndBackToBackRequests) {
    Client split(port);
    std::string request = post("{\"v\":2}");
    // The syncs let the server read each piece by itself. The first cut falls right after "POST "
    // and the second, at byte 35, inside the Host line, so neither matches the end of a line.
    split.send(request.substr(0, 5));
    server->sync();
    split.send(request.substr(5, 30));
    server->sync();
    split.send(request.substr(35));
    server->sync();
    answerAll();
    EXPECT_EQ(split.readAll(), response(200, "OK", "{\"ok\":true}"));
    EXPECT_EQ(bodies, std::vector<std::string>{"{\"v\":2}"});

    Client halfway(port);
    // The body should have 7 bytes but only 5 are sent. Once the client has finished sending, the
    // rest cannot come, so the server answers 400 instead of waiting.
    halfway.send(request.substr(0, request.size() - 2));
    halfway.stream->finishSending();
    EXPECT_EQ(halfway.readAll(), response(400, "Bad Request", ""));

    Client twice(port);
    twice.send(post("first") + post("second"));
    server->sync();
    answerAll();
    EXPECT_EQ(twice.readAll(), response(200, "OK", "{\"ok\":true}"));
    EXPECT_EQ(bodies.back(), "first");
    // One body came from the split request and one from here: the second request in the same write
    // is not handled, and the cut-off one never reached the handler.
    EXPECT_EQ(bodies.size(), 2u);
}

TEST_F(ServerTest, SilenceEndsAConnectionAfterFiveSecondsButAWaitingHandlerDoesNot) {
    Client silent(port);
    Client waiting(port);
    waiting.send(post("{}"));
    server->sync();
    EXPECT_EQ(server->openConnections(), 2u);
    advance(4.9);
    EXPECT_EQ(server->openConnections(), 2u);
    // 4.9 and 0.1 add up to the five-second limit. The silent client is closed without an answer,
    // while the complete request stays open, though its handler has not even run yet.
    advance(0.1);
    EXPECT_EQ(silent.readAll(), "");
    EXPECT_EQ(server->openConnections(), 1u);
    advance(600);
    answerAll();
    EXPECT_EQ(waiting.readAll(), response(200, "OK", "{\"ok\":true}"));
}

TEST_F(ServerTest, ANinthConnectionIsRefusedUntilOneCloses) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<Client>(port));
    server->sync();
    EXPECT_EQ(server->openConnections(), 8u);
    // Connecting works, since the kernel completes the handshake by itself. The refusal shows as a
    // close without a single byte, and the eight earlier connections are kept.
    Client ninth(port);
    server->sync();
    EXPECT_EQ(ninth.readAll(), "");
    EXPECT_EQ(server->openConnections(), 8u);

    clients[0]->send(post("{}"));
    server->sync();
    answerAll();
    EXPECT_EQ(clients[0]->readAll(), response(200, "OK", "{\"ok\":true}"));
    // The answered connection has freed its place, so this one is served while the other seven
    // still sit idle.
    Client tenth(port);
    tenth.send(post("{}"));
    server->sync();
    answerAll();
    EXPECT_EQ(tenth.readAll(), response(200, "OK", "{\"ok\":true}"));
}

// Writing to a browser that went away must neither raise SIGPIPE nor keep the connection.
TEST_F(ServerTest, PeerThatVanishesWhileTheHandlerRuns) {
    for (int round = 0; round < 3; ++round) {
        Client client(port);
        client.send(post("{}"));
        server->sync();
        // The handler must run before the reset, so that its reply is still outstanding when the
        // peer disappears.
        main.runUntilIdle();
        client.abort();
        for (auto& reply : replies) reply(bytes(std::string(200000, 'x')));
        replies.clear();
        server->sync();
        server->sync();
    }
    // Checked after three rounds, so a connection kept in any of them would show up here.
    EXPECT_EQ(server->openConnections(), 0u);
}

TEST_F(ServerTest, StoppingKeepsRunningConnectionsAndRestartsOnTheSamePort) {
    Client client(port);
    client.send(post("{}"));
    server->sync();
    // The request has arrived but its handler has not run. Stopping gives up the listening port at
    // once, yet the request is still handled and answered below.
    server->stop();
    server->sync();
    EXPECT_EQ(server->listeningPort(), 0);
    answerAll();
    // The server closed first, so its side of this connection now waits in TIME_WAIT.
    EXPECT_EQ(client.readAll(), response(200, "OK", "{\"ok\":true}"));
    server->sync();
    EXPECT_THROW(Client{port}, URLError);

    // A fresh bridge on the same port starts at once.
    server = makeServer(port);
    server->start();
    server->sync();
    EXPECT_EQ(server->listeningPort(), port);
    // A second bridge on a port in use says so and listens on nothing.
    std::vector<std::string> logged;
    setLogSinkForTesting([&](LogLevel, std::string_view, std::string_view message) { logged.emplace_back(message); });
    auto other = makeServer(port);
    other->start();
    other->sync();
    // The sink refers to the local vector, so it is removed before the ASSERT below, which can
    // leave the test early.
    setLogSinkForTesting(nullptr);
    EXPECT_EQ(other->listeningPort(), 0);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("Browser bridge could not listen: ")) << logged[0];
}

// The kernel's socket diagnostics and /proc/net/tcp name the same owner for the other end
// of a loopback connection, and none for a descriptor that is no connection.
TEST(PeerOwner, BothLookupsFindTheOwnerOfTheOtherEnd) {
    auto listener = net::TcpListener::bind("127.0.0.1", 0);
    auto client = net::TcpStream::connect("127.0.0.1", listener->port(), 5);
    auto accepted = listener->tryAccept();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(peerOwnerBySocketDiagnostics(accepted->fd()), ::getuid());
    EXPECT_EQ(peerOwnerBySocketTable(accepted->fd()), ::getuid());
    // The lookup works from either end: seen from the client, the peer is the accepted socket.
    EXPECT_EQ(peerOwnerBySocketDiagnostics(client->fd()), ::getuid());
    EXPECT_TRUE(isPeerOfThisUser(accepted->fd()));
    int pipeFDs[2];
    ASSERT_EQ(::pipe(pipeFDs), 0);
    EXPECT_EQ(peerOwnerBySocketDiagnostics(pipeFDs[0]), std::nullopt);
    EXPECT_EQ(peerOwnerBySocketTable(pipeFDs[0]), std::nullopt);
    ::close(pipeFDs[0]);
    ::close(pipeFDs[1]);
}

// Any local process can send the extension's Origin; another user's connections are closed
// at once, unanswered and undrained, so a flood of them holds none of our descriptors and
// leaves room for this user's browser.
TEST_F(ServerTest, AnotherUsersConnectionsAreClosedAtOnce) {
    // Only root can switch to another user, which the client process below needs.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as nobody";
    // The script opens all 40 connections and keeps them before reading any, then prints how many
    // bytes came back in total. A reset counts as a close, so "0" means that nobody was answered.
    std::string script =
        "import socket,sys\n"
        "socks=[]\n"
        "for i in range(40):\n"
        "    s=socket.create_connection(('127.0.0.1'," + std::to_string(port) + "))\n"
        "    s.sendall(sys.argv[1].encode())\n"
        "    socks.append(s)\n"
        "got=0\n"
        "for s in socks:\n"
        "    try:\n"
        "        while True:\n"
        "            c=s.recv(4096)\n"
        "            if not c: break\n"
        "            got+=len(c)\n"
        "    except ConnectionResetError:\n"
        "        pass\n"
        "sys.stdout.write(str(got))\n";
    std::string path = ::testing::TempDir() + "bridge-foreign-client.py";
    std::FILE* file = std::fopen(path.c_str(), "w");
    std::fputs(script.c_str(), file);
    std::fclose(file);
    ::chmod(path.c_str(), 0644);
    std::string command = "setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 " + path + " '" +
                          post("{}") + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[1024];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // A zero exit status shows that the script ran to its end, so the "0" below is a real count.
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(output, "0");
    server->sync();
    EXPECT_EQ(server->openConnections(), 0u);
    EXPECT_EQ(server->drainingConnections(), 0u);
    main.runUntilIdle();
    EXPECT_TRUE(bodies.empty());

    Client mine(port);
    mine.send(post("{}"));
    server->sync();
    answerAll();
    EXPECT_EQ(mine.readAll(), response(200, "OK", "{\"ok\":true}"));
}

// Answered connections whose peers never close drain for a while, but only a few at a time:
// the oldest is closed to make room, so they cannot pile up descriptors.
TEST_F(ServerTest, DrainingConnectionsAreCapped) {
    // The clients stay in this vector so that none of them closes its end during the test.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        clients.back()->send("NOT HTTP\r\n\r\n");
        server->sync();
        EXPECT_EQ(server->openConnections(), 0u);
        EXPECT_LE(server->drainingConnections(), BrowserBridgeServer::maxDrainingConnections);
    }
    EXPECT_EQ(server->drainingConnections(), BrowserBridgeServer::maxDrainingConnections);
    // The newest still drain and got their answer whole.
    EXPECT_EQ(clients.back()->readAll().substr(0, 24), "HTTP/1.1 400 Bad Request");
    advance(BrowserBridgeServer::drainTimeout);
    EXPECT_EQ(server->drainingConnections(), 0u);
}

// Out of descriptors, accepting pauses instead of spinning, and resumes later.
TEST_F(ServerTest, RunningOutOfDescriptorsPausesAccepting) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks need descriptors (a pipe) and fail in this state; the
    // ThreadSanitizer build runs this test.
    GTEST_SKIP() << "runs in the ThreadSanitizer build";
#endif
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    // The client's socket exists before the descriptors run out; its connection then waits
    // in the listener's queue while the server cannot accept it.
    int socketFD = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // dup returns the lowest free descriptor. If that is 12, the limit becomes 13, which allows 0
    // to 12, so the filler loop soon uses up what is left.
    int highest = ::dup(0);
    ::close(highest);
    rlimit lowered = original;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    auto address = net::SocketAddress::numeric("127.0.0.1", port);
    ASSERT_EQ(::connect(socketFD, reinterpret_cast<const sockaddr*>(&address->storage), address->length), 0);
    server->sync();
    // Counted only after the first sync, when accepting has already failed. A loop that kept
    // retrying would run through far more than ten turns during the next two syncs.
    std::uint64_t turns = server->loopTurns();
    server->sync();
    server->sync();
    std::uint64_t turnsWhilePaused = server->loopTurns() - turns;
    EXPECT_EQ(server->openConnections(), 0u);
    // The limit holds for the whole process, so the descriptors and the old limit are given back
    // before the test goes on.
    for (int fd : filler) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    EXPECT_LT(turnsWhilePaused, 10u);

    advance(BrowserBridgeServer::acceptRetryDelay);
    Client client(port);
    // Replaces the connection just opened with the socket that connected during the shortage, so
    // the answer proves that the waiting connection was accepted after the delay.
    client.stream = net::TcpStream::adopt(socketFD, 20);
    client.send(post("{}"));
    server->sync();
    answerAll();
    EXPECT_EQ(client.readAll(), response(200, "OK", "{\"ok\":true}"));
}

}  // namespace
}  // namespace tessaly
