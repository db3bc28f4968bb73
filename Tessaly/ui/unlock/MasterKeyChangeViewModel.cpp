/*
 * Holds the form for a new master key and carries out one change at a time. confirmChange()
 * validates, asks the device owner if that is possible, then calls performChange(), which settles
 * the key file according to keyFileChange_ and passes everything to environment_.changeOperation.
 * Asynchronous steps hold the model weakly, so an outcome that arrives after it is gone is
 * dropped. isCancelled_ is looked at before the rekey starts, not after, and isWorking_ and
 * isAuthenticating_ keep a second run out.
 */
#include "Tessaly/ui/unlock/MasterKeyChangeViewModel.hpp"

#include <algorithm>

#include "Tessaly/model/PasswordStrengthEstimate.hpp"
#include "Tessaly/session/RekeyError.hpp"
#include "Tessaly/storage/Bookmark.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"

namespace tessaly {

std::shared_ptr<MasterKeyChangeViewModel> MasterKeyChangeViewModel::make(Snapshot snapshot, Environment environment) {
    return std::shared_ptr<MasterKeyChangeViewModel>(
        new MasterKeyChangeViewModel(std::move(snapshot), std::move(environment)));
}

std::shared_ptr<MasterKeyChangeViewModel> MasterKeyChangeViewModel::forSession(
    const std::shared_ptr<SessionUnlocking>& session, Environment environment) {
    const auto& reference = session->databaseReference();
    Snapshot snapshot{reference.keyFileFilename, reference.keyFileBookmarkData, session->sessionKeyFileData()};
    // The callbacks hold the session weakly, so an open form does not keep it alive.
    std::weak_ptr<SessionUnlocking> weak = session;
    // A reader or bookmark maker supplied by the caller is kept; the two session callbacks below
    // replace whatever was there.
    if (!environment.readFile)
        environment.readFile = [](const std::filesystem::path& url) { return CoordinatedFileReader::read(url); };
    if (!environment.createBookmark)
        environment.createBookmark = [](const std::filesystem::path& url) { return storage::Bookmark::create(url); };
    environment.loadCurrentKeyFile = [weak](std::function<void(std::optional<LoadedKeyFile>)> completion) {
        auto session = weak.lock();
        if (!session) return completion(std::nullopt);
        session->loadRememberedKeyFile([completion](std::optional<SessionUnlocking::RememberedKeyFile> file) {
            if (!file) return completion(std::nullopt);
            completion(LoadedKeyFile{std::move(file->data), std::move(file->name)});
        });
    };
    environment.changeOperation = [weak](std::optional<SecureString> password, std::optional<SecureBytes> keyFileData,
                                         std::optional<Bytes> bookmark, std::optional<std::string> filename,
                                         std::function<void(std::exception_ptr)> completion) {
        auto session = weak.lock();
        if (!session) return completion(std::make_exception_ptr(RekeyError(RekeyErrorCode::sessionUnavailable)));
        session->rekey(std::move(password), std::move(keyFileData), std::move(bookmark), std::move(filename),
                       std::move(completion));
    };
    return make(std::move(snapshot), std::move(environment));
}

MasterKeyChangeViewModel::MasterKeyChangeViewModel(Snapshot snapshot, Environment environment)
    : environment_(std::move(environment)), snapshot_(std::move(snapshot)) {}

void MasterKeyChangeViewModel::setValidationError(std::optional<std::string> value) {
    setIfChanged(validationError_, std::move(value), registrar, "validationError");
}
void MasterKeyChangeViewModel::setChangeError(std::optional<std::string> value) {
    setIfChanged(changeError_, std::move(value), registrar, "changeError");
}
void MasterKeyChangeViewModel::setWorking(bool value) { setIfChanged(isWorking_, value, registrar, "isWorking"); }
void MasterKeyChangeViewModel::setAuthenticating(bool value) {
    setIfChanged(isAuthenticating_, value, registrar, "isAuthenticating");
}

void MasterKeyChangeViewModel::setNewPassword(SecureString value) {
    // Setting the same text again returns early, so a banner from a failed attempt survives until
    // the text really changes.
    if (value.view() == newPassword_.view()) return;
    newPassword_ = std::move(value);
    registrar.notify("newPassword");
    setValidationError(std::nullopt);
    setChangeError(std::nullopt);
}

void MasterKeyChangeViewModel::setConfirmPassword(SecureString value) {
    if (value.view() == confirmPassword_.view()) return;
    confirmPassword_ = std::move(value);
    registrar.notify("confirmPassword");
    setValidationError(std::nullopt);
    setChangeError(std::nullopt);
}

// One of the three is enough. Session bytes alone mean a key file was used at unlock without a
// remembered name or bookmark.
bool MasterKeyChangeViewModel::hasCurrentKeyFile() const {
    return snapshot_.currentKeyFileBookmarkData || snapshot_.currentKeyFileFilename || snapshot_.sessionKeyFileData;
}

bool MasterKeyChangeViewModel::hasEffectiveKeyFile() const {
    switch (keyFileChange_) {
        case KeyFileChange::keepCurrent: return hasCurrentKeyFile();
        // A replacement counts only while its bytes are held; a name or bookmark without them does
        // not.
        case KeyFileChange::replace: return pickedKeyFileData_.has_value();
        case KeyFileChange::remove: return false;
    }
    return false;
}

std::string MasterKeyChangeViewModel::keyFileDisplayName() const {
    switch (keyFileChange_) {
        case KeyFileChange::keepCurrent:
            if (snapshot_.currentKeyFileFilename) return *snapshot_.currentKeyFileFilename;
            if (snapshot_.sessionKeyFileData) return "Key file used at unlock";
            return "None";
        case KeyFileChange::replace: return pickedKeyFileFilename_.value_or("None");
        case KeyFileChange::remove: return "None";
    }
    return "None";
}

// Advice only: validate() does not look at strength, so a weak password can still be saved.
// Without an estimate there is no note.
std::optional<std::string> MasterKeyChangeViewModel::weakPasswordNote() const {
    auto estimate = PasswordStrengthEstimate::estimate(newPassword_.view());
    if (!estimate) return std::nullopt;
    using Level = PasswordStrengthEstimate::Level;
    if (estimate->level == Level::veryWeak || estimate->level == Level::weak) return std::string(weakPasswordText);
    return std::nullopt;
}

std::string MasterKeyChangeViewModel::keyFileFooter() const {
    return hasEffectiveKeyFile()
               ? "The database requires this key file after the change. Clear it to unlock with the master password only."
               : "No key file will be required after the change. The master password alone will unlock the database.";
}

std::string MasterKeyChangeViewModel::confirmationTitle() const {
    return isKeyFileOnly() ? "Save Without a Master Password?" : "Change Master Key?";
}

std::string MasterKeyChangeViewModel::confirmationMessage() const {
    std::string message =
        "This permanently re-encrypts the database file. It will open only with the new master key \u2014 if the new "
        "master password or key file is lost, the data in it cannot be recovered.";
    if (isKeyFileOnly())
        message += " The database will require only the key file to unlock. Anyone with the key file can open it.";
    return message;
}

std::string MasterKeyChangeViewModel::confirmationButton() const {
    return isKeyFileOnly() ? "Save Without Password" : "Change Master Key";
}

// The error must be non-null because it is rethrown. RekeyError is caught first to get a fixed
// text per code; other standard exceptions show their own what(), and anything else falls through
// to the general sentence at the end.
std::string MasterKeyChangeViewModel::changeErrorMessage(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const RekeyError& rekey) {
        switch (rekey.code()) {
            case RekeyErrorCode::sessionUnavailable: return "The database is locked. Unlock it and try again.";
            case RekeyErrorCode::databaseIsReadOnly: return "This database is read-only.";
            case RekeyErrorCode::saveInProgress: return "Another save is in progress. Wait for it to finish, then try again.";
            case RekeyErrorCode::unsavedChanges: return "Save or discard your changes before changing the master key.";
            case RekeyErrorCode::missingKeyComponent: return std::string(missingKeyComponentText);
            case RekeyErrorCode::pendingUploadsExist:
                return "This database has pending AutoFill changes. Let them finish syncing, then try again.";
            case RekeyErrorCode::conflict:
                return "The database file changed since it was opened. Reload the database and try again.";
        }
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
    }
    return "The master key could not be changed.";
}

