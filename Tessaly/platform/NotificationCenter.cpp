/*
 * Keeps named observers in a map behind a mutex and runs the matching ones on the posting thread.
 * The centre owns the shared State, while a token holds only a weak reference and an id, so
 * cancelling after the centre is gone finds nothing to lock and does nothing.
 */
#include "Tessaly/platform/NotificationCenter.hpp"

#include <vector>

namespace tessaly {

struct NotificationCenter::Token::State {
    std::mutex mutex;
    std::uint64_t nextID = 0;
    std::map<std::uint64_t, std::pair<std::string, std::shared_ptr<Observer>>> observers;
};

void NotificationCenter::Token::cancel() noexcept {
    if (auto state = state_.lock()) {
        std::lock_guard lock(state->mutex);
        state->observers.erase(id_);
    }
    state_.reset();
}

NotificationCenter::NotificationCenter() : state_(std::make_shared<Token::State>()) {}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, Observer observer) {
    std::lock_guard lock(state_->mutex);
    std::uint64_t id = state_->nextID++;
    state_->observers.emplace(id, std::make_pair(std::move(name), std::make_shared<Observer>(std::move(observer))));
    return Token(state_, id);
}

void NotificationCenter::post(std::string_view name) const {
    // Observers run outside the lock, so they may add or cancel observations.
    std::vector<std::shared_ptr<Observer>> matching;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& [id, entry] : state_->observers) {
            // Copying the pointer keeps an observer alive while it runs, even if it cancels
            // itself. One cancelled after this copy is still called in this round.
            if (entry.first == name) matching.push_back(entry.second);
        }
    }
    for (const auto& observer : matching) (*observer)();
}

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

}  // namespace tessaly
