#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/Error.hpp"

namespace tessaly {

enum class CloudProviderKind { dropbox, oneDrive, webDAV, ftp };
std::string_view rawValue(CloudProviderKind kind) noexcept;
std::optional<CloudProviderKind> cloudProviderKind(std::string_view raw) noexcept;

// The last synchronisation problem of a cloud database.
struct CloudSyncIssue {
    enum class Code {
        unknown,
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
    };
    Code code = Code::unknown;
    std::string message;  // only for unknown

    bool operator==(const CloudSyncIssue& o) const {
        return code == o.code && (code != Code::unknown || message == o.message);
    }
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

// A remote file as a provider lists it.
struct CloudFile {
    std::string id;
    std::string name;
    std::string path;
    std::optional<Date> modifiedDate;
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
