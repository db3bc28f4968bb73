/*
 * Keeps an editable copy of one group beside a snapshot of its first state, and derives from the
 * two whether there is something to save and what to hand over. The setters announce changes
 * through the registrar, and the tag commands build a new list and pass it to setTags. The
 * Auto-Type form keeps its own state and is asked separately.
 */
#include "Tessaly/ui/groups/GroupEditViewModel.hpp"

#include <set>

#include "Tessaly/model/SearchQuery.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/session/SessionBrowsing.hpp"
#include "Tessaly/ui/lists/TagLists.hpp"

namespace tessaly {

GroupEditViewModel::GroupEditViewModel(const KPGroup& group, bool isHiddenFromAutoFill, bool isExclusionInherited,
                                       std::vector<std::string> knownTags)
    : id_(Uuid::random()),
      groupID_(group.id),
      name_(group.name),
      tags_(Tags::normalized(group.tags)),
      notes_(group.notes),
      iconID_(group.iconID),
      isHiddenFromAutoFill_(isHiddenFromAutoFill),
      isExclusionInherited_(isExclusionInherited),
      knownTags_(std::move(knownTags)),
      autoType_(std::make_shared<GroupAutoTypeForm>(group)) {
    if (group.searchingEnabled) originalSearchingEnabled_ = toInheritableBoolPayload(*group.searchingEnabled);
    // Uses the normalized tags_, not group.tags, because currentSnapshot normalizes too; otherwise
    // opening a group with untidy tags could count as a change.
    originalSnapshot_ = {name_, tags_, notes_, iconID_, isHiddenFromAutoFill_};
    autoTypeSubscription_ = autoType_->observation().observe([this](std::string_view) { registrar_.notify("autoType"); });
}

std::unique_ptr<GroupEditViewModel> GroupEditViewModel::make(const SessionBrowsing& session, const Uuid& groupID) {
    const KPGroup* group = session.group(groupID);
    if (!group) return nullptr;
    const bool hidden = session.autoFillExcludedGroupIDs().contains(groupID);
    // Unset and inherit both mean the group has no choice of its own, so a hidden group then
    // counts as inheriting the exclusion.
    const bool ownFlag = group->searchingEnabled && *group->searchingEnabled != KPInheritableBool::inherit;
    return std::make_unique<GroupEditViewModel>(*group, hidden, hidden && !ownFlag, sortedTags(session));
}

std::vector<std::string> GroupEditViewModel::effectiveTags() const {
    std::vector<std::string> all = tags_;
    all.push_back(pendingTagText_);
    return Tags::normalized(all);
}

GroupEditViewModel::Snapshot GroupEditViewModel::currentSnapshot() const {
    return {name_, effectiveTags(), notes_, iconID_, isHiddenFromAutoFill_};
}

// The name is compared as typed: "Work " differs from "Work", although the payload trims it.
bool GroupEditViewModel::isModified() const {
    if (autoType_ && autoType_->isModified()) return true;
    return currentSnapshot() != originalSnapshot_;
}

bool GroupEditViewModel::canSave() const {
    if (autoType_ && autoType_->sequenceError()) return false;
    // Tested trimmed because the payload trims it; a name of spaces would be handed over empty.
    if (unicode::trimmed(name_).empty()) return false;
    return isModified();
}

std::vector<std::string> GroupEditViewModel::tagSuggestions() const {
    const auto effective = effectiveTags();
    const std::set<std::string> taken(effective.begin(), effective.end());
    std::vector<std::string> suggestions;
    for (const auto& tag : knownTags_)
        if (!taken.contains(tag)) suggestions.push_back(tag);
    return suggestions;
}

// An untouched choice, or one switched back, returns the group's original value, so saving other
// fields does not turn inherit into a fixed setting. A group hidden through its parent keeps
// inherit until the switch is turned off, which gives enabled.
std::optional<InheritableBoolPayload> GroupEditViewModel::searchingEnabledPayload() const {
    if (isHiddenFromAutoFill_ == originalSnapshot_.isHiddenFromAutoFill) return originalSearchingEnabled_;
    return isHiddenFromAutoFill_ ? InheritableBoolPayload::disabled : InheritableBoolPayload::enabled;
}

GroupDraftPayload GroupEditViewModel::payload() const {
    GroupDraftPayload payload;
    payload.name = std::string(unicode::trimmed(name_));
    payload.tags = effectiveTags();
    payload.notes = notes_;
    payload.iconID = iconID_;
    payload.searchingEnabled = searchingEnabledPayload();
    return payload;
}

std::optional<GroupAutoTypePayload> GroupEditViewModel::autoTypePayload() const {
    return autoType_ ? autoType_->payload() : std::nullopt;
}

void GroupEditViewModel::commitPendingTag() {
    addTags(Tags::normalized({pendingTagText_}));
    setPendingTagText("");
}

// Keeps the existing order and appends what is new: {a, b} with {b, c, c} becomes {a, b, c}.
void GroupEditViewModel::addTags(const std::vector<std::string>& tags) {
    if (tags.empty()) return;
    std::vector<std::string> updated = tags_;
    std::set<std::string> present(updated.begin(), updated.end());
    for (const auto& tag : tags)
        if (present.insert(tag).second) updated.push_back(tag);
    setTags(std::move(updated));
}

void GroupEditViewModel::removeTag(const std::string& tag) {
    std::vector<std::string> updated;
    for (const auto& existing : tags_)
        if (existing != tag) updated.push_back(existing);
    setTags(std::move(updated));
}

// The typed text is committed first, so it lands ahead of the suggestion.
void GroupEditViewModel::addSuggestedTag(const std::string& tag) {
    commitPendingTag();
    addTags({tag});
}

}  // namespace tessaly
