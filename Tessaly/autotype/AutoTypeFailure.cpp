/*
 * Builds the failures of Auto-Type and the texts shown for them. A factory passes a code, with a
 * text or parse error where the case needs one, to the constructor, which composes the full
 * message at once and gives it to the base class. title() is worked out from the code on demand
 * and gives a short heading, so several codes can share one.
 */
#include "Tessaly/autotype/AutoTypeFailure.hpp"

namespace tessaly {

// The base class is initialized before the members, so messageFor reads text and error before they
// are moved from. messageFor is static because no member exists yet at that point.
AutoTypeFailure::AutoTypeFailure(Code code, std::string text, std::optional<AutoTypeSequenceError> error)
    : TypedError(code, messageFor(code, text, error)), text_(std::move(text)), sequenceError_(std::move(error)) {}

AutoTypeFailure AutoTypeFailure::invalidSequence(AutoTypeSequenceError error) {
    return AutoTypeFailure(Code::invalidSequence, {}, std::move(error));
}

AutoTypeFailure AutoTypeFailure::missingField(std::string name) {
    return AutoTypeFailure(Code::missingField, std::move(name));
}

AutoTypeFailure AutoTypeFailure::shortcutUnavailable(std::string character) {
    return AutoTypeFailure(Code::shortcutUnavailable, std::move(character));
}

// The message isn't compared, since it is derived from these three values.
bool AutoTypeFailure::operator==(const AutoTypeFailure& other) const {
    return code() == other.code() && text_ == other.text_ && sequenceError_ == other.sequenceError_;
}

const std::string& AutoTypeFailure::disabledMessage() {
    static const std::string message = "Auto-Type is turned off for this entry or one of its groups.";
    return message;
}

// There is no default case, so a compiler can warn when a new code lacks a title. The final return
// only serves values outside the enumeration.
std::string AutoTypeFailure::title() const {
    switch (code()) {
        case Code::invalidSequence:
        case Code::missingField:
            return "Invalid Auto-Type Sequence";
        case Code::disabled:
            return "Auto-Type Is Off";
        case Code::nothingToType:
            return "Nothing to Auto-Type";
        case Code::noTargetApplication:
            return "No App to Type Into";
        case Code::secureInputEnabled:
            return "Secure Keyboard Entry Is On";
        // These share one heading, so the message has to tell them apart.
        case Code::shortcutUnavailable:
        case Code::targetChanged:
        case Code::targetQuit:
        case Code::valueUnavailable:
        case Code::postingFailed:
        case Code::characterUnavailable:
            return "Auto-Type Stopped";
    }
    return {};
}

std::string AutoTypeFailure::messageFor(Code code, const std::string& text,
                                        const std::optional<AutoTypeSequenceError>& error) {
    switch (code) {
        case Code::invalidSequence:
            // The invalidSequence factory always supplies the error; the empty string covers a
            // call without one.
            return error ? error->message() : std::string();
        // text is the field name as given: PIN yields This entry has no field named “PIN”. Nothing
        // was typed.
        case Code::missingField:
            return "This entry has no field named \u201C" + text + "\u201D. Nothing was typed.";
        case Code::shortcutUnavailable:
            return "The current keyboard layout has no key for \u201C" + text +
                   "\u201D, so it can't be pressed with a modifier. Nothing was typed.";
        case Code::disabled:
            return disabledMessage();
        case Code::nothingToType:
            return "This entry's Auto-Type sequence has nothing to type.";
        case Code::noTargetApplication:
            return "Switch to the app you want to type into, then come back to Calvento and choose Perform "
                   "Auto-Type.";
        // Speaks of stopping and, unlike many of the others, does not claim that nothing was
        // typed; the same goes for postingFailed. Keep that difference when rewording.
        case Code::targetChanged:
            return "Another app came to the front, so Calvento stopped typing.";
        case Code::targetQuit:
            return "The app you wanted to type into has quit. Nothing was typed.";
        case Code::secureInputEnabled:
            // On X11 a keyboard grab held by another program plays this part.
            return "Another app has grabbed the keyboard, which blocks typed input. Nothing was typed. Close its "
                   "open menu or turn its secure keyboard off (in xterm: Ctrl+left click ▸ Secure Keyboard) "
                   "and try again.";
        case Code::valueUnavailable:
            return "Nothing was typed.";
        case Code::postingFailed:
            return "Calvento couldn't send a keystroke, so it stopped typing.";
        case Code::characterUnavailable:
            return "Calvento can't type \u201C" + text + "\u201D with this keyboard. Nothing was typed.";
    }
    return {};
}

}  // namespace tessaly
