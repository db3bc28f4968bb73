/*
 * Chooses the entries to offer for an application and searches entries for a typed query. Both
 * candidates and searchCandidates visit the group tree through forEachEligibleEntry, which leaves
 * out the recycle bin, expired entries and those with auto-type switched off. candidates tests
 * each entry by its window patterns, then its title, then its URL's host, and a list of sequences
 * already offered keeps these steps from giving the same row twice. One PatternMatcher serves a
 * whole call of candidates, so compiled expressions, folded names and the deadline are shared by
 * its databases.
 */
#include "Tessaly/autotype/AutoTypeMatching.hpp"

#include <algorithm>
#include <cstring>
#include <map>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "Tessaly/autotype/AutoTypeSequence.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/URLComponents.hpp"

namespace tessaly {

std::string AutoTypeCandidate::entryKey(const Uuid& databaseID, const Uuid& entryID) {
    return databaseID.string() + "/" + entryID.string();
}

std::string AutoTypeCandidate::entryKey() const {
    return entryKey(databaseID, entryID);
}

// A row that types the default sequence has an id ending in the slash. candidates makes at most
// one such row per entry, since title, URL and patterns without a sequence of their own all stand
// for the same effective one.
std::string AutoTypeCandidate::id() const {
    return entryKey() + "/" + sequence.value_or(std::string());
}

namespace AutoTypeMatching {

namespace {

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// At least one character must stand between the slashes: "//a//" is an expression, while "////" is
// too short and is taken as a wildcard pattern, which without a star means literal text.
bool isExpressionPattern(const std::string& pattern) {
    return pattern.size() >= 5 && pattern.starts_with("//") && pattern.ends_with("//") &&
           autoTypeCharacters(pattern).size() >= 5;
}

bool isASCII(std::string_view text) {
    // No early exit: the loop then vectorises, and fields are short.
    unsigned char seen = 0;
    for (unsigned char byte : text) seen |= byte;
    return seen < 0x80;
}

// Leaves other bytes alone, those of non-ASCII characters included, so the helpers below can run
// on UTF-8 and still compare such bytes exactly.
char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool asciiEqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

// The first place at or after `from` where `needle` stands in `text`, ASCII letters
// compared without case.
std::size_t asciiFindIgnoringCase(std::string_view text, std::string_view needle, std::size_t from = 0) {
    // An empty needle is found where the search starts, which lets an empty wildcard piece, as in
    // "a**b", pass without moving.
    if (needle.empty()) return from <= text.size() ? from : std::string_view::npos;
    if (from > text.size() || text.size() - from < needle.size()) return std::string_view::npos;
    // Candidates are found with memchr on both cases of the first character, which
    // searches many bytes at a time; only those are compared in full.
    const char lower = asciiLower(needle[0]);
    const char upper = (lower >= 'a' && lower <= 'z') ? static_cast<char>(lower - 'a' + 'A') : lower;
    const char* const base = text.data();
    // With 7 bytes of text and a needle of 3, the match can start at 0 to 4 and last is base + 5.
    // As memchr stops there, the full comparison cannot read past the text. last also serves as
    // the value for not found.
    const char* const last = base + (text.size() - needle.size()) + 1;  // one past the last start
    auto next = [last](const char* at, char c) {
        const void* found = std::memchr(at, c, static_cast<std::size_t>(last - at));
        return found ? static_cast<const char*>(found) : last;
    };
    const char* nextLower = next(base + from, lower);
    const char* nextUpper = upper == lower ? last : next(base + from, upper);
    while (true) {
        const char* at = std::min(nextLower, nextUpper);
        if (at == last) return std::string_view::npos;
        if (asciiEqualIgnoringCase(std::string_view(at + 1, needle.size() - 1), needle.substr(1))) {
            return static_cast<std::size_t>(at - base);
        }
        // Only the cursor that gave the failed start moves on; the other already points at its own
        // next candidate.
        if (at == nextLower) nextLower = next(at + 1, lower);
        else nextUpper = next(at + 1, upper);
    }
}

// A search text compared without letter case against many fields.
class CaseInsensitiveQuery {
public:
    explicit CaseInsensitiveQuery(std::string_view query) : query_(query), ascii_(isASCII(query)) {
        for (char c : query) lowered_.push_back(asciiLower(c));
    }

