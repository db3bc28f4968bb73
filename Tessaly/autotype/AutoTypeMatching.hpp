#pragma once

// Which entries to offer for the application in front when the hotkey is pressed, and the
// picker's search over the rest.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/model/KPGroup.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/Uuid.hpp"

namespace tessaly {

struct AutoTypeDatabase {
    Uuid id;
    std::string name;
    KPGroupPtr root;
};

struct AutoTypeCandidate {
    enum class ReasonKind { window, title, url, search };
    struct Reason {
        ReasonKind kind = ReasonKind::search;
        std::string pattern;  // `window` only: the association's pattern as stored
        bool operator==(const Reason&) const = default;
    };

    Uuid databaseID;
    std::string databaseName;
    Uuid entryID;
    std::string title;
    std::string username;
    std::string url;
    std::optional<std::string> sequence;
    Reason reason;

    // Database, entry and sequence: one row per sequence of an entry.
    std::string id() const;
    // Database and entry.
    std::string entryKey() const;
    static std::string entryKey(const Uuid& databaseID, const Uuid& entryID);

    bool operator==(const AutoTypeCandidate&) const = default;
};

namespace AutoTypeMatching {

// Expressions ("//...//") from a database may be catastrophic: each has a step limit and
// all of one hotkey press share a time budget; one that runs out matches nothing.
inline constexpr std::int32_t patternTimeLimitSteps = 20;
inline constexpr std::chrono::milliseconds pressBudget{250};

struct EligibleEntry {
    const KPEntry* entry;
    std::vector<const KPGroup*> path;  // root first, down to the entry's own group
};

void forEachEligibleEntry(const KPGroup& root, Date now,
                          const std::function<void(const KPEntry&, const std::vector<const KPGroup*>&)>& visit);
std::vector<EligibleEntry> eligibleEntries(const KPGroup& root, Date now);

// The patterns of one hotkey press: each expression compiled once, each name folded once.
// Wildcard patterns are matched directly, without an expression.
class PatternMatcher {
public:
    PatternMatcher();
    ~PatternMatcher();
    bool matches(const std::string& pattern, std::string_view text);
    // With the text already case-folded.
    bool matches(const std::string& pattern, std::string_view text, std::string_view foldedText);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

bool windowPatternMatches(const std::string& pattern, std::string_view text);
std::optional<std::string> hostOfURL(std::string_view url);
bool urlMatchesApplication(std::string_view url, std::string_view applicationName, std::string_view bundleIdentifier);
// `needle` found in `text` ignoring case, with neither a letter nor a digit on either side.
bool containsWholeWord(std::string_view text, std::string_view needle);

std::vector<AutoTypeCandidate> candidates(const std::optional<std::string>& bundleIdentifier,
                                          const std::optional<std::string>& applicationName,
                                          const std::vector<AutoTypeDatabase>& databases, Date now);

std::vector<AutoTypeCandidate> searchCandidates(std::string_view query, const std::vector<AutoTypeDatabase>& databases,
                                                const std::set<std::string>& excludedEntryKeys, Date now);

// Whether `text` contains `query` ignoring letter case.
bool containsIgnoringCase(std::string_view text, std::string_view query);

}  // namespace AutoTypeMatching

}  // namespace tessaly
