/*
 * Covers the path of a search: typed text is parsed into terms, an entry is flattened into one
 * folded string, and the terms are looked up in it. Both sides must be folded under the same
 * locale, since matching compares text that is already folded. Unquoted words match anywhere,
 * while quoted phrases need word boundaries. The last test covers how tag input is split, trimmed
 * and freed of duplicates.
 */
#include <gtest/gtest.h>

#include "Tessaly/model/SearchQuery.hpp"

namespace tessaly {
namespace {

using Term = SearchQuery::Term;

SearchQuery query(std::string_view text) { return SearchQuery(text, "en_US"); }
// Folds the text first, because the query's own terms are folded and would miss capitals or
// accents in raw text.
bool matches(std::string_view typed, std::string_view text) {
    return query(typed).matches(SearchQuery::fold(text, "en_US"));
}

TEST(SearchQueryTests, ParsesWordsAndPhrases) {
    struct Case {
        const char* typed;
        std::vector<Term> terms;
    };
    // Whitespace inside a phrase shrinks to single spaces, and an empty phrase yields no term. A
    // quote that is never closed falls back to a plain substring. Curly quotes are ordinary
    // characters and do not start a phrase.
    const Case cases[] = {
        {"Caf\xC3\xA9", {Term::substring("cafe")}},
        {"Cafe\xCC\x81  BAR\tbaz\n", {Term::substring("cafe"), Term::substring("bar"), Term::substring("baz")}},
        {"a \"  Big   Bank \" b", {Term::substring("a"), Term::exactWord("big bank"), Term::substring("b")}},
        {"   ", {}},
        {"\"\"", {}},
        {"\"  \" x", {Term::substring("x")}},
        {"\"word", {Term::substring("word")}},
        {"x \"a\"\"b\"", {Term::substring("x"), Term::exactWord("a"), Term::exactWord("b")}},
        {"\xE2\x80\x9Cquoted\xE2\x80\x9D", {Term::substring("\xE2\x80\x9Cquoted\xE2\x80\x9D")}},
        {"STRA\xC3\x9F" "E", {Term::substring("strasse")}},
    };
    for (const auto& c : cases) EXPECT_EQ(query(c.typed).terms, c.terms) << c.typed;
}

TEST(SearchQueryTests, FoldsUnderTheLocale) {
    EXPECT_EQ(SearchQuery::fold("\xC3\x85NGSTR\xC3\x96M", "sv_SE"), "angstrom");
    // Turkish dotted capital I folds to a plain i, the dotless capital I to dotless i.
    EXPECT_EQ(SearchQuery::fold("\xC4\xB0I", "tr_TR"), "i\xC4\xB1");
    EXPECT_EQ(SearchQuery::fold("I", "en_US"), "i");
}

TEST(SearchQueryTests, MatchesEveryTerm) {
    // No terms means nothing can fail, so an empty query matches any text.
    EXPECT_TRUE(matches("", "anything"));
    EXPECT_TRUE(matches("cafe bar", "Le Caf\xC3\xA9\nBar"));
    EXPECT_FALSE(matches("cafe pub", "Le Caf\xC3\xA9\nBar"));

    KPEntry entry;
    entry.title = "Bank";
    entry.notes = "PIN Caf\xC3\xA9";
    auto text = SearchQuery::searchableText(entry, {"Finance"}, "en_US");
    // The two empty fields between title and notes keep their separators, which gives three
    // newlines in a row.
    EXPECT_EQ(text, "bank\n\n\npin cafe\nfinance");
    EXPECT_TRUE(query("\"pin cafe\" finance").matches(text));
    // Fields are separated, so a phrase cannot run from one field into the next.
    EXPECT_FALSE(query("\"bank pin\"").matches(text));
}

TEST(SearchQueryTests, PhrasesMatchOnlyAsWholeWords) {
    struct Case {
        const char* typed;
        const char* text;
        bool match;
    };
    // Letters, digits and accented letters next to a hit rule it out; hyphens, full stops,
    // newlines and the ends of the text do not. The search must go on after a rejected hit: in
    // "banana ana" the hits inside "banana" fail and the last word matches. Double spaces collapse
    // only in the typed phrase, not in the text.
    const Case cases[] = {
        {"\"big bank\"", "my big bank login", true},
        {"\"big bank\"", "bigbig bank", false},
        {"\"big  bank\"", "big bank", true},
        {"\"big bank\"", "big  bank", false},
        {"\"bank\"", "banking and bank", true},
        {"\"bank\"", "banking", false},
        {"\"bank\"", "bank1", false},
        {"\"bank\"", "2bank", false},
        {"\"bank\"", "bank-account", true},
        {"\"bank\"", "bank.", true},
        {"\"bank\"", "x\nbank\ny", true},
        {"\"bank\"", "bank", true},
        {"\"ana\"", "banana ana", true},
        {"\"ana\"", "banana", false},
        {"\"bank\"", "\xC3\xA9" "bank", false},
    };
    for (const auto& c : cases) EXPECT_EQ(matches(c.typed, c.text), c.match) << c.typed << " in " << c.text;
}

TEST(TagsTests, Normalized) {
    struct Case {
        std::vector<std::string> input;
        std::vector<std::string> tags;
    };
    // Duplicates are found by canonical equivalence and the first spelling is kept, but case still
    // counts, so "Work" and "work" both stay. Line separator U+2028 and next line U+0085 split
    // tags as a newline does.
    const Case cases[] = {
        {{"a, b;c", "b\nd"}, {"a", "b", "c", "d"}},
        {{"   "}, {}},
        {{"Work", "work"}, {"Work", "work"}},
        {{"  two words  ;x\r\ny\xE2\x80\xA8z\xC2\x85w"}, {"two words", "x", "y", "z", "w"}},
        {{"Caf\xC3\xA9", "Cafe\xCC\x81"}, {"Caf\xC3\xA9"}},
        {{"\xC2\xA0tag\xE3\x80\x80"}, {"tag"}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Tags::normalized(c.input), c.tags);
}

}  // namespace
}  // namespace tessaly
