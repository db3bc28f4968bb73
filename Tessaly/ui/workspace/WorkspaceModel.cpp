/*
 * Answers what the window's widgets ask by reading the session afresh, and stores here only what
 * the window itself has opened or is waiting on. Control comes in two ways: widgets call the
 * request, present and dismiss methods, and the session's notifications arrive by property name in
 * sessionChanged, which compares them with remembered values before acting. Window state mostly
 * changes through set(), which notifies observers only when the value differs. Alerts are built on
 * demand from that state, and their callbacks hold the model weakly, so a press after the window
 * is gone does nothing. A model must come from make(), because the subscription needs shared
 * ownership to exist first.
 */
#include "Tessaly/ui/workspace/WorkspaceModel.hpp"

#include <algorithm>
#include <cctype>

#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/sync/CloudProviderError.hpp"

namespace tessaly {

namespace {

// Takes an unsigned char because std::isspace is undefined for negative values, which a plain char
// can hold for the bytes of non-ASCII UTF-8 text.
bool isBlankCharacter(unsigned char c) { return std::isspace(c) != 0; }

// Trimmed of white space and line breaks (ASCII and the Unicode line and paragraph
// separators, next line and no-break space are what a tag may carry at its ends).
std::string trimmed(std::string_view text) {
    auto strip = [](std::string_view& view) {
        bool changed = true;
        while (changed && !view.empty()) {
            changed = false;
            if (isBlankCharacter(static_cast<unsigned char>(view.front()))) {
                view.remove_prefix(1);
                changed = true;
            } else if (isBlankCharacter(static_cast<unsigned char>(view.back()))) {
                view.remove_suffix(1);
                changed = true;
            }
            // These marks take several bytes in UTF-8, so they are compared and removed as whole
            // sequences; cutting single bytes could leave a broken character. A view emptied by
            // the step above matches none of them.
            for (std::string_view mark : {"\u2028", "\u2029", "\u0085", "\u00A0"}) {
                if (view.starts_with(mark)) {
                    view.remove_prefix(mark.size());
                    changed = true;
                }
                if (view.ends_with(mark)) {
                    view.remove_suffix(mark.size());
                    changed = true;
                }
            }
        }
    };
    strip(text);
    return std::string(text);
}

// Works on its own copy and hands it back, so calls can be nested and a caller may move its string
// in.
std::string replaced(std::string text, char from, char to) {
    std::replace(text.begin(), text.end(), from, to);
    return text;
}

}  // namespace

std::shared_ptr<WorkspaceModel> WorkspaceModel::make(std::shared_ptr<DatabaseViewModel> session,
                                                     Environment environment) {
    // The constructor is private, which rules out std::make_shared here. start() has to wait until
    // the shared_ptr owns the model: inside the constructor weak_from_this() would still be empty
    // and the handler could never reach the model.
    std::shared_ptr<WorkspaceModel> model(new WorkspaceModel(std::move(session), std::move(environment)));
    model->start();
    return model;
}

WorkspaceModel::WorkspaceModel(std::shared_ptr<DatabaseViewModel> session, Environment environment)
    : session_(std::move(session)), environment_(std::move(environment)) {}

WorkspaceModel::~WorkspaceModel() = default;

void WorkspaceModel::start() {
    // The change handlers compare with the values the window was shown with: none runs for them.
    lastTopLevelGroupID_ = session_->topLevelGroupID();
    lastSearchText_ = session_->searchText();
    lastNewEntryRequestID_ = session_->newEntryRequestID();
    lastNewGroupRequestID_ = session_->newGroupRequestID();
    lastEditEntryRequestID_ = session_->editEntryRequestID();
    lastDeleteSelectionRequestID_ = session_->deleteSelectionRequestID();
    lastSearchFocusRequestID_ = session_->searchFocusRequestID();
    // The model owns the session, so a handler stored with the session's registrar that held the
    // model strongly would keep both alive in a cycle.
    std::weak_ptr<WorkspaceModel> weak = weak_from_this();
    subscription_ = session_->registrar().observe([weak](std::string_view property) {
        if (auto self = weak.lock()) self->sessionChanged(property);
    });
}

// A notification only says that a property may have changed, so most branches compare with the
// last value seen. They record the new value before acting, so a further notification raised by
// the action itself finds no difference and does not repeat it.
void WorkspaceModel::sessionChanged(std::string_view property) {
    auto& session = *session_;
    if (property == "saveError") {
        // Only a present error is taken over. When the session clears its error, the one already
        // presented stays until the user closes its alert or a different error replaces it.
        if (session.saveError()) set(presentedSaveError_, session.saveError(), "presentedSaveError");
    } else if (property == "contentRevision" || property == "rootGroup" || property == "draft" ||
               property == "groupIndex") {
        // Any of these four properties can accompany a new tree, but most such changes are edits
        // within the same one. Only a different top-level group drops the entry selection, so an
        // ordinary edit leaves the selected entry in place.
        auto top = session.topLevelGroupID();
        if (top != lastTopLevelGroupID_) {
            lastTopLevelGroupID_ = top;
            // A lock drops the tree on its way out: the window leaves the selection alone then.
            if (session.state().kind == DatabaseViewModel::State::Kind::unlocked) session.setSelectedEntryID(std::nullopt);
        }
    } else if (property == "searchText") {
        if (session.searchText() != lastSearchText_) {
            lastSearchText_ = session.searchText();
            // detail() puts a selected entry before the search placeholder, so an entry kept from
            // the previous text would go on filling the detail column.
            session.setSelectedEntryID(std::nullopt);
        }
    } else if (property == "newEntryRequestID") {
        if (session.newEntryRequestID() != lastNewEntryRequestID_) {
            lastNewEntryRequestID_ = session.newEntryRequestID();
            startNewEntry();
        }
    } else if (property == "newGroupRequestID") {
        if (session.newGroupRequestID() != lastNewGroupRequestID_) {
            lastNewGroupRequestID_ = session.newGroupRequestID();
            presentNewGroupSheet();
        }
    } else if (property == "editEntryRequestID") {
        if (session.editEntryRequestID() != lastEditEntryRequestID_) {
            lastEditEntryRequestID_ = session.editEntryRequestID();
            // The request counts as handled even when nothing is selected; selecting an entry
            // later does not open the editor for it.
            if (auto selected = session.selectedEntryID()) openEntryEditor(*selected);
        }
    } else if (property == "deleteSelectionRequestID") {
        if (session.deleteSelectionRequestID() != lastDeleteSelectionRequestID_) {
            lastDeleteSelectionRequestID_ = session.deleteSelectionRequestID();
            requestSelectionDeletion();
        }
    } else if (property == "searchFocusRequestID") {
        if (session.searchFocusRequestID() != lastSearchFocusRequestID_) {
            lastSearchFocusRequestID_ = session.searchFocusRequestID();
            ++searchFieldFocusRequest_;
            registrar_.notify("searchFieldFocusRequest");
        }
    }
}

std::string WorkspaceModel::windowTitle() const { return session_->databaseReference().displayName(); }

WorkspaceModel::Content WorkspaceModel::content() const {
    // Search text outranks a selected tag, and a tag outranks the group column, so clearing the
    // search brings back the tag or group view that lay beneath it.
    if (!session_->searchText().empty()) return Content::searchResults;
    if (session_->selectedTag()) return Content::tagEntries;
    return Content::entriesColumn;
}

WorkspaceModel::Detail WorkspaceModel::detail() const {
    if (session_->selectedEntryID()) return Detail::entry;
    // The results placeholder needs actual hits. A search without matches falls through to the
    // general "select an entry" placeholder.
    if (!session_->searchText().empty() && !session_->searchResults().empty()) return Detail::searchResultsPlaceholder;
    return Detail::selectEntryPlaceholder;
}

void WorkspaceModel::appear() {
    // The flag limits this to the first appearance of this model. The group selection below is
    // checked at every appearance.
    if (!hasFocusedSearchOnUnlock_) {
        hasFocusedSearchOnUnlock_ = true;
        ++searchFieldFocusRequest_;
        registrar_.notify("searchFieldFocusRequest");
    }
    if (!session_->selectedGroupID() && !session_->selectedTag()) session_->setSelectedGroupID(session_->topLevelGroupID());
}

bool WorkspaceModel::isRecycleBin(const Uuid& groupID) const {
    const auto& bin = session_->indexes().recycleBinID();
    return bin && *bin == groupID;
}

// Builds the subtree depth first and looks up each group by its ID in the session. An ID the
// session doesn't know gives no node, and the parent then leaves that child out. Siblings follow
// the session's group order at every level.
std::optional<WorkspaceGroupNode> WorkspaceModel::makeGroupNode(const Uuid& groupID) const {
    const KPGroup* group = session_->group(groupID);
    if (!group) return std::nullopt;
    std::vector<const KPGroup*> subgroups;
    subgroups.reserve(group->groups.size());
    // Null children are skipped here because the sort and the recursion below both work with plain
    // pointers they dereference or pass on.
    for (const auto& child : group->groups)
        if (child) subgroups.push_back(child.get());
    subgroups = session_->sortedGroups(std::move(subgroups));
    std::vector<WorkspaceGroupNode> children;
    for (const KPGroup* child : subgroups)
        if (auto node = makeGroupNode(child->id)) children.push_back(std::move(*node));
    WorkspaceGroupNode node;
    node.id = group->id;
    node.name = group->name;
    // The bin is tested before the group's own icon, so it shows the trash symbol whatever iconID
    // it carries. Other groups fall back to a folder when their iconID has no symbol.
    if (isRecycleBin(group->id)) {
        node.icon = "trash";
    } else {
        auto symbol = standardIconSymbols(group->iconID);
        node.icon = symbol ? std::string(*symbol) : std::string("folder.fill");
    }
    // Left unset when there are no subgroups, which keeps "absent, never empty" true for whoever
    // reads the node.
    if (!children.empty()) node.children = std::move(children);
    return node;
}

std::optional<WorkspaceGroupNode> WorkspaceModel::rootNode() const {
    auto top = session_->topLevelGroupID();
    if (!top) return std::nullopt;
    return makeGroupNode(*top);
}

std::optional<WorkspaceSidebarSelection> WorkspaceModel::sidebarSelection() const {
    // If the session holds both a tag and a group, the sidebar shows the tag, in line with
    // content().
    if (const auto& tag = session_->selectedTag()) return WorkspaceSidebarSelection::makeTag(*tag);
    if (const auto& group = session_->selectedGroupID()) return WorkspaceSidebarSelection::group(*group);
    return std::nullopt;
}

void WorkspaceModel::setSidebarSelection(const std::optional<WorkspaceSidebarSelection>& selection) {
    // An empty selection from the sidebar is ignored, so the session keeps its group or tag.
    if (!selection) return;
    if (selection->kind == WorkspaceSidebarSelection::Kind::tag) {
        session_->setSelectedTag(selection->tag);
    } else {
        session_->setSelectedGroupID(selection->groupID);
    }
}

// The set holds the collapsed groups, so a group it has not met counts as expanded. erase and
// insert report whether the set really changed: expanding a group that is already open erases 0
// elements and notifies nobody.
void WorkspaceModel::setExpanded(const Uuid& groupID, bool expanded) {
    bool changed = expanded ? collapsedGroupIDs_.erase(groupID) > 0 : collapsedGroupIDs_.insert(groupID).second;
    if (changed) registrar_.notify("collapsedGroupIDs");
}

bool WorkspaceModel::isWritable() const {
    // Two separate reasons make a database read-only: the mark on its reference and the format
    // version it was opened with. Either is enough.
    return !session_->databaseReference().isReadOnly && !isFormatReadOnly();
}

bool WorkspaceModel::isFormatReadOnly() const {
    return session_->openedFormatVersion() == KDBXParser::FileVersion::kdbx3_1();
}

// Neither the bin nor a group below it can be modified. The two tests are both needed because
// recycleBinGroupIDs() doesn't include the bin itself.
bool WorkspaceModel::canModifyGroup(const Uuid& groupID) const {
    if (!isWritable()) return false;
    if (isRecycleBin(groupID)) return false;
    return !session_->recycleBinGroupIDs().contains(groupID);
}

// Being in the bin is no obstacle here, unlike in canModifyGroup. That is what lets a group in the
// bin offer permanent deletion while its other actions are gone.
bool WorkspaceModel::canDeleteGroup(const Uuid& groupID) const {
    if (!isWritable()) return false;
    return !session_->isProtectedGroup(groupID);
}

// The items follow from the two permission checks. An unprotected group outside the bin of a
// writable database gets New Subgroup, Edit Group, Move and Delete; a protected one gets only the
// first two; an unprotected group inside the bin gets only "Delete Permanently". A read-only
// database yields an empty menu.
std::vector<WorkspaceGroupMenuItem> WorkspaceModel::groupMenuItems(const Uuid& groupID) const {
    using Action = WorkspaceGroupMenuItem::Action;
    std::vector<WorkspaceGroupMenuItem> items;
    if (canModifyGroup(groupID)) {
        items.push_back({Action::newSubgroup, "New Subgroup", "group-row.new-subgroup", false});
        items.push_back({Action::editGroup, "Edit Group", "group-row.edit-context", false});
        if (!session_->isProtectedGroup(groupID))
            items.push_back({Action::move, "Move to Group", "group-row.move-context", false});
    }
    if (canDeleteGroup(groupID)) {
        // The session's set holds the groups below the bin; the bin itself counts as inside.
        bool inBin = session_->recycleBinGroupIDs().contains(groupID) || isRecycleBin(groupID);
        if (inBin) {
            items.push_back({Action::remove, "Delete Permanently", "group-row.delete-permanent", true});
        } else {
            items.push_back({Action::remove, "Delete", "group-row.delete-context", true});
        }
    }
    return items;
}

void WorkspaceModel::sortTagNames(std::vector<std::string>& names) {
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return DatabaseViewModel::localizedTitleOrder(a, b);
    });
}

