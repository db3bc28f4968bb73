/*
 * Unicode operations on UTF-8 text, built on ICU: validation, canonical comparison, case mapping,
 * collation, search folding and walking by scalar or grapheme. Where ICU works on UTF-16, text is
 * converted, processed and converted back, and several functions give ASCII a shorter path with
 * the same result. Collated comparison and sort keys go through one helper, so they share the same
 * strength and number handling. Offsets taken and returned are UTF-8 byte offsets.
 */
#include "Tessaly/model/UnicodeText.hpp"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unorm2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>
#include <unicode/unistr.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace tessaly::unicode {

namespace {

// ICU owns the returned instance and shares it, so callers get a reference and must not delete it.
const icu::Normalizer2& nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || n == nullptr) throw std::runtime_error("ICU NFC unavailable");
    return *n;
}

const icu::Normalizer2& nfdNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || n == nullptr) throw std::runtime_error("ICU NFD unavailable");
    return *n;
}

// Ill-formed bytes become U+FFFD here, so a round trip through UTF-16 changes broken text.
icu::UnicodeString fromUTF8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool isASCII(std::string_view text) noexcept {
    // The loop variable must be unsigned: where char is signed, bytes from 0x80 up would be
    // negative and pass the test.
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

icu::UnicodeString normalized(const icu::Normalizer2& normalizer, const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = normalizer.normalize(text, status);
    // A failed normalization leaves the text as it was instead of throwing.
    if (U_FAILURE(status)) return text;
    return out;
}

// Already-composed texts (almost every real key) compare without copying.
bool isNFC(std::string_view text) {
    if (isASCII(text)) return true;
    UErrorCode status = U_ZERO_ERROR;
    bool result = nfcNormalizer().isNormalized(fromUTF8(text), status);
    // The conversion has already replaced broken bytes by U+FFFD, which is itself normalized.
    // Without the validity test, broken text would count as NFC and nfc would return its bytes
    // unrepaired.
    return U_SUCCESS(status) && result && isValidUTF8(text);
}

}  // namespace

