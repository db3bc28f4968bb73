#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Tessaly/editing/DatabaseDraft.hpp"
#include "Tessaly/model/KPGroup.hpp"
#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/SecureString.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/storage/DatabaseReference.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"

namespace tessaly {

// The AutoFill process's save: it writes the draft into the database's copy in the shared
// container and queues the new bytes for the application, which carries them to the real
// file or server. Holds no state between calls.
struct AutoFillSaveCoordinator {
    using Marker = PendingUploadQueue::Marker;
    using StoredMarker = PendingUploadQueue::StoredMarker;

    struct SaveOutcome {
        KPGroupPtr savedRootGroup;  // a copy of the saved tree, recycle bin set from the metadata
        Bytes newSHA512;            // of the bytes now in the container copy
        bool enqueuedPendingUpload = false;
    };

    // Saved, or the container copy changed since it was read and nothing was written.
    struct SaveResult {
        struct Conflict {
            bool operator==(const Conflict&) const = default;
        };
        std::variant<SaveOutcome, Conflict> value;

        static SaveResult saved(SaveOutcome outcome) { return {std::move(outcome)}; }
        static SaveResult conflict() { return {Conflict{}}; }
        const SaveOutcome* ifSaved() const noexcept { return std::get_if<SaveOutcome>(&value); }
        bool isConflict() const noexcept { return std::holds_alternative<Conflict>(value); }
    };

    // Every operation may be called from any thread.
    struct Environment {
        std::function<SecureString()> generatePassword;
        // Writes the draft into the container copy; reports enqueuedPendingUpload false.
        std::function<SaveResult(const DatabaseDraft&, const DatabaseReference&, const SymmetricKey& compositeKey,
                                 const Bytes& openTimeSHA512)>
            saveDraft;
        std::function<std::string(const std::filesystem::path&)> relativePathForURL;
        std::function<StoredMarker(const Marker&)> enqueuePendingUpload;
        std::function<void(const StoredMarker&)> finalizePendingUpload;
        std::function<void(const StoredMarker&)> dropPendingUpload;  // never throws
        // Removes the database's other markers whose bytes were exactly openTimeSHA512.
        std::function<void(const Uuid& databaseId, const Bytes& openTimeSHA512, const Uuid& keep)>
            dropSupersededPendingUploads;
        // The base digest of the first queued marker that holds openTimeSHA512.
        std::function<std::optional<Bytes>(const Uuid& databaseId, const Bytes& openTimeSHA512)>
            pendingLocalBaseSHA512;
        std::function<void()> notifyPendingUploadEnqueued;
        std::function<std::optional<DatabaseReference>(const Uuid&)> resolveReference;
        // The AutoFill provider installs its credential-identity refresh here; nothing by default.
        std::function<void(const Uuid& databaseId, const std::vector<KPEntryConstPtr>& entries)> populateCredentialStore;
        std::function<Date()> now;

        static Environment live();
    };

    using PopulateCredentialStore = std::function<void(const Uuid& databaseId, const std::vector<KPEntryConstPtr>& entries)>;
    // What live environments made from now on call as populateCredentialStore: the
    // AutoFill provider's identity refresh, installed at each program's start.
    static void setLivePopulateCredentialStore(PopulateCredentialStore populate);

    // A blocking call: run it off the main thread. Throws what the environment's operations
    // throw; the provisional marker never outlives a failed or conflicting save.
    static SaveResult save(const DatabaseDraft& draft, const DatabaseReference& reference,
                           const SymmetricKey& compositeKey, const Bytes& openTimeSHA512,
                           const Environment& environment = Environment::live());

    // The entries whose credential identities are kept after a save: searchable ones
    // (recycle bin and unsearchable groups left out) that have not expired by `now`. The tree's
    // own entries, shared rather than copied.
    static std::vector<KPEntryConstPtr> credentialEntries(const KPGroup& root, Date now);

    // The live operations, for environments that replace only some of them.
    static SaveResult saveDraftLocally(const DatabaseDraft& draft, const DatabaseReference& reference,
                                       const SymmetricKey& compositeKey, const Bytes& openTimeSHA512);
    static void dropSuperseded(const Uuid& databaseId, const Bytes& openTimeSHA512, const Uuid& keep);
    static std::optional<Bytes> pendingBaseSHA512(const Uuid& databaseId, const Bytes& openTimeSHA512);
};

}  // namespace tessaly
