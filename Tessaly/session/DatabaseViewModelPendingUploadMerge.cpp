// Merging the changes the AutoFill process queued, and could not apply because the file had
// moved on, into the open database, then saving the result through the session's save road.

#include "Tessaly/session/DatabaseViewModel.hpp"

namespace tessaly {

namespace {
using Failure = PendingUploadMergeReport::Failure;
using FailureReason = PendingUploadMergeReport::FailureReason;
using ReportOutcome = PendingUploadMergeReport::Outcome;

// Begins with a space because it is appended directly to another error message.
constexpr std::string_view retryAfterUnlockText =
    " Calvento will try to merge the change saved through AutoFill again the next time you unlock this database.";
constexpr std::string_view changedWhileMergingText =
    "This database changed while Calvento was merging a change saved through AutoFill. Calvento will try again "
    "the next time you unlock this database.";
}  // namespace

// State of one run, shared between the main queue and the workers without a lock. That works
// because a run has one task in flight at a time: each step hands over as its last act and does
// not touch the run again. Keep this when adding steps. The run is filled by mergePendingUploads,
// advanced by mergeNextPendingUpload, written by savePendingUploadMerge and closed by
// endPendingUploadMerge.
struct DatabaseViewModel::PendingUploadMergeRun {
    // Captured when the run passes its checks.
    DatabaseReference reference;
    std::shared_ptr<const SymmetricKey> compositeKey;
    std::shared_ptr<const SymmetricKey> sessionKey;
    // Compared with the session before the save, then given to the save operation as the hash of
    // the file the merge began from.
    Bytes openTimeSHA512;
    std::shared_ptr<const DatabaseDraft> start;
    std::int64_t lockCycle = 0;
    PendingUploadMergeSource source;
    PendingUploadMergeCompletion completion;
    // True once this run has raised isSaving_, so that its end does not clear a flag raised by
    // another save.
    bool setSaving = false;

    // An empty payload stays in the list, so that its marker is reported as payloadMissing instead
    // of vanishing from the report.
    std::vector<std::pair<PendingUploadQueue::StoredMarker, std::optional<Bytes>>> items;
    // Index of the item in work. It moves only on the main queue, so the worker can rely on it
    // while it merges.
    std::size_t next = 0;
    // The tree each payload is merged into: a copy of the starting draft's, then each result.
    KDBXMerger::Side working;
    // Holds just the markers whose payload was merged. Failed ones stay out, and so dropMerged
    // leaves them queued.
    std::vector<PendingUploadQueue::StoredMarker> merged;
    // Sum over the merged payloads. It stays 0 when every payload failed or brought nothing new,
    // and then no file is written.
    int changeCount = 0;
    std::vector<Failure> failures;
    MergedEntryChangeLog log;
    std::shared_ptr<const DatabaseDraft> mergedDraft;

