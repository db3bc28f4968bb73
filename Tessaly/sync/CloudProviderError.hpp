#pragma once

#include <exception>
#include <optional>
#include <string>

#include "Tessaly/platform/Error.hpp"
#include "Tessaly/storage/CloudModels.hpp"

namespace tessaly {

enum class CloudProviderErrorCode {
    conflict,
    unknown,
    invalidConfiguration,
    authenticationCancelled,
    notAuthenticated,
    networkUnavailable,
    fileNotFound,
    writeScopeRequired,
    rateLimited,
    serviceUnavailable,
    insufficientSpace,
    permissionDenied,
    invalidName,
};

// Every failure of a cloud provider operation and of the cloud steps of the save roads.
// what() is the user text; unknown's is its own message.
class CloudProviderError : public TypedError<CloudProviderErrorCode>, public CloudSyncIssueConvertible {
public:
    // A case without payload; conflict then knows no revision and unknown has an empty message.
    explicit CloudProviderError(CloudProviderErrorCode code);
    static CloudProviderError conflict(std::optional<std::string> remoteRev);
    static CloudProviderError unknown(std::string message);

    // The remote revision a conflict carries, when the provider learnt it.
    const std::optional<std::string>& remoteRev() const noexcept { return remoteRev_; }

    CloudSyncIssue cloudSyncIssue() const override;

    // Same case and equal payloads.
    bool operator==(const CloudProviderError& other) const;

    // Whether the failure means the server cannot be reached right now, so a cached copy may serve.
    static bool isOffline(const std::exception& error);
    static bool isOffline(const std::exception_ptr& error);

    static std::string text(CloudProviderErrorCode code);

private:
    CloudProviderError(CloudProviderErrorCode code, std::string text, std::optional<std::string> remoteRev);
    std::optional<std::string> remoteRev_;
};

}  // namespace tessaly
