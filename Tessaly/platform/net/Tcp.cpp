/*
 * Opens, accepts and drives non-blocking TCP sockets, with pollOne as the single place where a
 * thread waits. Each step first computes one absolute monotonic deadline, then tries its system
 * call and polls only when the call would block, so retries use up the same allowance. A raw
 * descriptor sits in a SocketHandle while setup can still throw and is released only into a
 * finished stream or listener. A stream records why it died before shutting its socket down, and
 * the woken thread reads that record to tell cancellation from an ordinary end. Failures leave
 * through throwURLError, with errno values mapped by codeForErrno where the reason matters.
 */
#include "Tessaly/platform/net/Tcp.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "Tessaly/platform/net/URLError.hpp"

namespace tessaly::net {

namespace {

[[noreturn]] void throwURLError(URLErrorCode code, std::string detail = {}) { throw URLError(code, std::move(detail)); }

// Separates a connection that existed and broke from a peer that was never reached. For example,
// EPIPE from a send becomes networkConnectionLost, while ECONNREFUSED becomes cannotConnectToHost.
URLErrorCode codeForErrno(int error) {
    switch (error) {
    case ECONNRESET:
    case EPIPE:
    case ENOTCONN:
    case ECONNABORTED:
        return URLErrorCode::networkConnectionLost;
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EADDRNOTAVAIL:
        return URLErrorCode::cannotConnectToHost;
    case ETIMEDOUT:
        return URLErrorCode::timedOut;
    default:
        return URLErrorCode::unknown;
    }
}

// Rounds up, because 0.4 ms cut down to 0 would make poll return at once and spin until the
// deadline. The cap keeps a very distant deadline inside the range of int.
int remainingMilliseconds(double deadline) {
    double left = deadline - monotonicSeconds();
    if (left <= 0) return 0;
    double ms = std::ceil(left * 1000.0);
    return ms > 2'000'000'000.0 ? 2'000'000'000 : static_cast<int>(ms);
}

// The step's outcome once poll has returned.
enum class Wake { ready, timedOut, cancelled };

// Returns ready for whatever poll reports on fd, including error or hang-up, so the caller's next
// system call has to find out what happened. Cancellation is tested first and wins when both
// happen together.
Wake pollOne(int fd, short events, double deadline, const Cancellation* cancellation) {
    for (;;) {
        // poll skips a negative descriptor, and without a cancellation the count passed below
        // leaves the second entry out as well.
        pollfd fds[2] = {{fd, events, 0}, {cancellation ? cancellation->fd() : -1, POLLIN, 0}};
        // Recomputed on every pass, so a signal or a short slice doesn't restart the full wait.
        int wait = remainingMilliseconds(deadline);
        // A flag that is only polled can't wake poll, so the wait is cut into slices. With 250 ms
        // left and a slice of 100, this pass waits at most 100 ms.
        if (int slice = cancellation ? cancellation->pollSliceMilliseconds() : -1; slice >= 0) wait = std::min(wait, slice);
        int n = ::poll(fds, cancellation ? 2 : 1, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwURLError(URLErrorCode::unknown, std::strerror(errno));
        }
        if (cancellation && cancellation->isCancelled()) return Wake::cancelled;
        if (n == 0) {
            // No events may only mean that a slice ran out; the clock decides whether the step
            // itself is over.
            if (monotonicSeconds() >= deadline) return Wake::timedOut;
            continue;
        }
        if (fds[0].revents != 0) return Wake::ready;
    }
}

int newSocket(int family) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throwURLError(URLErrorCode::unknown, std::strerror(errno));
    return fd;
}

// Turns off the kernel's coalescing of small writes, so short messages leave without waiting for
// earlier data to be acknowledged. The result is ignored, since the connection works without the
// option.
void setNoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Name resolution runs on a thread of its own so that the caller can stop waiting at its
// deadline; the thread finishes in the background and its result is dropped.
struct Resolution {
    int eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::mutex mutex;
    bool done = false;
    int status = 0;
    std::vector<SocketAddress> addresses;
    ~Resolution() {
        if (eventFd >= 0) ::close(eventFd);
    }
};

// Waits on the eventfd instead of joining the thread, because getaddrinfo itself takes no
// deadline. If the wait throws, the caller's reference to the state goes and the thread's own
// keeps it alive.
std::vector<SocketAddress> resolve(const std::string& host, std::uint16_t port, double deadline,
                                   const Cancellation* cancellation) {
    auto state = std::make_shared<Resolution>();
    if (state->eventFd < 0) throwURLError(URLErrorCode::unknown, std::strerror(errno));
    // The captures are copies: the thread can outlive this call, and references to host or port
    // would then dangle.
    std::thread([state, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;
        addrinfo* list = nullptr;
        int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
        std::vector<SocketAddress> found;
        for (addrinfo* a = list; status == 0 && a; a = a->ai_next) {
            // Keeps IPv4 and IPv6 results only, and the length test ensures that the copy below
            // fits into storage.
            if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
            SocketAddress address;
            std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
            address.length = a->ai_addrlen;
            found.push_back(address);
        }
        if (list) ::freeaddrinfo(list);
        // The results are stored before the eventfd is written, so a caller woken by it finds them
        // complete once it holds the lock.
        std::lock_guard lock(state->mutex);
        state->status = status;
        state->addresses = std::move(found);
        state->done = true;
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(state->eventFd, &one, sizeof one);
    }).detach();

    switch (pollOne(state->eventFd, POLLIN, deadline, cancellation)) {
    case Wake::cancelled: throwURLError(URLErrorCode::cancelled);
    case Wake::timedOut: throwURLError(URLErrorCode::timedOut, "resolving " + host);
    case Wake::ready: break;
    }
    std::lock_guard lock(state->mutex);
    // A successful lookup can still leave nothing after the family filter, and that counts as an
    // unknown host too. A caller past this point has at least one address.
    if (state->status != 0 || state->addresses.empty()) {
        throwURLError(URLErrorCode::cannotFindHost, state->status ? ::gai_strerror(state->status) : "no address");
    }
    return state->addresses;
}

// Connects one address before the deadline; the connected descriptor, or -1 with *error set
// when this address refused. A time-out or cancellation throws.
int connectOne(const SocketAddress& address, double deadline, const Cancellation* cancellation, int* error) {
    // The handle closes the descriptor on every early return and throw below; only the release at
    // the end hands it on.
    SocketHandle socket(newSocket(address.family()));
    int result = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
    // On a non-blocking socket EINPROGRESS means that the handshake has started. Other errors
    // concern this address alone, so they are returned and the caller can try the next one.
    if (result != 0 && errno != EINPROGRESS) {
        *error = errno;
        return -1;
    }
    if (result != 0) {
        switch (pollOne(socket.get(), POLLOUT, deadline, cancellation)) {
        case Wake::cancelled: throwURLError(URLErrorCode::cancelled);
        case Wake::timedOut: throwURLError(URLErrorCode::timedOut, "connecting");
        case Wake::ready: break;
        }
        // A writable socket only says that the attempt has finished, not that it succeeded.
        // SO_ERROR holds the outcome, with 0 meaning connected.
        int soError = 0;
        socklen_t len = sizeof soError;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
        if (soError != 0) {
            *error = soError;
            return -1;
        }
    }
    return socket.release();
}

// The length goes in as the buffer's capacity and comes back as the size used. On failure it is 0
// and the zeroed storage has no known family, so host() gives empty text and port() gives 0.
SocketAddress peerOf(int fd) {
    SocketAddress address;
    address.length = sizeof address.storage;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address.storage), &address.length) != 0) address.length = 0;
    return address;
}

}  // namespace

