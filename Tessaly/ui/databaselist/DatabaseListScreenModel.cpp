/*
 * Holds the state behind the database list screen: which prompt, picker, alert or sheet is up, and
 * for which database. User actions either go straight to the list model or publish a target here,
 * and a later confirm or cancel call acts on that target and clears it. The constructor subscribes
 * to the list model, so new-database requests, merge requests and save failures raised there also
 * become screen state. Work that finishes later returns through callbacks that first check a
 * shared alive flag. After a change, the open details sheet is given the list's fresh copy of its
 * database.
 */
#include "Tessaly/ui/databaselist/DatabaseListScreenModel.hpp"

#include <algorithm>
#include <utility>

#include "Tessaly/model/SettingsService.hpp"
#include "Tessaly/ui/common/DatabaseRemoval.hpp"

namespace tessaly {

namespace {
// Cuts whitespace from both ends and keeps it inside. For "  Work " the first kept index is 2 and
// the last is 5, so 5 - 2 + 1 = 4 characters remain. Text of nothing but whitespace gives an empty
// string, which saveRename() turns into no nickname.
std::string trimmedText(const std::string& text) {
    const auto* spaces = " \t\n\r\v\f";
    auto first = text.find_first_not_of(spaces);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(spaces) - first + 1);
}

const char* leftQuote = "\u201C";
const char* rightQuote = "\u201D";

// What the worker found of a picked file.
struct ImportResult {
    // `added` is filled only when `isDatabase` is true, so readers must test the flag before they
    // dereference it.
    bool isDatabase = false;
    std::optional<DatabaseReference> added;
};
}  // namespace

DatabaseListScreenModel::DatabaseListScreenModel(DatabaseListViewModel& list, Environment environment)
    : list_(list), environment_(std::move(environment)) {
    // A caller may supply its own source for this setting; without one the application's settings
    // are read.
    if (!environment_.showDatabaseUsageStats)
        environment_.showDatabaseUsageStats = [] { return SettingsService::showDatabaseUsageStats(); };
    showDatabaseUsageStats_ = environment_.showDatabaseUsageStats();
    // The current IDs are recorded before subscribing. The handler compares against them, so a
    // request or failure that was already there opens nothing.
    observedNewDatabaseRequestID_ = list_.newDatabaseRequestID();
    if (const auto& request = list_.mergeOpenRequest()) observedMergeOpenID_ = request->id;
    observedSaveFailureID_ = list_.saveFailureID();
    // Change handlers: never for the values found at the start.
    listSubscription_ = list_.registrar.observe([this](std::string_view property) {
        if (property == "newDatabaseRequestID") {
            if (list_.newDatabaseRequestID() == observedNewDatabaseRequestID_) return;
            observedNewDatabaseRequestID_ = list_.newDatabaseRequestID();
            set(isDatabaseCreationPresented_, true, "isDatabaseCreationPresented");
        } else if (property == "mergeOpenRequest") {
            handleMergeOpenRequestChange();
        } else if (property == "saveFailureID") {
            // Compared by ID and not by message, so a second failure with the same text still
            // raises an alert.
            if (list_.saveFailureID() == observedSaveFailureID_) return;
            observedSaveFailureID_ = list_.saveFailureID();
            set(selectionAlert_,
                std::optional<DocumentPickerService::SelectionAlert>(
                    DocumentPickerService::SelectionAlert{couldNotSaveTitle, list_.saveFailureMessage()}),
                "selectionAlert");
        }
    });
}

// Pending callbacks hold a weak pointer to this flag and test both the pointer and its value, so
// one that arrives during or after destruction does not touch the model.
DatabaseListScreenModel::~DatabaseListScreenModel() { *alive_ = false; }

// Without a scheduler the action runs at once, inside the caller. Callers must therefore have
// their own state in order before they call this.
void DatabaseListScreenModel::after(double seconds, std::function<void()> action) {
    if (!environment_.scheduler) {
        action();
        return;
    }
    // Finished timers are dropped as new ones come.
    std::erase_if(delayed_, [](const Timer& timer) { return !timer.isActive(); });
    delayed_.push_back(environment_.scheduler->schedule(seconds, std::move(action)));
}

