/*
 * Carries a new database from form fields to a finished file, locally or in a cloud folder.
 * Setters store the fields and report changes through the registrar; validate gates each build,
 * which works on a copy of the fields on a worker and posts its result back to the main queue,
 * where a weak pointer finds the model if it still lives. The local road takes two calls:
 * createDatabase writes what an earlier successful prepareDatabase left in preparedDatabase_,
 * while createCloudDatabase does it all in one. The isCreating_ and isWriting_ flags turn away a
 * new build while a build or write is under way.
 */
#include "Tessaly/ui/database/DatabaseCreationViewModel.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "Tessaly/model/PasswordStrengthEstimate.hpp"
#include "Tessaly/storage/Bookmark.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/sync/CloudProviderError.hpp"

namespace tessaly {

namespace {

using Choice = DatabaseCreationDestinationChoice;

// Rethrowing is the way to look inside an exception_ptr, so the pointer must hold an exception.
// Anything not derived from std::exception gets the fixed sentence.
std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

// The request carries plain Bytes, so this copy lies outside SecureBytes and has to be wiped by
// whoever holds the request.
Bytes plainCopy(const SecureBytes& bytes) { return Bytes(bytes.begin(), bytes.end()); }

// Overwrites before the reset, because the reset alone releases the memory with its contents still
// in it.
void wipe(std::optional<Bytes>& bytes) {
    if (!bytes) return;
    std::fill(bytes->begin(), bytes->end(), 0);
    bytes.reset();
}

// Clears the key file and the password; names, bookmark and settings stay. Taking the base type
// lets the cloud request, which derives from it, use the same function.
void wipe(DatabasePreparationRequest& request) {
    wipe(request.keyFileData);
    if (request.password) {
        std::fill(request.password->begin(), request.password->end(), '\0');
        request.password.reset();
    }
}

}  // namespace

// ---- Destination choices

std::string DatabaseCreationDestinationChoices::rawValue(Choice choice) {
    switch (choice) {
        case Choice::files: return "files";
        case Choice::dropbox: return "dropbox";
        case Choice::oneDrive: return "oneDrive";
        case Choice::webDAV: return "webDAV";
        case Choice::ftp: return "ftp";
    }
    // The switch covers each enumerator, so this is reached only by a value cast from outside the
    // enum.
    return "files";
}

// Searches through rawValue, so both directions share one table of names. The match is exact:
// "webDAV" gives a choice, "webdav" gives none.
std::optional<Choice> DatabaseCreationDestinationChoices::fromRawValue(std::string_view raw) {
    for (Choice c : {Choice::files, Choice::dropbox, Choice::oneDrive, Choice::webDAV, Choice::ftp})
        if (rawValue(c) == raw) return c;
    return std::nullopt;
}

std::string DatabaseCreationDestinationChoices::title(Choice choice) {
    switch (choice) {
        case Choice::files: return "Local Files";
        case Choice::dropbox: return "Dropbox";
        case Choice::oneDrive: return "OneDrive";
        case Choice::webDAV: return "WebDAV";
        case Choice::ftp: return "FTP";
    }
    return "Local Files";
}

// Dropbox and OneDrive are left out here, yet they keep their raw values and titles, so either can
// still be set and named.
std::vector<Choice> DatabaseCreationDestinationChoices::offeredChoices() {
    return {Choice::files, Choice::webDAV, Choice::ftp};
}

// ---- The model

std::shared_ptr<DatabaseCreationViewModel> DatabaseCreationViewModel::make(Environment environment) {
    // A list source given by the caller wins. The default loads the list on each call, so a check
    // sees the list as it is at that moment, not as it was when the form opened.
    if (!environment.listedDatabases) environment.listedDatabases = [] { return DatabaseListStore::load(); };
    // The constructor is private, which rules out make_shared. The model must be owned by a
    // shared_ptr, since weak_from_this gives the workers their way back to it.
    return std::shared_ptr<DatabaseCreationViewModel>(new DatabaseCreationViewModel(std::move(environment)));
}

DatabaseCreationViewModel::DatabaseCreationViewModel(Environment environment) : environment_(std::move(environment)) {}

// The string passed along is the name observers know the field by, so it must stay the same if the
// member is renamed. The other setters follow the same pattern.
void DatabaseCreationViewModel::setDatabaseName(std::string value) {
    setIfChanged(databaseName_, std::move(value), registrar, "databaseName");
}
void DatabaseCreationViewModel::setPassword(SecureString value) {
    setIfChanged(password_, std::move(value), registrar, "password");
}
void DatabaseCreationViewModel::setConfirmPassword(SecureString value) {
    setIfChanged(confirmPassword_, std::move(value), registrar, "confirmPassword");
}
void DatabaseCreationViewModel::setDestinationChoice(Choice value) {
    setIfChanged(destinationChoice_, value, registrar, "destinationChoice");
}
void DatabaseCreationViewModel::setCipher(DatabaseCreationCipher value) {
    setIfChanged(cipher_, value, registrar, "cipher");
}
void DatabaseCreationViewModel::setKdfPreset(DatabaseCreationKDFPreset value) {
    setIfChanged(kdfPreset_, value, registrar, "kdfPreset");
}
void DatabaseCreationViewModel::setValidationError(std::optional<std::string> value) {
    setIfChanged(validationError_, std::move(value), registrar, "validationError");
}
void DatabaseCreationViewModel::setCreationError(std::optional<std::string> value) {
    setIfChanged(creationError_, std::move(value), registrar, "creationError");
}
void DatabaseCreationViewModel::setCreating(bool value) { setIfChanged(isCreating_, value, registrar, "isCreating"); }

void DatabaseCreationViewModel::setKeyFile(std::optional<SecureBytes> data, std::optional<Bytes> bookmark,
                                           std::optional<std::string> name) {
    setIfChanged(keyFileData_, std::move(data), registrar, "keyFileData");
    setIfChanged(keyFileBookmarkData_, std::move(bookmark), registrar, "keyFileBookmarkData");
    setIfChanged(keyFileFilename_, std::move(name), registrar, "keyFileFilename");
    // Either message may have been about the old key, such as a missing key component, so a new or
    // cleared key file drops both.
    setValidationError(std::nullopt);
    setCreationError(std::nullopt);
}

void DatabaseCreationViewModel::clearPreparedDatabase() {
    // Observers hear of it only when there was something to drop.
    if (!preparedDatabase_) return;
    preparedDatabase_.reset();
    registrar.notify("preparedDatabase");
}

// Leaves the key file's bookmark and name and the prepared database in place, so a finished build
// can call it without losing its own result.
void DatabaseCreationViewModel::emptySecrets() {
    setPassword(SecureString());
    setConfirmPassword(SecureString());
    setIfChanged(keyFileData_, std::optional<SecureBytes>(), registrar, "keyFileData");
}

void DatabaseCreationViewModel::clearSecrets() {
    emptySecrets();
    clearPreparedDatabase();
}

// Stops at the first failing check, in the order name, confirmation, key. Old messages go first,
// so a form that passes ends with no banner.
bool DatabaseCreationViewModel::validate() {
    setValidationError(std::nullopt);
    setCreationError(std::nullopt);
    try {
        // Called only for its exception: a name that cannot become a filename throws, and the
        // result is dropped.
        Service::databaseFilename(databaseName_);
    } catch (const std::exception& e) {
        setValidationError(std::string(e.what()));
        return false;
    }
    if (password_.view() != confirmPassword_.view()) {
        setValidationError(std::string(mismatchText));
        return false;
    }
    // One component is enough: a key file with an empty password passes, and so does a password
    // alone.
    if (password_.empty() && !keyFileData_) {
        setValidationError(Service::CreationError::text(Service::CreationErrorCode::missingKeyComponent));
        return false;
    }
    return true;
}

DatabasePreparationRequest DatabaseCreationViewModel::preparationRequest() const {
    DatabasePreparationRequest r;
    r.displayName = databaseName_;
    // An empty password is left unset instead of being passed as an empty string, so a
    // key-file-only request has no password component.
    if (!password_.empty()) r.password = std::string(password_.view());
    if (keyFileData_) r.keyFileData = plainCopy(*keyFileData_);
    r.keyFileBookmarkData = keyFileBookmarkData_;
    r.keyFileFilename = keyFileFilename_;
    r.cipher = cipher_;
    r.kdfPreset = kdfPreset_;
    return r;
}

void DatabaseCreationViewModel::prepareDatabase(std::function<void(bool)> completion) {
    // A refusal completes at once on the caller's stack, not through the queue. The busy case sets
    // no message.
    if (isCreating_ || isWriting_) return completion(false);
    if (!validate()) return completion(false);
    setCreating(true);
    setCreationError(std::nullopt);
    // Shared so that the worker can wipe it in place: what a non-mutable lambda captures by value
    // is const, but what a pointer leads to is not.
    auto request = std::make_shared<DatabasePreparationRequest>(preparationRequest());
    std::weak_ptr<DatabaseCreationViewModel> weak = weak_from_this();
    // Queue and service are copied out because the worker may outlive the model and so must not
    // reach into environment_.
    MainQueue* mainQueue = environment_.mainQueue;
    auto service = environment_.service;
    environment_.workers->submit([weak, request, service, mainQueue, completion = std::move(completion)] {
        std::shared_ptr<const PreparedDatabase> prepared;
        std::exception_ptr failure;
        try {
            prepared = std::make_shared<const PreparedDatabase>(Service::prepare(*request, service));
        } catch (...) {
            failure = std::current_exception();
        }
        // Runs after success and failure alike, since the catch above swallows everything, and
        // before the result is posted.
        wipe(*request);
        mainQueue->post([weak, prepared = std::move(prepared), failure = std::move(failure), completion] {
            auto self = weak.lock();
            if (!self) return completion(false);
            if (failure) {
                self->setCreationError(describe(failure));
                self->setCreating(false);
                return completion(false);
            }
            self->preparedDatabase_ = prepared;
            self->registrar.notify("preparedDatabase");
            // The encrypted bytes are built, so the form no longer needs the secrets. A failed
            // build keeps them, and the user can try again without retyping.
            self->emptySecrets();
            // Ends the busy state before the completion, which may then start the next step
            // straight away.
            self->setCreating(false);
            completion(true);
        });
    });
}

// Looks by path first, then by file identity. If /a/x.kdbx is listed and /b/y.kdbx is a hard link
// to it, the paths differ but device and inode agree, so the listed entry is returned. stat
// follows symbolic links, so those are caught as well.
std::optional<DatabaseReference> DatabaseCreationViewModel::listedDatabaseAt(const std::filesystem::path& url,
                                                                             const std::vector<DatabaseReference>& list) {
    if (auto byPath = DatabaseListStore::existingReference(url, list)) return byPath;
    struct stat target {};
    if (::stat(url.c_str(), &target) != 0) return std::nullopt;  // nothing there yet: no listed file either
    for (const auto& r : list) {
        // Only a local entry with a bookmark can lead to a file to compare. Entries that no longer
        // resolve, or whose file is gone, are passed over.
        if (!r.isLocal() || !r.bookmarkData) continue;
        const auto resolved = storage::Bookmark::resolve(*r.bookmarkData);
        if (!resolved) continue;
        struct stat listed {};
        if (::stat(resolved->url.c_str(), &listed) != 0) continue;
        // Both numbers must match, as inode numbers are unique only within one device.
        if (listed.st_dev == target.st_dev && listed.st_ino == target.st_ino) return r;
    }
    return std::nullopt;
}

// Needs a prepared database. A failed write keeps it, so the user can choose another path without
// building again; success drops it.
void DatabaseCreationViewModel::createDatabase(const std::filesystem::path& url,
                                               std::function<void(std::optional<CreatedDatabase>)> completion) {
    if (!preparedDatabase_) {
        setCreationError(std::string(destinationUnavailableText));
        return completion(std::nullopt);
    }
    if (isWriting_) return completion(std::nullopt);
    // Set directly, without the registrar, so observers are not told of a running write.
    isWriting_ = true;
    std::weak_ptr<DatabaseCreationViewModel> weak = weak_from_this();
    MainQueue* mainQueue = environment_.mainQueue;
    auto service = environment_.service;
    auto listed = environment_.listedDatabases;
    // This reference keeps the bytes alive if the form is cleared or closed during the write.
    auto prepared = preparedDatabase_;
    environment_.workers->submit([weak, url, prepared, service, listed, mainQueue, completion = std::move(completion)] {
        std::shared_ptr<CreatedDatabase> created;
        std::exception_ptr failure;
        try {
            // A file that is already a listed database is refused before a byte is written:
            // overwriting it would replace that database with this new one.
            if (auto existing = listedDatabaseAt(url, listed()))
                throw DatabaseListStore::AddDatabaseError::duplicateFile(existing->id, existing->displayName());
            service.writePrimaryFile(prepared->encryptedBytes, url, false);
            created = std::make_shared<CreatedDatabase>(Service::finishFilesExport(*prepared, url, service));
        } catch (...) {
            failure = std::current_exception();
        }
        mainQueue->post([weak, created = std::move(created), failure = std::move(failure), completion] {
            auto self = weak.lock();
            // Reset before either outcome is handled, so the completion may start another write.
            if (self) self->isWriting_ = false;
            if (failure || !created) {
                if (self) self->setCreationError(describe(failure));
                return completion(std::nullopt);
            }
            if (self) self->clearPreparedDatabase();
            completion(std::move(*created));
        });
    });
}

// Leaves preparedDatabase_ unset throughout; on success it also drops one left over from the local
// road.
void DatabaseCreationViewModel::createCloudDatabase(const std::string& provider, const std::string& accountId,
                                                    const std::optional<std::string>& folderPath,
                                                    std::function<void(std::optional<CreatedDatabase>)> completion) {
    if (isCreating_ || isWriting_) return completion(std::nullopt);
    if (!validate()) return completion(std::nullopt);
    setCreating(true);
    setCreationError(std::nullopt);
    auto request = std::make_shared<DatabaseCreationRequest>();
    // Assigns only the base part, filling the same fields as the local road; the destination is
    // added separately.
    static_cast<DatabasePreparationRequest&>(*request) = preparationRequest();
    request->destination.value = DatabaseCreationDestination::Cloud{provider, accountId, folderPath};
    std::weak_ptr<DatabaseCreationViewModel> weak = weak_from_this();
    MainQueue* mainQueue = environment_.mainQueue;
    auto service = environment_.service;
    environment_.workers->submit([weak, request, service, mainQueue, completion = std::move(completion)] {
        std::shared_ptr<CreatedDatabase> created;
        std::exception_ptr failure;
        try {
            created = std::make_shared<CreatedDatabase>(Service::create(*request, service));
        } catch (...) {
            failure = std::current_exception();
        }
        wipe(*request);
        mainQueue->post([weak, created = std::move(created), failure = std::move(failure), completion] {
            auto self = weak.lock();
            if (self && failure) {
                self->setCreationError(cloudCreationErrorMessage(failure));
                self->setCreating(false);
            } else if (self) {
                self->emptySecrets();
                self->clearPreparedDatabase();
                self->setCreating(false);
            }
            // A creation that succeeded is reported even when the sheet has gone.
            if (created) completion(std::move(*created));
            else completion(std::nullopt);
        });
    });
}

void DatabaseCreationViewModel::pickKeyFile(
    const std::filesystem::path& url,
    std::function<void(std::optional<DocumentPickerService::SelectionAlert>)> completion) {
    struct Picked {
        SecureBytes data;
        Bytes bookmark;
    };
    // The same reader as every other key-file road: regular files only, never waiting on a
    // FIFO or device, and given up on after the wait limit.
    auto read = [url]() -> std::shared_ptr<Picked> {
        auto picked = std::make_shared<Picked>();
        Bytes bytes = CoordinatedFileReader::read(url);
        // The contents move into secure storage, then the plain buffer is zeroed before it is
        // released.
        picked->data.assign(bytes.begin(), bytes.end());
        std::fill(bytes.begin(), bytes.end(), 0);
        picked->bookmark = storage::Bookmark::create(url);
        return picked;
    };
    std::weak_ptr<DatabaseCreationViewModel> weak = weak_from_this();
    CoordinatedFileReader::withTimeout<std::shared_ptr<Picked>>(
        environment_.keyFileLimit, read, *environment_.mainQueue, *environment_.scheduler,
        [weak, name = url.filename().string(), completion](Outcome<std::shared_ptr<Picked>> outcome) {
            // A failure is reported even if the form has gone, and the key file chosen earlier
            // stays as it was.
            if (auto* error = std::get_if<std::exception_ptr>(&outcome)) {
                return completion(DocumentPickerService::selectionAlert(*error));
            }
            auto self = weak.lock();
            if (!self) return completion(std::nullopt);
            auto& picked = *std::get<std::shared_ptr<Picked>>(outcome);
            // Sets data, bookmark and name together. The name is the last path component:
            // "/home/me/db.key" shows as "db.key".
            self->setKeyFile(std::move(picked.data), std::move(picked.bookmark), name);
            completion(std::nullopt);
        },
        environment_.startFileRead);
}

std::string DatabaseCreationViewModel::suggestedFilename() const {
    // The prepared name comes first because the name field may have been edited since the build.
    // Without either, the fallback keeps the save panel from opening with an empty name.
    if (preparedDatabase_) return preparedDatabase_->filename;
    try {
        return Service::databaseFilename(databaseName_);
    } catch (const std::exception&) {
        return std::string(fallbackFilename);
    }
}

// Advice only: validate never consults it, so a weak password does not block creation. No estimate
// means no notice.
std::optional<std::string> DatabaseCreationViewModel::weakPasswordNotice() const {
    const auto estimate = PasswordStrengthEstimate::estimate(password_.view());
    if (!estimate) return std::nullopt;
    using Level = PasswordStrengthEstimate::Level;
    if (estimate->level == Level::veryWeak || estimate->level == Level::weak) return std::string(weakPasswordText);
    return std::nullopt;
}

std::string DatabaseCreationViewModel::cloudCreationErrorMessage(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const CloudProviderError& e) {
        // Only a conflict gets its own wording, which names the clash in the folder; other
        // provider errors speak for themselves.
        if (e.code() == CloudProviderErrorCode::conflict) return std::string(nameClashText);
        return e.what();
    } catch (...) {
        return describe(std::current_exception());
    }
}

std::string DatabaseCreationViewModel::destinationHelpText() const {
    if (destinationChoice_ == Choice::files)
        return "After you click Create, Calvento asks where to save the encrypted .kdbx database.";
    return "After you click Create, choose the " + DatabaseCreationDestinationChoices::title(destinationChoice_) +
           " folder for the encrypted .kdbx database.";
}

// Built from the current cipher and preset, so it has to be read again after either changes.
std::string DatabaseCreationViewModel::encryptionSummary() const {
    return std::string("Calvento creates KDBX 4 databases encrypted with ") +
           (cipher_ == DatabaseCreationCipher::chacha20 ? "ChaCha20" : "AES-256") +
           " and Argon2id key derivation (" + DatabaseCreationKDFPresets::detailText(kdfPreset_) +
           "). Stronger settings take longer to unlock.";
}

}  // namespace tessaly
