/*
 * Finds links in note text and decides what each one opens. detect() converts the UTF-8 input to
 * UTF-16, splits it at white space and runs one shared ICU pattern over the words that could hold
 * an address. trimmedLength() then cuts sentence punctuation off each match. E-mail matches become
 * "mailto:" links directly, while the others must pass openableURL(), which can also be called
 * alone for a single address. A match it refuses yields no link.
 */
#include "Tessaly/ui/entry/NoteLinks.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>

#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/net/URL.hpp"

namespace tessaly::NoteLinks {

namespace {

// Compiled once, on the first call, and kept for the life of the process. If compilation fails the
// pointer stays null and detect() finds no links. The order of the four groups matters: detect()
// tells an e-mail match by group 4, so a new alternative with a capturing group must not shift
// that number.
const icu::RegexPattern* pattern() {
    static const std::unique_ptr<icu::RegexPattern> compiled = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError;
        auto source = icu::UnicodeString::fromUTF8(
            "(\\b[A-Za-z][A-Za-z0-9+.\\-]*://[^\\s<>\"]+)"
            "|(\\bmailto:[^\\s<>\"]+)"
            "|(\\bwww\\.[^\\s<>\"]+)"
            "|([A-Za-z0-9._%+\\-]+@[A-Za-z0-9\\-]+(?:\\.[A-Za-z0-9\\-]+)+)");
        std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(source, 0, parseError, status));
        if (U_FAILURE(status)) p.reset();
        return p;
    }();
    return compiled.get();
}

// Sentence punctuation after an address belongs to the sentence; a closing bracket only
// when the address did not open it.
int trimmedLength(const icu::UnicodeString& text, int start, int length) {
    while (length > 0) {
        const char16_t last = text.charAt(start + length - 1);
        if (last == u'.' || last == u',' || last == u';' || last == u':' || last == u'!' || last == u'?' ||
            last == u'\'' || last == u'"') {
            --length;
            continue;
        }
        if (last == u')' || last == u']' || last == u'}') {
            const char16_t open = last == u')' ? u'(' : last == u']' ? u'[' : u'{';
            int opens = 0, closes = 0;
            for (int i = start; i < start + length; ++i) {
                if (text.charAt(i) == open) ++opens;
                if (text.charAt(i) == last) ++closes;
            }
            if (closes > opens) {
                --length;
                continue;
            }
        }
        break;
    }
    return length;
}

}  // namespace

std::optional<std::string> openableURL(std::string_view raw) {
    std::string text(unicode::trimmed(raw));
    if (text.empty()) return std::nullopt;
    if (text.find(' ') != std::string::npos || text.find('\n') != std::string::npos) return std::nullopt;
    auto parsed = URL::parse(text);
    if (!parsed) return std::nullopt;
    if (!parsed->scheme || text.find("://") == std::string::npos) {
        // "mailto:" has no "//"; anything else without "://" is a bare name.
        if (parsed->lowercasedScheme() == "mailto") return parsed->path.find('@') != std::string::npos
                                                               ? std::optional<std::string>(text)
                                                               : std::nullopt;
        text = "https://" + text;
        parsed = URL::parse(text);
        if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
        return text;
    }
    auto scheme = parsed->lowercasedScheme();
    if ((scheme == "http" || scheme == "https") && parsed->host && !parsed->host->empty()) return text;
    return std::nullopt;
}

std::vector<Link> detect(std::string_view utf8) {
    std::vector<Link> links;
    const icu::RegexPattern* compiled = pattern();
    if (!compiled || utf8.empty()) return links;
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to this string and does not copy it, so the text must stay unchanged and
    // outlive the matcher.
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(text, status));
    if (U_FAILURE(status)) return links;
    // No address holds white space, and each holds "://", "mailto:", "www." or "@": the
    // matcher runs only over the words that could be one (most of long notes are not),
    // seeing past their ends as it would over the whole text.
    matcher->useTransparentBounds(true);
    matcher->useAnchoringBounds(false);
    auto isSpace = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f'; };
    const int32_t size = text.length();
    int32_t wordStart = 0;
    while (wordStart < size) {
        while (wordStart < size && isSpace(text.charAt(wordStart))) ++wordStart;
        int32_t wordEnd = wordStart;
        bool candidate = false;
        for (; wordEnd < size; ++wordEnd) {
            const char16_t c = text.charAt(wordEnd);
            if (isSpace(c)) break;
            candidate = candidate || c == u':' || c == u'@';
        }
        if (!candidate && wordEnd > wordStart)
            candidate = text.indexOf(u"www.", 4, wordStart, wordEnd - wordStart) >= 0;
        if (candidate) {
            matcher->region(wordStart, wordEnd, status);
            while (U_SUCCESS(status) && matcher->find(status) && U_SUCCESS(status)) {
                const int start = matcher->start(status);
                int length = matcher->end(status) - start;
                length = trimmedLength(text, start, length);
                if (length <= 0) continue;
                std::string found;
                text.tempSubString(start, length).toUTF8String(found);
                std::optional<std::string> url;
                // Group 4 has a start only when the bare e-mail alternative matched. The prefix
                // goes into the URL alone; start and length still cover the text as written.
                if (matcher->start(4, status) >= 0) {
                    url = "mailto:" + found;
                } else {
                    url = openableURL(found);
                }
                if (!url) continue;
                links.push_back({start, length, *url});
            }
            if (U_FAILURE(status)) return links;
        }
        wordStart = wordEnd;
    }
    return links;
}

}  // namespace tessaly::NoteLinks
