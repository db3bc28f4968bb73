/*
 * Keeps the database list as a JSON file and decides which of its entries AutoFill opens. Loading
 * first turns an older single-database setting into a list when no list file exists, then decodes
 * and normalizes what is stored. The active AutoFill ID lives in the shared settings rather than
 * in the list, so a successful save also drops an ID that no longer names an enabled entry.
 * Functions here call one another while holding the store lock, so they rely on its holder being
 * able to take it again.
 */
#include <cerrno>
#include <cstdio>

#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/storage/Container.hpp"
#include "Tessaly/model/HexPairs.hpp"
#include "Tessaly/platform/Base64.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileLock.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/storage/Text.hpp"

namespace tessaly {

using namespace storage;

// The static is built on first use and shared from then on, so an operation replaced through this
// reference is replaced for every later caller.
DatabaseListStore::Environment& DatabaseListStore::environment() {
    static Environment env;
    return env;
}

std::shared_ptr<SettingsStore> DatabaseListStore::sharedDefaults() {
    if (auto shared = UserDefaults::shared()) return shared;
    return UserDefaults::standard();
}

DatabaseListStore::Path DatabaseListStore::listURL() { return containerFolder() / "database-list.json"; }

namespace {

// Keeps every element that decodes. An element that does not is never dropped silently:
// the file is copied aside first, so the next save cannot erase the user's databases.
DatabaseListStore::List decodeList(const Bytes& bytes, const std::filesystem::path& file) {
    auto decoded = decodeDatabaseList(bytes);
    if (decoded.damaged) {
        // The name comes from the content: the first 8 digest bytes give 16 hex digits. Loading
        // the same damaged bytes again finds that name taken and makes no second copy.
        const auto digest = crypto::sha256<Bytes>(bytes);
        const auto aside = file.parent_path() /
                           ("database-list.unreadable-" + lowercaseHex(ByteView(digest).first(8)) + ".json");
        if (!existsNoFollow(aside)) {
            try {
                storage::writeFileAtomically(aside, bytes);
            } catch (const FileError&) {
            }
        }
    }
    return std::move(decoded.references);
}

// A list that is there but cannot be read (an I/O error, something other than a file in
// its place) is moved aside under a name of its own, as an undecodable one is copied aside,
// so that the next save cannot replace the user's list.
void setAsideUnreadable(const std::filesystem::path& file) {
    // The content cannot be read, so no digest can name the file and random bytes do instead.
    // Without them the file stays where it is.
    std::uint8_t tag[8];
    if (crypto::randomFill(tag) != 0) return;
    const auto aside = file.parent_path() / ("database-list.unreadable-" + lowercaseHex(ByteView(tag, sizeof tag)) + ".json");
    ::rename(file.c_str(), aside.c_str());
}

std::optional<Uuid> storedActiveID() {
    auto text = DatabaseListStore::sharedDefaults()->string(DatabaseListStore::activeAutoFillDatabaseIDKey);
    if (!text) return std::nullopt;
    return Uuid::parse(*text);
}

// The later of equal times loses: the earlier reference in the list is kept.
std::optional<DatabaseReference> latestOpened(const DatabaseListStore::List& list,
                                              const std::function<bool(const DatabaseReference&)>& eligible) {
    std::optional<DatabaseReference> best;
    for (const auto& r : list) {
        // Entries that were never opened drop out here, which also makes both dereferences in the
        // comparison below valid.
        if (!r.autoFillEnabled || !r.lastOpenedAt || !eligible(r)) continue;
        if (!best || *r.lastOpenedAt > *best->lastOpenedAt) best = r;
    }
    return best;
}

}  // namespace

DatabaseListStore::List DatabaseListStore::loadWithoutMigration() {
    StoreLockGuard lock;
    Bytes bytes;
    try {
        bytes = readWholeFile(listURL());
    } catch (const FileError& error) {
        // ENOENT only means that no list has been written yet, so there is nothing to set aside.
        if (error.errorNumber() != ENOENT) setAsideUnreadable(listURL());
        return {};
    }
    return normalized(decodeList(bytes, listURL()));
}

DatabaseListStore::List DatabaseListStore::load() {
    StoreLockGuard lock;
    // Checked under the lock, so that two programs starting together cannot both find the list
    // missing and migrate.
    if (!existsNoFollow(listURL())) {
        StoreLockGuard again;
        migrateLegacyIfNeeded();
    }
    return loadWithoutMigration();
}

// Runs on reading and on writing, so callers and the file both see at most one quick-launch entry,
// the first flagged. Flags true, false, true become true, false, false. A nickname "  Work "
// becomes "Work", and one of spaces alone becomes nullopt.
DatabaseListStore::List DatabaseListStore::normalized(List list) {
    bool quickLaunchSeen = false;
    for (auto& r : list) {
        if (r.nickname) {
            auto trimmed = trimmedWhitespace(*r.nickname);
            r.nickname = trimmed.empty() ? std::nullopt : std::optional(trimmed);
        }
        if (r.isQuickLaunch) {
            if (quickLaunchSeen) r.isQuickLaunch = false;
            quickLaunchSeen = true;
        }
    }
    return list;
}

bool DatabaseListStore::save(const List& list) {
    StoreLockGuard lock;
    const List normal = normalized(list);
    const auto text = encodeDatabaseList(normal);
    if (!text) return false;
    try {
        createDirectories(listURL().parent_path());
        CoordinatedFileReader::write(view(*text), listURL());
    } catch (const FileError&) {
        return false;
    }
    auto defaults = sharedDefaults();
    // Set only after the list is written: a failed save returns earlier and leaves the migration
    // unmarked.
    defaults->set(migrationVersionKey, SettingsValue(1));
    if (const auto active = storedActiveID()) {
        const bool valid = std::any_of(normal.begin(), normal.end(),
                                       [&](const DatabaseReference& r) { return r.id == *active && r.autoFillEnabled; });
        // Clearing with nullopt only removes the setting and does not load the list, so save is
        // not entered again from here.
        if (!valid) {
            StoreLockGuard again;
            setActiveAutoFillDatabaseID(std::nullopt);
        }
    }
    return true;
}

void DatabaseListStore::migrateLegacyIfNeeded() {
    StoreLockGuard lock;
    auto defaults = sharedDefaults();
    if (existsNoFollow(listURL())) {
        defaults->set(migrationVersionKey, SettingsValue(1));
        return;
    }
    const auto legacy = legacyReference();
    if (!legacy) {
        defaults->set(migrationVersionKey, SettingsValue(1));
        return;
    }
    save({*legacy});
    // A successful save has already dropped a stored ID that does not name the migrated entry, so
    // the legacy database becomes active unless it already is.
    if (!storedActiveID()) setActiveAutoFillDatabaseID(legacy->id);
    migrateLegacyManagedCopy(*legacy);
}

std::optional<DatabaseReference> DatabaseListStore::legacyReference() {
    auto defaults = sharedDefaults();
    const auto bookmark = defaults->data(legacyBookmarkKey);
    auto filename = defaults->string(legacyFilenameKey);
    if (!bookmark || !filename || filename->empty()) return std::nullopt;
    DatabaseReference r;
    // Derived rather than random, so migrating the same settings again gives the same ID and finds
    // the same managed copy.
    r.id = legacyReferenceID(*bookmark, *filename);
    r.filename = *filename;
    r.bookmarkData = *bookmark;
    r.isQuickLaunch = true;
    r.addedAt = environment().now();
    // Remembers the name the key was stored under, so that removing the database can delete that
    // keychain item too.
    r.legacyKeychainFilename = *filename;
    r.autoFillEnabled = true;
    return r;
}

Uuid DatabaseListStore::legacyReferenceID(ByteView bookmark, std::string_view filename) {
    crypto::Hasher hasher(crypto::HashKind::sha256);
    hasher.update(bookmark);
    hasher.update(view(filename));
    const auto digest = hasher.finish<Bytes>();
    Uuid id;
    std::copy_n(digest.begin(), 16, id.bytes.begin());
    // The first 16 of the 32 digest bytes become the ID, with the UUID version set to 5 and the
    // variant bits to binary 10. For example, byte 6 goes from 0xA7 to 0x57 and byte 8 from 0xF1
    // to 0xB1.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x50);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

void DatabaseListStore::migrateLegacyManagedCopy(const DatabaseReference& reference) {
    const auto filename = sharedDefaults()->string(legacyFilenameKey);
    // The stored name is confined to the folder: no path may lead elsewhere.
    if (!filename || !isPlainFileName(*filename)) return;
    const auto source = databasesFolder() / *filename;
    if (!existsNoFollow(source) || std::filesystem::is_symlink(source)) return;
    // A managed copy already in place is kept, never overwritten with the older file. A failed
    // copy is ignored below, and the migrated entry stays listed without one.
    if (existsNoFollow(managedCopyURL(reference.id))) return;
    try {
        writeManagedCopy(CoordinatedFileReader::read(source), reference);
    } catch (const Error&) {
    }
}

std::optional<DatabaseReference> DatabaseListStore::activeAutoFillReference(const List& list) {
    // A stored ID that is unlisted or disabled does not end the search: the first enabled entry
    // carrying a legacy keychain filename is tried next.
    if (const auto active = storedActiveID()) {
        auto it = std::find_if(list.begin(), list.end(), [&](const DatabaseReference& r) { return r.id == *active; });
        if (it != list.end() && it->autoFillEnabled) return *it;
    }
    auto legacy = std::find_if(list.begin(), list.end(), [](const DatabaseReference& r) {
        return r.legacyKeychainFilename && r.autoFillEnabled;
    });
    if (legacy != list.end()) return *legacy;
    return std::nullopt;
}

void DatabaseListStore::setActiveAutoFillDatabaseID(std::optional<Uuid> id) {
    auto defaults = sharedDefaults();
    if (!id) {
        defaults->remove(activeAutoFillDatabaseIDKey);
        return;
    }
    // Must not be load(): migration calls this function, and if its save had failed, load() would
    // find no list file and start the migration again without end.
    const List list = loadWithoutMigration();
    auto it = std::find_if(list.begin(), list.end(), [&](const DatabaseReference& r) { return r.id == *id; });
    // Only a listed, disabled database is refused; an ID that is not in the list is still stored.
    if (it != list.end() && !it->autoFillEnabled) return;
    defaults->set(activeAutoFillDatabaseIDKey, SettingsValue(id->string()));
}

std::optional<Uuid> DatabaseListStore::replacementAutoFillDatabaseID(const Uuid& excluding) {
    const auto best = latestOpened(load(), [&](const DatabaseReference& r) { return r.id != excluding; });
    if (!best) return std::nullopt;
    return best->id;
}

std::optional<DatabaseReference> DatabaseListStore::autoFillCandidate() {
    const List list = load();
    // The explicit or legacy choice comes first, then the most recently opened enabled entry. With
    // neither, as when no enabled entry was ever opened, there is no candidate.
    if (auto active = activeAutoFillReference(list)) return active;
    return latestOpened(list, [](const DatabaseReference&) { return true; });
}

DatabaseListStore::List DatabaseListStore::autoFillEnabledReferences() {
    List out;
    for (auto& r : load())
        if (r.autoFillEnabled) out.push_back(r);
    return out;
}

std::optional<DatabaseReference> DatabaseListStore::quickLaunchReference() {
    for (auto& r : load())
        if (r.isQuickLaunch) return r;
    return std::nullopt;
}

}  // namespace tessaly
