/*
 * Turns menu commands into calls on the root model's current session and works out which of them
 * are enabled. state() builds a snapshot from the same helpers that the actions use, and an action
 * looks the session up again when it runs, so a command given with no session does nothing. Copied
 * text leaves through the environment's copy function, and the session then records what was
 * copied. The password copy may have to wait for an owner check, so it holds the session weakly
 * and tests it again once the answer is there.
 */
#include "Tessaly/app/shell/ShellCommands.hpp"

#include "Tessaly/model/FieldReferenceResolver.hpp"
#include "Tessaly/model/TOTPAlgorithm.hpp"
#include "Tessaly/model/TOTPGenerator.hpp"

namespace tessaly {

namespace {
using Kind = DatabaseViewModel::State::Kind;

// Whether the group or entry with the id lies in the group (the group itself included).
bool contains(const KPGroup& group, const Uuid& id, bool isEntry) {
    // The kind decides which ids are compared: an entry id is matched against entries only, a
    // group id against groups only.
    if (!isEntry && group.id == id) return true;
    if (isEntry) {
        for (const auto& entry : group.entries) {
            if (entry.id == id) return true;
        }
    }
    for (const auto& child : group.groups) {
        if (contains(*child, id, isEntry)) return true;
    }
    return false;
}

// Searches depth first and returns a pointer into the given tree, so the result is valid only
// while that tree is kept. Null when no group has the id.
const KPGroup* findGroup(const KPGroup& group, const Uuid& id) {
    if (group.id == id) return &group;
    for (const auto& child : group.groups) {
        if (const auto* found = findGroup(*child, id)) return found;
    }
    return nullptr;
}
}  // namespace

ShellCommands::ShellCommands(AppRootModel& root, Environment environment)
    : root_(root), environment_(std::move(environment)) {}

// The raw pointer keeps nothing alive, so it serves one command and must not be stored. Null when
// there is no session.
DatabaseViewModel* ShellCommands::target() const { return root_.session().get(); }

bool ShellCommands::isUnlocked(const DatabaseViewModel* target) const {
    return target && target->state().kind == Kind::unlocked;
}

// A KDBX 3.1 database counts as not editable, just like a read-only one. When no opened format
// version is known, the format does not stand in the way.
bool ShellCommands::canEdit(const DatabaseViewModel* target) const {
    if (!isUnlocked(target) || target->databaseReference().isReadOnly) return false;
    const auto& version = target->openedFormatVersion();
    return !version || version->kind() != KDBXParser::FileVersion::Kind::kdbx3_1;
}

// The pointer comes from the session's own lookup, so it is fetched anew for each command. Null
// without an unlocked session, without a selection, or when the lookup finds nothing.
const KPEntry* ShellCommands::selectedEntry() const {
    auto* session = target();
    if (!isUnlocked(session) || !session->selectedEntryID()) return nullptr;
    return session->entry(*session->selectedEntryID());
}

bool ShellCommands::isInRecycleBin(const DatabaseViewModel& target,
                                   const DatabaseViewModel::SelectionDeletionTarget& item) const {
    auto tree = target.currentRootGroup();
    // A tree without a recycle bin id, or with an id that no group carries, answers false, and the
    // menu title then stays "Delete".
    if (!tree || !tree->recycleBinUUID) return false;
    const KPGroup* bin = findGroup(*tree, *tree->recycleBinUUID);
    if (!bin) return false;
    bool isEntry = item.kind == DatabaseViewModel::SelectionDeletionTarget::Kind::entry;
    return contains(*bin, item.id, isEntry);
}

ShellCommands::MenuState ShellCommands::state() const {
    MenuState s;
    auto* session = target();
    bool unlocked = isUnlocked(session);
    bool editable = canEdit(session);
    const KPEntry* entry = selectedEntry();
    // A session that exists but is locked still allows a new database; only an unlocked one blocks
    // it.
    s.newDatabase = !unlocked;
    s.newEntry = editable;
    s.newGroup = editable;
    // Opening another file would drop the session whose save is still being written.
    s.openDatabase = !(session && session->isSaving());
    // All of these must hold: an editable database, a draft with changes, no save under way and a
    // save function to call.
    s.save = editable && session->draft() && session->draft()->hasUnsavedChanges() && !session->isSaving() &&
             environment_.save != nullptr;
    s.closeDatabase = session != nullptr;
    s.copyUsername = entry && !entry->username.empty() && environment_.copy;
    s.copyPassword = entry && entry->password.hasValue() && environment_.copy;
    s.copyURL = entry && !entry->url.empty() && environment_.copy;
    // A found entry implies a session, so session needs no null test of its own here. The session
    // key is asked for because the secret is resolved with it.
    s.copyVerificationCode = entry && entry->totpConfig && session->sessionKey() && environment_.copy;
    s.performAutoType = entry && !environment_.isAutoTypeRunning() && environment_.performAutoType != nullptr;
    s.editEntry = session && session->canEditSelectedEntry();
    auto deletion = session ? session->selectionDeletionTarget() : std::nullopt;
    s.deleteSelection = deletion.has_value();
    // A deletion target exists only if there is a session, so dereferencing it is valid. An entry
    // two groups deep inside the bin also gets the permanent title, because the search covers the
    // whole subtree.
    if (deletion && isInRecycleBin(*session, *deletion)) s.deleteTitle = "Delete Permanently";
    s.find = unlocked;
    s.lock = unlocked;
    return s;
}

// The guard returns true when unsaved edits stop the command, hence the negation.
bool ShellCommands::beginOpenDatabase() { return !root_.guardUnsavedEdits(); }

void ShellCommands::openPickedFile(const std::filesystem::path& path) { root_.openDatabaseFile(path); }

void ShellCommands::closeDatabase() {
    auto* session = target();
    if (!session) return;
    if (root_.guardUnsavedEdits()) return;
    // Past the guard, the order matters: the draft goes first, then the session locks, and only
    // then does the root go back to the list. The raw session pointer must not be used after that
    // last step, which may release the session.
    if (isUnlocked(session)) session->discardDraft();
    session->lock(true);
    root_.returnToList();
}

void ShellCommands::lockDatabase() {
    if (auto* session = target()) session->requestLock(true);
}

void ShellCommands::newDatabase() { root_.list().requestNewDatabase(); }

void ShellCommands::newEntry() {
    if (auto* session = target()) session->requestNewEntry();
}

void ShellCommands::newGroup() {
    if (auto* session = target()) session->requestNewGroup();
}

void ShellCommands::save() {
    if (auto* session = target(); session && environment_.save) environment_.save(*session);
}

// The member pointer lets one body serve both the user name and the URL; field selects the text to
// read and copied names it in the recorded event.
void ShellCommands::copyResolved(std::string KPEntry::*field, CopiedEntryField copied) {
    auto* session = target();
    const KPEntry* entry = selectedEntry();
    if (!session || !entry || !environment_.copy) return;
    // A field reference copies the value it points to, not the reference.
    auto resolved = session->resolveReferences(entry->*field);
    // The view points into resolved, which therefore has to live until the copy call returns.
    environment_.copy(resolved.view());
    session->setLastEntryCopy(EntryCopyEvent::make(entry->id, copied));
}

void ShellCommands::copyUsername() { copyResolved(&KPEntry::username, CopiedEntryField::username); }

void ShellCommands::copyURL() { copyResolved(&KPEntry::url, CopiedEntryField::url); }

void ShellCommands::copyPassword() {
    // Held as a shared pointer, unlike in the other commands, because the weak pointer for the
    // later answer is made from it.
    auto session = root_.session();
    const KPEntry* selected = selectedEntry();
    if (!session || !selected || !selected->password.hasValue() || !session->sessionKey() || !environment_.copy) return;
    // The entry as it was when the command was given; a lock meanwhile ends the copy.
    auto copy = [weak = std::weak_ptr<DatabaseViewModel>(session), cycle = session->lockCycleID(), entry = *selected,
                 write = environment_.copy] {
        auto session = weak.lock();
        // Comparing the lock cycle catches a session that was locked and unlocked again while the
        // user was being asked: it has a key once more, but its cycle id differs, so nothing is
        // written.
        if (!session || session->lockCycleID() != cycle || !session->sessionKey()) return;
        auto password = session->resolvedPassword(entry);
        write(password.view());
        session->setLastEntryCopy(EntryCopyEvent::make(entry.id, CopiedEntryField::password));
    };
    // With no check required, the same closure runs at once, so both roads pass through the tests
    // above.
    if (!environment_.requiresOwnerCheckToCopy || !environment_.requiresOwnerCheckToCopy()) {
        copy();
        return;
    }
    if (!environment_.confirmOwnerToCopy) return;
    // The closure is captured by value because this method has returned by the time a later answer
    // arrives.
    environment_.confirmOwnerToCopy([copy](bool passed) {
        if (passed) copy();
    });
}

void ShellCommands::copyVerificationCode() {
    auto* session = target();
    const KPEntry* entry = selectedEntry();
    if (!session || !entry || !entry->totpConfig || !session->sessionKey() || !environment_.copy) return;
    const TOTPConfig& config = *entry->totpConfig;
    // The code is computed for the moment of the command, from the secret, digits and period of
    // the entry's own configuration.
    auto secret = TOTPGenerator::resolveSecret(config, *session->sessionKey());
    // A secret that cannot be read copies the placeholder, as the rows show it.
    std::string code = secret ? generateCode(ByteView(secret->data.data(), secret->data.size()), config.algorithm,
                                             config.digits, config.period, environment_.now())
                              : std::string("------");
    environment_.copy(code);
    session->setLastEntryCopy(EntryCopyEvent::make(entry->id, CopiedEntryField::verificationCode));
}

void ShellCommands::performAutoType() {
    auto* session = target();
    const KPEntry* entry = selectedEntry();
    if (session && entry && environment_.performAutoType) environment_.performAutoType(*session, *entry);
}

void ShellCommands::editEntry() {
    if (auto* session = target(); session && session->canEditSelectedEntry()) session->requestEditEntry();
}

void ShellCommands::deleteSelection() {
    if (auto* session = target()) session->requestDeleteSelection();
}

void ShellCommands::find() {
    if (auto* session = target()) session->focusSearchField();
}

}  // namespace tessaly