bool isValidUTF8(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    // The indexes below are 32-bit, so longer text is reported as invalid without being scanned.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // Moves i past the sequence and sets c negative when it is ill-formed, which includes
        // overlong forms and encoded surrogates.
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string nfc(std::string_view text) {
    if (isNFC(text)) return std::string(text);
    return toUTF8(normalized(nfcNormalizer(), fromUTF8(text)));
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // ASCII normalizes to itself, so two different ASCII texts cannot be equal. If just one is
    // ASCII they still can: "K" equals the Kelvin sign U+212A.
    if (isASCII(a) && isASCII(b)) return false;
    return nfc(a) == nfc(b);
}

// Two texts are equivalent in this order exactly when canonicallyEqual holds, since both rest on
// the NFC form. Containers keyed by it therefore treat a composed and a decomposed "é" as one key.
bool CanonicalLess::operator()(std::string_view a, std::string_view b) const {
    if (isNFC(a) && isNFC(b)) return a < b;  // UTF-8 byte order is scalar order
    return nfc(a) < nfc(b);
}

std::string lowercased(std::string_view text) {
    if (isASCII(text)) {
        std::string out(text);
        for (auto& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    icu::UnicodeString u = fromUTF8(text);
    // The root locale keeps the result independent of the user's language: "I" becomes "i" even on
    // a Turkish system.
    u.toLower(icu::Locale::getRoot());
    return toUTF8(u);
}

// The result can be longer than the input: "ß" becomes "SS".
std::string uppercased(std::string_view text) {
    icu::UnicodeString u = fromUTF8(text);
    u.toUpper(icu::Locale::getRoot());
    return toUTF8(u);
}

SecureString caseFoldedSecret(std::string_view text) {
    // Case folding maps no ASCII letter outside ASCII, so ASCII text folds by lower-casing.
    if (isASCII(text)) {
        SecureString out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    // The limit keeps three times the length plus one within the 32-bit capacity passed to ICU for
    // folding.
    if (text.size() > static_cast<std::size_t>(INT32_MAX / 3)) throw std::length_error("text too long to fold");
    // Each step writes into a zeroing buffer of the size it can need at most (a UTF-16
    // unit per UTF-8 byte; folding and composition grow a text at most threefold), so
    // ICU never grows a buffer of its own that would keep a copy.
    using Units = std::vector<UChar, ZeroingAllocator<UChar>>;
    const auto length = static_cast<int32_t>(text.size());
    UErrorCode status = U_ZERO_ERROR;
    Units utf16(static_cast<std::size_t>(length) + 1);
    int32_t utf16Length = 0;
    u_strFromUTF8WithSub(utf16.data(), length + 1, &utf16Length, text.data(), length, 0xFFFD, nullptr, &status);
    Units folded(3 * static_cast<std::size_t>(utf16Length) + 1);
    const int32_t foldedLength = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), utf16.data(),
                                               utf16Length, U_FOLD_CASE_DEFAULT, &status);
    const UNormalizer2* composition = unorm2_getNFCInstance(&status);
    // ICU calls return at once when the status already holds a failure, so this one check covers
    // the conversion, the folding and the normalizer lookup.
    if (U_FAILURE(status)) throw std::runtime_error("ICU case folding failed");
    const UChar* result = folded.data();
    int32_t resultLength = foldedLength;
    Units composed;
    // The quick check may also answer "maybe"; that is treated like "no", so a needed composition
    // is not skipped.
    if (unorm2_quickCheck(composition, folded.data(), foldedLength, &status) != UNORM_YES) {
        composed.resize(3 * static_cast<std::size_t>(foldedLength) + 1);
        resultLength = unorm2_normalize(composition, folded.data(), foldedLength, composed.data(),
                                        static_cast<int32_t>(composed.size()), &status);
        result = composed.data();
    }
    if (U_FAILURE(status)) throw std::runtime_error("ICU case folding failed");
    // At most three UTF-8 bytes per UTF-16 unit.
    SecureString out(3 * static_cast<std::size_t>(resultLength), '\0');
    int32_t utf8Length = 0;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &utf8Length, result, resultLength, 0xFFFD,
                       nullptr, &status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU case folding failed");
    // Cuts the worst-case buffer down to the bytes really written.
    out.resize(static_cast<std::size_t>(utf8Length));
    return out;
}

// The result is an ordinary string that is not zeroed on release, so secrets need caseFoldedSecret
// itself.
std::string caseFolded(std::string_view text) { return std::string(caseFoldedSecret(text)); }

namespace {

// Secondary strength: base letters and accents decide, case does not. Numeric: digit runs
// compare by their value ("Item 9" before "Item 10").
// Runs `use` with the collator for the locale: the process locale's is made once per thread.
template <class Use>
auto withCollator(const char* locale, bool numeric, Use use) {
    const bool processLocale = locale == nullptr || *locale == '\0';
    auto make = [&] {
        UErrorCode status = U_ZERO_ERROR;
        // The default locale is read when the collator is made, so a thread that already has a
        // cached one does not notice a later change.
        icu::Locale loc = processLocale ? icu::Locale::getDefault() : icu::Locale(locale);
        // The C/POSIX locale states no preference; its tailoring would sort by code point.
        if (std::strcmp(loc.getName(), "en_US_POSIX") == 0) loc = icu::Locale::getRoot();
        std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(loc, status));
        if (U_FAILURE(status) || !collator) throw std::runtime_error("ICU collator unavailable");
        collator->setStrength(icu::Collator::SECONDARY);
        if (numeric) collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        return collator;
    };
    // Making a collator is costly and one is not safe to share between threads.
    thread_local std::unique_ptr<icu::Collator> cached[2];
    std::unique_ptr<icu::Collator> own;
    icu::Collator* collator;
    if (processLocale) {
        // Slot 0 is plain and slot 1 numeric. The cache belongs to one instantiation of this
        // template, so comparing and key building each hold their own collators on a thread.
        auto& slot = cached[numeric ? 1 : 0];
        if (!slot) slot = make();
        collator = slot.get();
    } else {
        own = make();
        collator = own.get();
    }
    // A collator made for a named locale is destroyed on return, so `use` must not keep the
    // reference.
    return use(*collator);
}

// Only the sign of the result has meaning. Zero does not mean identical text: "item" and "ITEM"
// give zero, so a caller that needs a fixed order must break ties itself.
int collatedCompare(std::string_view a, std::string_view b, const char* locale, bool numeric) {
    return withCollator(locale, numeric, [&](icu::Collator& collator) {
        UErrorCode status = U_ZERO_ERROR;
        auto result = collator.compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                           icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
        // If ICU fails, plain byte order still gives an answer.
        if (U_FAILURE(status)) return a.compare(b);
        return static_cast<int>(result);
    });
}

}  // namespace

// Digits compare one by one here, so "Item 10" comes before "Item 9".
int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b, const char* locale) {
    return collatedCompare(a, b, locale, false);
}

