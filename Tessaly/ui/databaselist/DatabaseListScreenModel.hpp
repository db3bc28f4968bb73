#pragma once

// What the database list screen decides: its rows, the add sources, each row's menu, the
// file picks and imports, the confirmations, the rename prompt, the pending-upload alert
// with its buttons, the sheets it opens and the delayed hand-overs between them. Main
// thread; Qt-free. The widgets present what it holds and report what the user did.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/ui/databaselist/DatabaseListViewModel.hpp"
#include "Tessaly/ui/databaselist/DatabaseRowPresentation.hpp"
#include "Tessaly/ui/databaselist/DocumentPickerService.hpp"

namespace tessaly {

class DatabaseListScreenModel {
public:
    // What the one file picker is open for.
    struct PickerTarget {
        enum class Kind { keyFile, database };
        Kind kind = Kind::database;
        std::optional<DatabaseReference> reference;  // keyFile: whose key file
        bool operator==(const PickerTarget&) const = default;
    };
    struct PickerPresentationState {
        std::optional<PickerTarget> activeTarget;
        bool isPresented = false;
        bool operator==(const PickerPresentationState&) const = default;
    };
    // A copy of a database to export: the current file, or its conflicted queued change.
    struct ExportRequest {
        enum class Kind { currentCopy, conflictedPendingUpload };
        Kind kind = Kind::currentCopy;
        DatabaseReference reference;
        bool operator==(const ExportRequest&) const = default;
    };

    struct Environment {
        Scheduler* scheduler = nullptr;
        MainQueue* mainQueue = nullptr;
        std::function<bool()> showDatabaseUsageStats;
        std::function<bool(const std::filesystem::path&)> isDatabaseFile = DocumentPickerService::isDatabaseFile;
        std::function<DatabaseReference(const std::filesystem::path&)> addDatabase = [](const auto& path) {
            return DatabaseListStore::add(path);
        };
        // Where the check and the import of a picked file run: never the main thread, as
        // a stalled file may block them for good.
        CoordinatedFileReader::Start startImport = CoordinatedFileReader::startOnOwnThread;
        std::chrono::milliseconds importLimit = CoordinatedFileReader::userWaitLimit;
        // The cancel hook of a provider's shared instance: a closed cloud sheet leaves no
        // sign-in running.
        std::function<void(CloudProviderKind)> cancelCloudProvider;
        // Lists a database picked in a cloud browser (once) and yields its row.
        std::function<DatabaseReference(const CloudDatabaseSelection&)> addCloudDatabase =
            [](const CloudDatabaseSelection& s) { return DatabaseListStore::addCloud(s.provider, s.account.id, s.file); };
    };

    DatabaseListScreenModel(DatabaseListViewModel& list, Environment environment);
    ~DatabaseListScreenModel();

    // Properties: "pickerState", "selectionAlert", "pendingRemoval", "pendingUploadDiscardTarget",
    // "renameTarget", "detailsReference", "showPasswordGenerator", "showDatabaseUsageStats",
    // "activeCloudProvider", "isDatabaseCreationPresented", "exportRequest", "isImporting".
    ObservationRegistrar registrar;
    DatabaseListViewModel& list() { return list_; }

    std::function<void(const DatabaseReference&)> onSelectDatabase;

    // The screen came on screen: reads the usage-statistics setting, reloads and asks for
    // the AutoFill state.
    void appear();
    void setShowDatabaseUsageStats(bool flag);
    bool showDatabaseUsageStats() const { return showDatabaseUsageStats_; }

    // Rows.
    bool isEmpty() const { return list_.databases().empty(); }
    DatabaseRowPresentation row(const DatabaseReference& reference) const;
    void select(const DatabaseReference& reference);
    // F5.
    void refresh();
    // Drag and drop: the dragged rows go before `before` (none: to the end).
    void move(const std::vector<Uuid>& ids, const std::optional<Uuid>& before);

    // Add sources ("Files", "Nextcloud", then a provider per kind of this build).
    struct AddSource {
        std::string title;
        std::string identifier;
        std::string icon;  // freedesktop icon name
        std::optional<CloudProviderKind> provider;  // none: Files
        bool operator==(const AddSource&) const = default;
    };
    static std::vector<AddSource> addSources();
    void chooseAddSource(const AddSource& source);
    void requestNewDatabase();

    // The row's context menu.
    enum class MenuAction {
        rename, changeKeyFile, clearKeyFile, setKeyFile, quickLaunch, pushPending, mergePending, discardPending,
        readOnly, exportCopy, details, remove
    };
    struct MenuItem {
        MenuAction action;
        std::string title;
        std::string identifier;
        bool isToggle = false;
        bool isChecked = false;
        bool isDestructive = false;
        bool operator==(const MenuItem&) const = default;
    };
    std::vector<MenuItem> menuItems(const DatabaseReference& reference) const;
    void perform(MenuAction action, const DatabaseReference& reference);
    // The Delete key: asks to remove the selected row.
    void requestRemoval(const DatabaseReference& reference);

