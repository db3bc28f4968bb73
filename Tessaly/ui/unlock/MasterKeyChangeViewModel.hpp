#pragma once

// The master-key change of the open database: the new password and its confirmation, what
// happens to the key file, validation, and one change through the session's rekey. Also the
// sheet's own steps around it: the confirmation, the device owner's check and cancelling.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/SecureString.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "Tessaly/session/SessionUnlocking.hpp"

namespace tessaly {

class MasterKeyChangeViewModel : public std::enable_shared_from_this<MasterKeyChangeViewModel> {
public:
    enum class KeyFileChange { keepCurrent, replace, remove };
    enum class OwnerCheck { passed, cancelled, failed };

    struct LoadedKeyFile {
        SecureBytes data;
        std::string filename;
    };

    struct Environment {
        MainQueue* mainQueue = nullptr;
        WorkerPool* workers = nullptr;
        // Blocking, off the main thread: a picked file's bytes, and its bookmark.
        std::function<Bytes(const std::filesystem::path&)> readFile;
        std::function<Bytes(const std::filesystem::path&)> createBookmark;
        // The current key file; the completion runs on the main queue with none when unreadable.
        std::function<void(std::function<void(std::optional<LoadedKeyFile>)>)> loadCurrentKeyFile;
        // The session's rekey; the completion runs on the main queue with the failure, if any.
        std::function<void(std::optional<SecureString> password, std::optional<SecureBytes> keyFileData,
                           std::optional<Bytes> bookmark, std::optional<std::string> filename,
                           std::function<void(std::exception_ptr)> completion)>
            changeOperation;
        // Whether the device owner can be asked, and asking (the completion on the main queue).
        std::function<bool()> canAuthenticateDeviceOwner = [] { return false; };
        // Turns the indicator shown while the change runs; none shows no indicator.
        Scheduler* scheduler = nullptr;
        std::function<void(const std::string& reason, std::function<void(OwnerCheck)>)> authenticateDeviceOwner;
    };

    struct Snapshot {
        std::optional<std::string> currentKeyFileFilename;
        std::optional<Bytes> currentKeyFileBookmarkData;
        std::optional<SecureBytes> sessionKeyFileData;
    };

    static constexpr std::string_view mismatchText = "Password confirmation does not match.";
    static constexpr std::string_view missingKeyComponentText = "Add a master password, key file, or both.";
    static constexpr std::string_view unreadableKeyFileText =
        "The current key file could not be read. Select it again or clear it, then try again.";
    static constexpr std::string_view weakPasswordText =
        "This password is weak. You can still change the master key, but a longer unique password is safer.";
    static constexpr std::string_view authenticationText =
        "Authentication didn't complete. The master key was not changed.";
    static constexpr std::string_view ownerCheckReason = "Change master key";

    // The model bound to an open session: a snapshot of its key file now, its rekey, its
    // remembered key file. A session gone by then refuses as locked.
    static std::shared_ptr<MasterKeyChangeViewModel> forSession(const std::shared_ptr<SessionUnlocking>& session,
                                                                Environment environment);
    static std::shared_ptr<MasterKeyChangeViewModel> make(Snapshot snapshot, Environment environment);

    // Every property by its name, and "confirmation" for the confirmation alert.
    ObservationRegistrar registrar;

    Scheduler* scheduler() const { return environment_.scheduler; }

    const SecureString& newPassword() const { return newPassword_; }
    void setNewPassword(SecureString value);
    const SecureString& confirmPassword() const { return confirmPassword_; }
    void setConfirmPassword(SecureString value);
    const std::optional<std::string>& validationError() const { return validationError_; }
    const std::optional<std::string>& changeError() const { return changeError_; }
    // What the banner shows.
    std::optional<std::string> bannerText() const { return validationError_ ? validationError_ : changeError_; }
    bool isCancelled() const { return isCancelled_; }
    void setCancelled(bool value) { isCancelled_ = value; }
    bool isWorking() const { return isWorking_; }
    bool isAuthenticating() const { return isAuthenticating_; }
    bool isChangeConfirmationPresented() const { return isChangeConfirmationPresented_; }
    KeyFileChange keyFileChange() const { return keyFileChange_; }
    const std::optional<SecureBytes>& pickedKeyFileData() const { return pickedKeyFileData_; }
    const std::optional<Bytes>& pickedKeyFileBookmarkData() const { return pickedKeyFileBookmarkData_; }
    const std::optional<std::string>& pickedKeyFileFilename() const { return pickedKeyFileFilename_; }

    bool hasCurrentKeyFile() const;
    bool hasEffectiveKeyFile() const;
    std::string keyFileDisplayName() const;
    std::optional<std::string> weakPasswordNote() const;
    bool isKeyFileOnly() const { return newPassword_.empty(); }
    std::string keyFileFooter() const;
    // The confirmation alert: title, message, the destructive button's title.
    std::string confirmationTitle() const;
    std::string confirmationMessage() const;
    std::string confirmationButton() const;
    // The whole form, passwords and key-file buttons alike, rests while the change runs.
    bool isFormEnabled() const { return !isWorking_; }
    bool canCancel() const { return !isWorking_; }
    bool canSave() const { return !isWorking_ && !isAuthenticating_; }
    static std::string changeErrorMessage(std::exception_ptr error);

    bool validate();
    // Reads the picked file and bookmarks it off the main thread; both must succeed before
    // anything is taken over. The completion gets the failure's text, or none.
    void selectKeyFile(const std::filesystem::path& url, std::function<void(std::optional<std::string>)> completion);
    void clearKeyFile();
    void clearSensitiveInput();
    void performChange(std::function<void(bool changed)> completion);

    // The sheet's steps: "Save", the confirmation's button, "Cancel", the sheet going away.
    void requestConfirmation();
    void dismissConfirmation();
    // Dismissed says the sheet may close: the key was changed.
    void confirmChange(std::function<void()> dismiss);
    void cancel();
    void disappear();

private:
    MasterKeyChangeViewModel(Snapshot snapshot, Environment environment);
    void setValidationError(std::optional<std::string> value);
    void setChangeError(std::optional<std::string> value);
    void setWorking(bool value);
    void setAuthenticating(bool value);
    void finishChange(bool changed, std::function<void(bool)> completion);

    Environment environment_;
    Snapshot snapshot_;
    SecureString newPassword_;
    SecureString confirmPassword_;
    std::optional<std::string> validationError_;
    std::optional<std::string> changeError_;
    bool isCancelled_ = false;
    bool isWorking_ = false;
    bool isAuthenticating_ = false;
    bool isChangeConfirmationPresented_ = false;
    KeyFileChange keyFileChange_ = KeyFileChange::keepCurrent;
    std::optional<SecureBytes> pickedKeyFileData_;
    std::optional<Bytes> pickedKeyFileBookmarkData_;
    std::optional<std::string> pickedKeyFileFilename_;
};

}  // namespace tessaly