void DatabaseListScreenModel::appear() {
    setShowDatabaseUsageStats(environment_.showDatabaseUsageStats());
    list_.reload();
    list_.refreshAutoFillProviderState();
}

void DatabaseListScreenModel::setShowDatabaseUsageStats(bool flag) {
    // The rows' last-opened lines change with it.
    if (setIfChanged(showDatabaseUsageStats_, flag, registrar, "showDatabaseUsageStats")) list_.reload();
}

// MARK: rows

DatabaseRowPresentation DatabaseListScreenModel::row(const DatabaseReference& reference) const {
    return DatabaseRowPresentation::make(reference, list_.rowStatus(reference.id),
                                         list_.lastOpenedDescription(reference, showDatabaseUsageStats_),
                                         DatabaseRowPresentation::filenameSubtitle(reference));
}

void DatabaseListScreenModel::select(const DatabaseReference& reference) {
    if (onSelectDatabase) onSelectDatabase(reference);
}

void DatabaseListScreenModel::refresh() { list_.refreshStaleBookmarks(); }

void DatabaseListScreenModel::move(const std::vector<Uuid>& ids, const std::optional<Uuid>& before) {
    list_.move(ids, before);
}

// MARK: adding

std::vector<DatabaseListScreenModel::AddSource> DatabaseListScreenModel::addSources() {
    // Two fixed entries come first, then one for each cloud provider in this build. Only the Files
    // entry has no provider, and chooseAddSource() relies on that to tell local files from the
    // cloud.
    std::vector<AddSource> sources{{"Files", "database.add.files", "folder", std::nullopt},
                                   {"Nextcloud", "database.add.nextcloud", "folder-remote", CloudProviderKind::webDAV}};
    for (auto kind : cloudProviderKinds::availableInThisBuild)
        sources.push_back({std::string(displayName(kind)), "database.add." + std::string(rawValue(kind)),
                           "folder-remote", kind});
    return sources;
}

void DatabaseListScreenModel::chooseAddSource(const AddSource& source) {
    // No provider means a local file: an earlier alert is cleared and the picker opens for a
    // database. Otherwise the provider is published to bring up its cloud sheet.
    if (!source.provider) {
        set(selectionAlert_, std::optional<DocumentPickerService::SelectionAlert>(), "selectionAlert");
        set(pickerState_, PickerPresentationState{PickerTarget{PickerTarget::Kind::database, std::nullopt}, true},
            "pickerState");
        return;
    }
    set(activeCloudProvider_, source.provider, "activeCloudProvider");
}

void DatabaseListScreenModel::requestNewDatabase() { set(isDatabaseCreationPresented_, true, "isDatabaseCreationPresented"); }

// MARK: menu

std::vector<DatabaseListScreenModel::MenuItem> DatabaseListScreenModel::menuItems(const DatabaseReference& reference) const {
    // The row's reference may be older than the list, so the check marks for Quick Launch and
    // Read-only come from the list's current copy.
    const auto current = list_.currentReference(reference);
    const auto status = list_.rowStatus(reference.id);
    std::vector<MenuItem> items;
    items.push_back({MenuAction::rename, "Rename", {}});
    if (reference.keyFileFilename) {
        items.push_back({MenuAction::changeKeyFile, "Change Key File", {}});
        items.push_back({MenuAction::clearKeyFile, "Clear Key File", {}, false, false, true});
    } else {
        items.push_back({MenuAction::setKeyFile, "Set Key File", {}});
    }
    items.push_back({MenuAction::quickLaunch, "Quick Launch", "database-row.quick-launch-toggle", true, current.isQuickLaunch});
    // Pushing depends on the number of pending uploads, merging and discarding on the number of
    // conflicts. With two pending uploads, one of them in conflict, a writable database offers all
    // three; a read-only one loses Merge but keeps Push and Discard.
    if (status.pendingUploadCount >= 1)
        items.push_back({MenuAction::pushPending, "Push pending changes", "database-row.push-pending-action"});
    if (status.pendingUploadConflictCount >= 1 && !current.isReadOnly)
        items.push_back({MenuAction::mergePending, "Merge pending upload\u2026", "database-row.merge-pending-action"});
    if (status.pendingUploadConflictCount >= 1)
        items.push_back({MenuAction::discardPending, "Discard pending upload", "database-row.discard-pending-action",
                         false, false, true});
    items.push_back({MenuAction::readOnly, "Read-only", "database-row.read-only-toggle", true, current.isReadOnly});
    items.push_back({MenuAction::exportCopy, "Export Copy\u2026", "database-row.export-copy-action"});
    items.push_back({MenuAction::details, "Database Details", "database-row.details"});
    items.push_back({MenuAction::remove, "Remove", {}, false, false, true});
    return items;
}

