#include "Tessaly/ui/foundation/QtMainQueue.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

namespace tessaly {

namespace {

QEvent::Type wakeType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

}  // namespace

// Receives one event per task posted; the tasks themselves stay in the queue's own list.
class QtMainQueue::Receiver final : public QObject {
public:
    explicit Receiver(QtMainQueue& queue) : queue_(queue) {}

    bool event(QEvent* event) override {
        if (!queue_.isWake(*event)) return QObject::event(event);
        queue_.runNext();
        return true;
    }

private:
    QtMainQueue& queue_;
};

QtMainQueue::QtMainQueue() : receiver_(new Receiver(*this)) {
    // The receiver lives on the application's thread, whatever thread builds the queue.
    if (auto* app = QCoreApplication::instance()) receiver_->moveToThread(app->thread());
}

QtMainQueue::~QtMainQueue() {
    // Its events still waiting go with it.
    delete receiver_;
}

// A task is handed over through the queue's own list under its own lock, never inside the
// event: Qt would destroy the event's copy on whichever thread let it go last (the worker's
// included), and a race detector cannot see Qt's own locks. The wake is made and posted
// under the lock too, and read under it, so the one order the detector needs is one it sees.
void QtMainQueue::post(Task task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    QCoreApplication::postEvent(receiver_, new QEvent(wakeType()));
}

bool QtMainQueue::isWake(const QEvent& event) {
    std::lock_guard lock(mutex_);
    return event.type() == wakeType();
}

void QtMainQueue::runNext() {
    Task task;
    {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
    }
    task();
}

bool QtMainQueue::isCurrentThread() const { return QThread::currentThread() == receiver_->thread(); }

}  // namespace tessaly
