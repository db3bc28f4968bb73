#pragma once

// What the main window shows and why: the one open session, the first route at launch,
// the route by session state, opening database files and one-time-code setup links.
// Qt-free; the window's widgets follow it through its registrar.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/ui/databaselist/DatabaseListViewModel.hpp"
#include "Tessaly/app/shell/TOTPEnrollmentLink.hpp"
#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/runloop/Clock.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/session/DatabaseViewModel.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/sync/DatabaseCreationService.hpp"
#include "Tessaly/ui/databaselist/DocumentPickerService.hpp"

namespace tessaly {

class AppRootModel {
public:
    struct Environment {
        std::function<std::shared_ptr<DatabaseViewModel>(const DatabaseReference&)> makeSession;
        Scheduler* scheduler = nullptr;
        const Clock* clock = nullptr;
        // Records a picked or opened file in the list; throws the list's errors.
        std::function<DatabaseReference(const std::filesystem::path&)> addDatabase = [](const auto& path) {
            return DatabaseListStore::add(path);
        };
        std::function<bool(const std::filesystem::path&)> isDatabaseFile = DocumentPickerService::isDatabaseFile;
        // Where an opened file is checked and added: never the main thread, as a FIFO or a
        // stalled mount may block the read for good. Without a main queue (and scheduler)
        // the read happens at once, in the caller.
        MainQueue* mainQueue = nullptr;
        CoordinatedFileReader::Start startRead = CoordinatedFileReader::startOnOwnThread;
        std::chrono::milliseconds readLimit = CoordinatedFileReader::userWaitLimit;
        // The What's New release due at this launch (its version), already recorded as
        // presented; none when there is none or it was shown before.
        std::function<std::optional<std::string>()> whatsNewRelease = [] { return std::nullopt; };
    };

    enum class Route { launching, workspace, split };
    // The detail column of the split route.
    enum class Detail { selectDatabase, unlock, opening };

    // A failure to open a database file, for the "Couldn’t Open Database" alert.
    struct OpenFailure {
        std::string message;
        bool operator==(const OpenFailure&) const = default;
    };
    static constexpr std::string_view openFailureTitle = "Couldn\u2019t Open Database";

    AppRootModel(DatabaseListViewModel& list, Environment environment);
    ~AppRootModel();

    // Properties: "session", "route" (also on every session state change),
    // "didResolveInitialRoute", "whatsNewRelease", "pendingTOTPEnrollment", "presentedTOTPEnrollment",
    // "totpEnrollmentAlert", "openFailure", "isOpeningFile".
    ObservationRegistrar registrar;

    DatabaseListViewModel& list() { return list_; }
    const std::shared_ptr<DatabaseViewModel>& session() const { return session_; }
    // Replaces the one session (none closes it); the old session object is dropped.
    void setSession(std::shared_ptr<DatabaseViewModel> session);

    Route route() const;
    Detail detail() const;
    bool didResolveInitialRoute() const { return didResolveInitialRoute_; }

    // Launch: once per window; What's New once per version, then the quick-launch database
    // once per process (after What's New is dismissed, when it shows).
    void resolveInitialRoute();
    const std::optional<std::string>& whatsNewRelease() const { return whatsNewRelease_; }
    void handleWhatsNewDismissed();
    // A database created in the list: opens unlocked at once.
    void openCreatedDatabase(const CreatedDatabase& created);
    // The list's handler after a database's AutoFill setting changed.
    void refreshAutoFillIfActive(const Uuid& id);
    // The list's intents.
    void selectDatabase(const DatabaseReference& reference);
    void returnToList();
    // The session goes when its database leaves the list; a locked one takes the list's
    // nickname and read-only mark.
    void handleDatabaseListChange();

    // Locks the current session (throwing away an empty draft) and opens a new one for the
    // reference. An unlocked session with unsaved edits is never replaced: it is asked to
    // lock, and the user answers there; returns false then.
    bool openReference(const DatabaseReference& reference);
    // True when the session holds edits that opening or closing would lose; it then raises
    // the lock request that lets the user decide.
    bool guardUnsavedEdits();

    // A file or link handed over from outside (the command line, a second start).
    void handleOpenURL(const std::string& text);
    // A file from outside or the File menu: checked on a worker under the wait limit (nothing
    // stored unless it is a database), added there under the list's own lock limit, then
    // opened on the main queue.
    void openDatabaseFile(const std::filesystem::path& path);
    bool isOpeningFile() const { return openingFiles_ > 0; }
    void handleOTPAuthURL(const std::string& text);

    const std::optional<PendingTOTPEnrollment>& pendingTOTPEnrollment() const { return pending_; }
    const std::optional<PendingTOTPEnrollment>& presentedTOTPEnrollment() const { return presented_; }
    std::optional<TOTPEnrollmentAlert> totpEnrollmentAlert() const { return alert_; }
    void dismissTOTPEnrollmentAlert();
    // The enrollment sheet was shown (it takes the pending link) or finished.
    void enrollmentSheetShown();
    void finishTOTPEnrollment();
    // The window became active, inactive or hidden.
    void handleScenePhaseChange(bool active);
    bool expirePendingTOTPEnrollmentIfNeeded();

    const std::optional<OpenFailure>& openFailure() const { return openFailure_; }
    void presentOpenFailure(const std::exception& error);
    void dismissOpenFailure();

private:
    void createSession(const DatabaseReference& reference);
    void handleSessionStateChange();
    void presentPendingTOTPEnrollment();
    void showTOTPEnrollmentAlertAfterDelay(TOTPEnrollmentAlert alert);
    void setPending(std::optional<PendingTOTPEnrollment> value);
    void setPresented(std::optional<PendingTOTPEnrollment> value);
    void setAlert(std::optional<TOTPEnrollmentAlert> value);
    void after(double seconds, std::function<void()> action);
    bool isSessionUnlocked() const;
    void finishOpeningFile(Outcome<std::optional<DatabaseReference>> outcome);

    DatabaseListViewModel& list_;
    Environment environment_;
    std::shared_ptr<DatabaseViewModel> session_;
    ObservationRegistrar::Subscription sessionSubscription_;
    ObservationRegistrar::Subscription listSubscription_;
    std::optional<DatabaseViewModel::State::Kind> observedState_;
    bool didResolveInitialRoute_ = false;
    std::optional<std::string> whatsNewRelease_;
    std::optional<DatabaseReference> pendingAutoOpenReference_;
    std::optional<PendingTOTPEnrollment> pending_;
    std::optional<PendingTOTPEnrollment> presented_;
    std::optional<TOTPEnrollmentAlert> alert_;
    std::optional<OpenFailure> openFailure_;
    int openingFiles_ = 0;
    // Delayed steps run to their end; none cancels another. Kept so their timers live.
    std::vector<std::shared_ptr<Timer>> delayed_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessaly
