#pragma once

// The entry row actions as menu items: present or absent, never disabled.

#include <functional>
#include <memory>

#include "Tessaly/ui/entryedit/EntryRowActions.hpp"

class QMenu;

namespace tessaly {

struct EntryRowMenuHandlers {
    ui::EntryRowActions::Environment copy;
    std::function<void(std::shared_ptr<ui::EntryEditViewModel>)> onDuplicate;
    std::function<void(ui::PendingMerge)> onMerge;
    std::function<void(ui::PendingMove)> onMove;
};

// Adds the items that apply to the entry, in their order; the lists add their own around them.
void addEntryRowActions(QMenu* menu, const KPEntry& entry, const std::shared_ptr<SessionBrowsing>& session,
                        const EntryRowMenuHandlers& handlers);

}  // namespace tessaly