    bool foundIn(std::string_view text) const {
        if (query_.empty()) return true;
        // Letters outside ASCII may fold to ASCII ones (the Kelvin sign to "k").
        if (!ascii_ || !isASCII(text)) return unicode::findIgnoringCase(text, query_).has_value();
        return asciiFindIgnoringCase(text, lowered_) != std::string_view::npos;
    }

private:
    std::string_view query_;
    bool ascii_;
    std::string lowered_;
};

std::string foldedForMatching(std::string_view text) {
    if (!isASCII(text)) return unicode::caseFolded(text);
    std::string folded(text);
    for (char& c : folded) c = asciiLower(c);
    return folded;
}

// A wildcard pattern: pieces between "*" taken literally, the whole text covered. Both
// texts are case-folded (an ASCII pattern may be compared as written, ignoring case).
bool wildcardMatches(std::string_view pattern, std::string_view foldedText) {
    auto firstStar = pattern.find('*');
    if (firstStar == std::string_view::npos) return asciiEqualIgnoringCase(foldedText, pattern);
    std::string_view first = pattern.substr(0, firstStar);
    if (foldedText.size() < first.size() || !asciiEqualIgnoringCase(foldedText.substr(0, first.size()), first)) return false;
    std::size_t at = first.size();
    std::size_t start = firstStar + 1;
    while (true) {
        auto star = pattern.find('*', start);
        if (star == std::string_view::npos) {
            // The last piece is tied to the end of the text and may not overlap what was matched
            // before it: "ab*ba" fails on "aba", since at is 2 and 2 + 2 exceeds 3. A trailing
            // star leaves an empty piece, which fits any end.
            std::string_view last = pattern.substr(start);
            return foldedText.size() >= at + last.size() &&
                   asciiEqualIgnoringCase(foldedText.substr(foldedText.size() - last.size()), last);
        }
        std::string_view piece = pattern.substr(start, star - start);
        // Taking the earliest place for each middle piece leaves the most text for the later ones,
        // so no backtracking is needed.
        auto found = asciiFindIgnoringCase(foldedText, piece, at);
        if (found == std::string_view::npos) return false;
        at = found + piece.size();
        start = star + 1;
    }
}

// What an application is matched by in hosts: the last piece of its identifier (when long
// enough) and its name as a whole word.
struct ApplicationInHost {
    std::string identifierPiece;  // lower-cased; empty when none or too short
    std::string name;

