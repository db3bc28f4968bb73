/*
 * Creates a new encrypted database and puts it where the user wants it. prepare turns a request
 * into encrypted bytes, reads them back to prove they open, and keeps the parsed tree, the keys
 * and the digest together. finish then takes that result to one of three destinations: a file, a
 * cloud account or the app's own storage. It adds the list entry last for files and cloud, so an
 * earlier failure leaves no entry behind. create runs both steps inside a background task, while
 * finishFilesExport serves a file that is already written. Outside effects go mostly through the
 * Environment, whose live() gives the real ones.
 */
#include "Tessaly/sync/DatabaseCreationService.hpp"

#include <algorithm>
#include <thread>

#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/kdbx/KDBXCiphers.hpp"
#include "Tessaly/kdbx/KDBXDatabaseReader.hpp"
#include "Tessaly/kdbx/KDBXWriter.hpp"
#include "Tessaly/model/SecureRandom.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/storage/Bookmark.hpp"
#include "Tessaly/storage/Container.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileLock.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/storage/Text.hpp"
#include "Tessaly/sync/CloudProviderError.hpp"

namespace tessaly {

namespace {

using Service = DatabaseCreationService;
using CreationError = Service::CreationError;
using CreationErrorCode = Service::CreationErrorCode;

// Strips any of the given characters from both ends and leaves those inside: "/a/b/" without "/"
// gives "a/b". A text made only of them gives an empty string.
std::string withoutEnds(std::string text, std::string_view characters) {
    const auto first = text.find_first_not_of(characters);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(characters);
    return text.substr(first, last - first + 1);
}

// White space, line breaks and dots off both ends, until none is left there.
std::string trimmedOfBlanksAndDots(std::string text) {
    // One pass is not enough, because removing dots can bare a blank and the reverse. "Bank. ."
    // becomes "Bank. " in the first pass and "Bank" in the second; the third changes nothing and
    // ends the loop.
    for (;;) {
        std::string next = withoutEnds(storage::trimmedWhitespace(text), ".");
        if (next == text) return text;
        text = std::move(next);
    }
}

// The extension after the last dot; none for a name whose only dot leads it.
std::optional<std::string> pathExtension(const std::string& name) {
    // Equal lengths mean that no extension was cut off. Otherwise the stem's length is the
    // position of the dot: for "a.b.kdbx" the stem "a.b" has 3 characters, and the extension
    // starts at 4.
    const std::string stem = storage::deletingPathExtension(name);
    if (stem.size() == name.size()) return std::nullopt;
    return name.substr(stem.size() + 1);
}

// Holds what the destinations have in common. The bookmark and the cloud source are left unset
// here; the caller adds the one its destination needs.
DatabaseReference newReference(const PreparedDatabase& prepared, std::string filename) {
    DatabaseReference r;
    r.id = prepared.id;
    r.filename = std::move(filename);
    r.keyFileBookmarkData = prepared.keyFileBookmarkData;
    r.keyFileFilename = prepared.keyFileFilename;
    r.addedAt = prepared.addedAt;
    r.autoFillEnabled = true;
    return r;
}

// Named after the file the user chose in the save dialog, which need not be the suggested name.
DatabaseReference filesReference(const PreparedDatabase& prepared, const std::filesystem::path& url, Bytes bookmark) {
    DatabaseReference r = newReference(prepared, DatabaseListStore::filenameForURL(url));
    r.bookmarkData = std::move(bookmark);
    r.isDocumentsResident = DatabaseListStore::isDocumentsResident(url);
    return r;
}

// The fields are filled by position, so their order must match CreatedDatabase. The prepared
// database is copied from, not emptied, and its encrypted bytes are not passed on.
CreatedDatabase created(const PreparedDatabase& prepared, DatabaseReference reference) {
    return {std::move(reference), prepared.rootGroup,       prepared.meta,           prepared.formatVersion,
            prepared.sessionKey,  prepared.compositeKey,    prepared.openTimeSHA512};
}

}  // namespace

// The three branches share one pattern: check the name or path against the list, store the bytes,
// then add the entry. The checks come first so that a refused database leaves no file on disk or
// server. Nothing is rolled back when a later step throws, so a file already written or uploaded
// then stays without an entry.
CreatedDatabase DatabaseCreationService::finish(const PreparedDatabase& prepared,
                                                const DatabaseCreationDestination& destination,
                                                const Environment& env) {
    if (const auto* files = std::get_if<DatabaseCreationDestination::Files>(&destination.value)) {
        const auto reference = filesReference(prepared, files->url, files->bookmarkData);
        // Also refuses a name the list cannot keep, before the file is written.
        DatabaseListStore::validateNewReference(reference, DatabaseListStore::load());
        env.writePrimaryFile(prepared.encryptedBytes, files->url, true);
        // The cached copy is written before the entry is added, so the list does not name a
        // database whose copy failed to be stored.
        env.cacheDatabaseCopy(prepared.encryptedBytes, reference);
        env.addCreatedLocal(reference);
        return created(prepared, reference);
    }
    if (const auto* cloud = std::get_if<DatabaseCreationDestination::Cloud>(&destination.value)) {
        // The path is worked out once and used for both the duplicate check and the upload, so the
        // two cannot disagree.
        const std::string path = Service::remotePath(prepared.filename, cloud->folderPath);
        env.validateCreatedCloud(cloud->provider, cloud->accountId, path, prepared.filename);
        const CloudCreatedFile file =
            env.createCloudFile(cloud->provider, cloud->accountId, path, prepared.encryptedBytes, [](double) {});
        DatabaseReference reference = newReference(prepared, prepared.filename);
        CloudSyncMetadata metadata;
        metadata.provider = cloud->provider;
        metadata.accountId = cloud->accountId;
        // The id and path come from the provider's answer, not from the path that was asked for,
        // because later metadata calls use this id.
        metadata.fileId = file.file.id;
        metadata.displayPath = file.file.path;
        // The remote state of the upload is recorded at once, so that the next resolve has
        // something to compare the server's answer with.
        metadata.remoteContentHash = file.metadata.contentHash;
        metadata.remoteModifiedAt = file.metadata.modifiedDate;
        metadata.remoteRev = file.metadata.rev;
        // This is the time prepare took, the same as the entry's addedAt, not the moment the
        // upload ended.
        metadata.lastSyncedAt = prepared.addedAt;
        reference.source = DatabaseSource::cloudSource(std::move(metadata));
        env.cacheDatabaseCopy(prepared.encryptedBytes, reference);
        env.addCreatedCloud(reference);
        return created(prepared, reference);
    }
    // Reached for a destination that is neither Files nor Cloud. There is no outside file here, so
    // bytes and entry are handed over in a single call.
    const DatabaseReference reference = newReference(prepared, prepared.filename);
    DatabaseListStore::checkCreatedFilename(reference, DatabaseListStore::load());
    env.addAppOnlyCreatedLocal(reference, prepared.encryptedBytes);
    return created(prepared, reference);
}

namespace {

// Gives the group a fresh random id. Its times are left to the caller.
KPGroupPtr newGroup(std::string name, std::int64_t icon, bool expanded) {
    auto group = KPGroup::make(Uuid::random(), std::move(name));
    group->iconID = icon;
    group->isExpanded = expanded;
    return group;
}

}  // namespace

// ---- Presets and ciphers

std::string DatabaseCreationKDFPresets::rawValue(DatabaseCreationKDFPreset preset) {
    switch (preset) {
        case DatabaseCreationKDFPreset::balanced: return "balanced";
        case DatabaseCreationKDFPreset::strong: return "strong";
        case DatabaseCreationKDFPreset::maximum: return "maximum";
    }
    // Reached only for a value outside the enumerators. The other switches over presets and error
    // codes end in the same way.
    return {};
}

// Searches through rawValue, so the stored names are spelled in one place only. The match is
// exact, including case; an unknown name gives none.
std::optional<DatabaseCreationKDFPreset> DatabaseCreationKDFPresets::fromRawValue(std::string_view raw) {
    for (auto preset : allCases)
        if (rawValue(preset) == raw) return preset;
    return std::nullopt;
}

std::string DatabaseCreationKDFPresets::displayName(DatabaseCreationKDFPreset preset) {
    switch (preset) {
        case DatabaseCreationKDFPreset::balanced: return "Balanced";
        case DatabaseCreationKDFPreset::strong: return "Strong";
        case DatabaseCreationKDFPreset::maximum: return "Maximum";
    }
    return {};
}

// The sizes are 64, 128 and 256 times 1048576 bytes. They end up in the header of the new file,
// and prepare must be able to read that file back under the AutoFill limit, so a larger preset has
// to fit that limit too.
std::uint64_t DatabaseCreationKDFPresets::memoryBytes(DatabaseCreationKDFPreset preset) {
    switch (preset) {
        case DatabaseCreationKDFPreset::balanced: return 67108864;
        case DatabaseCreationKDFPreset::strong: return 134217728;
        case DatabaseCreationKDFPreset::maximum: return 268435456;
    }
    return 0;
}

std::uint64_t DatabaseCreationKDFPresets::iterations(DatabaseCreationKDFPreset preset) {
    return preset == DatabaseCreationKDFPreset::maximum ? 12 : 10;
}

// Shifting by 20 bits divides by 1048576: balanced has 67108864 bytes, which gives "64 MB memory,
// 10 iterations".
std::string DatabaseCreationKDFPresets::detailText(DatabaseCreationKDFPreset preset) {
    return std::to_string(memoryBytes(preset) >> 20) + " MB memory, " + std::to_string(iterations(preset)) +
           " iterations";
}

// Whatever is not aes256 is named chacha20, and identifier chooses the same way. A third cipher
// would need both changed.
std::string DatabaseCreationCiphers::rawValue(DatabaseCreationCipher cipher) {
    return cipher == DatabaseCreationCipher::aes256 ? "aes256" : "chacha20";
}

std::optional<DatabaseCreationCipher> DatabaseCreationCiphers::fromRawValue(std::string_view raw) {
    for (auto cipher : allCases)
        if (rawValue(cipher) == raw) return cipher;
    return std::nullopt;
}

Bytes DatabaseCreationCiphers::identifier(DatabaseCreationCipher cipher) {
    const auto& id = cipher == DatabaseCreationCipher::aes256 ? KDBXIdentifiers::aes256 : KDBXIdentifiers::chacha20;
    return Bytes(id.begin(), id.end());
}

std::string DatabaseCreationService::CreationError::text(CreationErrorCode code) {
    switch (code) {
        case CreationErrorCode::invalidName: return "Enter a valid database name.";
        case CreationErrorCode::missingKeyComponent: return "Add a master password, key file, or both.";
        case CreationErrorCode::destinationUnavailable: return "Choose a writable Files destination.";
        case CreationErrorCode::generatedFileFailedToReopen:
            return "The new database could not be verified after encryption.";
    }
    return {};
}

// ---- Pure rules

std::string DatabaseCreationService::databaseFilename(std::string_view displayName) {
    // Turns a display name into a file name: " My/Bank. " loses its outer blanks, becomes
    // "My_Bank." and then "My_Bank", and ends as "My_Bank.kdbx".
    std::string name;
    for (char c : storage::trimmedWhitespace(displayName)) {
        // Single bytes only: none of the replaced characters occurs inside a UTF-8 sequence.
        const bool reserved = std::string_view("/:\\?%*|\"<>").find(c) != std::string_view::npos;
        name.push_back(reserved ? '_' : c);
    }
    name = trimmedOfBlanksAndDots(std::move(name));
    // Tested after trimming, so a name of blanks and dots alone is refused too. A name of reserved
    // characters passes, since they have become underscores.
    if (name.empty()) throw CreationError(CreationErrorCode::invalidName);
    const auto extension = pathExtension(name);
    // Only this extension is kept, in whatever case it was typed: "Home.KDBX" stays as it is,
    // while "notes.txt" becomes "notes.txt.kdbx".
    if (extension && storage::lowercased(*extension) == "kdbx") return name;
    return name + ".kdbx";
}

// The result starts with one slash and has one between folder and file, however the folder was
// typed: "/a/b/" and "x.kdbx" give "/a/b/x.kdbx". No folder, an empty one or "/" gives "/x.kdbx".
// Slashes inside the folder are left alone.
std::string DatabaseCreationService::remotePath(std::string_view filename, const std::optional<std::string>& folderPath) {
    const std::string folder = withoutEnds(storage::trimmedWhitespace(folderPath.value_or("")), "/");
    // Appended piece by piece: GCC 12 warns falsely about the inlined copy of operator+.
    std::string path("/");
    if (!folder.empty()) {
        path += folder;
        path += '/';
    }
    path += filename;
    return path;
}

KDBXParser::VariantMap DatabaseCreationService::kdfParameters(DatabaseCreationKDFPreset preset, std::optional<Bytes> salt,
                                                              unsigned processorCount) {
    const auto& argon2id = KDBXIdentifiers::argon2id;
    // Without a given salt each call draws 32 new random bytes, so two databases with the same
    // password still derive different keys. prepare relies on this by passing none.
    if (!salt) salt = SecureRandom::bytes<Bytes>(32);
    // The C++ type of each value is part of the entry: memory and iterations are 64 bits wide, "P"
    // and "V" 32 bits. "P" follows the processor count within 1 to 4, so 0 gives 1 and 16 gives 4.
    return {{"$UUID", Bytes(argon2id.begin(), argon2id.end())},
            {"I", DatabaseCreationKDFPresets::iterations(preset)},
            {"M", DatabaseCreationKDFPresets::memoryBytes(preset)},
            {"P", static_cast<std::uint32_t>(std::clamp(processorCount, 1u, 4u))},
            {"V", std::uint32_t{0x13}},
            {"S", std::move(*salt)}};
}

// Builds three nested groups: "Root" holds the group named after the database, and that one holds
// the recycle bin. The given time is set on the inner two only.
std::pair<KPGroupPtr, KPMeta> DatabaseCreationService::makeInitialTree(const std::string& groupName, Date creationTime) {
    auto recycleBin = newGroup("Recycle Bin", 43, false);
    recycleBin->creationTime = recycleBin->lastModificationTime = creationTime;
    auto top = newGroup(groupName, 48, true);
    top->creationTime = top->lastModificationTime = creationTime;
    top->groups.push_back(recycleBin);
    auto root = newGroup("Root", 48, true);
    root->groups.push_back(top);
    // The bin's id is stored both on the root and in the meta data below. The two must stay equal,
    // or they would point to different groups.
    root->recycleBinUUID = recycleBin->id;

    KPMeta meta;
    meta.recycleBinUUID = recycleBin->id;
    meta.hasRecycleBinUUIDElement = true;
    meta.maintenanceHistoryDays = 365;
    meta.historyMaxItems = 10;
    // 6291456 is 6 times 1048576.
    meta.historyMaxSize = 6291456;
    return {root, std::move(meta)};
}

// ---- Creating

PreparedDatabase DatabaseCreationService::prepare(const DatabasePreparationRequest& request, const Environment& env) {
    const std::string filename = databaseFilename(request.displayName);
    const bool hasPassword = request.password && !request.password->empty();
    const bool hasKeyFile = request.keyFileData && !request.keyFileData->empty();
    // An empty password or key file counts as missing, so at least one of the two must have
    // content.
    if (!hasPassword && !hasKeyFile) throw CreationError(CreationErrorCode::missingKeyComponent);

    // Taken once, so the groups' creation time and the list entry's addedAt are the same instant.
    const Date now = env.now();
    const Uuid id = env.id();
    // The top group takes the cleaned file name without its extension, not the display name as
    // typed: "My/Bank" gives a group "My_Bank".
    auto [root, meta] = makeInitialTree(storage::deletingPathExtension(filename), now);
    std::optional<std::string_view> password;
    if (request.password) password = *request.password;
    std::optional<ByteView> keyFile;
    if (request.keyFileData) keyFile = ByteView(*request.keyFileData);
    SymmetricKey compositeKey = KDBXCrypto::compositeKey(password, keyFile);
    SymmetricKey sessionKey = SymmetricKey::random();

    const KDBXWriter::NewDatabase settings{DatabaseCreationCiphers::identifier(request.cipher),
                                           kdfParameters(request.kdfPreset, std::nullopt, env.processorCount()), 3, {}};
    // Writing runs under the application's policy, while the read below uses the AutoFill one.
    Bytes bytes = KDBXWriter::write(*root, meta, compositeKey.bytes(), sessionKey, settings,
                                    KDFExecutionPolicy::application());

    // Read back under the AutoFill process's limit, so that it can open what was made.
    const auto readPolicy = KDFExecutionPolicy::autoFillExtension();
    KDBXParser::ParsedDatabase parsed;
    // Only a KDBX 4 file may leave this method. Any other version ends in an exception here,
    // either the parser's own or the one thrown after it.
    if (KDBXParser::detectVersion(bytes).kind() != KDBXParser::FileVersion::Kind::kdbx4) {
        KDBXParser::parseKDBX3(bytes, compositeKey.bytes(), sessionKey);
        throw CreationError(CreationErrorCode::generatedFileFailedToReopen);
    }
    // Opening with the same composite key shows that the bytes and the key belong together. A
    // parser error leaves prepare as it is, before anything has been stored.
    parsed = KDBXParser::parseKDBX4(bytes, compositeKey.bytes(), sessionKey, readPolicy);
    if (parsed.header.formatVersion.kind() != KDBXParser::FileVersion::Kind::kdbx4)
        throw CreationError(CreationErrorCode::generatedFileFailedToReopen);

    // Taken over the encrypted bytes as they will be stored, and before they are moved into the
    // result below.
    Bytes digest = crypto::sha512<Bytes>(bytes);
    // Filled by position, so the order must match PreparedDatabase. The tree and meta data handed
    // on are those parsed from the file, not the ones built above, so the opened database shows
    // what was really written.
    return {id,
            filename,
            request.keyFileBookmarkData,
            request.keyFileFilename,
            now,
            parsed.root,
            std::move(parsed.meta),
            parsed.header.formatVersion,
            std::move(sessionKey),
            std::move(compositeKey),
            std::move(digest),
            std::move(bytes)};
}

// For a file that already stands at the url: unlike the Files branch of finish, this writes no
// primary file and makes the bookmark itself. The entry is still checked before the copy is cached
// and the list changed.
CreatedDatabase DatabaseCreationService::finishFilesExport(const PreparedDatabase& prepared, const Path& url,
                                                           const Environment& env) {
    // Bookmarks here need no access grant, so there is no scope to start or stop.
    const auto reference = filesReference(prepared, url, storage::Bookmark::create(url));
    DatabaseListStore::validateNewReference(reference, DatabaseListStore::load());
    env.cacheDatabaseCopy(prepared.encryptedBytes, reference);
    env.addCreatedLocal(reference);
    return created(prepared, reference);
}

// The background task spans both preparing and finishing, and it is ended on success and on
// failure alike. The error then goes on to the caller unchanged.
CreatedDatabase DatabaseCreationService::create(const DatabaseCreationRequest& request, const Environment& env) {
    const BackgroundTaskHandle handle = env.beginBackgroundTask("DatabaseCreation");
    try {
        const auto prepared = prepare(request, env);
        auto result = finish(prepared, request.destination, env);
        env.endBackgroundTask(handle);
        return result;
    } catch (...) {
        env.endBackgroundTask(handle);
        throw;
    }
}

DatabaseCreationService::Environment DatabaseCreationService::Environment::live() {
    Environment env;
    env.now = [] { return Date::now(); };
    env.id = [] { return Uuid::random(); };
    // No background task is needed here, so create gets an empty handle, and ending it does
    // nothing.
    env.beginBackgroundTask = [](const std::string&) { return BackgroundTaskHandle::noTask(); };
    env.endBackgroundTask = [](BackgroundTaskHandle) {};
    // The flag from finish is ignored here. Missing parent folders are created first, so a
    // destination in a new folder works.
    env.writePrimaryFile = [](ByteView bytes, const Path& url, bool) {
        storage::createDirectories(url.parent_path());
        CoordinatedFileReader::write(bytes, url);
    };
    env.createCloudFile = [](const std::string& providerId, const std::string& accountId, const std::string& path,
                             ByteView bytes, const CloudProvider::ProgressHandler& progress) {
        const auto provider = CloudProviderRegistry::provider(providerId);
        // An unknown provider id, or a kind without an installed factory, is reported as a missing
        // sign-in.
        if (!provider) throw CloudProviderError(CloudProviderErrorCode::notAuthenticated);
        return provider->createFile(accountId, path, bytes, progress);
    };
    env.cacheDatabaseCopy = [](ByteView bytes, const DatabaseReference& reference) {
        DatabaseListStore::cacheDatabaseCopy(bytes, reference);
    };
    env.addCreatedLocal = [](const DatabaseReference& r) { DatabaseListStore::addCreatedLocal(r); };
    env.addCreatedCloud = [](const DatabaseReference& r) { DatabaseListStore::addCreatedCloud(r); };
    env.addAppOnlyCreatedLocal = [](const DatabaseReference& r, ByteView bytes) {
        // Held until the call below returns or throws, so that storing the bytes and adding the
        // entry happen under one store lock.
        storage::StoreLockGuard lock;
        DatabaseListStore::addAppOnlyCreatedLocal(r, bytes);
    };
    env.validateCreatedCloud = [](const std::string& provider, const std::string& accountId, const std::string& path,
                                  const std::string& filename) {
        // Runs before the upload, when the server has given no id yet, so the planned path is
        // compared with the listed file ids. Provider and account must match as well; the same
        // path in another account is no duplicate.
        for (const auto& r : DatabaseListStore::load()) {
            if (!r.source.cloud) continue;
            const auto& m = *r.source.cloud;
            if (m.provider == provider && m.accountId == accountId && m.fileId == path)
                throw DatabaseListStore::AddDatabaseError::duplicateFile(r.id, filename);
        }
    };
    // The standard library may answer 0 when the count is unknown; that is read as one processor.
    env.processorCount = [] { return std::max(1u, std::thread::hardware_concurrency()); };
    return env;
}

}  // namespace tessaly
