#include "Tessaly/ui/foundation/QtMainQueue.hpp"

#include <QCoreApplication>
#include <QThread>

namespace tessaly {

QtMainQueue::QtMainQueue() : context_(new QObject) {
    // The receiver lives on the application's thread, whatever thread builds the queue.
    if (auto* app = QCoreApplication::instance()) context_->moveToThread(app->thread());
}

QtMainQueue::~QtMainQueue() { delete context_; }

void QtMainQueue::post(Task task) {
    QMetaObject::invokeMethod(context_, std::move(task), Qt::QueuedConnection);
}

bool QtMainQueue::isCurrentThread() const { return QThread::currentThread() == context_->thread(); }

}  // namespace tessaly
