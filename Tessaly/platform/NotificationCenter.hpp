#pragma once

// In-process notifications by name, without object or payload, delivered on the thread
// that posts them.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tessaly {

class NotificationCenter {
public:
    using Observer = std::function<void()>;

    // Stops the observation when destroyed; it may outlive the centre.
    class Token {
    public:
        Token() = default;
        Token(Token&&) noexcept = default;
        Token& operator=(Token&& other) noexcept {
            if (this != &other) {
                cancel();
                state_ = std::move(other.state_);
                id_ = other.id_;
            }
            return *this;
        }
        ~Token() { cancel(); }
        void cancel() noexcept;

    private:
        friend class NotificationCenter;
        struct State;
        Token(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        std::weak_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    NotificationCenter();

    [[nodiscard]] Token addObserver(std::string name, Observer observer);
    void post(std::string_view name) const;

    // The process's centre.
    static NotificationCenter& defaultCenter();

private:
    std::shared_ptr<Token::State> state_;
};

}  // namespace tessaly
