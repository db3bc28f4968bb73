/*
 * Exercises the Unicode helpers for comparing, folding, searching, trimming and sorting text. The
 * inputs are mostly written as byte escapes, so the exact composed or decomposed form does not
 * depend on an editor. Positions are byte offsets into the UTF-8 text, while prefixes and limits
 * work on whole user-perceived characters. Two further tests cover locale-aware ordering, where
 * only the sign of a comparison has meaning.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly::unicode {
namespace {

const char* composed = "Caf\xC3\xA9";      // é as one scalar
const char* decomposed = "Cafe\xCC\x81";   // e + combining acute

TEST(UnicodeTextTests, CanonicalEquivalenceAndOrder) {
    EXPECT_TRUE(canonicallyEqual(composed, decomposed));
    EXPECT_FALSE(canonicallyEqual(composed, "Cafe"));
    EXPECT_EQ(nfc(decomposed), composed);
    CanonicalLess less;
    // Neither is less than the other, so an ordered container using this comparison treats both
    // spellings as one key.
    EXPECT_FALSE(less(composed, decomposed));
    EXPECT_FALSE(less(decomposed, composed));
    // Scalar order: upper-case Latin before lower-case, "é" (U+00E9) after "z".
    EXPECT_TRUE(less("B", "a"));
    // Holds only if the text is normalised first: on raw bytes the plain e of the decomposed form
    // would sort before z.
    EXPECT_TRUE(less("Cafz", decomposed));
}

TEST(UnicodeTextTests, FoldingIsFullAndUnicodeAware) {
    // Full folding may change the length, here one sharp s into two letters.
    EXPECT_EQ(caseFolded("STRASSE"), caseFolded("stra\xC3\x9F" "e"));
    EXPECT_EQ(caseFolded("\xCE\xA3\xCE\x9F\xCE\xA6"), "\xCF\x83\xCE\xBF\xCF\x86");  // ΣΟΦ -> σοφ
    EXPECT_EQ(lowercased("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(uppercased("\xC4\xB1"), "I");  // dotless i
}

TEST(UnicodeTextTests, FindIgnoringCaseReportsByteRanges) {
    // The three characters and the space before the brace take 2 + 1 + 2 + 1 = 6 bytes, so the
    // match covers bytes 6 to 11. An offset counted in characters would be 4 and cut the wrong
    // piece.
    std::string text = "\xC3\xA9t\xC3\xA9 {rEf:x}";
    auto found = findIgnoringCase(text, "{REF:");
    ASSERT_TRUE(found);
    EXPECT_EQ(text.substr(found->first, found->second - found->first), "{rEf:");
    // Starting one byte past the match leaves nothing to find.
    EXPECT_EQ(findIgnoringCase(text, "{REF:", found->first + 1), std::nullopt);
    // The search must retry from the second brace after the first one fails.
    EXPECT_EQ(findIgnoringCase("{{REF:", "{REF:")->first, 1u);
    // The end is exclusive: two bytes for the accented letter and one for T.
    EXPECT_EQ(findIgnoringCase("\xC3\x89TE", "\xC3\xA9t")->second, 3u);
}

TEST(UnicodeTextTests, TrimmingAndGraphemes) {
    EXPECT_EQ(trimmed("\xC2\xA0\t x y\n\xE2\x80\xA8"), "x y");
    EXPECT_EQ(trimmed(" \n "), "");
    // The accent belongs to the e, so the last character ends at byte 6 with no end at 4. The
    // second argument limits how many ends are returned, and a larger limit does no harm.
    EXPECT_EQ(graphemeEnds(decomposed, 10), (std::vector<std::size_t>{1, 2, 3, 6}));
    EXPECT_EQ(graphemeEnds("abc", 2), (std::vector<std::size_t>{1, 2}));
    EXPECT_TRUE(hasCharacterPrefix("KP2A_URL_x", "KP2A_URL_"));
    // The combining accent joins the final underscore, so the text no longer has that character,
    // although its bytes start with the prefix.
    EXPECT_FALSE(hasCharacterPrefix("KP2A_URL_\xCC\x81", "KP2A_URL_"));
}

TEST(UnicodeTextTests, InvalidUTF8IsDetected) {
    EXPECT_TRUE(isValidUTF8(composed));
    EXPECT_FALSE(isValidUTF8("\xC3"));
    EXPECT_FALSE(isValidUTF8("\xED\xA0\x80"));  // an encoded surrogate
}

}  // namespace
}  // namespace tessaly::unicode

// Packed keys order texts as the comparison does, whatever their length or bytes: long texts
// outgrow the conversion buffer, and a broken sequence reads as a replacement character.
TEST(UnicodeTextTests, StandardSortKeysFollowTheStandardComparison) {
    const std::string longer(200, 'x');
    const std::vector<std::string> texts = {
        "Item 10", "item 9", "\u00E9t\u00E9", "ete", "", longer, longer.substr(0, 150) + "y",
        "caf\xC3", "caf\xEF\xBF\xBD", "Zoe", "\u00D6l"};
    // Views into the texts, which must therefore stay alive and unchanged while the views are
    // used.
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    const auto keys = tessaly::unicode::localizedStandardSortKeys(views, "en_US");
    ASSERT_EQ(keys.ends.size(), views.size());
    for (std::size_t i = 0; i < views.size(); ++i) {
        for (std::size_t j = 0; j < views.size(); ++j) {
            // Only signs are compared, since the two functions need not return the same
            // magnitudes. Running both i, j and j, i also covers the reversed order and each text
            // against itself.
            const int byKey = keys[i].compare(keys[j]);
            const int compared = tessaly::unicode::localizedStandardCompare(views[i], views[j], "en_US");
            EXPECT_EQ((byKey > 0) - (byKey < 0), (compared > 0) - (compared < 0)) << views[i] << " / " << views[j];
        }
    }
    EXPECT_LT(keys[1].compare(keys[0]), 0);  // 9 before 10
    EXPECT_EQ(keys[7], keys[8]);             // the broken byte is U+FFFD
}

TEST(UnicodeTextTests, LocalizedCaseInsensitiveOrder) {
    struct Case {
        std::string_view a, b;
        const char* locale;
        int sign;
    };
    // The umlaut sorts before z in German and after it in Swedish, so these two rows show that the
    // locale is used. Digits compare one by one, which puts "item 2" after "Item 10", unlike the
    // sort keys above.
    const Case cases[] = {
        {"beta", "Beta", nullptr, 0},
        {"alpha", "Beta", nullptr, -1},
        {"Zeta", "beta", nullptr, 1},
        {"e\u0301", "\u00E9", nullptr, 0},  // canonically equivalent
        {"\u00E9", "e", nullptr, 1},        // accents still count
        {"item 2", "Item 10", nullptr, 1},  // no numeric ordering
        {"\u00F6", "z", "de", -1},
        {"\u00F6", "z", "sv", 1},
        {"B", "a", "en_US_POSIX", 1},  // no code-point order under the C locale
    };
    for (const auto& c : cases) {
        const int r = tessaly::unicode::localizedCaseInsensitiveCompare(c.a, c.b, c.locale);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " / " << c.b << " " << (c.locale ? c.locale : "");
    }
}
