/*
 * Serves HTTP on the loopback address to one browser extension, with a single poll loop on its own
 * thread that owns the listener and the connections. Other threads reach that state by posting
 * tasks, which an eventfd wakes the loop to run. A connection is accepted if its peer belongs to
 * this user, read until a request is whole, and handed to the handler on the main queue; the reply
 * is posted back, written, and the connection drained before it closes. Steps that write or drain
 * can erase the connection, so callers look it up again by id.
 */
#include "Tessaly/bridge/BrowserBridgeServer.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Tessaly/bridge/BrowserBridgeHTTP.hpp"
#include "Tessaly/platform/log/Log.hpp"
#include "Tessaly/platform/net/Tcp.hpp"
#include "Tessaly/platform/net/URLError.hpp"

namespace tessaly {
namespace {

const Logger serverLogger("BrowserBridge");

constexpr std::size_t drainLimit = 1 << 20;  // bytes read and dropped while closing

}  // namespace

namespace {

// The two ends of a connection as the socket sees them; none for anything but IPv4.
std::optional<std::pair<sockaddr_in, sockaddr_in>> endsOf(int socketFD) {
    sockaddr_in local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (::getsockname(socketFD, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(socketFD, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 || local.sin_family != AF_INET ||
        peer.sin_family != AF_INET)
        return std::nullopt;
    return std::pair{local, peer};
}

}  // namespace

// Asks the kernel, over a netlink socket, who owns the socket at the other end of a loopback
// connection. None when the ends are not IPv4, the query fails or nothing matches; the caller then
// tries the table.
std::optional<uid_t> peerOwnerBySocketDiagnostics(int socketFD) {
    const auto ends = endsOf(socketFD);
    if (!ends) return std::nullopt;
    const auto& [local, peer] = *ends;
    const int netlink = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (netlink < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without the dump flag this asks for the one socket named below, not for a listing.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // All states are accepted, so a peer that has already begun to close can still be found.
    message.request.idiag_states = ~0u;
    // The peer's own socket: its source is our peer, its destination is us.
    auto& id = message.request.id;
    // Ports and addresses are in network order on both sides, so they are copied without
    // conversion.
    id.idiag_sport = peer.sin_port;
    id.idiag_dport = local.sin_port;
    id.idiag_src[0] = peer.sin_addr.s_addr;
    id.idiag_dst[0] = local.sin_addr.s_addr;
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> owner;
    alignas(nlmsghdr) char answer[8192];
    // The kernel answers within the send, so the read never waits.
    if (::sendto(netlink, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message)) {
        ssize_t length = ::recv(netlink, answer, sizeof answer, MSG_DONTWAIT);
        for (auto* header = reinterpret_cast<nlmsghdr*>(answer); length > 0 && NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            // An error message from the kernel has another type and ends here with no owner.
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                break;
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            // The ends are compared with those asked for, so that the owner of some other socket
            // is not taken for the peer.
            if (found->id.idiag_sport == id.idiag_sport && found->id.idiag_dport == id.idiag_dport &&
                found->id.idiag_src[0] == id.idiag_src[0] && found->id.idiag_dst[0] == id.idiag_dst[0])
                owner = found->idiag_uid;
            break;
        }
    }
    ::close(netlink);
    return owner;
}

std::optional<uid_t> peerOwnerBySocketTable(int socketFD) {
    const auto ends = endsOf(socketFD);
    if (!ends) return std::nullopt;
    const auto& [local, peer] = *ends;
    // The peer's own socket is the line whose local end is our peer and whose remote end is us.
    std::unique_ptr<FILE, int (*)(FILE*)> table(std::fopen("/proc/net/tcp", "re"), &std::fclose);
    if (!table) return std::nullopt;
    char line[512];
    std::fgets(line, sizeof line, table.get());  // the heading
    while (std::fgets(line, sizeof line, table.get())) {
        unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, uid = 0;
        // The skipped fields are the state, the queues, the timer and the retransmissions, which
        // leaves five values to read. A line that gives fewer is passed over.
        if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %*X %*X:%*X %*X:%*X %*X %u", &localAddress, &localPort,
                        &remoteAddress, &remotePort, &uid) != 5)
            continue;
        if (localAddress == peer.sin_addr.s_addr && localPort == ntohs(peer.sin_port) &&
            remoteAddress == local.sin_addr.s_addr && remotePort == ntohs(local.sin_port))
            return uid;
    }
    return std::nullopt;
}

bool isPeerOfThisUser(int socketFD) {
    // The table lists every socket of the machine, the closed ones still in TIME_WAIT
    // included, so reading it for each connection grows slower with every connection made;
    // the diagnostics answer for the one socket. The table stays for kernels without them.
    auto owner = peerOwnerBySocketDiagnostics(socketFD);
    if (!owner) owner = peerOwnerBySocketTable(socketFD);
    // An empty optional equals no uid, so a peer whose owner could not be found is refused.
    return owner == ::getuid();
}

// The loop's state, shared so that a reply can hold a weak reference and find out that the server
// is gone. The reference to the owner stays valid on the loop thread because the server's
// destructor joins it.
struct BrowserBridgeServer::Core : std::enable_shared_from_this<Core> {
    // Goes through four stages: reading until hasRequest; waiting for the handler with `out`
    // empty; writing while `sent` is below the size of `out`; then draining, with isClosed set,
    // until it is erased.
    struct Connection {
        std::unique_ptr<net::TcpStream> stream;
        BrowserBridgeHTTP::RequestAccumulator request;
        // An uptime set once at accept. Arriving bytes do not extend it, so it limits the time for
        // the whole request.
        double idleDeadline = 0;
        // Also set when the input was refused; either way no more of it is parsed.
        bool hasRequest = false;
        bool isClosed = false;  // answered or given up: no longer counted
        Bytes out;
        std::size_t sent = 0;
        bool draining = false;
        double drainDeadline = 0;
        std::size_t drained = 0;

