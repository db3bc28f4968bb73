#pragma once

// The icon an entry shows (custom, then its website's when the setting is on, then the
// standard symbol) and the lookups behind it: off the main thread, at most four at a time,
// one per view, dropped when the view goes away before its turn.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Tessaly/platform/Cancellation.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/ui/entry/FaviconService.hpp"

namespace tessaly {

namespace WebsiteIconChoice {

enum class Content { custom, website, standard };
Content content(bool customIconDecodes, bool websiteIconsOn, bool hasWebsiteIcon);
// Whether a view looks its website's icon up now.
bool shouldLookUp(bool hasCustomIconData, bool websiteIconsOn, const std::optional<std::string>& host,
                  bool didAttempt);
// The standard icon's symbol name; "key.fill" outside the table.
std::string standardSymbol(std::int64_t iconID);
// "Tessaly.showWebsiteIcons" in the shared settings; missing is off.
bool websiteIconsOn();

}  // namespace WebsiteIconChoice

class WebsiteIconLoader : public std::enable_shared_from_this<WebsiteIconLoader> {
public:
    static constexpr std::size_t defaultMaxInFlight = 4;

    // Ends its lookup when released: one still waiting never starts, one running is cancelled.
    class Request {
    public:
        ~Request() { source.cancel(); }
        CancellationSource source;
    };

    static std::shared_ptr<WebsiteIconLoader> make(std::shared_ptr<const FaviconService> service, MainQueue& mainQueue,
                                                   WorkerPool& workers, std::size_t maxInFlight = defaultMaxInFlight);

    // The cache, else the icon service (filling the cache). `done` runs on the main queue,
    // never after the request was released, with whether the icon came from the network.
    using Done = std::function<void(std::optional<WebsiteIcon>, bool fetched)>;
    [[nodiscard]] std::shared_ptr<Request> load(std::string host, Done done);

    std::size_t inFlight() const { return running_; }
    std::size_t waiting() const { return pending_.size(); }

private:
    WebsiteIconLoader(std::shared_ptr<const FaviconService> service, MainQueue& mainQueue, WorkerPool& workers,
                      std::size_t maxInFlight);
    struct Job {
        std::string host;
        CancellationToken token;
        Done done;
    };
    void pump();
    std::shared_ptr<const FaviconService> service_;
    MainQueue& mainQueue_;
    WorkerPool& workers_;
    std::size_t maxInFlight_;
    std::size_t running_ = 0;
    std::deque<Job> pending_;
};

}  // namespace tessaly
