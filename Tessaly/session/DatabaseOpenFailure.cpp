#include "Tessaly/session/DatabaseOpenFailure.hpp"

#include <cxxabi.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <cctype>
#include <typeinfo>

#include "Tessaly/kdbx/KDBXErrors.hpp"
#include "Tessaly/kdbx/KDBXFileSummary.hpp"
#include "Tessaly/kdbx/KDBXPayload.hpp"
#include "Tessaly/model/HexPairs.hpp"
#include "Tessaly/model/KeyFileProcessor.hpp"
#include "Tessaly/model/KeychainService.hpp"
#include "Tessaly/platform/auth/Authentication.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/platform/net/URLError.hpp"
#include "Tessaly/storage/Bookmark.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/sync/CloudProviderError.hpp"
#include "Tessaly/sync/LocalDatabaseSaver.hpp"

#ifndef CALVENTO_APP_VERSION
#define CALVENTO_APP_VERSION ""
#endif
#ifndef CALVENTO_APP_BUILD
#define CALVENTO_APP_BUILD ""
#endif

namespace tessaly {

namespace {

using Category = DatabaseOpenFailure::Category;

struct Row {
    const char* code;
    const char* title;
    const char* summary;
    Category category;
    bool counts;
    bool choose;
};

constexpr const char* invalidCredentialsSummary =
    "The password or key file didn't unlock this database. If you're sure they are correct, the file may be "
    "corrupted.";
constexpr const char* unsupportedTitle = "Unsupported Database Format";
constexpr const char* couldNotOpen = "Couldn't Open Database";
constexpr const char* biometricTitle = "Biometric Unlock Failed";
constexpr const char* reconnectTitle = "Reconnect Cloud Account";

const Row inTrashRow{"file.in_recently_deleted", "Database Is in the Trash",
                     "The database file was moved to the Trash \u2014 it may have been deleted, or replaced by a newer "
                     "copy. Restore it in your file manager, or choose the current file with Locate Database File.",
                     Category::fileAccess, false, true};
const Row timeoutRow{"file.read_timeout", "Database Server Unavailable",
                     "The database file did not respond. Check that the server is reachable or connect to its network "
                     "or VPN, then try again.",
                     Category::fileAccess, false, true};
const Row cloudUnexpectedRow{"cloud.unexpected", "Couldn't Open Cloud Database",
                             "Calvento hit an unexpected cloud-sync problem while opening this database.",
                             Category::cloud, false, false};
const Row cloudFallbackRow{"cloud.unexpected", "Couldn't Open Cloud Database",
                           "Calvento hit an unexpected problem while opening this database.", Category::cloud, false,
                           false};
const Row openUnexpectedRow{"open.unexpected", couldNotOpen,
                            "Calvento hit an unexpected problem while opening this database.", Category::unexpected,
                            false, true};
const Row invalidCredentialsRow{"auth.invalid_credentials", "Couldn't Unlock Database", invalidCredentialsSummary,
                                Category::authentication, true, false};

DatabaseOpenFailure failure(const Row& row, const std::exception& error) {
    DatabaseOpenFailure f;
    f.title = row.title;
    f.summary = row.summary;
    f.technicalDetails = DatabaseOpenFailure::technicalDetailsFor(error);
    f.errorCode = row.code;
    f.category = row.category;
    f.countsTowardFailedAttempts = row.counts;
    f.canChooseDifferentFile = row.choose;
    return f;
}

// The error's domain and code as support sees them.
struct Bridged {
    std::string domain;
    long long code = 0;
};

template <class E>
bool bridgeAs(const std::exception& error, const char* domain, Bridged& out) {
    if (auto typed = dynamic_cast<const E*>(&error)) {
        out = {domain, static_cast<long long>(typed->code())};
        return true;
    }
    return false;
}

std::string demangledTypeName(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

Bridged bridge(const std::exception& error) {
    Bridged b;
    if (auto file = dynamic_cast<const storage::FileError*>(&error)) {
        if (file->errorNumber() != 0) return {"POSIX", file->errorNumber()};
        return {"FileError", static_cast<long long>(file->code())};
    }
    if (auto fsError = dynamic_cast<const std::filesystem::filesystem_error*>(&error))
        return {"POSIX", fsError->code().value()};
    if (auto url = dynamic_cast<const URLError*>(&error)) return {URLError::domain, url->number()};
    if (auto auth = dynamic_cast<const AuthenticationError*>(&error)) return {"Authentication", auth->status()};
    if (bridgeAs<KDBXParser::ParseError>(error, "KDBXParser.ParseError", b) ||
        bridgeAs<KDBXCrypto::CryptoError>(error, "KDBXCrypto.CryptoError", b) ||
        bridgeAs<KeyFileProcessor::KeyFileError>(error, "KeyFileProcessor.KeyFileError", b) ||
        bridgeAs<CloudProviderError>(error, "CloudProviderError", b) ||
        bridgeAs<SaveError>(error, "SaveError", b) ||
        bridgeAs<storage::TimeoutError>(error, "CoordinatedFileReader.TimeoutError", b) ||
        bridgeAs<DatabaseListStore::LocalDatabaseFileError>(error, "DatabaseListStore.LocalDatabaseFileError", b) ||
        bridgeAs<storage::BookmarkError>(error, "BookmarkError", b) ||
        bridgeAs<KeychainService::KeychainError>(error, "KeychainService.KeychainError", b) ||
        bridgeAs<Argon2::Argon2Error>(error, "Argon2.Argon2Error", b))
        return b;
    return {demangledTypeName(error), 0};
}

// The errno behind a file-system error, if it is one.
std::optional<int> fileErrorNumber(const std::exception& error) {
    if (auto file = dynamic_cast<const storage::FileError*>(&error)) return file->errorNumber();
    if (auto fsError = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
        const auto& category = fsError->code().category();
        if (category == std::generic_category() || category == std::system_category()) return fsError->code().value();
        return 0;
    }
    if (auto bookmark = dynamic_cast<const storage::BookmarkError*>(&error))
        return bookmark->code() == storage::BookmarkErrorCode::fileNotFound ? ENOENT : 0;
    return std::nullopt;
}

std::string yesNo(bool value) { return value ? "yes" : "no"; }

std::string prefixOrNA(const std::optional<std::string>& text, std::size_t length) {
    if (!text || text->empty()) return "n/a";
    return text->substr(0, length);
}

// ISO 8601 in UTC without fractional seconds: "2024-05-01T12:30:00Z".
std::string iso8601(Date date) {
    const auto seconds = static_cast<std::time_t>(std::floor(date.unixSeconds()));
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

std::string statusText(const std::optional<CloudSyncResolution::Status>& status) {
    if (!status) return "unavailable";
    using K = CloudSyncResolution::Status::Kind;
    switch (status->kind) {
        case K::current: return "current";
        case K::cachedWithError: return "cached_with_error";
        case K::downloaded: return "downloaded";
        case K::offlineCached: return "offline_cached";
        case K::disconnectedCached: return "disconnected_cached";
    }
    return "unavailable";
}

std::string cipherName(ByteView cipherID) {
    auto cipher = outerCipherFromID(cipherID);
    if (!cipher) return "unknown";
    switch (*cipher) {
        case KDBXOuterCipher::aes256CBC: return "AES-256";
        case KDBXOuterCipher::chacha20: return "ChaCha20";
        case KDBXOuterCipher::twofish256CBC: return "Twofish-256-CBC";
    }
    return "unknown";
}

std::string compressionText(std::uint32_t flags) {
    if (flags == 0) return "none";
    if (flags == 1) return "gzip";
    return "unknown(" + std::to_string(flags) + ")";
}

std::string innerStreamText(std::uint32_t stream) {
    switch (stream) {
        case 0: return "none(0)";
        case 1: return "ArcFourVariant(1)";
        case 2: return "Salsa20(2)";
        case 3: return "ChaCha20(3)";
    }
    return "unknown(" + std::to_string(stream) + ")";
}

std::string keyDerivationText(const KDBXFileSummary::KeyDerivation& kd, const KDBXParser::VariantMap& parameters) {
    using K = KDBXFileSummary::KeyDerivation::Kind;
    switch (kd.kind) {
        case K::aesKDF: return "AES-KDF rounds=" + std::to_string(kd.rounds);
        case K::argon2d:
        case K::argon2id: {
            std::string text = kd.kind == K::argon2d ? "Argon2d" : "Argon2id";
            text += " iterations=" + std::to_string(kd.iterations) + " memoryBytes=" + std::to_string(kd.memoryBytes) +
                    " parallelism=" + std::to_string(kd.parallelism);
            auto v = parameters.find("V");
            if (v != parameters.end())
                if (auto version = std::get_if<std::uint32_t>(&v->second)) text += " version=" + std::to_string(*version);
            return text;
        }
        case K::unknown: break;
    }
    return "unknown";
}

std::string headerItems(ByteView bytes) {
    const auto summary = KDBXFileSummary::read(bytes);
    std::vector<std::string> items;
    if (summary.formatVersion.kind() == KDBXParser::FileVersion::Kind::kdbx3_1) {
        const auto legacy = KDBXParser::readLegacyHeader(bytes);
        items = {"version=KDBX 3.1", "cipher=" + cipherName(legacy.cipherID),
                 "compression=" + compressionText(legacy.compressionFlags),
                 "kdf=AES-KDF rounds=" + std::to_string(legacy.transformRounds),
                 "protectedStream=" + innerStreamText(legacy.innerRandomStreamID)};
    } else {
        KDBXParser::ByteReader reader(bytes);
        KDBXParser::readSignatureAndVersion(reader);
        const auto header = KDBXParser::readOuterHeader(reader);
        items = {"version=KDBX 4." + std::to_string(summary.formatVersion.minor()),
                 "cipher=" + cipherName(header.cipherID), "compression=" + compressionText(header.compressionFlags),
                 "kdf=" + keyDerivationText(summary.keyDerivation, header.kdfParameters),
                 "protectedStream=unavailable"};
    }
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

// PRETTY_NAME of os-release, else NAME and VERSION_ID, else the kernel's name and release.
std::string osVersionText() {
    std::string pretty, name, version;
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        if (!in) continue;
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            if (key == "PRETTY_NAME") pretty = value;
            if (key == "NAME") name = value;
            if (key == "VERSION_ID") version = value;
        }
        break;
    }
    if (!pretty.empty()) return pretty;
    if (!name.empty()) return version.empty() ? name : name + " " + version;
    struct utsname info {};
    if (::uname(&info) == 0) return std::string(info.sysname) + " " + info.release;
    return "Linux";
}

}  // namespace

DatabaseOpenDiagnostics::SystemInfo DatabaseOpenDiagnostics::SystemInfo::current() {
    SystemInfo info;
    info.appVersion = *CALVENTO_APP_VERSION ? CALVENTO_APP_VERSION : "unknown";
    info.build = *CALVENTO_APP_BUILD ? CALVENTO_APP_BUILD : "unknown";
    info.osVersion = osVersionText();
    struct utsname names {};
    info.deviceModel = ::uname(&names) == 0 && names.machine[0] ? std::string(names.machine) : "unknown";
    return info;
}

DatabaseOpenDiagnostics DatabaseOpenDiagnostics::make(const DatabaseReference& reference, bool usedBiometrics,
                                                      bool passwordSupplied, bool keyFileSupplied,
                                                      int failedAttemptsBeforeAttempt,
                                                      std::optional<ByteView> encryptedBytes,
                                                      std::optional<CloudSyncResolution::Status> cloudStatus,
                                                      const SystemInfo& system) {
    std::vector<std::string> l;
    l.push_back("Unlock Method: " + std::string(usedBiometrics ? "biometrics" : "password"));
    l.push_back("Password Supplied: " + yesNo(passwordSupplied));
    l.push_back("Key File Supplied: " + yesNo(keyFileSupplied));
    l.push_back("Associated Key File Configured: " + yesNo(reference.hasAssociatedKeyFile()));
    l.push_back("Failed Attempts Before Attempt: " + std::to_string(failedAttemptsBeforeAttempt));
    const auto& cloud = reference.source.cloud;
    l.push_back("Database Source: " + std::string(cloud ? "cloud" : "local"));
    l.push_back("Database Read Only: " + yesNo(reference.isReadOnly));
    if (cloud) {
        auto kind = cloudProviderKind(cloud->provider);
        l.push_back("Cloud Provider: " + (kind ? std::string(displayName(*kind)) : cloud->provider));
        l.push_back("Cloud Sync Status: " + statusText(cloudStatus));
        l.push_back("Remote Revision Prefix: " + prefixOrNA(cloud->remoteRev, 12));
        l.push_back("Remote Content Hash Prefix: " + prefixOrNA(cloud->remoteContentHash, 12));
        l.push_back("Last Synced At: " + (cloud->lastSyncedAt ? iso8601(*cloud->lastSyncedAt) : std::string("n/a")));
    } else {
        for (const char* label :
             {"Cloud Provider", "Cloud Sync Status", "Remote Revision Prefix", "Remote Content Hash Prefix",
              "Last Synced At"})
            l.push_back(std::string(label) + ": n/a");
    }
    if (encryptedBytes) {
        l.push_back("Encrypted File Bytes: " + std::to_string(encryptedBytes->size()));
        l.push_back("Encrypted File SHA-256 Prefix: " + lowercaseHex(crypto::sha256(*encryptedBytes)).substr(0, 16));
        l.push_back("KDBX Header: " + headerSummary(*encryptedBytes));
    } else {
        l.push_back("Encrypted File Bytes: unavailable");
        l.push_back("Encrypted File SHA-256 Prefix: unavailable");
        l.push_back("KDBX Header: unavailable");
    }
    l.push_back("App Version: " + system.appVersion);
    l.push_back("Build: " + system.build);
    l.push_back("OS Version: " + system.osVersion);
    l.push_back("Device Model: " + system.deviceModel);
    return {std::move(l)};
}

std::string DatabaseOpenDiagnostics::headerSummary(ByteView encryptedBytes) {
    try {
        return headerItems(encryptedBytes);
    } catch (const std::exception& error) {
        return "unavailable (" + DatabaseOpenFailure::redacted(error.what()) + ")";
    }
}

DatabaseOpenFailure DatabaseOpenFailure::classify(const std::exception_ptr& error, bool isCloud,
                                                  std::optional<DatabaseOpenDiagnostics> diagnostics) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return classify(e, isCloud, std::move(diagnostics));
    } catch (...) {
    }
    // Not even a standard exception: nothing to describe but the fallback.
    const Row& row = isCloud ? cloudFallbackRow : openUnexpectedRow;
    DatabaseOpenFailure f = failure(row, std::runtime_error(""));
    f.technicalDetails = "unknown (0)";
    f.diagnostics = std::move(diagnostics);
    return f;
}

