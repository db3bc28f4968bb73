// "Save as Conflict Copy": the user's draft kept as a database of its own beside the file
// another copy replaced.

#include "Tessaly/session/ConflictCopy.hpp"
#include "Tessaly/session/DatabaseViewModel.hpp"

namespace tessaly {

void DatabaseViewModel::saveConflictCopy(Completion completion) {
    auto draft = draft_;
    if (!draft || !saveConflict_ || !compositeKey_) {
        if (completion) completion(std::make_exception_ptr(SaveError(SaveErrorCode::saveContextUnavailable)));
        return;
    }
    // The detached step gets copies of all it needs and never touches the session.
    auto conflict = std::make_shared<const SaveConflict>(*saveConflict_);
    std::optional<KDBXParser::Header> opened;
    if (openedHeader_) opened = *openedHeader_;
    auto pool = binaryPool_ ? binaryPool_->rawFields : std::vector<SecureBytes>{};
    std::weak_ptr<DatabaseViewModel> weak = weak_from_this();
    MainQueue& mainQueue = runtime_.mainQueue;
    runtime_.workers.submit([encrypt = operations_.conflictCopyEncryptionOperation, draft, conflict,
                             key = compositeKey_, opened = std::move(opened), pool = std::move(pool), weak,
                             cycle = lockCycleID_, completion = std::move(completion), &mainQueue]() mutable {
        Outcome<std::shared_ptr<const Bytes>> outcome = std::exception_ptr();
        try {
            outcome = std::make_shared<const Bytes>(encrypt(*draft, *key, conflict->remoteData, opened, pool));
        } catch (...) {
            outcome = std::current_exception();
        }
        mainQueue.post([weak, draft, cycle, completion = std::move(completion), outcome = std::move(outcome)] {
            auto session = weak.lock();
            if (!session) return;
            auto finish = [&](std::exception_ptr error) {
                if (completion) completion(std::move(error));
            };
            if (auto* error = std::get_if<std::exception_ptr>(&outcome)) return finish(*error);
            // Locked meanwhile: the lock settled what becomes of the draft.
            if (session->lockCycleID_ != cycle) return finish(nullptr);
            auto bytes = std::get<std::shared_ptr<const Bytes>>(outcome);
            const auto& reference = session->databaseReference_;
            std::function<void()> write;
            try {
                auto name = ConflictCopy::conflictCopyFilename(reference.filename,
                                                               session->operations_.conflictCopyDateProvider());
                if (reference.isLocal()) {
                    write = [op = session->operations_.localConflictCopyOperation, reference, name, bytes] {
                        op(reference, name, *bytes);
                    };
                } else {
                    auto path = ConflictCopy::remotePath(reference.source.cloud->fileId, name);
                    write = [op = session->operations_.cloudConflictCopyOperation, reference, path, bytes] {
                        op(reference, path, *bytes);
                    };
                }
            } catch (...) {
                return finish(std::current_exception());
            }
            MainQueue& mainQueue = session->runtime_.mainQueue;
            session->runtime_.workers.submit([write, weak, draft, cycle, completion = std::move(completion),
                                              &mainQueue]() mutable {
                std::exception_ptr error;
                try {
                    write();
                } catch (...) {
                    error = std::current_exception();
                }
                mainQueue.post([weak, draft, cycle, error, completion = std::move(completion)] {
                    auto session = weak.lock();
                    if (session && !error && session->lockCycleID_ == cycle) session->finishConflictCopy(draft);
                    if (completion) completion(error);
                });
            });
        });
    });
}

// The copy holds `copied`; the session goes back to the file as opened, keeping edits made
// since the copy began on top of it.
void DatabaseViewModel::finishConflictCopy(const std::shared_ptr<const DatabaseDraft>& copied) {
    if (!rootGroup_ || !unlockedMeta_ || !sessionKey_) return;
    auto kept = draftReplayedOn(*copied, DatabaseDraft(KPGroupConstPtr(rootGroup_), *unlockedMeta_, *sessionKey_));
    // Those edits build on the copied ones: the whole draft stays, and with it the conflict's ways out.
    if (!kept) return;
    setSaveConflict(std::nullopt);
    setMergeFailure(std::nullopt);
    if (!*kept) return discardDraft();
    setDraft(std::move(*kept));
    if (isUnlocked() && indexes_.root() && operations_.refreshAutoFillIdentities) {
        operations_.refreshAutoFillIdentities(*indexes_.root());
    }
}

}  // namespace tessaly
