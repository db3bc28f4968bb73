#pragma once

// The unlock screen of one locked database: what it shows in which session state, the
// typed password and the chosen key file, the failure card's actions and the files picked
// for it. Shared by the screen's widgets; every task it starts holds it weakly, so a result
// that arrives after the screen went does nothing.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Tessaly/model/BiometricService.hpp"
#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/SecureString.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "Tessaly/session/DatabaseOpenFailure.hpp"
#include "Tessaly/session/SessionUnlocking.hpp"
#include "Tessaly/ui/unlock/InlineTouchIDSession.hpp"

namespace tessaly {

enum class FilePickerTarget { keyFile, databaseFile };

struct SelectionAlert {
    std::string title;
    std::string message;
    bool operator==(const SelectionAlert&) const = default;
    static constexpr std::string_view couldntOpenTitle = "Couldn\u2019t Open File";
    static constexpr std::string_view couldntRemoveTitle = "Couldn\u2019t Remove Database";
};

// What the open panel handed back.
struct PickedFile {
    std::optional<std::filesystem::path> url;
    std::optional<std::string> error;  // the panel's own failure; neither: cancelled
};

class UnlockScreenModel : public std::enable_shared_from_this<UnlockScreenModel> {
public:
    struct Environment {
        MainQueue* mainQueue = nullptr;
        WorkerPool* workers = nullptr;
        Scheduler* scheduler = nullptr;
        // Blocking, off the main thread.
        std::function<Bytes(const std::filesystem::path&)> readFile;
        // Blocking, off the main thread: a KeePass database by its extension or signature.
        std::function<bool(const std::filesystem::path&)> isDatabaseFile;
        std::function<BiometryKind()> biometryKind = [] { return BiometricService::biometryKind(); };
        std::function<bool(SessionUnlocking&)> hasStoredBiometricKey = [](SessionUnlocking& session) {
            return session.hasStoredBiometricKey();
        };
        // The clipboard service: concealed and cleared after the timeout.
        std::function<void(std::string_view)> copy;
        // The mail link that carries a failure report; none where no feedback address exists.
        std::function<std::optional<std::string>(const DatabaseOpenFailure&)> feedbackURL = [](const auto&) {
            return std::optional<std::string>();
        };
        std::function<void(const std::string&)> openURL;
        InlineTouchIDSession::Environment inlineTouchID;

        // The real file reader, the database-file test and the clipboard.
        static Environment standard(MainQueue& mainQueue, WorkerPool& workers, Scheduler& scheduler);
    };

    enum class Content { form, card, cardAndForm, unavailable };

    struct Header {
        std::string displayName;
        std::optional<std::string> filenameLine;
        std::optional<std::string> keyFileName;
        // Set when a biometric key is stored: the symbol follows the machine's kind.
        std::optional<BiometryKind> biometricBadge;
        bool operator==(const Header&) const = default;
    };

    struct Card {
        bool isAuthentication = false;  // the lock symbol in orange, else the warning in red
        std::string title, summary, errorCode, technicalDetails;
        bool showsRelink = false;
        std::optional<std::string> backToListTitle;
        bool showsRemove = false;
        // Only where a feedback address exists: no button that does nothing.
        bool showsFeedback = false;
    };

    static constexpr double sealDelaySeconds = 0.15;
    static constexpr std::string_view invalidFileTitle = "Invalid File";
    static constexpr std::string_view invalidFileMessage = "Please select a KeePass .kdbx database.";
    static constexpr std::string_view unavailableText =
        "This database is unavailable. Return to the database list to remove it or refresh its bookmark.";
    static constexpr std::string_view privacyNote =
        "Database contents, passwords, key files, and raw vault files are never included. Visible diagnostics may "
        "include app/device metadata and short file hash prefixes.";

    static std::shared_ptr<UnlockScreenModel> make(std::shared_ptr<SessionUnlocking> session,
                                                   bool showsChooseDifferentFileAction,
                                                   std::function<void()> onBackToDatabaseList, Environment environment);
    ~UnlockScreenModel();

