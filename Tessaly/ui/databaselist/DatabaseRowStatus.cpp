/*
 * Works out, for each listed database, what this device can currently say about it: saved key,
 * queued uploads, reachability and cloud account. The computation reaches the outside only through
 * the set of probe functions it is given, and live() binds that set to the real stores. Queue
 * markers are tallied by database id first, then each record combines its tally with its own
 * probes. The result, keyed by id, holds the values from which a row's presentation is made.
 */
#include "Tessaly/ui/databaselist/DatabaseRowStatus.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "Tessaly/model/KeychainService.hpp"
#include "Tessaly/storage/CloudModels.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"
#include "Tessaly/sync/CloudAccountStore.hpp"

namespace tessaly {

std::string cloudProviderDisplayName(const std::string& providerID) {
    // A known provider uses its fixed name. Otherwise ICU title-cases the id by the default
    // locale, which also lowers the remaining letters: "myCLOUD drive" becomes "Mycloud Drive".
    if (auto kind = cloudProviderKind(providerID)) return std::string(displayName(*kind));
    auto text = icu::UnicodeString::fromUTF8(providerID);
    text.toTitle(nullptr, icu::Locale::getDefault());
    std::string out;
    text.toUTF8String(out);
    return out;
}

DatabaseRowStatuses computeRowStatuses(const std::vector<DatabaseReference>& databases,
                                       const DatabaseRowProbes& probes) {
    // The pair holds all markers first and the conflicted ones second, both starting at 0. Three
    // markers for one id, one of them conflicted, give {3, 1}, so the second never exceeds the
    // first.
    std::map<Uuid, std::pair<int, int>> counts;
    for (const auto& marker : probes.markers()) {
        auto& count = counts[marker.databaseId];
        ++count.first;
        if (marker.isConflicted) ++count.second;
    }
    // Taken once, so every row's warning is judged against the same moment.
    const Date now = probes.now();
    DatabaseRowStatuses statuses;
    for (const auto& r : databases) {
        DatabaseRowStatus status;
        status.hasStoredKey = probes.keychainItemExists(KeychainService::compositeKeyAccount(r.id));
        // A key saved under the older file name account counts too; that second keyring lookup is
        // made only when the id finds nothing.
        if (!status.hasStoredKey && r.legacyKeychainFilename)
            status.hasStoredKey = probes.keychainItemExists(KeychainService::compositeKeyAccount(*r.legacyKeychainFilename));
        // Databases without markers keep their zero counts, and markers of databases not in the
        // list are ignored.
        if (auto found = counts.find(r.id); found != counts.end()) {
            status.pendingUploadCount = found->second.first;
            status.pendingUploadConflictCount = found->second.second;
        }
        if (!r.source.cloud) {
            // A database kept only in Calvento's folder has no bookmark by design and opens
            // from its copy there: only a missing copy makes it unreachable.
            status.hasAccessIssue = !r.bookmarkData && !probes.hasManagedCopy(r);
            // Probed whether or not there is a bookmark, so a row can report the missing file
            // while hasAccessIssue is false.
            status.isDocumentsFileMissing = probes.isDocumentsFileMissing(r);
        } else {
            const auto& m = *r.source.cloud;
            CloudRowState cloud;
            auto account = probes.accountName(m.provider, m.accountId);
            cloud.isConnected = account.has_value();
            // Without a stored account the raw account id serves as the label.
            cloud.accountLabel = account ? *account : m.accountId;
            cloud.providerName = cloudProviderDisplayName(m.provider);
            cloud.warningText = m.rowStatusText(now, cloud.isConnected);
            cloud.displayPath = m.displayPath;
            // A disconnected database with a cached copy has no access issue; the cache is probed
            // only when the account is missing.
            status.hasAccessIssue = !cloud.isConnected && !probes.hasCachedCopy(r);
            status.cloudState = std::move(cloud);
        }
        statuses[r.id] = std::move(status);
    }
    return statuses;
}

// The functions capture nothing, so the set can be copied to a worker without keeping any object
// alive, and each call asks the stores afresh.
DatabaseRowProbes DatabaseRowProbes::live() {
    DatabaseRowProbes probes;
    probes.markers = [] {
        std::vector<MarkerSummary> out;
        for (const auto& stored : PendingUploadQueue::markers())
            out.push_back({stored.marker.databaseId, stored.marker.isConflicted});
        return out;
    };
    probes.keychainItemExists = [](const std::string& account) { return KeychainService::exists(account); };
    probes.isDocumentsFileMissing = [](const DatabaseReference& r) { return DatabaseListStore::isDocumentsFileMissing(r); };
    probes.hasManagedCopy = [](const DatabaseReference& r) {
        return storage::existsNoFollow(DatabaseListStore::managedCopyURL(r.id));
    };
    probes.hasCachedCopy = [](const DatabaseReference& r) { return DatabaseListStore::cachedDatabaseURL(r).has_value(); };
    probes.accountName = [](const std::string& provider, const std::string& accountId) -> std::optional<std::string> {
        // Having a stored account is what counts as connected; nothing here contacts the provider.
        if (auto account = CloudAccountStore::account(provider, accountId)) return account->displayName;
        return std::nullopt;
    };
    probes.now = [] { return Date::now(); };
    return probes;
}

}  // namespace tessaly
