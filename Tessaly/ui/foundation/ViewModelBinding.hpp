#pragma once

// How a widget follows a Qt-free view model. The widget owns the binding (a child
// QObject); every change the model announces during one turn of the event loop becomes
// one refresh on the next turn. Destroying the widget ends the subscriptions and drops a
// refresh still queued, also when that happens inside a notification.

#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>

#include "Tessaly/platform/Observation.hpp"

namespace tessaly {

class ViewModelBinding final : public QObject {
public:
    enum class FirstValue {
        refresh,  // the refresh also runs at once, for the value the widget starts with
        skip,     // only changes count: a change handler, never run for the first value
    };

    ViewModelBinding(QObject* owner, std::function<void()> refresh, FirstValue first = FirstValue::refresh);

    // Follows the registrar; with property names, only those.
    ViewModelBinding& watch(ObservationRegistrar& registrar, std::initializer_list<std::string_view> properties = {});
    // Stops following everything watched so far (a view switching to another session).
    void unwatchAll();
    // Starts: runs the refresh now for FirstValue::refresh.
    void start();

    bool isRefreshQueued() const { return queued_; }
    int refreshCount() const { return refreshCount_; }

private:
    void changed();

    std::function<void()> refresh_;
    FirstValue first_;
    std::vector<ObservationRegistrar::Subscription> subscriptions_;
    bool queued_ = false;
    int refreshCount_ = 0;
};

}  // namespace tessaly
