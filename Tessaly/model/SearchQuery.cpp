/*
 * Parses typed search text into folded terms and tests them against entry text folded the same
 * way. The constructor cuts the input at double quotes: text outside them gives one substring term
 * per word, and each closed pair gives one whole-word phrase. Entry fields and tags are joined
 * into one string that matches then scans term by term. Tag normalisation shares the splitting
 * helper but keeps the spelling of the tags.
 */
#include "Tessaly/model/SearchQuery.hpp"

#include <set>

#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly {

namespace {

// Pieces of the text between characters for which `isSeparator` holds, empty ones dropped.
template <class Separator>
std::vector<std::string_view> splitScalars(std::string_view text, Separator isSeparator) {
    // The pieces are views into the text and are valid only as long as it lives.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        auto [c, next] = unicode::scalarAt(text, i);
        if (isSeparator(c)) {
            // Neighbouring separators leave i equal to start, which is how empty pieces are
            // dropped.
            if (i > start) pieces.push_back(text.substr(start, i - start));
            start = next;
        }
        i = next;
    }
    if (start < text.size()) pieces.push_back(text.substr(start));
    return pieces;
}

std::vector<std::string_view> words(std::string_view folded) {
    return splitScalars(folded, [](char32_t c) { return unicode::isWhitespace(c); });
}

void appendWords(std::string_view run, const char* locale, std::vector<SearchQuery::Term>& terms) {
    // The folded string must stay in a local: words returns views into it, and each is copied into
    // its term before the string goes.
    std::string folded = SearchQuery::fold(run, locale);
    for (auto word : words(folded)) terms.push_back(SearchQuery::Term::substring(std::string(word)));
}

bool isBoundaryBefore(std::string_view text, std::size_t offset) {
    return offset == 0 || !unicode::isLetterOrNumber(unicode::scalarBefore(text, offset));
}

bool isBoundaryAfter(std::string_view text, std::size_t offset) {
    if (offset >= text.size()) return true;
    char32_t next = unicode::scalarAt(text, offset).first;
    // A combining mark after the phrase belongs to its last character.
    return !unicode::isLetterOrNumber(next) && !unicode::isGraphemeExtender(next);
}

bool containsWholeWords(std::string_view text, std::string_view phrase) {
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t at = text.find(phrase, from);
        if (at == std::string_view::npos) return false;
        if (isBoundaryBefore(text, at) && isBoundaryAfter(text, at + phrase.size())) return true;
        // Moves on by one character, not past the whole rejected hit, because hits can overlap. In
        // "xa a a" the phrase "a a" is rejected at offset 1 after the "x" but accepted at offset
        // 3; skipping the first hit would miss it. At the end of the text, size + 1 ends the loop.
        from = at < text.size() ? unicode::scalarAt(text, at).second : text.size() + 1;
    }
    return false;
}

}  // namespace

std::string SearchQuery::fold(std::string_view text, const char* locale) {
    return unicode::searchFolded(text, locale);
}

std::string SearchQuery::searchableText(const KPEntry& entry, const std::vector<std::string>& tags,
                                        const char* locale) {
    std::string text;
    appendSearchableText(text, entry, tags, locale, unicode::searchFoldsASCIIByLowercasing(locale));
    return text;
}

void SearchQuery::appendSearchableText(std::string& out, const KPEntry& entry, const std::vector<std::string>& tags,
                                       const char* locale, bool asciiLowercases) {
    // Folding never joins characters across a line feed, so each field folds on its own.
    const std::string_view fields[] = {entry.title, entry.username, entry.url, entry.notes};
    bool first = true;
    auto append = [&](std::string_view field) {
        // The flag is used instead of testing whether out is empty, since out may already hold
        // other texts. No line feed goes before the first field, so a caller packing several
        // entries must mark the borders itself. Empty fields still get their line feed.
        if (!first) out.push_back('\n');
        first = false;
        unicode::appendSearchFolded(out, field, locale, asciiLowercases);
    };
    for (auto field : fields) append(field);
    for (const auto& tag : tags) append(tag);
}

// The input bank "My Card" "vi gives the substring bank, the exact phrase "my card" and, as the
// last quote is never closed, the substring vi.
SearchQuery::SearchQuery(std::string_view typed, const char* locale) {
    std::size_t position = 0;
    while (true) {
        std::size_t open = typed.find('"', position);
        if (open == std::string_view::npos) {
            appendWords(typed.substr(position), locale, terms);
            return;
        }
        appendWords(typed.substr(position, open - position), locale, terms);
        std::size_t close = typed.find('"', open + 1);
        if (close == std::string_view::npos) {
            appendWords(typed.substr(open + 1), locale, terms);
            return;
        }
        std::string folded = fold(typed.substr(open + 1, close - open - 1), locale);
        std::string phrase;
        // Rejoining the words with single spaces evens out leading, trailing and repeated white
        // space inside the quotes.
        for (auto word : words(folded)) {
            if (!phrase.empty()) phrase.push_back(' ');
            phrase += word;
        }
        if (!phrase.empty()) terms.push_back(Term::exactWord(std::move(phrase)));
        position = close + 1;
    }
}

bool SearchQuery::matches(std::string_view foldedText) const {
    for (const auto& term : terms) {
        bool ok = term.kind == Term::Kind::substring ? foldedText.find(term.text) != std::string_view::npos
                                                     : containsWholeWords(foldedText, term.text);
        // Terms are combined with AND, so the first miss settles the result.
        if (!ok) return false;
    }
    return true;
}

namespace Tags {

std::vector<std::string> normalized(const std::vector<std::string>& inputs) {
    auto isTagSeparator = [](char32_t c) {
        switch (c) {
            case U',': case U';': case U'\n': case U'\v': case U'\f': case U'\r':
            case U'\u0085': case U'\u2028': case U'\u2029':
                return true;
            default:
                return false;
        }
    };
    std::vector<std::string> out;
    // The set only answers whether a tag is new; the order comes from out. The inputs "work,
    // bank;work" and "Bank" give work, bank, Bank.
    std::set<std::string, unicode::CanonicalLess> seen;
    for (const auto& input : inputs) {
        for (auto piece : splitScalars(input, isTagSeparator)) {
            auto tag = unicode::trimmed(piece);
            if (tag.empty() || seen.contains(tag)) continue;
            seen.emplace(tag);
            out.emplace_back(tag);
        }
    }
    return out;
}

}  // namespace Tags

}  // namespace tessaly