int localizedStandardCompare(std::string_view a, std::string_view b, const char* locale) {
    return collatedCompare(a, b, locale, true);
}

namespace {

// Packs the keys of all texts into one byte string. Key i runs from the previous end, or 0 for the
// first, up to ends[i]: keys of 5 and 7 bytes give ends 5 and 12. Comparing two keys byte by byte
// gives the collator's order without running it again.
SortKeys collatedSortKeys(const std::vector<std::string_view>& texts, const char* locale, bool numeric) {
    return withCollator(locale, numeric, [&](icu::Collator& collator) {
        SortKeys keys;
        keys.ends.reserve(texts.size());
        keys.bytes.reserve(texts.size() * 24);
        // One conversion buffer for every text, instead of a string made and freed per text.
        std::vector<UChar> utf16(64);
        std::vector<std::uint8_t> buffer(64);
        for (auto text : texts) {
            // Reset for each text, so one failure does not make ICU skip the texts after it.
            UErrorCode status = U_ZERO_ERROR;
            int32_t units = 0;
            u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &units, text.data(),
                                 static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
            // On overflow ICU still reports the length needed: 100 ASCII letters against 64 units
            // give 100. The second call fills the buffer exactly; the missing terminator is just a
            // warning, not a failure.
            if (status == U_BUFFER_OVERFLOW_ERROR) {
                utf16.resize(static_cast<std::size_t>(units));
                status = U_ZERO_ERROR;
                u_strFromUTF8WithSub(utf16.data(), units, &units, text.data(), static_cast<int32_t>(text.size()),
                                     0xFFFD, nullptr, &status);
            }
            // A text that cannot be converted gets the key of an empty text.
            if (U_FAILURE(status)) units = 0;
            auto length = collator.getSortKey(utf16.data(), units, buffer.data(), static_cast<int32_t>(buffer.size()));
            // A return value above the buffer size means the key was cut short, so it is made
            // again at the reported length.
            if (length > static_cast<int32_t>(buffer.size())) {
                buffer.resize(static_cast<std::size_t>(length));
                length = collator.getSortKey(utf16.data(), units, buffer.data(), length);
            }
            // The key ends with a zero byte that adds nothing to its order.
            if (length > 0) keys.bytes.append(reinterpret_cast<const char*>(buffer.data()), length - 1);
            // Added even when no bytes were appended, so ends[i] keeps belonging to texts[i].
            keys.ends.push_back(keys.bytes.size());
        }
        return keys;
    });
}

}  // namespace

SortKeys localizedStandardSortKeys(const std::vector<std::string_view>& texts, const char* locale) {
    return collatedSortKeys(texts, locale, true);
}

