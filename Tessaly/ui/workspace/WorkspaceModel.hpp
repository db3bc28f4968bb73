#pragma once

// The window a user works in once a database is unlocked: which view stands in the content
// and detail columns, the sidebar's tree and tags with their menus, the toolbar, the menu
// commands and the search field's keys, and the window's own alerts and banners. The
// selection and the search text live in the session; this model keeps only what the window
// itself opened (the command editor, the sheets, the presented save error, a reconnect).
// Qt-free; the widgets in views/ follow it. Tasks it starts hold it weakly, so a lock, which
// drops the window, leaves nothing behind that could act on it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/session/DatabaseViewModel.hpp"
#include "Tessaly/storage/CloudModels.hpp"
#include "Tessaly/ui/common/Alert.hpp"
#include "Tessaly/ui/workspace/PendingActions.hpp"

namespace tessaly {

namespace WorkspaceTexts {
inline constexpr std::string_view vaultNotLoadedTitle = "Vault Not Loaded";
inline constexpr std::string_view vaultNotLoadedDetail = "Unlock a database to browse groups and entries.";
inline constexpr std::string_view searchResultsTitle = "Search Results";
inline constexpr std::string_view searchResultsDetail = "Select a matching entry to view its details.";
inline constexpr std::string_view selectEntryTitle = "Select an Entry";
inline constexpr std::string_view selectEntryDetail = "Choose an entry to view or edit its details.";
inline constexpr std::string_view selectGroupTitle = "Select a Group";
inline constexpr std::string_view selectGroupDetail = "Choose a group to view its entries.";
inline constexpr std::string_view noEntriesTitle = "No Entries";
inline constexpr std::string_view noEntriesDetail = "This group has no entries.";
inline constexpr std::string_view searchPrompt = "Search entries";
inline constexpr std::string_view tagsHeader = "Tags";
inline constexpr std::string_view untitled = "(untitled)";
inline constexpr std::string_view saveErrorTitle = "Couldn't Save Database";
inline constexpr std::string_view lockAlertTitle = "Lock and discard unsaved changes?";
inline constexpr std::string_view lockAlertMessage = "Your unsaved entry changes will be lost.";
inline constexpr std::string_view retrySaveAndLock = "Retry Save and Lock";
inline constexpr std::string_view lockAndDiscard = "Lock and Discard";
inline constexpr std::string_view keepEditing = "Keep Editing";
inline constexpr std::string_view readOnlyLabel = "Read-only database";
inline constexpr std::string_view readOnlyTitle = "Read-Only Database";
inline constexpr std::string_view readOnlyFormatExplanation =
    "Legacy KDBX 3.1 databases can be opened, but Calvento intentionally keeps them read-only.";
inline constexpr std::string_view readOnlyMarkExplanation =
    "You can still open this database, but create, edit, and delete actions stay blocked until you turn editing "
    "back on.";
inline constexpr std::string_view copyVerificationCode = "Copy Verification Code";
}  // namespace WorkspaceTexts

// One node of the sidebar's group tree. Children are absent, never empty, for a group
// without subgroups.
struct WorkspaceGroupNode {
    Uuid id;
    std::string name;
    std::string icon;  // a system symbol name
    std::optional<std::vector<WorkspaceGroupNode>> children;
    bool operator==(const WorkspaceGroupNode&) const = default;
};

// What the sidebar's single selection holds: a group or a tag.
struct WorkspaceSidebarSelection {
    enum class Kind { group, tag };
    Kind kind = Kind::group;
    Uuid groupID;
    std::string tag;
    static WorkspaceSidebarSelection group(Uuid id) { return {Kind::group, id, {}}; }
    static WorkspaceSidebarSelection makeTag(std::string name) { return {Kind::tag, {}, std::move(name)}; }
    bool operator==(const WorkspaceSidebarSelection&) const = default;
};

// One item of a group row's context menu.
struct WorkspaceGroupMenuItem {
    enum class Action { newSubgroup, editGroup, move, remove };
    Action action = Action::newSubgroup;
    std::string title;
    std::string identifier;
    bool destructive = false;
    bool operator==(const WorkspaceGroupMenuItem&) const = default;
};

struct WorkspaceTagRow {
    std::string tag;
    int count = 0;
    std::string identifier;  // "tag-list.row.…"
    bool operator==(const WorkspaceTagRow&) const = default;
};

struct WorkspaceToolbarItem {
    enum class Kind { lock, cloudWarning, addMenu, readOnlyBadge, sortMenu, details, generator, settings };
    Kind kind = Kind::lock;
    std::string symbol;      // empty for items that draw themselves
    std::string label;       // tooltip and accessible name
    std::string identifier;  // accessibility identifier (objectName)
    bool operator==(const WorkspaceToolbarItem&) const = default;
};

// What the command editor sheet opens: a new entry in a group, or an existing entry. The
// editor area builds its form from this.
struct WorkspaceEditorRequest {
    enum class Kind { creating, editing, duplicating };
    Kind kind = Kind::creating;
    std::optional<Uuid> entryID;   // editing and duplicating
    std::optional<Uuid> parentGroupID;  // creating
    std::vector<std::string> knownTags;
    std::vector<std::string> inheritedTags;
    bool operator==(const WorkspaceEditorRequest&) const = default;
};

// How the entry editor ended.
struct WorkspaceEditorCompletion {
    enum class Kind { created, saved, cancelled, deleted };
    Kind kind = Kind::cancelled;
    std::optional<Uuid> createdEntryID;
};

// The keys the window's search field hands over before the field sees them.
enum class SearchFieldKey { down, up, escape };

class WorkspaceModel : public std::enable_shared_from_this<WorkspaceModel> {
public:
    struct Environment {
        MainQueue* mainQueue = nullptr;
        // The interactive sign-in of a provider (WebDAV or FTP) on the main thread; throws its
        // CloudProviderError. The account it yields is not used.
        std::function<void(CloudProviderKind)> authenticate;
        // The selected entry's password (after the owner check where the settings ask for
        // it) and its one-time code, copied concealed with the clipboard time-out.
        std::function<void()> copySelectedPassword;
        std::function<void()> copyVerificationCode;
    };

