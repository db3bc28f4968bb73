#pragma once

// Text operations with the platform's Unicode rules (through ICU): canonical
// equivalence, case and diacritic folding, white space, letters and grapheme clusters.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly::unicode {

bool isValidUTF8(std::string_view text) noexcept;

// Canonical composition (NFC). Invalid UTF-8 sequences become U+FFFD.
std::string nfc(std::string_view text);
// Whether two texts are canonically equivalent (é precomposed equals e + combining acute).
bool canonicallyEqual(std::string_view a, std::string_view b);

// Orders texts by the Unicode scalars of their canonical composition, so canonically
// equivalent keys are one key.
struct CanonicalLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

// Unicode lower- and upper-casing without a locale.
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);
// Full case folding, then NFC: the form for case-insensitive comparison.
std::string caseFolded(std::string_view text);
// The same for a secret: every intermediate form is zeroed before it is released.
SecureString caseFoldedSecret(std::string_view text);
// Case- and diacritic-insensitive folding under a locale ("" or none for the process
// locale), followed by lower-casing; the result is NFC.
std::string searchFolded(std::string_view text, const char* locale = nullptr);
// Whether searchFolded of ASCII text under the locale is plain ASCII lower-casing (all but
// the Turkic locales); callers that fold many texts ask once and skip ICU for ASCII.
bool searchFoldsASCIIByLowercasing(const char* locale = nullptr);
// searchFolded appended to `out`, ASCII lower-cased in place when `asciiLowercases` (the
// answer of searchFoldsASCIIByLowercasing for the same locale).
void appendSearchFolded(std::string& out, std::string_view text, const char* locale, bool asciiLowercases);

// Orders two texts as the user's locale sorts them, ignoring letter case (accents still
// count): negative, zero or positive. "" or none means the process locale.
int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b, const char* locale = nullptr);
// As above, with runs of digits compared by their value ("Item 9" before "Item 10").
int localizedStandardCompare(std::string_view a, std::string_view b, const char* locale = nullptr);
// For sorting many texts that way: keys whose plain byte order is localizedStandardCompare's,
// packed in one buffer (a key per text would be an allocation per text).
struct SortKeys {
    std::string bytes;
    std::vector<std::size_t> ends;
    std::string_view operator[](std::size_t i) const noexcept {
        const std::size_t start = i == 0 ? 0 : ends[i - 1];
        return std::string_view(bytes).substr(start, ends[i] - start);
    }
};
SortKeys localizedStandardSortKeys(const std::vector<std::string_view>& texts, const char* locale = nullptr);
// The same for localizedCaseInsensitiveCompare's order.
SortKeys localizedCaseInsensitiveSortKeys(const std::vector<std::string_view>& texts, const char* locale = nullptr);

// White space and line breaks (the Unicode White_Space property).
bool isWhitespace(char32_t c) noexcept;
// General categories L* and N*.
bool isLetterOrNumber(char32_t c) noexcept;
// Characters that extend the preceding grapheme cluster.
bool isGraphemeExtender(char32_t c) noexcept;

// Drops white space and line breaks from both ends.
std::string_view trimmed(std::string_view text);

// The scalar that starts at the byte offset, and the offset just after it.
std::pair<char32_t, std::size_t> scalarAt(std::string_view text, std::size_t offset);
// The scalar that ends at the byte offset.
char32_t scalarBefore(std::string_view text, std::size_t offset);

// Byte offsets of the ends of the first `limit` grapheme clusters.
std::vector<std::size_t> graphemeEnds(std::string_view text, std::size_t limit);

// The first occurrence of `needle` at or after `from`, letter case ignored
// (simple case folding, no other folding); the byte range within `haystack`.
std::optional<std::pair<std::size_t, std::size_t>> findIgnoringCase(
    std::string_view haystack, std::string_view needle, std::size_t from = 0);

// Whether `text` starts with `prefix` as whole characters (a combining mark after the
// prefix makes it a different character).
bool hasCharacterPrefix(std::string_view text, std::string_view prefix);

}  // namespace tessaly::unicode
