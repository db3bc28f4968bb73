/*
 * Lists one folder on a worker and brings the outcome back to the main queue, where files, error
 * and loading state change. Each load() cancels the one before and takes a new generation number,
 * and an outcome is applied only if its token is not cancelled and its number is still the latest.
 * Listings are immutable and shared, so a reader can keep an old one while a new one takes its
 * place.
 */
#include "Tessaly/ui/cloud/CloudFolderBrowserViewModel.hpp"

#include <utility>

#include "Tessaly/storage/Text.hpp"
#include "Tessaly/ui/cloud/CloudFileBrowserSession.hpp"

namespace tessaly {

CloudFolderBrowserViewModel::CloudFolderBrowserViewModel(std::optional<std::string> path, Environment environment)
    : path_(std::move(path)), environment_(environment) {}

CloudFolderBrowserViewModel::~CloudFolderBrowserViewModel() { running_.cancel(); }

void CloudFolderBrowserViewModel::setSearchText(std::string text) {
    setIfChanged(searchText_, std::move(text), registrar, "searchText");
}

std::optional<std::string> CloudFolderBrowserViewModel::searchQuery() const {
    std::string trimmed = storage::trimmedWhitespace(searchText_);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Account "a1", folder "/Work" and search "keys" give "a1|/Work|keys|false"; at the root the
// second part is empty.
std::string CloudFolderBrowserViewModel::listingKey(const std::string& accountID, bool includeAllFiles) const {
    return accountID + "|" + path_.value_or("") + "|" + searchText_ + "|" + (includeAllFiles ? "true" : "false");
}

void CloudFolderBrowserViewModel::load(std::shared_ptr<CloudProvider> provider, const std::string& accountID,
                                       bool includeAllFiles) {
    running_.cancel();
    // A cancelled source stays cancelled, so the new load needs its own.
    running_ = CancellationSource();
    const std::uint64_t generation = ++loadGeneration_;
    setIfChanged(isLoading_, true, registrar, "isLoading");
    auto token = running_.token();
    // The model may be destroyed while the worker is still listing. The job works on captured
    // copies and merely hands this on; the posted step uses it only if alive has not expired.
    std::weak_ptr<bool> alive = alive_;
    MainQueue* mainQueue = environment_.mainQueue;
    environment_.workers->submit([this, alive, mainQueue, provider = std::move(provider), accountID,
                                  path = path_, query = searchQuery(), includeAllFiles, token, generation] {
        std::optional<std::vector<CloudFile>> files;
        std::exception_ptr error;
        if (token.isCancelled()) return;
        try {
            files = provider->listFiles(accountID, path, query, includeAllFiles, token);
        } catch (...) {
            error = std::current_exception();
        }
        mainQueue->post([this, alive, token, generation, files = std::move(files), error]() mutable {
            // A listing whose task was cancelled, or that a newer one replaced, changes nothing.
            if (alive.expired() || token.isCancelled()) return;
            apply(generation, std::move(files), error);
        });
    });
}

// The outcome of a cancelled load is dropped whole, so files, error and the loading flag stay as
// they are until a later load finishes.
void CloudFolderBrowserViewModel::cancelLoad() { running_.cancel(); }

void CloudFolderBrowserViewModel::apply(std::uint64_t generation, std::optional<std::vector<CloudFile>> files,
                                        std::exception_ptr error) {
    if (generation != loadGeneration_) return;
    setIfChanged(isLoading_, false, registrar, "isLoading");
    if (files) {
        setFiles(std::move(*files));
        setIfChanged(errorMessage_, std::optional<std::string>(), registrar, "errorMessage");
    } else if (!isTaskCancellation(error)) {
        // A cancellation reported by the provider skips this branch and keeps the entries shown;
        // any other failure stores its text and empties the list.
        setIfChanged(errorMessage_, std::optional<std::string>(cloudErrorText(error)), registrar, "errorMessage");
        setFiles({});
    }
}

void CloudFolderBrowserViewModel::setFiles(std::vector<CloudFile>&& files) {
    if (*files_ == files) return;
    // The old listing is held until observers have been told, then handed over for release. An
    // equal listing returned earlier, without a new version or a notification.
    auto replaced = std::exchange(files_, std::make_shared<const std::vector<CloudFile>>(std::move(files)));
    ++filesVersion_;
    registrar.notify("files");
    releaseListing(std::move(replaced));
}

void CloudFolderBrowserViewModel::releaseListing(std::shared_ptr<const std::vector<CloudFile>> listing) const {
    // Whichever owner lets go last frees it, on a worker when that owner is this task.
    if (listing && !listing->empty() && environment_.workers) {
        environment_.workers->submit([listing = std::move(listing)]() mutable { listing.reset(); });
    }
}

}  // namespace tessaly
