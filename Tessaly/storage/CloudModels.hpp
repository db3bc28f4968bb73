#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/Error.hpp"

namespace tessaly {

// The cloud back ends that stored data may name; stored by raw value ("webdav").
enum class CloudProviderKind { dropbox, oneDrive, webDAV, ftp };
std::string_view rawValue(CloudProviderKind kind) noexcept;
// Exact, case-sensitive match of the raw value; none for anything else.
std::optional<CloudProviderKind> cloudProviderKind(std::string_view raw) noexcept;
// The name the user sees ("WebDAV").
std::string_view displayName(CloudProviderKind kind) noexcept;

struct CloudProviderIcon {
    enum class Source { imageAsset, systemSymbol };
    Source source;
    std::string_view name;
    bool operator==(const CloudProviderIcon&) const = default;
};
CloudProviderIcon icon(CloudProviderKind kind) noexcept;

namespace cloudProviderKinds {
inline constexpr std::array<CloudProviderKind, 4> all = {CloudProviderKind::dropbox, CloudProviderKind::oneDrive,
                                                         CloudProviderKind::webDAV, CloudProviderKind::ftp};
// The kinds for which accounts can be connected in this build.
inline constexpr std::array<CloudProviderKind, 2> availableInThisBuild = {CloudProviderKind::webDAV,
                                                                          CloudProviderKind::ftp};
}  // namespace cloudProviderKinds

// The last synchronisation problem of a cloud database.
struct CloudSyncIssue {
    enum class Code {
        invalidConfiguration,
        authenticationCancelled,
        notAuthenticated,
        networkUnavailable,
        fileNotFound,
        conflict,
        writeScopeRequired,
        rateLimited,
        serviceUnavailable,
        insufficientSpace,
        permissionDenied,
        invalidName,
        unknown,
    };
    Code code = Code::unknown;
    std::string unknownMessage;  // the payload of unknown; ignored for every other case

    // The stored code: the case name ("notAuthenticated").
    std::string_view codeName() const noexcept;
    // The user text; unknown gives its own message.
    std::string message() const;

    // The issue stored for a failure: its own issue when it is convertible, else unknown
    // carrying the error's text.
    static CloudSyncIssue from(const std::exception& error);
    static CloudSyncIssue from(std::exception_ptr error);

    bool operator==(const CloudSyncIssue& o) const {
        return code == o.code && (code != Code::unknown || unknownMessage == o.unknownMessage);
    }
};

// The user text of an issue case, shared with the provider errors. Empty for unknown.
std::string_view cloudSyncIssueText(CloudSyncIssue::Code code) noexcept;

// An error that knows which sync issue it stands for.
class CloudSyncIssueConvertible {
public:
    virtual ~CloudSyncIssueConvertible() = default;
    virtual CloudSyncIssue cloudSyncIssue() const = 0;
};

// A remote file's state at one moment.
struct CloudFileMetadata {
    Date modifiedDate;
    std::optional<std::string> contentHash;
    std::int64_t size = 0;
    std::optional<std::string> rev;

    bool operator==(const CloudFileMetadata&) const = default;
};

struct CloudSyncMetadata {
    std::string provider;
    std::string accountId;
    std::string fileId;
    std::string displayPath;
    std::optional<std::string> remoteContentHash;
    std::optional<Date> remoteModifiedAt;
    std::optional<std::string> remoteRev;
    std::optional<Date> lastSyncedAt;
    std::optional<CloudSyncIssue> lastSyncIssue;

    // Whether the probed remote file differs from what the cached copy holds.
    bool isRemoteChanged(const CloudFileMetadata& remote, bool hasCachedCopy) const;
    // The short status of the database's list row, or none.
    std::optional<std::string> rowStatusText(Date now, bool accountConnected) const;

    bool operator==(const CloudSyncMetadata&) const = default;
};

// Where a database lives: a local file (or the container only), or a cloud account.
struct DatabaseSource {
    std::optional<CloudSyncMetadata> cloud;  // none: local

    static DatabaseSource local() { return {}; }
    static DatabaseSource cloudSource(CloudSyncMetadata m) { return {std::move(m)}; }
    bool isLocal() const noexcept { return !cloud; }
    bool operator==(const DatabaseSource&) const = default;
};

// A connected account of a cloud provider.
struct CloudAccount {
    std::string id;
    std::string displayName;
    std::string provider;  // the provider's id

    bool operator==(const CloudAccount&) const = default;
};

// One entry of a remote folder listing.
struct CloudFile {
    std::string id;
    std::string name;
    std::string path;
    bool isFolder = false;
    std::optional<Date> modifiedDate;
    std::optional<std::int64_t> size;

    bool operator==(const CloudFile&) const = default;
};

struct CloudCreatedFile {
    CloudFile file;
    CloudFileMetadata metadata;

    bool operator==(const CloudCreatedFile&) const = default;
};

// The database the user picked in the cloud file browser.
struct CloudDatabaseSelection {
    std::string provider;
    CloudAccount account;
    CloudFile file;

    bool operator==(const CloudDatabaseSelection&) const = default;
};

enum class JSONDecodingErrorCode { dataCorrupted, keyNotFound, typeMismatch };

// A JSON element that does not have the stored form.
class JSONDecodingError : public TypedError<JSONDecodingErrorCode> {
public:
    using TypedError::TypedError;
};

nlohmann::json toJSON(const CloudSyncIssue& issue);
CloudSyncIssue cloudSyncIssueFromJSON(const nlohmann::json& j);
nlohmann::json toJSON(const CloudSyncMetadata& m);
CloudSyncMetadata cloudSyncMetadataFromJSON(const nlohmann::json& j);
nlohmann::json toJSON(const DatabaseSource& s);
DatabaseSource databaseSourceFromJSON(const nlohmann::json& j);
// Members in the order id, displayName, provider.
nlohmann::ordered_json toJSON(const CloudAccount& account);
CloudAccount cloudAccountFromJSON(const nlohmann::json& j);

// Reading helpers shared by the stored records: they throw JSONDecodingError.
namespace jsonfield {
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);  // none when missing or null
std::string requiredString(const nlohmann::json& object, std::string_view key);
std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key);
std::optional<Date> optionalDate(const nlohmann::json& object, std::string_view key);
Date requiredDate(const nlohmann::json& object, std::string_view key);
bool boolOr(const nlohmann::json& object, std::string_view key, std::optional<bool> fallback);
void requireObject(const nlohmann::json& value, std::string_view what);
}  // namespace jsonfield

}  // namespace tessaly

#define TESSALY_CLOUD_HASH(Type)                                   \
    template <>                                                    \
    struct std::hash<tessaly::Type> {                              \
        std::size_t operator()(const tessaly::Type& v) const noexcept; \
    };
TESSALY_CLOUD_HASH(CloudSyncIssue)
TESSALY_CLOUD_HASH(CloudSyncMetadata)
TESSALY_CLOUD_HASH(DatabaseSource)
TESSALY_CLOUD_HASH(CloudAccount)
TESSALY_CLOUD_HASH(CloudFile)
TESSALY_CLOUD_HASH(CloudDatabaseSelection)
#undef TESSALY_CLOUD_HASH