// Combines whole seconds and nanoseconds, so 12 s and 500,000,000 ns give 12.5. Changes to the
// wall clock don't move it, which is why deadlines are built on it.
double monotonicSeconds() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// MARK: Cancellation

Cancellation::Cancellation() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throwURLError(URLErrorCode::unknown, std::strerror(errno));
}

Cancellation::Cancellation(std::function<bool()> polledFlag) : Cancellation() { polledFlag_ = std::move(polledFlag); }

// The caller's function runs on whichever thread asks, so it must tolerate concurrent calls. It
// must not throw either, since an exception leaving a noexcept function ends the process.
bool Cancellation::isCancelled() const noexcept {
    if (cancelled_.load(std::memory_order_acquire)) return true;
    if (polledFlag_ && polledFlag_()) {
        // Latches the polled answer: later calls return true without asking again, and the eventfd
        // wakes other threads waiting on this object.
        cancel();
        return true;
    }
    return false;
}

Cancellation::~Cancellation() {
    if (fd_ >= 0) ::close(fd_);
}

void Cancellation::cancel() const noexcept {
    // Only the first call goes on to write. The flag is set before the write, so a thread woken by
    // the eventfd already sees isCancelled() as true.
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
}

// MARK: SocketAddress

std::optional<SocketAddress> SocketAddress::numeric(std::string_view host, std::uint16_t port) {
    // Removes URL-style brackets, so "[::1]" is parsed as "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // inet_pton needs terminated text, which a string_view doesn't guarantee.
    std::string text(host);
    SocketAddress address;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        address.length = sizeof(sockaddr_in);
        return address;
    }
    // The IPv4 and IPv6 views share the same storage, so the second attempt starts again from
    // zeroed bytes.
    address = SocketAddress{};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        address.length = sizeof(sockaddr_in6);
        return address;
    }
    return std::nullopt;
}

