/*
 * Chooses which icon an entry shows and runs the website lookups in the background. load() queues
 * a job and pump() starts jobs while slots are free; a worker tries the cache, then the network,
 * and posts the result to the main queue, where the slot is freed and pump() runs again. The
 * counter and the queue have no lock, so load() belongs on the main queue too.
 */
#include "Tessaly/ui/entry/WebsiteIconLookup.hpp"

#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/model/SettingsService.hpp"

namespace tessaly {

namespace WebsiteIconChoice {

Content content(bool customIconDecodes, bool websiteIconsOn, bool hasWebsiteIcon) {
    if (customIconDecodes) return Content::custom;
    if (websiteIconsOn && hasWebsiteIcon) return Content::website;
    return Content::standard;
}

// Tests for custom icon data, not for whether it decodes, so an entry with undecodable data starts
// no lookup.
bool shouldLookUp(bool hasCustomIconData, bool websiteIconsOn, const std::optional<std::string>& host,
                  bool didAttempt) {
    return !hasCustomIconData && websiteIconsOn && host && !didAttempt;
}

std::string standardSymbol(std::int64_t iconID) {
    if (auto symbol = standardIconSymbols(iconID)) return std::string(*symbol);
    return "key.fill";
}

bool websiteIconsOn() {
    return SettingsService::readBoolRuleB(*SettingsService::sharedDefaults(), SettingsService::Keys::showWebsiteIcons,
                                          false);
}

}  // namespace WebsiteIconChoice

// pump() relies on weak_from_this(), which needs a shared owner; the private constructor makes
// this the way to get one.
std::shared_ptr<WebsiteIconLoader> WebsiteIconLoader::make(std::shared_ptr<const FaviconService> service,
                                                           MainQueue& mainQueue, WorkerPool& workers,
                                                           std::size_t maxInFlight) {
    return std::shared_ptr<WebsiteIconLoader>(new WebsiteIconLoader(std::move(service), mainQueue, workers, maxInFlight));
}

WebsiteIconLoader::WebsiteIconLoader(std::shared_ptr<const FaviconService> service, MainQueue& mainQueue,
                                     WorkerPool& workers, std::size_t maxInFlight)
    : service_(std::move(service)), mainQueue_(mainQueue), workers_(workers), maxInFlight_(maxInFlight) {}

// The job holds only a token, so the caller must keep the returned request: releasing it cancels
// the lookup.
std::shared_ptr<WebsiteIconLoader::Request> WebsiteIconLoader::load(std::string host, Done done) {
    auto request = std::make_shared<Request>();
    pending_.push_back({std::move(host), request->source.token(), std::move(done)});
    pump();
    return request;
}

void WebsiteIconLoader::pump() {
    while (running_ < maxInFlight_ && !pending_.empty()) {
        Job job = std::move(pending_.front());
        pending_.pop_front();
        // A job cancelled while waiting is dropped without taking a slot.
        if (job.token.isCancelled()) continue;
        ++running_;
        std::weak_ptr<WebsiteIconLoader> weak = weak_from_this();
        // Captured apart from the loader, which may be gone when the worker finishes. The queue
        // itself must outlive the submitted work.
        MainQueue* mainQueue = &mainQueue_;
        workers_.submit([service = service_, job = std::move(job), weak, mainQueue]() mutable {
            std::optional<WebsiteIcon> icon;
            bool fetched = false;
            if (!job.token.isCancelled()) {
                icon = service->cachedIcon(job.host);
                if (!icon && !job.token.isCancelled()) {
                    icon = service->fetchIcon(job.host, true, job.token);
                    fetched = true;
                }
            }
            // Posted for cancelled jobs as well, otherwise their slots would never be freed. With
            // 4 slots and 6 loads, 2 wait until a post brings the count to 3 and pump() starts the
            // fifth.
            mainQueue->post([weak, job = std::move(job), icon = std::move(icon), fetched]() mutable {
                auto loader = weak.lock();
                if (!loader) return;
                // Freed before `done` runs, so a load() made from the callback can use the slot.
                --loader->running_;
                if (!job.token.isCancelled() && job.done) job.done(std::move(icon), fetched);
                loader->pump();
            });
        });
    }
}

}  // namespace tessaly