DatabaseOpenFailure DatabaseOpenFailure::classify(const std::exception& error, bool isCloud,
                                                  std::optional<DatabaseOpenDiagnostics> diagnostics) {
    DatabaseOpenFailure f = [&] {
        if (dynamic_cast<const DatabaseListStore::LocalDatabaseFileError*>(&error)) return failure(inTrashRow, error);
        if (dynamic_cast<const storage::TimeoutError*>(&error)) return failure(timeoutRow, error);
        if (auto e = dynamic_cast<const CloudProviderError*>(&error)) return cloudFailure(*e);
        if (auto e = dynamic_cast<const KeyFileProcessor::KeyFileError*>(&error)) return keyFileFailure(*e);
        if (auto e = dynamic_cast<const KDBXCrypto::CryptoError*>(&error)) return cryptoFailure(*e);
        if (auto e = dynamic_cast<const KDBXParser::ParseError*>(&error)) return parseFailure(*e);
        if (auto b = biometricFailure(error)) return *b;
        if (auto file = fileAccessFailure(error)) return *file;
        return failure(isCloud ? cloudFallbackRow : openUnexpectedRow, error);
    }();
    f.diagnostics = std::move(diagnostics);
    return f;
}

DatabaseOpenFailure DatabaseOpenFailure::cloudFailure(const CloudProviderError& error) {
    using C = CloudProviderErrorCode;
    static const Row rows[] = {
        {"cloud.invalid_configuration", "Cloud Sync Not Configured",
         "This build of Calvento is missing the cloud sync configuration it needs to open that database.",
         Category::cloud, false, false},
        {"cloud.authentication_cancelled", "Cloud Sign-In Cancelled",
         "The cloud sign-in flow was cancelled before Calvento could open the database.", Category::cloud, false,
         false},
        {"cloud.not_authenticated", reconnectTitle,
         "Calvento needs you to reconnect this cloud account before it can open the database.", Category::cloud, false,
         false},
        {"cloud.network_unavailable", "Network Unavailable",
         "Calvento couldn't reach the cloud provider. Try again when your connection is back.", Category::cloud, false,
         false},
        {"cloud.file_not_found", "Cloud Database Unavailable",
         "Calvento couldn't find this cloud database. It may have moved, been deleted, or the account may need to "
         "reconnect.",
         Category::cloud, false, false},
        {"cloud.write_scope_required", reconnectTitle,
         "Calvento needs refreshed cloud access before it can continue with this database.", Category::cloud, false,
         false},
        {"cloud.service_unavailable", "Cloud Service Unavailable",
         "The cloud service is busy or temporarily unavailable. Try again in a moment.", Category::cloud, false, false},
    };
    switch (error.code()) {
        case C::invalidConfiguration: return failure(rows[0], error);
        case C::authenticationCancelled: return failure(rows[1], error);
        case C::notAuthenticated: return failure(rows[2], error);
        case C::networkUnavailable: return failure(rows[3], error);
        case C::fileNotFound: return failure(rows[4], error);
        case C::writeScopeRequired: return failure(rows[5], error);
        case C::rateLimited:
        case C::serviceUnavailable: return failure(rows[6], error);
        default: return failure(cloudUnexpectedRow, error);
    }
}