// An address of another family, including one that was never filled in, gives empty text.
std::string SocketAddress::host() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
    } else if (family() == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text, sizeof text);
    }
    return text;
}

std::uint16_t SocketAddress::port() const noexcept {
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

// MARK: SocketHandle

void SocketHandle::shutdownBoth() noexcept {
    // Held across both the load and the shutdown. Otherwise close() could free the number in
    // between, and the shutdown might hit an unrelated descriptor that had just received it.
    std::lock_guard lock(mutex_);
    int fd = fd_.load(std::memory_order_acquire);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void SocketHandle::shutdownWrite() noexcept {
    std::lock_guard lock(mutex_);
    int fd = fd_.load(std::memory_order_acquire);
    if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

// After this the handle holds -1, so its destructor closes nothing and the caller owns the
// descriptor.
int SocketHandle::release() noexcept {
    std::lock_guard lock(mutex_);
    return fd_.exchange(-1, std::memory_order_acq_rel);
}

void SocketHandle::close() noexcept {
    std::lock_guard lock(mutex_);
    // Swapping in -1 first is what makes a second close(), or the destructor after an explicit
    // one, do nothing.
    int fd = fd_.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0) ::close(fd);  // never retried: after EINTR the descriptor is gone on Linux
}

// MARK: TcpStream

TcpStream::TcpStream(int fd, SocketAddress peer, double timeout, std::shared_ptr<Cancellation> cancellation)
    : socket_(fd), peer_(peer), timeout_(timeout), cancellation_(std::move(cancellation)) {}

// The limit covers name lookup and all connection attempts together. A time-out on one address
// therefore ends the whole call instead of moving on, because no time is left for the others.
std::unique_ptr<TcpStream> TcpStream::connect(std::string_view host, std::uint16_t port, double timeoutSeconds,
                                              std::shared_ptr<Cancellation> cancellation) {
    double deadline = monotonicSeconds() + timeoutSeconds;
    if (cancellation && cancellation->isCancelled()) throwURLError(URLErrorCode::cancelled);
    std::vector<SocketAddress> addresses;
    // Literals skip the resolver and its thread.
    if (auto literal = SocketAddress::numeric(host, port)) {
        addresses.push_back(*literal);
    } else {
        if (host.empty()) throwURLError(URLErrorCode::cannotFindHost, "empty host");
        addresses = resolve(std::string(host), port, deadline, cancellation.get());
    }
    int lastError = ECONNREFUSED;
    for (const auto& address : addresses) {
        int fd = connectOne(address, deadline, cancellation.get(), &lastError);
        if (fd >= 0) {
            setNoDelay(fd);
            // The same number of seconds now becomes the limit for each later send or receive,
            // counted afresh from the start of that step.
            return std::unique_ptr<TcpStream>(new TcpStream(fd, address, timeoutSeconds, std::move(cancellation)));
        }
    }
    throwURLError(URLErrorCode::cannotConnectToHost, std::strerror(lastError));
}

// Takes ownership of fd. It is forced into non-blocking mode because a blocking recv or send would
// sit in the kernel past the deadline and never reach pollOne.
std::unique_ptr<TcpStream> TcpStream::adopt(int fd, double timeoutSeconds, std::shared_ptr<Cancellation> cancellation) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return std::unique_ptr<TcpStream>(new TcpStream(fd, peerOf(fd), timeoutSeconds, std::move(cancellation)));
}

void TcpStream::cancel() noexcept { markDead(true); }

// The exchange succeeds only from alive, so the first cause stays. It is recorded before the
// shutdown, because the shutdown wakes the thread in a step, which then checks isDead() to
// interpret what it sees.
void TcpStream::markDead(bool byCancel) noexcept {
    int expected = alive;
    deathCause_.compare_exchange_strong(expected, byCancel ? cancelledByCaller : lost, std::memory_order_acq_rel);
    socket_.shutdownBoth();
}

// Runs at the start of a step, so a dead stream fails before touching the socket. The last test
// covers a stream whose owner closed it while it was still alive.
void TcpStream::ensureAlive() {
    if (cancellation_ && cancellation_->isCancelled()) markDead(true);
    if (isDead()) {
        if (deathCause_.load(std::memory_order_acquire) == cancelledByCaller) throwURLError(URLErrorCode::cancelled);
        throwURLError(URLErrorCode::networkConnectionLost, "the connection was ended");
    }
    if (socket_.get() < 0) throwURLError(URLErrorCode::networkConnectionLost, "the connection is closed");
}

// Causes other than cancellation are recorded as lost. A step that runs out of time thus throws
// timedOut once, and the steps after it throw networkConnectionLost.
void TcpStream::fail(int code, const char* what) {
    // Whatever went wrong, nothing more may travel on this socket.
    markDead(code == static_cast<int>(URLErrorCode::cancelled));
    throwURLError(static_cast<URLErrorCode>(code), what);
}

void TcpStream::await(short events, double deadline) {
    Wake wake = pollOne(socket_.get(), events, deadline, cancellation_.get());
    // The shutdown done by cancel() makes the socket itself ready, so a ready result doesn't prove
    // that the stream is alive. Without the isDead() test, the step would go on with a dead
    // socket.
    if (isDead() || wake == Wake::cancelled) fail(static_cast<int>(URLErrorCode::cancelled), "cancelled");
    if (wake == Wake::timedOut) fail(static_cast<int>(URLErrorCode::timedOut), "no progress within the time limit");
}

// The deadline covers the whole buffer and partial progress doesn't extend it. If this throws, the
// peer may already have received part of the bytes.
void TcpStream::send(ByteView bytes) {
    ensureAlive();
    double deadline = monotonicSeconds() + timeout_;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // The kernel may take only part: with 60,000 of 100,000 bytes accepted, the next pass
        // starts at offset 60,000. MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead
        // of a signal that would end the process.
        ssize_t n = ::send(socket_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            await(POLLOUT, deadline);
            continue;
        }
        // Copied at once, because the calls that follow may change errno.
        int error = errno;
        fail(static_cast<int>(codeForErrno(error)), std::strerror(error));
    }
}

