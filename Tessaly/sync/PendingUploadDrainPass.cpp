#include <algorithm>
#include <exception>
#include <map>

#include "Tessaly/platform/BytesOrder.hpp"
#include "Tessaly/sync/CloudProviderError.hpp"
#include "Tessaly/sync/PendingUploadDrainer.hpp"

namespace tessaly {

namespace {

using Drainer = PendingUploadDrainer;
using PushResult = CloudDatabaseSaver::PendingUploadPushResult;

std::string descriptionOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "The operation couldn\u2019t be completed.";
    }
}

// The two cloud failures whose remedy is reconnecting the account keep their own kind.
Drainer::UserIssue::Kind kindOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CloudProviderError& e) {
        if (e.code() == CloudProviderErrorCode::notAuthenticated) return Drainer::UserIssue::Kind::notAuthenticated;
        if (e.code() == CloudProviderErrorCode::writeScopeRequired)
            return Drainer::UserIssue::Kind::writeScopeRequired;
    } catch (...) {
    }
    return Drainer::UserIssue::Kind::message;
}

// One pass; lives until its last marker is handled, across the waits for the cloud pushes.
class DrainPass : public std::enable_shared_from_this<DrainPass> {
public:
    DrainPass(const Drainer::Environment& environment, Drainer::Runtime runtime, Drainer::Completion completion)
        : env_(environment), runtime_(runtime), completion_(std::move(completion)) {}

    void start(std::optional<Uuid> databaseId) {
        markers_ = env_.listMarkers(databaseId);
        resume();
    }

private:
    // The marker being handled, with what the rules learnt about it so far.
    struct InHand {
        Drainer::StoredMarker stored;
        DatabaseReference reference;
        std::shared_ptr<const Bytes> bytes;
        bool retried = false;
    };
    enum class Step { done, awaitingPush };

    // Handles markers until one waits for its push; its continuation comes back here.
    void resume() {
        while (next_ < markers_.size()) {
            const auto& stored = markers_[next_++];
            if (guarded(stored.marker.databaseId, [&] { return handle(stored); }) == Step::awaitingPush) return;
        }
        writeFlags();
        completion_(std::move(outcome_));
    }

    // A failure no rule expects ends the marker's handling as a report, never the pass.
    template <class Handling>
    Step guarded(const Uuid& id, Handling handling) {
        try {
            return handling();
        } catch (...) {
            report(id, std::current_exception(), false);
            return Step::done;
        }
    }

    Step handle(const Drainer::StoredMarker& stored) {
        const auto& marker = stored.marker;
        const auto reference = referenceOf(marker.databaseId);
        if (!reference) {
            outcome_.skippedDatabaseIDs.insert(marker.databaseId);
            return Step::done;
        }
        const Uuid& id = reference->id;
        // The user froze this database: nothing is written to it, and the change waits in its
        // marker until the mark is lifted.
        if (reference->isReadOnly) {
            outcome_.skippedDatabaseIDs.insert(id);
            return Step::done;
        }
        std::optional<Bytes> baseDigest;
        if (reference->isLocal()) {
            if (!marker.baseSHA512) {
                outcome_.skippedDatabaseIDs.insert(id);
                return Step::done;
            }
            baseDigest = marker.baseSHA512;
        }

        // Encrypted under a master key the database no longer has: only a merge can carry it.
        if (reference->lastMasterKeyChangeAt && marker.createdAt < *reference->lastMasterKeyChangeAt) {
            try {
                const auto& read = readOf(marker.encryptedBytesCacheURL);
                if (read.digest == marker.openTimeSHA512) env_.preservePayload(*read.bytes, stored);
            } catch (...) {
            }
            flag(stored, id);
            return Step::done;
        }

        if (const auto carried = carriedDigests_.find(id);
            carried != carriedDigests_.end() && carried->second.contains(marker.openTimeSHA512)) {
            try {
                env_.dropMarker(stored);
            } catch (...) {
            }
            outcome_.drainedDatabaseIDs.insert(id);
            return Step::done;
        }

        const Read* read = nullptr;
        try {
            read = &readOf(marker.encryptedBytesCacheURL);
        } catch (...) {
            report(id, std::current_exception(), false);
            return Step::done;
        }
        // The container file no longer holds this change; whoever replaced it kept the payload.
        if (read->digest != marker.openTimeSHA512) {
            flag(stored, id);
            return Step::done;
        }

        if (baseDigest) {
            const auto bytes = read->bytes;
            forget();  // the saver may rewrite the container's copy
            applyLocally(stored, *reference, *bytes, *baseDigest);
            return Step::done;
        }
        push(InHand{stored, *reference, read->bytes});
        return Step::awaitingPush;
    }

