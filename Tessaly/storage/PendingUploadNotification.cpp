/*
 * Signals through the file system that an upload marker was queued. The sender opens and closes
 * one file in the container; the observer sees that through inotify, reads all waiting events in
 * one go and posts its handler to the main queue once. The observer can be pumped by hand or run
 * its own thread, which an eventfd wakes for shutdown.
 */
#include "Tessaly/storage/PendingUploadNotification.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "Tessaly/storage/FileSystem.hpp"

namespace tessaly::pendingupload {

namespace fs = std::filesystem;

fs::path notificationFile(const fs::path& container) { return container / notificationName; }

void postEnqueued(const fs::path& container) {
    // Closing a file opened for writing is what the observer waits for (IN_CLOSE_WRITE).
    const int fd = ::open(notificationFile(container).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Nothing is written; the close alone raises the event. A failed open is ignored.
    if (fd >= 0) ::close(fd);
}

EnqueuedObserver::EnqueuedObserver(const fs::path& container, MainQueue& mainQueue, std::function<void()> handler)
    : mainQueue_(mainQueue), handler_(std::move(handler)) {
    storage::createDirectories(container);
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) throw storage::FileError::fromErrno("watch", container, errno);
    // The folder, not the file: the file may not exist yet, and is recreated if removed.
    if (::inotify_add_watch(inotify_, container.c_str(), IN_CLOSE_WRITE | IN_ATTRIB | IN_ONLYDIR) < 0) {
        // errno is saved because close may change it. The descriptor is closed by hand, since a
        // constructor that throws gets no destructor call.
        const int error = errno;
        ::close(inotify_);
        throw storage::FileError::fromErrno("watch", container, error);
    }
    stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

EnqueuedObserver::~EnqueuedObserver() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stop_, &one, sizeof one);
        // The thread must end before the descriptors close, or it could poll a number that has
        // been reused.
        thread_.join();
    }
    if (stop_ >= 0) ::close(stop_);
    ::close(inotify_);
}

bool EnqueuedObserver::drain() {
    bool posted = false;
    // Aligned for the cast below, and large enough for an event with the longest file name;
    // inotify refuses a buffer too small for the next event.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && std::strcmp(event->name, notificationName) == 0) posted = true;
            // A full queue may have swallowed a post; listing once too often costs little.
            if (event->mask & IN_Q_OVERFLOW) posted = true;
            // Records vary in length: a 16-byte header with a 48-byte name field puts the next one
            // 64 bytes on.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    if (posted) mainQueue_.post(handler_);
    return posted;
}

bool EnqueuedObserver::pump(int timeoutMs) {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
    const int ready = ::poll(fds, stop_ >= 0 ? 2 : 1, timeoutMs);
    if (ready <= 0 || !(fds[0].revents & POLLIN)) return false;
    return drain();
}

void EnqueuedObserver::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] {
        for (;;) {
            pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            // Shutdown is tested first, so events still waiting do not delay it.
            if (fds[1].revents & POLLIN) return;
            if (fds[0].revents & POLLIN) drain();
        }
    });
}

}  // namespace tessaly::pendingupload
