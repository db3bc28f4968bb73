#pragma once

// TCP over non-blocking POSIX sockets and poll, for the FTP client and the browser bridge.
//
// Every blocking step (connect, one send, one receive, a wait for a connection) is bounded
// by the stream's time limit and can be woken by a Cancellation from another thread. A step
// that times out or is cancelled shuts the socket down and leaves the stream dead: later
// steps fail at once and nothing is ever written into it again. The descriptor itself is
// closed exactly once, by its owner, so a descriptor number can never be reused under a
// stream that still believes it owns it. Failures are URLError values.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly::net {

// A flag that wakes every step watching it, from any thread. Built on an eventfd so that a
// poll loop can wait on it beside its sockets. It can also follow a flag that is only polled
// (a caller's cancellation token): waits then look at that flag every 100 ms.
class Cancellation {
public:
    Cancellation();
    explicit Cancellation(std::function<bool()> polledFlag);
    ~Cancellation();
    Cancellation(const Cancellation&) = delete;
    Cancellation& operator=(const Cancellation&) = delete;

    // Idempotent; safe from any thread.
    void cancel() const noexcept;
    bool isCancelled() const noexcept;
    // Readable once cancelled; never read from, so it stays readable.
    int fd() const noexcept { return fd_; }
    // The longest a wait may last before the polled flag is looked at again, or -1.
    int pollSliceMilliseconds() const noexcept { return polledFlag_ ? 100 : -1; }

private:
    mutable std::atomic<bool> cancelled_{false};
    std::function<bool()> polledFlag_;
    int fd_ = -1;
};

// An IPv4 or IPv6 socket address.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    // An address literal ("127.0.0.1", "::1", "[::1]"); none for a host name.
    static std::optional<SocketAddress> numeric(std::string_view host, std::uint16_t port);
    // The address without port, as text ("::1", never bracketed).
    std::string host() const;
    std::uint16_t port() const noexcept;
    int family() const noexcept { return storage.ss_family; }
};

// Owns one socket descriptor and closes it exactly once.
class SocketHandle {
public:
    SocketHandle() = default;
    explicit SocketHandle(int fd) noexcept : fd_(fd) {}
    ~SocketHandle() { close(); }
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;

    int get() const noexcept { return fd_.load(std::memory_order_acquire); }
    // Shuts both directions down, which wakes a poll on it in another thread; the number
    // stays reserved until close().
    void shutdownBoth() noexcept;
    void shutdownWrite() noexcept;
    void close() noexcept;
    // Gives the descriptor up without closing it.
    int release() noexcept;

private:
    std::mutex mutex_;  // orders shutdown against close
    std::atomic<int> fd_{-1};
};

class TcpStream {
public:
    static constexpr std::size_t maxReceive = 65536;

    // Resolves the host (a name or an address literal) and tries each of its addresses in
    // turn, all inside one time limit. Fails with cannotFindHost, cannotConnectToHost,
    // timedOut or cancelled.
    static std::unique_ptr<TcpStream> connect(std::string_view host, std::uint16_t port, double timeoutSeconds,
                                              std::shared_ptr<Cancellation> cancellation = nullptr);
    // Takes over a connected socket (an accepted one, one end of a socket pair).
    static std::unique_ptr<TcpStream> adopt(int fd, double timeoutSeconds,
                                            std::shared_ptr<Cancellation> cancellation = nullptr);

    ~TcpStream() = default;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    // Sends every byte; the whole buffer is one step.
    void send(ByteView bytes);
    // Waits for at least one byte and returns at most maxBytes; none once the peer has
    // finished sending (and at once on every later call).
    std::optional<Bytes> receive(std::size_t maxBytes = maxReceive);
    // Ends the sending direction; receiving goes on.
    void finishSending();

    // Safe from any thread: shuts the socket down and marks the stream dead, waking a step
    // in progress, which then fails with cancelled.
    void cancel() noexcept;
    // Owner only. Closing twice is harmless.
    void close() noexcept { socket_.close(); }

    bool isDead() const noexcept { return deathCause_.load(std::memory_order_acquire) != alive; }
    const SocketAddress& peer() const noexcept { return peer_; }
    // For readiness polling by a loop; never close it.
    int fd() const noexcept { return socket_.get(); }
    double timeout() const noexcept { return timeout_; }
    void setTimeout(double seconds) noexcept { timeout_ = seconds; }

private:
    TcpStream(int fd, SocketAddress peer, double timeout, std::shared_ptr<Cancellation> cancellation);
    // Waits until the socket is ready for `events` or the deadline; throws when the step
    // must end (time-out, cancellation, death).
    void await(short events, double deadline);
    [[noreturn]] void fail(int code, const char* what);
    void ensureAlive();
    void markDead(bool byCancel) noexcept;

    SocketHandle socket_;
    SocketAddress peer_;
    double timeout_;
    std::shared_ptr<Cancellation> cancellation_;
    // Why the stream died, set once: one atomic, so a step that sees it dead also sees
    // whether cancel() did it (later steps say so).
    static constexpr int alive = 0, lost = 1, cancelledByCaller = 2;
    std::atomic<int> deathCause_{alive};
    bool reachedEnd_ = false;
};

// A listening socket. accept() hands out streams with the same discipline as connect().
class TcpListener {
public:
    // Binds an address literal ("127.0.0.1"); port 0 picks a free one. Fails with
    // cannotConnectToHost carrying the system's reason.
    static std::unique_ptr<TcpListener> bind(std::string_view host, std::uint16_t port, int backlog = 16);

    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    std::uint16_t port() const noexcept { return address_.port(); }
    const SocketAddress& address() const noexcept { return address_; }
    int fd() const noexcept { return socket_.get(); }

    // Waits for one connection; timedOut or cancelled otherwise.
    std::unique_ptr<TcpStream> accept(double timeoutSeconds, std::shared_ptr<Cancellation> cancellation = nullptr,
                                      double streamTimeoutSeconds = 30);
    // A pending connection, or none without waiting (for a poll loop).
    std::unique_ptr<TcpStream> tryAccept(double streamTimeoutSeconds = 30);
    // Stops listening; safe from any thread, wakes a waiting accept().
    void shutdown() noexcept {
        stopped_.store(true, std::memory_order_release);
        socket_.shutdownBoth();
    }
    void close() noexcept { socket_.close(); }

private:
    TcpListener(int fd, SocketAddress address) : socket_(fd), address_(address) {}
    SocketHandle socket_;
    SocketAddress address_;
    std::atomic<bool> stopped_{false};
};

// Seconds on the monotonic clock, the base of step deadlines.
double monotonicSeconds() noexcept;

}  // namespace tessaly::net