    std::vector<Uuid> mergedIDs() const {
        std::vector<Uuid> ids;
        for (const auto& stored : merged) ids.push_back(stored.id);
        return ids;
    }
    // To be called once the changes are known to be in the file, or when there was nothing to add.
    // Dropping the markers earlier would lose the queued changes if the save then failed.
    void dropMerged() const {
        for (const auto& stored : merged) source.dropMergedMarker(stored);
    }
};

void DatabaseViewModel::setPendingUploadMergeNotice(std::optional<PendingUploadMergeNotice> value) {
    setIfChanged(pendingUploadMergeNotice_, std::move(value), registrar_, "pendingUploadMergeNotice");
}
void DatabaseViewModel::setPendingUploadMergeBanner(std::optional<PendingUploadMergeBanner> value) {
    setIfChanged(pendingUploadMergeBanner_, std::move(value), registrar_, "pendingUploadMergeBanner");
}

// Forgetting the attempted IDs makes markers that failed before eligible again, which is how an
// unlock gives them another try.
void DatabaseViewModel::resetPendingUploadMergeState() {
    attemptedPendingUploadMarkerIDs_.clear();
    setPendingUploadMergeNotice(std::nullopt);
    setPendingUploadMergeBanner(std::nullopt);
}

void DatabaseViewModel::startPendingUploadMergeAfterUnlock() {
    // Must come before the listing below, which leaves out attempted markers: a marker that failed
    // in the last session would otherwise be skipped.
    resetPendingUploadMergeState();
    if (mergeablePendingUploadMarkers().empty()) return;
    std::weak_ptr<DatabaseViewModel> weak = weak_from_this();
    // Posted instead of called, so the code that is unlocking the session finishes first. The weak
    // pointer lets the session go away in between.
    runtime_.mainQueue.post([weak] {
        if (auto session = weak.lock()) session->mergePendingUploadsIfNeeded(false);
    });
}

// Lists the conflicted markers not yet attempted since the last reset, which keeps a failing
// payload from starting a new run at each call. Without a listing callback the set is empty.
std::set<Uuid> DatabaseViewModel::mergeablePendingUploadMarkers() const {
    std::set<Uuid> ids;
    const auto& listing = operations_.pendingUploadMergeSource.conflictedMarkers;
    if (!listing) return ids;
    for (const auto& stored : listing(databaseReference_)) {
        if (!attemptedPendingUploadMarkerIDs_.contains(stored.id)) ids.insert(stored.id);
    }
    return ids;
}

// Takes titles and folder paths from the session's present indexes and skips IDs it does not find.
// The moment of the call therefore matters: deleted entries have to be looked up before the merged
// tree is adopted, added ones after.
std::vector<PendingUploadMergedEntry> DatabaseViewModel::mergedEntries(
    const std::vector<MergedEntryChangeLog::Item>& changes) const {
    std::vector<PendingUploadMergedEntry> entries;
    for (const auto& [id, change] : changes) {
        const KPEntry* indexed = entry(id);
        if (!indexed) continue;
        entries.push_back({id, indexed->title, folderPath(id), change});
    }
    return entries;
}

// MARK: start

void DatabaseViewModel::mergePendingUploadsIfNeeded(bool afterDrain, std::function<void()> completion) {
    // Decides whether a run starts and which markers count as attempted afterwards. The run lists
    // the markers again itself, so one queued after this point is not in the set and stays
    // eligible.
    auto ids = mergeablePendingUploadMarkers();
    if (ids.empty()) {
        if (completion) completion();
        return;
    }
    std::weak_ptr<DatabaseViewModel> weak = weak_from_this();
    mergePendingUploads([weak, ids, afterDrain, completion = std::move(completion)](
                            std::optional<PendingUploadMergeReport> report, std::exception_ptr error) {
        auto finish = [&] {
            if (completion) completion();
        };
        auto session = weak.lock();
        if (!session) return finish();
        if (error) {
            // A run that ended in an error counts as an attempt, so these markers wait for the
            // next reset instead of failing again at once.
            session->attemptedPendingUploadMarkerIDs_.insert(ids.begin(), ids.end());
            auto mapped = DatabaseSaveError::from(error);
            // This error keeps its own code, while the others are reduced to their text plus the
            // promise of a retry.
            if (mapped.code() == DatabaseSaveErrorCode::writeScopeRequired) {
                session->setSaveError(mapped);
            } else {
                session->setSaveError(DatabaseSaveError::unknown(mapped.what() + std::string(retryAfterUnlockText)));
            }
            return finish();
        }
        // Abandoned: the markers stay eligible for the next start.
        if (!report) return finish();
        session->attemptedPendingUploadMarkerIDs_.insert(ids.begin(), ids.end());
        // A conflict becomes an error message whatever afterDrain says. Otherwise a run not
        // started after a drain, or one with failures, shows a notice. After a drain without
        // failures, a saved result shows the banner and nothingToSave shows nothing.
        if (report->outcome == ReportOutcome::saveConflicted) {
            session->setSaveError(DatabaseSaveError::unknown(std::string(changedWhileMergingText)));
        } else if (!afterDrain || !report->failures.empty()) {
            session->setPendingUploadMergeNotice(PendingUploadMergeNotice::fromReport(*report));
        } else if (report->outcome == ReportOutcome::saved) {
            session->setPendingUploadMergeBanner(PendingUploadMergeBanner::make(report->entries));
        }
        finish();
    });
}

// MARK: the run

void DatabaseViewModel::mergePendingUploads(PendingUploadMergeCompletion completion) {
    // An absent report with a null error means that the run was abandoned: nothing failed, and the
    // caller leaves the markers eligible.
    auto none = [&] {
        if (completion) completion(std::nullopt, nullptr);
    };
    // Done first because the checks below, and the copy kept in the run, use databaseReference_.
    reloadReferenceFromList();
    // Two runs must not overlap, nor may a run start beside a save or over unsaved edits. The keys
    // and the hash are tested here because later steps dereference them.
    if (!isUnlocked() || isSaving_ || isMergingPendingUploads_ || (draft_ && draft_->hasUnsavedChanges()) ||
        databaseReference_.isReadOnly || openedFormatVersion_ == KDBXParser::FileVersion::kdbx3_1() ||
        !compositeKey_ || !sessionKey_ || !openTimeSHA512_) {
        return none();
    }
    if (!databaseReference_.isLocal()) {
        // A cached copy may lag behind the server: merging into it would save over newer changes.
        using Kind = CloudSyncResolution::Status::Kind;
        // A missing status is refused as well: the copy has to be known as current or just
        // downloaded.
        if (!openedCloudSyncStatus_ ||
            (openedCloudSyncStatus_->kind != Kind::current && openedCloudSyncStatus_->kind != Kind::downloaded)) {
            return none();
        }
    }
    auto run = std::make_shared<PendingUploadMergeRun>();
    try {
        // A throw here is reported while completion has not been moved and no flag is set, so no
        // cleanup is needed.
        run->start = std::make_shared<const DatabaseDraft>(makeDraft());
    } catch (...) {
        if (completion) completion(std::nullopt, std::current_exception());
        return;
    }
    run->reference = databaseReference_;
    run->compositeKey = compositeKey_;
    run->sessionKey = sessionKey_;
    run->openTimeSHA512 = *openTimeSHA512_;
    run->lockCycle = lockCycleID_;
    run->source = operations_.pendingUploadMergeSource;
    run->completion = std::move(completion);
    run->working.binaryPoolFields = binaryPool_ ? binaryPool_->rawFields : std::vector<SecureBytes>{};
    // Raised after the last early return above. From here on, a step that stops the run has to go
    // through endPendingUploadMerge, which lowers the flag and calls the completion.
    isMergingPendingUploads_ = true;

    std::weak_ptr<DatabaseViewModel> weak = weak_from_this();
    MainQueue& mainQueue = runtime_.mainQueue;
    runtime_.workers.submit([run, weak, &mainQueue] {
        // Reading payloads and copying the tree stay off the main queue.
        for (auto& stored : run->source.conflictedMarkers(run->reference)) {
            auto payload = run->source.resolvePayload(stored, run->reference);
            run->items.emplace_back(std::move(stored), std::move(payload));
        }
        // The starting tree is fetched only when there is something to merge into it.
        if (!run->items.empty()) {
            run->working.rootGroup = run->start->currentRootGroup();
            run->working.meta = run->start->currentMetaStorage();
        }
        mainQueue.post([run, weak] {
            auto session = weak.lock();
            if (!session) return;
            // The list can be empty although the caller saw markers, as it was read again on the
            // worker. That counts as abandoned, not as an empty success.
            if (session->lockCycleID_ != run->lockCycle || run->items.empty()) {
                return session->endPendingUploadMerge(*run, std::nullopt);
            }
            session->mergeNextPendingUpload(run);
        });
    });
}

// One payload at a time, each merged into the tree the previous one produced.
void DatabaseViewModel::mergeNextPendingUpload(std::shared_ptr<PendingUploadMergeRun> run) {
    // Items that cannot be merged are recorded inside the loop, while a real merge leaves the
    // function and comes back through the main queue. With three items, the first too old and the
    // third without payload: the first pass records item 0 and submits item 1, its callback sets
    // next to 2, and the second pass records item 2 and goes on to the save.
    while (run->next < run->items.size()) {
        const auto& [stored, payload] = run->items[run->next];
        const auto& keyChangedAt = run->reference.lastMasterKeyChangeAt;
        // Queued under the key before the last change: its payload would not open anyway.
        if (keyChangedAt && stored.marker.createdAt < *keyChangedAt) {
            run->failures.push_back({stored.id, FailureReason::savedUnderOldMasterKey});
            ++run->next;
            continue;
        }
        if (!payload) {
            run->failures.push_back({stored.id, FailureReason::payloadMissing});
            ++run->next;
            continue;
        }
        std::weak_ptr<DatabaseViewModel> weak = weak_from_this();
        MainQueue& mainQueue = runtime_.mainQueue;
        runtime_.workers.submit([run, weak, &mainQueue] {
            const auto& payload = *run->items[run->next].second;
            Outcome<std::shared_ptr<KDBXMerger::Merged>> outcome = std::exception_ptr();
            try {
                // The working side plays the local part, so a second payload is merged on top of
                // the first one's result and the single save at the end covers both.
                outcome = std::make_shared<KDBXMerger::Merged>(
                    mergeRemoteCopy(payload, *run->compositeKey, *run->sessionKey, run->working));
            } catch (...) {
                outcome = std::current_exception();
            }
            mainQueue.post([run, weak, outcome = std::move(outcome)] {
                auto session = weak.lock();
                if (!session) return;
                // Taken before next moves on. The reference stays valid because items is not
                // resized after loading.
                const auto& stored = run->items[run->next].first;
                ++run->next;
                if (auto* error = std::get_if<std::exception_ptr>(&outcome)) {
                    // The default for every failure except diverged attachments, including a merge
                    // that broke down for other reasons.
                    auto reason = FailureReason::payloadUnreadable;
                    try {
                        std::rethrow_exception(*error);
                    } catch (const DatabaseMergeFailure& failure) {
                        if (failure.code() == DatabaseMergeFailureCode::attachmentsDiverged) {
                            reason = FailureReason::attachmentsDiverged;
                        }
                    } catch (...) {
                    }
                    run->failures.push_back({stored.id, reason});
                    // One bad payload does not end the run: the working tree still holds the last
                    // good result, and the next item is merged into that.
                    return session->mergeNextPendingUpload(run);
                }
                if (session->lockCycleID_ != run->lockCycle) return session->endPendingUploadMerge(*run, std::nullopt);
                auto& merged = *std::get<std::shared_ptr<KDBXMerger::Merged>>(outcome);
                // Root group and meta advance together, while the binary pool fields stay those of
                // the session at the start.
                run->working.rootGroup = std::move(merged.rootGroup);
                run->working.meta = std::move(merged.meta);
                run->changeCount += static_cast<int>(merged.summary.combinedChanges());
                run->log.record(merged.summary);
                run->merged.push_back(stored);
                session->mergeNextPendingUpload(run);
            });
        });
        return;
    }
    // Also reached when every item failed, and the save step then ends the run with the failures
    // and no write.
    savePendingUploadMerge(std::move(run));
}

void DatabaseViewModel::savePendingUploadMerge(std::shared_ptr<PendingUploadMergeRun> run) {
    if (lockCycleID_ != run->lockCycle) return endPendingUploadMerge(*run, std::nullopt);
    if (run->changeCount < 1) {
        // Already in the database: nothing to write, and the markers have done their work.
        run->dropMerged();
        return endPendingUploadMerge(*run, PendingUploadMergeReport{ReportOutcome::nothingToSave, run->mergedIDs(), 0,
                                                                    run->failures, {}});
    }
    // The user edited, saved or reloaded meanwhile: the next start tries again.
    if ((draft_ && draft_->hasUnsavedChanges()) || isSaving_ || openTimeSHA512_ != run->openTimeSHA512) {
        // An openTimeSHA512_ that has been cleared also differs from the stored one and ends up
        // here. The markers were not dropped, so the merged result can be discarded without losing
        // a queued change.
        return endPendingUploadMerge(*run, std::nullopt);
    }
    // Raised on the main queue right after the checks, so no other main queue task can slip in
    // between them and the flag.
    setIsSaving(true);
    run->setSaving = true;
    // Set before the draft is built from this group and meta, so that both agree on the recycle
    // bin.
    run->working.rootGroup->recycleBinUUID = run->working.meta.recycleBinUUID;
    run->mergedDraft = std::make_shared<const DatabaseDraft>(*run->working.rootGroup, run->working.meta, *run->sessionKey);

    // Bound to copies of the save operation and the run, so the worker can write without touching
    // the session.
    std::function<SaveResult()> write;
    const auto& reference = run->reference;
    if (reference.isLocal()) {
        write = [op = operations_.localSave, run] {
            return op(*run->mergedDraft, run->reference, *run->compositeKey, run->openTimeSHA512, std::nullopt,
                      nullptr);
        };
    } else {
        // The revision is taken from the reference captured at the start, so it belongs to the
        // same state as the hash passed with it. A reference that is not local must have its cloud
        // part set.
        write = [op = operations_.cloudSave, run, revision = reference.source.cloud->remoteRev] {
            return op(*run->mergedDraft, run->reference, *run->compositeKey, run->openTimeSHA512, std::nullopt,
                      revision, nullptr);
        };
    }
    std::weak_ptr<DatabaseViewModel> weak = weak_from_this();
    MainQueue& mainQueue = runtime_.mainQueue;
    runtime_.workers.submit([write, run, weak, &mainQueue] {
        Outcome<SaveResult> outcome = std::exception_ptr();
        try {
            outcome = write();
        } catch (...) {
            outcome = std::current_exception();
        }
        mainQueue.post([run, weak, outcome = std::move(outcome)] {
            auto session = weak.lock();
            if (!session) return;
            if (auto* error = std::get_if<std::exception_ptr>(&outcome)) {
                // Ends without dropping markers. The error goes to the completion, which turns it
                // into a save error.
                return session->endPendingUploadMerge(*run, std::nullopt, *error);
            }
            const auto& result = std::get<SaveResult>(outcome);
            if (result.ifConflict()) {
                // No conflict alert: the markers stay and a later unlock tries again.
                if (session->lockCycleID_ != run->lockCycle) return session->endPendingUploadMerge(*run, std::nullopt);
                // Reports no merged IDs and a count of 0, since none of the merged changes reached
                // the file.
                return session->endPendingUploadMerge(
                    *run, PendingUploadMergeReport{ReportOutcome::saveConflicted, {}, 0, run->failures, {}});
            }
            // The changes are in the file now, whatever happened to the session meanwhile.
            run->dropMerged();
            // Checked after the markers are dropped: the file has been written in any case, but a
            // session in another lock cycle must not receive this tree.
            if (session->lockCycleID_ != run->lockCycle) return session->endPendingUploadMerge(*run, std::nullopt);

            auto changes = run->log.orderedChanges();
            std::vector<MergedEntryChangeLog::Item> deleted, others;
            for (const auto& item : changes) {
                (item.second == PendingUploadMergedEntry::Change::deleted ? deleted : others).push_back(item);
            }
            // Described while the indexes still hold the tree they were deleted from.
            auto deletedEntries = session->mergedEntries(deleted);

            // Edits that no longer apply to the merged tree stay on the tree they were made on;
            // their save meets the merged file as a conflict to merge.
            if (auto kept = session->draftReplayedOn(*run->start, *run->mergedDraft)) {
                auto tree = run->mergedDraft->currentRootGroup();
                // The old draft belongs to the old tree, so it is cleared before the tree is
                // replaced. A replayed one is set again further down, after tree, meta and hash
                // are in place.
                session->setDraft(nullptr);
                session->setRootGroup(tree);
                session->setUnlockedMeta(run->mergedDraft->currentMetaStorage());
                // Without the new hash the session would go on holding the one from before its own
                // write, and the next save would start from an outdated file state.
                session->setOpenTimeSHA512(result.ifSaved()->newSHA512);
                if (*kept) session->setDraft(std::move(*kept));
                session->reloadReferenceFromList();
                if (session->operations_.refreshAutoFillIdentities) session->operations_.refreshAutoFillIdentities(*tree);
            }
            // Looked up after the tree is adopted, so titles and folders are those of the merged
            // database. If the edits could not be replayed, the indexes still describe the old
            // tree and added entries are left out, so the list can be shorter than changeCount
            // suggests.
            auto entries = session->mergedEntries(others);
            entries.insert(entries.end(), deletedEntries.begin(), deletedEntries.end());
            session->endPendingUploadMerge(*run, PendingUploadMergeReport{ReportOutcome::saved, run->mergedIDs(),
                                                                          run->changeCount, run->failures,
                                                                          std::move(entries)});
        });
    });
}

// The common end of a run. The flags are lowered before the completion is called, so that the
// completion finds the session free and may start another run.
void DatabaseViewModel::endPendingUploadMerge(PendingUploadMergeRun& run, std::optional<PendingUploadMergeReport> report,
                                              std::exception_ptr error) {
    // Conditional because a run can be abandoned precisely because another save is in progress,
    // and that save still needs isSaving_.
    if (run.setSaving) setIsSaving(false);
    isMergingPendingUploads_ = false;
    if (run.completion) run.completion(std::move(report), std::move(error));
}

// MARK: discard

void DatabaseViewModel::discardPendingUpload(std::function<void()> completion) {
    MainQueue& mainQueue = runtime_.mainQueue;
    // Captures a copy of the reference and no session, so the discard goes on even if the session
    // is closed meanwhile.
    runtime_.workers.submit([reference = databaseReference_, completion = std::move(completion), &mainQueue] {
        CloudSyncCoordinator::discardPendingUploads(reference);
        // Posted after the discard has returned, so the completion runs on the main queue and sees
        // its result.
        if (completion) mainQueue.post(completion);
    });
}

}  // namespace tessaly