void DatabaseListScreenModel::perform(MenuAction action, const DatabaseReference& reference) {
    const auto current = list_.currentReference(reference);
    const Uuid id = reference.id;
    switch (action) {
        case MenuAction::rename:
            // The text is filled in before the target is published, because publishing is what
            // tells observers to show the prompt, and they should find the text ready.
            renameText_ = reference.nickname.value_or("");
            set(renameTarget_, std::optional<DatabaseReference>(reference), "renameTarget");
            break;
        case MenuAction::changeKeyFile:
        case MenuAction::setKeyFile:
            set(pickerState_, PickerPresentationState{PickerTarget{PickerTarget::Kind::keyFile, reference}, true},
                "pickerState");
            break;
        case MenuAction::clearKeyFile:
            try {
                list_.updateReference(id, [](DatabaseReference& r) { DatabaseListViewModel::setKeyFile(r, std::nullopt); });
            } catch (const std::exception&) {
            }
            // Runs whether or not the update went through, so an open details sheet shows what the
            // list actually holds.
            refreshDetailsReference(id);
            break;
        case MenuAction::quickLaunch:
            list_.setQuickLaunch(reference);
            refreshDetailsReference(id);
            break;
        case MenuAction::pushPending: {
            // The push ends later, perhaps after this model is gone, so the callback goes through
            // the alive flag before it uses `this`.
            std::weak_ptr<bool> alive = alive_;
            list_.pushPendingChanges(current.id, [this, alive, id] {
                if (auto living = alive.lock(); living && *living) refreshDetailsReference(id);
            });
            break;
        }
        case MenuAction::mergePending:
            // Clears any upload alert, then raises the request on the list. It comes back through
            // handleMergeOpenRequestChange(), which selects the database after a delay.
            list_.setPendingUploadAlert(std::nullopt);
            list_.setMergeOpenRequest(current);
            break;
        case MenuAction::discardPending:
            set(pendingUploadDiscardTarget_, std::optional<DatabaseReference>(current), "pendingUploadDiscardTarget");
            break;
        case MenuAction::readOnly: {
            std::weak_ptr<bool> alive = alive_;
            // The new value is the opposite of the list's current one, not of the row's copy,
            // which may be stale. The result is ignored: the details sheet is refreshed on failure
            // too, so it shows the stored state.
            list_.setReadOnly(id, !current.isReadOnly, [this, alive, id](bool) {
                if (auto living = alive.lock(); living && *living) refreshDetailsReference(id);
            });
            break;
        }
        case MenuAction::exportCopy:
            set(exportRequest_, std::optional<ExportRequest>(ExportRequest{ExportRequest::Kind::currentCopy, current}),
                "exportRequest");
            break;
        case MenuAction::details:
            set(detailsReference_, std::optional<DatabaseReference>(current), "detailsReference");
            break;
        case MenuAction::remove:
            // Nothing is removed yet; this only stores the target that confirmRemoval() acts on.
            requestRemoval(reference);
            break;
    }
}

void DatabaseListScreenModel::requestRemoval(const DatabaseReference& reference) {
    set(pendingRemoval_, std::optional<DatabaseReference>(reference), "pendingRemoval");
}

// MARK: picking

