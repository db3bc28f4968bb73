#include "Tessaly/ui/lists/RowSlug.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tessaly {

std::string rowSlug(std::string_view name, std::size_t position) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    // White space and line breaks at both ends, as the platform's trimming set counts them.
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end && u_isUWhiteSpace(text.char32At(start))) start = text.moveIndex32(start, 1);
    while (end > start && u_isUWhiteSpace(text.char32At(text.moveIndex32(end, -1)))) end = text.moveIndex32(end, -1);
    if (start == end) return std::to_string(position);
    icu::UnicodeString trimmed(text, start, end - start);
    trimmed.toLower(icu::Locale::getRoot());
    trimmed.findAndReplace(u" ", u"-");
    trimmed.findAndReplace(u"/", u"-");
    std::string slug;
    trimmed.toUTF8String(slug);
    return slug;
}

}  // namespace tessaly
