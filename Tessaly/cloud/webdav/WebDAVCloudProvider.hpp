#pragma once

#include <map>
#include <mutex>

// The cloud back end for WebDAV servers, Nextcloud included. It keeps no connection and no
// per-account state: every operation loads the account's credential, sends its requests
// through the shared WebDAV client and forgets the credential again.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/cloud/webdav/Multistatus.hpp"
#include "Tessaly/cloud/webdav/WebDAVClient.hpp"
#include "Tessaly/cloud/webdav/WebDAVConfiguration.hpp"
#include "Tessaly/sync/CloudProvider.hpp"

namespace tessaly {

// What the WebDAV connect form adds an account through.
class WebDAVConnecting {
public:
    virtual ~WebDAVConnecting() = default;
    // Proves the server and the credential with one PROPFIND, then stores both.
    virtual CloudAccount connect(const WebDAVConnectionConfiguration& configuration,
                                 const CancellationToken& cancel = {}) = 0;
};

class WebDAVCloudProvider final : public CloudProvider, public WebDAVConnecting {
public:
    // Where credentials and accounts live; the shared provider uses the cloud keychain and
    // the stored account list.
    struct Stores {
        std::function<std::optional<SecureBytes>(std::string_view accountId)> loadCredential;
        std::function<bool(ByteView credential, std::string_view accountId)> saveCredential;
        std::function<void(const CloudAccount& account)> recordAccount;
        std::function<bool(std::string_view accountId)> signOut;
        std::function<Date()> now = [] { return Date::now(); };
    };

    struct AccountContext {
        URL baseURL;
        WebDAVCredential credential;
    };

    static constexpr const char* providerId = "webdav";
    // Seconds the removal of an abandoned upload's scratch file may take.
    static constexpr double scratchRemovalTimeout = 10;

    WebDAVCloudProvider(WebDAVClient client, Stores stores);

    // The cloud keychain item of each account and the stored account list.
    static Stores keychainStores();
    // The process-wide provider, made on first use with the shared session transport.
    static std::shared_ptr<WebDAVCloudProvider> shared();
    // Makes the shared provider what the registry hands out for the webDAV kind; called once
    // at start-up, before the first lookup.
    static bool installInRegistry();

    std::string id() const override { return providerId; }
    std::string displayName() const override { return "WebDAV"; }
    std::string iconName() const override { return "server.rack"; }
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
    bool metadataProbeTransfersContent() const override { return false; }
    // Equal, or the weak and the strong form of one entity tag: Apache marks a file's tag weak
    // for about a second after a write and strong afterwards.
    bool sameRevision(const std::string& known, const std::string& current) const override;
    CloudFileMetadata upload(const std::string& accountId, const std::string& fileId, ByteView bytes,
                             const std::optional<std::string>& expectedRev, const ProgressHandler& progress,
                             const CancellationToken& cancel = {}) override;
    CloudCreatedFile createFile(const std::string& accountId, const std::string& remotePath, ByteView bytes,
                                const ProgressHandler& progress, const CancellationToken& cancel = {}) override;

    CloudAccount connect(const WebDAVConnectionConfiguration& configuration,
                         const CancellationToken& cancel = {}) override;

    // The shared rules of every operation.
    std::optional<WebDAVCredential> loadCredential(std::string_view accountId) const;
    AccountContext accountContext(std::string_view accountId) const;
    static URL validatedBaseURL(std::string_view address, bool allowsUnencryptedHTTP);
    // A remote path: trimmed, one leading "/", no trailing "/". Paths are decoded text
    // already and are never decoded again.
    static std::string normalizedRemotePath(std::string_view path);
    static URL requestURL(const URL& baseURL, std::string_view path, bool isFolder);
    // The entity tag (ETag, else OC-ETag), else "lastmod:" and the Last-Modified text.
    static std::optional<std::string> revision(const WebDAVClient::Response& response);
    static std::optional<Date> lastModifiedDate(const std::optional<std::string>& text);
    static std::optional<std::string> ifMatchValue(const std::optional<std::string>& expectedRev);
    static std::vector<CloudFile> filterBySearchText(std::vector<CloudFile> files, const std::optional<std::string>& query);
    static bool listingOrder(const CloudFile& a, const CloudFile& b);
    // A hidden name beside the file, fresh for each upload, marked as the program's scratch
    // files are: ".<name>.calvento-scratch-<16 hex digits>".
    static std::string scratchPath(std::string_view fileId);

private:
    WebDAVClient::Response send(const AccountContext& context, const URL& url, std::string method,
                                std::optional<ByteView> body, const std::vector<HTTPHeaderField>& extraHeaders,
                                const CancellationToken& cancel, HTTPRequest::BodySink sink = {}) const;
    static void judge(const WebDAVClient::Response& response, bool afterPropfind);
    // Writes the bytes to a scratch name, then moves it over the target under the condition.
    // None when the server takes no scratch file or refuses the MOVE (the scratch is gone
    // again); else the MOVE's answer.
    std::optional<WebDAVClient::Response> uploadThroughScratch(const AccountContext& context, std::string_view fileId,
                                                               const URL& target, ByteView bytes,
                                                               const std::optional<std::string>& condition,
                                                               const CancellationToken& cancel,
                                                               bool overwrite = true) const;
    // Removes the target's upload scratch files that uploads killed more than an hour ago (by
    // the server's clock) left in its folder. Best effort. A folder is looked at on the first
    // save into it, then again once a younger scratch file seen there turns an hour old, and
    // at the latest an hour after the last look.
    void removeAbandonedScratch(const AccountContext& context, std::string_view fileId) const;
    // Whether the file at `path` is one of the program's upload scratch files of `target` (of
    // any file when empty): a marked name, or the older name over nothing or a KDBX file's start.
    bool isOwnUploadScratch(const AccountContext& context, const std::string& path, const WebDAVResource& resource,
                            std::string_view target, double timeout, const CancellationToken& cancel) const;
    // The first bytes of a file (fewer in a shorter one); none when they cannot be read.
    std::optional<Bytes> fileStart(const AccountContext& context, const URL& url, double timeout,
                                   const CancellationToken& cancel) const;
    // Whether the server keeps a file's identity (its id, and the shares that hang on it)
    // through a PUT and stores a PUT whole: a Nextcloud or ownCloud files folder, or a server
    // that reports the file's oc:fileid. A MOVE onto the file there deletes it first.
    bool keepsIdentityThroughPut(const AccountContext& context, const URL& url, const CancellationToken& cancel) const;
    // Date and revision of a stored upload: from the PUT answer, else from a HEAD.
    std::pair<Date, std::optional<std::string>> storedState(const AccountContext& context, const URL& url,
                                                            const WebDAVClient::Response& put,
                                                            const CancellationToken& cancel) const;

    WebDAVClient client_;
    Stores stores_;
    mutable std::mutex tidiedFoldersMutex_;
    // When each folder is due for its next look, by this machine's clock.
    mutable std::map<std::string, Date> nextTidying_;
};

}  // namespace tessaly