void DatabaseListScreenModel::presentKeyFilePicker(const DatabaseReference& reference) {
    set(pickerState_,
        PickerPresentationState{PickerTarget{PickerTarget::Kind::keyFile, list_.currentReference(reference)}, true},
        "pickerState");
}

// With no active target the database filters apply, so only a key-file pick gets the key-file
// filters.
std::vector<std::string> DatabaseListScreenModel::pickerFilters() const {
    const auto& target = pickerState_.activeTarget;
    if (target && target->kind == PickerTarget::Kind::keyFile) return DocumentPickerService::keyFileFilters();
    return DocumentPickerService::databaseFilters();
}

void DatabaseListScreenModel::finishPick(const std::optional<std::filesystem::path>& file) {
    // Copied first, since resetting the picker state below wipes the target that says what the
    // file was picked for.
    auto target = pickerState_.activeTarget;
    set(pickerState_, PickerPresentationState{}, "pickerState");
    // A cancelled pick shows nothing.
    if (!target || !file) return;
    if (target->kind == PickerTarget::Kind::database) {
        handleDatabasePick(*file);
    } else if (target->reference) {
        handleKeyFilePick(*target->reference, *file);
    }
}

// Works in three steps: `check` decides whether the file is a database, `add` stores it if so, and
// `finish` turns the outcome into an alert or a selection.
void DatabaseListScreenModel::handleDatabasePick(const std::filesystem::path& file) {
    // The check reads the file: off the main thread, under the user's wait limit, and
    // nothing is stored unless the file is a database.
    auto finish = [this](Outcome<ImportResult> outcome) {
        set(isImporting_, false, "isImporting");
        ImportResult result;
        try {
            result = storage::valueOf<ImportResult>(std::move(outcome));
        } catch (const DatabaseListStore::AddDatabaseError& error) {
            // A duplicate gets its own text with the file's name; other add errors use the picker
            // service's general wording.
            if (error.code() == DatabaseListStore::AddDatabaseErrorCode::duplicateFile) {
                set(selectionAlert_,
                    std::optional<DocumentPickerService::SelectionAlert>(DocumentPickerService::SelectionAlert{
                        DocumentPickerService::couldNotOpenTitle,
                        leftQuote + error.filename + rightQuote + " is already in your database list."}),
                    "selectionAlert");
            } else {
                set(selectionAlert_, DocumentPickerService::selectionAlert(error), "selectionAlert");
            }
            return;
        } catch (const std::exception& error) {
            set(selectionAlert_, DocumentPickerService::selectionAlert(error), "selectionAlert");
            return;
        }
        // A file that is not a database arrives here as a normal result, not as an exception, and
        // nothing was added for it.
        if (!result.isDatabase) {
            set(selectionAlert_,
                std::optional<DocumentPickerService::SelectionAlert>(DocumentPickerService::SelectionAlert{
                    "Invalid File", "Please select a KeePass .kdbx database."}),
                "selectionAlert");
            return;
        }
        // The list is reloaded before the selection is announced, so the handler finds the new
        // database in it. `added` has a value here because the flag was tested above.
        list_.reload();
        if (onSelectDatabase) onSelectDatabase(*result.added);
        set(selectionAlert_, std::optional<DocumentPickerService::SelectionAlert>(), "selectionAlert");
    };
    // The add waits for the list's lock, outside the file's limit: a busy list says so itself.
    std::function<bool()> check = [isDatabaseFile = environment_.isDatabaseFile, file] { return isDatabaseFile(file); };
    // Both steps capture copies of their function and the path, not `this`, so they can keep
    // running when the model has been destroyed.
    std::function<ImportResult(bool)> add = [addDatabase = environment_.addDatabase, file](bool isDatabase) {
        ImportResult result;
        result.isDatabase = isDatabase;
        if (result.isDatabase) result.added = addDatabase(file);
        return result;
    };
    // Without a main queue or scheduler, the import runs within this call and isImporting is not
    // raised. Exceptions are packed into the outcome, so `finish` handles both ways alike.
    if (!environment_.mainQueue || !environment_.scheduler) {
        Outcome<ImportResult> outcome = std::exception_ptr();
        try {
            outcome = add(check());
        } catch (...) {
            outcome = std::current_exception();
        }
        finish(std::move(outcome));
        return;
    }
    set(isImporting_, true, "isImporting");
    // `finish` uses `this`, so the late result is dropped if the model has gone in the meantime.
    std::weak_ptr<bool> alive = alive_;
    CoordinatedFileReader::withTimeoutThen<bool, ImportResult>(
        environment_.importLimit, std::move(check), std::move(add), *environment_.mainQueue, *environment_.scheduler,
        [alive, finish](Outcome<ImportResult> outcome) {
            if (auto living = alive.lock(); living && *living) finish(std::move(outcome));
        },
        environment_.startImport);
}

