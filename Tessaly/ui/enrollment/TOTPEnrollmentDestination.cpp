/*
 * Holds which step of the enrollment is showing, as three pieces of state: the screen, the entry
 * awaiting a replace confirmation, and the editor request. Choosing an entry leads to
 * startEditingEntry, directly or through the confirmation, and choosing a group leads to
 * startNewEntry; both end by setting the editor request. handleEditorCompletion clears it and
 * reports the end through onFinished.
 */
#include "Tessaly/ui/enrollment/TOTPEnrollmentDestination.hpp"

namespace tessaly::ui {

TOTPEnrollmentDestination::TOTPEnrollmentDestination(TOTPEnrollmentViewModel& model, Environment environment)
    : model_(model), environment_(std::move(environment)) {}

void TOTPEnrollmentDestination::showGroupPicker() {
    if (environment_.isReadOnly) return;
    setIfChanged(screen_, Screen::groupPicker, registrar, "screen");
}

void TOTPEnrollmentDestination::back() { setIfChanged(screen_, Screen::entries, registrar, "screen"); }

void TOTPEnrollmentDestination::chooseEntry(const TOTPEnrollmentViewModel::EntryCandidate& candidate) {
    if (environment_.isReadOnly) return;
    if (candidate.hasTOTP) {
        setIfChanged(replaceCandidate_, std::optional(candidate), registrar, "replaceCandidate");
        return;
    }
    startEditingEntry(candidate.id);
}

// Needs no read-only check: only chooseEntry sets a candidate, and it returns earlier in that
// case.
void TOTPEnrollmentDestination::confirmReplace() {
    if (!replaceCandidate_) return;
    // Copied first, since cancelReplace empties the optional that holds it.
    Uuid id = replaceCandidate_->id;
    cancelReplace();
    startEditingEntry(id);
}

Alert TOTPEnrollmentDestination::replaceAlert() {
    Alert alert;
    alert.id = "totp-enroll.replace";
    alert.title = "Replace existing verification code?";
    alert.message = "This entry already has a verification code. Saving will replace it.";
    // Replace must run before onClose, which clears the candidate confirmReplace needs; a second
    // clearing afterwards changes nothing. The actions capture this, so the alert must not outlive
    // the destination.
    alert.buttons = {{"Replace", AlertButton::Role::destructive, false, [this] { confirmReplace(); }},
                     {"Cancel", AlertButton::Role::cancel, false, [this] { cancelReplace(); }}};
    alert.onClose = [this] { cancelReplace(); };
    return alert;
}

void TOTPEnrollmentDestination::cancelReplace() {
    setIfChanged(replaceCandidate_, std::optional<TOTPEnrollmentViewModel::EntryCandidate>(), registrar,
                 "replaceCandidate");
}

void TOTPEnrollmentDestination::startEditingEntry(const Uuid& entryID) {
    // Gone from the session, or the session locked meanwhile: nothing opens.
    if (environment_.entryExists && !environment_.entryExists(entryID)) return;
    // A callback that is not set counts as a yes, here and in the check above.
    if (environment_.hasSessionKey && !environment_.hasSessionKey()) return;
    EnrollmentEditorRequest request;
    request.entryID = entryID;
    setIfChanged(editor_, std::optional(request), registrar, "editor");
}

// With an issuer "Example" and an account "ann", the title is "Example" and the user name "ann";
// without an issuer both become "ann".
void TOTPEnrollmentDestination::startNewEntry(const Uuid& groupID) {
    if (environment_.isReadOnly) return;
    const auto& uri = model_.uri();
    EnrollmentEditorRequest request;
    request.groupID = groupID;
    // No placeholder here: a link without names leaves both fields empty.
    request.title = uri.issuer ? *uri.issuer : uri.accountName.value_or("");
    request.username = uri.accountName.value_or("");
    setIfChanged(editor_, std::optional(request), registrar, "editor");
}

void TOTPEnrollmentDestination::handleEditorCompletion(EntryEditCompletion completion) {
    setIfChanged(editor_, std::optional<EnrollmentEditorRequest>(), registrar, "editor");
    // A cancelled editor leaves the screen as it was, so the user is back at the list or picker it
    // was opened from.
    if (completion.kind == EntryEditCompletion::Kind::cancelled) return;
    if (environment_.onFinished) environment_.onFinished();
}

void TOTPEnrollmentDestination::cancel() {
    if (environment_.onFinished) environment_.onFinished();
}

}  // namespace tessaly::ui
