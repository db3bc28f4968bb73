#pragma once

#include <QObject>

#include "Tessaly/platform/runloop/MainQueue.hpp"

namespace tessaly {

// The main queue on Qt's event loop: a task posted from any thread runs on the thread of
// the application object, in the order posted. Tasks still queued when the queue is
// destroyed are dropped.
class QtMainQueue final : public MainQueue {
public:
    QtMainQueue();
    ~QtMainQueue() override;
    QtMainQueue(const QtMainQueue&) = delete;
    QtMainQueue& operator=(const QtMainQueue&) = delete;

    void post(Task task) override;
    bool isCurrentThread() const override;

private:
    QObject* context_;
};

}  // namespace tessaly
