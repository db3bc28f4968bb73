#pragma once

// The listing of one folder of one cloud account while a browser shows it. The provider
// filters and orders; this model runs the listing off the main thread and applies only the
// newest outcome. Main thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/platform/Cancellation.hpp"
#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/sync/CloudProvider.hpp"

namespace tessaly {

class CloudFolderBrowserViewModel {
public:
    struct Environment {
        MainQueue* mainQueue = nullptr;
        WorkerPool* workers = nullptr;
    };

    // path: none for the account's root, else the id of the folder entry.
    CloudFolderBrowserViewModel(std::optional<std::string> path, Environment environment);
    ~CloudFolderBrowserViewModel();

    // Properties: "searchText", "files", "isLoading", "errorMessage".
    ObservationRegistrar registrar;

    const std::optional<std::string>& path() const { return path_; }
    const std::string& searchText() const { return searchText_; }
    void setSearchText(std::string text);
    const std::vector<CloudFile>& files() const { return *files_; }
    // The same listing, shared with a view instead of copied (thousands of entries per keystroke).
    std::shared_ptr<const std::vector<CloudFile>> sharedFiles() const { return files_; }
    // Counts the changes of `files`: a view takes the rows again only when it moved.
    std::uint64_t filesVersion() const { return filesVersion_; }
    // Drops a listing a view no longer shows; freeing thousands of entries is left to a worker.
    void releaseListing(std::shared_ptr<const std::vector<CloudFile>> listing) const;
    bool isLoading() const { return isLoading_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    std::uint64_t loadGeneration() const { return loadGeneration_; }

    // The trimmed search text; none when nothing is left.
    std::optional<std::string> searchQuery() const;
    // "account|path|search as typed|true": a change of any part lists again.
    std::string listingKey(const std::string& accountID, bool includeAllFiles) const;

    // Starts a listing; the one running before is cancelled and its outcome dropped.
    void load(std::shared_ptr<CloudProvider> provider, const std::string& accountID, bool includeAllFiles);
    // The view left the screen or the key changed: the running listing's outcome is dropped.
    void cancelLoad();

private:
    void apply(std::uint64_t generation, std::optional<std::vector<CloudFile>> files, std::exception_ptr error);
    void setFiles(std::vector<CloudFile>&& files);

    std::optional<std::string> path_;
    Environment environment_;
    std::string searchText_;
    std::shared_ptr<const std::vector<CloudFile>> files_ = std::make_shared<const std::vector<CloudFile>>();
    std::uint64_t filesVersion_ = 0;
    bool isLoading_ = false;
    std::optional<std::string> errorMessage_;
    std::uint64_t loadGeneration_ = 0;
    CancellationSource running_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessaly
