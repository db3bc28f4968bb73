#pragma once

// One known database's details: the settings kept for it (custom name, Quick Launch,
// read-only, AutoFill, remembered key file), the master-key entry, and the information
// sections (metadata, file, export, backups, cloud sync). Every change is written at once
// through the list view model or the open session; the model then reads the database back.
// One the list cannot take (not written, or locked past its wait) is the list view model's
// save failure either way, which the list screen shows.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "Tessaly/session/SessionEditing.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/storage/DatabaseExportService.hpp"
#include "Tessaly/storage/DatabaseFileInfo.hpp"
#include "Tessaly/ui/database/DatabaseExportModel.hpp"
#include "Tessaly/ui/databaselist/DatabaseListViewModel.hpp"

namespace tessaly {

class DatabaseDetailsModel : public std::enable_shared_from_this<DatabaseDetailsModel> {
public:
    struct Environment {
        MainQueue* mainQueue = nullptr;
        Scheduler* scheduler = nullptr;
        CoordinatedFileReader::Start startFileRead = CoordinatedFileReader::startOnOwnThread;
        std::chrono::milliseconds limit = CoordinatedFileReader::userWaitLimit;
        std::function<std::optional<DatabaseFileInfo>(const DatabaseReference&)> loadFileInfo =
            [](const DatabaseReference& r) { return DatabaseFileInfo::load(r); };
        std::function<std::vector<DatabaseExportService::Backup>(const DatabaseReference&)> backups =
            [](const DatabaseReference& r) { return DatabaseExportService::backups(r); };
        // The list as stored, read back after a change made through the session.
        std::function<DatabaseListViewModel::List()> loadList = [] { return DatabaseListStore::load(); };
        std::string locale;  // empty: the process's locale
    };

    // One labelled value of an information section.
    struct Row {
        std::string title;
        std::string value;
        std::optional<std::string> detail;  // a second, smaller line
        std::string identifier;
        // A button row: what it exports.
        std::optional<DatabaseExportRequest> exportRequest;
        std::optional<std::string> providerSymbol;  // the provider row's icon, when known
        std::optional<CloudProviderKind> providerKind;
    };
    struct Section {
        std::string id;
        std::string header;
        std::optional<std::string> footer;
        std::vector<Row> rows;
        // Shown in place of rows: the loading line, or a note in the secondary style.
        std::optional<std::string> placeholder;
        std::string placeholderIdentifier;
        bool isLoading = false;
    };

    static constexpr std::string_view legacyFooter =
        "Legacy KDBX 3.1 databases can be opened, but Calvento intentionally keeps them read-only.";
    static constexpr std::string_view readOnlyFooter =
        "You can still open this database, but create, edit, and delete actions stay blocked until you turn editing "
        "back on.";

    // Opened from the list (no session) or for an open database. `ownsList`: the list model
    // was made for this sheet, and it may install the AutoFill refresh.
    static std::shared_ptr<DatabaseDetailsModel> make(DatabaseReference reference,
                                                      std::shared_ptr<SessionEditing> session,
                                                      DatabaseListViewModel& list, bool ownsList,
                                                      Environment environment);

    // "nickname", "isQuickLaunch", "fileInfo", "backups", "exportRequest", "list".
    ObservationRegistrar registrar;

    const std::shared_ptr<SessionEditing>& session() const { return session_; }
    DatabaseListViewModel& list() { return list_; }
    DatabaseReference currentReference() const;
    std::string title() const { return currentReference().displayName(); }
    std::string displayedName() const;
    bool isLegacyFormat() const;

    const std::string& nickname() const { return nickname_; }
    void setNickname(std::string text);  // the field's text; committed separately
    void commitNickname();
    bool isQuickLaunch() const { return isQuickLaunch_; }
    void applyQuickLaunch(bool on);
    bool readOnlyShownOn() const { return currentReference().isReadOnly || isLegacyFormat(); }
    bool canToggleReadOnly() const { return !isLegacyFormat(); }
    std::string editingFooter() const;
    void applyReadOnly(bool on);
    bool autoFillEnabled() const { return currentReference().autoFillEnabled; }
    void setAutoFillEnabled(bool on);
    std::string keyFileName() const;
    bool hasKeyFile() const { return currentReference().keyFileFilename.has_value(); }
    void selectKeyFile(const std::filesystem::path& url);
    void clearKeyFile();
    bool hasMasterKeySection() const { return session_ != nullptr; }
    bool canChangeMasterKey() const { return !currentReference().isReadOnly && !isLegacyFormat(); }
    void masterKeyChangeClosed() { reload(); }

    const std::optional<DatabaseFileInfo>& fileInfo() const { return fileInfo_; }
    bool isLoadingFileInfo() const { return isLoadingFileInfo_; }
    const std::vector<DatabaseExportService::Backup>& backups() const { return backups_; }
    const std::optional<DatabaseExportRequest>& exportRequest() const { return exportRequest_; }
    void setExportRequest(std::optional<DatabaseExportRequest> request);

    // The sheet appeared: the AutoFill refresh, the view state, then the file details.
    void appear();
    // Metadata, Database File, Export, Backups and Cloud Sync (when it applies), in order.
    std::vector<Section> informationSections() const;

    static std::string cipherName(const std::optional<KDBXOuterCipher>& cipher);
    static std::string keyDerivationName(KDBXFileSummary::KeyDerivation::Kind kind);
    static std::string fileSizeText(std::int64_t bytes);
    std::string dateText(Date date) const;

private:
    DatabaseDetailsModel(DatabaseReference reference, std::shared_ptr<SessionEditing> session,
                         DatabaseListViewModel& list, bool ownsList, Environment environment);
    void reload();
    void syncFromReference();
    // Once a change the list stores on its worker is done: the fields follow the list.
    DatabaseListViewModel::StoredCompletion listChanged();
    void installAutoFillRefreshHandler();
    void loadDetails();

    Environment environment_;
    DatabaseReference reference_;
    std::shared_ptr<SessionEditing> session_;
    DatabaseListViewModel& list_;
    bool ownsList_;
    std::string nickname_;
    bool isQuickLaunch_ = false;
    std::optional<DatabaseFileInfo> fileInfo_;
    bool isLoadingFileInfo_ = true;
    std::vector<DatabaseExportService::Backup> backups_;
    std::optional<DatabaseExportRequest> exportRequest_;
    std::optional<std::string> storedNickname_;
    std::uint64_t loadGeneration_ = 0;
};

}  // namespace tessaly