SortKeys localizedCaseInsensitiveSortKeys(const std::vector<std::string_view>& texts, const char* locale) {
    return collatedSortKeys(texts, locale, false);
}

namespace {
icu::Locale searchLocale(const char* locale) {
    return (locale == nullptr || *locale == '\0') ? icu::Locale::getDefault() : icu::Locale(locale);
}
// In these languages "I" lower-cases to the dotless "ı", so ASCII text may fold to something
// outside ASCII.
bool isTurkic(const icu::Locale& loc) {
    std::string_view language = loc.getLanguage();
    return language == "tr" || language == "az";
}
}  // namespace

// Lets a caller ask once for a locale and pass the answer to appendSearchFolded for many texts.
// The answer holds only for that same locale.
bool searchFoldsASCIIByLowercasing(const char* locale) { return !isTurkic(searchLocale(locale)); }

// Appends the same folding as searchFolded and leaves what `out` already holds untouched.
void appendSearchFolded(std::string& out, std::string_view text, const char* locale, bool asciiLowercases) {
    if (asciiLowercases) {
        // One pass copies, lower-cases and notices any byte outside ASCII, which undoes it.
        const std::size_t start = out.size();
        out.resize(start + text.size());
        char* to = out.data() + start;
        unsigned char seen = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            seen |= c;
            to[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        }
        // OR-ing the bytes keeps the top bit of any of them, so a value below 0x80 proves the
        // whole text was ASCII.
        if (seen < 0x80) return;
        out.resize(start);
    }
    out += searchFolded(text, locale);
}

// Lower-cases, folds, decomposes, drops the accents and composes again, so "É" and "e" both become
// "e" and "Straße" becomes "strasse". Query and searched text must be folded for the same locale
// to match.
std::string searchFolded(std::string_view text, const char* locale) {
    icu::Locale loc = searchLocale(locale);
    bool turkic = isTurkic(loc);
    // ASCII has no diacritics and, outside the Turkic dotted and dotless i, lower-cases alone.
    if (!turkic && isASCII(text)) return lowercased(text);

    icu::UnicodeString u = fromUTF8(text);
    u.toLower(loc);
    u.foldCase(turkic ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT);
    icu::UnicodeString decomposed = normalized(nfdNormalizer(), u);
    icu::UnicodeString stripped;
    for (int32_t i = 0; i < decomposed.length();) {
        UChar32 c = decomposed.char32At(i);
        // Only non-spacing marks go; spacing marks, which carry vowels in some scripts, stay.
        if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
        i += U16_LENGTH(c);
    }
    stripped.toLower(loc);
    // Composing joins what decomposition split without being an accent, such as Hangul syllables.
    return toUTF8(normalized(nfcNormalizer(), stripped));
}

// Follows the Unicode White_Space property, so the no-break space U+00A0 counts too.
bool isWhitespace(char32_t c) noexcept { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// Numbers include forms such as "½" and Roman numeral signs, not just decimal digits; combining
// marks count as neither.
bool isLetterOrNumber(char32_t c) noexcept {
    auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool isGraphemeExtender(char32_t c) noexcept {
    auto kind = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK);
    return kind == U_GCB_EXTEND || kind == U_GCB_ZWJ || kind == U_GCB_SPACING_MARK;
}

// The offset must be below the text's size, as the first byte is read unchecked. A broken sequence
// gives U+FFFD and still moves on by at least one byte, so loops over the text end.
std::pair<char32_t, std::size_t> scalarAt(std::string_view text, std::size_t offset) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    int32_t i = static_cast<int32_t>(offset);
    UChar32 c;
    U8_NEXT(s, i, static_cast<int32_t>(text.size()), c);
    if (c < 0) c = 0xFFFD;
    return {static_cast<char32_t>(c), static_cast<std::size_t>(i)};
}

