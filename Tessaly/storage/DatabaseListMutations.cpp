/*
 * Adds, edits, reorders and removes entries of the database list. A change holds the store lock
 * from loading the list to saving it, so it builds on what is stored now and not on a caller's
 * older copy. Checks that can refuse an entry run before the list is written, and a refusal leaves
 * the list as it was. Most changes report a failed save by throwing, while cloud metadata updates,
 * bookmark recovery and removal report it in their result. Files and keys kept for a database are
 * deleted only after the list without it has been saved.
 */
#include <algorithm>

#include "Tessaly/model/KeychainService.hpp"
#include "Tessaly/model/UnicodeText.hpp"

#include "Tessaly/storage/Container.hpp"
#include "Tessaly/storage/Bookmark.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileLock.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"
#include "Tessaly/storage/Text.hpp"

namespace tessaly {

using namespace storage;

namespace {

// Gives nullopt both for a missing bookmark and for one that no longer resolves, so callers skip
// such entries instead of failing.
std::optional<std::filesystem::path> resolvedBookmarkPath(const std::optional<Bytes>& bookmark) {
    if (!bookmark) return std::nullopt;
    const auto resolved = Bookmark::resolve(*bookmark);
    if (!resolved) return std::nullopt;
    return resolvedStandardPath(resolved->url);
}

// Compares by Unicode canonical equivalence, so an accented letter stored as one code point
// matches the same letter stored as base plus accent.
bool samePath(const std::filesystem::path& a, const std::filesystem::path& b) {
    return canonicallyEqual(a.string(), b.string());
}

DatabaseListStore::List::iterator findID(DatabaseListStore::List& list, const Uuid& id) {
    return std::find_if(list.begin(), list.end(), [&](const DatabaseReference& r) { return r.id == id; });
}

// Narrower than isAutoFillCandidate below: a database that would be chosen only for being opened
// last is a candidate but not active.
bool isActiveAutoFill(const Uuid& id) {
    const auto active = DatabaseListStore::activeAutoFillReference(DatabaseListStore::load());
    return active && active->id == id;
}

// The database the AutoFill provider would open: legacy identities are its own.
bool isAutoFillCandidate(const Uuid& id) {
    const auto candidate = DatabaseListStore::autoFillCandidate();
    return candidate && candidate->id == id;
}

}  // namespace

void DatabaseListStore::defaultDeleteKeychainItem(const std::string& account) {
    try {
        KeychainService::remove(account);
    } catch (const std::exception&) {
        // A key that cannot be deleted now is no reason to keep a removed database listed.
    }
}

DatabaseListStore::AddDatabaseError DatabaseListStore::AddDatabaseError::duplicateFile(const Uuid& existing,
                                                                                     std::string filename) {
    // The message is built before the name is moved into the error; the other order would quote a
    // moved-from string.
    AddDatabaseError e(AddDatabaseErrorCode::duplicateFile, "\u201C" + filename + "\u201D is already in your database list.");
    e.existingReferenceID = existing;
    e.filename = std::move(filename);
    return e;
}

DatabaseListStore::AddDatabaseError DatabaseListStore::AddDatabaseError::duplicateCreatedFilename(std::string filename) {
    AddDatabaseError e(AddDatabaseErrorCode::duplicateCreatedFilename,
                       "\u201C" + filename + "\u201D is already used by a Calvento-only database.");
    e.filename = std::move(filename);
    return e;
}

DatabaseListStore::AddDatabaseError DatabaseListStore::AddDatabaseError::filenameNotUTF8() {
    return AddDatabaseError(AddDatabaseErrorCode::filenameNotUTF8,
                            "The file name is not valid UTF-8 text, so Calvento cannot keep it in the database list. "
                            "Rename the file and add it again.");
}

DatabaseListStore::ListSaveError::ListSaveError()
    : TypedError(ListSaveErrorCode::notSaved,
                 "The database list could not be saved. Check that there is free disk space, then try again.") {}

void DatabaseListStore::requireTextName(std::string_view filename) {
    if (!unicode::isValidUTF8(filename)) throw AddDatabaseError::filenameNotUTF8();
}

void DatabaseListStore::saveChanged(const List& list) {
    if (!save(list)) throw ListSaveError();
}

std::string DatabaseListStore::filenameForURL(const Path& url) {
    std::string last = url.filename().string();
    // A path ending in a slash has an empty last part, so the part before it is used: "/a/b.kdbx/"
    // gives "b.kdbx". The root itself has no name and ends up as "database.kdbx".
    if (last.empty() && url.has_parent_path() && url != url.root_path()) last = url.parent_path().filename().string();
    last = Path(last).filename().string();
    return last.empty() ? "database.kdbx" : last;
}

bool DatabaseListStore::isDocumentsResident(const Path& url) {
    // Only a direct child of the documents folder counts, not a file in a subfolder. Both sides
    // are resolved, so that two routes to the same folder compare equal.
    return resolvedStandardPath(resolvedStandardPath(url).parent_path()) == resolvedStandardPath(documentsFolder());
}

std::optional<DatabaseReference> DatabaseListStore::existingReference(const Path& url, const List& list) {
    const auto target = resolvedStandardPath(url);
    for (const auto& r : list) {
        // Cloud entries and entries without a bookmark have no user file to compare, so they can
        // never be reported as the existing one.
        if (!r.isLocal() || !r.bookmarkData) continue;
        const auto path = resolvedBookmarkPath(r.bookmarkData);
        if (path && samePath(*path, target)) return r;
    }
    return std::nullopt;
}

DatabaseReference DatabaseListStore::makeLocalReference(const Path& url) {
    DatabaseReference r;
    r.id = Uuid::random();
    r.filename = filenameForURL(url);
    r.bookmarkData = Bookmark::create(url);
    r.addedAt = environment().now();
    r.isDocumentsResident = isDocumentsResident(url);
    return r;
}

DatabaseReference DatabaseListStore::add(const Path& url) {
    // Everything that can refuse the file comes before the list changes, outside the lock.
    requireTextName(filenameForURL(url));
    // Reading before the lock keeps a slow disk from blocking others that wait for the list. The
    // same bytes later become the managed copy, so the file is read once.
    const Bytes bytes = CoordinatedFileReader::read(url);
    DatabaseReference reference;
    {
        StoreLockGuard lock;
        List list = load();
        // This check needs the lock: two callers adding the same file could otherwise both find it
        // unlisted and both append it.
        if (auto existing = existingReference(url, list))
            throw AddDatabaseError::duplicateFile(existing->id, existing->displayName());
        reference = makeLocalReference(url);
        list.push_back(reference);
        saveChanged(list);
    }
    // The managed copy is an extra. When it cannot be written, the database stays listed and its
    // reference is still returned.
    try {
        writeManagedCopy(bytes, reference);
    } catch (const Error&) {
    }
    return reference;
}

void DatabaseListStore::validateNewReference(const DatabaseReference& reference, const List& list) {
    requireTextName(reference.filename);
    if (!reference.bookmarkData) {
        checkCreatedFilename(reference, list);
        return;
    }
    const auto resolved = Bookmark::resolve(*reference.bookmarkData);
    // A bookmark that does not resolve has no path to compare, so the reference is accepted.
    if (!resolved) return;
    if (auto existing = existingReference(resolved->url, list))
        throw AddDatabaseError::duplicateFile(existing->id, existing->displayName());
}

// Names are compared in lowercase and only with app-only entries: "Home.kdbx" is refused when
// "home.KDBX" is one of those, but not when that belongs to a file of the user or the cloud.
void DatabaseListStore::checkCreatedFilename(const DatabaseReference& reference, const List& list) {
    const auto name = lowercased(reference.filename);
    for (const auto& r : list)
        if (r.isAppOnly() && lowercased(r.filename) == name)
            throw AddDatabaseError::duplicateCreatedFilename(reference.filename);
}

void DatabaseListStore::checkCloudDuplicate(const DatabaseReference& reference, const List& list) {
    if (!reference.source.cloud) return;
    const auto& mine = *reference.source.cloud;
    for (const auto& r : list) {
        if (!r.source.cloud) continue;
        const auto& other = *r.source.cloud;
        // Provider, account and file must all match: the same file ID under another account is a
        // different database. The error carries the ID of the listed entry but the name of the new
        // one.
        if (other.provider == mine.provider && other.accountId == mine.accountId && other.fileId == mine.fileId)
            throw AddDatabaseError::duplicateFile(r.id, reference.filename);
    }
}

void DatabaseListStore::appendChecked(const DatabaseReference& reference, const std::function<void(const List&)>& check) {
    requireTextName(reference.filename);
    StoreLockGuard lock;
    List list = load();
    // The check sees the list as loaded under this lock. If it throws, nothing has been appended
    // and the file is untouched.
    check(list);
    list.push_back(reference);
    saveChanged(list);
}

void DatabaseListStore::addCreatedLocal(const DatabaseReference& reference) {
    appendChecked(reference, [&](const List& list) { validateNewReference(reference, list); });
}

void DatabaseListStore::addCreatedCloud(const DatabaseReference& reference) {
    appendChecked(reference, [&](const List& list) { checkCloudDuplicate(reference, list); });
}

void DatabaseListStore::addAppOnlyCreatedLocal(const DatabaseReference& reference, ByteView bytes) {
    try {
        appendChecked(reference, [&](const List& list) {
            // The name is checked first, so a refused name writes no copy. The copy comes before
            // the list is saved, so a failed copy adds no entry whose only data is missing.
            checkCreatedFilename(reference, list);
            cacheDatabaseCopy(bytes, reference);
        });
    } catch (const ListSaveError&) {
        // The copy of a database that was never listed would be found by nothing.
        std::error_code ignored;
        // The error_code form keeps a failed cleanup from throwing and taking the place of the
        // save error, which is passed on below.
        std::filesystem::remove(copyLocation(reference), ignored);
        throw;
    }
}

DatabaseReference DatabaseListStore::addCloud(const std::string& provider, const std::string& accountId,
                                              const CloudFile& file) {
    requireTextName(file.name);
    StoreLockGuard lock;
    List list = load();
    // Adding a cloud file that is already listed is no error here, unlike in checkCloudDuplicate:
    // the existing entry is returned unchanged and nothing is saved.
    for (const auto& r : list)
        if (r.source.cloud && r.source.cloud->provider == provider && r.source.cloud->accountId == accountId &&
            r.source.cloud->fileId == file.id)
            return r;
    DatabaseReference r;
    r.id = Uuid::random();
    r.filename = file.name;
    r.addedAt = environment().now();
    CloudSyncMetadata metadata;
    metadata.provider = provider;
    metadata.accountId = accountId;
    metadata.fileId = file.id;
    metadata.displayPath = file.path;
    metadata.remoteModifiedAt = file.modifiedDate;
    r.source = DatabaseSource::cloudSource(std::move(metadata));
    list.push_back(r);
    saveChanged(list);
    return r;
}

namespace {

constexpr const char* removedIDsKey = "removedDatabaseIDs";
constexpr std::size_t rememberedRemovals = 256;

std::vector<std::string> removedIDs() {
    std::vector<std::string> out;
    const auto stored = DatabaseListStore::sharedDefaults()->object(removedIDsKey);
    // An absent setting, or one that is not an array, counts as no removals.
    if (!stored || !stored->array()) return out;
    for (const auto& v : *stored->array())
        if (v.text()) out.push_back(*v.text());
    return out;
}

// Remembers a removed database, so that a caller still holding its reference cannot list it again.
void rememberRemoval(const Uuid& id) {
    auto ids = removedIDs();
    ids.push_back(id.string());
    // Only the newest 256 removals are kept, and new ones go at the end: with 257 IDs the first is
    // erased.
    if (ids.size() > rememberedRemovals) ids.erase(ids.begin(), ids.end() - rememberedRemovals);
    SettingsValue::Array array(ids.begin(), ids.end());
    DatabaseListStore::sharedDefaults()->set(removedIDsKey, SettingsValue(std::move(array)));
}

bool wasRemoved(const Uuid& id) {
    const auto ids = removedIDs();
    return std::find(ids.begin(), ids.end(), id.string()) != ids.end();
}

}  // namespace

// Replaces the whole stored record, so any field the caller holds in an older state overwrites the
// newer one; modifyListed suits a change to single fields. An unlisted reference is appended
// unless its ID is among the remembered removals, in which case nothing is saved.
void DatabaseListStore::update(const DatabaseReference& reference) {
    StoreLockGuard lock;
    List list = load();
    if (auto it = findID(list, reference.id); it != list.end())
        *it = reference;
    else if (!wasRemoved(reference.id))
        list.push_back(reference);
    else
        return;
    saveChanged(list);
}

std::optional<DatabaseReference> DatabaseListStore::modifyListed(const Uuid& id,
                                                                 const std::function<void(DatabaseReference&)>& change) {
    StoreLockGuard lock;
    List list = load();
    auto it = findID(list, id);
    if (it == list.end()) return std::nullopt;
    // The change is applied to the record just loaded, so fields it does not touch keep their
    // stored values even if the caller's own copy is out of date.
    change(*it);
    saveChanged(list);
    return *it;
}

std::string DatabaseListStore::revisionFingerprint(const CloudSyncMetadata& m) {
    // The separator keeps the two parts apart: revision "ab" with hash "c" would otherwise equal
    // "a" with "bc". A missing part reads the same as an empty one.
    return m.remoteRev.value_or("") + "\x1F" + m.remoteContentHash.value_or("");
}

std::optional<DatabaseReference> DatabaseListStore::updateCloudSyncMetadata(
    const Uuid& id, const CloudSyncMetadata& startedFrom, const std::function<void(CloudSyncMetadata&)>& change) {
    StoreLockGuard lock;
    List list = load();
    auto it = findID(list, id);
    if (it == list.end() || !it->source.cloud) return std::nullopt;
    // The stored revision has moved on since the caller began, so its result describes an older
    // state. The change is dropped and the newer stored record is returned, which the caller must
    // not mistake for its own update. A nullopt means the entry is unlisted, has no cloud source
    // or could not be saved.
    if (revisionFingerprint(*it->source.cloud) != revisionFingerprint(startedFrom)) return *it;
    change(*it->source.cloud);
    const DatabaseReference updated = *it;
    if (!save(list)) return std::nullopt;
    return updated;
}

void DatabaseListStore::setReadOnly(const Uuid& id, bool flag) {
    modifyListed(id, [&](DatabaseReference& r) { r.isReadOnly = flag; });
}

void DatabaseListStore::setAutoFillEnabled(const Uuid& id, bool flag) {
    StoreLockGuard lock;
    List list = load();
    auto it = findID(list, id);
    if (it == list.end() || it->autoFillEnabled == flag) return;
    // Both answers are taken before the flag changes: once disabled, this database is neither
    // active nor a candidate, and the steps below would take it for one that never was.
    const bool wasActive = isActiveAutoFill(id);
    const bool wasCandidate = isAutoFillCandidate(id);
    modifyListed(id, [&](DatabaseReference& r) { r.autoFillEnabled = flag; });
    if (flag) return;
    // The replacement is the most recently opened of the other enabled databases. When there is
    // none, nullopt clears the setting.
    if (wasActive) setActiveAutoFillDatabaseID(replacementAutoFillDatabaseID(id));
    environment().removeCredentialIdentities(id, wasCandidate);
}

void DatabaseListStore::move(const std::set<std::size_t>& offsets, std::size_t destination) {
    StoreLockGuard lock;
    List list = load();
    // Offsets of a list that changed meanwhile are dropped, never read past the end.
    std::vector<std::size_t> valid;
    for (auto o : offsets)
        if (o < list.size()) valid.push_back(o);
    List taken;
    for (auto o : valid) taken.push_back(list[o]);
    // The destination counts positions before anything is taken out, so it shrinks by the moved
    // entries in front of it. With A B C D, offsets 0 and 1 and destination 3, two lie below, the
    // position becomes 1, and the result is C A B D. The subtraction cannot wrap, since the
    // offsets are distinct and at most `destination` of them are smaller than it.
    const auto below = static_cast<std::size_t>(std::count_if(valid.begin(), valid.end(), [&](std::size_t o) { return o < destination; }));
    std::size_t adjusted = destination - below;
    // Erasing from the highest offset down keeps the lower ones valid. This relies on the set
    // handing out its offsets in ascending order.
    for (auto o = valid.rbegin(); o != valid.rend(); ++o) list.erase(list.begin() + static_cast<std::ptrdiff_t>(*o));
    // A destination beyond the end appends the entries.
    adjusted = std::min(adjusted, list.size());
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(adjusted), taken.begin(), taken.end());
    saveChanged(list);
}