void DatabaseListScreenModel::handleKeyFilePick(const DatabaseReference& reference, const std::filesystem::path& file) {
    // Cleared first: a list that cannot be saved raises its own alert during the update.
    set(selectionAlert_, std::optional<DocumentPickerService::SelectionAlert>(), "selectionAlert");
    try {
        list_.updateReference(reference.id, [&](DatabaseReference& r) { DatabaseListViewModel::setKeyFile(r, file); });
    } catch (const std::exception& error) {
        set(selectionAlert_, DocumentPickerService::selectionAlert(error), "selectionAlert");
        return;
    }
    refreshDetailsReference(reference.id);
}

void DatabaseListScreenModel::dismissSelectionAlert() {
    set(selectionAlert_, std::optional<DocumentPickerService::SelectionAlert>(), "selectionAlert");
    // The retry is taken out as it is read, so one failed save brings the prompt back once. It is
    // dropped if the database has left the list since.
    if (auto retry = std::exchange(renameRetry_, std::nullopt); retry && list_.reference(retry->target.id)) {
        renameText_ = retry->text;
        set(renameTarget_, std::optional<DatabaseReference>(retry->target), "renameTarget");
    }
}

// MARK: confirmations

std::string DatabaseListScreenModel::removalMessage(const DatabaseReference& reference) const {
    std::string message = databaseRemovalMessage(reference.displayName());
    // Queued AutoFill changes exist nowhere else: say that they go too.
    const int pending = list_.rowStatus(reference.id).pendingUploadCount;
    // Zero pending changes leave the message as it is, 1 uses the singular sentence, and 3 gives
    // "Its 3 pending AutoFill changes have not been saved…".
    if (pending == 1) {
        message += " Its 1 pending AutoFill change has not been saved to the database and will be discarded.";
    } else if (pending > 1) {
        message += " Its " + std::to_string(pending) +
                   " pending AutoFill changes have not been saved to the database and will be discarded.";
    }
    return message;
}

void DatabaseListScreenModel::confirmRemoval() {
    // A copy, so the ID does not depend on pendingRemoval_ while the list carries out the removal.
    // With no target this only clears the state.
    auto target = pendingRemoval_;
    if (target) list_.remove(target->id);
    set(pendingRemoval_, std::optional<DatabaseReference>(), "pendingRemoval");
}

void DatabaseListScreenModel::cancelRemoval() { set(pendingRemoval_, std::optional<DatabaseReference>(), "pendingRemoval"); }

std::string DatabaseListScreenModel::discardMessage(const DatabaseReference& reference) const {
    return std::string("The pending change for ") + leftQuote + reference.displayName() + rightQuote +
           " could not be uploaded because the copy in the cloud changed. Calvento keeps a timestamped backup on this "
           "device before discarding it.";
}

void DatabaseListScreenModel::confirmDiscard() {
    if (auto target = pendingUploadDiscardTarget_) {
        std::weak_ptr<bool> alive = alive_;
        // The ID is copied for the callback because the target is cleared below without waiting
        // for the discard to end.
        const Uuid id = target->id;
        list_.discardPendingUploads(*target, [this, alive, id] {
            if (auto living = alive.lock(); living && *living) refreshDetailsReference(id);
        });
    }
    set(pendingUploadDiscardTarget_, std::optional<DatabaseReference>(), "pendingUploadDiscardTarget");
}