    enum class Content { searchResults, tagEntries, entriesColumn };
    enum class Detail { entry, searchResultsPlaceholder, selectEntryPlaceholder };

    static std::shared_ptr<WorkspaceModel> make(std::shared_ptr<DatabaseViewModel> session, Environment environment);
    ~WorkspaceModel();
    WorkspaceModel(const WorkspaceModel&) = delete;
    WorkspaceModel& operator=(const WorkspaceModel&) = delete;

    // Properties: "presentedSaveError", "isCloudReconnectInFlight", "commandEditor",
    // "collapsedGroupIDs", "searchFieldFocusRequest", "newGroupSheet", "groupEditor",
    // "isShowingDatabaseDetails", "isShowingPasswordGenerator", "pendingDeletion",
    // "pendingMove", "pendingMerge".
    ObservationRegistrar& registrar() { return registrar_; }
    DatabaseViewModel& session() const { return *session_; }
    const std::shared_ptr<DatabaseViewModel>& sharedSession() const { return session_; }

    // Routes.
    std::string windowTitle() const;
    Content content() const;
    Detail detail() const;

    // The window appeared: the search field takes the focus the first time, and the
    // top-level group is selected when neither a group nor a tag is.
    void appear();
    // Raised whenever the search field should take the focus.
    std::int64_t searchFieldFocusRequest() const { return searchFieldFocusRequest_; }

    // Sidebar.
    std::optional<WorkspaceGroupNode> makeGroupNode(const Uuid& groupID) const;
    // The root node; none when the session has no tree ("Vault Not Loaded").
    std::optional<WorkspaceGroupNode> rootNode() const;
    std::optional<WorkspaceSidebarSelection> sidebarSelection() const;
    void setSidebarSelection(const std::optional<WorkspaceSidebarSelection>& selection);
    bool isExpanded(const Uuid& groupID) const { return !collapsedGroupIDs_.contains(groupID); }
    void setExpanded(const Uuid& groupID, bool expanded);
    const std::set<Uuid>& collapsedGroupIDs() const { return collapsedGroupIDs_; }
    bool canModifyGroup(const Uuid& groupID) const;
    bool canDeleteGroup(const Uuid& groupID) const;
    std::vector<WorkspaceGroupMenuItem> groupMenuItems(const Uuid& groupID) const;
    std::vector<WorkspaceTagRow> tagRows() const;
    static std::string tagRowIdentifier(std::string_view tag, int fallbackIndex);
    // Localised standard order, ties in plain order.
    static void sortTagNames(std::vector<std::string>& names);
    std::vector<std::string> sortedTagNames() const;

    // Entries column: the group it lists (the selected one, else the top-level group when
    // none is selected), and that group's own entries in the session's order.
    const KPGroup* columnGroup() const;
    std::vector<const KPEntry*> columnEntries() const;

    // Toolbar.
    bool isWritable() const;
    bool isFormatReadOnly() const;
    std::vector<WorkspaceToolbarItem> toolbarItems() const;
    static std::string_view readOnlyExplanation(bool isFormatReadOnly);
    void lock();
    void requestNewEntry();