DatabaseOpenFailure DatabaseOpenFailure::keyFileFailure(const KeyFileProcessor::KeyFileError& error) {
    const char* code = "key_file.empty";
    if (error.code() == KeyFileProcessor::KeyFileErrorCode::xmlKeyDataInvalid) code = "key_file.invalid_xml_data";
    if (error.code() == KeyFileProcessor::KeyFileErrorCode::xmlHashMismatch) code = "key_file.hash_mismatch";
    // The key-file error's own text is the advice.
    const std::string summary = error.what();
    return failure(Row{code, couldNotOpen, summary.c_str(), Category::fileAccess, false, false}, error);
}

DatabaseOpenFailure DatabaseOpenFailure::cryptoFailure(const KDBXCrypto::CryptoError& error) {
    using C = KDBXCrypto::CryptoErrorCode;
    switch (error.code()) {
        case C::unsupportedCipher:
            return failure({"format.unsupported_cipher", unsupportedTitle,
                            "This database uses an encryption format that Calvento does not support yet.",
                            Category::unsupportedFormat, false, true},
                           error);
        case C::unsupportedKDF:
            return failure({"format.unsupported_kdf", unsupportedTitle,
                            "This database uses a key-derivation format that Calvento does not support yet.",
                            Category::unsupportedFormat, false, true},
                           error);
        case C::invalidKey:
        case C::decryptionFailed:
        case C::hmacMismatch: return failure(invalidCredentialsRow, error);
        case C::encryptionFailed:
        case C::compressionFailed:
        case C::decompressionFailed: break;
    }
    return failure({"open.crypto_failed", couldNotOpen,
                    "Calvento hit an unexpected problem while processing this database.", Category::unexpected, false,
                    true},
                   error);
}

