#pragma once

// A cloud provider over a folder on this machine, for tests of the cloud road: the folder
// stands for the server. Revisions are the SHA-256 of the content in hex (or none, like a
// server that reports none), replacements are conditional under one lock, and every remote
// operation can be made to fail or to hang until the test releases it.
//
// Remote paths ("/Team/db.kdbx") are the file ids, as with WebDAV. Safe to use from several
// threads.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/net/URLError.hpp"
#include "Tessaly/sync/CloudProvider.hpp"

namespace testsupport {

// A gate hanging operations wait at until the test opens it. A waiting operation whose
// cancellation token fires gives up with URLError(cancelled).
class Gate {
public:
    // Releases every operation waiting now and any that arrives later.
    void open();
    bool isOpen() const;
    // How many operations have reached the gate so far (released ones included).
    int arrivals() const;
    // Blocks the caller until at least count operations have reached the gate.
    void waitForArrivals(int count = 1) const;

    // Called by the operation: returns once open; throws URLError(cancelled) on cancellation.
    void pass(const tessaly::CancellationToken& cancel);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool open_ = false;
    int arrivals_ = 0;
};

class LocalFolderCloudProvider : public tessaly::CloudProvider {
public:
    enum class Operation { listFiles, download, metadata, upload, createFile };

    // What an injected fault does: wait at the gate first (when set), then throw failure (when
    // set). With afterEffect the operation's effect (the write) happens before the failure,
    // like a reply lost after the server stored the bytes.
    struct Fault {
        std::shared_ptr<Gate> gate;
        std::exception_ptr failure;
        bool afterEffect = false;

        static Fault error(const tessaly::CloudProviderError& error);
        static Fault network(tessaly::URLErrorCode code);
        static Fault network(int urlErrorNumber);
        static Fault hang(std::shared_ptr<Gate> gate);
        Fault afterTheEffect() const;
    };

    // For inject's times: every call until clearFaults.
    static constexpr int always = -1;
    // The account every new provider knows.
    static constexpr const char* defaultAccountId = "local";

    // Creates root when missing.
    explicit LocalFolderCloudProvider(std::filesystem::path root, std::string id = "webdav");

    // The switches; all may change while operations run.
    void setReportsRevisions(bool on);        // default on: rev is the content's SHA-256 in hex
    void setReportsContentHash(bool on);      // default off: contentHash is the same hex
    void setMetadataProbeTransfersContent(bool on);  // default off

    // Faults queue per operation: each call takes the first one until its times are used up.
    void inject(Operation operation, Fault fault, int times = 1);
    void clearFaults();
    // How many times the operation was called, faults included.
    int calls(Operation operation) const;

    // Accounts whose operations succeed; others fail with notAuthenticated.
    void addAccount(const std::string& accountId);

    // The server side, for tests: another device's writes and what the server holds. None of
    // these counts as a call or meets a fault.
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path localPath(const std::string& fileId) const;
    void putRemote(const std::string& fileId, tessaly::ByteView bytes);
    std::optional<tessaly::Bytes> remoteBytes(const std::string& fileId) const;
    void setRemoteModifiedDate(const std::string& fileId, tessaly::Date date);
    static std::string revisionOf(tessaly::ByteView bytes);

    std::string id() const override { return id_; }
    std::string displayName() const override { return "Local Folder"; }
    std::string iconName() const override { return "folder"; }
    // Signs in to the default account.
    tessaly::CloudAccount authenticate() override;
    void cancelAuthentication() override {}
    bool hasCredential(const std::string& accountId) const override;
    bool signOut(const std::string& accountId) override;

    std::vector<tessaly::CloudFile> listFiles(const std::string& accountId, const std::optional<std::string>& folderPath,
                                              const std::optional<std::string>& query, bool includeAllFiles,
                                              const tessaly::CancellationToken& cancel = {}) override;
    tessaly::CloudFileMetadata download(const std::string& accountId, const std::string& fileId,
                                        const std::filesystem::path& destination, const ProgressHandler& progress,
                                        const tessaly::CancellationToken& cancel = {}) override;
    tessaly::CloudFileMetadata metadata(const std::string& accountId, const std::string& fileId,
                                        const tessaly::CancellationToken& cancel = {}) override;
    bool metadataProbeTransfersContent() const override;
    // With revisions off an expected revision cannot be checked and is ignored, as such servers do.
    tessaly::CloudFileMetadata upload(const std::string& accountId, const std::string& fileId, tessaly::ByteView bytes,
                                      const std::optional<std::string>& expectedRev, const ProgressHandler& progress,
                                      const tessaly::CancellationToken& cancel = {}) override;
    // The parent folder must exist; an existing file is conflict without a revision.
    tessaly::CloudCreatedFile createFile(const std::string& accountId, const std::string& remotePath,
                                         tessaly::ByteView bytes, const ProgressHandler& progress,
                                         const tessaly::CancellationToken& cancel = {}) override;

private:
    struct Queued {
        Fault fault;
        int remaining;
    };

    // Counts the call, checks cancellation and the account, and yields the fault to apply.
    std::optional<Fault> begin(Operation operation, const std::string& accountId, const tessaly::CancellationToken& cancel);
    static void before(const std::optional<Fault>& fault, const tessaly::CancellationToken& cancel);
    static void after(const std::optional<Fault>& fault);
    std::string normalized(const std::string& remotePath) const;
    tessaly::CloudFileMetadata metadataLocked(const std::filesystem::path& file, tessaly::ByteView content) const;

    const std::filesystem::path root_;
    const std::string id_;

    mutable std::mutex stateMutex_;
    std::map<Operation, std::deque<Queued>> faults_;
    std::map<Operation, int> calls_;
    std::set<std::string> accounts_{defaultAccountId};
    bool reportsRevisions_ = true;
    bool reportsContentHash_ = false;
    bool probeTransfersContent_ = false;

    // Held across every read-compare-write of the folder.
    mutable std::mutex filesMutex_;
};

}  // namespace testsupport