    // The file picker.
    const PickerPresentationState& pickerState() const { return pickerState_; }
    void presentKeyFilePicker(const DatabaseReference& reference);
    std::vector<std::string> pickerFilters() const;
    // The picker closed: a file, or none when cancelled.
    void finishPick(const std::optional<std::filesystem::path>& file);
    bool isImporting() const { return isImporting_; }

    // Also a change to the list that could not be saved, under this title.
    const std::optional<DocumentPickerService::SelectionAlert>& selectionAlert() const { return selectionAlert_; }
    static constexpr const char* couldNotSaveTitle = "Couldn\u2019t Save Change";
    void dismissSelectionAlert();

    // Confirmations.
    const std::optional<DatabaseReference>& pendingRemoval() const { return pendingRemoval_; }
    std::string removalMessage(const DatabaseReference& reference) const;
    void confirmRemoval();
    void cancelRemoval();
    const std::optional<DatabaseReference>& pendingUploadDiscardTarget() const { return pendingUploadDiscardTarget_; }
    std::string discardMessage(const DatabaseReference& reference) const;
    void confirmDiscard();
    void cancelDiscard();

    // Rename.
    const std::optional<DatabaseReference>& renameTarget() const { return renameTarget_; }
    const std::string& renameText() const { return renameText_; }
    void setRenameText(std::string text) { renameText_ = std::move(text); }
    std::string renameMessage() const;
    // Stores the nickname off the main thread; a list that cannot take it says why in the
    // selection alert, and once that closes the prompt is offered again with what was typed.
    void saveRename();
    void cancelRename();

    // The pending-upload alert.
    struct AlertButton {
        enum class Action { merge, exportCopy, discard, cancel, ok };
        enum class Role { normal, destructive, cancel };
        Action action;
        std::string title;
        std::string identifier;
        Role role = Role::normal;
        bool operator==(const AlertButton&) const = default;
    };
    std::vector<AlertButton> pendingUploadAlertButtons() const;
    void choosePendingUploadAlertButton(AlertButton::Action action);

    // Sheets.
    const std::optional<DatabaseReference>& detailsReference() const { return detailsReference_; }
    void closeDetails();
    void refreshDetailsReference(const Uuid& id);
    bool showPasswordGenerator() const { return showPasswordGenerator_; }
    void setShowPasswordGenerator(bool flag);
    const std::optional<CloudProviderKind>& activeCloudProvider() const { return activeCloudProvider_; }
    void closeCloudSheet();
    // The cloud browser's pick: listed (a file already listed keeps its row), the sheet
    // closes and the database opens.
    void finishCloudPick(const CloudDatabaseSelection& selection);
    // A failed sign-in of the cloud browser, in the selection alert.
    void reportCloudFailure(CloudProviderKind kind, const std::string& message);
    bool isDatabaseCreationPresented() const { return isDatabaseCreationPresented_; }
    void closeCreationSheet();
    const std::optional<ExportRequest>& exportRequest() const { return exportRequest_; }
    void finishExport();

    static constexpr double chainedModalDelay = 0.5;

private:
    void after(double seconds, std::function<void()> action);
    void handleDatabasePick(const std::filesystem::path& file);
    void handleKeyFilePick(const DatabaseReference& reference, const std::filesystem::path& file);
    void handleMergeOpenRequestChange();
    template <class T>
    void set(T& field, T value, std::string_view property) {
        setIfChanged(field, std::move(value), registrar, property);
    }

    DatabaseListViewModel& list_;
    Environment environment_;
    bool showDatabaseUsageStats_ = false;
    PickerPresentationState pickerState_;
    std::optional<DocumentPickerService::SelectionAlert> selectionAlert_;
    std::optional<DatabaseReference> pendingRemoval_;
    std::optional<DatabaseReference> pendingUploadDiscardTarget_;
    std::optional<DatabaseReference> renameTarget_;
    std::string renameText_;
    struct RenameRetry {
        DatabaseReference target;
        std::string text;
    };
    std::optional<RenameRetry> renameRetry_;
    std::optional<DatabaseReference> detailsReference_;
    bool showPasswordGenerator_ = false;
    std::optional<CloudProviderKind> activeCloudProvider_;
    bool isDatabaseCreationPresented_ = false;
    std::optional<ExportRequest> exportRequest_;
    bool isImporting_ = false;
    std::optional<Uuid> observedMergeOpenID_;
    std::int64_t observedNewDatabaseRequestID_ = 0;
    std::int64_t observedSaveFailureID_ = 0;
    ObservationRegistrar::Subscription listSubscription_;
    std::vector<Timer> delayed_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessaly
