/*
 * Takes a hotkey press through to typing or to a list of choices. With open databases, present
 * types a lone match or calls showPicker; with none, the press is stored until
 * resumePendingRequest takes it up. rebuildRows derives rows_ from matches_ and databases_, so
 * both must be in place before setQuery runs. A set target_ means the picker is open, and cancel
 * brings this state back to empty.
 */
#include "Tessaly/autotype/AutoTypePickerViewModel.hpp"

#include <algorithm>
#include <set>

namespace tessaly {

std::vector<AutoTypeCandidate> AutoTypePickerViewModel::matchesFor(const AutoTypeTarget& target,
                                                                   const std::vector<AutoTypeDatabase>& databases) const {
    return AutoTypeMatching::candidates(target.bundleIdentifier, target.name, databases, now());
}

void AutoTypePickerViewModel::handleHotkey() {
    auto front = environment_.frontmostApplication ? environment_.frontmostApplication() : std::nullopt;
    // Without another application in front there is nowhere to type, so nothing is stored for
    // later either.
    if (!front || front->processIdentifier == environment_.ownProcessIdentifier) {
        if (environment_.beep) environment_.beep();
        return;
    }
    auto databases = environment_.unlockedDatabases();
    if (!databases.empty()) return present(*front, std::move(databases));
    // Stored before the unlock prompt, so the target is the application that was in front at the
    // press. A later press overwrites it.
    pendingRequest_ = PendingRequest{*front, now()};
    if (environment_.presentForUnlock) environment_.presentForUnlock();
}

void AutoTypePickerViewModel::present(const AutoTypeTarget& target, std::vector<AutoTypeDatabase> databases) {
    auto matches = matchesFor(target, databases);
    // Typing at once needs exactly one match and an alwaysAsk that is set and returns false. A
    // missing alwaysAsk counts as a yes.
    if (matches.size() == 1 && environment_.alwaysAsk && !environment_.alwaysAsk()) {
        cancel();
        environment_.type(matches.front(), target);
        return;
    }
    showPicker(target, std::move(databases), std::move(matches));
}

void AutoTypePickerViewModel::showPicker(const AutoTypeTarget& target, std::vector<AutoTypeDatabase> databases,
                                         std::vector<AutoTypeCandidate> matches) {
    databases_ = std::move(databases);
    matches_ = std::move(matches);
    setIfChanged(target_, std::optional<AutoTypeTarget>(target), registrar_, "target");
    setQuery({});
    if (environment_.setPickerVisible) environment_.setPickerVisible(true);
}

void AutoTypePickerViewModel::setQuery(std::string query) {
    setIfChanged(query_, std::move(query), registrar_, "query");
    rebuildRows();
}

void AutoTypePickerViewModel::rebuildRows() {
    std::vector<AutoTypeCandidate> rows;
    std::set<std::string> excluded;
    for (const auto& match : matches_) {
        // Runs for matches the query hides too, so the search is told to leave out each match, not
        // just those on show.
        excluded.insert(match.entryKey());
        if (query_.empty() || AutoTypeMatching::containsIgnoringCase(match.title, query_) ||
            AutoTypeMatching::containsIgnoringCase(match.username, query_) ||
            AutoTypeMatching::containsIgnoringCase(match.url, query_)) {
            rows.push_back(match);
        }
    }
    // Counted before the search results are appended: 2 of 3 matches kept and 4 entries found give
    // 6 rows and a count of 2.
    auto kept = static_cast<std::int64_t>(rows.size());
    for (auto& found : AutoTypeMatching::searchCandidates(query_, databases_, excluded, now())) {
        rows.push_back(std::move(found));
    }
    setIfChanged(rows_, std::move(rows), registrar_, "rows");
    setIfChanged(matchRowCount_, kept, registrar_, "matchRowCount");
    setIfChanged(selectedIndex_, std::int64_t{0}, registrar_, "selectedIndex");
}

void AutoTypePickerViewModel::moveSelection(int step) {
    // With no rows, last would be -1, below the lower bound, which std::clamp does not allow.
    if (rows_.empty()) return;
    auto last = static_cast<std::int64_t>(rows_.size()) - 1;
    setIfChanged(selectedIndex_, std::clamp<std::int64_t>(selectedIndex_ + step, 0, last), registrar_, "selectedIndex");
}

void AutoTypePickerViewModel::choose(std::int64_t index) {
    if (!target_) return;
    if (index < 0 || index >= static_cast<std::int64_t>(rows_.size())) return;
    // Copied because cancel empties target_ and rebuilds rows_, so references into them would not
    // survive it.
    AutoTypeCandidate candidate = rows_[static_cast<std::size_t>(index)];
    AutoTypeTarget target = *target_;
    cancel();
    if (environment_.isRunning(target)) {
        environment_.type(candidate, target);
    } else {
        environment_.presentFailure(AutoTypeFailure::targetQuit());
    }
}

void AutoTypePickerViewModel::resumePendingRequest() {
    if (!pendingRequest_) return;
    // Taken out before the checks, so a request is tried at most once, whatever they decide.
    PendingRequest request = std::move(*pendingRequest_);
    pendingRequest_.reset();
    if (now().timeIntervalSince(request.date) > pendingRequestLifetime) return;
    if (!environment_.isRunning(request.target)) {
        environment_.presentFailure(AutoTypeFailure::targetQuit());
        return;
    }
    auto databases = environment_.unlockedDatabases();
    if (databases.empty()) return;
    auto matches = matchesFor(request.target, databases);
    // Goes past present, so even a single match waits for a choice here.
    showPicker(request.target, std::move(databases), std::move(matches));
}

void AutoTypePickerViewModel::cancel() {
    bool hadTarget = target_.has_value();
    setIfChanged(target_, std::optional<AutoTypeTarget>(), registrar_, "target");
    // Emptied before setQuery, whose rebuild would otherwise fill the rows from them again.
    matches_.clear();
    databases_.clear();
    setQuery({});
    if (hadTarget && environment_.setPickerVisible) environment_.setPickerVisible(false);
}

}  // namespace tessaly
