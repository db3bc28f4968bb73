#pragma once

// The new-database form: its fields, the checks every road runs first, and the two roads
// (build then save to a local file; build, upload and list in a cloud folder) over the
// creation service. The heavy work runs off the main thread; the model lives on it.

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/SecureString.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/sync/DatabaseCreationService.hpp"
#include "Tessaly/ui/databaselist/DocumentPickerService.hpp"

namespace tessaly {

enum class DatabaseCreationDestinationChoice { files, dropbox, oneDrive, webDAV, ftp };

struct DatabaseCreationDestinationChoices {
    static std::string rawValue(DatabaseCreationDestinationChoice choice);
    static std::optional<DatabaseCreationDestinationChoice> fromRawValue(std::string_view raw);
    static std::string title(DatabaseCreationDestinationChoice choice);
    // What the form offers, in order; the list never consults which back ends exist.
    static std::vector<DatabaseCreationDestinationChoice> offeredChoices();
};

class DatabaseCreationViewModel : public std::enable_shared_from_this<DatabaseCreationViewModel> {
public:
    using Service = DatabaseCreationService;

    struct Environment {
        Service::Environment service = Service::Environment::live();
        MainQueue* mainQueue = nullptr;
        WorkerPool* workers = nullptr;
        Scheduler* scheduler = nullptr;
        // Where a key file read runs (its own thread: a stalled file must not hold a worker).
        CoordinatedFileReader::Start startFileRead = CoordinatedFileReader::startOnOwnThread;
        std::chrono::milliseconds keyFileLimit = CoordinatedFileReader::userWaitLimit;
        // The list the new file is checked against; the live list by default.
        std::function<std::vector<DatabaseReference>()> listedDatabases;
    };

    static constexpr std::string_view mismatchText = "Password confirmation does not match.";
    static constexpr std::string_view weakPasswordText =
        "This password is weak. You can still create the database, but a longer unique password is safer.";
    static constexpr std::string_view nameClashText = "A database with this name already exists in this cloud folder.";
    static constexpr std::string_view fallbackFilename = "New Database.kdbx";
    // Linux has no Files app: the destination is any writable file.
    static constexpr std::string_view destinationUnavailableText = "Choose a writable file destination.";

    static std::shared_ptr<DatabaseCreationViewModel> make(Environment environment);

    // Every observed field by its name ("databaseName", "password", "isCreating", ...).
    ObservationRegistrar registrar;

    Scheduler* scheduler() const { return environment_.scheduler; }
    const std::string& databaseName() const { return databaseName_; }
    void setDatabaseName(std::string value);
    const SecureString& password() const { return password_; }
    void setPassword(SecureString value);
    const SecureString& confirmPassword() const { return confirmPassword_; }
    void setConfirmPassword(SecureString value);
    DatabaseCreationDestinationChoice destinationChoice() const { return destinationChoice_; }
    void setDestinationChoice(DatabaseCreationDestinationChoice value);
    DatabaseCreationCipher cipher() const { return cipher_; }
    void setCipher(DatabaseCreationCipher value);
    DatabaseCreationKDFPreset kdfPreset() const { return kdfPreset_; }
    void setKdfPreset(DatabaseCreationKDFPreset value);
    const std::optional<SecureBytes>& keyFileData() const { return keyFileData_; }
    const std::optional<Bytes>& keyFileBookmarkData() const { return keyFileBookmarkData_; }
    const std::optional<std::string>& keyFileFilename() const { return keyFileFilename_; }
    // The three together, as a pick sets them; the banner goes away.
    void setKeyFile(std::optional<SecureBytes> data, std::optional<Bytes> bookmark, std::optional<std::string> name);
    void clearKeyFile() { setKeyFile(std::nullopt, std::nullopt, std::nullopt); }
    const std::shared_ptr<const PreparedDatabase>& preparedDatabase() const { return preparedDatabase_; }
    void clearPreparedDatabase();
    bool isCreating() const { return isCreating_; }
    const std::optional<std::string>& validationError() const { return validationError_; }
    const std::optional<std::string>& creationError() const { return creationError_; }
    void setCreationError(std::optional<std::string> value);
    // The banner: a form check's text before a build's.
    std::optional<std::string> bannerText() const { return validationError_ ? validationError_ : creationError_; }

    bool validate();
    // Validates and builds the encrypted database off the main thread; the completion runs on
    // the main queue with whether `preparedDatabase` now holds it.
    void prepareDatabase(std::function<void(bool)> completion);
    // Puts the prepared bytes at the path the save panel chose and lists the database. A path
    // that is already in the list is refused before anything is written; the write replaces
    // the file atomically. The completion runs on the main queue; a failure sets `creationError`.
    void createDatabase(const std::filesystem::path& url,
                        std::function<void(std::optional<CreatedDatabase>)> completion);
    // Validates, builds, uploads and lists; none (and `creationError`) on failure.
    void createCloudDatabase(const std::string& provider, const std::string& accountId,
                             const std::optional<std::string>& folderPath,
                             std::function<void(std::optional<CreatedDatabase>)> completion);
    // Reads the picked key file (regular files only, under the wait limit) and bookmarks it.
    // The completion gets the alert for a file that cannot be used, or none.
    void pickKeyFile(const std::filesystem::path& url,
                     std::function<void(std::optional<DocumentPickerService::SelectionAlert>)> completion);
    // Cancel: the secrets leave the form.
    void clearSecrets();

    std::string suggestedFilename() const;
    std::optional<std::string> weakPasswordNotice() const;
    static std::string cloudCreationErrorMessage(std::exception_ptr error);
    // The sheet's footers.
    std::string destinationHelpText() const;
    std::string encryptionSummary() const;

    // The listed database at this path or on this file (device and inode), if any.
    static std::optional<DatabaseReference> listedDatabaseAt(const std::filesystem::path& url,
                                                             const std::vector<DatabaseReference>& list);

private:
    explicit DatabaseCreationViewModel(Environment environment);
    DatabasePreparationRequest preparationRequest() const;
    void setValidationError(std::optional<std::string> value);
    void setCreating(bool value);
    void emptySecrets();

    Environment environment_;
    std::string databaseName_;
    SecureString password_;
    SecureString confirmPassword_;
    DatabaseCreationDestinationChoice destinationChoice_ = DatabaseCreationDestinationChoice::files;
    DatabaseCreationCipher cipher_ = DatabaseCreationCipher::aes256;
    DatabaseCreationKDFPreset kdfPreset_ = DatabaseCreationKDFPreset::balanced;
    std::optional<SecureBytes> keyFileData_;
    std::optional<Bytes> keyFileBookmarkData_;
    std::optional<std::string> keyFileFilename_;
    std::shared_ptr<const PreparedDatabase> preparedDatabase_;
    bool isCreating_ = false;
    bool isWriting_ = false;
    std::optional<std::string> validationError_;
    std::optional<std::string> creationError_;
};

}  // namespace tessaly
