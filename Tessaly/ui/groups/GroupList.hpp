#pragma once

// The group list without Qt: what one group's list shows (search results, its sections, the
// empty and unavailable placeholders), its toolbar, the row menus of its subgroups and
// entries, and the states those menus fill (deletion, move, merge, icon change, group editor,
// new group). The view presents each state and clears it when the presentation closes.
// Main queue only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/session/EditorSession.hpp"
#include "Tessaly/ui/groups/GroupEditViewModel.hpp"
#include "Tessaly/ui/lists/ContentUnavailable.hpp"
#include "Tessaly/ui/workspace/PendingActions.hpp"

namespace tessaly {

struct GroupListContent {
    enum class Kind { search, group, unavailable };
    Kind kind = Kind::unavailable;
    std::string title;  // the group's name as stored
    bool showsTagRow = false;
    std::vector<Uuid> subgroupIDs;  // session's order, recycle bin last
    std::vector<Uuid> entryIDs;     // session's order
    // "Empty Group" when the group holds nothing; "Group Unavailable" when it is gone.
    std::optional<ContentUnavailable> placeholder;
    bool operator==(const GroupListContent&) const = default;
};

struct GroupListToolbar {
    bool showsAddMenu = false;
    bool showsReadOnlyIndicator = false;
    bool isFormatReadOnly = false;
    std::optional<std::string> cloudSyncWarning;
    bool operator==(const GroupListToolbar&) const = default;
};

struct GroupRowAction {
    enum class Kind { edit, move, changeIcon, searchVisibility, remove };
    Kind kind;
    std::string title;  // untranslated key
    std::string identifier;
    bool destructive = false;
    bool operator==(const GroupRowAction&) const = default;
};

class GroupListController {
public:
    struct PendingIconChange {
        Uuid groupID;
        bool operator==(const PendingIconChange&) const = default;
    };

    GroupListController(EditorSession session, Uuid groupID);
    GroupListController(const GroupListController&) = delete;
    GroupListController& operator=(const GroupListController&) = delete;

    ObservationRegistrar& registrar() { return registrar_; }
    SessionEditing& session() { return session_; }
    const EditorSession& editorSession() const { return editor_; }
    const Uuid& groupID() const { return groupID_; }

    // A host that takes over editing gives these; without them the list's own sheets open.
    std::function<void(std::unique_ptr<GroupEditViewModel>)> onEditGroup;

    bool isTopLevelGroup() const;
    bool isWritable() const;
    bool isRecycleBin() const;
    GroupListContent content() const;
    GroupListToolbar toolbar() const;

    // Subgroup rows.
    bool canEditGroup(const Uuid& groupID) const;
    bool canDeleteGroup(const Uuid& groupID) const;
    std::string searchVisibilityTitle(const Uuid& groupID) const;
    std::vector<GroupRowAction> groupRowActions(const Uuid& groupID) const;
    std::optional<GroupRowAction> groupSwipeAction(const Uuid& groupID) const;
    void perform(GroupRowAction::Kind action, const Uuid& groupID);
    void editGroup(const Uuid& groupID);
    void toggleSearchVisibility(const Uuid& groupID);
    void requestGroupDeletion(const Uuid& groupID);

    // Entry rows: the delete item, present only when writable (title and identifier).
    std::optional<GroupRowAction> entryDeleteAction(bool swipe) const;
    void requestEntryDeletion(const Uuid& entryID);
    // A deletion asked for elsewhere (a search result row).
    void requestDeletion(PendingDeletion deletion) {
        setIfChanged(pendingDeletion_, std::optional(std::move(deletion)), registrar_, "pendingDeletion");
    }
    void requestEntryMove(const Uuid& entryID);
    void requestEntryMerge(const Uuid& entryID);

    // Toolbar.
    void lock();
    void startNewGroup();
    void cancelNewGroup();
    void submitNewGroup(const std::string& name);
    void showSettings() { setIfChanged(showSettings_, true, registrar_, "showSettings"); }
    void settingsClosed() { setIfChanged(showSettings_, false, registrar_, "showSettings"); }

    // Presented states.
    bool isShowingSettings() const { return showSettings_; }
    const std::optional<PendingDeletion>& pendingDeletion() const { return pendingDeletion_; }
    void clearPendingDeletion() { setIfChanged(pendingDeletion_, std::nullopt, registrar_, "pendingDeletion"); }
    const std::optional<PendingMove>& pendingMove() const { return pendingMove_; }
    void clearPendingMove() { setIfChanged(pendingMove_, std::nullopt, registrar_, "pendingMove"); }
    const std::optional<PendingMerge>& pendingMerge() const { return pendingMerge_; }
    void clearPendingMerge() { setIfChanged(pendingMerge_, std::nullopt, registrar_, "pendingMerge"); }
    const std::optional<PendingIconChange>& pendingIconChange() const { return pendingIconChange_; }
    void clearPendingIconChange() { setIfChanged(pendingIconChange_, std::nullopt, registrar_, "pendingIconChange"); }
    // The picker's choice for the pending group: the icon set, then a save; a refusal lands in
    // the session's saveError and nothing is saved.
    void applyIconChange(std::int64_t iconID);
    GroupEditViewModel* activeGroupEditor() const { return activeGroupEditor_.get(); }
    std::unique_ptr<GroupEditViewModel> takeActiveGroupEditor();
    void groupEditorClosed();
    bool isShowingNewGroupSheet() const { return isShowingNewGroupSheet_; }
    const std::string& newGroupName() const { return newGroupName_; }
    void setNewGroupName(std::string value) { setIfChanged(newGroupName_, std::move(value), registrar_, "newGroupName"); }
    const std::optional<std::string>& groupCreationErrorMessage() const { return groupCreationErrorMessage_; }
    void dismissGroupCreationError() {
        setIfChanged(groupCreationErrorMessage_, std::nullopt, registrar_, "groupCreationErrorMessage");
    }

private:
    bool isInBin(const Uuid& groupID) const;
    bool isExcluded(const Uuid& groupID) const;
    void saveInBackground();

    EditorSession editor_;
    SessionEditing& session_;
    Uuid groupID_;
    ObservationRegistrar registrar_;
    bool showSettings_ = false;
    std::optional<PendingDeletion> pendingDeletion_;
    std::optional<PendingMove> pendingMove_;
    std::optional<PendingMerge> pendingMerge_;
    std::optional<PendingIconChange> pendingIconChange_;
    std::unique_ptr<GroupEditViewModel> activeGroupEditor_;
    bool isShowingNewGroupSheet_ = false;
    std::string newGroupName_;
    std::optional<std::string> groupCreationErrorMessage_;
};

}  // namespace tessaly
