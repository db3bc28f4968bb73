#include "Tessaly/autotype/AutoTypeMatching.hpp"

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

bool isExpressionPattern(const std::string& pattern) {
    return pattern.size() >= 5 && pattern.starts_with("//") && pattern.ends_with("//") &&
           autoTypeCharacters(pattern).size() >= 5;
}

std::string foldedForMatching(std::string_view text) {
    for (unsigned char byte : text) {
        if (byte >= 0x80) return unicode::caseFolded(text);
    }
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

// A wildcard pattern: pieces between "*" taken literally, the whole text covered, letter
// case ignored. Compared on case-folded texts, without building an expression.
bool wildcardMatches(std::string_view foldedPattern, std::string_view foldedText) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        auto star = foldedPattern.find('*', start);
        pieces.push_back(foldedPattern.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start));
        if (star == std::string_view::npos) break;
        start = star + 1;
    }
    if (pieces.size() == 1) return foldedText == pieces[0];
    if (!foldedText.starts_with(pieces.front())) return false;
    std::size_t at = pieces.front().size();
    for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
        auto found = foldedText.find(pieces[i], at);
        if (found == std::string_view::npos) return false;
        at = found + pieces[i].size();
    }
    const auto& last = pieces.back();
    return foldedText.size() >= at + last.size() && foldedText.ends_with(last);
}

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

std::string effectiveSequence(const KPEntry& entry, const std::vector<const KPGroup*>& path) {
    if (entry.autoType && entry.autoType->defaultSequence && !entry.autoType->defaultSequence->empty()) {
        return *entry.autoType->defaultSequence;
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        const auto& sequence = (*it)->defaultAutoTypeSequence;
        if (sequence && !sequence->empty()) return *sequence;
    }
    return {};
}

AutoTypeCandidate candidateFor(const AutoTypeDatabase& database, const KPEntry& entry,
                               std::optional<std::string> sequence, AutoTypeCandidate::Reason reason) {
    return AutoTypeCandidate{database.id,  database.name, entry.id, entry.title, entry.username,
                             entry.url,    std::move(sequence), std::move(reason)};
}

}  // namespace

