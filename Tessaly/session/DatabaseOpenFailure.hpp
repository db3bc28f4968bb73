#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/storage/DatabaseReference.hpp"
#include "Tessaly/sync/CloudSyncCoordinator.hpp"

namespace tessaly {

namespace KDBXParser { class ParseError; }
namespace KDBXCrypto { class CryptoError; }
namespace KeyFileProcessor { class KeyFileError; }
class CloudProviderError;

// Label-and-value lines describing one open attempt; never a secret.
struct DatabaseOpenDiagnostics {
    std::vector<std::string> lines;

    // What the running program and machine say about themselves.
    struct SystemInfo {
        std::string appVersion;   // "unknown" when not built in
        std::string build;        // "unknown" when not built in
        std::string osVersion;    // from /etc/os-release
        std::string deviceModel;  // uname's machine field, or "unknown"
        static SystemInfo current();
    };

    static DatabaseOpenDiagnostics make(const DatabaseReference& reference, bool usedBiometrics, bool passwordSupplied,
                                        bool keyFileSupplied, int failedAttemptsBeforeAttempt,
                                        std::optional<ByteView> encryptedBytes,
                                        std::optional<CloudSyncResolution::Status> cloudStatus,
                                        const SystemInfo& system = SystemInfo::current());

    // The unencrypted header in one line; needs no key and never throws.
    static std::string headerSummary(ByteView encryptedBytes);

    bool operator==(const DatabaseOpenDiagnostics&) const = default;
};

// What the user sees when a database cannot be opened, with a stable code for support.
struct DatabaseOpenFailure {
    enum class Category { authentication, biometric, fileAccess, cloud, unsupportedFormat, unexpected };

    std::string title;
    std::string summary;
    std::string technicalDetails;
    std::string errorCode;
    Category category = Category::unexpected;
    bool countsTowardFailedAttempts = false;
    bool canChooseDifferentFile = false;
    std::optional<DatabaseOpenDiagnostics> diagnostics;

    bool operator==(const DatabaseOpenFailure&) const = default;

    // Never fails: an error of no known kind becomes "open.unexpected" or "cloud.unexpected".
    static DatabaseOpenFailure classify(const std::exception_ptr& error, bool isCloud,
                                        std::optional<DatabaseOpenDiagnostics> diagnostics = std::nullopt);
    static DatabaseOpenFailure classify(const std::exception& error, bool isCloud,
                                        std::optional<DatabaseOpenDiagnostics> diagnostics = std::nullopt);

    static DatabaseOpenFailure cloudFailure(const CloudProviderError& error);
    static DatabaseOpenFailure keyFileFailure(const KeyFileProcessor::KeyFileError& error);
    static DatabaseOpenFailure cryptoFailure(const KDBXCrypto::CryptoError& error);
    static DatabaseOpenFailure parseFailure(const KDBXParser::ParseError& error);
    // None when the error is not an authentication (biometric check) error.
    static std::optional<DatabaseOpenFailure> biometricFailure(const std::exception& error);
    // None when the error is not a file-system error.
    static std::optional<DatabaseOpenFailure> fileAccessFailure(const std::exception& error);

    // The redacted description with the error's domain and code: "text [domain code]".
    static std::string technicalDetailsFor(const std::exception& error);
    // One line without file URLs, user paths or user information in URLs.
    static std::string redacted(std::string_view text);

    std::string reportText() const;
};

std::string_view rawValue(DatabaseOpenFailure::Category category) noexcept;
std::optional<DatabaseOpenFailure::Category> openFailureCategory(std::string_view raw) noexcept;

}  // namespace tessaly
