/*
 * Turns one session's state into what an unlock screen shows, and turns the user's actions into
 * calls on that session. Session changes arrive in sessionChanged(), which updates the remembered
 * state, the form and the inline Touch ID session before it notifies "session"; content(),
 * header() and card() then compute their answers from the current state. Entered keys go out
 * through unlockWithEnteredKey(), biometric attempts through startBiometricUnlock(), and the
 * outcome is read back from the state. File reads run on the worker pool and return through the
 * main queue, where the model's fields are changed. An object must come from make(), because the
 * constructor alone does not subscribe to the session.
 */
#include "Tessaly/ui/unlock/UnlockScreenModel.hpp"

#include "Tessaly/model/Clipboard.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/ui/common/DatabaseRemoval.hpp"
#include "Tessaly/ui/databaselist/DocumentPickerService.hpp"

namespace tessaly {

using Kind = SessionUnlocking::State::Kind;

// The queue, pool and scheduler are kept as bare pointers, so they must outlive every model built
// from this environment. The biometric functions and feedbackURL keep their defaults, and openURL
// stays empty until the caller sets it.
UnlockScreenModel::Environment UnlockScreenModel::Environment::standard(MainQueue& mainQueue, WorkerPool& workers,
                                                                       Scheduler& scheduler) {
    Environment environment;
    environment.mainQueue = &mainQueue;
    environment.workers = &workers;
    environment.scheduler = &scheduler;
    environment.readFile = [](const std::filesystem::path& url) { return CoordinatedFileReader::read(url); };
    environment.isDatabaseFile = DocumentPickerService::isDatabaseFile;
    environment.copy = [](std::string_view text) { Clipboard::copy(text); };
    environment.inlineTouchID.mainQueue = &mainQueue;
    environment.inlineTouchID.workers = &workers;
    return environment;
}

std::shared_ptr<UnlockScreenModel> UnlockScreenModel::make(std::shared_ptr<SessionUnlocking> session,
                                                           bool showsChooseDifferentFileAction,
                                                           std::function<void()> onBackToDatabaseList,
                                                           Environment environment) {
    auto model = std::shared_ptr<UnlockScreenModel>(new UnlockScreenModel(
        std::move(session), showsChooseDifferentFileAction, std::move(onBackToDatabaseList), std::move(environment)));
    std::weak_ptr<UnlockScreenModel> weak = model;
    // The subscription is stored in the model itself, so a strong capture would make the model
    // keep itself alive. It is set up here because no weak pointer to the object exists while its
    // constructor runs.
    model->sessionSubscription_ = model->session_->registrar().observe([weak](std::string_view property) {
        if (auto self = weak.lock()) self->sessionChanged(property);
    });
    return model;
}

UnlockScreenModel::UnlockScreenModel(std::shared_ptr<SessionUnlocking> session, bool showsChooseDifferentFileAction,
                                     std::function<void()> onBack, Environment environment)
    : session_(std::move(session)),
      showsChooseDifferentFileAction_(showsChooseDifferentFileAction),
      onBack_(std::move(onBack)),
      environment_(std::move(environment)) {
    // The inline session gets the same stored-key test as the rest of the screen, so a replacement
    // in the outer environment reaches both. Whatever inlineTouchID carried for that test is
    // overwritten.
    auto inlineEnvironment = environment_.inlineTouchID;
    inlineEnvironment.hasStoredBiometricKey = environment_.hasStoredBiometricKey;
    inlineTouchID_ = InlineTouchIDSession::make(std::move(inlineEnvironment));
    // The starting state is recorded as already seen. If the session is in error from the start,
    // the first "state" notification is therefore not taken for a new failure.
    observedErrorCode_ = currentErrorCode();
    observedState_ = session_->state().kind;
}

UnlockScreenModel::~UnlockScreenModel() { inlineTouchID_->stop(); }

// An empty string stands for "no failure", which lets sessionChanged() detect with one comparison
// that a failure appeared, changed or went away.
std::string UnlockScreenModel::currentErrorCode() const {
    const auto& state = session_->state();
    return state.kind == Kind::error && state.failure ? state.failure->errorCode : std::string();
}

// Changes of the database reference or of the removal option only need a redraw and are passed on
// as "session". Only "state" goes through the steps below, and other properties are ignored.
void UnlockScreenModel::sessionChanged(std::string_view property) {
    if (property != "state") {
        if (property == "databaseReference" || property == "canRemoveMissingDocumentsFile") registrar.notify("session");
        return;
    }
    auto kind = session_->state().kind;
    // The "copied" mark belongs to one failure. A retry that fails with the same code still resets
    // it, because the code is empty while unlocking: X, then empty, then X again makes two
    // changes.
    if (auto code = currentErrorCode(); code != observedErrorCode_) {
        observedErrorCode_ = code;
        setIfChanged(copiedErrorDetails_, false, registrar, "copiedErrorDetails");
    }
    if (kind != observedState_) {
        // This must be worked out before observedState_ is overwritten. Unlocking to error or to
        // locked counts as an ended attempt and clears the form; unlocking to unlocked does not,
        // and locked to unlocking is only the beginning of one.
        bool attemptEnded = observedState_ == Kind::unlocking && kind != Kind::unlocked;
        observedState_ = kind;
        if (attemptEnded) startAfresh();
        if (kind == Kind::locked) inlineTouchID_->start(session_);
        else inlineTouchID_->stop();
        // After startAfresh() the flag is already false, so this block handles a successful
        // unlock, or a change that never passed through the unlocking state. An unlock that did
        // not begin with the entered key leaves the flag false and the password untouched here.
        if (awaitingUnlock_ && kind != Kind::unlocking) {
            awaitingUnlock_ = false;
            // The typed password is dropped only once it opened the database.
            if (kind == Kind::unlocked) setPassword(SecureString());
        }
    }
    // Sent last, so that observers reading the model find the form and the flags already settled.
    registrar.notify("session");
}

void UnlockScreenModel::startAfresh() {
    // The screen after a failed attempt starts as a new one: nothing typed, the remembered
    // key file read again.
    awaitingUnlock_ = false;
    setPassword(SecureString());
    // The key file has to be cleared before the reload below, since loadRememberedKeyFile()
    // returns at once while one is set.
    setKeyFile(std::nullopt, std::nullopt);
    setIfChanged(isPasswordVisible_, false, registrar, "isPasswordVisible");
    setSelectionAlert(std::nullopt);
    // With the screen gone nothing is loaded; appear() does it when the screen comes back.
    if (appeared_) loadRememberedKeyFile();
}

// Setting the same text again is silent, so clearing an already empty password causes no redraw.
void UnlockScreenModel::setPassword(SecureString password) {
    if (password.view() == password_.view()) return;
    password_ = std::move(password);
    registrar.notify("password");
}

void UnlockScreenModel::setKeyFile(std::optional<SecureBytes> data, std::optional<std::string> name) {
    // Compared before the moves below replace the old values. The same bytes under another name
    // still count as a change, because the header shows the name.
    bool changed = data.has_value() != keyFileData_.has_value() || name != keyFileName_ ||
                   (data && keyFileData_ && !(*data == *keyFileData_));
    keyFileData_ = std::move(data);
    keyFileName_ = std::move(name);
    if (changed) registrar.notify("keyFile");
}

void UnlockScreenModel::setSelectionAlert(std::optional<SelectionAlert> alert) {
    setIfChanged(selectionAlert_, std::move(alert), registrar, "selectionAlert");
}

void UnlockScreenModel::setSealed(bool sealed) { setIfChanged(isSealed_, sealed, registrar, "isSealed"); }

// A counter rather than a flag: two requests in a row give two different values, so the second one
// is noticed without anybody resetting the first.
void UnlockScreenModel::requestPasswordFocus() {
    ++passwordFocusRequest_;
    registrar.notify("passwordFocusRequest");
}

bool UnlockScreenModel::hasStoredBiometricKey() const { return environment_.hasStoredBiometricKey(*session_); }
bool UnlockScreenModel::isUnlocking() const { return session_->state().kind == Kind::unlocking; }

UnlockScreenModel::Content UnlockScreenModel::content() const {
    const auto& state = session_->state();
    if (state.kind == Kind::error && state.failure) {
        const auto& failure = *state.failure;
        // The form stays beside the card when another password or key file could help. rfind with
        // position 0 matches only at the start, so a code "key_file.x" qualifies and "x.key_file."
        // does not. An error state without failure details falls through to the file check below.
        bool withForm = failure.category == DatabaseOpenFailure::Category::authentication ||
                        failure.errorCode.rfind("key_file.", 0) == 0;
        return withForm ? Content::cardAndForm : Content::card;
    }
    return session_->hasFileLocation() ? Content::form : Content::unavailable;
}

UnlockScreenModel::Header UnlockScreenModel::header() const {
    const auto& reference = session_->databaseReference();
    Header header;
    header.displayName = reference.displayName();
    // The file name says something only beside a nickname of the user's own; a bare display
    // name is the file name without its extension.
    if (reference.nickname) {
        auto nickname = std::string(unicode::trimmed(*reference.nickname));
        // For the file vault.kdbx, the nickname "Work" adds the file name line, while a nickname
        // of blanks or "vault.kdbx" itself does not.
        if (!nickname.empty() && nickname != reference.filename) header.filenameLine = reference.filename;
    }
    header.keyFileName = keyFileName_;
    if (hasStoredBiometricKey()) header.biometricBadge = environment_.biometryKind();
    return header;
}

// Gives a card only for an error state that carries its failure, the same condition under which
// content() asks for one.
std::optional<UnlockScreenModel::Card> UnlockScreenModel::card() const {
    const auto& state = session_->state();
    if (state.kind != Kind::error || !state.failure) return std::nullopt;
    const auto& failure = *state.failure;
    Card card;
    card.isAuthentication = failure.category == DatabaseOpenFailure::Category::authentication;
    card.title = failure.title;
    card.summary = failure.summary;
    card.errorCode = failure.errorCode;
    card.technicalDetails = failure.technicalDetails;
    card.showsRelink = session_->canRelinkDatabaseFile();
    // An authentication failure gets no way back to the list on its card, even when the screen was
    // built to show that action.
    if (!card.isAuthentication && showsChooseDifferentFileAction_)
        card.backToListTitle = failure.canChooseDifferentFile ? "Choose Different File" : "Back to Database List";
    card.showsRemove = session_->canRemoveMissingDocumentsFile();
    card.showsFeedback = environment_.feedbackURL && environment_.feedbackURL(failure).has_value();
    return card;
}

// A key file alone is enough, and so is a password alone. While an attempt runs the answer is no,
// which matches the guard in unlockWithEnteredKey().
bool UnlockScreenModel::canUnlock() const { return (!password_.empty() || keyFileData_) && !isUnlocking(); }

std::optional<std::string> UnlockScreenModel::biometricButtonTitle() const {
    // Where the inline Touch ID view is in use it takes the place of the ordinary button, so there
    // is no title.
    if (!hasStoredBiometricKey() || inlineTouchID_->usesInlineView()) return std::nullopt;
    switch (environment_.biometryKind()) {
        case BiometryKind::none: return "Biometrics unavailable";
        case BiometryKind::faceID: return "Unlock with Face ID";
        case BiometryKind::touchID: return "Unlock with Touch ID";
    }
    return std::nullopt;
}

std::string UnlockScreenModel::removeConfirmationMessage() const {
    return databaseRemovalMessage(session_->databaseReference().displayName());
}

void UnlockScreenModel::appear() {
    if (session_->didManuallyLock()) {
        // After a manual lock the screen shows unsealed first and becomes sealed sealDelaySeconds
        // (0.15 s) later. In other cases isSealed_ keeps its initial true. The timer is held in
        // sealTimer_ so that disappear() can cancel it.
        setSealed(false);
        std::weak_ptr<UnlockScreenModel> weak = weak_from_this();
        if (environment_.scheduler) {
            sealTimer_ = environment_.scheduler->schedule(sealDelaySeconds, [weak] {
                if (auto self = weak.lock()) self->setSealed(true);
            });
        }
    }
    inlineTouchID_->start(session_);
    appeared_ = true;
    loadRememberedKeyFile();
}

// The key file is checked twice, here to avoid a needless load and again in the callback, because
// the user may pick one while the load is running.
void UnlockScreenModel::loadRememberedKeyFile() {
    if (keyFileData_) return;
    std::weak_ptr<UnlockScreenModel> weak = weak_from_this();
    session_->loadRememberedKeyFile([weak](std::optional<SessionUnlocking::RememberedKeyFile> remembered) {
        auto self = weak.lock();
        // The screen went, or the user chose a key file meanwhile: that choice stands.
        if (!self || !remembered || self->keyFileData_) return;
        self->setKeyFile(std::move(remembered->data), std::move(remembered->name));
    });
}

// Clearing appeared_ also keeps a failure that arrives later from reloading the remembered key
// file in startAfresh().
void UnlockScreenModel::disappear() {
    appeared_ = false;
    inlineTouchID_->stop();
    sealTimer_.cancel();
}

void UnlockScreenModel::applicationActiveChanged(bool active) {
    if (active) inlineTouchID_->start(session_);
    else inlineTouchID_->stop();
}

void UnlockScreenModel::submitPassword() {
    // Submitting an empty password means "use biometrics" when a key is stored, even if a key file
    // is chosen. The inline view is started again if it is in use, otherwise the ordinary
    // biometric unlock begins.
    if (password_.empty() && hasStoredBiometricKey()) {
        if (inlineTouchID_->usesInlineView()) inlineTouchID_->start(session_);
        else startBiometricUnlock();
        return;
    }
    unlockWithEnteredKey();
}

void UnlockScreenModel::escape() {
    if (isUnlocking()) return;
    if (onBack_) onBack_();
}

void UnlockScreenModel::unlockWithEnteredKey() {
    if (password_.empty() && !keyFileData_) return;
    if (isUnlocking()) return;
    // Set before the call, so that a state change reported from within unlock() already finds it.
    awaitingUnlock_ = true;
    // No password is passed as nullopt and not as an empty string, which keeps "key file only"
    // distinct from "key file with an empty password". The typed password is copied, so the form
    // still holds it until sessionChanged() sees the result.
    std::optional<SecureString> password;
    if (!password_.empty()) password = password_;
    session_->unlock(std::move(password), keyFileData_);
}

void UnlockScreenModel::startBiometricUnlock() {
    std::weak_ptr<UnlockScreenModel> weak = weak_from_this();
    session_->unlockWithBiometrics([weak](BiometricUnlockOutcome outcome) {
        auto self = weak.lock();
        if (!self) return;
        // These three outcomes mean the user is expected to type instead. For the others nothing
        // is done here, and the screen follows the session's state.
        if (outcome == BiometricUnlockOutcome::interactionNotAllowed ||
            outcome == BiometricUnlockOutcome::fallbackRequested || outcome == BiometricUnlockOutcome::cancelled)
            self->requestPasswordFocus();
    });
}

void UnlockScreenModel::togglePasswordVisibility() {
    isPasswordVisible_ = !isPasswordVisible_;
    registrar.notify("isPasswordVisible");
    requestPasswordFocus();
}

// Clears only this form's choice. The remembered key file may be filled in again after a failed
// attempt or when the screen next appears.
void UnlockScreenModel::clearKeyFile() { setKeyFile(std::nullopt, std::nullopt); }

void UnlockScreenModel::presentFilePicker(FilePickerTarget target) {
    setSelectionAlert(std::nullopt);
    filePickerTarget_ = target;
    // Notified without a comparison, so that asking for the same target twice still reaches the
    // observers.
    registrar.notify("filePicker");
}

void UnlockScreenModel::dismissSelectionAlert() { setSelectionAlert(std::nullopt); }

void UnlockScreenModel::filePickerFinished(PickedFile picked) {
    // The target is taken and cleared first, so a second result for the same request ends at the
    // check below. An error from the panel takes precedence over a path.
    auto target = std::exchange(filePickerTarget_, std::nullopt);
    registrar.notify("filePicker");
    if (!target) return;
    if (picked.error) {
        setSelectionAlert(SelectionAlert{std::string(SelectionAlert::couldntOpenTitle), *picked.error});
        return;
    }
    if (!picked.url) return;  // cancelled: nothing to say
    if (*target == FilePickerTarget::keyFile) pickKeyFile(*picked.url);
    else pickDatabaseFile(*picked.url);
}

void UnlockScreenModel::pickKeyFile(const std::filesystem::path& url) {
    std::weak_ptr<UnlockScreenModel> weak = weak_from_this();
    // The function and the queue pointer are copied out so that the worker never touches the
    // model, which may be gone before the read ends.
    auto read = environment_.readFile;
    MainQueue* mainQueue = environment_.mainQueue;
    environment_.workers->submit([weak, read, url, mainQueue] {
        // Shared storage lets the closure posted below be copied without copying the key bytes. It
        // stays empty when the read throws, and that is how the failure reaches the main queue.
        auto bytes = std::make_shared<std::optional<SecureBytes>>();
        try {
            auto data = read(url);
            *bytes = SecureBytes(data.begin(), data.end());
            std::fill(data.begin(), data.end(), 0);
        } catch (...) {
        }
        mainQueue->post([weak, bytes, name = url.filename().string()] {
            auto self = weak.lock();
            if (!self) return;
            // An unreadable key file is dropped without a word: no key file is chosen.
            if (*bytes) self->setKeyFile(std::move(**bytes), name);
            else self->setKeyFile(std::nullopt, std::nullopt);
        });
    });
}

void UnlockScreenModel::pickDatabaseFile(const std::filesystem::path& url) {
    std::weak_ptr<UnlockScreenModel> weak = weak_from_this();
    auto isDatabaseFile = environment_.isDatabaseFile;
    MainQueue* mainQueue = environment_.mainQueue;
    environment_.workers->submit([weak, isDatabaseFile, url, mainQueue] {
        bool isDatabase = isDatabaseFile(url);
        // Relinking and alerts belong to the session and the model, so they wait for the main
        // queue. A file that fails the test gets its own title and message, while an exception
        // from relinking is shown with its own text.
        mainQueue->post([weak, url, isDatabase] {
            auto self = weak.lock();
            if (!self) return;
            if (!isDatabase) {
                self->setSelectionAlert(SelectionAlert{std::string(invalidFileTitle), std::string(invalidFileMessage)});
                return;
            }
            try {
                self->session_->relinkDatabaseFile(url);
            } catch (const std::exception& error) {
                self->setSelectionAlert(SelectionAlert{std::string(SelectionAlert::couldntOpenTitle), error.what()});
            }
        });
    });
}

// Unlike submitPassword(), a chosen key file counts here as an entered key and goes before
// biometrics. With nothing entered and no stored key, the password field is asked to take focus.
void UnlockScreenModel::retryUnlock() {
    if (password_.empty() && !keyFileData_) {
        if (hasStoredBiometricKey()) startBiometricUnlock();
        else requestPasswordFocus();
        return;
    }
    unlockWithEnteredKey();
}

void UnlockScreenModel::copyErrorDetails() {
    const auto& state = session_->state();
    if (state.kind != Kind::error || !state.failure) return;
    if (environment_.copy) environment_.copy(state.failure->reportText());
    // The mark stays until sessionChanged() sees a different error code.
    setIfChanged(copiedErrorDetails_, true, registrar, "copiedErrorDetails");
}

void UnlockScreenModel::sendFeedback() {
    const auto& state = session_->state();
    if (state.kind != Kind::error || !state.failure) return;
    if (auto url = environment_.feedbackURL(*state.failure); url && environment_.openURL) environment_.openURL(*url);
}

void UnlockScreenModel::requestRemoveMissing() {
    setIfChanged(showRemoveMissingConfirmation_, true, registrar, "showRemoveMissingConfirmation");
}

// The confirmation is withdrawn before the removal is tried, so a failure alert does not compete
// with it. Only a removal that did not throw leaves the screen; after an exception the user stays
// here with the message.
void UnlockScreenModel::finishRemoveMissing(bool remove) {
    setIfChanged(showRemoveMissingConfirmation_, false, registrar, "showRemoveMissingConfirmation");
    if (!remove) return;
    try {
        session_->removeMissingDatabase();
    } catch (const std::exception& error) {
        setSelectionAlert(SelectionAlert{std::string(SelectionAlert::couldntRemoveTitle), error.what()});
        return;
    }
    if (onBack_) onBack_();
}

}  // namespace tessaly