// Both errors are cleared first, so a banner always belongs to the latest attempt. Mismatch is
// tested before absence: "abc" against an empty confirmation reports a mismatch, while two empty
// fields pass if a key file will apply and otherwise ask for a component.
bool MasterKeyChangeViewModel::validate() {
    setValidationError(std::nullopt);
    setChangeError(std::nullopt);
    if (newPassword_.view() != confirmPassword_.view()) {
        setValidationError(std::string(mismatchText));
        return false;
    }
    if (newPassword_.empty() && !hasEffectiveKeyFile()) {
        setValidationError(std::string(missingKeyComponentText));
        return false;
    }
    return true;
}

void MasterKeyChangeViewModel::selectKeyFile(const std::filesystem::path& url,
                                             std::function<void(std::optional<std::string>)> completion) {
    std::weak_ptr<MasterKeyChangeViewModel> weak = weak_from_this();
    // The worker gets copies of the functions and the queue, so it never touches the model; fields
    // change only in the block posted to the main queue.
    auto read = environment_.readFile;
    auto bookmark = environment_.createBookmark;
    MainQueue* mainQueue = environment_.mainQueue;
    environment_.workers->submit([weak, read, bookmark, url, mainQueue, completion = std::move(completion)] {
        struct Picked {
            std::optional<SecureBytes> data;
            std::optional<Bytes> bookmark;
            std::string error;
        };
        auto picked = std::make_shared<Picked>();
        try {
            auto bytes = read(url);
            SecureBytes data(bytes.begin(), bytes.end());
            // The plain buffer is overwritten before bookmark(url) runs, because a throw there
            // would skip the rest of this block.
            std::fill(bytes.begin(), bytes.end(), 0);
            picked->bookmark = bookmark(url);
            picked->data = std::move(data);  // taken only once both succeeded
        } catch (const std::exception& error) {
            picked->error = error.what();
        }
        mainQueue->post([weak, picked, name = url.filename().string(), completion] {
            auto self = weak.lock();
            if (!self) return;
            // Missing data marks the failure. An earlier pick and keyFileChange_ stay as they
            // were, and only the text is reported.
            if (!picked->data) return completion(picked->error);
            // Bytes, bookmark, name and mode are all set before observers are notified, so they
            // never see a replacement half taken over.
            self->pickedKeyFileData_ = std::move(picked->data);
            self->pickedKeyFileBookmarkData_ = std::move(picked->bookmark);
            self->pickedKeyFileFilename_ = name;
            self->keyFileChange_ = KeyFileChange::replace;
            self->registrar.notify("keyFileChange");
            self->setValidationError(std::nullopt);
            self->setChangeError(std::nullopt);
            completion(std::nullopt);
        });
    });
}