        int fd() const { return stream->fd(); }
    };

    BrowserBridgeServer& owner;
    Handler handle;
    MainQueue& mainQueue;
    const Clock& clock;
    std::uint16_t port;

    int wakeFD = -1;
    // Guards `tasks` and `stopping`, the two members that other threads share with the loop.
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::thread thread;

    // Loop thread only.
    std::unique_ptr<net::TcpListener> listener;
    bool listenerFailed = false;
    std::optional<double> acceptPausedUntil;
    // Keyed by a number that is not reused, unlike a descriptor: a late reply to a closed
    // connection finds nothing instead of reaching a newer one. References to elements survive
    // insertions and the erasure of others.
    std::map<std::uint64_t, Connection> connections;
    std::uint64_t nextID = 0;

    Core(BrowserBridgeServer& owner, Handler handle, MainQueue& mainQueue, const Clock& clock, std::uint16_t port)
        : owner(owner), handle(std::move(handle)), mainQueue(mainQueue), clock(clock), port(port) {
        wakeFD = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    ~Core() {
        if (wakeFD >= 0) ::close(wakeFD);
    }

    // May be called from any thread, the loop's own included. Once stopping is set the task is
    // dropped, which lets the loop run its queue empty and end.
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            tasks.push_back(std::move(task));
        }
        wake();
    }
    void wake() const {
        std::uint64_t one = 1;
        // The result can be ignored: the write fails with a full counter only when the descriptor
        // is already readable, and then the loop wakes anyway.
        [[maybe_unused]] auto n = ::write(wakeFD, &one, sizeof one);
    }

    void startListener() {
        if (listener) return;
        try {
            listener = net::TcpListener::bind("127.0.0.1", port);
        } catch (const URLError& error) {
            // `listener` stays null after a failure, so a later start tries again.
            serverLogger.error("Browser bridge could not listen: " + error.detail());
            return;
        }
        listenerFailed = false;
        acceptPausedUntil.reset();
        // Taken from the listener rather than from `port`, so that a port chosen by the system is
        // reported as it is.
        owner.listeningPort_ = listener->port();
    }
    // Ends accepting only; connections already open go on to their answer.
    void stopListener() {
        if (listener) listener->close();
        listener.reset();
        owner.listeningPort_ = 0;
    }

    // Recounts from the map after each change of a connection's stage. acceptPending compares the
    // published number with its limit, so a missed call would make that limit wrong.
    void countOpen() {
        std::size_t open = 0, draining = 0;
        for (const auto& [id, c] : connections) {
            open += c.isClosed ? 0 : 1;
            draining += c.draining ? 1 : 0;
        }
        owner.openConnections_ = open;
        owner.drainingConnections_ = draining;
    }

