/*
 * Runs the entry editor: it turns the form into an edit on the session's draft, saves that draft
 * and hands one completion to the opener. Events arrive from the screen and through the
 * subscriptions made in start. The applied_ record remembers the edit that went in, so a retry
 * after a failed save can reuse or replace it, and discarding can take it back. The
 * registeredUnsaved_ value mirrors what the lock side was last told, and completed_ ends the
 * editor's work. Asynchronous callbacks hold weak pointers, because the opener may drop the model
 * at any time.
 */
#include "Tessaly/ui/entryedit/EntryEditorModel.hpp"

#include <algorithm>
#include <charconv>

#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/session/DatabaseSaveError.hpp"

namespace tessaly::ui {

namespace {

// "+30", "-5" and "45" read as numbers; anything else, and a value too large, does not.
std::optional<std::int64_t> periodValue(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        const bool negative = text.front() == '-';
        text.remove_prefix(1);
        // A second sign has to be stopped here. The call below strips a sign of its own, so "--5"
        // would otherwise come back as 5.
        if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
        auto value = periodValue(text);
        if (!value) return std::nullopt;
        // The inner call saw no sign, so its value is zero or more and negating it cannot
        // overflow. The price is that the lowest 64-bit value does not read as a number, since its
        // digits alone are one past the maximum.
        return negative ? -*value : *value;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The parser stops at the first character that is not a digit without reporting an error:
    // "45s" gives 45 with end before the "s". Only the comparison with the end of the text turns
    // that down.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Both callers test the pointer first, so a null error does not get here. The text is copied into
// the returned string before the temporary error object goes away.
std::string errorText(const std::exception_ptr& error) { return DatabaseSaveError::from(error).what(); }

}  // namespace

std::string_view setupLinkErrorMessage(OTPAuthURIError::Code code) {
    switch (code) {
    case OTPAuthURIError::Code::notAnOTPAuthURI:
        return "This isn't an otpauth:// setup link.";
    case OTPAuthURIError::Code::unsupportedType:
        return "This setup link uses an unsupported code type. Only time-based (TOTP) codes are supported.";
    case OTPAuthURIError::Code::missingOrInvalidSecret:
        return "This setup link doesn't contain a valid secret.";
    case OTPAuthURIError::Code::invalidParameter:
        // Leaves the switch for the text at the end, which also answers for a code that has no
        // case here.
        break;
    }
    return "This setup link contains an invalid parameter.";
}

// What the last successful apply put into the draft. The first three members tell whether the form
// has changed since; the two drafts allow the edit to be replaced or removed later.
struct EntryEditorModel::AppliedForm {
    EntryEditViewModel::Snapshot snapshot;
    std::optional<EntryAutoTypePayload> autoType;
    EntryEditViewModel::Mode mode;
    // The session's draft just before and just after the edit went in.
    std::shared_ptr<const DatabaseDraft> before;
    // Its pending edits must still be the beginning of the session's list for the applied edit to
    // be exchangeable.
    std::shared_ptr<const DatabaseDraft> after;
};

// The session's draft with this editor's applied edit taken out (no `edit`) or put in its
// place; edits others made since are replayed on top, and with nothing left there is no
// draft. Empty when the draft moved on another way (saved, merged, reloaded) or the later
// edits no longer apply: the caller leaves the draft as it is.
std::optional<std::shared_ptr<const DatabaseDraft>> EntryEditorModel::draftInPlaceOfApplied(
    const EntryEdit* edit, const DatabaseDraft::Environment& environment, const std::optional<Uuid>& entryID) const {
    if (!applied_ || !applied_->before || !applied_->after) return std::nullopt;
    if (session_.editing.state().kind != SessionEditing::State::Kind::unlocked) return std::nullopt;
    const auto& now = session_.editing.draft();
    // A different original root means the present draft no longer starts from the tree that the
    // stored one was made from, so rebuilding on it would bring back an outdated state.
    if (!now || now->originalRootGroupStorage() != applied_->before->originalRootGroupStorage()) return std::nullopt;
    const auto& appliedEdits = applied_->after->pendingEdits();
    const auto& nowEdits = now->pendingEdits();
    // The applied edits must be an unbroken prefix of the present ones. With A, B applied, a draft
    // of A, B, C passes; A alone or A, C does not. The size test comes first because std::equal
    // with three iterators would otherwise read past the shorter list.
    if (nowEdits.size() < appliedEdits.size() || !std::equal(appliedEdits.begin(), appliedEdits.end(), nowEdits.begin())) {
        return std::nullopt;
    }
    // Starts from the draft before the failed edit, so the old version of the edit is gone whether
    // or not a new one takes its place.
    std::shared_ptr<const DatabaseDraft> base =
        edit ? std::make_shared<const DatabaseDraft>(applied_->before->applying(*edit, environment)) : applied_->before;
    // The entry must exist in the rebuilt tree under the expected id. For a repeated create this
    // proves that the environment's id went to the entry; otherwise createdEntryID_ would point at
    // nothing.
    if (entryID && !DatabaseDraft::locateEntry(*entryID, base->currentRootGroupStorage())) return std::nullopt;
    // With A, B applied and A, B, C present, C was made elsewhere and has to be replayed on the
    // new base, or it would be lost.
    if (nowEdits.size() > appliedEdits.size()) {
        auto rebased = session_.editing.rebaseDraftEdits(*applied_->after, *base);
        if (!rebased) return std::nullopt;
        return rebased;
    }
    // The result holds a null pointer, which is not the same as no result: null says that the
    // draft should go, an empty optional says that it must not be touched.
    if (!base->hasUnsavedChanges()) return std::shared_ptr<const DatabaseDraft>();
    return base;
}

// A changed form saved again after a failed save: the update takes the place of the one that
// did not reach the file, so the entry's history gets the version it had before, once, and
// not the never-saved form in between. False when that cannot be: the caller applies anew.
bool EntryEditorModel::replaceUnsavedEdit(const EntryEdit& edit, const DatabaseDraft::Environment& environment,
                                          const Uuid& entryID) {
    auto next = draftInPlaceOfApplied(&edit, environment, entryID);
    // Null counts as failure here too: an edit that would leave nothing unsaved goes the caller's
    // ordinary way instead.
    if (!next || !*next) return false;
    session_.editing.setDraft(std::move(*next));
    return true;
}

// Discarding the form also takes back what a failed save of it left in the draft, so no later
// save writes it; edits made elsewhere stay, and with none the changes are no longer unsaved.
void EntryEditorModel::takeBackAppliedEdit() {
    if (!applied_) return;
    auto next = draftInPlaceOfApplied(nullptr, {}, std::nullopt);
    // Must follow the call above, which reads the record, and precede the early returns, so the
    // record is dropped even when the draft has to stay as it is.
    applied_.reset();
    if (!next) return;
    if (!*next) return session_.editing.discardDraft();
    session_.editing.setDraft(std::move(*next));
    // The draft changed without passing through an ordinary edit, so the AutoFill identities are
    // refreshed from the root as it stands after setDraft.
    if (const auto& root = session_.editing.indexes().root()) session_.editing.refreshAutoFillIdentities(*root);
}

std::shared_ptr<EntryEditorModel> EntryEditorModel::make(std::shared_ptr<EntryEditViewModel> form,
                                                         EditorSession session,
                                                         CompletionHandler onComplete, OwnerConfirmation confirmOwner) {
    std::shared_ptr<EntryEditorModel> model(
        new EntryEditorModel(std::move(form), session, std::move(onComplete), std::move(confirmOwner)));
    // Kept out of the constructor because weak_from_this yields an empty pointer until a
    // shared_ptr owns the object; callbacks made earlier would never reach the model.
    model->start();
    return model;
}

// The strong pointer taken from session.lifetime is held as long as the model, whose destructor
// still calls into the session.
EntryEditorModel::EntryEditorModel(std::shared_ptr<EntryEditViewModel> form, EditorSession session,
                                   CompletionHandler onComplete, OwnerConfirmation confirmOwner)
    : form_(std::move(form)),
      session_(session),
      sessionAlive_(session.lifetime.lock()),
      onComplete_(std::move(onComplete)),
      confirmOwner_(std::move(confirmOwner)) {
    // Secrets of a brand-new entry are the user's own typing; existing ones start hidden.
    const bool fresh = form_->mode().isCreate() && !form_->isSeededFromExistingEntry();
    isPasswordVisible_ = fresh;
    isTOTPSecretVisible_ = fresh;
    totpPeriodText_ = std::to_string(form_->totpPeriod());
    lockCycle_ = session_.editing.lockCycleID();
}

EntryEditorModel::~EntryEditorModel() {
    // Withdraws the mark only if it was set, so a model dropped without completing does not leave
    // the lock side waiting for an editor that is gone.
    if (registeredUnsaved_.value_or(false)) session_.locking.setEditorUnsaved(false, editorID_);
}

void EntryEditorModel::start() {
    std::weak_ptr<EntryEditorModel> weak = weak_from_this();
    // A strong pointer in the callback would form a ring of model, form, registrar and callback,
    // and none of them would be released.
    formSubscription_ = form_->registrar().observe([weak](std::string_view property) {
        if (auto self = weak.lock()) self->formChanged(property);
    });
    if (form_->autoType()) {
        autoTypeSubscription_ = form_->autoType()->observation().observe([weak](std::string_view) {
            if (auto self = weak.lock()) self->formChanged("autoType");
        });
    }
    sessionSubscription_ = session_.editing.registrar().observe([weak](std::string_view property) {
        if (auto self = weak.lock()) self->sessionChanged(property);
    });
}

void EntryEditorModel::formChanged(std::string_view property) {
    if (property == "autoType") {
        std::weak_ptr<EntryEditorModel> weak = weak_from_this();
        if (form_->autoType()) {
            autoTypeSubscription_ = form_->autoType()->observation().observe([weak](std::string_view) {
                // Reported under another name than "autoType", so a changed field inside the
                // auto-type form skips the subscribing branch yet still reaches the updates below.
                if (auto self = weak.lock()) self->formChanged("autoTypeField");
            });
        }
    }
    // Typing "+45" sets the period to 45 and leads here; the text still reads as 45 and stays. If
    // a setup link then sets 60, the text no longer agrees and becomes "60".
    if (property == "totpPeriod") {
        // A text that already reads as the new period is left as typed.
        if (periodValue(totpPeriodText_) != form_->totpPeriod()) {
            set(totpPeriodText_, std::to_string(form_->totpPeriod()), "totpPeriodText");
        }
    }
    // Both updates run before the notification, so a listener to "form" reads a registration and a
    // prompt that already fit the new values.
    updateUnsavedRegistration();
    updateLockPrompt();
    registrar_.notify("form");
}

void EntryEditorModel::sessionChanged(std::string_view property) {
    if (property == "pendingLockRequest") updateLockPrompt();
    // These are the session values that canReleaseHeldCompletion reads, so a change in one of them
    // may free the completion that is waiting.
    if (heldCompletion_ && (property == "saveConflict" || property == "mergeSummaryMessage" ||
                            property == "mergeFailure" || property == "draft")) {
        if (canReleaseHeldCompletion()) {
            // Copied out and cleared before the handler runs, so a session change caused by the
            // handler cannot release the same completion twice.
            auto completion = *heldCompletion_;
            heldCompletion_.reset();
            complete(completion);
            return;
        }
    }
    // Passed on under one name because the screen's answers depend on them: isSaving disables the
    // form, and the recycle bin ids decide the delete text and choices.
    if (property == "isSaving" || property == "recycleBinEntryIDs" || property == "saveConflict") {
        registrar_.notify("session");
    }
}

void EntryEditorModel::updateUnsavedRegistration() {
    if (!appeared_ || completed_) return;
    const bool unsaved = form_->hasUnsavedChanges();
    // The record has three states: empty means nothing has been reported since the editor
    // appeared, otherwise it is the last value sent. Empty differs from both true and false, so
    // the first call after appearing always reports.
    if (registeredUnsaved_ == unsaved) return;
    // Stored before the call, so if the call leads back here the comparison above ends it.
    registeredUnsaved_ = unsaved;
    session_.locking.setEditorUnsaved(unsaved, editorID_);
}

void EntryEditorModel::updateLockPrompt() {
    auto intent = lockPromptIntent();
    // The intent is an optional bool, so a request that turns from automatic to manual also counts
    // as a change and is announced.
    if (intent == lastLockPromptIntent_) return;
    // Only the step from no prompt to a prompt closes the sheets. A change between true and false
    // leaves them alone.
    const bool appearing = intent && !lastLockPromptIntent_;
    lastLockPromptIntent_ = intent;
    if (appearing) {
        // The prompt stands alone: every sheet and dialog of the editor closes first.
        setShowPasswordGenerator(false);
        setShowTOTPSetupLink(false);
        setShowGroupPicker(false);
        setShowDeleteConfirmation(false);
        setShowRemoveTOTPConfirmation(false);
        setShowDiscardConfirmation(false);
    }
    registrar_.notify("lockPromptIntent");
}

void EntryEditorModel::appeared() {
    // Has to be set first: updateUnsavedRegistration does nothing while the editor is not on
    // screen.
    appeared_ = true;
    updateUnsavedRegistration();
    updateLockPrompt();
}

void EntryEditorModel::disappeared() {
    appeared_ = false;
    if (registeredUnsaved_.value_or(false)) session_.locking.setEditorUnsaved(false, editorID_);
    // Emptied rather than set to false, so that coming back on screen reports the state afresh,
    // even when it is false.
    registeredUnsaved_.reset();
}

// Screen.

std::string EntryEditorModel::navigationTitle() const {
    return form_->mode().isCreate() ? "New Entry" : "Edit Entry";
}

std::string EntryEditorModel::saveTitle() const { return form_->mode().isCreate() ? "Create" : "Save"; }

// Any save of the session blocks the form, not just one started here.
bool EntryEditorModel::isFormDisabled() const { return isSubmitting_ || session_.editing.isSaving(); }

bool EntryEditorModel::isCancelEnabled() const { return !isFormDisabled(); }

bool EntryEditorModel::isSaveEnabled() const { return form_->canSave() && !isFormDisabled(); }

// Covers the stretch in which this editor has submitted but the session does not report a running
// save.
bool EntryEditorModel::showsSavingOverlay() const { return isSubmitting_ && !session_.editing.isSaving(); }

bool EntryEditorModel::showsGroupSection() const { return form_->mode().isCreate(); }

bool EntryEditorModel::showsDeleteSection() const { return !form_->mode().isCreate(); }

bool EntryEditorModel::showsPreservedDataSection() const {
    return form_->passkeyCredential().has_value() || form_->unknownXMLNodeCount() >= 1;
}

bool EntryEditorModel::isEntryInRecycleBin() const {
    // In create mode the id names a group, so looking it up among entry ids would be meaningless.
    if (form_->mode().isCreate()) return false;
    return session_.editing.recycleBinEntryIDs().contains(form_->mode().id);
}

std::string EntryEditorModel::deleteMessage() const {
    return isEntryInRecycleBin() ? "This entry is already in the recycle bin. It will be permanently deleted."
                                 : "Choose how to remove this entry.";
}

std::vector<EntryEditorModel::DeleteChoice> EntryEditorModel::deleteChoices() const {
    std::vector<DeleteChoice> choices;
    // Outside the recycle bin there are three choices, inside it two. The last member is the
    // argument for performDelete; an empty one marks the choice that deletes nothing.
    if (!isEntryInRecycleBin()) choices.push_back({"Move to Recycle Bin", true, true});
    choices.push_back({"Delete Permanently", true, false});
    choices.push_back({"Cancel", false, std::nullopt});
    return choices;
}

std::string EntryEditorModel::autoTypeInheritedSequence() const {
    std::optional<std::string> inherited;
    if (form_->mode().isCreate()) {
        inherited = session_.editing.inheritedAutoTypeSequenceForGroupID(form_->mode().id);
    } else {
        inherited = session_.editing.inheritedAutoTypeSequence(form_->mode().id);
    }
    // An inherited sequence wins over the guesses below. Those follow the filled fields: a
    // username alone gives username and Enter, a password alone gives password and Enter, and both
    // or neither give the full sequence. The text is not trimmed, so a single space counts as
    // filled.
    if (inherited) return *inherited;
    const bool hasUsername = !form_->username().empty();
    const bool hasPassword = !form_->password().empty();
    if (hasUsername && !hasPassword) return "{USERNAME}{ENTER}";
    if (!hasUsername && hasPassword) return "{PASSWORD}{ENTER}";
    return "{USERNAME}{TAB}{PASSWORD}{ENTER}";
}

std::vector<std::string> EntryEditorModel::usernameSuggestions() const {
    return session_.editing.usernameSuggestions(form_->username(), usernameSuggestionLimit);
}

// Reveal.

void EntryEditorModel::togglePasswordVisibility() {
    toggleReveal(isPasswordVisible_, "isPasswordVisible", passwordRevealReason);
}

void EntryEditorModel::toggleTOTPSecretVisibility() {
    toggleReveal(isTOTPSecretVisible_, "isTOTPSecretVisible", secretRevealReason);
}

void EntryEditorModel::toggleReveal(bool& visible, std::string_view property, std::string_view reason) {
    // Hiding comes before every other test, so it needs no confirmation and works even while a
    // reveal is being confirmed.
    if (visible) {
        set(visible, false, property);
        return;
    }
    // One flag serves both fields, so while the owner is being asked about one secret, a request
    // to show the other is dropped, not queued.
    if (isAuthenticatingReveal_) return;
    if (form_->mode().isCreate() && !form_->isSeededFromExistingEntry()) {
        set(visible, true, property);
        return;
    }
    // A stored secret is shown only to the proven owner; with nobody to ask it stays hidden.
    if (!confirmOwner_) return;
    set(isAuthenticatingReveal_, true, "isAuthenticatingReveal");
    std::weak_ptr<EntryEditorModel> weak = weak_from_this();
    // The reference must not be kept for the answer, since the model may be gone by then. A
    // pointer to member names the field and is applied only after the weak pointer has been
    // locked.
    bool EntryEditorModel::*member =
        &visible == &isPasswordVisible_ ? &EntryEditorModel::isPasswordVisible_ : &EntryEditorModel::isTOTPSecretVisible_;
    std::string name(property);
    // Remembered so that an answer arriving under a different lock cycle does not reveal anything,
    // even if the owner passed.
    const auto cycle = session_.editing.lockCycleID();
    confirmOwner_(std::string(reason), [weak, member, name, cycle](bool passed) {
        auto self = weak.lock();
        if (!self) return;
        if (passed && self->session_.editing.lockCycleID() == cycle) self->set((*self).*member, true, name);
        // Cleared after a refusal as well; otherwise neither field could be revealed again.
        self->set(self->isAuthenticatingReveal_, false, "isAuthenticatingReveal");
    });
}

// One-time-password section.

bool EntryEditorModel::hasTOTPSecret() const { return !unicode::trimmed(form_->totpSecret().view()).empty(); }

std::vector<std::int64_t> EntryEditorModel::totpDigitOptions() const {
    std::vector<std::int64_t> options =
        form_->keeOTPSource() ? std::vector<std::int64_t>{6, 8} : std::vector<std::int64_t>{6, 7, 8};
    // The current value is offered even when it is not a standard choice, so the picker can show
    // it. A KeeOTP entry with 7 digits gets 6, 7, 8, and an ordinary one with 10 gets 6, 7, 8, 10.
    options.push_back(form_->totpDigits());
    std::ranges::sort(options);
    // Removes neighbours only, so it depends on the sort above.
    options.erase(std::unique(options.begin(), options.end()), options.end());
    return options;
}

void EntryEditorModel::setTOTPPeriodText(std::string text) {
    set(totpPeriodText_, std::move(text), "totpPeriodText");
    // The text is stored before the form is told. When the new period comes back through
    // formChanged, the text already agrees with it and is not rewritten under the cursor.
    auto value = periodValue(totpPeriodText_);
    // Text that is unreadable, zero or negative stays in the field while the form keeps its last
    // good period; clearing the field after "45" leaves 45 in the form.
    if (value && *value > 0 && *value != form_->totpPeriod()) form_->setTOTPPeriod(*value);
}

void EntryEditorModel::commitTOTPPeriodText() {
    // Puts the form's period back in place of unusable text: with a period of 30, "0" or "abc"
    // becomes "30", while "+30" stays as typed.
    auto value = periodValue(totpPeriodText_);
    if (value && *value > 0) return;
    set(totpPeriodText_, std::to_string(form_->totpPeriod()), "totpPeriodText");
}

void EntryEditorModel::confirmRemoveTOTP() {
    // The period text is reset separately below, because formChanged rewrites it only when the
    // period itself moves. Left-over text such as "abc" would otherwise survive a removal that
    // keeps the period.
    form_->removeTOTP();
    set(isManualTOTPEntryActive_, false, "isManualTOTPEntryActive");
    set(totpPeriodText_, std::to_string(form_->totpPeriod()), "totpPeriodText");
}

std::optional<std::string> EntryEditorModel::applySetupLink(std::string_view text) {
    // A rejected link leaves the sheet open so the message can be shown there; only an accepted
    // one closes it.
    if (auto code = form_->applySetupLink(text)) return std::string(setupLinkErrorMessage(*code));
    setShowTOTPSetupLink(false);
    return std::nullopt;
}

// Tags and group.

std::string EntryEditorModel::selectedGroupName() const {
    if (!form_->mode().isCreate()) return {};
    const KPGroup* group = session_.editing.group(form_->mode().id);
    // A group the session cannot find gives an empty name.
    return group ? group->name : std::string();
}

std::vector<SessionEditing::MoveDestinationOption> EntryEditorModel::groupPickerOptions() const {
    std::optional<Uuid> parent;
    if (form_->mode().isCreate()) parent = form_->mode().id;
    return session_.editing.newEntryDestinations(parent);
}

void EntryEditorModel::selectGroup(const Uuid& groupID) {
    auto inherited = session_.editing.inheritedTagsForGroup(groupID);
    if (!form_->mode().isCreate()) return;
    // Mode and inherited tags are changed together, since both follow from the group. With the
    // mode alone, the form would keep showing the former group's tags.
    form_->setMode(EntryEditViewModel::Mode::create(groupID));
    form_->setInheritedTags({inherited.begin(), inherited.end()});
}

// Saving, deletion, cancel and the lock prompt.

bool EntryEditorModel::formMatchesApplied() const {
    // Without a successful apply nothing can match, so the first submit always builds an edit.
    if (!applied_) return false;
    std::optional<EntryAutoTypePayload> autoType;
    if (form_->autoType()) autoType = form_->autoType()->payload();
    return applied_->snapshot == form_->currentSnapshot() && applied_->autoType == autoType &&
           applied_->mode == form_->mode();
}

// An empty lockIntent is a plain save. With a value the session is locked afterwards, and the
// value says whether the lock was asked for by hand.
void EntryEditorModel::submit(std::optional<bool> lockIntent) {
    if (isSubmitting_ || completed_) return;
    const auto mode = form_->mode();
    // If the form is still what was applied last, its edit is already in the draft and only the
    // save is repeated. Applying it again would add a second edit for the same content.
    if (!formMatchesApplied()) {
        auto payload = form_->makeDraft();
        std::shared_ptr<const DatabaseDraft> before;
        try {
            if (!mode.isCreate()) {
                before = std::make_shared<const DatabaseDraft>(session_.editing.makeDraft());
                // The payload is copied here and moved only in the branch below, which still needs
                // it when the replacement is refused.
                if (replaceUnsavedEdit(EntryEdit::updateEntry(mode.id, payload), {}, mode.id)) {
                    // After a replacement the older draft remains the starting point. The one just
                    // taken already contains the version that failed to save.
                    before = applied_->before;
                } else {
                    session_.editing.applyEdit({EntryEdit::updateEntry(mode.id, std::move(payload))});
                }
            } else if (createdEntryID_) {
                // A retry after a failed save: the entry made the first time takes the form and
                // keeps its identifier, created afresh in the chosen group while it is unsaved.
                const Uuid id = *createdEntryID_;
                DatabaseDraft::Environment environment;
                // Gives the known id to the first request and random ids after that. The flag is
                // shared because copies of a std::function would otherwise each hand out the same
                // id once.
                environment.newID = [id, used = std::make_shared<bool>(false)] {
                    if (*used) return Uuid::random();
                    *used = true;
                    return id;
                };
                before = std::make_shared<const DatabaseDraft>(session_.editing.makeDraft());
                if (replaceUnsavedEdit(EntryEdit::createEntry(mode.id, payload), environment, id)) {
                    before = applied_->before;
                } else {
                    session_.editing.applyEdit({EntryEdit::updateEntry(id, std::move(payload))});
                    // The update keeps the entry where it is, so a group chosen since then needs a
                    // move; with the same group no extra edit is made.
                    if (session_.editing.parentGroupID(id) != std::optional(mode.id)) session_.editing.moveEntry(id, mode.id);
                }
            } else {
                before = std::make_shared<const DatabaseDraft>(session_.editing.makeDraft());
                // From here on a submit in create mode takes the retry branch above, so a second
                // attempt does not create a second entry.
                createdEntryID_ = session_.editing.saveEntryDraft(std::move(payload), mode.id);
            }
        } catch (const std::exception& error) {
            // The edit was not applied, so no save is started and the earlier record, if there is
            // one, stays valid for the next attempt.
            setError(std::string(error.what()));
            return;
        }
        // The previous record is destroyed here. Its draft was copied into before ahead of this
        // line and so survives.
        applied_ = std::make_unique<AppliedForm>();
        applied_->snapshot = form_->currentSnapshot();
        if (form_->autoType()) applied_->autoType = form_->autoType()->payload();
        applied_->mode = mode;
        applied_->before = std::move(before);
        // Read after the edit went in, so that its edit list ends with this editor's own.
        applied_->after = session_.editing.draft();
    }
    auto completion = mode.isCreate() && createdEntryID_ ? EntryEditCompletion::created(*createdEntryID_)
                                                         : EntryEditCompletion::saved();
    // An empty record counts as true here, unlike elsewhere, so the mark is withdrawn even if
    // nothing was recorded. Should the save fail and the form change again,
    // updateUnsavedRegistration can set it anew.
    if (registeredUnsaved_.value_or(true)) session_.locking.setEditorUnsaved(false, editorID_);
    registeredUnsaved_ = false;
    setSubmitting(true);
    std::weak_ptr<EntryEditorModel> weak = weak_from_this();
    runOwnSave([weak, completion, lockIntent](std::exception_ptr error) {
        auto self = weak.lock();
        if (!self) return;
        self->setSubmitting(false);
        // Without a lock to follow, a failed save keeps the editor open with its message, and only
        // success completes it.
        if (!lockIntent) {
            if (error) {
                self->setError(errorText(error));
            } else {
                self->deliverCompletion(completion);
            }
            return;
        }
        // The completion may end this editor; the session stays for the lock.
        const auto alive = self->sessionAlive_;
        const EditorSession session = self->session_;
        // On the way to a lock the editor ends even after a failed save, so the error goes to the
        // session, which outlasts it.
        if (error) session.editing.setSaveError(DatabaseSaveError::from(error));
        self->deliverCompletion(completion);
        // The answered request is cleared before the new one is made, so the lock does not start
        // with the old prompt still pending.
        session.locking.setPendingLockRequest(std::nullopt);
        session.locking.requestLock(*lockIntent);
    });
}

void EntryEditorModel::runOwnSave(std::function<void(std::exception_ptr)> done) {
    // Checked again on each round: if another save has begun by the time the posted task runs,
    // this one waits once more.
    if (!session_.editing.isSaving()) {
        session_.editing.save(std::move(done));
        return;
    }
    // The save under way may have begun before this edit; its end is not this edit's outcome.
    std::weak_ptr<EntryEditorModel> weak = weak_from_this();
    saveWaitSubscription_ = session_.editing.registrar().observe([weak, done](std::string_view property) {
        if (property != "isSaving") return;
        auto self = weak.lock();
        if (!self || self->session_.editing.isSaving()) return;
        // Posted instead of called, so the new save does not start in the middle of the
        // notification that reports the end of the old one.
        self->session_.editing.runtime().mainQueue.post([weak, done] {
            if (auto self = weak.lock()) self->runOwnSave(done);
        });
        // Comes last because cancelling may release this callback with its captures; the posted
        // task has copies of its own.
        self->saveWaitSubscription_.cancel();
    });
}

void EntryEditorModel::performDelete(bool sendToRecycleBin) {
    if (form_->mode().isCreate() || isSubmitting_ || completed_) return;
    try {
        // Works on the stored entry and ignores the form, whose unsaved changes are not applied
        // first.
        session_.editing.deleteEntry(form_->mode().id, sendToRecycleBin);
    } catch (const std::exception& error) {
        setError(std::string(error.what()));
        return;
    }
    setSubmitting(true);
    std::weak_ptr<EntryEditorModel> weak = weak_from_this();
    runOwnSave([weak](std::exception_ptr error) {
        auto self = weak.lock();
        if (!self) return;
        self->setSubmitting(false);
        if (error) {
            self->setError(errorText(error));
        } else {
            self->deliverCompletion(EntryEditCompletion::deleted());
        }
    });
}

void EntryEditorModel::cancel() {
    // Cancel is disabled while a save runs; Escape must not slip past that.
    if (isFormDisabled() || completed_) return;
    // An unchanged form closes at once; otherwise the decision waits for the discard dialog.
    if (!form_->hasUnsavedChanges()) {
        complete(EntryEditCompletion::cancelled());
        return;
    }
    setShowDiscardConfirmation(true);
}

void EntryEditorModel::discardChanges() {
    setShowDiscardConfirmation(false);
    // A save under way may be writing the applied edit: it cannot be taken back from under it.
    if (completed_ || (applied_ && session_.editing.isSaving())) return;
    // Done before completing, so the opener's handler finds the draft without this form's edit
    // wherever it could be taken out.
    takeBackAppliedEdit();
    complete(EntryEditCompletion::cancelled());
}

// Empty means no prompt. A value of false is still a prompt, for a lock not asked for by hand, so
// callers must test for presence and not for truth.
std::optional<bool> EntryEditorModel::lockPromptIntent() const {
    if (completed_) return std::nullopt;
    const auto& request = session_.locking.pendingLockRequest();
    if (!request || request->reason != SessionEditing::PendingLockRequest::Reason::openEditor) return std::nullopt;
    if (!form_->hasUnsavedChanges()) return std::nullopt;
    return request->manuallyTriggered;
}

bool EntryEditorModel::showsLockPrompt() const {
    // The prompt is hidden while a save or an owner check runs, but the intent stays, so it can
    // return if neither leads to a lock.
    return lockPromptIntent().has_value() && !isSubmitting_ && !session_.locking.isConfirmingOwner();
}

void EntryEditorModel::saveAndLock() {
    if (auto intent = lockPromptIntent()) submit(intent);
}

void EntryEditorModel::discardAndLock() {
    auto intent = lockPromptIntent();
    if (!intent || (applied_ && session_.editing.isSaving())) return;
    takeBackAppliedEdit();
    // Has to precede requestLock, which would otherwise still find this editor marked as unsaved.
    session_.locking.setEditorUnsaved(false, editorID_);
    registeredUnsaved_ = false;
    // The handler called by complete may release this model, so the session and the pointer that
    // keeps it alive are copied to locals for the two calls after it.
    const auto alive = sessionAlive_;
    const EditorSession session = session_;
    complete(EntryEditCompletion::cancelled());
    session.locking.setPendingLockRequest(std::nullopt);
    session.locking.requestLock(*intent);
}

void EntryEditorModel::keepEditingAfterLockPrompt() { session_.locking.keepEditing(); }

namespace {
using Role = AlertButton::Role;

// Alert buttons can outlive the editor; pressing one then does nothing.
template <class F>
std::function<void()> weakly(const std::weak_ptr<EntryEditorModel>& weak, F action) {
    return [weak, action] {
        if (auto self = weak.lock()) action(*self);
    };
}
}  // namespace

Alert EntryEditorModel::deleteConfirmationAlert() {
    std::weak_ptr<EntryEditorModel> weak = weak_from_this();
    // The message and the choices are worked out when the alert is built, from the same recycle
    // bin test, so they agree with each other.
    Alert alert{"entry-edit.delete-confirmation", "Delete Entry", deleteMessage(), {}, weakly(weak, [](EntryEditorModel& m) {
                    m.setShowDeleteConfirmation(false);
                })};
    for (const auto& choice : deleteChoices()) {
        auto send = choice.sendToRecycleBin;
        // Tests whether a value is present, not what it is: permanent deletion carries false and
        // still gets the destructive role and an action.
        alert.buttons.push_back({choice.title, send ? Role::destructive : Role::cancel, false,
                                 send ? weakly(weak, [send](EntryEditorModel& m) { m.performDelete(*send); })
                                      : std::function<void()>()});
    }
    return alert;
}

Alert EntryEditorModel::removeTOTPAlert() {
    std::weak_ptr<EntryEditorModel> weak = weak_from_this();
    return {"entry-edit.totp.remove-confirmation",
            "Remove Verification Code",
            "The verification code will no longer be generated for this entry.",
            {{"Remove", Role::destructive, false, weakly(weak, [](EntryEditorModel& m) { m.confirmRemoveTOTP(); })},
             {"Cancel", Role::cancel, false, {}}},
            weakly(weak, [](EntryEditorModel& m) { m.setShowRemoveTOTPConfirmation(false); })};
}

Alert EntryEditorModel::discardAlert() {
    std::weak_ptr<EntryEditorModel> weak = weak_from_this();
    return {"entry-edit.discard",
            std::string(discardTitle),
            std::string(discardMessage),
            {{"Discard Changes", Role::destructive, false, weakly(weak, [](EntryEditorModel& m) { m.discardChanges(); })},
             {"Keep Editing", Role::cancel, false, {}}},
            weakly(weak, [](EntryEditorModel& m) { m.setShowDiscardConfirmation(false); })};
}

// The last member is empty, unlike in the other alerts: there is no flag to clear on closing,
// since the prompt follows lockPromptIntent and ends through its buttons.
Alert EntryEditorModel::lockPromptAlert() {
    std::weak_ptr<EntryEditorModel> weak = weak_from_this();
    return {"entry-edit.lock-prompt",
            std::string(lockPromptTitle),
            std::string(lockPromptMessage),
            {{"Save and Lock", Role::normal, true, weakly(weak, [](EntryEditorModel& m) { m.saveAndLock(); })},
             {"Discard and Lock", Role::destructive, false, weakly(weak, [](EntryEditorModel& m) { m.discardAndLock(); })},
             {"Keep Editing", Role::cancel, false,
              weakly(weak, [](EntryEditorModel& m) { m.keepEditingAfterLockPrompt(); })}},
            {}};
}

Alert EntryEditorModel::errorAlert() {
    std::weak_ptr<EntryEditorModel> weak = weak_from_this();
    return {"entry-edit.error",
            std::string(errorTitle),
            editingErrorMessage_.value_or(std::string()),
            {{"OK", Role::cancel, true, {}}},
            weakly(weak, [](EntryEditorModel& m) { m.dismissError(); })};
}

bool EntryEditorModel::canReleaseHeldCompletion() const {
    // A conflict or an unread merge result keeps the editor waiting, and so do edits still pending
    // in the draft, because the entry has not fully reached the file until they are gone.
    if (session_.editing.saveConflict() || session_.editing.mergeSummaryMessage() || session_.editing.mergeFailure()) return false;
    const auto& draft = session_.editing.draft();
    return !draft || draft->pendingEdits().empty();
}

void EntryEditorModel::deliverCompletion(EntryEditCompletion completion) {
    // While a conflict is open the save is not settled, so the completion is parked and
    // sessionChanged delivers it later.
    if (session_.editing.saveConflict()) {
        heldCompletion_ = completion;
        registrar_.notify("heldCompletion");
        return;
    }
    heldCompletion_.reset();
    complete(completion);
}

void EntryEditorModel::complete(EntryEditCompletion completion) {
    if (completed_) return;
    // Set before any outside call, so a handler that leads back here cannot complete the editor
    // twice.
    completed_ = true;
    if (registeredUnsaved_.value_or(false)) session_.locking.setEditorUnsaved(false, editorID_);
    registeredUnsaved_ = false;
    // The opener usually lets go of this model from inside the handler.
    auto self = shared_from_this();
    // The copy keeps the handler alive for the whole call, even if the opener's code replaces or
    // clears the stored one.
    auto handler = onComplete_;
    if (handler) handler(completion);
    registrar_.notify("completed");
}

}  // namespace tessaly::ui