std::optional<Bytes> TcpStream::receive(std::size_t maxBytes) {
    // Tested before ensureAlive(), so a stream that ended normally keeps returning none even if it
    // is cancelled afterwards.
    if (reachedEnd_) return std::nullopt;
    ensureAlive();
    // A recv into an empty buffer returns 0, which would be taken for the end of the stream.
    if (maxBytes == 0) return Bytes{};
    double deadline = monotonicSeconds() + timeout_;
    // Caps the allocation, so a request for 1,000,000 bytes gets a buffer of 65,536 that is then
    // shrunk to what arrived.
    Bytes buffer(std::min(maxBytes, maxReceive));
    for (;;) {
        ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
        if (n > 0) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        if (n == 0) {
            // A shutdown by cancel() also reads as the end: tell the two apart.
            if (isDead() || (cancellation_ && cancellation_->isCancelled())) {
                fail(static_cast<int>(URLErrorCode::cancelled), "cancelled");
            }
            reachedEnd_ = true;
            return std::nullopt;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            await(POLLIN, deadline);
            continue;
        }
        int error = errno;
        fail(static_cast<int>(codeForErrno(error)), std::strerror(error));
    }
}

// The peer reads the end of the stream after the data already queued. A later send() on this
// stream fails and marks it dead.
void TcpStream::finishSending() {
    ensureAlive();
    socket_.shutdownWrite();
}

