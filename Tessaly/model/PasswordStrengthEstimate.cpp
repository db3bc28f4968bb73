/*
 * Scores a password by splitting it into grapheme clusters, adding up the alphabet sizes of the
 * character classes seen, and multiplying the base-2 logarithm of that pool by the cluster count.
 * The text is first repaired to well-formed UTF-8, so the ICU calls further on get valid
 * sequences. Each cluster is then classified on its own and, in NFC form, put into a set whose
 * size shows how many clusters are repeats. Repeats lower the score before it is mapped to a
 * level.
 */
#include "Tessaly/model/PasswordStrengthEstimate.hpp"

#include <unicode/normalizer2.h>
#include <unicode/bytestream.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/Bytes.hpp"

namespace tessaly {
namespace {

// Byte sink that appends into a zeroing string, so no copy of the password
// lingers in ICU's buffers.
class SecureSink : public icu::ByteSink {
public:
    explicit SecureSink(SecureString& out) : out_(out) {}
    void Append(const char* bytes, int32_t n) override { out_.append(bytes, static_cast<std::size_t>(n)); }

private:
    // Held by reference, so the target string must outlive the sink.
    SecureString& out_;
};

std::vector<char32_t> scalarsOf(std::string_view text) {
    std::vector<char32_t> scalars;
    for (std::size_t offset = 0; offset < text.size();) {
        auto [c, next] = unicode::scalarAt(text, offset);
        scalars.push_back(c);
        offset = next;
    }
    return scalars;
}

// Text as the platform holds it: ill-formed sequences become U+FFFD.
SecureString repairedUtf8(std::string_view text) {
    SecureString out;
    out.reserve(text.size());
    for (std::size_t offset = 0; offset < text.size();) {
        auto [c, next] = unicode::scalarAt(text, offset);
        // A genuine U+FFFD in the input takes the same branch and yields the same three bytes. One
        // bad byte grows to three, so the result can be longer than the input.
        out.append(c == 0xFFFD ? std::string_view("\xEF\xBF\xBD") : text.substr(offset, next - offset));
        offset = next;
    }
    return out;
}

// The case mapping and normalisation below write into zeroing buffers, not the
// shared text helpers' plain strings, so no piece of a password stays on the heap.
enum class CaseMapping { lower, upper };

SecureString mapped(std::string_view text, CaseMapping mapping) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), ucasemap_close);
    // On failure the text comes back unchanged, which classify reads as "this mapping alters
    // nothing".
    if (U_FAILURE(status)) return SecureString(text);
    auto convert = mapping == CaseMapping::lower ? ucasemap_utf8ToLower : ucasemap_utf8ToUpper;
    SecureString out(text.size() + 8, '\0');
    int32_t n = convert(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                        static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        // ICU functions return at once when handed a failed status, so it must be cleared before
        // the retry. The failed call has left the needed length in n.
        status = U_ZERO_ERROR;
        out.assign(static_cast<std::size_t>(n), '\0');
        // A buffer of exactly n bytes has no room for a terminator. ICU reports that as a warning,
        // which U_FAILURE does not count as a failure.
        n = convert(map.get(), out.data(), n, text.data(), static_cast<int32_t>(text.size()), &status);
    }
    if (U_FAILURE(status)) return SecureString(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

struct CharacterClasses {
    bool lower = false, upper = false, number = false, whitespace = false, asciiSymbol = false, nonAscii = false;
};

// Mirrors the usual character properties: a lone scalar uses its own
// properties, a longer cluster is cased when case mapping would change it.
CharacterClasses classify(std::string_view cluster) {
    auto scalars = scalarsOf(cluster);
    CharacterClasses classes;
    if (scalars.empty()) return classes;
    const auto first = static_cast<UChar32>(scalars.front());
    const bool single = scalars.size() == 1;

    const bool isLowercased = mapped(cluster, CaseMapping::lower) == cluster;
    const bool isUppercased = mapped(cluster, CaseMapping::upper) == cluster;
    // For "a", upper-casing changes the text and lower-casing does not, so it is cased and lower.
    // For "1" neither mapping changes anything and the scalar is not cased, so it is neither lower
    // nor upper.
    const bool cased = (single && u_hasBinaryProperty(first, UCHAR_CASED)) || !isUppercased || !isLowercased;
    classes.lower = (single && u_hasBinaryProperty(first, UCHAR_LOWERCASE)) || (isLowercased && cased);
    classes.upper = (single && u_hasBinaryProperty(first, UCHAR_UPPERCASE)) || (isUppercased && cased);
    // Number, white space and letter are judged by the first scalar alone; combining marks after
    // it do not alter them.
    classes.number = u_getIntPropertyValue(first, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    classes.whitespace = u_hasBinaryProperty(first, UCHAR_WHITE_SPACE);
    const bool letter = u_hasBinaryProperty(first, UCHAR_ALPHABETIC);
    bool allAscii = true;
    for (char32_t c : scalars) allAscii = allAscii && c <= 127;
    // What is left of ASCII lands here, control characters included.
    classes.asciiSymbol = !letter && !classes.number && !classes.whitespace && allAscii;
    // Not exclusive with the other classes: "é" is both lower and nonAscii, adding 26 + 128 to the
    // pool.
    classes.nonAscii = !allAscii;
    return classes;
}

std::vector<SecureString> graphemeClusters(std::string_view text) {
    std::vector<SecureString> clusters;
    std::size_t start = 0;
    for (std::size_t end : unicode::graphemeEnds(text, text.size())) {
        clusters.emplace_back(text.substr(start, end - start));
        start = end;
    }
    return clusters;
}

// Canonically equivalent clusters count as one character.
SecureString canonical(const SecureString& cluster) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return cluster;
    SecureString out;
    SecureSink sink(out);
    nfc->normalizeUTF8(0, icu::StringPiece(cluster.data(), static_cast<int32_t>(cluster.size())), sink, nullptr,
                       status);
    return U_FAILURE(status) ? cluster : out;
}

}  // namespace

