#pragma once

// Change notification for main-thread view models: views subscribe to a registrar and are
// told which property changed. Setters announce only real changes (setIfChanged).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

namespace tessaly {

class ObservationRegistrar {
public:
    using Observer = std::function<void(std::string_view property)>;

private:
    // Shared, so a round of notifications outlives a registrar destroyed by one of its
    // observers, and each observer outlives its own cancellation while it runs.
    using ObserverMap = std::map<std::uint64_t, std::shared_ptr<const Observer>>;

public:
    // Ends the subscription when destroyed; it may outlive the registrar.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&& other) noexcept {
            if (this != &other) {
                cancel();
                observers_ = std::move(other.observers_);
                id_ = other.id_;
            }
            return *this;
        }
        ~Subscription() { cancel(); }

        void cancel() noexcept {
            if (auto observers = observers_.lock()) observers->erase(id_);
            observers_.reset();
        }

    private:
        friend class ObservationRegistrar;
        Subscription(std::weak_ptr<ObserverMap> observers, std::uint64_t id)
            : observers_(std::move(observers)), id_(id) {}
        std::weak_ptr<ObserverMap> observers_;
        std::uint64_t id_ = 0;
    };

    [[nodiscard]] Subscription observe(Observer observer) {
        std::uint64_t id = nextID_++;
        observers_->emplace(id, std::make_shared<const Observer>(std::move(observer)));
        return Subscription(observers_, id);
    }

    // Tells the observers registered when the round starts; one cancelled during the round
    // (say, a view destroyed by another view's observer) is skipped, never called.
    void notify(std::string_view property) const {
        auto observers = observers_;
        auto round = *observers;
        for (const auto& [id, observer] : round) {
            if (observers->find(id) == observers->end()) continue;
            (*observer)(property);
        }
    }

private:
    std::shared_ptr<ObserverMap> observers_ = std::make_shared<ObserverMap>();
    std::uint64_t nextID_ = 0;
};

// Stores the value and announces the property when it differs from the old one (a NaN
// never equals anything, so it always counts as a change).
template <class T, class U>
bool setIfChanged(T& field, U&& value, const ObservationRegistrar& registrar, std::string_view property) {
    if (!(field != value)) return false;
    field = std::forward<U>(value);
    registrar.notify(property);
    return true;
}

}  // namespace tessaly