    ApplicationInHost(std::string_view applicationName, std::string_view bundleIdentifier) : name(applicationName) {
        std::string_view last;
        std::size_t start = 0;
        // Keeps the last piece that is not empty, so "com.example.Mail" and "com.example.Mail."
        // both give "mail".
        while (start <= bundleIdentifier.size()) {
            auto dot = bundleIdentifier.find('.', start);
            auto piece = bundleIdentifier.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
            if (!piece.empty()) last = piece;
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
        // A one- or two-letter piece ("x", "qt") is found in nearly every host.
        if (!last.empty() && autoTypeCharacters(last).size() >= 3) identifierPiece = unicode::lowercased(last);
    }

    bool matches(std::string_view url) const {
        if (identifierPiece.empty() && name.empty()) return false;
        // The host is part of the text, unless escapes spell it: without any, a text that
        // holds neither word cannot match.
        if (url.find('%') == std::string_view::npos && isASCII(url) && isASCII(identifierPiece) && isASCII(name) &&
            (identifierPiece.empty() || asciiFindIgnoringCase(url, identifierPiece) == std::string_view::npos) &&
            (name.empty() || asciiFindIgnoringCase(url, name) == std::string_view::npos)) {
            return false;
        }
        auto host = hostOfURL(url);
        if (!host) return false;
        // Both sides are lower-cased already, so a plain find is enough. The piece may stand
        // inside a longer word, as "mail" does in "webmail.example.com", while the name below must
        // be a whole word.
        if (!identifierPiece.empty() && host->find(identifierPiece) != std::string::npos) return true;
        return !name.empty() && containsWholeWord(*host, name);
    }
};

// The entry's own state comes first: when it is expired or has auto-type disabled, it is out
// whatever its groups say. Then the nearest group with an explicit setting decides, so an enabled
// group inside a disabled one keeps its entries. With no explicit setting on the way up, the entry
// is eligible.
bool isEligible(const KPEntry& entry, const std::vector<const KPGroup*>& path, Date now) {
    if (entry.isExpired(now)) return false;
    if (entry.autoType && !entry.autoType->enabled) return false;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        auto setting = (*it)->autoTypeEnabled;
        if (setting == KPInheritableBool::disabled) return false;
        if (setting == KPInheritableBool::enabled) return true;
    }
    return true;
}

// path is one vector shared by the whole recursion: each level adds its group and takes it off
// again, so a visitor that wants to keep the path must copy it, as eligibleEntries does.
void walk(const KPGroup& group, const std::optional<Uuid>& recycleBin, Date now, std::vector<const KPGroup*>& path,
          const std::function<void(const KPEntry&, const std::vector<const KPGroup*>&)>& visit) {
    if (recycleBin && group.id == *recycleBin) return;
    path.push_back(&group);
    for (const auto& entry : group.entries) {
        if (isEligible(entry, path, now)) visit(entry, path);
    }
    for (const auto& child : group.groups) {
        if (child) walk(*child, recycleBin, now, path, visit);
    }
    path.pop_back();
}

// The first non-empty sequence wins: the entry's, then those of its groups from the nearest up to
// the root. An empty stored sequence counts as not set. The result is a view into the entry or
// group, and is empty when none sets one.
std::string_view effectiveSequence(const KPEntry& entry, const std::vector<const KPGroup*>& path) {
    if (entry.autoType && entry.autoType->defaultSequence && !entry.autoType->defaultSequence->empty()) {
        return *entry.autoType->defaultSequence;
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        const auto& sequence = (*it)->defaultAutoTypeSequence;
        if (sequence && !sequence->empty()) return *sequence;
    }
    return {};
}

// Sequences already offered for one entry: a handful at most.
class OfferedSequences {
public:
    // Returns true only for a sequence not seen before, and records it. The stored views point
    // into the entry and its groups, so the object must not outlast the visit of that entry.
    bool insert(std::string_view sequence) {
        for (auto offered : offered_) {
            if (offered == sequence) return false;
        }
        offered_.push_back(sequence);
        return true;
    }

private:
    std::vector<std::string_view> offered_;
};

AutoTypeCandidate candidateFor(const AutoTypeDatabase& database, const KPEntry& entry,
                               std::optional<std::string> sequence, AutoTypeCandidate::Reason reason) {
    return AutoTypeCandidate{database.id,  database.name, entry.id, entry.title, entry.username,
                             entry.url,    std::move(sequence), std::move(reason)};
}

}  // namespace

struct PatternMatcher::Impl {
    // A pattern that fails to compile is stored with a null matcher, so it is rejected at once the
    // next time instead of being compiled again for each entry.
    std::map<std::string, std::unique_ptr<icu::RegexMatcher>, std::less<>> compiled;
    std::map<std::string, std::string, std::less<>> foldedTexts;
    // The budget starts when the matcher is constructed, not at the first expression, so time
    // spent visiting entries counts too.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + pressBudget;