void DatabaseListStore::recordOpened(const Uuid& id, Date at) {
    StoreLockGuard lock;
    // The outer lock spans this save and the setting below, so no other holder can disable or
    // remove the database in between.
    const auto updated = modifyListed(id, [&](DatabaseReference& r) {
        r.lastOpenedAt = at;
        r.hasUnverifiedRelink = false;
    });
    if (updated && updated->autoFillEnabled) setActiveAutoFillDatabaseID(id);
}

void DatabaseListStore::clearLegacyKeychainFilename(const Uuid& id) {
    StoreLockGuard lock;
    List list = load();
    auto it = findID(list, id);
    // Without a legacy name there is nothing to clear, and the list is not rewritten.
    if (it == list.end() || !it->legacyKeychainFilename) return;
    it->legacyKeychainFilename.reset();
    saveChanged(list);
}

bool DatabaseListStore::storeRecoveredBookmark(const Uuid& id, const Bytes& bookmark, const Path& url) {
    StoreLockGuard lock;
    List list = load();
    auto it = findID(list, id);
    if (it == list.end()) return false;
    const auto target = resolvedStandardPath(url);
    for (const auto& r : list) {
        if (!r.isDocumentsResident || !r.isLocal()) continue;
        const auto path = resolvedBookmarkPath(r.bookmarkData);
        if (!path || !samePath(*path, target)) continue;
        // Another documents entry already points at this file. Storing the bookmark would leave
        // two entries on one file, so the old one stays. False also stands for an unlisted ID or a
        // failed save.
        if (r.id != id) return false;
        break;
    }
    it->bookmarkData = bookmark;
    return save(list);
}

