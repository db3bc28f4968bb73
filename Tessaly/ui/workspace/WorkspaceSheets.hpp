#pragma once

// What the workspace's sheets decide: the name typed into the new-group sheet and where the
// group goes, the move picker's rows and what a choice does, and the sizes the sheets share.
// The group is created in the session's draft and saved without waiting; a name the draft
// refuses stays in the sheet as its error, a failed save reaches the session's saveError.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/session/SessionEditing.hpp"
#include "Tessaly/ui/workspace/PendingActions.hpp"

namespace tessaly {

// A sheet's minimum size; every sheet is at most 560 points high.
struct SheetSize {
    static constexpr int maximumHeight = 560;
    int minimumWidth = 0;
    int minimumHeight = 0;
    bool operator==(const SheetSize&) const = default;

    static constexpr SheetSize newGroup() { return {420, 180}; }
    static constexpr SheetSize movePicker() { return {460, 420}; }
    static constexpr SheetSize groupEditor() { return {540, 520}; }
    static constexpr SheetSize databaseDetails() { return {540, 560}; }
    static constexpr SheetSize passwordGenerator() { return {540, 420}; }
    static constexpr SheetSize entryEditor() { return {540, 560}; }
};

namespace NewGroupSheetTexts {
inline constexpr std::string_view title = "New Group";
inline constexpr std::string_view placeholder = "Group Name";
inline constexpr std::string_view cancel = "Cancel";
inline constexpr std::string_view create = "Create";
inline constexpr std::string_view errorTitle = "Couldn\u2019t Create Group";
inline constexpr std::string_view errorFallback = "Please try again.";
inline constexpr std::string_view ok = "OK";
}  // namespace NewGroupSheetTexts

class NewGroupSheetModel {
public:
    // parentID: the group the sheet was opened for (a new subgroup); none for New Group.
    NewGroupSheetModel(std::shared_ptr<SessionEditing> session, std::optional<Uuid> parentID);
    NewGroupSheetModel(const NewGroupSheetModel&) = delete;
    NewGroupSheetModel& operator=(const NewGroupSheetModel&) = delete;

    // Properties: "name", "errorMessage".
    ObservationRegistrar& registrar() { return registrar_; }
    const std::string& name() const { return name_; }
    void setName(std::string value);
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    // The error alert's text.
    std::string errorAlertMessage() const;
    void dismissError();

    // Create needs a name that is not blank; the typed name goes to the session as it is.
    bool canCreate() const;
    // The sheet's own parent, else the selected group, else the top-level group.
    std::optional<Uuid> parentGroupID() const;
    // True when the group was created and the sheet closes; false leaves it open (with the
    // draft's error, or with nothing when there is no group to create it in).
    bool create();

private:
    std::shared_ptr<SessionEditing> session_;
    std::optional<Uuid> parentID_;
    ObservationRegistrar registrar_;
    std::string name_;
    std::optional<std::string> errorMessage_;
};

namespace MovePickerTexts {
inline constexpr std::string_view title = "Move to Group";
inline constexpr std::string_view cancel = "Cancel";
}  // namespace MovePickerTexts

// The move-to-group picker: the candidates as an indented list with the current parent
// marked and not choosable; a choice is reported once.
struct MovePickerRow {
    Uuid id;
    std::string name;
    int indent = 0;  // points from the leading edge
    bool isCurrentParent = false;
    bool isEnabled = true;
    std::string identifier;  // "move-picker.group.<UUID>"
    bool operator==(const MovePickerRow&) const = default;
};

class MovePickerModel {
public:
    static constexpr int indentPerLevel = 20;

    MovePickerModel(std::vector<SessionEditing::MoveDestinationOption> options,
                    std::function<void(const Uuid&)> onSelect);
    // The picker of a pending move: the session's destinations, and a choice that performs it.
    static MovePickerModel forMove(const PendingMove& move, const std::shared_ptr<SessionEditing>& session);

    const std::vector<MovePickerRow>& rows() const { return rows_; }
    // Calls onSelect for an enabled row and answers whether the picker closes; the current
    // parent, an unknown id or a second choice do nothing.
    bool choose(const Uuid& id);

private:
    std::vector<MovePickerRow> rows_;
    std::function<void(const Uuid&)> onSelect_;
    bool chosen_ = false;
};

}  // namespace tessaly
