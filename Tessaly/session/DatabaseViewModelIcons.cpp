// Custom icons of the database and the website-icon download that makes one.

#include <algorithm>

#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/net/URL.hpp"
#include "Tessaly/platform/net/URLError.hpp"
#include "Tessaly/session/DatabaseViewModel.hpp"

namespace tessaly {

// Reads custom icons from the current metadata and turns a website's icon into a new one for an
// entry. A download checks that the entry can be edited, reduces its URL to a public host, fetches
// on a worker and comes back to the main queue, where applyEdit makes the change. Without metadata
// there are no icons to list. The list is sorted by the text of the ID, so its order does not
// depend on how the icons are stored.
std::vector<DatabaseViewModel::CustomIcon> DatabaseViewModel::customIcons() const {
    std::vector<CustomIcon> icons;
    const KPMeta* meta = currentMeta();
    if (!meta) return icons;
    for (const auto& [id, data] : meta->customIcons) icons.push_back({id, data});
    std::sort(icons.begin(), icons.end(),
              [](const CustomIcon& a, const CustomIcon& b) { return a.id.string() < b.id.string(); });
    return icons;
}

namespace {
// Absent metadata, an entry or group without a custom icon, and an ID that the metadata does not
// hold all give the same empty answer.
std::optional<Bytes> iconData(const KPMeta* meta, const std::optional<Uuid>& id) {
    if (!meta || !id) return std::nullopt;
    auto found = meta->customIcons.find(*id);
    if (found == meta->customIcons.end()) return std::nullopt;
    return found->second;
}

bool isNumericAddress(std::string_view host) {
    if (host.find(':') != std::string_view::npos) return true;  // IPv6
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}
}  // namespace

std::optional<Bytes> DatabaseViewModel::entryCustomIconData(const KPEntry& entry) const {
    return iconData(currentMeta(), entry.customIconUUID);
}

std::optional<Bytes> DatabaseViewModel::groupCustomIconData(const KPGroup& group) const {
    return iconData(currentMeta(), group.customIconUUID);
}

std::optional<std::string> DatabaseViewModel::defaultWebsiteIconHost(std::string_view url) {
    std::string text(unicode::trimmed(url));
    if (text.empty()) return std::nullopt;
    if (text.find("://") == std::string::npos) text = "https://" + text;
    auto parsed = URL::parse(text);
    if (!parsed || !parsed->host) return std::nullopt;
    // Lower case and the removal of trailing dots come before the tests below, which compare plain
    // suffixes. \"NAS.Local.\" becomes \"nas.local\" and is then refused; with its final dot it
    // would pass the suffix test.
    std::string host = unicode::lowercased(*parsed->host);
    while (!host.empty() && host.back() == '.') host.pop_back();
    // Only public names: a single label, a local name or an address of any kind is not asked for.
    if (host.empty() || isNumericAddress(host) || host.find('.') == std::string::npos) return std::nullopt;
    // The leading dot ties each suffix to a whole label: \"box.lan\" is refused, while
    // \"box.wlan\" is not.
    for (std::string_view local : {".localhost", ".local", ".lan", ".home.arpa", ".internal"})
        if (host.ends_with(local)) return std::nullopt;
    return host;
}

// Makes the same tests as downloadWebsiteIcon, for deciding whether to offer the command. A KDBX
// 3.1 database is refused along with read-only ones.
bool DatabaseViewModel::canDownloadWebsiteIcon(const Uuid& entryID) const {
    if (databaseReference_.isReadOnly || openedFormatVersion_ == KDBXParser::FileVersion::kdbx3_1()) return false;
    const KPEntry* found = entry(entryID);
    return found && operations_.websiteIconHost(found->url).has_value();
}

void DatabaseViewModel::downloadWebsiteIcon(const Uuid& entryID, CancellationToken cancellation,
                                            std::function<void(std::exception_ptr)> completion) {
    using Failure = FaviconDownloadFailure;
    const KPEntry* found = entry(entryID);
    // The conditions are tested again here, as the database or entry may have changed since the
    // command was offered. These early failures call the completion directly, before the function
    // returns.
    if (databaseReference_.isReadOnly || openedFormatVersion_ == KDBXParser::FileVersion::kdbx3_1() || !found) {
        completion(std::make_exception_ptr(Failure(FaviconDownloadFailureCode::entryNotEditable)));
        return;
    }
    auto host = operations_.websiteIconHost(found->url);
    if (!host) {
        completion(std::make_exception_ptr(Failure(FaviconDownloadFailureCode::noPublicDomain)));
        return;
    }
    // The icon ID is copied now because the entry pointer is not carried to the worker: the tree
    // may change while the fetch runs.
    const std::optional<Uuid> iconBefore = found->customIconUUID;
    std::weak_ptr<DatabaseViewModel> weak = weak_from_this();
    MainQueue& mainQueue = runtime_.mainQueue;
    // The worker gets the fetch function, the host and the token by value and holds the session
    // weakly. It does not touch the session itself; that waits for the main queue.
    runtime_.workers.submit([fetch = operations_.websiteIconPNG, host = std::move(*host), cancellation, weak, entryID,
                             iconBefore, &mainQueue, completion = std::move(completion)]() mutable {
        std::optional<Bytes> png;
        try {
            png = fetch(host, cancellation);
        } catch (const std::exception&) {
            png.reset();  // a failed fetch is no icon
        }
        mainQueue.post([weak, entryID, iconBefore, cancellation, completion = std::move(completion),
                        png = std::move(png)]() mutable {
            auto session = weak.lock();
            // With the session gone there is nothing to edit, and the completion is not called.
            if (!session) return;
            // Cancellation is tested before the image, so a fetch that failed because it was
            // cancelled is reported as cancelled and not as a missing icon. An image that arrived
            // after cancelling is dropped too.
            if (cancellation.isCancelled()) {
                completion(std::make_exception_ptr(URLError(URLErrorCode::cancelled)));
                return;
            }
            if (!png) {
                completion(std::make_exception_ptr(Failure(FaviconDownloadFailureCode::noIconAvailable)));
                return;
            }
            // The same image again is no change.
            if (auto current = iconData(session->currentMeta(), iconBefore); current && *current == *png) {
                completion(nullptr);
                return;
            }
            try {
                // The image gets a fresh ID, so it is added beside the existing icons and replaces
                // none of them. A refused edit throws, and the handler below passes the exception
                // to the completion.
                session->applyEdit({EntryEdit::addEntryCustomIcon(entryID, Uuid::random(), std::move(*png))});
            } catch (...) {
                completion(std::current_exception());
                return;
            }
            completion(nullptr);
        });
    });
}

}  // namespace tessaly