void DatabaseListScreenModel::cancelDiscard() {
    set(pendingUploadDiscardTarget_, std::optional<DatabaseReference>(), "pendingUploadDiscardTarget");
}

// MARK: rename

std::string DatabaseListScreenModel::renameMessage() const {
    if (!renameTarget_) return {};
    return "Use a custom name for " + renameTarget_->filename + ".";
}

void DatabaseListScreenModel::saveRename() {
    // Target and text are copied before cancelRename() clears both. The prompt therefore closes at
    // once, while the save may still be under way.
    const auto target = renameTarget_;
    const std::string typed = renameText_;
    cancelRename();
    if (!target) return;
    const std::string trimmed = trimmedText(typed);
    std::weak_ptr<bool> alive = alive_;
    // "  Work " is stored as "Work"; an empty or blank entry removes the nickname. The callback
    // keeps the untrimmed text, so a retry shows exactly what was typed.
    list_.setNickname(target->id, trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed),
                      [this, alive, target = *target, typed](bool stored) {
                          if (auto living = alive.lock(); !living || !*living) return;
                          if (stored) return refreshDetailsReference(target.id);
                          // The alert says why; then the prompt comes back with what was typed.
                          renameRetry_ = RenameRetry{target, typed};
                          // If an alert is up, dismissing it reopens the prompt. If none is,
                          // nothing would trigger that, so the same path is called directly.
                          if (!selectionAlert_) dismissSelectionAlert();
                      });
}

void DatabaseListScreenModel::cancelRename() {
    renameText_.clear();
    set(renameTarget_, std::optional<DatabaseReference>(), "renameTarget");
}

// MARK: the pending-upload alert

std::vector<DatabaseListScreenModel::AlertButton> DatabaseListScreenModel::pendingUploadAlertButtons() const {
    const auto& alert = list_.pendingUploadAlert();
    using Action = AlertButton::Action;
    using Role = AlertButton::Role;
    if (!alert) return {};
    // Choices make sense only for a conflict on a database that is still listed; any other alert
    // just gets OK.
    if (alert->kind != PendingUploadAlert::Kind::conflict || !list_.reference(alert->databaseId))
        return {{Action::ok, "OK", {}, Role::cancel}};
    std::vector<AlertButton> buttons;
    // Without canMerge the conflict alert has three buttons: export, discard and cancel.
    if (alert->canMerge) buttons.push_back({Action::merge, "Merge\u2026", "pending-upload-conflict.merge"});
    buttons.push_back({Action::exportCopy, "Export Copy\u2026", "pending-upload-conflict.export"});
    buttons.push_back(
        {Action::discard, "Discard Pending Upload\u2026", "pending-upload-conflict.discard", Role::destructive});
    buttons.push_back({Action::cancel, "Cancel", "pending-upload-conflict.cancel", Role::cancel});
    return buttons;
}

void DatabaseListScreenModel::choosePendingUploadAlertButton(AlertButton::Action action) {
    // Copied before the list's alert is cleared, as the database ID is still needed. The alert is
    // cleared whichever button was chosen.
    const auto alert = list_.pendingUploadAlert();
    list_.setPendingUploadAlert(std::nullopt);
    if (!alert) return;
    const auto* listed = list_.reference(alert->databaseId);
    if (!listed) return;
    // A copy and not the list's pointer: the delayed actions below run later, when the list may
    // have changed.
    const DatabaseReference conflicted = *listed;
    std::weak_ptr<bool> alive = alive_;
    switch (action) {
        case AlertButton::Action::merge:
            // No delay here, because handleMergeOpenRequestChange() adds its own before it opens
            // the database.
            list_.setMergeOpenRequest(list_.currentReference(conflicted));
            break;
        case AlertButton::Action::exportCopy:
            // The alert has just been cleared; waiting before the next request is published keeps
            // one modal from opening on top of another.
            after(chainedModalDelay, [this, alive, conflicted] {
                if (auto living = alive.lock(); !living || !*living) return;
                set(exportRequest_,
                    std::optional<ExportRequest>(ExportRequest{ExportRequest::Kind::conflictedPendingUpload, conflicted}),
                    "exportRequest");
            });
            break;
        case AlertButton::Action::discard:
            after(chainedModalDelay, [this, alive, conflicted] {
                if (auto living = alive.lock(); !living || !*living) return;
                set(pendingUploadDiscardTarget_, std::optional<DatabaseReference>(conflicted),
                    "pendingUploadDiscardTarget");
            });
            break;
        case AlertButton::Action::cancel:
        case AlertButton::Action::ok:
            break;
    }
}