void MasterKeyChangeViewModel::clearKeyFile() {
    pickedKeyFileData_.reset();
    pickedKeyFileBookmarkData_.reset();
    pickedKeyFileFilename_.reset();
    // With a current key file, clearing means removing it, even if a replacement had been picked;
    // a second clear does not bring it back. With none, there is nothing to remove and the mode
    // returns to keepCurrent.
    keyFileChange_ = hasCurrentKeyFile() ? KeyFileChange::remove : KeyFileChange::keepCurrent;
    registrar.notify("keyFileChange");
    setValidationError(std::nullopt);
    setChangeError(std::nullopt);
}

// Going through the setters notifies observers and also clears both errors when a field had text,
// so an error meant to stay must be set after this call. The mode, bookmark and name of a pick are
// left alone.
void MasterKeyChangeViewModel::clearSensitiveInput() {
    setNewPassword(SecureString());
    setConfirmPassword(SecureString());
    pickedKeyFileData_.reset();
}

void MasterKeyChangeViewModel::finishChange(bool changed, std::function<void(bool)> completion) {
    // Lowered before the completion runs, so the completion already finds the form enabled.
    setWorking(false);
    if (completion) completion(changed);
}

void MasterKeyChangeViewModel::performChange(std::function<void(bool changed)> completion) {
    // validate() comes last, so a call refused as busy or cancelled leaves the current errors
    // untouched. Each refusal still answers the completion with false.
    if (isWorking_ || isCancelled_ || !validate()) {
        if (completion) completion(false);
        return;
    }
    setWorking(true);
    // The change works on its own copy, so clearing the fields while the key file loads cannot
    // turn it into a change without a password.
    auto password = newPassword_;
    std::weak_ptr<MasterKeyChangeViewModel> weak = weak_from_this();
    // Shared last step of all key-file modes. It moves the password out of its capture, so each
    // copy may be invoked only once.
    auto call = [weak, password, completion](std::optional<SecureBytes> data, std::optional<Bytes> bookmark,
                                             std::optional<std::string> filename) mutable {
        auto self = weak.lock();
        if (!self) return;
        // Loading the key file may have taken a while; this is the last point at which cancelling
        // still prevents the rekey.
        if (self->isCancelled_) return self->finishChange(false, completion);
        std::optional<SecureString> newPassword;
        // An empty field is passed as no password at all rather than as an empty one, which makes
        // a key-file-only change.
        if (!password.empty()) newPassword = std::move(password);
        self->environment_.changeOperation(
            std::move(newPassword), std::move(data), std::move(bookmark), std::move(filename),
            [weak, completion](std::exception_ptr error) {
                // A change that reached the session runs to its end; its outcome reaches the
                // model only while it exists.
                auto self = weak.lock();
                if (!self) return;
                if (error) {
                    self->setChangeError(changeErrorMessage(error));
                    return self->finishChange(false, completion);
                }
                self->clearSensitiveInput();
                self->finishChange(true, completion);
            });
    };
    switch (keyFileChange_) {
        case KeyFileChange::keepCurrent:
            // A remembered file is loaded again through the environment, even if the session also
            // holds bytes. If that fails the change ends here, instead of going on without the key
            // file.
            if (snapshot_.currentKeyFileBookmarkData || snapshot_.currentKeyFileFilename) {
                environment_.loadCurrentKeyFile([weak, call, completion](std::optional<LoadedKeyFile> loaded) mutable {
                    auto self = weak.lock();
                    if (!self) return;
                    if (!loaded) {
                        self->setChangeError(std::string(unreadableKeyFileText));
                        return self->finishChange(false, completion);
                    }
                    // The name from the snapshot wins; the loaded one serves only when the
                    // snapshot has just a bookmark.
                    auto filename = self->snapshot_.currentKeyFileFilename.value_or(loaded->filename);
                    call(std::move(loaded->data), self->snapshot_.currentKeyFileBookmarkData, std::move(filename));
                });
                return;
            }
            // Without a remembered file, the bytes used at unlock are passed on with no bookmark
            // or name. If there are none either, the password alone forms the key, and validate()
            // has made sure it is not empty.
            return call(snapshot_.sessionKeyFileData, std::nullopt, std::nullopt);
        case KeyFileChange::replace:
            return call(pickedKeyFileData_, pickedKeyFileBookmarkData_, pickedKeyFileFilename_);
        case KeyFileChange::remove: return call(std::nullopt, std::nullopt, std::nullopt);
    }
}