DatabaseOpenFailure DatabaseOpenFailure::parseFailure(const KDBXParser::ParseError& error) {
    using C = KDBXParser::ParseErrorCode;
    switch (error.code()) {
        case C::invalidBlockHMAC:
        case C::invalidStreamStartBytes: return failure(invalidCredentialsRow, error);
        case C::unsupportedVersion:
            return failure({"format.unsupported_version", unsupportedTitle,
                            "This database uses a KeePass format that Calvento does not support yet.",
                            Category::unsupportedFormat, false, true},
                           error);
        case C::unsupportedProtectedFieldStream:
            return failure({"format.unsupported_protected_stream", unsupportedTitle,
                            "This database uses a protected-field format that Calvento does not support yet.",
                            Category::unsupportedFormat, false, true},
                           error);
        case C::kdfResourceLimitExceeded:
            return failure({"open.kdf_resource_limit", "Key Derivation Settings Too Demanding",
                            "This database's Argon2 settings require more memory or processing than this device can "
                            "safely run. Lower the Argon2 settings in a desktop KeePass app and save the database, "
                            "then try opening it again.",
                            Category::unsupportedFormat, false, true},
                           error);
        case C::invalidSignature:
            return failure({"format.invalid_signature", "Not a KeePass Database",
                            "Calvento couldn't recognize this file as a valid KDBX database.",
                            Category::unsupportedFormat, false, true},
                           error);
        default: break;
    }
    return failure({"open.parse_failed", couldNotOpen, "Calvento couldn't finish reading this database file.",
                    Category::unexpected, false, true},
                   error);
}

