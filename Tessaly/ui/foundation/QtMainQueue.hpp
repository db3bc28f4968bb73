#pragma once

#include <deque>
#include <mutex>

#include <QObject>

#include "Tessaly/platform/runloop/MainQueue.hpp"

namespace tessaly {

// The main queue on Qt's event loop: a task posted from any thread runs on the thread of
// the application object, in the order posted, and is destroyed there with what it holds.
// Tasks still queued when the queue is destroyed are dropped.
class QtMainQueue final : public MainQueue {
public:
    QtMainQueue();
    ~QtMainQueue() override;
    QtMainQueue(const QtMainQueue&) = delete;
    QtMainQueue& operator=(const QtMainQueue&) = delete;

    void post(Task task) override;
    bool isCurrentThread() const override;

private:
    class Receiver;

    // Whether the event is a task's wake, read under the lock it was made under.
    bool isWake(const QEvent& event);
    // Runs the oldest task, on the receiver's thread.
    void runNext();

    std::mutex mutex_;
    std::deque<Task> tasks_;
    Receiver* receiver_;
};

}  // namespace tessaly
