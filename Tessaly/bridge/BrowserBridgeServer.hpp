#pragma once

// The bridge's loopback endpoint: HTTP on 127.0.0.1, one request per connection, only
// POST from the allowed extension origin and only from processes of this user. Requests
// go to the handler on the main queue; answers come back to the server's own loop thread,
// which owns every socket, and every timer runs on the injected clock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/runloop/Clock.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"

namespace tessaly {

class BrowserBridgeServer {
public:
    static constexpr std::uint16_t defaultPort = 19735;
    static constexpr std::size_t maxOpenConnections = 8;
    // From acceptance to a complete request.
    static constexpr double idleTimeout = 5;
    // After an accept failure (out of descriptors): accepting waits this long, or until a
    // connection closes.
    static constexpr double acceptRetryDelay = 1;
    // How long an answered connection may take to finish sending before it is closed.
    static constexpr double drainTimeout = 2;
    // Answered connections still draining; past this the oldest is closed, so a flood of
    // connections that never close cannot hold the process's descriptors.
    static constexpr std::size_t maxDrainingConnections = 8;

    // Runs on the main queue; `reply` may be called later, from the main queue, once.
    using Handler = std::function<void(Bytes body, std::function<void(Bytes)> reply)>;

    BrowserBridgeServer(std::string extensionID, Handler handle, MainQueue& mainQueue,
                        const Clock& clock = SystemClock::shared(), std::uint16_t port = defaultPort);
    ~BrowserBridgeServer();
    BrowserBridgeServer(const BrowserBridgeServer&) = delete;
    BrowserBridgeServer& operator=(const BrowserBridgeServer&) = delete;

    // Both return at once; the loop thread does the work in call order.
    void start();
    void stop();

    const std::string& allowedOrigin() const noexcept { return allowedOrigin_; }

    // Makes the loop look at its timers again (tests move a manual clock, then call this).
    void wake();
    // Returns once the loop has handled everything that was ready before the call.
    void sync();
    // The port listened on, 0 while not listening.
    std::uint16_t listeningPort() const noexcept { return listeningPort_.load(); }
    std::size_t openConnections() const noexcept { return openConnections_.load(); }
    std::size_t drainingConnections() const noexcept { return drainingConnections_.load(); }
    // Turns of the loop so far; a loop that spins shows here.
    std::uint64_t loopTurns() const noexcept { return loopTurns_.load(); }

    struct Core;

private:
    std::string allowedOrigin_;
    std::atomic<std::uint16_t> listeningPort_{0};
    std::atomic<std::size_t> openConnections_{0};
    std::atomic<std::size_t> drainingConnections_{0};
    std::atomic<std::uint64_t> loopTurns_{0};
    std::shared_ptr<Core> core_;
};

// Whether the process at the other end of a loopback connection belongs to this user, as
// the kernel's socket table says; false when the table does not know the socket.
bool isPeerOfThisUser(int socketFD);
// The owner of the socket at the other end of a loopback connection, asked of the kernel's
// socket diagnostics (one lookup) or read from /proc/net/tcp (a walk of every socket).
std::optional<uid_t> peerOwnerBySocketDiagnostics(int socketFD);
std::optional<uid_t> peerOwnerBySocketTable(int socketFD);

}  // namespace tessaly