std::optional<DatabaseOpenFailure> DatabaseOpenFailure::biometricFailure(const std::exception& error) {
    auto auth = dynamic_cast<const AuthenticationError*>(&error);
    if (!auth) return std::nullopt;
    switch (auth->code()) {
        case AuthErrorCode::biometryLockout:
        case AuthErrorCode::biometryNotEnrolled:
        case AuthErrorCode::biometryNotAvailable:
            return failure({"biometric.unavailable", biometricTitle,
                            "Biometric unlock isn't available right now. You can still use your password and key file.",
                            Category::biometric, false, false},
                           error);
        case AuthErrorCode::appCancel:
        case AuthErrorCode::systemCancel:
        case AuthErrorCode::userCancel:
            return failure({"biometric.cancelled", biometricTitle,
                            "Biometric unlock was cancelled before Calvento could open the database.",
                            Category::biometric, false, false},
                           error);
        case AuthErrorCode::authenticationFailed:
            return failure({"biometric.authentication_failed", biometricTitle,
                            "Your fingerprint or login password didn't verify, so Calvento could not continue unlocking.",
                            Category::biometric, false, false},
                           error);
        default: break;
    }
    return failure({"biometric.unexpected", biometricTitle, "Calvento couldn't finish the biometric unlock flow.",
                    Category::biometric, false, false},
                   error);
}