    void applyLocally(const Drainer::StoredMarker& stored, const DatabaseReference& reference, const Bytes& bytes,
                      const Bytes& baseDigest) {
        LocalDatabaseSaver::PendingChangeResult result;
        try {
            result = env_.applyLocalPendingChange(reference, bytes, baseDigest);
        } catch (...) {
            report(reference.id, std::current_exception(), false);
            return;
        }
        if (result == LocalDatabaseSaver::PendingChangeResult::conflict) {
            keepForMerge(stored, reference.id, bytes);
            return;
        }
        carried(stored, reference.id, reference.id, false);
    }

    // The upload blocks on the network, so it leaves the main thread; the pass goes on
    // from a task posted back once it has answered.
    void push(InHand inHand) {
        writeFlags();  // others may read the queue while the push waits
        runtime_.workers.submit([self = shared_from_this(), inHand = std::move(inHand)]() mutable {
            std::optional<PushResult> result;
            std::exception_ptr error;
            try {
                result = self->env_.pushPendingUpload(inHand.reference, *inHand.bytes,
                                                      inHand.stored.marker.expectedRev);
            } catch (...) {
                error = std::current_exception();
            }
            auto& mainQueue = self->runtime_.mainQueue;
            mainQueue.post([self = std::move(self), inHand = std::move(inHand), result = std::move(result),
                            error]() mutable {
                const Uuid id = inHand.reference.id;
                const auto step = self->guarded(id, [&] { return self->pushed(std::move(inHand), result, error); });
                if (step == Step::done) self->resume();
            });
        });
    }

    Step pushed(InHand inHand, const std::optional<PushResult>& result, const std::exception_ptr& error) {
        forget();  // others ran while the push waited
        const Uuid id = inHand.reference.id;
        if (error) {
            report(id, error, true);
            return Step::done;
        }
        if (const auto* saved = result->ifSaved()) {
            carried(inHand.stored, saved->updatedReference.id, id, true);
            return Step::done;
        }
        const auto& remoteRev = result->ifConflict()->remoteRev;
        if (!retryAllowed(inHand, remoteRev)) {
            keepForMerge(inHand.stored, id, *inHand.bytes);
            return Step::done;
        }

        // Only the revision the upload named was stale: the server still holds the base.
        inHand.retried = true;
        auto rewritten = inHand.stored;
        rewritten.marker.expectedRev = remoteRev;
        rewritten.marker.isConflicted = false;
        try {
            inHand.stored = env_.updateMarker(rewritten);
        } catch (...) {
            report(id, std::current_exception(), true);
            return Step::done;
        }
        if (auto fresh = referenceOf(id)) inHand.reference = std::move(*fresh);
        push(std::move(inHand));
        return Step::awaitingPush;
    }

    static bool retryAllowed(const InHand& inHand, const std::optional<std::string>& remoteRev) {
        const auto& marker = inHand.stored.marker;
        const auto& cloud = inHand.reference.source.cloud;
        return remoteRev && !inHand.retried && marker.expectedRev != remoteRev && marker.baseRev == remoteRev &&
               cloud && cloud->remoteRev == remoteRev;
    }

    // The change reached its database: the marker goes, and repeats of its bytes in this pass
    // are dropped without another write.
    void carried(const Drainer::StoredMarker& stored, const Uuid& drainedID, const Uuid& referenceID, bool cloud) {
        try {
            env_.dropMarker(stored);
        } catch (...) {
            report(referenceID, std::current_exception(), cloud);
            return;
        }
        outcome_.drainedDatabaseIDs.insert(drainedID);
        carriedDigests_[referenceID].insert(stored.marker.openTimeSHA512);
    }

