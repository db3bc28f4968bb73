/*
 * Decides, without widget code, what the new-group sheet and the move picker accept and do. A
 * typed name goes through setName into create, which hands it to the session and then clears the
 * sheet's state; observers hear of changes through the registrar. The picker turns its
 * destinations into finished rows in the constructor, and choose later answers from those rows
 * alone.
 */
#include "Tessaly/ui/workspace/WorkspaceSheets.hpp"

#include <exception>

#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly {

NewGroupSheetModel::NewGroupSheetModel(std::shared_ptr<SessionEditing> session, std::optional<Uuid> parentID)
    : session_(std::move(session)), parentID_(parentID) {}

void NewGroupSheetModel::setName(std::string value) { setIfChanged(name_, std::move(value), registrar_, "name"); }

std::string NewGroupSheetModel::errorAlertMessage() const {
    return errorMessage_ ? *errorMessage_ : std::string(NewGroupSheetTexts::errorFallback);
}

void NewGroupSheetModel::dismissError() {
    setIfChanged(errorMessage_, std::optional<std::string>(), registrar_, "errorMessage");
}

bool NewGroupSheetModel::canCreate() const { return !unicode::trimmed(name_).empty(); }

std::optional<Uuid> NewGroupSheetModel::parentGroupID() const {
    if (parentID_) return parentID_;
    if (session_->selectedGroupID()) return session_->selectedGroupID();
    return session_->topLevelGroupID();
}

bool NewGroupSheetModel::create() {
    if (!canCreate()) return false;
    auto parent = parentGroupID();
    if (!parent) return false;
    try {
        session_->createGroup(name_, *parent);
    } catch (const std::exception& error) {
        // name_ is left as typed, so the user can correct it and press Create again.
        setIfChanged(errorMessage_, std::optional<std::string>(error.what()), registrar_, "errorMessage");
        return false;
    } catch (...) {
        setIfChanged(errorMessage_, std::optional<std::string>(NewGroupSheetTexts::errorFallback), registrar_,
                     "errorMessage");
        return false;
    }
    // Cleared only once the group exists: done earlier, a throwing createGroup would cost the user
    // the typed name.
    setName({});
    dismissError();
    session_->requestSave();
    return true;
}

MovePickerModel::MovePickerModel(std::vector<SessionEditing::MoveDestinationOption> options,
                                 std::function<void(const Uuid&)> onSelect)
    : onSelect_(std::move(onSelect)) {
    rows_.reserve(options.size());
    for (auto& option : options) {
        // A destination at depth 3 is indented by 3 * 20 = 60 points.
        rows_.push_back({option.id, std::move(option.name), option.depth * indentPerLevel, option.isCurrentParent,
                         !option.isCurrentParent, "move-picker.group." + option.id.string()});
    }
}

MovePickerModel MovePickerModel::forMove(const PendingMove& move, const std::shared_ptr<SessionEditing>& session) {
    // The choice comes while the session still exists (the picker goes with the window),
    // but holding it weakly costs nothing.
    std::weak_ptr<SessionEditing> weak = session;
    // The move is copied into the closure, because the reference may be gone by the time a row is
    // chosen.
    return MovePickerModel(move.destinations(*session), [weak, move](const Uuid& destination) {
        if (auto s = weak.lock()) move.perform(destination, *s);
    });
}

bool MovePickerModel::choose(const Uuid& id) {
    if (chosen_) return false;
    for (const auto& row : rows_) {
        if (row.id != id) continue;
        if (!row.isEnabled) return false;
        // Set before the callback runs, so a choose made from inside it is already refused.
        chosen_ = true;
        if (onSelect_) onSelect_(id);
        return true;
    }
    return false;
}

}  // namespace tessaly
