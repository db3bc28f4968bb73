#pragma once

// What the list knows about one database on this device, beside its stored record.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/storage/DatabaseReference.hpp"

namespace tessaly {

struct CloudRowState {
    std::string providerName;
    bool isConnected = false;
    std::optional<std::string> warningText;
    std::string displayPath;
    std::string accountLabel;

    bool operator==(const CloudRowState&) const = default;
};

struct DatabaseRowStatus {
    bool hasStoredKey = false;
    bool hasAccessIssue = false;
    std::optional<CloudRowState> cloudState;
    int pendingUploadCount = 0;
    int pendingUploadConflictCount = 0;
    bool isDocumentsFileMissing = false;

    bool operator==(const DatabaseRowStatus&) const = default;
};

using DatabaseRowStatuses = std::map<Uuid, DatabaseRowStatus>;

// The probes of one refresh. Any of them may block (the keyring, a slow mount): the list
// runs them on a worker.
struct DatabaseRowProbes {
    struct MarkerSummary {
        Uuid databaseId;
        bool isConflicted = false;
    };
    std::function<std::vector<MarkerSummary>()> markers;
    std::function<bool(const std::string& account)> keychainItemExists;
    // A documents-resident database whose file is gone.
    std::function<bool(const DatabaseReference&)> isDocumentsFileMissing;
    // Whether the copy kept in Calvento's folder exists (a database without a bookmark opens from it).
    std::function<bool(const DatabaseReference&)> hasManagedCopy;
    std::function<bool(const DatabaseReference&)> hasCachedCopy;
    // The display name of the stored account, when it is stored.
    std::function<std::optional<std::string>(const std::string& provider, const std::string& accountId)> accountName;
    std::function<Date()> now;

    // The real keyring, files and settings.
    static DatabaseRowProbes live();
};

// The provider's display name, or an unknown id with each word capitalised.
std::string cloudProviderDisplayName(const std::string& providerID);

// One pass over the list: markers read once, then the probes per database.
DatabaseRowStatuses computeRowStatuses(const std::vector<DatabaseReference>& databases, const DatabaseRowProbes& probes);

}  // namespace tessaly