// MARK: TcpListener

std::unique_ptr<TcpListener> TcpListener::bind(std::string_view host, std::uint16_t port, int backlog) {
    auto address = SocketAddress::numeric(host, port);
    if (!address) throwURLError(URLErrorCode::cannotConnectToHost, "not an address literal");
    SocketHandle socket(newSocket(address->family()));
    // Has to be set before bind. It lets the port be bound again while connections of an earlier
    // listener still linger in the kernel.
    int one = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address->storage), address->length) != 0 ||
        ::listen(socket.get(), backlog) != 0) {
        throwURLError(URLErrorCode::cannotConnectToHost, std::strerror(errno));
    }
    // Asks the kernel for the actual address, since a requested port of 0 is replaced by a real
    // one during bind.
    SocketAddress bound;
    bound.length = sizeof bound.storage;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound.storage), &bound.length);
    return std::unique_ptr<TcpListener>(new TcpListener(socket.release(), bound));
}

std::unique_ptr<TcpStream> TcpListener::tryAccept(double streamTimeoutSeconds) {
    for (;;) {
        int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            setNoDelay(fd);
            return TcpStream::adopt(fd, streamTimeoutSeconds);
        }
        // ECONNABORTED means that a queued client left before it was accepted; the next one in the
        // queue may be fine.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return nullptr;
        // Shutting the socket down makes accept4 fail with an ordinary error, so the stop flag is
        // needed to report it as cancelled.
        if (stopped_.load(std::memory_order_acquire)) throwURLError(URLErrorCode::cancelled, "the listener stopped");
        throwURLError(codeForErrno(errno), std::strerror(errno));
    }
}

// Looks at the queue before waiting, so a connection already pending is returned even with a time
// limit of 0. The cancellation covers this wait only; the stream returned isn't tied to it.
std::unique_ptr<TcpStream> TcpListener::accept(double timeoutSeconds, std::shared_ptr<Cancellation> cancellation,
                                               double streamTimeoutSeconds) {
    double deadline = monotonicSeconds() + timeoutSeconds;
    for (;;) {
        if (socket_.get() < 0 || stopped_.load(std::memory_order_acquire)) {
            throwURLError(URLErrorCode::cancelled, "the listener stopped");
        }
        // Readiness is only a hint: another thread may take the connection first. An empty result
        // then leads back to waiting under the same deadline.
        if (auto stream = tryAccept(streamTimeoutSeconds)) return stream;
        switch (pollOne(socket_.get(), POLLIN, deadline, cancellation.get())) {
        case Wake::cancelled: throwURLError(URLErrorCode::cancelled);
        case Wake::timedOut: throwURLError(URLErrorCode::timedOut, "no connection within the time limit");
        case Wake::ready: break;
        }
    }
}

}  // namespace tessaly::net
