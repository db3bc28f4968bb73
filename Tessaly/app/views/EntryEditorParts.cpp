/*
 * Hands the entry editor a widget for Auto-Type, paired with a setter for its inherited sequence,
 * and a callback that asks the owner before a stored password is shown.
 */
#include "Tessaly/app/views/EntryEditorParts.hpp"

#include "Tessaly/ui/autotype/views/AutoTypeEditViews.hpp"

namespace tessaly {

EntryEditViewParts entryEditViewParts() {
    EntryEditViewParts parts;
    parts.autoTypeSection = [](std::shared_ptr<EntryAutoTypeForm> form, const std::string& inherited, QWidget* parent) {
        auto* section = new EntryAutoTypeSection(std::move(form), inherited, parent);
        QPointer<EntryAutoTypeSection> guarded(section);
        return EntryEditViewParts::AutoTypeSlot{
            section, [guarded](const std::string& sequence) {
                // The editor may call this after Qt has destroyed the section; the guarded pointer
                // is then null and the sequence is dropped.
                if (guarded) guarded->setInheritedSequence(sequence);
            }};
    };
    return parts;
}

ui::EntryEditorModel::OwnerConfirmation entryEditorOwnerConfirmation(std::shared_ptr<const OwnerCheck> ownerCheck) {
    // Without the application's check nothing stored is revealed.
    if (!ownerCheck) return {};
    // The closure keeps its own share of the check; the string it's given isn't used.
    return [ownerCheck](const std::string&, std::function<void(bool)> done) {
        ownerCheck->confirm(OwnerCheck::Purpose::revealPassword, std::move(done));
    };
}

}  // namespace tessaly