    // The database moved on: the bytes stay beside the marker for the session's merge.
    void keepForMerge(const Drainer::StoredMarker& stored, const Uuid& id, const Bytes& bytes) {
        try {
            env_.preservePayload(bytes, stored);
        } catch (...) {
        }
        flag(stored, id);
    }

    void flag(const Drainer::StoredMarker& stored, const Uuid& id) {
        // Rewriting an already flagged marker would change nothing on disk but cost a flush.
        if (stored.marker.isConflicted) {
            outcome_.conflictDatabaseIDs.insert(id);
            return;
        }
        auto flagged = stored;
        flagged.marker.isConflicted = true;
        flags_.push_back(std::move(flagged));
        flagsListed_.push_back(stored.marker);
        flagsDatabase_.push_back(id);
    }

    // The flags of this stretch, written together before the main thread is given up (no
    // one else on it reads the queue before). One flush for all is enough: each marker file
    // stays old or new and whole, and a flag a crash loses is set again by the next drain,
    // since a pass reads no flag.
    // A marker the AutoFill process finished meanwhile keeps what it wrote: the flag is
    // written only over the marker as it was listed.
    // Such a marker is no conflict of this pass: the next drain sees it finished.
    void writeFlags() {
        if (flags_.empty()) return;
        std::vector<bool> changedMeanwhile;
        try {
            changedMeanwhile = env_.updateMarkers(flags_, flagsListed_);
        } catch (...) {
            // Gone meanwhile, or unwritable: a later drain sees them again if they are still there.
        }
        for (std::size_t i = 0; i < flags_.size(); ++i)
            if (i >= changedMeanwhile.size() || !changedMeanwhile[i])
                outcome_.conflictDatabaseIDs.insert(flagsDatabase_[i]);
        flags_.clear();
        flagsListed_.clear();
        flagsDatabase_.clear();
    }

    // Between two yields nothing of the pass changes the list or a container file, so a
    // database looked up or a file read once serves every marker of that stretch: the
    // markers of one database usually all name the same container file.
    struct Read {
        std::shared_ptr<const Bytes> bytes;
        Bytes digest;
    };
    const std::optional<DatabaseReference>& referenceOf(const Uuid& id) {
        auto found = references_.find(id);
        if (found == references_.end()) found = references_.emplace(id, env_.resolveReference(id)).first;
        return found->second;
    }
    // Throws what readBytes throws; a failure is not remembered.
    const Read& readOf(const std::string& path) {
        auto found = reads_.find(path);
        if (found == reads_.end()) {
            auto bytes = std::make_shared<const Bytes>(env_.readBytes(path));
            auto digest = env_.sha512(*bytes);
            found = reads_.emplace(path, Read{std::move(bytes), std::move(digest)}).first;
        }
        return found->second;
    }
    void forget() {
        references_.clear();
        reads_.clear();
    }

    void report(const Uuid& id, const std::exception_ptr& error, bool cloud) {
        outcome_.userIssue = Drainer::UserIssue{id, cloud ? kindOf(error) : Drainer::UserIssue::Kind::message,
                                                descriptionOf(error)};
    }

    const Drainer::Environment env_;
    Drainer::Runtime runtime_;
    Drainer::Completion completion_;
    std::vector<Drainer::StoredMarker> markers_;
    std::size_t next_ = 0;
    Drainer::DrainOutcome outcome_;
    std::map<Uuid, std::set<Bytes, BytesOrder>> carriedDigests_;
    std::map<Uuid, std::optional<DatabaseReference>> references_;
    std::map<std::string, Read> reads_;
    std::vector<Drainer::StoredMarker> flags_;
    std::vector<PendingUploadQueue::Marker> flagsListed_;  // each flag's marker as listed
    std::vector<Uuid> flagsDatabase_;                      // and its database
};

}  // namespace

void PendingUploadDrainer::drainPass(const Environment& environment, Runtime runtime, std::optional<Uuid> databaseId,
                                     Completion completion) {
    std::make_shared<DrainPass>(environment, runtime, std::move(completion))->start(databaseId);
}

}  // namespace tessaly
