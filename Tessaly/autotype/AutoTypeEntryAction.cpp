/*
 * Decides how the Auto-Type item of an entry looks and starts the typing when it is chosen.
 * presentation() only reads state, while perform() either asks for the permission prompt or hands
 * the entry to the coordinator, with the session wrapped for it.
 */
#include "Tessaly/autotype/AutoTypeEntryAction.hpp"

#include "Tessaly/autotype/DatabaseSessionAutoTypeSession.hpp"

namespace tessaly {

std::optional<AutoTypeEntryAction::Presentation> AutoTypeEntryAction::presentation(
    const Uuid& entryID, const DatabaseViewModel* session, Placement placement, const AutoTypeCoordinator* coordinator) {
    if (!coordinator || !session || !session->sessionKey()) return std::nullopt;
    bool allowed = session->isAutoTypeEnabled(entryID);
    Presentation presentation;
    presentation.title = std::string(title);
    if (placement == Placement::toolbar) {
        presentation.icon = "input-keyboard";
        presentation.identifier = "entry-detail.auto-type";
    } else {
        presentation.identifier = "entry-row.auto-type-context";
    }
    // A run in progress disables the item but keeps the normal help; only an entry with Auto-Type
    // turned off gets the explanation.
    presentation.enabled = allowed && !coordinator->isRunning();
    presentation.help = allowed ? std::string(title) : AutoTypeFailure::disabledMessage();
    return presentation;
}

void AutoTypeEntryAction::perform(const Uuid& entryID, const std::shared_ptr<DatabaseViewModel>& session,
                                  AutoTypeCoordinator& coordinator, std::optional<std::string> sequence,
                                  std::optional<AutoTypeTarget> target) {
    if (!session) return;
    const auto& permission = coordinator.environment().permission;
    // A null permission object counts as no restriction. If permission is lacking during a run,
    // the call ends without bringing up the prompt.
    if (permission && !permission->isGranted()) {
        if (coordinator.isRunning()) return;
        if (coordinator.environment().showProgram) coordinator.environment().showProgram();
        coordinator.setShowingPermissionPrompt(true);
        return;
    }
    coordinator.perform(entryID, std::make_shared<DatabaseSessionAutoTypeSession>(session), std::move(sequence),
                        std::move(target));
}

}  // namespace tessaly
