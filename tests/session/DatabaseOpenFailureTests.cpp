#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/kdbx/KDBXPayload.hpp"
#include "Tessaly/model/KeyFileProcessor.hpp"
#include "Tessaly/platform/auth/Authentication.hpp"
#include "Tessaly/platform/net/URLError.hpp"
#include "Tessaly/session/DatabaseOpenFailure.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/sync/CloudProviderError.hpp"
#include "kdbx/KdbxTestFiles.hpp"

using namespace tessaly;
using Category = DatabaseOpenFailure::Category;

namespace {

Bytes readFixture(const std::string& name) {
    std::ifstream in(std::string(CALVENTO_FIXTURES_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The error a call throws, caught as the session's unlock road catches it.
std::exception_ptr thrownBy(const std::function<void()>& call) {
    try {
        call();
    } catch (...) {
        return std::current_exception();
    }
    ADD_FAILURE() << "nothing thrown";
    return nullptr;
}

DatabaseOpenFailure classified(const std::exception& error, bool isCloud = false) {
    return DatabaseOpenFailure::classify(error, isCloud);
}

}  // namespace

TEST(DatabaseOpenFailureTest, EveryClassificationRow) {
    using CP = CloudProviderErrorCode;
    using PE = KDBXParser::ParseErrorCode;
    using CE = KDBXCrypto::CryptoErrorCode;
    struct Row {
        std::string name;
        std::exception_ptr error;
        bool isCloud;
        const char* code;
        Category category;
        bool counts;
        bool choose;
    };
    const auto cloud = [](CloudProviderErrorCode c) { return std::make_exception_ptr(CloudProviderError(c)); };
    const auto parse = [](PE c) { return std::make_exception_ptr(KDBXParser::ParseError(c)); };
    const auto crypto = [](CE c) { return std::make_exception_ptr(KDBXCrypto::CryptoError(c)); };
    const auto auth = [](AuthErrorCode c) { return std::make_exception_ptr(AuthenticationError(c)); };
    const auto file = [](int number) {
        return std::make_exception_ptr(storage::FileError::fromErrno("open", "/home/alice/db.kdbx", number));
    };
    const Row rows[] = {
        {"trash", std::make_exception_ptr(DatabaseListStore::LocalDatabaseFileError()), false,
         "file.in_recently_deleted", Category::fileAccess, false, true},
        {"timeout", std::make_exception_ptr(storage::TimeoutError()), false, "file.read_timeout", Category::fileAccess,
         false, true},
        {"invalidConfiguration", cloud(CP::invalidConfiguration), true, "cloud.invalid_configuration", Category::cloud,
         false, false},
        {"authenticationCancelled", cloud(CP::authenticationCancelled), true, "cloud.authentication_cancelled",
         Category::cloud, false, false},
        {"notAuthenticated", cloud(CP::notAuthenticated), true, "cloud.not_authenticated", Category::cloud, false,
         false},
        {"networkUnavailable", cloud(CP::networkUnavailable), true, "cloud.network_unavailable", Category::cloud, false,
         false},
        {"fileNotFound", cloud(CP::fileNotFound), true, "cloud.file_not_found", Category::cloud, false, false},
        {"writeScopeRequired", cloud(CP::writeScopeRequired), true, "cloud.write_scope_required", Category::cloud,
         false, false},
        {"rateLimited", cloud(CP::rateLimited), true, "cloud.service_unavailable", Category::cloud, false, false},
        {"serviceUnavailable", cloud(CP::serviceUnavailable), false, "cloud.service_unavailable", Category::cloud,
         false, false},
        {"conflict", std::make_exception_ptr(CloudProviderError::conflict("rev")), true, "cloud.unexpected",
         Category::cloud, false, false},
        {"unknown", std::make_exception_ptr(CloudProviderError::unknown("boom")), true, "cloud.unexpected",
         Category::cloud, false, false},
        {"insufficientSpace", cloud(CP::insufficientSpace), true, "cloud.unexpected", Category::cloud, false, false},
        {"permissionDenied", cloud(CP::permissionDenied), true, "cloud.unexpected", Category::cloud, false, false},
        {"invalidName", cloud(CP::invalidName), true, "cloud.unexpected", Category::cloud, false, false},
        {"emptyKeyFile", thrownBy([] { KeyFileProcessor::keyMaterial(Bytes()); }), false, "key_file.empty",
         Category::fileAccess, false, false},
        {"xmlKeyDataInvalid",
         std::make_exception_ptr(KeyFileProcessor::KeyFileError(KeyFileProcessor::KeyFileErrorCode::xmlKeyDataInvalid)),
         false, "key_file.invalid_xml_data", Category::fileAccess, false, false},
        {"xmlHashMismatch",
         std::make_exception_ptr(KeyFileProcessor::KeyFileError(KeyFileProcessor::KeyFileErrorCode::xmlHashMismatch)),
         false, "key_file.hash_mismatch", Category::fileAccess, false, false},
        {"unsupportedCipher", std::make_exception_ptr(KDBXCrypto::CryptoError::unsupportedCipher("00")), false,
         "format.unsupported_cipher", Category::unsupportedFormat, false, true},
        {"unsupportedKDF", std::make_exception_ptr(KDBXCrypto::CryptoError::unsupportedKDF({"x", "X"})), false,
         "format.unsupported_kdf", Category::unsupportedFormat, false, true},
        {"invalidKey", crypto(CE::invalidKey), false, "auth.invalid_credentials", Category::authentication, true, false},
        {"decryptionFailed", crypto(CE::decryptionFailed), false, "auth.invalid_credentials", Category::authentication,
         true, false},
        {"hmacMismatch", crypto(CE::hmacMismatch), true, "auth.invalid_credentials", Category::authentication, true,
         false},
        {"invalidBlockHMAC", parse(PE::invalidBlockHMAC), false, "auth.invalid_credentials", Category::authentication,
         true, false},
        {"invalidStreamStartBytes", parse(PE::invalidStreamStartBytes), false, "auth.invalid_credentials",
         Category::authentication, true, false},
        {"encryptionFailed", crypto(CE::encryptionFailed), false, "open.crypto_failed", Category::unexpected, false,
         true},
        {"compressionFailed", crypto(CE::compressionFailed), false, "open.crypto_failed", Category::unexpected, false,
         true},
        {"decompressionFailed", crypto(CE::decompressionFailed), false, "open.crypto_failed", Category::unexpected,
         false, true},
        {"unsupportedVersion", std::make_exception_ptr(KDBXParser::ParseError::unsupportedVersion(5)), false,
         "format.unsupported_version", Category::unsupportedFormat, false, true},
        {"unsupportedProtectedFieldStream",
         std::make_exception_ptr(KDBXParser::ParseError::unsupportedProtectedFieldStream(9)), false,
         "format.unsupported_protected_stream", Category::unsupportedFormat, false, true},
        {"kdfResourceLimitExceeded",
         std::make_exception_ptr(KDBXParser::ParseError::kdfResourceLimitExceeded(10, 1ull << 40, 4)), false,
         "open.kdf_resource_limit", Category::unsupportedFormat, false, true},
        {"invalidSignature", parse(PE::invalidSignature), false, "format.invalid_signature",
         Category::unsupportedFormat, false, true},
        {"truncatedFile", parse(PE::truncatedFile), false, "open.parse_failed", Category::unexpected, false, true},
        {"headerFieldMissing", std::make_exception_ptr(KDBXParser::ParseError::headerFieldMissing("x")), false,
         "open.parse_failed", Category::unexpected, false, true},
        {"xmlParsingFailed", parse(PE::xmlParsingFailed), false, "open.parse_failed", Category::unexpected, false,
         true},
        {"malformedVariantMap", parse(PE::malformedVariantMap), false, "open.parse_failed", Category::unexpected, false,
         true},
        {"biometryLockout", auth(AuthErrorCode::biometryLockout), false, "biometric.unavailable", Category::biometric,
         false, false},
        {"biometryNotEnrolled", auth(AuthErrorCode::biometryNotEnrolled), false, "biometric.unavailable",
         Category::biometric, false, false},
        {"biometryNotAvailable", auth(AuthErrorCode::biometryNotAvailable), false, "biometric.unavailable",
         Category::biometric, false, false},
        {"appCancel", auth(AuthErrorCode::appCancel), false, "biometric.cancelled", Category::biometric, false, false},
        {"systemCancel", auth(AuthErrorCode::systemCancel), false, "biometric.cancelled", Category::biometric, false,
         false},
        {"userCancel", auth(AuthErrorCode::userCancel), false, "biometric.cancelled", Category::biometric, false,
         false},
        {"authenticationFailed", auth(AuthErrorCode::authenticationFailed), false, "biometric.authentication_failed",
         Category::biometric, false, false},
        {"notInteractive", auth(AuthErrorCode::notInteractive), false, "biometric.unexpected", Category::biometric,
         false, false},
        {"passcodeNotSet", auth(AuthErrorCode::passcodeNotSet), false, "biometric.unexpected", Category::biometric,
         false, false},
        {"ENOENT", thrownBy([] { storage::readWholeFile("/nonexistent-calvento/db.kdbx"); }), false, "file.not_found",
         Category::fileAccess, false, true},
        {"ENOTDIR",
         thrownBy([] { storage::readWholeFile(std::string(CALVENTO_FIXTURES_DIR) + "/kdbx/CliPassword.kdbx/x"); }),
         false, "file.not_found", Category::fileAccess, false, true},
        {"EACCES", file(EACCES), false, "file.permission_denied", Category::fileAccess, false, true},
        {"EPERM", file(EPERM), false, "file.permission_denied", Category::fileAccess, false, true},
        {"EIO", file(EIO), true, "file.read_failed", Category::fileAccess, false, true},
        {"filesystem_error",
         std::make_exception_ptr(std::filesystem::filesystem_error("x", std::make_error_code(std::errc::permission_denied))),
         false, "file.permission_denied", Category::fileAccess, false, true},
        {"URLError local", std::make_exception_ptr(URLError(URLErrorCode::timedOut)), false, "open.unexpected",
         Category::unexpected, false, true},
        {"other local", std::make_exception_ptr(std::runtime_error("odd")), false, "open.unexpected",
         Category::unexpected, false, true},
        {"other cloud", std::make_exception_ptr(std::runtime_error("odd")), true, "cloud.unexpected", Category::cloud,
         false, false},
        {"not an exception", std::make_exception_ptr(42), false, "open.unexpected", Category::unexpected, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto f = DatabaseOpenFailure::classify(row.error, row.isCloud);
        EXPECT_EQ(f.errorCode, row.code);
        EXPECT_EQ(f.category, row.category);
        EXPECT_EQ(f.countsTowardFailedAttempts, row.counts);
        EXPECT_EQ(f.canChooseDifferentFile, row.choose);
        EXPECT_FALSE(f.title.empty());
        EXPECT_FALSE(f.summary.empty());
        EXPECT_FALSE(f.technicalDetails.empty());
        EXPECT_FALSE(f.diagnostics);
        // Linux has neither: a text naming them sends the user looking for nothing.
        for (const char* absent : {"Face ID", "Touch ID"}) {
            EXPECT_EQ(f.summary.find(absent), std::string::npos) << f.summary;
            EXPECT_EQ(f.title.find(absent), std::string::npos) << f.title;
        }
    }
}

TEST(DatabaseOpenFailureTest, TextsThatDependOnTheRoad) {
    const auto conflict = classified(CloudProviderError::conflict(std::nullopt), true);
    EXPECT_EQ(conflict.summary, "Calvento hit an unexpected cloud-sync problem while opening this database.");
    const auto fallback = classified(std::runtime_error("odd"), true);
    EXPECT_EQ(fallback.title, "Couldn't Open Cloud Database");
    EXPECT_EQ(fallback.summary, "Calvento hit an unexpected problem while opening this database.");

    const auto keyFile = classified(KeyFileProcessor::KeyFileError(KeyFileProcessor::KeyFileErrorCode::emptyKeyFile));
    EXPECT_EQ(keyFile.summary, "Key file is empty");
    EXPECT_EQ(keyFile.title, "Couldn't Open Database");

    // The Trash and the file manager stand where the desktop has them.
    const auto trash = classified(DatabaseListStore::LocalDatabaseFileError());
    EXPECT_EQ(trash.title, "Database Is in the Trash");
    EXPECT_NE(trash.summary.find("Restore it in your file manager"), std::string::npos);
}

TEST(DatabaseOpenFailureTest, WrongKeysOnPeerMadeFilesCountAsFailedAttempts) {
    struct Case {
        const char* file;
        std::optional<std::string> password;
        bool withKeyFile;
    };
    const Case cases[] = {
        {"kdbx/CliPassword.kdbx", "wrong horse", false},
        {"kdbx/CliKeyFile.kdbx", "pw", false},  // the key file left out
        {"keepassxc-made/KeepassxcEdited.kdbx", "Fixture", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes file = readFixture(c.file);
        const auto key = KDBXCrypto::compositeKey(c.password, std::nullopt);
        const auto f = DatabaseOpenFailure::classify(
            thrownBy([&] { KDBXParser::readKDBX3Payload(file, key.bytes()); }), false);
        EXPECT_EQ(f.errorCode, "auth.invalid_credentials");
        EXPECT_TRUE(f.countsTowardFailedAttempts);
        EXPECT_FALSE(f.canChooseDifferentFile);
    }
}

TEST(DatabaseOpenFailureTest, TechnicalDetailsAndRedaction) {
    const struct {
        std::string in;
        std::string out;
    } rows[] = {
        {"  \n ", ""},
        {"Could not open \"/home/alice/Vault.kdbx\": No such file", "Could not open \"[redacted-path] No such file"},
        {"at file:///home/a%20b/x.kdbx\n\tthen /tmp/y and /mnt/usb/z",
         "at [redacted-path] then [redacted-path] and [redacted-path]"},
        {"/run/user/1000/gvfs/x /run/media/bob/stick/db /media/c /root/d /Users/e /Volumes/f /private/g /var/h",
         "[redacted-path] [redacted-path] [redacted-path] [redacted-path] [redacted-path] [redacted-path] "
         "[redacted-path] [redacted-path]"},
        {"GET https://alice:s3cret@dav.example.com/remote.php failed",
         "GET https://[redacted-user]@dav.example.com/remote.php failed"},
        {"ftp://bob@host:21/file and http://host.example/a@b",
         "ftp://[redacted-user]@host:21/file and http://host.example/a@b"},
        {"/usr/share/x stays", "/usr/share/x stays"},
    };
    for (const auto& row : rows) EXPECT_EQ(DatabaseOpenFailure::redacted(row.in), row.out) << row.in;

    const std::string details = DatabaseOpenFailure::technicalDetailsFor(
        storage::FileError::fromErrno("open", "/home/alice/db.kdbx", ENOENT));
    EXPECT_EQ(details.find("alice"), std::string::npos);
    EXPECT_NE(details.find(" [POSIX 2]"), std::string::npos) << details;
    const std::string urlDetails = DatabaseOpenFailure::technicalDetailsFor(URLError(URLErrorCode::timedOut));
    EXPECT_TRUE(urlDetails.ends_with(" [NSURLErrorDomain -1001]")) << urlDetails;
    EXPECT_EQ(DatabaseOpenFailure::technicalDetailsFor(std::runtime_error(" \n")), "std::runtime_error (0)");
}

TEST(DatabaseOpenDiagnosticsTest, HeaderSummaries) {
    using namespace tessaly::testing;
    EXPECT_EQ(DatabaseOpenDiagnostics::headerSummary(readFixture("kdbx/CliPassword.kdbx")),
              "version=KDBX 3.1, cipher=AES-256, compression=gzip, kdf=AES-KDF rounds=4000000, "
              "protectedStream=Salsa20(2)");
    EXPECT_EQ(DatabaseOpenDiagnostics::headerSummary(readFixture("kdbx/CliKeyFile.kdbx")),
              "version=KDBX 3.1, cipher=AES-256, compression=gzip, kdf=AES-KDF rounds=3529411, "
              "protectedStream=Salsa20(2)");

    const auto kdbx4 = [](ByteView cipher, std::uint32_t flags, ByteView kdf) {
        Bytes file = {0x03, 0xD9, 0xA2, 0x9A, 0x67, 0xFB, 0x4B, 0xB5};
        appendUInt16(file, 1);
        appendUInt16(file, 4);
        appendField(file, 2, cipher);
        appendField(file, 3, le32(flags));
        appendField(file, 11, kdf);
        appendField(file, 0, Bytes());
        return file;
    };
    const Bytes argon2NoVersion = variantMap({{0x42, "$UUID", idBytes(KDBXIdentifiers::argon2id)},
                                              {0x05, "I", le64(2)},
                                              {0x04, "P", le32(4)}});
    const struct {
        Bytes file;
        std::string summary;
    } rows[] = {
        {kdbx4(idBytes(KDBXIdentifiers::chacha20), 1, argon2Parameters(KDBXIdentifiers::argon2d, 10, 1 << 26, 2)),
         "version=KDBX 4.1, cipher=ChaCha20, compression=gzip, kdf=Argon2d iterations=10 memoryBytes=67108864 "
         "parallelism=2 version=19, protectedStream=unavailable"},
        {kdbx4(idBytes(KDBXIdentifiers::twofish), 0, argon2NoVersion),
         "version=KDBX 4.1, cipher=Twofish-256-CBC, compression=none, kdf=Argon2id iterations=2 memoryBytes=67108864 "
         "parallelism=4, protectedStream=unavailable"},
        {kdbx4(Bytes(16, 7), 7, aesKdfParameters(60000)),
         "version=KDBX 4.1, cipher=unknown, compression=unknown(7), kdf=AES-KDF rounds=60000, "
         "protectedStream=unavailable"},
        {kdbx4(idBytes(KDBXIdentifiers::aes256), 1, variantMap({{0x42, "$UUID", Bytes(16, 1)}})),
         "version=KDBX 4.1, cipher=AES-256, compression=gzip, kdf=unknown, protectedStream=unavailable"},
    };
    for (const auto& row : rows) EXPECT_EQ(DatabaseOpenDiagnostics::headerSummary(row.file), row.summary);

    const std::string broken = DatabaseOpenDiagnostics::headerSummary(Bytes(12, 0));
    EXPECT_EQ(broken.rfind("unavailable (", 0), 0u) << broken;
    EXPECT_EQ(broken.back(), ')');
}

TEST(DatabaseOpenDiagnosticsTest, LinesOfLocalAndCloudAttempts) {
    const DatabaseOpenDiagnostics::SystemInfo system{"0.1.0", "unknown", "Debian GNU/Linux 12 (bookworm)", "x86_64"};
    DatabaseReference local;
    local.keyFileFilename = "vault.key";
    const Bytes file = readFixture("kdbx/CliKeyFile.kdbx");
    const auto readAttempt = DatabaseOpenDiagnostics::make(local, false, true, true, 3, ByteView(file), std::nullopt, system);
    const std::vector<std::string> expectedLocal = {
        "Unlock Method: password",
        "Password Supplied: yes",
        "Key File Supplied: yes",
        "Associated Key File Configured: yes",
        "Failed Attempts Before Attempt: 3",
        "Database Source: local",
        "Database Read Only: no",
        "Cloud Provider: n/a",
        "Cloud Sync Status: n/a",
        "Remote Revision Prefix: n/a",
        "Remote Content Hash Prefix: n/a",
        "Last Synced At: n/a",
        "Encrypted File Bytes: " + std::to_string(file.size()),
        "Encrypted File SHA-256 Prefix: " + readAttempt.lines[13].substr(31),
        "KDBX Header: version=KDBX 3.1, cipher=AES-256, compression=gzip, kdf=AES-KDF rounds=3529411, "
        "protectedStream=Salsa20(2)",
        "App Version: 0.1.0",
        "Build: unknown",
        "OS Version: Debian GNU/Linux 12 (bookworm)",
        "Device Model: x86_64",
    };
    EXPECT_EQ(readAttempt.lines, expectedLocal);
    EXPECT_EQ(readAttempt.lines[13].size(), std::string("Encrypted File SHA-256 Prefix: ").size() + 16);

    DatabaseReference cloud;
    cloud.isReadOnly = true;
    CloudSyncMetadata metadata;
    metadata.provider = "nextcloud-ish";
    metadata.remoteRev = "0123456789abcdef";
    metadata.remoteContentHash = "";
    metadata.lastSyncedAt = Date::fromUnixSeconds(1714566600.75);
    cloud.source = DatabaseSource::cloudSource(metadata);
    const auto early = DatabaseOpenDiagnostics::make(cloud, true, false, false, 0, std::nullopt, std::nullopt, system);
    const std::vector<std::string> expectedCloud = {
        "Unlock Method: biometrics",
        "Password Supplied: no",
        "Key File Supplied: no",
        "Associated Key File Configured: no",
        "Failed Attempts Before Attempt: 0",
        "Database Source: cloud",
        "Database Read Only: yes",
        "Cloud Provider: nextcloud-ish",
        "Cloud Sync Status: unavailable",
        "Remote Revision Prefix: 0123456789ab",
        "Remote Content Hash Prefix: n/a",
        "Last Synced At: 2024-05-01T12:30:00Z",
        "Encrypted File Bytes: unavailable",
        "Encrypted File SHA-256 Prefix: unavailable",
        "KDBX Header: unavailable",
        "App Version: 0.1.0",
        "Build: unknown",
        "OS Version: Debian GNU/Linux 12 (bookworm)",
        "Device Model: x86_64",
    };
    EXPECT_EQ(early.lines, expectedCloud);

    cloud.source.cloud->provider = "webdav";
    const auto resolved = DatabaseOpenDiagnostics::make(cloud, false, true, false, 0, std::nullopt,
                                                        CloudSyncResolution::Status::cachedWithError("x"), system);
    EXPECT_EQ(resolved.lines[7], "Cloud Provider: WebDAV");
    EXPECT_EQ(resolved.lines[8], "Cloud Sync Status: cached_with_error");

    // What this machine says of itself is never empty.
    const auto current = DatabaseOpenDiagnostics::SystemInfo::current();
    EXPECT_FALSE(current.osVersion.empty());
    EXPECT_FALSE(current.deviceModel.empty());
}

TEST(DatabaseOpenFailureTest, ReportText) {
    auto f = classified(KDBXParser::ParseError(KDBXParser::ParseErrorCode::truncatedFile));
    const std::string privacy =
        "Privacy: Database contents, passwords, key files, and raw vault files are never included. Visible diagnostics "
        "may include app/device metadata and short file hash prefixes.";
    EXPECT_EQ(f.reportText(), "Couldn't Open Database\n\nCalvento couldn't finish reading this database file.\n\n"
                              "Error Code: open.parse_failed\nCategory: unexpected\nTechnical Details: " +
                                  f.technicalDetails + "\n\n" + privacy);
    f.diagnostics = DatabaseOpenDiagnostics{{"A: 1", "B: 2"}};
    EXPECT_NE(f.reportText().find("Technical Details: " + f.technicalDetails + "\n\nDiagnostics:\n- A: 1\n- B: 2\n\n" +
                                  privacy),
              std::string::npos);

    EXPECT_EQ(openFailureCategory("file_access"), Category::fileAccess);
    EXPECT_EQ(openFailureCategory("fileAccess"), std::nullopt);
}
