#pragma once

// The password field's own focus request: it takes the keyboard focus when it enters a
// window, retrying on the next turns of the main queue, at most three times, and never
// takes it back from a control the user chose meanwhile. Once ended it never re-arms.

#include <cstdint>
#include <functional>
#include <memory>

namespace tessaly {

class InitialFocus : public std::enable_shared_from_this<InitialFocus> {
public:
    // What the focus logic asks of the field and its window.
    class Host {
    public:
        virtual ~Host() = default;
        virtual bool hasWindow() const = 0;
        // The field (or the editor inside it) holds the window's focus.
        virtual bool isFieldFocused() const = 0;
        // The window's focused control as an opaque identity; 0 for none.
        virtual std::uintptr_t focusedResponder() const = 0;
        // Whether a control remembered earlier still exists.
        virtual bool responderExists(std::uintptr_t responder) const = 0;
        virtual void makeFieldFocused() = 0;
    };

    static constexpr int maximumAttempts = 3;

    // `schedule` runs a work item on a later turn of the main queue.
    static std::shared_ptr<InitialFocus> make(bool focusOnAppear, std::function<void(std::function<void()>)> schedule);

    bool isPending() const { return isPending_; }
    int attempts() const { return attempts_; }

    // The field moved into (or out of) a window.
    void fieldDidMoveToWindow(const std::shared_ptr<Host>& field);
    void attempt(const std::shared_ptr<Host>& field);

private:
    InitialFocus(bool focusOnAppear, std::function<void(std::function<void()>)> schedule)
        : schedule_(std::move(schedule)), isPending_(focusOnAppear) {}

    std::function<void(std::function<void()>)> schedule_;
    bool isPending_;
    int attempts_ = 0;
    std::uintptr_t displacedResponder_ = 0;
};

}  // namespace tessaly