void DatabaseListScreenModel::handleMergeOpenRequestChange() {
    std::optional<Uuid> id;
    if (const auto& request = list_.mergeOpenRequest()) id = request->id;
    if (id == observedMergeOpenID_) return;
    // An empty request is recorded too. Once a request has been cleared, a later one for the same
    // database counts as a change and is not ignored.
    observedMergeOpenID_ = id;
    std::weak_ptr<bool> alive = alive_;
    // The request is read when the delay ends, so quick requests open only the latest, once.
    after(chainedModalDelay, [this, alive] {
        if (auto living = alive.lock(); !living || !*living) return;
        // Taken and cleared in one go. If A and then B are requested within the delay, the first
        // timer opens B and clears it, and the second finds nothing to open.
        auto request = list_.mergeOpenRequest();
        list_.setMergeOpenRequest(std::nullopt);
        if (request && onSelectDatabase) onSelectDatabase(*request);
    });
}

// MARK: sheets

void DatabaseListScreenModel::closeDetails() { set(detailsReference_, std::optional<DatabaseReference>(), "detailsReference"); }

// Does nothing unless the details sheet shows this database, so callers may call it after any
// change. If the database is no longer listed, the reference becomes empty, as in closeDetails().
void DatabaseListScreenModel::refreshDetailsReference(const Uuid& id) {
    if (!detailsReference_ || detailsReference_->id != id) return;
    std::optional<DatabaseReference> found;
    if (const auto* listed = list_.reference(id)) found = *listed;
    set(detailsReference_, std::move(found), "detailsReference");
}

void DatabaseListScreenModel::setShowPasswordGenerator(bool flag) { set(showPasswordGenerator_, flag, "showPasswordGenerator"); }

void DatabaseListScreenModel::closeCloudSheet() {
    // Cancels each provider in this build, not just the active one, before the sheet's state is
    // cleared.
    if (environment_.cancelCloudProvider)
        for (auto kind : cloudProviderKinds::availableInThisBuild) environment_.cancelCloudProvider(kind);
    set(activeCloudProvider_, std::optional<CloudProviderKind>(), "activeCloudProvider");
}

void DatabaseListScreenModel::finishCloudPick(const CloudDatabaseSelection& selection) {
    const auto kind = cloudProviderKind(selection.provider);
    DatabaseReference reference;
    try {
        reference = environment_.addCloudDatabase(selection);
    } catch (const std::exception& error) {
        // On failure the cloud sheet's state stays as it is and only the alert is raised. A
        // provider with no matching kind is reported under the WebDAV name.
        reportCloudFailure(kind.value_or(CloudProviderKind::webDAV), error.what());
        return;
    }
    // The order matters: the list learns of the new database, the cloud sheet is closed, and only
    // then is the database selected, so whatever the handler opens does not compete with the
    // sheet.
    list_.reload();
    closeCloudSheet();
    if (onSelectDatabase) onSelectDatabase(reference);
}

void DatabaseListScreenModel::reportCloudFailure(CloudProviderKind kind, const std::string& message) {
    set(selectionAlert_,
        std::optional<DocumentPickerService::SelectionAlert>(
            DocumentPickerService::SelectionAlert{"Couldn\u2019t Open " + std::string(displayName(kind)), message}),
        "selectionAlert");
}

void DatabaseListScreenModel::closeCreationSheet() { set(isDatabaseCreationPresented_, false, "isDatabaseCreationPresented"); }

void DatabaseListScreenModel::finishExport() { set(exportRequest_, std::optional<ExportRequest>(), "exportRequest"); }

}  // namespace tessaly
