#pragma once

#include <optional>
#include <string>

#include "Tessaly/autotype/AutoTypeSequence.hpp"
#include "Tessaly/platform/Error.hpp"

namespace tessaly {

enum class AutoTypeFailureCode {
    invalidSequence,
    missingField,
    shortcutUnavailable,
    disabled,
    nothingToType,
    noTargetApplication,
    targetChanged,
    targetQuit,
    secureInputEnabled,
    // A protected value or one-time-code secret could not be opened: typing the rest
    // would submit a login without its password.
    valueUnavailable,
    // A keystroke could not be posted.
    postingFailed,
    // A character of the text that no key of this keyboard can type, found before typing.
    characterUnavailable,
};

// Every reason an Auto-Type stops that the user is told about. what() is the message.
class AutoTypeFailure : public TypedError<AutoTypeFailureCode> {
public:
    using Code = AutoTypeFailureCode;

    static AutoTypeFailure invalidSequence(AutoTypeSequenceError error);
    static AutoTypeFailure missingField(std::string name);
    static AutoTypeFailure shortcutUnavailable(std::string character);
    static AutoTypeFailure disabled() { return AutoTypeFailure(Code::disabled); }
    static AutoTypeFailure nothingToType() { return AutoTypeFailure(Code::nothingToType); }
    static AutoTypeFailure noTargetApplication() { return AutoTypeFailure(Code::noTargetApplication); }
    static AutoTypeFailure targetChanged() { return AutoTypeFailure(Code::targetChanged); }
    static AutoTypeFailure targetQuit() { return AutoTypeFailure(Code::targetQuit); }
    static AutoTypeFailure secureInputEnabled() { return AutoTypeFailure(Code::secureInputEnabled); }
    static AutoTypeFailure valueUnavailable() { return AutoTypeFailure(Code::valueUnavailable); }
    static AutoTypeFailure postingFailed() { return AutoTypeFailure(Code::postingFailed); }
    static AutoTypeFailure characterUnavailable(std::string character) {
        return AutoTypeFailure(Code::characterUnavailable, std::move(character));
    }

    std::string title() const;
    std::string message() const { return what(); }
    // The text a case carries: the field name or the character.
    const std::string& text() const noexcept { return text_; }
    const std::optional<AutoTypeSequenceError>& sequenceError() const noexcept { return sequenceError_; }

    bool operator==(const AutoTypeFailure& other) const;

    // Shared with the entry action's help.
    static const std::string& disabledMessage();

private:
    explicit AutoTypeFailure(Code code, std::string text = {}, std::optional<AutoTypeSequenceError> error = {});
    static std::string messageFor(Code code, const std::string& text, const std::optional<AutoTypeSequenceError>& error);

    std::string text_;
    std::optional<AutoTypeSequenceError> sequenceError_;
};

}  // namespace tessaly