// The offset must be above 0, because the byte before it is read unchecked.
char32_t scalarBefore(std::string_view text, std::size_t offset) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    int32_t i = static_cast<int32_t>(offset);
    UChar32 c;
    U8_PREV(s, 0, i, c);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// Returns a view into the caller's text, which must outlive it. Broken bytes are not whitespace,
// so they stop the trimming at either end.
std::string_view trimmed(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto [c, next] = scalarAt(text, start);
        if (!isWhitespace(c)) break;
        start = next;
    }
    std::size_t end = text.size();
    while (end > start) {
        std::size_t before = end;
        const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
        int32_t i = static_cast<int32_t>(end);
        UChar32 c;
        // Bounded by start, so the backward scan cannot enter the part already trimmed. Text of
        // only whitespace ends with end equal to start, an empty view.
        U8_PREV(s, static_cast<int32_t>(start), i, c);
        if (c < 0 || !isWhitespace(static_cast<char32_t>(c))) break;
        end = static_cast<std::size_t>(i);
        if (end == before) break;
    }
    return text.substr(start, end - start);
}

// Byte offsets where the first `limit` user-visible characters end: "e" with U+0301, then "x",
// gives 3 and 4. Empty text, a limit of 0 or an ICU setup failure gives an empty list.
std::vector<std::size_t> graphemeEnds(std::string_view text, std::size_t limit) {
    std::vector<std::size_t> ends;
    if (text.empty() || limit == 0) return ends;
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    // The UText refers to the caller's bytes without copying them. The iterator is declared after
    // this guard, so it is destroyed first.
    std::unique_ptr<UText, decltype(&utext_close)> guard(ut, &utext_close);
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) return ends;
    it->setText(ut, status);
    if (U_FAILURE(status)) return ends;
    it->first();
    for (int32_t b = it->next(); b != icu::BreakIterator::DONE && ends.size() < limit; b = it->next()) {
        ends.push_back(static_cast<std::size_t>(b));  // UTF-8 UText indexes are byte offsets
    }
    return ends;
}

// Returns the start and end byte offsets of the first match at or after `from`, which must lie on
// a scalar boundary. The match can differ in length from the needle: "k" finds the three-byte
// Kelvin sign. Folding is one scalar to one, so "ss" does not find "ß".
std::optional<std::pair<std::size_t, std::size_t>> findIgnoringCase(std::string_view haystack,
                                                                   std::string_view needle,
                                                                   std::size_t from) {
    std::vector<UChar32> folded;
    for (std::size_t i = 0; i < needle.size();) {
        auto [c, next] = scalarAt(needle, i);
        folded.push_back(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
        i = next;
    }
    // An empty needle matches at once with zero length, even at the end of the text.
    if (folded.empty()) return std::pair{from, from};
    for (std::size_t start = from; start < haystack.size();) {
        std::size_t pos = start;
        std::size_t matched = 0;
        std::size_t firstNext = 0;
        while (matched < folded.size() && pos < haystack.size()) {
            auto [c, next] = scalarAt(haystack, pos);
            if (matched == 0) firstNext = next;
            if (u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT) != folded[matched]) break;
            ++matched;
            pos = next;
        }
        if (matched == folded.size()) return std::pair{start, pos};
        // Restarts one scalar after the failed start, not at the mismatch: "aab" in "aaab" fails
        // at 0 and is found at 1.
        start = matched == 0 ? scalarAt(haystack, start).second : firstNext;
    }
    return std::nullopt;
}

bool hasCharacterPrefix(std::string_view text, std::string_view prefix) {
    if (text.substr(0, prefix.size()) != prefix) return false;
    if (text.size() == prefix.size()) return true;
    // The bytes match, but a following mark would belong to the prefix's last character: "e" is
    // not a prefix of "e" with U+0301.
    return !isGraphemeExtender(scalarAt(text, prefix.size()).first);
}

}  // namespace tessaly::unicode
