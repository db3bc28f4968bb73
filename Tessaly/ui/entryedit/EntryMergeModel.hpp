#pragma once

// The sheet that merges one entry into another: choose the target from the other entries,
// preview what it gains, then merge and save. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/session/SessionEditing.hpp"

namespace tessaly::ui {

class EntryMergeModel {
public:
    struct Section {
        std::string groupPath;
        // Point into the model's folded list, which `storage` keeps alive: a keystroke over
        // many entries copies no texts.
        std::vector<const SessionEditing::MergeTargetOption*> candidates;
        std::shared_ptr<const void> storage;
    };
    struct Preview {
        bool succeeded = false;
        std::vector<std::string> additions;  // texts, in the merger's order
        std::string failure;                 // shown when it did not succeed
    };

    static constexpr std::string_view title = "Merge Into Another Entry";
    static constexpr std::string_view errorTitle = "Couldn't Merge";
    static constexpr std::string_view passkeyFailure =
        "Both entries have a passkey, and an entry can hold only one. Remove one of the passkeys first.";

    EntryMergeModel(std::shared_ptr<SessionEditing> session, const Uuid& sourceEntryID,
                    std::function<void()> dismiss, std::function<void(const Uuid&)> onMerged = {});
    EntryMergeModel(const EntryMergeModel&) = delete;
    EntryMergeModel& operator=(const EntryMergeModel&) = delete;

    ObservationRegistrar& registrar() { return registrar_; }
    const Uuid& sourceEntryID() const { return sourceEntryID_; }
    const std::string& searchText() const { return searchText_; }
    void setSearchText(std::string text) { setIfChanged(searchText_, std::move(text), registrar_, "searchText"); }
    const std::optional<Uuid>& targetID() const { return targetID_; }
    void choose(const Uuid& target) { setIfChanged(targetID_, std::optional(target), registrar_, "targetID"); }
    void back() { setIfChanged(targetID_, std::optional<Uuid>(), registrar_, "targetID"); }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    void dismissError() { setIfChanged(errorMessage_, std::optional<std::string>(), registrar_, "errorMessage"); }

    std::vector<Section> sections() const;
    static std::string candidateTitle(const SessionEditing::MergeTargetOption& option);
    static std::string candidateIdentifier(const SessionEditing::MergeTargetOption& option);
    std::string sourceTitle() const;
    std::string targetTitle() const;
    Preview preview() const;
    std::string gainsHeader() const { return targetTitle() + " Gains"; }
    std::string nothingToAddText() const { return targetTitle() + " already has everything this entry holds."; }
    std::vector<std::string> footerTexts() const;
    bool canMerge() const { return targetID_ && preview().succeeded; }
    static std::string additionText(const EntryMerger::Addition& addition);
    void merge();

private:
    struct Folded {
        std::vector<SessionEditing::MergeTargetOption> options;
        std::vector<std::string> groupPaths;  // folded, one per group
        // Each option's folded title and user name, packed in one buffer.
        std::string text;
        struct Row {
            std::size_t title, username, end;  // offsets into `text`
            std::size_t groupPath;
        };
        std::vector<Row> rows;
    };
    // The candidates folded once per tree; the session's next change drops them.
    std::shared_ptr<const Folded> folded() const;

    std::shared_ptr<SessionEditing> session_;
    Uuid sourceEntryID_;
    std::function<void()> dismiss_;
    std::function<void(const Uuid&)> onMerged_;
    std::string searchText_;
    std::optional<Uuid> targetID_;
    std::optional<std::string> errorMessage_;
    ObservationRegistrar registrar_;
    mutable std::shared_ptr<const Folded> folded_;
    ObservationRegistrar::Subscription sessionSubscription_;
};

}  // namespace tessaly::ui
