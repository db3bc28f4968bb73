#pragma once

// What the application joins into the entry editor: its Auto-Type section and the owner's
// check behind revealing a stored secret.

#include <memory>

#include "Tessaly/app/shell/OwnerCheck.hpp"
#include "Tessaly/ui/entryedit/views/EntryEditView.hpp"

namespace tessaly {

EntryEditViewParts entryEditViewParts();
ui::EntryEditorModel::OwnerConfirmation entryEditorOwnerConfirmation(std::shared_ptr<const OwnerCheck> ownerCheck);

}  // namespace tessaly
