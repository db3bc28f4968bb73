/*
 * Fills the hooks of the workspace and of the entry detail with the actual dialogs. A request to
 * edit, create or duplicate an entry becomes a form in entryEditorForm(), the form goes into a
 * sheet, and the way the sheet ended is translated into the caller's own completion type. Setup
 * links take the same road through makeEnrollmentEditor(). The workspace callbacks that capture
 * the session or the model hold them weakly and look them up at each use, so they outlive a closed
 * session without keeping it.
 */
#include "Tessaly/app/views/AreaJoins.hpp"

#include <QMenu>
#include <QPointer>
#include <QWidget>

#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/app/views/EntryEditorParts.hpp"
#include "Tessaly/model/Clipboard.hpp"
#include "Tessaly/ui/entry/SecretAccess.hpp"
#include "Tessaly/ui/entry/views/EntryDetailView.hpp"
#include "Tessaly/ui/entryedit/views/EntryEditView.hpp"
#include "Tessaly/ui/entryedit/views/EntryRowMenu.hpp"
#include "Tessaly/ui/entryedit/views/EntrySheets.hpp"
#include "Tessaly/ui/groups/GroupEditViewModel.hpp"
#include "Tessaly/ui/groups/views/GroupEditView.hpp"

namespace tessaly {

// Builds the form for one of three kinds of request. Null means that something the kind needs is
// missing, such as a parent group, the entry or the session key, so callers have to test the
// result before opening a sheet.
std::shared_ptr<ui::EntryEditViewModel> entryEditorForm(const SessionBrowsing& session,
                                                        const WorkspaceEditorRequest& request) {
    using Kind = WorkspaceEditorRequest::Kind;
    if (request.kind == Kind::creating) {
        // A new entry without a given group goes to the top-level group. No key is needed on this
        // road, as there is no existing entry to read.
        auto parent = request.parentGroupID ? request.parentGroupID : session.topLevelGroupID();
        if (!parent) return nullptr;
        return ui::EntryEditViewModel::initCreating(*parent, request.knownTags, request.inheritedTags);
    }
    if (!request.entryID) return nullptr;
    const KPEntry* entry = session.entry(*request.entryID);
    const auto& key = session.sessionKey();
    if (!entry || !key) return nullptr;
    // Whatever is neither creating nor editing falls through to duplicating, so a further kind
    // would need its own branch before that point.
    if (request.kind == Kind::editing)
        return ui::EntryEditViewModel::initEditing(*entry, *key, request.knownTags, request.inheritedTags);
    // A duplicate lands beside its source.
    auto parent = request.parentGroupID ? request.parentGroupID : session.parentGroupID(*request.entryID);
    if (!parent) return nullptr;
    return ui::EntryEditViewModel::initDuplicating(*entry, *key, *parent, request.knownTags, request.inheritedTags);
}

// Only a created entry passes its id on. A cancel leaves the switch and shares the final return,
// which thus also serves as the default.
WorkspaceEditorCompletion workspaceCompletion(const ui::EntryEditCompletion& completion) {
    using From = ui::EntryEditCompletion::Kind;
    using To = WorkspaceEditorCompletion::Kind;
    switch (completion.kind) {
        case From::created: return {To::created, completion.entryID};
        case From::saved: return {To::saved, std::nullopt};
        case From::deleted: return {To::deleted, std::nullopt};
        case From::cancelled: break;
    }
    return {To::cancelled, std::nullopt};
}

namespace {

// The editor's sheet: whoever opened it hears how it ended before the sheet's own close
// reports a cancel.
EntryEditSheet* makeEditorSheet(std::shared_ptr<ui::EntryEditViewModel> form,
                                const std::shared_ptr<DatabaseViewModel>& session,
                                std::shared_ptr<const OwnerCheck> ownerCheck,
                                std::function<void(ui::EntryEditCompletion)> done, QWidget* parent) {
    // Resolves a circle: the editor model needs a callback that closes the dialog, but the dialog
    // can only be built from the finished model. The shared holder starts empty, is captured by
    // the callback and is filled once the dialog exists.
    auto sheet = std::make_shared<QPointer<EntryEditSheet>>();
    auto editor = ui::EntryEditorModel::make(
        std::move(form), session,
        [sheet, done = std::move(done)](ui::EntryEditCompletion completion) {
            if (done) done(completion);
            // Read only after done() has run, because that handler may have destroyed the dialog;
            // the QPointer is then null and the close is skipped.
            if (auto* dialog = sheet->data()) dialog->done(QDialog::Accepted);
        },
        entryEditorOwnerConfirmation(std::move(ownerCheck)));
    auto* dialog = new EntryEditSheet(std::move(editor), entryEditViewParts(), parent);
    *sheet = dialog;
    return dialog;
}

ui::EntryRowActions::Environment rowCopyEnvironment() {
    // The row copies ask as the detail's copies do: the process's one secret-access setup.
    ui::EntryRowActions::Environment environment;
    environment.copy = [](std::string_view text) {
        // The setup is read when the copy happens rather than captured, so a change made after the
        // menu was built still counts.
        const auto& access = SecretAccess::environment();
        if (access.copyToClipboard) {
            access.copyToClipboard(text);
        } else {
            Clipboard::copy(text);
        }
    };
    environment.requiresOwnerCheckToCopy = [] {
        const auto& access = SecretAccess::environment();
        // When no setting can be read, the owner check is required.
        return !access.requireAuthenticationToCopy || access.requireAuthenticationToCopy();
    };
    environment.confirmOwnerToCopy = [](std::function<void(bool)> done) {
        const auto& access = SecretAccess::environment();
        // Without a way to confirm the owner, the answer is no, so a copy that needs the check
        // does not take place.
        if (!access.confirmOwner) return done(false);
        access.confirmOwner(SecretAccess::Use::copyPassword, std::move(done));
    };
    return environment;
}

}  // namespace

void joinWorkspaceParts(WorkspaceView::Parts& parts, const std::shared_ptr<WorkspaceModel>& model,
                        std::function<std::shared_ptr<const OwnerCheck>()> ownerCheck) {
    std::shared_ptr<DatabaseViewModel> session = model->sharedSession();
    // The callbacks stored in parts capture these weak pointers; capturing the shared ones would
    // let the parts keep a closed session or its model alive.
    std::weak_ptr<DatabaseViewModel> weakSession = session;
    std::weak_ptr<WorkspaceModel> weakModel = model;

    parts.entryDetail = [weakSession](const Uuid& entryID, QWidget* parent) -> QWidget* {
        auto session = weakSession.lock();
        // An empty widget stands in for the detail when the session is gone, so the caller still
        // gets something to place in its layout.
        if (!session) return new QWidget(parent);
        // Closing the detail means clearing the session's selected entry, not destroying the
        // widget from here.
        auto close = [weakSession] {
            if (auto session = weakSession.lock()) session->setSelectedEntryID(std::nullopt);
        };
        auto selectTag = [weakSession](const std::string& tag) {
            if (auto session = weakSession.lock()) session->setSelectedTag(tag);
        };
        auto* view = new EntryDetailView(session, entryID, std::move(close), std::move(selectTag), parent);
        // The workspace handles Ctrl+C and passes it on through copyInDetail; a second active
        // shortcut on the same key would be ambiguous to Qt.
        view->setOwnsCopyShortcut(false);
        view->setAutoTypeAction([weakSession, entryID](QObject* parent) -> QAction* {
            auto session = weakSession.lock();
            // The shared slot is read each time an action is asked for, so it may be filled after
            // this view was made. While it is empty, the detail gets no action.
            const auto& action = entryDetailAutoTypeAction();
            return session && action ? action(parent, entryID, std::move(session)) : nullptr;
        });
        return view;
    };
    // The workspace's Ctrl+C (its own or the Edit menu's) reaches the detail through this.
    parts.copyInDetail = [](QWidget* focus) {
        // Walks from the focused widget up through its parents to the nearest entry detail. False,
        // also for a null focus, tells the caller that the copy was not handled here.
        for (QWidget* widget = focus; widget; widget = widget->parentWidget()) {
            if (auto* detail = dynamic_cast<EntryDetailView*>(widget)) {
                detail->copyCommand();
                return true;
            }
        }
        return false;
    };

    parts.entryEditor = [weakSession, ownerCheck](const WorkspaceEditorRequest& request,
                                                  std::function<void(WorkspaceEditorCompletion)> done,
                                                  QWidget* parent) -> QDialog* {
        auto session = weakSession.lock();
        if (!session) return nullptr;
        auto form = entryEditorForm(*session, request);
        if (!form) return nullptr;
        // The owner check is fetched for each sheet rather than once at joining, so an editor gets
        // the one in force when it opens.
        return makeEditorSheet(std::move(form), session, ownerCheck ? ownerCheck() : nullptr,
                               [done](ui::EntryEditCompletion completion) {
                                   if (done) done(workspaceCompletion(completion));
                               },
                               parent);
    };

    parts.sheets.groupEditor = [](QWidget* parent, const std::shared_ptr<DatabaseViewModel>& session,
                                  const Uuid& groupID) -> QDialog* {
        auto form = GroupEditViewModel::make(*session, groupID);
        // No form means no sheet, and the caller has to cope with the null.
        if (!form) return nullptr;
        return new GroupEditView(*session, std::move(form), {}, {}, parent);
    };

    parts.sheets.entryMerge = [](QWidget* parent, const std::shared_ptr<DatabaseViewModel>& session,
                                 const Uuid& sourceEntryID) -> QDialog* {
        return new EntryMergeSheet(session, sourceEntryID, parent);
    };

    parts.addEntryRowActions = [weakSession, weakModel](const Uuid& entryID, QMenu& menu) {
        auto session = weakSession.lock();
        if (!session) return;
        const KPEntry* entry = session->entry(entryID);
        if (!entry) return;
        EntryRowMenuHandlers handlers;
        handlers.copy = rowCopyEnvironment();
        // The form offered by the menu is ignored; only a request is passed on, and
        // entryEditorForm() later builds the form from it.
        handlers.onDuplicate = [weakModel, weakSession, entryID](std::shared_ptr<ui::EntryEditViewModel>) {
            auto model = weakModel.lock();
            auto session = weakSession.lock();
            if (!model || !session) return;
            // The workspace opens its one editor for the request; the form is made there.
            WorkspaceEditorRequest request;
            request.kind = WorkspaceEditorRequest::Kind::duplicating;
            request.entryID = entryID;
            request.parentGroupID = session->parentGroupID(entryID);
            request.knownTags = ui::EntryRowActions::knownTags(*session);
            // Inherited tags depend on the group, so they stay empty when the entry has no known
            // parent.
            if (request.parentGroupID) request.inheritedTags = session->inheritedTagsForGroup(*request.parentGroupID);
            model->requestDuplicate(std::move(request));
        };
        // The menu and the workspace each have their own pending types, so the id is carried over
        // from one to the other here and in the move handler.
        handlers.onMerge = [weakModel](ui::PendingMerge merge) {
            if (auto model = weakModel.lock()) model->requestMerge(PendingMerge{merge.id});
        };
        handlers.onMove = [weakModel](ui::PendingMove move) {
            if (auto model = weakModel.lock()) model->requestMove(PendingMove::entry(move.entryID));
        };
        addEntryRowActions(&menu, *entry, session, handlers);
    };
}

// Opens the editor for a one-time-code setup link, either on an existing entry or on a new one in
// a chosen group. Null when the session, the group or the form cannot be had, and done is then not
// called.
QDialog* makeEnrollmentEditor(const std::shared_ptr<DatabaseViewModel>& session,
                              const ui::EnrollmentEditorRequest& request, const OTPAuthURI& uri,
                              std::function<void(ui::EntryEditCompletion)> done, QWidget* parent,
                              std::shared_ptr<const OwnerCheck> ownerCheck) {
    if (!session) return nullptr;
    WorkspaceEditorRequest editorRequest;
    editorRequest.knownTags = ui::EntryRowActions::knownTags(*session);
    if (request.entryID) {
        editorRequest.kind = WorkspaceEditorRequest::Kind::editing;
        editorRequest.entryID = request.entryID;
        editorRequest.inheritedTags = session->inheritedTagsForEntry(*request.entryID);
    } else {
        // The group must still be found in the session, because entryEditorForm() takes a given
        // parent id without looking it up.
        if (!request.groupID || !session->group(*request.groupID)) return nullptr;
        editorRequest.kind = WorkspaceEditorRequest::Kind::creating;
        editorRequest.parentGroupID = request.groupID;
        editorRequest.inheritedTags = session->inheritedTagsForGroup(*request.groupID);
    }
    auto form = entryEditorForm(*session, editorRequest);
    if (!form) return nullptr;
    // Only a new entry takes its title and user name from the request; an existing one keeps its
    // own.
    if (!request.entryID) {
        form->setTitle(request.title);
        form->setUsername(request.username);
    }
    // Applied for new and existing entries alike, before the sheet is built, so the form already
    // carries the link's setup when it is shown.
    form->applyOTPAuthURI(uri);
    return makeEditorSheet(std::move(form), session, std::move(ownerCheck), std::move(done), parent);
}

// Returns a reference to one slot shared by the whole process: whoever provides Auto-Type assigns
// to it, and the entry detail reads it. It starts out empty.
EntryAutoTypeAction& entryDetailAutoTypeAction() {
    static EntryAutoTypeAction shared;
    return shared;
}

void joinEntryDetailSheets(std::function<std::shared_ptr<const OwnerCheck>()> ownerCheck) {
    // The hooks belong to the view class and not to a single view, so another call to this
    // function replaces the callbacks set here.
    auto& hooks = EntryDetailView::hooks();
    hooks.openEditor = [ownerCheck](QWidget* parent, EditorSession session, const Uuid& entryID,
                                    std::function<void(EntryDetailActions::EditorCompletion)> completion) {
        WorkspaceEditorRequest request;
        request.kind = WorkspaceEditorRequest::Kind::editing;
        request.entryID = entryID;
        request.knownTags = ui::EntryRowActions::knownTags(session.editing);
        request.inheritedTags = session.editing.inheritedTagsForEntry(entryID);
        auto form = entryEditorForm(session.editing, request);
        // No sheet opens in this case, so the cancel is reported at once; otherwise the caller
        // would wait for an end that never comes.
        if (!form) return completion(EntryDetailActions::EditorCompletion::cancelled);
        openEntryEditor(parent, session, std::move(form), entryEditViewParts(),
                        entryEditorOwnerConfirmation(ownerCheck ? ownerCheck() : nullptr),
                        [completion](ui::EntryEditCompletion how) {
                            using From = ui::EntryEditCompletion::Kind;
                            using To = EntryDetailActions::EditorCompletion;
                            // Every kind returns its own counterpart, so the caller hears exactly
                            // one completion for each report.
                            switch (how.kind) {
                                case From::created: return completion(To::created);
                                case From::saved: return completion(To::saved);
                                case From::deleted: return completion(To::deleted);
                                case From::cancelled: return completion(To::cancelled);
                            }
                        });
    };
    hooks.openHistory = [](QWidget* parent, std::shared_ptr<SessionEditing> session, const Uuid& entryID,
                           std::function<void()> closed) {
        auto* sheet = new EntryHistoryView(std::move(session), entryID, parent);
        // The dialog's result code is ignored: closed runs however the history sheet ended.
        openSheet(sheet, [closed](int) {
            if (closed) closed();
        });
    };
    hooks.openIconPicker = [](QWidget* parent, EntryDetailView::IconPickerRequest request,
                              std::function<void()> closed) {
        // The same late-filled holder as in makeEditorSheet(): the model's dismiss callback must
        // exist before the dialog that it closes.
        auto sheet = std::make_shared<QPointer<QDialog>>();
        ui::EntryIconPickerModel::Environment environment;
        environment.onSelect = request.onSelect;
        environment.downloadFavicon = [download = request.onDownloadFavicon](
                                          CancellationToken cancellation,
                                          std::function<void(std::exception_ptr)> done) {
            // With no downloader, the request ends at once and without an error, so the picker is
            // not left waiting.
            if (!download) return done(nullptr);
            download(std::move(cancellation), std::move(done));
        };
        environment.dismiss = [sheet] {
            if (auto* dialog = sheet->data()) dialog->done(QDialog::Accepted);
        };
        auto model = ui::EntryIconPickerModel::make(std::move(request.entryTitle), std::move(request.selection),
                                                    std::move(request.customIcons), request.canDownloadFavicon,
                                                    std::move(environment));
        auto* dialog = new EntryIconPickerView(std::move(model), parent);
        *sheet = dialog;
        // A dismiss by the model ends the dialog through done() as well, so closed is told in that
        // case too.
        openSheet(dialog, [closed](int) {
            if (closed) closed();
        });
    };
}

}  // namespace tessaly