void MasterKeyChangeViewModel::requestConfirmation() {
    // The alert opens only for input that could be saved; otherwise the banner explains what is
    // wrong.
    if (!validate()) return;
    setIfChanged(isChangeConfirmationPresented_, true, registrar, "confirmation");
}

void MasterKeyChangeViewModel::dismissConfirmation() {
    setIfChanged(isChangeConfirmationPresented_, false, registrar, "confirmation");
}

void MasterKeyChangeViewModel::confirmChange(std::function<void()> dismiss) {
    // The alert closes even when the call is refused below as busy.
    dismissConfirmation();
    if (isAuthenticating_ || isWorking_) return;
    // A cancel() from an earlier round would otherwise make performChange() refuse this one.
    isCancelled_ = false;
    // Checked again because the fields may have changed since the alert was requested, and before
    // the owner is bothered with a prompt.
    if (!validate()) return;
    std::weak_ptr<MasterKeyChangeViewModel> weak = weak_from_this();
    auto run = [weak, dismiss] {
        auto self = weak.lock();
        if (!self) return;
        self->performChange([weak, dismiss](bool changed) {
            // Runs after success and failure alike. When no owner check took place the flag is
            // already false and nothing changes.
            if (auto self = weak.lock()) self->setAuthenticating(false);
            if (changed && dismiss) dismiss();
        });
    };
    // Both the ability and the function are needed to ask. With the default environment the
    // ability is false, so the change starts at once.
    if (!environment_.canAuthenticateDeviceOwner() || !environment_.authenticateDeviceOwner) return run();
    setAuthenticating(true);
    environment_.authenticateDeviceOwner(std::string(ownerCheckReason), [weak, run](OwnerCheck outcome) {
        auto self = weak.lock();
        if (!self) return;
        switch (outcome) {
            // isAuthenticating_ stays raised until the change itself ends, which keeps canSave()
            // false without a gap between check and change. A cancel() during the prompt makes
            // performChange() refuse, and its completion lowers the flag.
            case OwnerCheck::passed: return run();
            // Declining the prompt is a choice, so no error is shown; only a failed check sets
            // one.
            case OwnerCheck::cancelled: break;
            case OwnerCheck::failed: self->setChangeError(std::string(authenticationText)); break;
        }
        self->setAuthenticating(false);
    });
}

// A rekey already handed to the session is not stopped by this; only steps before it look at the
// flag. Typed passwords and picked bytes are dropped at once.
void MasterKeyChangeViewModel::cancel() {
    isCancelled_ = true;
    clearSensitiveInput();
}

// However the sheet goes away, secrets are dropped as with Cancel. After a successful change they
// are already gone, so repeating it does no harm.
void MasterKeyChangeViewModel::disappear() { cancel(); }

}  // namespace tessaly
