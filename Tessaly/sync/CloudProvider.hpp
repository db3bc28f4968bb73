#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Cancellation.hpp"
#include "Tessaly/storage/CloudModels.hpp"
#include "Tessaly/sync/CloudProviderError.hpp"

namespace tessaly {

// One cloud back end. A provider object is shared by the whole process (see
// CloudProviderRegistry) and is used from several threads at once.
//
// The remote operations block and are run off the main thread. They report their failures
// as CloudProviderError; a cancelled operation throws URLError(URLErrorCode::cancelled).
// Progress handlers receive fractions in [0, 1] on the thread that runs the operation and
// may be empty.
class CloudProvider {
public:
    using ProgressHandler = std::function<void(double fraction)>;

    virtual ~CloudProvider() = default;

    // The raw value of the provider's kind ("webdav"): what accounts and cloud metadata store.
    virtual std::string id() const = 0;
    virtual std::string displayName() const = 0;
    // A system symbol name.
    virtual std::string iconName() const = 0;

    // Interactive sign-in yielding a new account; main thread.
    virtual CloudAccount authenticate() = 0;
    virtual void cancelAuthentication() = 0;

    // Whether the account's stored credential can be loaded and decoded. Never throws.
    virtual bool hasCredential(const std::string& accountId) const = 0;
    // Deletes the account's credential, then removes it from the account list. Blocks on
    // the keyring: off the main thread. False, with the account still listed, when the
    // credential could not be deleted. Never throws.
    virtual bool signOut(const std::string& accountId) = 0;

    // The entries of one folder (none: "/"): folders, and files ending in ".kdbx" unless
    // includeAllFiles; filtered by the trimmed, lower-cased query when it is not empty;
    // folders first, then by name in the user's locale ignoring case (stable).
    virtual std::vector<CloudFile> listFiles(const std::string& accountId, const std::optional<std::string>& folderPath,
                                             const std::optional<std::string>& query, bool includeAllFiles,
                                             const CancellationToken& cancel = {}) = 0;

    // Fetches the whole file and writes it atomically to destination (creating its folders);
    // progress ends with 1.0 once the file is written. Yields the fetched content's metadata.
    virtual CloudFileMetadata download(const std::string& accountId, const std::string& fileId,
                                       const std::filesystem::path& destination, const ProgressHandler& progress,
                                       const CancellationToken& cancel = {}) = 0;

    virtual CloudFileMetadata metadata(const std::string& accountId, const std::string& fileId,
                                       const CancellationToken& cancel = {}) = 0;
    // True when metadata() has to transfer the whole file to learn the revision.
    virtual bool metadataProbeTransfersContent() const = 0;
    // Whether a revision reported now names the same content as one known from earlier.
    virtual bool sameRevision(const std::string& known, const std::string& current) const { return known == current; }

    // Replaces the remote file. With an expected revision that is no longer current nothing is
    // written and it throws CloudProviderError::conflict (with the current revision when known).
    virtual CloudFileMetadata upload(const std::string& accountId, const std::string& fileId, ByteView bytes,
                                     const std::optional<std::string>& expectedRev, const ProgressHandler& progress,
                                     const CancellationToken& cancel = {}) = 0;

    // Creates a file that must not exist yet at remotePath (folder path and file name).
    virtual CloudCreatedFile createFile(const std::string& accountId, const std::string& remotePath, ByteView bytes,
                                        const ProgressHandler& progress, const CancellationToken& cancel = {}) = 0;
};

// The process-wide provider objects. A provider library makes itself known by installing a
// factory at start-up (before the first lookup); the factory runs once, on the first lookup,
// and the object it made is kept until the process ends.
class CloudProviderRegistry {
public:
    using Factory = std::function<std::shared_ptr<CloudProvider>()>;

    // False, and nothing changes, for kinds without a provider in this build and for a kind
    // whose provider already exists: provider objects are never replaced.
    static bool install(CloudProviderKind kind, Factory factory);

    // The kind's provider, or nullptr when the kind has none here or nothing is installed.
    // The factory must not look up the same kind.
    static std::shared_ptr<CloudProvider> provider(CloudProviderKind kind);
    // A stored provider id; an id that names no kind yields nullptr.
    static std::shared_ptr<CloudProvider> provider(std::string_view providerId);

    // Forgets every factory and object, so that a test can install its own.
    static void resetForTesting();
};

}  // namespace tessaly