    void acceptPending() {
        while (listener && !acceptPausedUntil) {
            std::unique_ptr<net::TcpStream> stream;
            try {
                stream = listener->tryAccept();
            } catch (const URLError& error) {
                // Out of descriptors or memory: the pending connection stays queued, so
                // watching the listener now would spin.
                serverLogger.error("Browser bridge could not accept: " + error.detail());
                acceptPausedUntil = clock.uptime() + acceptRetryDelay;
                return;
            }
            if (!stream) return;
            // Closed at once instead of being left in the queue, where it would keep the listener
            // readable. Draining connections are not in this count.
            if (owner.openConnections_ >= maxOpenConnections) {
                stream->close();
                continue;
            }
            if (!isPeerOfThisUser(stream->fd())) {
                // Any local process can claim the extension's origin; only our user's may
                // talk. Another user's connection gets nothing and holds nothing: no answer,
                // no drain, no descriptor past this line.
                stream->close();
                continue;
            }
            std::uint64_t id = nextID++;
            auto& c = connections[id];
            c.stream = std::move(stream);
            c.idleDeadline = clock.uptime() + idleTimeout;
            countOpen();
            // The request may have arrived with the connection, so it is read without waiting for
            // the next poll. This can already erase the connection, and `c` is not used
            // afterwards.
            receive(id);
        }
    }

    // Reads what is there; parses; answers or refuses.
    void receive(std::uint64_t id) {
        auto it = connections.find(id);
        if (it == connections.end()) return;
        Connection& c = it->second;
        if (c.draining) return drain(id);
        // Input after a whole request is left in the socket until the drain.
        if (c.hasRequest || c.isClosed) return;
        Bytes chunk(BrowserBridgeHTTP::requestLimit);
        for (;;) {
            ssize_t n = ::recv(c.fd(), chunk.data(), chunk.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                // The peer finished or failed before a whole request.
                c.hasRequest = true;
                // send can close and erase the connection, which would leave `c` dangling, so each
                // branch that sends returns directly.
                return send(id, 400, {});
            }
            auto result = c.request.append(ByteView(chunk.data(), static_cast<std::size_t>(n)));
            if (std::holds_alternative<BrowserBridgeHTTP::Invalid>(result)) {
                c.hasRequest = true;
                return send(id, 400, {});
            }
            if (auto* request = std::get_if<BrowserBridgeHTTP::Request>(&result)) {
                c.hasRequest = true;
                return route(id, std::move(*request));
            }
        }
    }

    void route(std::uint64_t id, BrowserBridgeHTTP::Request request) {
        auto origin = request.headers.find("origin");
        if (request.method != "POST" || origin == request.headers.end() || origin->second != owner.allowedOrigin_) {
            wipe(request.body);
            return send(id, 403, {});
        }
        // A weak reference, so that a request waiting in the main queue does not keep the core
        // alive after the server has gone.
        std::weak_ptr<Core> weak = weak_from_this();
        // The handler is copied into the task, because the task may run after the core has been
        // destroyed.
        mainQueue.post([weak, handle = handle, body = std::move(request.body), id]() mutable {
            auto reply = [weak, id](Bytes answer) {
                if (auto core = weak.lock()) {
                    // The reply may come on any thread, while connections belong to the loop, so
                    // the sending is posted. The task holds a plain pointer: a shared one in the
                    // core's own queue would make the core keep itself alive.
                    core->post([core = core.get(), id, answer = std::move(answer)]() mutable {
                        core->send(id, 200, answer);
                        wipe(answer);
                    });
                } else {
                    wipe(answer);
                }
            };
            handle(std::move(body), std::move(reply));
        });
    }

    void send(std::uint64_t id, int status, ByteView body) {
        auto it = connections.find(id);
        // The connection may have gone while the handler worked, and a second answer after the
        // first has finished is ignored.
        if (it == connections.end() || it->second.isClosed) return;
        Connection& c = it->second;
        c.out = BrowserBridgeHTTP::responseData(status, body);
        c.sent = 0;
        flush(id);
    }

