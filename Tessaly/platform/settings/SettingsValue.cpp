#include "Tessaly/platform/settings/SettingsValue.hpp"

#include <cctype>

namespace tessaly {

// Only the first character after the skipped ones counts: "007" is true through its 7, "-0" runs
// out of text and is false, and "on" is false.
bool textBoolValue(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
        while (i < text.size() && text[i] == '0') ++i;
    } else {
        while (i < text.size() && text[i] == '0') ++i;
    }
    if (i >= text.size()) return false;
    char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

bool SettingsValue::boolValue() const noexcept {
    if (auto b = boolean()) return *b;
    if (auto i = integer()) return *i != 0;
    // NaN compares unequal to zero, so it reads as true.
    if (auto r = real()) return *r != 0;
    if (auto t = text()) return textBoolValue(*t);
    return false;
}

}  // namespace tessaly
