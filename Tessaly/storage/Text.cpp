/*
 * String helpers over UTF-8. Trimming walks code points but cuts the original bytes, while
 * canonical comparison and full lower-casing convert to ICU's UTF-16 strings and back. The
 * extension and ASCII helpers work on single bytes, which holds because no byte of a multi-byte
 * UTF-8 sequence is in the ASCII range.
 */
#include "Tessaly/storage/Text.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace tessaly::storage {

namespace {

bool isWhitespaceOrNewline(UChar32 c) {
    return u_isUWhiteSpace(c) || (c >= 0x09 && c <= 0x0D) || c == 0x85;
}

std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    // Falling back to the unchanged text turns the comparison into a bytewise one.
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString normalized =
        normalizer->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))), status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

}  // namespace

std::string trimmedWhitespace(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        // U8_NEXT gives a negative value for ill-formed bytes; trimming stops there and keeps
        // them.
        if (c < 0 || !isWhitespaceOrNewline(c)) break;
        start = next;
    }
    int32_t end = length;
    // Text of white space alone has start at length already, so this loop is skipped and the
    // result is empty.
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(s, start, previous, c);
        if (c < 0 || !isWhitespaceOrNewline(c)) break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

// Equal bytes skip normalization. U+00E9 equals "e" followed by U+0301, as NFC composes the pair.
bool canonicallyEqual(std::string_view a, std::string_view b) { return a == b || nfc(a) == nfc(b); }

std::string deletingPathExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    // ".env" stays whole, "a.tar.gz" gives "a.tar" and "a." gives "a".
    if (dot == std::string_view::npos || dot == 0) return std::string(name);
    return std::string(name.substr(0, dot));
}

std::string lowercasedASCII(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

std::string lowercased(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the user's language: "I" becomes "i" under
    // Turkish settings too.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace tessaly::storage