std::optional<DatabaseOpenFailure> DatabaseOpenFailure::fileAccessFailure(const std::exception& error) {
    auto number = fileErrorNumber(error);
    if (!number) return std::nullopt;
    if (*number == ENOENT || *number == ENOTDIR)
        return failure({"file.not_found", "Database File Unavailable",
                        "Calvento couldn't find the selected database file. It may have moved, been deleted, or the "
                        "saved bookmark may need to be refreshed.",
                        Category::fileAccess, false, true},
                       error);
    if (*number == EACCES || *number == EPERM)
        return failure({"file.permission_denied", "Database Permission Needed",
                        "Calvento no longer has permission to read this database file. Choose it again from the "
                        "database list to refresh access.",
                        Category::fileAccess, false, true},
                       error);
    return failure({"file.read_failed", "Couldn't Access Database File",
                    "Calvento couldn't access the selected database file.", Category::fileAccess, false, true},
                   error);
}

std::string DatabaseOpenFailure::technicalDetailsFor(const std::exception& error) {
    const Bridged b = bridge(error);
    const std::string description = redacted(error.what());
    if (!description.empty()) return description + " [" + b.domain + " " + std::to_string(b.code) + "]";
    return b.domain + " (" + std::to_string(b.code) + ")";
}

std::string DatabaseOpenFailure::redacted(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    const auto isSchemeChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '.' || c == '-';
    };
    std::size_t begin = 0, end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    text = text.substr(begin, end - begin);

    static constexpr std::string_view userFolders[] = {"private", "var",       "Users",     "Volumes", "tmp",
                                                       "home",    "root",      "run/user",  "run/media", "media",
                                                       "mnt"};
    const auto tokenEnd = [&](std::size_t from) {
        while (from < text.size() && !isSpace(text[from])) ++from;
        return from;
    };
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("file://")) {
            out += "[redacted-path]";
            i = tokenEnd(i);
            continue;
        }
        if (rest.front() == '/') {
            bool userPath = false;
            for (auto folder : userFolders) userPath = userPath || rest.substr(1).starts_with(folder);
            if (userPath) {
                out += "[redacted-path]";
                i = tokenEnd(i);
                continue;
            }
        }
        // Credentials in a URL ("scheme://user:secret@host") never reach support.
        if (rest.starts_with("://") && !out.empty() && isSchemeChar(out.back())) {
            std::size_t authorityEnd = i + 3;
            while (authorityEnd < text.size() && text[authorityEnd] != '/' && !isSpace(text[authorityEnd])) ++authorityEnd;
            const auto at = text.substr(i + 3, authorityEnd - i - 3).rfind('@');
            out += "://";
            i += 3;
            if (at != std::string_view::npos) {
                out += "[redacted-user]";
                i += at;
            }
            continue;
        }
        if (isSpace(rest.front())) {
            out += ' ';
            while (i < text.size() && isSpace(text[i])) ++i;
            continue;
        }
        out += rest.front();
        ++i;
    }
    return out;
}

