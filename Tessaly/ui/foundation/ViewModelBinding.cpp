/*
 * Turns bursts of model notifications into single queued calls of the refresh function. A
 * subscription made by watch calls changed, which queues at most one call, while start runs the
 * first refresh directly.
 */
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"

#include <memory>

namespace tessaly {

ViewModelBinding::ViewModelBinding(QObject* owner, std::function<void()> refresh, FirstValue first)
    : QObject(owner), refresh_(std::move(refresh)), first_(first) {}

ViewModelBinding& ViewModelBinding::watch(ObservationRegistrar& registrar,
                                          std::initializer_list<std::string_view> properties) {
    // Copied into owned strings, since the subscription outlives the views passed in; an empty set
    // lets every property through.
    auto wanted = std::make_shared<std::set<std::string, std::less<>>>(properties.begin(), properties.end());
    subscriptions_.push_back(registrar.observe([this, wanted](std::string_view property) {
        if (wanted->empty() || wanted->count(property) > 0) changed();
    }));
    return *this;
}

void ViewModelBinding::unwatchAll() { subscriptions_.clear(); }

void ViewModelBinding::start() {
    if (first_ == FirstValue::refresh) {
        ++refreshCount_;
        refresh_();
    }
}

void ViewModelBinding::changed() {
    if (queued_) return;
    queued_ = true;
    // Queued on this object: Qt drops the call when the binding dies before it runs.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the refresh, so a change announced while it runs queues another one
            // instead of being lost.
            queued_ = false;
            ++refreshCount_;
            refresh_();
        },
        Qt::QueuedConnection);
}

}  // namespace tessaly