struct PatternMatcher::Impl {
    std::map<std::string, std::unique_ptr<icu::RegexMatcher>, std::less<>> compiled;
    std::map<std::string, std::string, std::less<>> foldedTexts;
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
    if (!isExpressionPattern(pattern)) return wildcardMatches(foldedForMatching(pattern), impl_->folded(text));
    if (std::chrono::steady_clock::now() > impl_->deadline) return false;
    auto it = impl_->compiled.find(pattern);
    if (it == impl_->compiled.end()) {
        UErrorCode status = U_ZERO_ERROR;
        auto expression = icu::UnicodeString::fromUTF8(pattern.substr(2, pattern.size() - 4));
        std::unique_ptr<icu::RegexMatcher> matcher(
            new icu::RegexMatcher(expression, UREGEX_CASE_INSENSITIVE | UREGEX_DOTALL, status));
        if (U_FAILURE(status)) matcher.reset();
        if (matcher) {
            matcher->setTimeLimit(patternTimeLimitSteps, status);
            if (U_FAILURE(status)) matcher.reset();
        }
        it = impl_->compiled.emplace(pattern, std::move(matcher)).first;
    }
    if (!it->second) return false;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString subject = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    it->second->reset(subject);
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

bool containsWholeWord(std::string_view text, std::string_view needle) {
    if (needle.empty()) return false;
    std::size_t from = 0;
    while (auto range = unicode::findIgnoringCase(text, needle, from)) {
        auto [begin, end] = *range;
        bool before = begin > 0 && unicode::isLetterOrNumber(unicode::scalarBefore(text, begin));
        bool after = end < text.size() && unicode::isLetterOrNumber(unicode::scalarAt(text, end).first);
        if (!before && !after) return true;
        from = unicode::scalarAt(text, begin).second;
        if (from >= text.size()) break;
    }
    return false;
}

bool containsIgnoringCase(std::string_view text, std::string_view query) {
    if (query.empty()) return true;
    return unicode::findIgnoringCase(text, query).has_value();
}

bool urlMatchesApplication(std::string_view url, std::string_view applicationName, std::string_view bundleIdentifier) {
    auto host = hostOfURL(url);
    if (!host) return false;
    std::string_view last;
    std::size_t start = 0;
    while (start <= bundleIdentifier.size()) {
        auto dot = bundleIdentifier.find('.', start);
        auto piece = bundleIdentifier.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!piece.empty()) last = piece;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // A one- or two-letter piece ("x", "qt") is found in nearly every host.
    if (!last.empty() && autoTypeCharacters(last).size() >= 3) {
        if (host->find(unicode::lowercased(last)) != std::string::npos) return true;
    }
    if (!applicationName.empty()) return containsWholeWord(*host, applicationName);
    return false;
}

std::vector<AutoTypeCandidate> candidates(const std::optional<std::string>& bundleIdentifier,
                                          const std::optional<std::string>& applicationName,
                                          const std::vector<AutoTypeDatabase>& databases, Date now,
                                          const std::optional<std::string>& windowTitle) {
    std::vector<std::string> names;
    if (applicationName && !applicationName->empty()) names.push_back(*applicationName);
    if (bundleIdentifier && !bundleIdentifier->empty()) names.push_back(*bundleIdentifier);
    if (names.empty() || databases.empty()) return {};
    if (windowTitle && !windowTitle->empty()) names.push_back(*windowTitle);

    const std::string name = applicationName.value_or(std::string());
    const std::string bundle = bundleIdentifier.value_or(std::string());
    PatternMatcher matcher;
    std::vector<AutoTypeCandidate> result;
    for (const auto& database : databases) {
        if (!database.root) continue;
        forEachEligibleEntry(*database.root, now, [&](const KPEntry& entry, const std::vector<const KPGroup*>& path) {
            std::string effective = effectiveSequence(entry, path);
            std::set<std::string> offered;
            if (entry.autoType) {
                for (const auto& association : entry.autoType->associations) {
                    bool matched = false;
                    for (const auto& candidateName : names) {
                        if (matcher.matches(association.window, candidateName)) {
                            matched = true;
                            break;
                        }
                    }
                    if (!matched) continue;
                    const auto& own = association.keystrokeSequence;
                    bool hasOwn = own && !own->empty();
                    std::string typed = hasOwn ? *own : effective;
                    if (!offered.insert(typed).second) continue;
                    result.push_back(candidateFor(database, entry, hasOwn ? own : std::nullopt,
                                                  {AutoTypeCandidate::ReasonKind::window, association.window}));
                }
            }
            if (!name.empty() && containsWholeWord(entry.title, name) && offered.insert(effective).second) {
                result.push_back(candidateFor(database, entry, std::nullopt, {AutoTypeCandidate::ReasonKind::title, {}}));
            }
            if (urlMatchesApplication(entry.url, name, bundle) && offered.insert(effective).second) {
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
    std::vector<AutoTypeCandidate> result;
    for (const auto& database : databases) {
        if (!database.root) continue;
        forEachEligibleEntry(*database.root, now, [&](const KPEntry& entry, const std::vector<const KPGroup*>&) {
            if (!excludedEntryKeys.empty() &&
                excludedEntryKeys.contains(AutoTypeCandidate::entryKey(database.id, entry.id))) {
                return;
            }
            if (containsIgnoringCase(entry.title, trimmed) || containsIgnoringCase(entry.username, trimmed) ||
                containsIgnoringCase(entry.url, trimmed)) {
                result.push_back(candidateFor(database, entry, std::nullopt, {AutoTypeCandidate::ReasonKind::search, {}}));
            }
        });
    }
    return result;
}

}  // namespace AutoTypeMatching

}  // namespace tessaly