std::optional<PasswordStrengthEstimate> PasswordStrengthEstimate::estimate(std::string_view password) {
    if (password.empty()) return std::nullopt;
    auto clusters = graphemeClusters(repairedUtf8(password));

    CharacterClasses seen;
    std::set<SecureString> distinct;
    for (const auto& cluster : clusters) {
        auto c = classify(cluster);
        seen.lower |= c.lower;
        seen.upper |= c.upper;
        seen.number |= c.number;
        seen.whitespace |= c.whitespace;
        seen.asciiSymbol |= c.asciiSymbol;
        seen.nonAscii |= c.nonAscii;
        // The set compares bytes, so without canonical a precomposed and a decomposed "é" would
        // count as two different characters.
        distinct.insert(canonical(cluster));
    }
    int pool = (seen.lower ? 26 : 0) + (seen.upper ? 26 : 0) + (seen.number ? 10 : 0) + (seen.whitespace ? 1 : 0) +
               (seen.asciiSymbol ? 33 : 0) + (seen.nonAscii ? 128 : 0);

    const double count = static_cast<double>(clusters.size());
    // "Passw0rd" has upper, lower and number, so the pool is 62 and 8 clusters give about 47.6
    // bits. With 7 distinct clusters one repeat costs 1.5, leaving about 46.1, which is weak.
    double bits = pool > 0 ? std::log2(static_cast<double>(pool)) * count : 0;
    if (clusters.size() >= 2) bits -= 1.5 * (count - static_cast<double>(distinct.size()));

    PasswordStrengthEstimate result;
    // White space alone has a pool of 1 and so no bits per character; three equal spaces reach -3
    // and return the default of 0 bits, very weak.
    if (bits < 0) return result;
    result.entropyBits = bits;
    // Exactly 40 bits is still very weak, while exactly 75 is already good and exactly 100 very
    // good.
    result.level = bits <= 40 ? Level::veryWeak : bits < 75 ? Level::weak : bits < 100 ? Level::good : Level::veryGood;
    return result;
}

std::string PasswordStrengthEstimate::displayText(Level level) {
    switch (level) {
        case Level::veryWeak: return "Very weak";
        case Level::weak: return "Weak";
        case Level::good: return "Good";
        case Level::veryGood: return "Very good";
    }
    return "";
}

std::string PasswordStrengthEstimate::labelText(Level level, double entropyBits) {
    // The level is not derived from the rounded number: an estimate of 74.6 bits reads "Weak (~75
    // bits)".
    return displayText(level) + " (~" + std::to_string(std::lround(entropyBits)) + " bits)";
}

}  // namespace tessaly
