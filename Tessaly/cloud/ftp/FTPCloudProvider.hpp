#pragma once

// The FTP back end of the cloud layer. Every operation loads the account's credential,
// opens its own control connection, logs in, works, and closes it again; nothing is kept
// between operations. A file version is the SHA-256 of its bytes ("sha256:…"), since FTP
// offers no content hash and no entity tag.

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Tessaly/cloud/ftp/FTPConfiguration.hpp"
#include "Tessaly/cloud/ftp/FTPScratchFiles.hpp"
#include "Tessaly/cloud/ftp/FTPSession.hpp"
#include "Tessaly/sync/CloudProvider.hpp"

namespace tessaly {

// What the FTP connect form holds to turn a filled-in form into a stored account.
class FTPConnecting {
public:
    virtual ~FTPConnecting() = default;
    // Throws FTPURLError for a rejected address, CloudProviderError otherwise.
    virtual CloudAccount connect(const FTPConnectionConfiguration& configuration) = 0;
};

class FTPCloudProvider final : public CloudProvider, public FTPConnecting {
public:
    struct Environment {
        FTPClient client = FTPClient::standard();
        std::function<Date()> now;                      // stamps of scratch names
        std::function<std::string()> makeScratchToken;  // eight hex digits
        // The account's stored credential bytes, or none.
        std::function<std::optional<SecureBytes>(std::string_view accountId)> loadCredential;
        std::function<bool(ByteView credential, std::string_view accountId)> saveCredential;
        std::function<void(const CloudAccount& account)> upsertAccount;
        std::function<bool(std::string_view accountId)> signOut;
        // Each step has the client's own time limit; a server that answers every step just
        // in time still cannot hold an operation past this many seconds.
        double operationTimeLimit = 600;
        // Seconds on a steady clock; none: the system's.
        std::function<double()> uptime;
    };
    // The keychain, the account store, the system clock and random tokens.
    static Environment standardEnvironment();

    explicit FTPCloudProvider(Environment environment = standardEnvironment());

    // The process-wide provider.
    static std::shared_ptr<FTPCloudProvider> shared();
    // Makes the shared provider the registry's FTP provider; call once at start-up.
    static bool registerWithRegistry();

    static constexpr std::string_view providerID = "ftp";

    std::string id() const override { return std::string(providerID); }
    std::string displayName() const override { return "FTP"; }
    std::string iconName() const override { return "externaldrive.connected.to.line.below"; }

    CloudAccount authenticate() override;
    void cancelAuthentication() override {}
    bool hasCredential(const std::string& accountId) const override;
    bool signOut(const std::string& accountId) override;

    std::vector<CloudFile> listFiles(const std::string& accountId, const std::optional<std::string>& folderPath,
                                     const std::optional<std::string>& query, bool includeAllFiles,
                                     const CancellationToken& cancel = {}) override;
    CloudFileMetadata download(const std::string& accountId, const std::string& fileId,
                               const std::filesystem::path& destination, const ProgressHandler& progress,
                               const CancellationToken& cancel = {}) override;
    CloudFileMetadata metadata(const std::string& accountId, const std::string& fileId,
                               const CancellationToken& cancel = {}) override;
    bool metadataProbeTransfersContent() const override { return true; }
    CloudFileMetadata upload(const std::string& accountId, const std::string& fileId, ByteView bytes,
                             const std::optional<std::string>& expectedRev, const ProgressHandler& progress,
                             const CancellationToken& cancel = {}) override;
    CloudCreatedFile createFile(const std::string& accountId, const std::string& remotePath, ByteView bytes,
                                const ProgressHandler& progress, const CancellationToken& cancel = {}) override;

    CloudAccount connect(const FTPConnectionConfiguration& configuration) override;

    // The shared rules.
    std::optional<FTPCredential> loadCredential(std::string_view accountId) const;
    struct Context {
        FTPServerLocation location;
        FTPCredential credential;
    };
    Context resolveAccount(std::string_view accountId) const;
    std::string scratchPath(std::string_view targetPath, FTPScratch::Kind kind) const;
    std::optional<CloudFile> makeCloudFile(const FTPListEntry& entry, std::string_view providerFolder,
                                           bool includeAllFiles) const;

    static std::string revision(ByteView bytes);
    // RETR, where a refusal with 550 of a file just found means it cannot be read.
    static Bytes retrieveContent(FTPSession& session, std::string_view path);
    // The error a provider operation lets out for a failure.
    static std::exception_ptr mapError(std::exception_ptr error, bool write);
    static CloudProviderError mapReplyCode(const FTPReply& reply, bool write);

private:
    // Cancelled by the caller, or once the operation's time is up (then `expired` is set).
    FTPClient clientFor(const CancellationToken& cancel, std::shared_ptr<std::atomic<bool>> expired = nullptr) const;
    std::unique_ptr<FTPSession> openSession(const FTPClient& client, const Context& context, bool write) const;
    // Connects, logs in, runs the body, sends QUIT and closes; on failure closes and maps.
    template <class Body>
    auto withSession(const Context& context, bool write, const CancellationToken& cancel, Body&& body) const;

    void backupRoad(FTPSession& session, const Context& context, std::string_view target, std::string_view uploadScratch,
                    std::string_view backupScratch, const std::optional<std::string>& expectedRev) const;
    void recoverTarget(FTPSession& session, const Context& context, std::string_view target,
                       std::string_view uploadScratch, std::string_view backupScratch) const;
    void deleteBackupOnFreshSession(const Context& context, std::string_view backupScratch) const noexcept;
    void restoreOnFreshSession(const Context& context, std::string_view target, std::string_view uploadScratch,
                               std::string_view backupScratch) const noexcept;
    // Also sweeps the folder's stale upload scratch files, aged by the server's clock: on the
    // first write into the folder since the start those an hour old (left by uploads a quit or
    // a crash cut off, which no one remembers now), on later writes those a day old.
    CloudFileMetadata writtenMetadata(FTPSession& session, const Context& context, std::string_view target,
                                      ByteView bytes) const;
    // Removes an upload's scratch file; one that cannot go now (the upload was cancelled, the
    // connection is gone) is remembered and removed on the account's next connection.
    void removeScratch(FTPSession& session, const Context& context, const std::string& scratch) const noexcept;
    void removeRememberedScratch(FTPSession& session, const Context& context) const noexcept;

    Environment environment_;
    mutable std::mutex abandonedMutex_;
    // By server address and user name: scratch paths still to remove.
    mutable std::map<std::string, std::set<std::string>> abandonedScratch_;
    // By server address, user name and folder: folders swept since the start.
    mutable std::set<std::string> sweptFolders_;
};

}  // namespace tessaly