std::vector<std::string> WorkspaceModel::sortedTagNames() const {
    std::vector<std::string> names;
    for (const auto& [name, ids] : session_->tagEntryIDs()) names.push_back(name);
    sortTagNames(names);
    return names;
}

std::vector<std::string> WorkspaceModel::knownTags() const { return sortedTagNames(); }

// Derives a stable identifier from the tag's text: " Work/Home Lab " is trimmed, lowercased and
// joined with hyphens to "tag-list.row.work-home-lab". A tag with nothing left after trimming uses
// its index instead, such as "tag-list.row.2".
std::string WorkspaceModel::tagRowIdentifier(std::string_view tag, int fallbackIndex) {
    std::string key = trimmed(tag);
    key = unicode::lowercased(key);
    key = replaced(replaced(std::move(key), ' ', '-'), '/', '-');
    if (key.empty()) key = std::to_string(fallbackIndex);
    return "tag-list.row." + key;
}

std::vector<WorkspaceTagRow> WorkspaceModel::tagRows() const {
    std::vector<WorkspaceTagRow> rows;
    int index = 0;
    for (auto& name : sortedTagNames()) {
        WorkspaceTagRow row;
        row.count = session_->entryCountForTag(name);
        // The index advances for each row, so a fallback number is the tag's position in the
        // sorted list. The name is moved into the row only after the count and the identifier have
        // been read from it.
        row.identifier = tagRowIdentifier(name, index++);
        row.tag = std::move(name);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Falls back to the top-level group only when no group is selected. A selected ID that the session
// can't resolve gives null rather than another group.
const KPGroup* WorkspaceModel::columnGroup() const {
    auto id = session_->selectedGroupID();
    if (!id) id = session_->topLevelGroupID();
    if (!id) return nullptr;
    return session_->group(*id);
}

// The pointers refer to the entries inside the session's tree, not to copies, so use them before
// the tree changes and don't store them.
std::vector<const KPEntry*> WorkspaceModel::columnEntries() const {
    const KPGroup* group = columnGroup();
    if (!group) return {};
    std::vector<const KPEntry*> entries;
    entries.reserve(group->entries.size());
    for (const KPEntry& entry : group->entries) entries.push_back(&entry);
    return session_->sortEntries(std::move(entries));
}

// The order here is the order of the list. It holds six items, or seven while there is a cloud
// sync banner, and the add menu and the read-only badge share one slot: exactly one of them is
// present.
std::vector<WorkspaceToolbarItem> WorkspaceModel::toolbarItems() const {
    using Kind = WorkspaceToolbarItem::Kind;
    std::vector<WorkspaceToolbarItem> items;
    items.push_back({Kind::lock, "lock.fill", "Lock Database", "lock.button"});
    if (session_->cloudSyncBannerText()) items.push_back({Kind::cloudWarning, "", "", ""});
    if (isWritable()) {
        items.push_back({Kind::addMenu, "plus", "Add Entry or Group", "entry-list.add-entry"});
    } else {
        items.push_back({Kind::readOnlyBadge, "eyeglasses", std::string(WorkspaceTexts::readOnlyLabel),
                         "database.read-only-indicator"});
    }
    items.push_back({Kind::sortMenu, "arrow.up.arrow.down", "Sort", "sort.menu"});
    items.push_back({Kind::details, "info.circle", "Database Details", "database-details.button"});
    items.push_back({Kind::generator, "dice", "Password Generator", "password-generator.button"});
    items.push_back({Kind::settings, "gearshape", "Settings", "settings.button"});
    return items;
}

std::string_view WorkspaceModel::readOnlyExplanation(bool isFormatReadOnly) {
    return isFormatReadOnly ? WorkspaceTexts::readOnlyFormatExplanation : WorkspaceTexts::readOnlyMarkExplanation;
}

void WorkspaceModel::lock() { session_->requestLock(true); }

void WorkspaceModel::requestNewEntry() { session_->requestNewEntry(); }

// Does nothing while a command editor is open, so the form in use isn't replaced. The new entry
// goes to the selected group, or to the top-level group when none is selected; without either, no
// editor opens.
void WorkspaceModel::startNewEntry() {
    if (commandEditor_) return;
    auto parent = session_->selectedGroupID();
    if (!parent) parent = session_->topLevelGroupID();
    if (!parent) return;
    WorkspaceEditorRequest request;
    request.kind = WorkspaceEditorRequest::Kind::creating;
    request.parentGroupID = parent;
    request.knownTags = knownTags();
    request.inheritedTags = session_->inheritedTagsForGroup(*parent);
    set(commandEditor_, std::optional(std::move(request)), "commandEditor");
}

// Refuses silently unless no editor is open, the database is writable, the entry still exists and
// the session key is there. The ID may come from an older selection or row, hence the fresh
// lookup.
void WorkspaceModel::openEntryEditor(const Uuid& entryID) {
    if (commandEditor_) return;
    if (session_->databaseReference().isReadOnly) return;
    if (isFormatReadOnly()) return;
    if (!session_->entry(entryID)) return;
    if (!session_->sessionKey()) return;
    WorkspaceEditorRequest request;
    request.kind = WorkspaceEditorRequest::Kind::editing;
    request.entryID = entryID;
    request.knownTags = knownTags();
    request.inheritedTags = session_->inheritedTagsForEntry(entryID);
    set(commandEditor_, std::optional(std::move(request)), "commandEditor");
}

void WorkspaceModel::requestDuplicate(WorkspaceEditorRequest request) {
    if (commandEditor_) return;
    set(commandEditor_, std::optional(std::move(request)), "commandEditor");
}

// The editor is cleared before the entry is revealed, so anything the reveal sets off finds no
// editor open. Only a created entry that comes with an ID is revealed; the other outcomes just
// close the editor.
void WorkspaceModel::finishCommandEditor(const WorkspaceEditorCompletion& completion) {
    set(commandEditor_, std::optional<WorkspaceEditorRequest>(), "commandEditor");
    if (completion.kind == WorkspaceEditorCompletion::Kind::created && completion.createdEntryID)
        session_->revealEntry(*completion.createdEntryID);
}

bool WorkspaceModel::handleSearchFieldKey(SearchFieldKey key) {
    switch (key) {
        // The session's answer decides whether the key is consumed; on false it goes on to the
        // field. Escape is consumed even when the search is already empty.
        case SearchFieldKey::down: return session_->focusSearchResults(1);
        case SearchFieldKey::up: return session_->focusSearchResults(-1);
        case SearchFieldKey::escape: session_->setSearchText(""); return true;
    }
    return false;
}

bool WorkspaceModel::canCopyVerificationCode() const {
    auto selected = session_->selectedEntryID();
    if (!selected) return false;
    const KPEntry* entry = session_->entry(*selected);
    // Besides the entry's one-time code settings, a session key must be present, so the shortcut
    // is disabled without one.
    return entry && entry->totpConfig && session_->sessionKey();
}

void WorkspaceModel::copyVerificationCode() {
    // Read again at the press: the selection may have moved since the shortcut was enabled.
    if (!canCopyVerificationCode() || !environment_.copyVerificationCode) return;
    environment_.copyVerificationCode();
}

void WorkspaceModel::copySelectedPassword() {
    auto selected = session_->selectedEntryID();
    // The callback is optional, and calling an empty std::function would throw. The selected ID is
    // also looked up, as it may no longer name an entry in the tree.
    if (!selected || !session_->entry(*selected) || !environment_.copySelectedPassword) return;
    environment_.copySelectedPassword();
}

// Leaves parentID unset, which distinguishes the general command from a new subgroup under a given
// parent.
void WorkspaceModel::presentNewGroupSheet() { set(newGroupSheet_, std::optional(NewGroupSheet{}), "newGroupSheet"); }

void WorkspaceModel::presentNewSubgroupSheet(const Uuid& parentID) {
    set(newGroupSheet_, std::optional(NewGroupSheet{parentID}), "newGroupSheet");
}

void WorkspaceModel::dismissNewGroupSheet() { set(newGroupSheet_, std::optional<NewGroupSheet>(), "newGroupSheet"); }

void WorkspaceModel::presentGroupEditor(const Uuid& groupID) {
    set(groupEditor_, std::optional(groupID), "groupEditor");
}

void WorkspaceModel::dismissGroupEditor() { set(groupEditor_, std::optional<Uuid>(), "groupEditor"); }

void WorkspaceModel::setShowingDatabaseDetails(bool value) {
    set(isShowingDatabaseDetails_, value, "isShowingDatabaseDetails");
}

void WorkspaceModel::setShowingPasswordGenerator(bool value) {
    set(isShowingPasswordGenerator_, value, "isShowingPasswordGenerator");
}

void WorkspaceModel::dismissSaveError() {
    set(presentedSaveError_, std::optional<DatabaseSaveError>(), "presentedSaveError");
}

bool WorkspaceModel::showsLockAlert() const {
    const auto& request = session_->pendingLockRequest();
    // A lock pending for a reason other than the draft raises no alert here.
    return request && request->reason == DatabaseViewModel::PendingLockRequest::Reason::draft;
}

void WorkspaceModel::retrySaveAndLock() {
    // Checked again at the press, because the button may belong to an alert built while the
    // database was still writable.
    if (!isWritable()) return;
    session_->retrySaveAndLock();
}

void WorkspaceModel::lockAndDiscard() {
    const auto& request = session_->pendingLockRequest();
    // Read before the draft is discarded, since that call can change the pending request this
    // reference looks at. Without a pending request the lock counts as not manual.
    bool manually = request && request->manuallyTriggered;
    if (session_->state().kind == DatabaseViewModel::State::Kind::unlocked) session_->discardDraft();
    session_->lock(manually);
}

void WorkspaceModel::keepEditing() { session_->keepEditing(); }

void WorkspaceModel::requestDeletion(PendingDeletion deletion) {
    set(pendingDeletion_, std::optional(std::move(deletion)), "pendingDeletion");
}

void WorkspaceModel::requestEntryDeletion(const Uuid& entryID) {
    requestDeletion(PendingDeletion::entry(PendingEntryDeletion::make(entryID, *session_)));
}

void WorkspaceModel::requestGroupDeletion(const Uuid& groupID) {
    // A group the session no longer knows asks nothing.
    if (auto group = PendingGroupDeletion::make(groupID, *session_)) requestDeletion(PendingDeletion::group(*group));
}

// Takes the target from the session, which decides whether the command means an entry or a group;
// without a target nothing is asked.
void WorkspaceModel::requestSelectionDeletion() {
    auto target = session_->selectionDeletionTarget();
    if (!target) return;
    if (target->kind == DatabaseViewModel::SelectionDeletionTarget::Kind::entry) {
        requestEntryDeletion(target->id);
    } else {
        requestGroupDeletion(target->id);
    }
}

void WorkspaceModel::requestMove(PendingMove move) { set(pendingMove_, std::optional(move), "pendingMove"); }

void WorkspaceModel::dismissMove() { set(pendingMove_, std::optional<PendingMove>(), "pendingMove"); }

void WorkspaceModel::requestMerge(PendingMerge merge) { set(pendingMerge_, std::optional(merge), "pendingMerge"); }

void WorkspaceModel::dismissMerge() { set(pendingMerge_, std::optional<PendingMerge>(), "pendingMerge"); }

// Wraps the alert that the pending deletion builds and adds the clearing of this model's state to
// its closing. The alert's own close handler is kept aside before it is replaced, and runs first.
std::optional<ui::Alert> WorkspaceModel::deletionAlert() {
    if (!pendingDeletion_) return std::nullopt;
    ui::Alert alert = pendingDeletion_->alert(session_);
    std::weak_ptr<WorkspaceModel> weak = weak_from_this();
    auto shown = *pendingDeletion_;
    auto onClose = std::move(alert.onClose);
    alert.onClose = [weak, shown, onClose] {
        if (onClose) onClose();
        // Closing clears the deletion it showed, not a newer one asked for meanwhile.
        if (auto self = weak.lock(); self && self->pendingDeletion_ == shown)
            self->set(self->pendingDeletion_, std::optional<PendingDeletion>(), "pendingDeletion");
    };
    return alert;
}

std::optional<ui::Alert> WorkspaceModel::saveErrorAlert() {
    if (!presentedSaveError_) return std::nullopt;
    std::weak_ptr<WorkspaceModel> weak = weak_from_this();
    ui::Alert alert;
    alert.id = "save-error.alert";
    alert.title = std::string(WorkspaceTexts::saveErrorTitle);
    alert.message = presentedSaveError_->what();
    // The button needs no action of its own, as onClose clears the error however the alert is
    // closed.
    alert.buttons.push_back({"OK", ui::AlertButton::Role::normal, true, {}});
    alert.onClose = [weak, shown = *presentedSaveError_] {
        // Compared by value, so closing an old alert leaves a different error that arrived
        // meanwhile to be shown.
        if (auto self = weak.lock(); self && self->presentedSaveError_ == shown) self->dismissSaveError();
    };
    return alert;
}

std::optional<ui::Alert> WorkspaceModel::lockAlert() {
    if (!showsLockAlert()) return std::nullopt;
    std::weak_ptr<WorkspaceModel> weak = weak_from_this();
    // Turns a member function into a button action that holds the model weakly. This alert has no
    // onClose: it stands for as long as the session keeps its pending lock request, and the
    // buttons work by acting on the session.
    auto act = [weak](void (WorkspaceModel::*step)()) {
        return [weak, step] {
            if (auto self = weak.lock()) ((*self).*step)();
        };
    };
    ui::Alert alert;
    alert.id = "lock-alert";
    alert.title = std::string(WorkspaceTexts::lockAlertTitle);
    alert.message = std::string(WorkspaceTexts::lockAlertMessage);
    if (offersRetrySaveAndLock())
        alert.buttons.push_back({std::string(WorkspaceTexts::retrySaveAndLock), ui::AlertButton::Role::normal, false,
                                 act(&WorkspaceModel::retrySaveAndLock)});
    alert.buttons.push_back({std::string(WorkspaceTexts::lockAndDiscard), ui::AlertButton::Role::destructive, false,
                             act(&WorkspaceModel::lockAndDiscard)});
    alert.buttons.push_back({std::string(WorkspaceTexts::keepEditing), ui::AlertButton::Role::cancel, false,
                             act(&WorkspaceModel::keepEditing)});
    return alert;
}

// Starts a fresh sign-in and returns at once; the outcome arrives later through the session's
// saveError. The in-flight flag turns away a second call until the first has finished.
void WorkspaceModel::reconnectCloudAccount() {
    if (isCloudReconnectInFlight_) return;
    std::optional<CloudProviderKind> kind;
    if (const auto& cloud = session_->databaseReference().source.cloud) kind = cloudProviderKind(cloud->provider);
    // Only WebDAV and FTP are signed in from here. Another or missing provider, or an environment
    // without the callback or the queue, becomes a configuration error on the session, which
    // sessionChanged then presents. The in-flight flag is still unset at this point, so the user
    // can try again.
    if (!kind || (*kind != CloudProviderKind::webDAV && *kind != CloudProviderKind::ftp) ||
        !environment_.authenticate || !environment_.mainQueue) {
        session_->setSaveError(DatabaseSaveError::from(
            std::make_exception_ptr(CloudProviderError(CloudProviderErrorCode::invalidConfiguration))));
        return;
    }
    set(isCloudReconnectInFlight_, true, "isCloudReconnectInFlight");
    // The sign-in runs as a task of its own; the window may be gone (a lock) by then, while
    // the session, which outlives it, still takes the error.
    std::weak_ptr<WorkspaceModel> weak = weak_from_this();
    std::weak_ptr<DatabaseViewModel> weakSession = session_;
    // The callback is copied into the task because environment_ belongs to the model, which may be
    // destroyed before the task runs.
    environment_.mainQueue->post([weak, weakSession, kind = *kind, authenticate = environment_.authenticate] {
        std::exception_ptr failure;
        bool cancelled = false;
        try {
            authenticate(kind);
        } catch (const CloudProviderError& error) {
            // A cancelled sign-in is still recorded as a failure, so it neither clears the
            // existing save error nor reports a new one.
            cancelled = error.code() == CloudProviderErrorCode::authenticationCancelled;
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        if (auto session = weakSession.lock()) {
            if (!failure) {
                if (session->saveError()) session->setSaveError(std::nullopt);
            } else if (!cancelled) {
                session->setSaveError(DatabaseSaveError::from(failure));
            }
        }
        // Reached after success, failure and cancellation alike, because both handlers above keep
        // exceptions inside the task. If the flag stayed set, the guard at the top would refuse
        // every later reconnect.
        if (auto self = weak.lock()) self->set(self->isCloudReconnectInFlight_, false, "isCloudReconnectInFlight");
    });
}

}  // namespace tessaly