std::string DatabaseOpenFailure::reportText() const {
    std::string text = title + "\n\n" + summary + "\n\nError Code: " + errorCode + "\nCategory: " +
                       std::string(rawValue(category)) + "\nTechnical Details: " + technicalDetails;
    if (diagnostics) {
        text += "\n\nDiagnostics:";
        for (const auto& line : diagnostics->lines) text += "\n- " + line;
    }
    text += "\n\nPrivacy: Database contents, passwords, key files, and raw vault files are never included. Visible "
            "diagnostics may include app/device metadata and short file hash prefixes.";
    return text;
}

std::string_view rawValue(DatabaseOpenFailure::Category category) noexcept {
    switch (category) {
        case Category::authentication: return "authentication";
        case Category::biometric: return "biometric";
        case Category::fileAccess: return "file_access";
        case Category::cloud: return "cloud";
        case Category::unsupportedFormat: return "unsupported_format";
        case Category::unexpected: return "unexpected";
    }
    return "unexpected";
}

std::optional<DatabaseOpenFailure::Category> openFailureCategory(std::string_view raw) noexcept {
    for (auto c : {Category::authentication, Category::biometric, Category::fileAccess, Category::cloud,
                   Category::unsupportedFormat, Category::unexpected})
        if (rawValue(c) == raw) return c;
    return std::nullopt;
}

}  // namespace tessaly
