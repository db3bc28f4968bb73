/*
 * Finds the file a list entry means and keeps the stored bookmarks usable. A lookup resolves the
 * entry's bookmark first; when that gives nothing or leads into the Trash, it tries a file of the
 * stored name in the documents folder, and adopts it only after its signature is checked and its
 * new bookmark stored. Lookups can therefore write to the list: a stale bookmark is renewed on the
 * way, and a failure to do so does not spoil the answer. Relinking is the explicit route, where
 * the chosen file replaces the stored one under the list's lock.
 */
#include "Tessaly/storage/Container.hpp"
#include "Tessaly/storage/Bookmark.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileLock.hpp"
#include "Tessaly/storage/FileSystem.hpp"

namespace tessaly {

using namespace storage;

namespace {

// Keeps the managed copy in step with the user's file; a failure only leaves it older.
void refreshManagedCopy(const DatabaseReference& reference, const std::filesystem::path& url) {
    try {
        // The read finishes before the write begins, so an unreadable file leaves the existing
        // managed copy untouched.
        DatabaseListStore::writeManagedCopy(CoordinatedFileReader::read(url), reference);
    } catch (const Error&) {
    }
}

// None stands for failure, and the callers differ on it: a stale bookmark is kept in use, while
// the documents fallback gives up.
std::optional<Bytes> renewedBookmark(const std::filesystem::path& url) {
    try {
        return Bookmark::create(url);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Stores a renewed bookmark. One the list cannot take now (it could not be written, or
// another holder kept its lock) is renewed again at the next lookup: the stale one still resolves.
void storeRenewal(const std::function<void()>& store) {
    try {
        store();
    } catch (const DatabaseListStore::ListSaveError&) {
    } catch (const FileError& error) {
        // Only a busy lock is worth waiting out until the next lookup; other file errors go on to
        // the caller.
        if (error.code() != FileErrorCode::lockUnavailable) throw;
    }
}

}  // namespace

bool hasDatabaseSignature(const std::filesystem::path& url) {
    static constexpr std::uint8_t signature[] = {0x03, 0xD9, 0xA2, 0x9A, 0x67, 0xFB, 0x4B, 0xB5};
    try {
        const Bytes prefix = CoordinatedFileReader::readPrefix(url, sizeof signature);
        // The size is tested first because std::equal runs over the prefix alone: an empty file
        // would otherwise match.
        return prefix.size() == sizeof signature && std::equal(prefix.begin(), prefix.end(), signature);
    } catch (const Error&) {
        return false;
    }
}

DatabaseListStore::LocalDatabaseFileError::LocalDatabaseFileError()
    : TypedError(LocalDatabaseFileErrorCode::databaseInTrash,
                 "The database file is in the Trash. Restore it in your file manager, or choose the current file with "
                 "Locate Database File in Calvento.") {}

// None means that neither the bookmark nor the documents folder led to a file. The result inTrash
// still carries the path, so a caller can tell a trashed file from a lost one.
std::optional<DatabaseListStore::LocalDatabaseFileLocation> DatabaseListStore::localFileLocation(
    const DatabaseReference& reference) {
    if (!reference.bookmarkData) return documentsFallbackLocation(reference);
    const auto resolved = Bookmark::resolve(*reference.bookmarkData);
    if (!resolved) return documentsFallbackLocation(reference);
    if (Trash::contains(resolved->url)) {
        // A file of the same name in the documents folder wins over the trashed one, as when a
        // user deleted the database and put a new copy in its place.
        if (auto fallback = documentsFallbackLocation(reference)) return fallback;
        return LocalDatabaseFileLocation{LocalDatabaseFileLocation::Kind::inTrash, resolved->url};
    }
    if (resolved->isStale) {
        if (auto bytes = renewedBookmark(resolved->url)) {
            // Only the bookmark of the stored record changes; a record removed meanwhile stays
            // removed.
            storeRenewal([&] { modifyListed(reference.id, [&](DatabaseReference& r) { r.bookmarkData = *bytes; }); });
        }
    }
    return LocalDatabaseFileLocation{LocalDatabaseFileLocation::Kind::available, resolved->url};
}

// Gives a path only for a file that can be used: one in the Trash counts as none here.
std::optional<DatabaseListStore::Path> DatabaseListStore::resolvedLocalURL(const DatabaseReference& reference) {
    const auto location = localFileLocation(reference);
    if (!location || location->kind != LocalDatabaseFileLocation::Kind::available) return std::nullopt;
    return location->url;
}

// The cheap checks come first, then the signature, so that an unrelated file of the same name is
// not adopted. The new bookmark must be stored before the location is returned; otherwise the
// result is none.
std::optional<DatabaseListStore::LocalDatabaseFileLocation> DatabaseListStore::documentsFallbackLocation(
    const DatabaseReference& reference) {
    if (!reference.isDocumentsResident) return std::nullopt;
    // The stored name must stay a name inside the documents folder.
    if (!isPlainFileName(reference.filename)) return std::nullopt;
    const auto candidate = documentsFolder() / reference.filename;
    if (!existsNoFollow(candidate) || isDirectory(candidate)) return std::nullopt;
    if (!hasDatabaseSignature(candidate)) return std::nullopt;
    const auto bytes = renewedBookmark(candidate);
    if (!bytes) return std::nullopt;
    if (!storeRecoveredBookmark(reference.id, *bytes, candidate)) return std::nullopt;
    refreshManagedCopy(reference, candidate);
    return LocalDatabaseFileLocation{LocalDatabaseFileLocation::Kind::available, candidate};
}

// A bookmark that resolves outside the Trash to something existing settles it, even if the file
// was renamed. Otherwise the stored name decides, and a name that is no plain file name counts as
// missing.
bool DatabaseListStore::isDocumentsFileMissing(const DatabaseReference& reference) {
    if (!reference.isDocumentsResident) return false;
    if (reference.bookmarkData) {
        if (const auto resolved = Bookmark::resolve(*reference.bookmarkData))
            if (!Trash::contains(resolved->url) && existsNoFollow(resolved->url)) return false;
    }
    if (!isPlainFileName(reference.filename)) return true;
    return !existsNoFollow(documentsFolder() / reference.filename);
}

std::optional<DatabaseReference> DatabaseListStore::relink(const DatabaseReference& reference, const Path& chosen) {
    if (Trash::contains(chosen)) throw LocalDatabaseFileError();
    const Bytes bookmark = Bookmark::create(chosen);
    std::optional<DatabaseReference> updated;
    {
        // relinkReference takes this guard again, so it has to allow nesting. The managed copy is
        // refreshed after the block, when this guard is released.
        StoreLockGuard lock;
        updated = relinkReference(reference.id, chosen, bookmark);
    }
    if (!updated) return std::nullopt;
    refreshManagedCopy(*updated, chosen);
    return updated;
}

std::optional<DatabaseReference> DatabaseListStore::relinkReference(const Uuid& id, const Path& url, const Bytes& bookmark) {
    StoreLockGuard lock;
    List list = load();
    auto it = std::find_if(list.begin(), list.end(), [&](const DatabaseReference& r) { return r.id == id; });
    if (it == list.end() || !it->isLocal() || !it->bookmarkData) return std::nullopt;
    // The entry itself is left out of the duplicate test, so choosing its present file again is
    // allowed.
    List others;
    for (const auto& r : list)
        if (r.id != id) others.push_back(r);
    if (auto existing = existingReference(url, others))
        throw AddDatabaseError::duplicateFile(existing->id, existing->displayName());
    it->bookmarkData = bookmark;
    it->filename = filenameForURL(url);
    it->isDocumentsResident = isDocumentsResident(url);
    it->hasUnverifiedRelink = true;
    const DatabaseReference updated = *it;
    if (!save(list)) return std::nullopt;
    return updated;
}

std::optional<DatabaseListStore::Path> DatabaseListStore::resolveBookmark(
    const std::optional<Bytes>& bookmark, const std::function<void(const Bytes&)>& renewed) {
    if (!bookmark) return std::nullopt;
    const auto resolved = Bookmark::resolve(*bookmark);
    if (!resolved) return std::nullopt;
    // The old bookmark's path is returned whether or not the renewal could be made or stored.
    if (resolved->isStale)
        if (auto bytes = renewedBookmark(resolved->url)) storeRenewal([&] { renewed(*bytes); });
    return resolved->url;
}

void DatabaseListStore::setKeyFileBookmark(const Bytes& bookmark, const DatabaseReference& reference) {
    const auto name = filenameFromBookmark(bookmark);
    modifyListed(reference.id, [&](DatabaseReference& r) {
        r.keyFileBookmarkData = bookmark;
        // A name already stored stays; a bookmark that does not resolve leaves a missing one
        // missing.
        if (!r.keyFileFilename) r.keyFileFilename = name;
    });
}

void DatabaseListStore::refreshStoredBookmarks() {
    // Runs over the list as loaded at the start, and localFileLocation is called only for the
    // renewals it makes.
    for (const auto& reference : load()) {
        localFileLocation(reference);
        if (!reference.keyFileBookmarkData) continue;
        resolveBookmark(reference.keyFileBookmarkData, [&](const Bytes& bytes) { setKeyFileBookmark(bytes, reference); });
    }
}

std::optional<std::string> DatabaseListStore::filenameFromBookmark(ByteView bookmark) {
    const auto resolved = Bookmark::resolve(bookmark);
    if (!resolved) return std::nullopt;
    return filenameForURL(resolved->url);
}

}  // namespace tessaly
