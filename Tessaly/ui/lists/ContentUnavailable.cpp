/*
 * Turns a description key into text: without a translator the key itself serves, and an argument
 * is dropped when the text has no "%@".
 */
#include "Tessaly/ui/lists/ContentUnavailable.hpp"

namespace tessaly {

std::string ContentUnavailable::description(const std::function<std::string(std::string_view)>& translate) const {
    std::string text = translate ? translate(descriptionKey) : std::string(descriptionKey);
    if (argument) {
        const auto at = text.find("%@");
        if (at != std::string::npos) text.replace(at, 2, *argument);
    }
    return text;
}

}  // namespace tessaly