bool DatabaseListStore::remove(const Uuid& id, const std::function<void(Work)>& runKeyringDeletes) {
    Work deleteKeys;
    {
        StoreLockGuard lock;
        List list = load();
        auto it = findID(list, id);
        // A database that is not listed counts as removed, and nothing is deleted for it.
        if (it == list.end()) return true;
        // A copy, because the erase below invalidates the iterator while the record is still
        // needed to find its files and keychain name. Whether it was the candidate can likewise
        // only be asked while it is listed.
        const DatabaseReference removed = *it;
        const bool wasCandidate = isAutoFillCandidate(id);

        list.erase(std::remove_if(list.begin(), list.end(), [&](const DatabaseReference& r) { return r.id == id; }),
                   list.end());
        // Nothing that cannot be recovered goes before the shorter list is safely written.
        if (!save(list)) return false;
        rememberRemoval(id);
        const auto stored = sharedDefaults()->string(activeAutoFillDatabaseIDKey);
        if (stored && Uuid::parse(*stored) == id) setActiveAutoFillDatabaseID(std::nullopt);

        std::vector<std::string> accounts{KeychainService::compositeKeyAccount(id)};
        if (removed.legacyKeychainFilename)
            accounts.push_back(KeychainService::compositeKeyAccount(*removed.legacyKeychainFilename));
        // The closure owns the account names and its own copy of the delete function, because a
        // runner may call it after this function has returned.
        deleteKeys = [accounts = std::move(accounts), deleteItem = environment().deleteKeychainItem] {
            // The row is gone whatever the keyring answers.
            for (const auto& account : accounts) {
                try {
                    deleteItem(account);
                } catch (...) {
                }
            }
        };
        // Each cleanup step gets its own catch, so a copy that cannot be deleted does not keep the
        // backups or queued uploads from being dropped.
        auto ignoring = [](const std::function<void()>& step) {
            try {
                step();
            } catch (const std::exception&) {
            }
        };
        ignoring([&] { removeAll(copyLocation(removed)); });
        ignoring([&] { removeAll(backupsFolder(id)); });
        ignoring([&] { PendingUploadQueue::drop(PendingUploadQueue::folder(id)); });
        environment().removeCredentialIdentities(id, wasCandidate);
    }
    // The keyring may answer only after its timeout (a stopped daemon): never while this
    // holds the list's lock, which other programs wait for.
    if (runKeyringDeletes) {
        runKeyringDeletes(std::move(deleteKeys));
    } else {
        deleteKeys();
    }
    return true;
}

}  // namespace tessaly
