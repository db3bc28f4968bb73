#pragma once

// The views of one area joined into another's: into the workspace window the entry detail,
// the entry editor sheet, the group editor and merge sheets and the entry row menu; into
// the entry detail the editor, the history and the icon picker.

#include <functional>
#include <memory>

#include "Tessaly/app/shell/OwnerCheck.hpp"
#include "Tessaly/ui/enrollment/TOTPEnrollmentDestination.hpp"
#include "Tessaly/ui/entryedit/EntryEditorModel.hpp"
#include "Tessaly/ui/workspace/views/WorkspaceView.hpp"

class QAction;
class QObject;

namespace tessaly {

// `ownerCheck` is asked each time an editor opens (the application installs it after the
// window is made); none reveals nothing stored.
void joinWorkspaceParts(WorkspaceView::Parts& parts, const std::shared_ptr<WorkspaceModel>& model,
                        std::function<std::shared_ptr<const OwnerCheck>()> ownerCheck);

// The editor's form for a workspace request; none when the entry or the session key went
// meanwhile.
std::shared_ptr<ui::EntryEditViewModel> entryEditorForm(const SessionBrowsing& session,
                                                        const WorkspaceEditorRequest& request);

WorkspaceEditorCompletion workspaceCompletion(const ui::EntryEditCompletion& completion);

// The one-time-code enrollment's editor sheet, the workspace's own, with the link's code
// applied; none when the entry, the group or the session key went meanwhile.
QDialog* makeEnrollmentEditor(const std::shared_ptr<DatabaseViewModel>& session,
                              const ui::EnrollmentEditorRequest& request, const OTPAuthURI& uri,
                              std::function<void(ui::EntryEditCompletion)> done, QWidget* parent,
                              std::shared_ptr<const OwnerCheck> ownerCheck);

// The entry detail's Auto-Type item, set once by the application; the workspace binds each
// detail's session into it.
using EntryAutoTypeAction = std::function<QAction*(QObject* parent, const Uuid& entryID,
                                                   std::shared_ptr<DatabaseViewModel> session)>;
EntryAutoTypeAction& entryDetailAutoTypeAction();

// The entry detail's editor, history and icon picker (process-wide hooks, set once).
void joinEntryDetailSheets(std::function<std::shared_ptr<const OwnerCheck>()> ownerCheck);

}  // namespace tessaly
