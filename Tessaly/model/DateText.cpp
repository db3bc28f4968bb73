/*
 * Formats a date as text through ICU's locale-aware date formatter.
 */
#include "Tessaly/model/DateText.hpp"

#include <memory>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tessaly {

std::string dateTimeText(Date date, const std::string& locale) {
    const icu::Locale chosen = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, chosen));
    // ICU gives null when it cannot make a formatter; the text is then empty.
    if (!format) return {};
    icu::UnicodeString text;
    // ICU counts in milliseconds since 1970: 1.5 seconds becomes 1500.
    format->format(date.unixSeconds() * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace tessaly