    void flush(std::uint64_t id) {
        auto it = connections.find(id);
        if (it == connections.end()) return;
        Connection& c = it->second;
        while (c.sent < c.out.size()) {
            // MSG_NOSIGNAL: a browser that went away must not take the application with it.
            ssize_t n = ::send(c.fd(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
            if (n > 0) {
                c.sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // The rest waits: run asks for POLLOUT while `sent` is below the size of `out`. If
            // 4096 of 10000 bytes were taken, the next call goes on at byte 4096.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            break;  // a failed write still closes the connection
        }
        finish(id);
    }

    // The answer is out (or cannot go out): the connection stops counting, and its unread
    // input is drained so that closing does not reset the answer away.
    void finish(std::uint64_t id) {
        // One place fewer than the limit, to make room for this connection, which is not yet
        // draining and so cannot be picked here.
        closeOldestDrainingBeyond(maxDrainingConnections - 1);
        Connection& c = connections.at(id);
        // Wiped before clear, which would leave the bytes of the answer in memory.
        wipe(c.out);
        c.out.clear();
        c.isClosed = true;
        c.draining = true;
        c.drainDeadline = clock.uptime() + drainTimeout;
        ::shutdown(c.fd(), SHUT_WR);
        countOpen();
        resumeAccepting();
        // Last, because draining may erase the connection at once.
        drain(id);
    }

    // Keeps at most `keep` connections draining, closing the ones that began first.
    void closeOldestDrainingBeyond(std::size_t keep) {
        std::vector<std::pair<double, std::uint64_t>> draining;
        for (const auto& [id, c] : connections)
            if (c.draining) draining.emplace_back(c.drainDeadline, id);
        if (draining.size() <= keep) return;
        // Each deadline is the start of draining plus the same delay, so the earliest deadline
        // began first; equal ones go by id.
        std::sort(draining.begin(), draining.end());
        // With 5 draining and 3 to keep, indices 0 and 1 are closed. The ids were copied out
        // beforehand because close changes the map.
        for (std::size_t i = 0; i + keep < draining.size(); ++i) close(draining[i].second);
    }

    void drain(std::uint64_t id) {
        Connection& c = connections.at(id);
        std::uint8_t scratch[4096];
        for (;;) {
            ssize_t n = ::recv(c.fd(), scratch, sizeof scratch, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && c.drained < drainLimit) return;
            // Reading goes on up to and including 1048576 bytes, or 256 full reads; one byte more
            // closes the connection, as do the peer's end and a real error. The limit keeps a peer
            // that goes on sending from occupying the loop.
            if (n > 0 && (c.drained += static_cast<std::size_t>(n)) <= drainLimit) continue;
            return close(id);
        }
    }

    void close(std::uint64_t id) {
        auto it = connections.find(id);
        if (it == connections.end()) return;
        it->second.stream->close();
        // The accumulator exposes its buffer as const, hence the cast. The received request is
        // overwritten before erase frees it.
        wipe(const_cast<Bytes&>(it->second.request.buffer()));
        connections.erase(it);
        countOpen();
        resumeAccepting();
    }

    // A closed connection gives back a descriptor, so accepting may work again before the retry
    // delay is over. The next turn of the loop watches the listener again.
    void resumeAccepting() { acceptPausedUntil.reset(); }

    void runTimers() {
        double now = clock.uptime();
        if (acceptPausedUntil && now >= *acceptPausedUntil) acceptPausedUntil.reset();
        // Collected first, because close erases from the map being walked.
        std::vector<std::uint64_t> expired;
        for (const auto& [id, c] : connections) {
            // A connection waiting for the handler meets neither condition, so a user may take any
            // time over a pairing prompt.
            if (!c.hasRequest && !c.isClosed && now >= c.idleDeadline) expired.push_back(id);
            else if (c.draining && now >= c.drainDeadline) expired.push_back(id);
        }
        // No answer on time-out.
        for (auto id : expired) close(id);
    }

    int pollTimeout() const {
        std::optional<double> next = acceptPausedUntil;
        for (const auto& [id, c] : connections) {
            double deadline = c.draining ? c.drainDeadline : (!c.hasRequest ? c.idleDeadline : INFINITY);
            if (std::isfinite(deadline) && (!next || deadline < *next)) next = deadline;
        }
        // Minus one makes poll wait without a limit, until a descriptor is ready.
        if (!next) return -1;
        double left = *next - clock.uptime();
        if (left <= 0) return 0;
        // Rounded up, since 0.4 ms cut down to 0 would make the loop spin until the deadline. The
        // cap keeps the value within an int; a longer wait is simply taken in parts of 60 seconds.
        return static_cast<int>(std::min(std::ceil(left * 1000.0), 60000.0));
    }

    void run() {
        for (;;) {
            std::vector<pollfd> fds{{wakeFD, POLLIN, 0}};
            // Kept for the whole turn: accepting can change the pause, but the indices into `fds`
            // must match what was polled.
            bool watchListener = listener && !listenerFailed && !acceptPausedUntil;
            if (watchListener) fds.push_back({listener->fd(), POLLIN, 0});
            std::vector<std::uint64_t> ids;
            for (const auto& [id, c] : connections) {
                short events = 0;
                if (c.sent < c.out.size()) events |= POLLOUT;
                if (c.draining || !c.hasRequest) events |= POLLIN;
                // Left out altogether, because poll reports a hang-up even when no events are
                // asked for, and the loop would spin until the handler answered.
                if (!events) continue;
                fds.push_back({c.fd(), events, 0});
                ids.push_back(id);
            }
            int ready = ::poll(fds.data(), fds.size(), pollTimeout());
            owner.loopTurns_.fetch_add(1);
            // After a failed or interrupted poll the revents are still 0, so the turn only runs
            // tasks and timers.
            if (ready < 0 && errno != EINTR) serverLogger.error("Browser bridge poll failed");

            if (fds[0].revents & POLLIN) {
                std::uint64_t count = 0;
                // One read sets the counter back to zero, however many wakes came in.
                [[maybe_unused]] auto n = ::read(wakeFD, &count, sizeof count);
            }
            std::size_t next = 1;
            if (watchListener) {
                short revents = fds[next++].revents;
                if (revents & (POLLERR | POLLNVAL)) {
                    // It stays stored, deaf, until stop and start make a new one.
                    serverLogger.error("Browser bridge stopped: the listening socket failed");
                    listenerFailed = true;
                } else if (revents & POLLIN) {
                    acceptPending();
                }
            }
            for (std::size_t i = 0; i < ids.size(); ++i, ++next) {
                short revents = fds[next].revents;
                // Finishing an earlier connection in this same pass may have closed this one to
                // keep the draining limit.
                if (!revents || !connections.contains(ids[i])) continue;
                Connection& c = connections.at(ids[i]);
                // An error with output left also goes to flush, whose failing write then finishes
                // the connection.
                if ((revents & POLLOUT) || ((revents & (POLLERR | POLLHUP)) && c.sent < c.out.size())) {
                    flush(ids[i]);
                    if (!connections.contains(ids[i])) continue;
                }
                if (revents & (POLLIN | POLLHUP | POLLERR)) receive(ids[i]);
            }

            std::deque<std::function<void()>> due;
            {
                std::lock_guard lock(mutex);
                // Swapped out so that tasks run without the lock and may post others, which then
                // wait for the next turn.
                due.swap(tasks);
                // Tasks queued before the stop are still run; the loop ends on a turn that finds
                // none.
                if (stopping && due.empty()) break;
            }
            for (auto& task : due) task();
            runTimers();
        }
        for (auto& [id, c] : connections) c.stream->close();
        connections.clear();
        stopListener();
    }
};

BrowserBridgeServer::BrowserBridgeServer(std::string extensionID, Handler handle, MainQueue& mainQueue,
                                         const Clock& clock, std::uint16_t port)
    : allowedOrigin_("chrome-extension://" + extensionID),
      core_(std::make_shared<Core>(*this, std::move(handle), mainQueue, clock, port)) {
    // The thread starts once the core and the origin are set up, and until start is called it has
    // only its wake descriptor to watch. The plain pointer is valid because the destructor joins
    // the thread.
    core_->thread = std::thread([core = core_.get()] { core->run(); });
}

// Sets the flag under the lock, wakes the loop from its poll and waits for it to end. It must not
// run on the loop thread, which cannot join itself.
BrowserBridgeServer::~BrowserBridgeServer() {
    {
        std::lock_guard lock(core_->mutex);
        core_->stopping = true;
    }
    core_->wake();
    core_->thread.join();
}

// Returns before the port is bound. A failure is logged and listeningPort_ stays 0; call sync
// first to read a settled value.
void BrowserBridgeServer::start() {
    core_->post([core = core_.get()] { core->startListener(); });
}

void BrowserBridgeServer::stop() {
    core_->post([core = core_.get()] { core->stopListener(); });
}

void BrowserBridgeServer::wake() { core_->wake(); }

// Blocks the caller, so it must not be called on the loop thread, nor once destruction has begun,
// when post drops the task and the wait would not end. It does not wait for handlers on the main
// queue.
void BrowserBridgeServer::sync() {
    std::promise<void> done;
    auto future = done.get_future();
    // Two hops: the second runs after a poll that began after this call, so whatever was
    // ready before the call has been seen.
    core_->post([core = core_.get(), &done] { core->post([&done] { done.set_value(); }); });
    future.wait();
}

}  // namespace tessaly
