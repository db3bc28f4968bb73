/*
 * Declares the data and the two stages for making a new KDBX 4 database and delivering it. A
 * request goes through prepare, which yields the encrypted bytes with their keys and tree, then
 * through finish or finishFilesExport, which yields a listed reference; create joins both stages.
 * The service keeps no state of its own: values travel in the structs, and outside effects such as
 * file writes, uploads and list entries go through the Environment each stage is given.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "Tessaly/kdbx/KDBXHeader.hpp"
#include "Tessaly/model/KPGroup.hpp"
#include "Tessaly/model/KPMeta.hpp"
#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/Error.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/storage/CloudModels.hpp"
#include "Tessaly/storage/DatabaseReference.hpp"
#include "Tessaly/sync/CloudProvider.hpp"
#include "Tessaly/sync/LocalDatabaseSaver.hpp"

namespace tessaly {

// How hard the new database's key derivation is; all use Argon2id.
enum class DatabaseCreationKDFPreset { balanced, strong, maximum };

struct DatabaseCreationKDFPresets {
    static constexpr DatabaseCreationKDFPreset allCases[] = {
        DatabaseCreationKDFPreset::balanced, DatabaseCreationKDFPreset::strong, DatabaseCreationKDFPreset::maximum};
    static std::string rawValue(DatabaseCreationKDFPreset preset);
    static std::optional<DatabaseCreationKDFPreset> fromRawValue(std::string_view raw);
    static std::string displayName(DatabaseCreationKDFPreset preset);
    static std::string detailText(DatabaseCreationKDFPreset preset);
    // In bytes, whereas Argon2 itself counts memory in KiB: 1 MiB is 1048576 here and 1024 there.
    static std::uint64_t memoryBytes(DatabaseCreationKDFPreset preset);
    static std::uint64_t iterations(DatabaseCreationKDFPreset preset);
};

enum class DatabaseCreationCipher { aes256, chacha20 };

struct DatabaseCreationCiphers {
    static constexpr DatabaseCreationCipher allCases[] = {DatabaseCreationCipher::aes256,
                                                           DatabaseCreationCipher::chacha20};
    static std::string rawValue(DatabaseCreationCipher cipher);
    static std::optional<DatabaseCreationCipher> fromRawValue(std::string_view raw);
    static Bytes identifier(DatabaseCreationCipher cipher);
};

struct DatabasePreparationRequest {
    std::string displayName;
    // No password and an empty password are different values here: nullopt against an optional
    // that holds an empty string.
    std::optional<std::string> password;
    std::optional<Bytes> keyFileData;
    std::optional<Bytes> keyFileBookmarkData;
    std::optional<std::string> keyFileFilename;
    DatabaseCreationCipher cipher = DatabaseCreationCipher::aes256;
    DatabaseCreationKDFPreset kdfPreset = DatabaseCreationKDFPreset::balanced;
};

// A default-constructed value holds the variant's first alternative, so a destination nobody set
// is Files with an empty path and bookmark, not the app-only case. Reordering the alternatives
// would change that default.
struct DatabaseCreationDestination {
    struct Files {
        std::filesystem::path url;
        Bytes bookmarkData;
        // Paths compare element by element without touching the disk, so a/b and a/./b are unequal
        // even when they lead to the same file.
        bool operator==(const Files&) const = default;
    };
    struct Cloud {
        std::string provider;
        std::string accountId;
        std::optional<std::string> folderPath;  // none: the root folder
        bool operator==(const Cloud&) const = default;
    };
    // Carries no data, so any two values are equal; holding this alternative is itself the choice.
    struct AppOnlyAcknowledged {
        bool operator==(const AppOnlyAcknowledged&) const = default;
    };
    std::variant<Files, Cloud, AppOnlyAcknowledged> value;
    bool operator==(const DatabaseCreationDestination&) const = default;
};

// The preparation's fields, which mean the same here, and where the database goes.
struct DatabaseCreationRequest : DatabasePreparationRequest {
    // The only field prepare cannot see: it takes the base class, so a whole creation request can
    // be passed to it directly.
    DatabaseCreationDestination destination;
};

// Both finishing calls take this by const reference, so after one throws the caller still holds
// the bytes and keys. The password and key file contents are not carried along; only the keys are.
struct PreparedDatabase {
    Uuid id;
    std::string filename;
    std::optional<Bytes> keyFileBookmarkData;
    std::optional<std::string> keyFileFilename;
    Date addedAt;
    KPGroupPtr rootGroup;  // as read back from encryptedBytes
    KPMeta meta;
    KDBXParser::FileVersion formatVersion = KDBXParser::FileVersion::kdbx4(0);
    // The file does not depend on this key: the local saver's check that a file opens parses it
    // with a fresh random session key. The composite key is the one that must match the file.
    SymmetricKey sessionKey;
    SymmetricKey compositeKey;
    // Must be the digest of exactly the bytes delivered. The local saver compares such a digest
    // with the file before replacing it, and reports a conflict when they differ.
    Bytes openTimeSHA512;
    Bytes encryptedBytes;
};

// Leaves out the encrypted bytes, so the whole file need not stay in memory once it is delivered.
struct CreatedDatabase {
    DatabaseReference reference;
    KPGroupPtr rootGroup;
    KPMeta meta;
    KDBXParser::FileVersion formatVersion = KDBXParser::FileVersion::kdbx4(0);
    SymmetricKey sessionKey;
    SymmetricKey compositeKey;
    Bytes openTimeSHA512;
};

// Makes a new KDBX 4 database and puts it in a chosen file, a cloud folder or the container.
struct DatabaseCreationService {
    using BackgroundTaskHandle = LocalDatabaseSaver::BackgroundTaskHandle;
    using Path = std::filesystem::path;

    enum class CreationErrorCode { invalidName, missingKeyComponent, destinationUnavailable, generatedFileFailedToReopen };
    class CreationError : public TypedError<CreationErrorCode> {
    public:
        // The message is derived from the code, so the two cannot disagree, and comparing codes
        // alone is enough for equality.
        explicit CreationError(CreationErrorCode code) : TypedError(code, text(code)) {}
        static std::string text(CreationErrorCode code);
        bool operator==(const CreationError& other) const noexcept { return code() == other.code(); }
    };

    // Calling an empty std::function throws std::bad_function_call, so an Environment built by
    // hand must fill each field its stage reaches.
    struct Environment {
        std::function<Date()> now;
        std::function<Uuid()> id;
        // Run on the caller's thread; the defaults give and take the no-task handle.
        std::function<BackgroundTaskHandle(const std::string& name)> beginBackgroundTask;
        std::function<void(BackgroundTaskHandle)> endBackgroundTask;
        // Returns nothing, so a failed write can only be reported by throwing. The bytes are a
        // view: an implementation that keeps them after returning must copy them.
        std::function<void(ByteView, const Path&, bool securityScoped)> writePrimaryFile;
        std::function<CloudCreatedFile(const std::string& provider, const std::string& accountId,
                                       const std::string& remotePath, ByteView, const CloudProvider::ProgressHandler&)>
            createCloudFile;
        std::function<void(ByteView, const DatabaseReference&)> cacheDatabaseCopy;
        std::function<void(const DatabaseReference&)> addCreatedLocal;
        std::function<void(const DatabaseReference&)> addCreatedCloud;
        // Takes the bytes as well as the reference, unlike addCreatedLocal, because here no
        // outside file holds the database.
        std::function<void(const DatabaseReference&, ByteView)> addAppOnlyCreatedLocal;
        std::function<void(const std::string& provider, const std::string& accountId, const std::string& remotePath,
                           const std::string& filename)>
            validateCreatedCloud;
        // The machine's processors, which bound the key derivation's lanes.
        std::function<unsigned()> processorCount;

        // Returned by value, so a caller can replace single functions in its own copy without
        // affecting others.
        static Environment live();
    };

    static std::string databaseFilename(std::string_view displayName);
    static std::string remotePath(std::string_view filename, const std::optional<std::string>& folderPath);
    static KDBXParser::VariantMap kdfParameters(DatabaseCreationKDFPreset preset, std::optional<Bytes> salt,
                                                unsigned processorCount);
    // The tree and its metadata belong together: the metadata names the recycle bin by UUID, which
    // the local saver copies onto the root when writing.
    static std::pair<KPGroupPtr, KPMeta> makeInitialTree(const std::string& groupName, Date creationTime);

    // Blocking calls: run them off the main thread.
    static PreparedDatabase prepare(const DatabasePreparationRequest& request, const Environment& environment);
    // Takes a bare path, while finish receives a path and its bookmark together in Files.
    static CreatedDatabase finishFilesExport(const PreparedDatabase& prepared, const Path& url,
                                             const Environment& environment);
    static CreatedDatabase create(const DatabaseCreationRequest& request, const Environment& environment);
    // The second stage of create: writes or uploads the prepared bytes and lists the database.
    static CreatedDatabase finish(const PreparedDatabase& prepared, const DatabaseCreationDestination& destination,
                                  const Environment& environment);
};

}  // namespace tessaly
