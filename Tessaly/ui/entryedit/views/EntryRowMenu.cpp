/*
 * Turns the actions that apply to one entry into items on a caller's menu and sends each trigger
 * on by its kind. Copies run directly with the copy environment, while duplicate, merge and move
 * hand a model or a pending request to the caller's handlers.
 */
#include "Tessaly/ui/entryedit/views/EntryRowMenu.hpp"

#include <QAction>
#include <QMenu>

#include "Tessaly/ui/foundation/Texts.hpp"

namespace tessaly {

void addEntryRowActions(QMenu* menu, const KPEntry& entry, const std::shared_ptr<SessionBrowsing>& session,
                        const EntryRowMenuHandlers& handlers) {
    using Action = ui::EntryRowMenuItem::Action;
    // The actions keep only a weak hold on the session, so a menu does not prolong its life. A
    // trigger after the session is gone does nothing.
    std::weak_ptr<SessionBrowsing> weak = session;
    for (const auto& item : ui::EntryRowActions::menuItems(entry, *session)) {
        auto* action = menu->addAction(trText(item.title));
        action->setObjectName(qs(item.identifier));
        // The row's entry as the list held it when the menu was built.
        QObject::connect(action, &QAction::triggered, menu, [weak, entry, handlers, kind = item.action] {
            auto session = weak.lock();
            if (!session) return;
            switch (kind) {
            case Action::copyUsername: ui::EntryRowActions::copyUsername(entry, *session, handlers.copy); break;
            case Action::copyPassword: ui::EntryRowActions::copyPassword(entry, session, handlers.copy); break;
            case Action::duplicate:
                // The handler runs only when an editor model could be made.
                if (auto model = ui::EntryRowActions::makeDuplicateEditor(*session, entry.id); model && handlers.onDuplicate)
                    handlers.onDuplicate(model);
                break;
            case Action::merge:
                if (handlers.onMerge) handlers.onMerge(ui::PendingMerge{entry.id});
                break;
            case Action::move:
                if (handlers.onMove) handlers.onMove(ui::PendingMove::entry(entry.id));
                break;
            }
        });
    }
}

}  // namespace tessaly