    const std::string& folded(std::string_view text) {
        auto it = foldedTexts.find(text);
        if (it == foldedTexts.end()) it = foldedTexts.emplace(std::string(text), foldedForMatching(text)).first;
        return it->second;
    }
};

PatternMatcher::PatternMatcher() : impl_(std::make_unique<Impl>()) {}
PatternMatcher::~PatternMatcher() = default;

bool PatternMatcher::matches(const std::string& pattern, std::string_view text) {
    return matches(pattern, text, impl_->folded(text));
}

bool PatternMatcher::matches(const std::string& pattern, std::string_view text, std::string_view foldedText) {
    // Wildcard patterns are handled before the deadline is checked, so they still match once the
    // budget is spent.
    if (!isExpressionPattern(pattern)) {
        if (isASCII(pattern)) return wildcardMatches(pattern, foldedText);
        return wildcardMatches(foldedForMatching(pattern), foldedText);
    }
    if (std::chrono::steady_clock::now() > impl_->deadline) return false;
    auto it = impl_->compiled.find(pattern);
    if (it == impl_->compiled.end()) {
        UErrorCode status = U_ZERO_ERROR;
        auto expression = icu::UnicodeString::fromUTF8(pattern.substr(2, pattern.size() - 4));
        std::unique_ptr<icu::RegexMatcher> matcher(
            new icu::RegexMatcher(expression, UREGEX_CASE_INSENSITIVE | UREGEX_DOTALL, status));
        if (U_FAILURE(status)) matcher.reset();
        if (matcher) {
            // A matcher that cannot take its limit is dropped as well, so that no expression runs
            // without one.
            matcher->setTimeLimit(patternTimeLimitSteps, status);
            if (U_FAILURE(status)) matcher.reset();
        }
        it = impl_->compiled.emplace(pattern, std::move(matcher)).first;
    }
    if (!it->second) return false;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString subject = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The matcher keeps a reference to subject, not a copy. The cached matcher must therefore be
    // reset to a new text before each use, and subject must live until find returns.
    it->second->reset(subject);
    // find looks anywhere in the text, so an expression, unlike a wildcard pattern, covers the
    // whole name only when it is anchored.
    bool found = it->second->find(status);
    // A time-out (U_REGEX_TIME_OUT) is no match.
    return U_SUCCESS(status) && found;
}

bool windowPatternMatches(const std::string& pattern, std::string_view text) {
    PatternMatcher matcher;
    return matcher.matches(pattern, text);
}

void forEachEligibleEntry(const KPGroup& root, Date now,
                          const std::function<void(const KPEntry&, const std::vector<const KPGroup*>&)>& visit) {
    std::vector<const KPGroup*> path;
    walk(root, root.recycleBinUUID, now, path, visit);
}

// Each path is copied, but the entry and group pointers refer into root's tree and hold only while
// it stays alive and unchanged.
std::vector<EligibleEntry> eligibleEntries(const KPGroup& root, Date now) {
    std::vector<EligibleEntry> result;
    forEachEligibleEntry(root, now, [&](const KPEntry& entry, const std::vector<const KPGroup*>& path) {
        result.push_back({&entry, path});
    });
    return result;
}

std::optional<std::string> hostOfURL(std::string_view url) {
    std::string text(trimBlanks(url));
    if (text.empty()) return std::nullopt;
    if (text.find("://") == std::string::npos) text = "https://" + text;
    auto components = URLComponents::parse(text);
    if (!components || !components->host || components->host->empty()) return std::nullopt;
    return unicode::lowercased(*components->host);
}

// An occurrence with a letter or digit beside it is passed over and the search goes on: "mail" is
// no word in "gmail", but it is in "gmail mail", where the second place has a space before it.
bool containsWholeWord(std::string_view text, std::string_view needle) {
    if (needle.empty()) return false;
    if (isASCII(text) && isASCII(needle)) {
        auto isWordCharacter = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        };
        for (auto at = asciiFindIgnoringCase(text, needle); at != std::string_view::npos;
             at = asciiFindIgnoringCase(text, needle, at + 1)) {
            bool before = at > 0 && isWordCharacter(text[at - 1]);
            std::size_t end = at + needle.size();
            bool after = end < text.size() && isWordCharacter(text[end]);
            if (!before && !after) return true;
        }
        return false;
    }
    std::size_t from = 0;
    while (auto range = unicode::findIgnoringCase(text, needle, from)) {
        auto [begin, end] = *range;
        bool before = begin > 0 && unicode::isLetterOrNumber(unicode::scalarBefore(text, begin));
        bool after = end < text.size() && unicode::isLetterOrNumber(unicode::scalarAt(text, end).first);
        if (!before && !after) return true;
        // Goes on one scalar after the start of the match, not after its end, so overlapping
        // occurrences are tried too and from stays on a scalar boundary.
        from = unicode::scalarAt(text, begin).second;
        if (from >= text.size()) break;
    }
    return false;
}

bool containsIgnoringCase(std::string_view text, std::string_view query) {
    return CaseInsensitiveQuery(query).foundIn(text);
}

bool urlMatchesApplication(std::string_view url, std::string_view applicationName, std::string_view bundleIdentifier) {
    return ApplicationInHost(applicationName, bundleIdentifier).matches(url);
}

std::vector<AutoTypeCandidate> candidates(const std::optional<std::string>& bundleIdentifier,
                                          const std::optional<std::string>& applicationName,
                                          const std::vector<AutoTypeDatabase>& databases, Date now) {
    // Each name with its case-folded form, in the order they are tried.
    std::vector<std::pair<std::string, std::string>> names;
    auto addName = [&](const std::optional<std::string>& name) {
        if (name && !name->empty()) names.emplace_back(*name, foldedForMatching(*name));
    };
    addName(applicationName);
    addName(bundleIdentifier);
    // The window's title is never tried: the editor tells the user patterns name apps.
    if (names.empty() || databases.empty()) return {};

    const std::string name = applicationName.value_or(std::string());
    const ApplicationInHost inHost(name, bundleIdentifier.value_or(std::string()));
    PatternMatcher matcher;
    std::vector<AutoTypeCandidate> result;
    for (const auto& database : databases) {
        if (!database.root) continue;
        forEachEligibleEntry(*database.root, now, [&](const KPEntry& entry, const std::vector<const KPGroup*>& path) {
            std::string_view effective = effectiveSequence(entry, path);
            OfferedSequences offered;
            // Associations go first, so a row that both a pattern and the title would give carries
            // the window reason.
            if (entry.autoType) {
                for (const auto& association : entry.autoType->associations) {
                    bool matched = false;
                    for (const auto& [candidateName, folded] : names) {
                        if (matcher.matches(association.window, candidateName, folded)) {
                            matched = true;
                            break;
                        }
                    }
                    if (!matched) continue;
                    const auto& own = association.keystrokeSequence;
                    bool hasOwn = own && !own->empty();
                    // Duplicates are judged by what would be typed, so two matching patterns with
                    // the same sequence give one row. An association without its own sequence
                    // counts as the effective one, and its row stores none.
                    std::string_view typed = hasOwn ? std::string_view(*own) : effective;
                    if (!offered.insert(typed)) continue;
                    result.push_back(candidateFor(database, entry, hasOwn ? own : std::nullopt,
                                                  {AutoTypeCandidate::ReasonKind::window, association.window}));
                }
            }
            // insert stands last because it records the sequence: called before the title is known
            // to match, it would block the URL test below.
            if (!name.empty() && containsWholeWord(entry.title, name) && offered.insert(effective)) {
                result.push_back(candidateFor(database, entry, std::nullopt, {AutoTypeCandidate::ReasonKind::title, {}}));
            }
            if (inHost.matches(entry.url) && offered.insert(effective)) {
                result.push_back(candidateFor(database, entry, std::nullopt, {AutoTypeCandidate::ReasonKind::url, {}}));
            }
        });
    }
    return result;
}

std::vector<AutoTypeCandidate> searchCandidates(std::string_view query, const std::vector<AutoTypeDatabase>& databases,
                                                const std::set<std::string>& excludedEntryKeys, Date now) {
    std::string_view trimmed = trimBlanks(query);
    if (trimmed.empty()) return {};
    const CaseInsensitiveQuery search(trimmed);
    std::vector<AutoTypeCandidate> result;
    for (const auto& database : databases) {
        if (!database.root) continue;
        // The excluded entries of this database, by identifier.
        std::set<Uuid> excluded;
        const std::string prefix = database.id.string() + "/";
        // The set is sorted, so the keys of one database form a single run that starts at the
        // lower bound of its prefix, and the loop ends at the first key without it. A remainder
        // that is no valid identifier is ignored.
        for (auto it = excludedEntryKeys.lower_bound(prefix); it != excludedEntryKeys.end() && it->starts_with(prefix); ++it) {
            if (auto id = Uuid::parse(std::string_view(*it).substr(prefix.size()))) excluded.insert(*id);
        }
        forEachEligibleEntry(*database.root, now, [&](const KPEntry& entry, const std::vector<const KPGroup*>&) {
            if (!excluded.empty() && excluded.contains(entry.id)) return;
            // The query must stand whole in one field; words spread over title and username do not
            // match.
            if (search.foundIn(entry.title) || search.foundIn(entry.username) || search.foundIn(entry.url)) {
                result.push_back(candidateFor(database, entry, std::nullopt, {AutoTypeCandidate::ReasonKind::search, {}}));
            }
        });
    }
    return result;
}

}  // namespace AutoTypeMatching

}  // namespace tessaly
