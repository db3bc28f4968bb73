// The database's entry in the list: relinking a moved file, removing a vanished one, the
// remembered key file, the read-only flag and the nickname.

#include "Tessaly/session/DatabaseOpenFailure.hpp"
#include "Tessaly/session/DatabaseViewModel.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"

namespace tessaly {

// Keeps the session's reference to its database in step with the stored list. Changes go to
// DatabaseListStore first, and the session then takes the stored result back, either from the
// value returned or through reloadReferenceFromList. Relinking is open to a local, bookmarked
// database whose last open failed, and success returns the session to the locked state. The key
// file is read under a time limit, off the calling path, and its answer arrives as a completion.
bool DatabaseViewModel::canRelinkDatabaseFile() const {
    if (state_.kind != State::Kind::error || !state_.failure) return false;
    if (!databaseReference_.isLocal() || !databaseReference_.bookmarkData) return false;
    const auto& code = state_.failure->errorCode;
    // The timeout test comes before the unverified one, so a slow file is not offered for
    // relinking even when an earlier relink is still unverified.
    if (code == "file.read_timeout") return false;
    // An unverified relink may have picked the wrong file, so a failure with a code outside the
    // list below still lets the user choose again.
    if (databaseReference_.hasUnverifiedRelink) return true;
    return code == "file.not_found" || code == "file.in_recently_deleted" || code == "file.permission_denied" ||
           code == "file.read_failed";
}

void DatabaseViewModel::relinkDatabaseFile(const std::filesystem::path& chosen) {
    if (!canRelinkDatabaseFile()) return;
    auto relinked = DatabaseListStore::relink(databaseReference_, chosen);
    // A refused relink changes nothing: the error state stays, and the user can pick another file.
    if (!relinked) return;
    setDatabaseReference(*relinked);
    setCanRemoveMissingDocumentsFile(false);
    // Leaving the error state for the locked one lets the user try to unlock the newly linked
    // file.
    setState(State::locked());
}

void DatabaseViewModel::removeMissingDatabase() {
    // The file is looked for again at this moment, since it may have come back after the removal
    // was offered. In that case the offer is withdrawn and the row stays.
    if (!DatabaseListStore::isDocumentsFileMissing(databaseReference_)) {
        setCanRemoveMissingDocumentsFile(false);
        return;
    }
    // The row goes now; the saved keys go from the keyring on a worker, as the keyring may
    // answer only after its timeout.
    WorkerPool& workers = runtime_.workers;
    const bool removed = DatabaseListStore::remove(
        databaseReference_.id, [&workers](DatabaseListStore::Work work) { workers.submit(std::move(work)); });
    // If the store reports that the row was not removed, the caller hears of it through this
    // exception.
    if (!removed) throw DatabaseListStore::ListSaveError();
}

bool DatabaseViewModel::hasFileLocation() const {
    // A non-local database, or one with a bookmark, counts as located without a look at the disk.
    // Just the local one without a bookmark depends on a cached URL.
    if (!databaseReference_.isLocal() || databaseReference_.bookmarkData) return true;
    return DatabaseListStore::cachedDatabaseURL(databaseReference_).has_value();
}

void DatabaseViewModel::loadRememberedKeyFile(std::function<void(std::optional<RememberedKeyFile>)> completion) {
    // The reader works on its own copy of the reference, so it needs no session while the file is
    // being read.
    auto reference = databaseReference_;
    auto read = [reference]() -> std::shared_ptr<RememberedKeyFile> {
        auto url = DatabaseListStore::resolveBookmark(reference.keyFileBookmarkData, [&](const Bytes& renewed) {
            DatabaseListStore::setKeyFileBookmark(renewed, reference);
        });
        if (!url) return nullptr;
        auto bytes = CoordinatedFileReader::read(*url);
        auto file = std::make_shared<RememberedKeyFile>();
        file->data = SecureBytes(bytes.begin(), bytes.end());
        // The plain buffer is zeroed after its bytes were copied into SecureBytes. Swapping the
        // two steps would hand out a key file of zeros.
        std::fill(bytes.begin(), bytes.end(), 0);
        file->name = reference.keyFileFilename.value_or(url->filename().string());
        return file;
    };
    std::weak_ptr<DatabaseViewModel> weak = weak_from_this();
    CoordinatedFileReader::withTimeout<std::shared_ptr<RememberedKeyFile>>(
        std::chrono::milliseconds(static_cast<long>(localReadLimitSeconds * 1000)), read, runtime_.mainQueue,
        runtime_.scheduler,
        [weak, completion](Outcome<std::shared_ptr<RememberedKeyFile>> outcome) {
            // A failed or timed-out read and a key file without a resolvable location look the
            // same to the caller: no key file.
            auto* file = std::get_if<std::shared_ptr<RememberedKeyFile>>(&outcome);
            if (!file || !*file) {
                completion(std::nullopt);
                return;
            }
            // Resolving may have stored a renewed bookmark in the list, so the session reloads its
            // reference. The completion below runs even if the session is gone.
            if (auto session = weak.lock()) session->reloadReferenceFromList();
            completion(std::move(**file));
        },
        operations_.startFileRead);
}

void DatabaseViewModel::setReadOnly(bool flag) {
    DatabaseListStore::setReadOnly(databaseReference_.id, flag);
    reloadReferenceFromList();
}

void DatabaseViewModel::renameDatabase(std::optional<std::string> nickname) {
    DatabaseReference reference = databaseReference_;
    // The list row is preferred to the session's copy, because update writes the whole reference
    // and an older copy would undo other changes made to the row. The session's copy serves when
    // the row is not listed.
    for (const auto& listed : DatabaseListStore::load()) {
        if (listed.id == reference.id) {
            reference = listed;
            break;
        }
    }
    reference.nickname = std::move(nickname);
    DatabaseListStore::update(reference);
    reloadReferenceFromList();
}

}  // namespace tessaly
