// Merging the other copy found by a conflicted save into the user's draft, and saving the result.

#include "Tessaly/kdbx/KDBXDatabaseReader.hpp"
#include "Tessaly/session/DatabaseViewModel.hpp"

namespace tessaly {

namespace {

DatabaseMergeFailure mergeFailureOf(DatabaseMergeFailureCode code) { return DatabaseMergeFailure(code); }

}  // namespace

// Takes the other copy from bytes to a merged tree in two stages, and the stage that fails picks
// the code: an error while reading remoteData becomes remoteUnreadable, an error while merging
// becomes sessionUnavailable. It works on its arguments and no session, so mergeConflict and
// mergeNextPendingUpload can call it on a worker thread. Nothing here assigns to local, so after a
// throw the caller can still use its own side.
KDBXMerger::Merged DatabaseViewModel::mergeRemoteCopy(ByteView remoteData, const SymmetricKey& compositeKey,
                                                      const SymmetricKey& sessionKey, const KDBXMerger::Side& local) {
    KDBXMerger::Side remote;
    try {
        auto version = KDBXParser::detectVersion(remoteData);
        // Checked before the parse so that a 3.1 file is refused without deriving a key for it.
        if (version == KDBXParser::FileVersion::kdbx3_1()) throw mergeFailureOf(DatabaseMergeFailureCode::remoteUnreadable);
        auto parsed = KDBXParser::parseKDBX4(remoteData, compositeKey.bytes(), sessionKey,
                                             KDFExecutionPolicy::application());
        if (parsed.header.formatVersion == KDBXParser::FileVersion::kdbx3_1()) {
            throw mergeFailureOf(DatabaseMergeFailureCode::remoteUnreadable);
        }
        remote.rootGroup = std::move(parsed.root);
        remote.meta = std::move(parsed.meta);
        remote.binaryPoolFields = std::move(parsed.header.innerHeaderBinaryFields);
    } catch (const DatabaseMergeFailure&) {
        throw;
    } catch (const std::exception&) {
        // Another key, another format or not a database at all: the user is offered the other ways out.
        throw mergeFailureOf(DatabaseMergeFailureCode::remoteUnreadable);
    }
    try {
        auto outcome = KDBXMerger::merge(local, remote, sessionKey);
        if (outcome.declined()) throw mergeFailureOf(DatabaseMergeFailureCode::attachmentsDiverged);
        // Relies on an outcome that has not declined holding a Merged value: the pointer from
        // get_if is dereferenced without a further check.
        return std::move(*std::get_if<KDBXMerger::Merged>(&outcome.value));
    } catch (const DatabaseMergeFailure&) {
        // Rethrown as it is so that attachmentsDiverged reaches the caller, which reports it apart
        // from other failures.
        throw;
    } catch (const std::exception&) {
        // The other copy has been parsed by now, so a failure here is not blamed on it.
        throw mergeFailureOf(DatabaseMergeFailureCode::sessionUnavailable);
    }
}

// Both texts say that the changes were saved, so a caller may show the result once the write is
// done. mergeConflict builds it before the write but sets it in the save callback.
std::string DatabaseViewModel::mergeSummaryText(const KDBXMerger::Summary& summary) {
    auto total = summary.combinedChanges();
    if (total < 1) return "The other copy had no new changes to add. Your changes were saved.";
    return std::to_string(total) + " changes from the other copy were combined with yours and saved.";
}

// Carries over the edits made after start was taken, by position: the pending edits of start must
// be an exact prefix of the current ones. With 3 edits in start and 5 now, the edits at index 3
// and 4 are applied to base. If one was undone, leaving 2, or an earlier one differs, the result
// is null.
std::shared_ptr<const DatabaseDraft> DatabaseViewModel::rebaseDraftEdits(const DatabaseDraft& start,
                                                                         const DatabaseDraft& base) const {
    if (!draft_) return nullptr;
    const auto& before = start.pendingEdits();
    const auto& now = draft_->pendingEdits();
    if (now.size() <= before.size()) return nullptr;
    if (!std::equal(before.begin(), before.end(), now.begin())) return nullptr;
    try {
        // Works on a copy, so base is unchanged and a half-replayed draft is dropped if a later
        // edit throws.
        DatabaseDraft rebased = base;
        for (auto it = now.begin() + static_cast<std::ptrdiff_t>(before.size()); it != now.end(); ++it) {
            rebased = rebased.applying(*it);
        }
        return std::make_shared<const DatabaseDraft>(std::move(rebased));
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The result has three states. An empty optional means that newer edits exist but cannot be
// carried over, so the caller must keep its present tree. An optional holding a null pointer means
// that there is nothing to carry over, and the caller may clear the draft. Otherwise it holds the
// replayed draft. Test the optional before the pointer.
std::optional<std::shared_ptr<const DatabaseDraft>> DatabaseViewModel::draftReplayedOn(
    const DatabaseDraft& start, const DatabaseDraft& base) const {
    if (!draft_ || draft_->pendingEdits() == start.pendingEdits()) return std::shared_ptr<const DatabaseDraft>();
    auto replayed = rebaseDraftEdits(start, base);
    if (!replayed) return std::nullopt;
    return replayed;
}

// Runs in three steps: checks and copies on the main queue, merging on a worker, then back on the
// main queue to write and adopt the result. Failures of the merge itself are shown through
// setMergeFailure and complete with a null error, so a null error does not prove that anything was
// saved.
void DatabaseViewModel::mergeConflict(Completion completion) {
    auto finish = [&completion](std::exception_ptr error) {
        if (completion) completion(std::move(error));
    };
    if (databaseReference_.isReadOnly || openedFormatVersion_ == KDBXParser::FileVersion::kdbx3_1()) {
        return finish(std::make_exception_ptr(SaveError(SaveErrorCode::databaseIsReadOnly)));
    }
    // The optionals and keys tested here are dereferenced further down, some of them on the
    // worker, so this test has to come before the copies are made.
    if (!isUnlocked() || isSaving_ || !saveConflict_ || !compositeKey_ || !sessionKey_ || !openTimeSHA512_) {
        setMergeFailure(DatabaseMergeFailure(DatabaseMergeFailureCode::sessionUnavailable));
        return finish(nullptr);
    }
    std::shared_ptr<const DatabaseDraft> start;
    try {
        // Made before isSaving_ is raised, so a throw leaves no flag to undo. It also marks the
        // point from which draftReplayedOn later counts newer edits.
        start = std::make_shared<const DatabaseDraft>(makeDraft());
    } catch (...) {
        return finish(std::current_exception());
    }
    // Remembered so that the main queue step can tell whether the session is still in the state
    // the merge started from.
    const auto cycle = lockCycleID_;
    setIsSaving(true);
    setSaveError(std::nullopt);
    setMergeFailure(std::nullopt);
    setMergeSummaryMessage(std::nullopt);

    // The detached step gets copies of all it needs and never touches the session.
    KDBXMerger::Side local{start->currentRootGroup(), start->currentMetaStorage(),
                           binaryPool_ ? binaryPool_->rawFields : std::vector<SecureBytes>{}};
    // A copy, because saveConflict_ can be cleared or replaced while the worker still reads the
    // remote bytes.
    auto conflict = std::make_shared<const SaveConflict>(*saveConflict_);
    std::weak_ptr<DatabaseViewModel> weak = weak_from_this();
    // The reference is taken here so that the worker need not reach runtime_ through a session
    // that may be gone. The queue must outlive the submitted task.
    MainQueue& mainQueue = runtime_.mainQueue;
    runtime_.workers.submit([local = std::move(local), conflict, compositeKey = compositeKey_,
                             sessionKey = sessionKey_, start, cycle, weak, completion = std::move(completion),
                             &mainQueue]() mutable {
        // The null pointer is a placeholder: the try or the catch below replaces it before the
        // result is posted, as rethrowing a null exception_ptr is undefined.
        Outcome<std::shared_ptr<KDBXMerger::Merged>> outcome = std::exception_ptr();
        try {
            outcome = std::make_shared<KDBXMerger::Merged>(
                mergeRemoteCopy(conflict->remoteData, *compositeKey, *sessionKey, local));
        } catch (...) {
            outcome = std::current_exception();
        }
        mainQueue.post([weak, conflict, compositeKey, sessionKey, start, cycle, completion = std::move(completion),
                        outcome = std::move(outcome)]() mutable {
            auto session = weak.lock();
            if (!session) return;
            // Borrows session and completion, so it is valid only inside this task and must not be
            // called after completion is moved into writeDraft.
            auto finish = [&](std::exception_ptr error) { session->endSaving(completion, std::move(error)); };
            if (auto* error = std::get_if<std::exception_ptr>(&outcome)) {
                try {
                    std::rethrow_exception(*error);
                } catch (const DatabaseMergeFailure& failure) {
                    session->setMergeFailure(failure);
                    return finish(nullptr);
                } catch (...) {
                    return finish(*error);
                }
            }
            // A merge that outlived its lock cycle is dropped before anything is written.
            if (session->lockCycleID_ != cycle) return finish(nullptr);

            auto& merged = *std::get<std::shared_ptr<KDBXMerger::Merged>>(outcome);
            // Has to precede the draft, which is built from this group and the meta together, so
            // that both name the same recycle bin.
            merged.rootGroup->recycleBinUUID = merged.meta.recycleBinUUID;
            auto mergedDraft = std::make_shared<const DatabaseDraft>(*merged.rootGroup, merged.meta, *sessionKey);
            auto summary = mergeSummaryText(merged.summary);
            // Passes the hash of the other copy instead of openTimeSHA512_, since the merged tree
            // already takes in that copy and is meant to replace it.
            session->writeDraft(
                mergedDraft, compositeKey, conflict->remoteSHA512, std::move(completion),
                [start, mergedDraft, summary](DatabaseViewModel& session, Bytes newSHA512, Completion completion) {
                    // Asked before the session changes, because it reads draft_ and its answer
                    // decides whether the merged tree is adopted at all.
                    auto kept = session.draftReplayedOn(*start, *mergedDraft);
                    if (!kept) {
                        // Edits made meanwhile no longer apply to the merged tree: they stay on the
                        // tree they were made on, and their save meets the merged file as a new conflict.
                        session.setSaveConflict(std::nullopt);
                        session.setMergeSummaryMessage(summary);
                        return session.endSaving(completion, nullptr);
                    }
                    auto tree = mergedDraft->currentRootGroup();
                    session.setRootGroup(tree);
                    session.setUnlockedMeta(mergedDraft->currentMetaStorage());
                    // Tree, meta and hash have to change together: the hash stands for the file
                    // this tree was written to, and later saves start from it.
                    session.setOpenTimeSHA512(std::move(newSHA512));
                    session.setSaveConflict(std::nullopt);
                    session.setSaveError(std::nullopt);
                    // This may be a null pointer, which clears the draft: the edits it held at the
                    // start are already part of the merged tree.
                    session.setDraft(std::move(*kept));
                    session.reloadReferenceFromList();
                    if (session.operations_.refreshAutoFillIdentities) {
                        session.operations_.refreshAutoFillIdentities(*tree);
                    }
                    session.setMergeSummaryMessage(summary);
                    session.endSaving(completion, nullptr);
                });
        });
    });
}

}  // namespace tessaly