    // "password", "keyFile", "isPasswordVisible", "isSealed", "passwordFocusRequest",
    // "selectionAlert", "filePicker", "showRemoveMissingConfirmation", "copiedErrorDetails",
    // and "session" for every change of the session's state.
    ObservationRegistrar registrar;

    SessionUnlocking& session() const { return *session_; }
    const std::shared_ptr<SessionUnlocking>& sharedSession() const { return session_; }
    const std::shared_ptr<InlineTouchIDSession>& inlineTouchID() const { return inlineTouchID_; }
    bool showsChooseDifferentFileAction() const { return showsChooseDifferentFileAction_; }

    const SecureString& password() const { return password_; }
    void setPassword(SecureString password);
    const std::optional<SecureBytes>& keyFileData() const { return keyFileData_; }
    const std::optional<std::string>& keyFileName() const { return keyFileName_; }
    bool isPasswordVisible() const { return isPasswordVisible_; }
    bool isSealed() const { return isSealed_; }
    int passwordFocusRequest() const { return passwordFocusRequest_; }
    const std::optional<SelectionAlert>& selectionAlert() const { return selectionAlert_; }
    const std::optional<FilePickerTarget>& filePickerTarget() const { return filePickerTarget_; }
    bool showRemoveMissingConfirmation() const { return showRemoveMissingConfirmation_; }
    bool copiedErrorDetails() const { return copiedErrorDetails_; }

    Content content() const;
    Header header() const;
    std::optional<Card> card() const;
    bool canUnlock() const;
    bool hasStoredBiometricKey() const;
    // The ordinary biometric button's title; none when it is not shown.
    std::optional<std::string> biometricButtonTitle() const;
    bool isUnlocking() const;
    std::string removeConfirmationMessage() const;

    // The screen appeared or went; the application became active or not.
    void appear();
    void disappear();
    void applicationActiveChanged(bool active);

    // The form.
    void submitPassword();
    void escape();
    void unlockWithEnteredKey();
    void startBiometricUnlock();
    void togglePasswordVisibility();
    void clearKeyFile();
    void presentFilePicker(FilePickerTarget target);
    void filePickerFinished(PickedFile picked);
    void dismissSelectionAlert();

    // The card.
    void retryUnlock();
    void copyErrorDetails();
    void sendFeedback();
    void requestRemoveMissing();
    void finishRemoveMissing(bool remove);

private:
    UnlockScreenModel(std::shared_ptr<SessionUnlocking> session, bool showsChooseDifferentFileAction,
                      std::function<void()> onBack, Environment environment);
    void sessionChanged(std::string_view property);
    void requestPasswordFocus();
    void startAfresh();
    void loadRememberedKeyFile();
    void setKeyFile(std::optional<SecureBytes> data, std::optional<std::string> name);
    void setSelectionAlert(std::optional<SelectionAlert> alert);
    void setSealed(bool sealed);
    std::string currentErrorCode() const;
    void pickKeyFile(const std::filesystem::path& url);
    void pickDatabaseFile(const std::filesystem::path& url);

    std::shared_ptr<SessionUnlocking> session_;
    bool showsChooseDifferentFileAction_;
    std::function<void()> onBack_;
    Environment environment_;
    std::shared_ptr<InlineTouchIDSession> inlineTouchID_;
    ObservationRegistrar::Subscription sessionSubscription_;

    SecureString password_;
    std::optional<SecureBytes> keyFileData_;
    std::optional<std::string> keyFileName_;
    bool isPasswordVisible_ = false;
    bool isSealed_ = true;
    int passwordFocusRequest_ = 0;
    std::optional<SelectionAlert> selectionAlert_;
    std::optional<FilePickerTarget> filePickerTarget_;
    bool showRemoveMissingConfirmation_ = false;
    bool copiedErrorDetails_ = false;
    std::string observedErrorCode_;
    SessionUnlocking::State::Kind observedState_;
    // An unlock this screen started and has not yet seen end.
    bool awaitingUnlock_ = false;
    bool appeared_ = false;
    Timer sealTimer_;
};

}  // namespace tessaly