    // Commands.
    const std::optional<WorkspaceEditorRequest>& commandEditor() const { return commandEditor_; }
    void startNewEntry();
    void openEntryEditor(const Uuid& entryID);
    // A duplicate from a row: kept only while no command editor is open.
    void requestDuplicate(WorkspaceEditorRequest request);
    void finishCommandEditor(const WorkspaceEditorCompletion& completion);
    // Down and Up step through the search results; Escape clears the search. False: the
    // key goes on to the field.
    bool handleSearchFieldKey(SearchFieldKey key);
    // Shift, Control, Alt or Meta held: not ours.
    static std::optional<SearchFieldKey> classify(SearchFieldKey key, bool anyModifier) {
        if (anyModifier) return std::nullopt;
        return key;
    }
    // Ctrl+T: enabled for a selected entry with a one-time code while the session key is there.
    bool canCopyVerificationCode() const;
    void copyVerificationCode();
    void copySelectedPassword();

    // Sheets the window opens (their views come from the sheets' area).
    struct NewGroupSheet {
        std::optional<Uuid> parentID;
        bool operator==(const NewGroupSheet&) const = default;
    };
    const std::optional<NewGroupSheet>& newGroupSheet() const { return newGroupSheet_; }
    void presentNewGroupSheet();
    void presentNewSubgroupSheet(const Uuid& parentID);
    void dismissNewGroupSheet();
    const std::optional<Uuid>& groupEditor() const { return groupEditor_; }
    void presentGroupEditor(const Uuid& groupID);
    void dismissGroupEditor();
    bool isShowingDatabaseDetails() const { return isShowingDatabaseDetails_; }
    void setShowingDatabaseDetails(bool value);
    bool isShowingPasswordGenerator() const { return isShowingPasswordGenerator_; }
    void setShowingPasswordGenerator(bool value);

    // Row actions waiting for the user: a deletion for its confirmation, a move for its
    // destination, a merge for its target.
    const std::optional<PendingDeletion>& pendingDeletion() const { return pendingDeletion_; }
    void requestDeletion(PendingDeletion deletion);
    // The delete command: the session's deletable selection, to the bin unless it lies there.
    void requestSelectionDeletion();
    void requestEntryDeletion(const Uuid& entryID);
    void requestGroupDeletion(const Uuid& groupID);
    const std::optional<PendingMove>& pendingMove() const { return pendingMove_; }
    void requestMove(PendingMove move);
    void dismissMove();
    const std::optional<PendingMerge>& pendingMerge() const { return pendingMerge_; }
    void requestMerge(PendingMerge merge);
    void dismissMerge();

    // Alerts, each while its state holds; closing one clears what it showed.
    std::optional<ui::Alert> deletionAlert();
    std::optional<ui::Alert> saveErrorAlert();
    std::optional<ui::Alert> lockAlert();

    // Alerts and banners.
    const std::optional<DatabaseSaveError>& presentedSaveError() const { return presentedSaveError_; }
    void dismissSaveError();
    // The lock alert stands while a lock waits on the draft's edits.
    bool showsLockAlert() const;
    bool offersRetrySaveAndLock() const { return isWritable(); }
    void retrySaveAndLock();
    void lockAndDiscard();
    void keepEditing();
    bool isCloudReconnectInFlight() const { return isCloudReconnectInFlight_; }
    void reconnectCloudAccount();

private:
    WorkspaceModel(std::shared_ptr<DatabaseViewModel> session, Environment environment);
    void start();
    void sessionChanged(std::string_view property);
    bool isRecycleBin(const Uuid& groupID) const;
    std::vector<std::string> knownTags() const;
    template <class T>
    void set(T& field, T value, std::string_view property) {
        if (field == value) return;
        field = std::move(value);
        registrar_.notify(property);
    }

    std::shared_ptr<DatabaseViewModel> session_;
    Environment environment_;
    ObservationRegistrar registrar_;
    ObservationRegistrar::Subscription subscription_;

    // The session values the change handlers compare against.
    std::optional<Uuid> lastTopLevelGroupID_;
    std::string lastSearchText_;
    std::int64_t lastNewEntryRequestID_ = 0;
    std::int64_t lastNewGroupRequestID_ = 0;
    std::int64_t lastEditEntryRequestID_ = 0;
    std::int64_t lastDeleteSelectionRequestID_ = 0;
    std::int64_t lastSearchFocusRequestID_ = 0;

    std::optional<DatabaseSaveError> presentedSaveError_;
    bool isCloudReconnectInFlight_ = false;
    std::optional<WorkspaceEditorRequest> commandEditor_;
    std::set<Uuid> collapsedGroupIDs_;
    std::optional<NewGroupSheet> newGroupSheet_;
    std::optional<Uuid> groupEditor_;
    bool isShowingDatabaseDetails_ = false;
    bool isShowingPasswordGenerator_ = false;
    std::optional<PendingDeletion> pendingDeletion_;
    std::optional<PendingMove> pendingMove_;
    std::optional<PendingMerge> pendingMerge_;
    bool hasFocusedSearchOnUnlock_ = false;
    std::int64_t searchFieldFocusRequest_ = 0;

};

}  // namespace tessaly
