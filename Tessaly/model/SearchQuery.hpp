#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/model/KPEntry.hpp"

namespace tessaly {

// What the user typed into a search field: words match anywhere, phrases in double
// quotes only as whole words. Terms are folded (case and diacritics) when parsed, so the
// searchable text must be folded with SearchQuery::fold too.
struct SearchQuery {
    struct Term {
        enum class Kind { substring, exactWord };
        Kind kind;
        std::string text;

        static Term substring(std::string text) { return {Kind::substring, std::move(text)}; }
        static Term exactWord(std::string text) { return {Kind::exactWord, std::move(text)}; }
        bool operator==(const Term&) const = default;
    };

    std::vector<Term> terms;

    SearchQuery() = default;
    // `locale` is for tests; by default the process locale folds.
    explicit SearchQuery(std::string_view typed, const char* locale = nullptr);

    // Case- and diacritic-insensitive folding followed by lower-casing.
    static std::string fold(std::string_view text, const char* locale = nullptr);

    // The folded searchable text of an entry: title, user name, URL and notes, then the
    // given tags, joined with line feeds.
    static std::string searchableText(const KPEntry& entry, const std::vector<std::string>& tags = {},
                                      const char* locale = nullptr);
    // The same appended to `out`, for indexes that pack many texts into one buffer;
    // `asciiLowercases` is unicode::searchFoldsASCIIByLowercasing(locale), asked once.
    static void appendSearchableText(std::string& out, const KPEntry& entry, const std::vector<std::string>& tags,
                                     const char* locale, bool asciiLowercases);

    // True when every term matches the folded text; true without terms.
    bool matches(std::string_view foldedText) const;

    bool operator==(const SearchQuery&) const = default;
};

namespace Tags {

// Splits at ",", ";" and line breaks, trims, drops empty and repeated tags (letter case
// counts; canonically equivalent tags are one), keeping the order of first occurrence.
std::vector<std::string> normalized(const std::vector<std::string>& inputs);

}  // namespace Tags

}  // namespace tessaly
