#pragma once

#include <filesystem>
#include <functional>
#include <thread>

#include "Tessaly/platform/runloop/MainQueue.hpp"

namespace tessaly {

// "A marker became ready" between the AutoFill process and the application: the sender
// touches a file in the container, the receiver watches the container with inotify. The
// signal carries nothing; the receiver lists the queue.
namespace pendingupload {

inline constexpr const char* notificationName = "qx.lume.calvento.pending-upload-enqueued";

std::filesystem::path notificationFile(const std::filesystem::path& container);

// Never fails: a receiver that misses it finds the marker on its next drain.
void postEnqueued(const std::filesystem::path& container);

// Calls the handler on the main queue once per batch of posts it sees.
class EnqueuedObserver {
public:
    // Throws FileError when inotify cannot watch the container (created when missing).
    EnqueuedObserver(const std::filesystem::path& container, MainQueue& mainQueue, std::function<void()> handler);
    ~EnqueuedObserver();
    EnqueuedObserver(const EnqueuedObserver&) = delete;
    EnqueuedObserver& operator=(const EnqueuedObserver&) = delete;

    // Waits at most timeoutMs (-1: no limit) for events and posts the handler when a post
    // arrived; true when it did. For tests and for the watching thread.
    bool pump(int timeoutMs);

    // Watches on a thread of its own until destruction.
    void start();

private:
    bool drain();

    int inotify_ = -1;
    int stop_ = -1;  // eventfd that wakes the watching thread for shutdown
    MainQueue& mainQueue_;
    std::function<void()> handler_;
    std::thread thread_;
};

}  // namespace pendingupload
}  // namespace tessaly
