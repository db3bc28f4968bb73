#pragma once

// The one long-lived model of the list of known databases: the published copy of the
// registry, each row's status, the alert after a push of queued AutoFill changes, the
// AutoFill tip, and the request values through which the menu commands and the root view
// reach the list. Main thread; Qt-free. Every change it makes to the registry ends with a
// reload, so the list shows what the registry holds.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/platform/settings/SettingsStore.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/sync/PendingUploadDrainer.hpp"
#include "Tessaly/ui/common/Alert.hpp"
#include "Tessaly/ui/databaselist/DatabaseRowStatus.hpp"
#include "Tessaly/ui/databaselist/PendingUploadAlert.hpp"

namespace tessaly {

class DatabaseListViewModel {
public:
    using List = DatabaseListStore::List;
    using DrainCompletion = std::function<void(PendingUploadDrainer::DrainOutcome)>;

    struct Environment {
        std::function<List()> load = [] { return DatabaseListStore::load(); };
        std::function<std::optional<DatabaseReference>()> quickLaunchReference = [] {
            return DatabaseListStore::quickLaunchReference();
        };
        // Changes the stored record of the id, and only it, under the list's lock; nothing
        // when it is not stored. The change may throw: then nothing is stored.
        std::function<void(const Uuid&, const std::function<void(DatabaseReference&)>&)> modifyStored =
            defaultModifyStored;
        std::function<void(const Uuid&, bool)> setAutoFillEnabled = [](const Uuid& id, bool flag) {
            DatabaseListStore::setAutoFillEnabled(id, flag);
        };
        // Moves the listed ids, in list order, before the row `before` (none: to the end).
        std::function<void(const std::vector<Uuid>&, const std::optional<Uuid>&)> move = defaultMove;
        // False: the list could not be saved and the row stays. The keyring deletes go to
        // the given runner.
        std::function<bool(const Uuid&, const std::function<void(DatabaseListStore::Work)>&)> remove =
            [](const Uuid& id, const std::function<void(DatabaseListStore::Work)>& runKeyringDeletes) {
                return DatabaseListStore::remove(id, runKeyringDeletes);
            };
        std::function<void()> refreshStaleBookmarks = [] { DatabaseListStore::refreshStoredBookmarks(); };
        // Blocks (files, backups): runs on a worker.
        std::function<void(const DatabaseReference&)> discardPendingUploads = defaultDiscardPendingUploads;
        DatabaseRowProbes probes = DatabaseRowProbes::live();
        std::shared_ptr<SettingsStore> defaults;  // none: the standard settings
        std::function<Date()> now = [] { return Date::now(); };
        // Whether a browser can start the AutoFill provider; none: unknown, and the tip never
        // shows. Turning it on answers whether it is on now, or throws what the user must do.
        // Both run on a worker; the application sets both (AutoFillProviderStatus).
        std::function<std::optional<bool>()> autoFillProviderEnabled = [] { return std::optional<bool>(); };
        std::function<bool()> requestAutoFillProviderOn = [] { return false; };
        // The drainer this list owns; none: drains find nothing.
        std::shared_ptr<PendingUploadDrainer> drainer;
        // Probes and discards run on the workers and publish on the main queue; without
        // them they run at once (tests of the shell that need no statuses).
        MainQueue* mainQueue = nullptr;
        WorkerPool* workers = nullptr;

        static void defaultModifyStored(const Uuid& id, const std::function<void(DatabaseReference&)>& change);
        static void defaultMove(const std::vector<Uuid>& ids, const std::optional<Uuid>& before);
        static void defaultDiscardPendingUploads(const DatabaseReference& reference);
    };

    DatabaseListViewModel();
    explicit DatabaseListViewModel(Environment environment);
    ~DatabaseListViewModel();
    DatabaseListViewModel(const DatabaseListViewModel&) = delete;
    DatabaseListViewModel& operator=(const DatabaseListViewModel&) = delete;

    // Properties: "databases", "rowStatuses", "pendingUploadAlert", "isAutoFillProviderEnabled",
    // "isAutoFillTipDismissed", "newDatabaseRequestID", "didConsumeInitialLaunchSelection",
    // "mergeOpenRequest", "saveFailureID".
    ObservationRegistrar registrar;

    const List& databases() const { return databases_; }
    void setDatabases(List list);  // notifies only on change
    // The reload step: a fresh load, then the row statuses. A list that stays locked past its
    // limit changes nothing.
    void reload();
    // Probes every row (on a worker when there are workers), publishes the statuses when
    // they changed, then loads the list again (a plain load: no second refresh).
    void refreshRowStatuses();
    const DatabaseRowStatuses& rowStatuses() const { return rowStatuses_; }
    DatabaseRowStatus rowStatus(const Uuid& id) const;
    // Whether a refresh is still probing.
    bool isRefreshingRowStatuses() const { return refreshesInFlight_ > 0; }

    const DatabaseReference* reference(const Uuid& id) const;
    DatabaseReference currentReference(const DatabaseReference& reference) const;

