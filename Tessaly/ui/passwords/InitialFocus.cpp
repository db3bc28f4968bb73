/*
 * Runs a bounded focus request: entering a window records the control that held the focus, then
 * attempt() asks for it and schedules its own recheck. The request ends when the field has the
 * focus, the attempts are used up or the focus has moved elsewhere.
 */
#include "Tessaly/ui/passwords/InitialFocus.hpp"

namespace tessaly {

std::shared_ptr<InitialFocus> InitialFocus::make(bool focusOnAppear,
                                                 std::function<void(std::function<void()>)> schedule) {
    return std::shared_ptr<InitialFocus>(new InitialFocus(focusOnAppear, std::move(schedule)));
}

void InitialFocus::fieldDidMoveToWindow(const std::shared_ptr<Host>& field) {
    if (!isPending_ || !field || !field->hasWindow()) return;
    displacedResponder_ = field->focusedResponder();
    attempt(field);
}

void InitialFocus::attempt(const std::shared_ptr<Host>& field) {
    if (!isPending_ || !field) return;
    if (!field->hasWindow()) return;  // a later move into a window starts again
    if (field->isFieldFocused() || attempts_ >= maximumAttempts) {
        isPending_ = false;
        return;
    }
    // Someone else took the focus since the field arrived: it stays where the user put it.
    auto current = field->focusedResponder();
    // An equal address isn't enough, as a new control may reuse that of a destroyed one.
    bool sameAsRemembered = current == 0 ? displacedResponder_ == 0
                                         : current == displacedResponder_ && field->responderExists(current);
    if (!sameAsRemembered || (displacedResponder_ != 0 && !field->responderExists(displacedResponder_))) {
        isPending_ = false;
        return;
    }
    ++attempts_;
    field->makeFieldFocused();
    // A queued recheck keeps neither object alive, and does nothing once either is gone.
    std::weak_ptr<InitialFocus> weakSelf = weak_from_this();
    std::weak_ptr<Host> weakField = field;
    schedule_([weakSelf, weakField] {
        auto self = weakSelf.lock();
        auto host = weakField.lock();
        if (self && host) self->attempt(host);
    });
}

}  // namespace tessaly