    // Store-and-reload operations. An id that is not listed changes nothing. A list that
    // could not be written keeps what it held and counts a save failure.
    // The nickname and the read-only mark wait for the list's lock on a worker (another
    // program may hold it for the whole wait); done, on the main thread, learns whether the
    // change was stored.
    using StoredCompletion = std::function<void(bool stored)>;
    void setNickname(const Uuid& id, std::optional<std::string> nickname, StoredCompletion done = {});
    void setReadOnly(const Uuid& id, bool flag, StoredCompletion done = {});
    void setQuickLaunch(const DatabaseReference& reference);
    void setAutoFillEnabled(bool enabled, const Uuid& id);
    // Applies the change to the stored record; a change that throws stores nothing and the
    // error reaches the caller.
    void updateReference(const Uuid& id, const std::function<void(DatabaseReference&)>& change);
    // Remembers the key file (a bookmark and its name), or forgets it (none).
    static void setKeyFile(DatabaseReference& reference, const std::optional<std::filesystem::path>& url);

    // Moves rows by identity, so a list changed meanwhile moves the rows the user dragged.
    void move(const std::vector<Uuid>& ids, const std::optional<Uuid>& before);
    // The row goes at once; the saved keys go from the keyring on a worker.
    void remove(const Uuid& id);

    // Counts the changes that could not be saved; the text of the last one.
    std::int64_t saveFailureID() const { return saveFailureID_; }
    const std::string& saveFailureMessage() const { return saveFailureMessage_; }
    void refreshStaleBookmarks();
    // Runs a change of the registry, also one made through an open session; one it could not
    // write, or whose lock stayed taken past its limit, is reported as a save failure. False:
    // the lock stayed taken, and nothing should reload.
    bool stored(const std::function<void()>& change);

    // Conflicted queued uploads go (each kept as a backup first), off the main thread; then
    // a reload and the completion on the main thread.
    void discardPendingUploads(const DatabaseReference& reference, std::function<void()> completion = {});
    void drainPendingUploads(std::function<void()> completion = {});
    void pushPendingChanges(const Uuid& id, std::function<void()> completion = {});
    void handleDrainOutcome(const PendingUploadDrainer::DrainOutcome& outcome, bool isPush,
                            const std::optional<Uuid>& pushedID);
    const std::optional<PendingUploadAlert>& pendingUploadAlert() const { return pendingUploadAlert_; }
    void setPendingUploadAlert(std::optional<PendingUploadAlert> alert);
    std::function<void(const std::set<Uuid>&)> onDatabasesDrained;
    std::function<void(const std::set<Uuid>&)> onDatabasesConflicted;

    // AutoFill.
    std::optional<bool> isAutoFillProviderEnabled() const { return isAutoFillProviderEnabled_; }
    bool isAutoFillTipDismissed() const { return isAutoFillTipDismissed_; }
    void refreshAutoFillProviderState();
    // Turns the provider on off the main thread; then, on the main thread, the completion
    // gets the alert that tells why it failed, or none.
    void requestAutoFillEnable(std::function<void(std::optional<ui::Alert>)> completion = {});
    static ui::Alert autoFillEnableFailureAlert(std::string message);
    bool shouldShowAutoFillTip() const;
    void dismissAutoFillTip();
    std::function<void(const Uuid&)> autoFillEnabledRefreshHandler;
    static constexpr std::string_view autoFillTipDismissedKey = "Tessaly.autoFillTip.dismissed";

    // "Last opened " and a relative date, or none (never opened, or statistics off).
    std::optional<std::string> lastOpenedDescription(const DatabaseReference& reference, bool showUsageStats) const;

    // Request values.
    bool didConsumeInitialLaunchSelection() const { return didConsumeInitialLaunchSelection_; }
    void setDidConsumeInitialLaunchSelection(bool value);
    // None also while another program keeps the list locked.
    std::optional<DatabaseReference> quickLaunchReference() const;
    std::int64_t newDatabaseRequestID() const { return newDatabaseRequestID_; }
    void requestNewDatabase();
    const std::optional<DatabaseReference>& mergeOpenRequest() const { return mergeOpenRequest_; }
    void setMergeOpenRequest(std::optional<DatabaseReference> reference);

    const Environment& environment() const { return environment_; }

private:
    void runOffMain(std::function<void()> work, std::function<void()> then);
    void updateReferenceOffMain(const Uuid& id, std::function<void(DatabaseReference&)> change, StoredCompletion done);
    void publishRowStatuses(DatabaseRowStatuses statuses);
    std::shared_ptr<SettingsStore> defaults() const;
    void reportNotSaved(const std::exception& error);

    Environment environment_;
    List databases_;
    DatabaseRowStatuses rowStatuses_;
    std::optional<PendingUploadAlert> pendingUploadAlert_;
    std::optional<bool> isAutoFillProviderEnabled_;
    bool isAutoFillTipDismissed_ = false;
    bool didConsumeInitialLaunchSelection_ = false;
    std::int64_t newDatabaseRequestID_ = 0;
    std::int64_t saveFailureID_ = 0;
    std::string saveFailureMessage_;
    std::optional<DatabaseReference> mergeOpenRequest_;
    std::uint64_t refreshGeneration_ = 0;
    int refreshesInFlight_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessaly
