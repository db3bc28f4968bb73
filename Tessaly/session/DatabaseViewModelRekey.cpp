// Changing the master key: the unchanged tree written under the new key through the save road,
// then the stored biometric key and the list entry brought in line with the file.

#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/model/KeychainService.hpp"
#include "Tessaly/platform/log/Log.hpp"
#include "Tessaly/session/DatabaseViewModel.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileLock.hpp"

namespace tessaly {

namespace {

const Logger logger("MasterKeyChange");

bool isAppliedRemotely(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SaveError& saveError) {
        return saveError.code() == SaveErrorCode::rekeyAppliedRemotely;
    } catch (...) {
        return false;
    }
}

}  // namespace

void DatabaseViewModel::replaceStoredBiometricKey(const SymmetricKey& newKey, const DatabaseReference& reference,
                                                  const Operations& operations) {
    if (!operations.storedKeyPresenceCheck(reference)) return;
    try {
        operations.storedKeyStoreOperation(newKey, reference);
    } catch (const std::exception& error) {
        // A stale key must not stay behind: it would no longer open the file.
        logger.error("The new key of database " + reference.id.string() + " could not be stored: " + error.what());
        operations.storedKeyDeleteOperation(reference);
    }
    retireLegacyStoredKey(reference);
}

void DatabaseViewModel::retireLegacyStoredKey(const DatabaseReference& reference) {
    if (!reference.legacyKeychainFilename) return;
    KeychainService::remove(KeychainService::compositeKeyAccount(*reference.legacyKeychainFilename));
    DatabaseListStore::clearLegacyKeychainFilename(reference.id);
}

void DatabaseViewModel::recordMasterKeyChange(const DatabaseReference& reference,
                                              std::optional<Bytes> keyFileBookmarkData,
                                              std::optional<std::string> keyFileFilename, Date changedAt) {
    // One lock from the read to the write, so a change made meanwhile by the other process is kept.
    storage::StoreLockGuard lock;
    DatabaseReference changed = reference;
    for (auto& listed : DatabaseListStore::load()) {
        if (listed.id == reference.id) {
            changed = std::move(listed);
            break;
        }
    }
    changed.keyFileBookmarkData = std::move(keyFileBookmarkData);
    changed.keyFileFilename = std::move(keyFileFilename);
    changed.lastMasterKeyChangeAt = changedAt;
    DatabaseListStore::update(changed);
}

void DatabaseViewModel::adoptKey(std::shared_ptr<const SymmetricKey> compositeKey,
                                 const std::optional<SecureBytes>& keyFileData) {
    setCompositeKey(std::move(compositeKey));
    setSessionKeyFileData(keyFileData);
}

void DatabaseViewModel::rekey(std::optional<SecureString> newPassword, std::optional<SecureBytes> keyFileData,
                              std::optional<Bytes> keyFileBookmarkData, std::optional<std::string> keyFileFilename,
                              Completion completion) {
    auto fail = [&completion](std::exception_ptr error) {
        if (completion) completion(std::move(error));
    };
    auto refuse = [&fail](RekeyErrorCode code) { fail(std::make_exception_ptr(RekeyError(code))); };
    if (!isUnlocked() || !compositeKey_ || !openTimeSHA512_) return refuse(RekeyErrorCode::sessionUnavailable);
    if (databaseReference_.isReadOnly || openedFormatVersion_ == KDBXParser::FileVersion::kdbx3_1()) {
        return refuse(RekeyErrorCode::databaseIsReadOnly);
    }
    if (isSaving_) return refuse(RekeyErrorCode::saveInProgress);
    if (draft_ && !draft_->pendingEdits().empty()) return refuse(RekeyErrorCode::unsavedChanges);
    const bool hasPassword = newPassword && !newPassword->empty();
    if (!hasPassword && !keyFileData) return refuse(RekeyErrorCode::missingKeyComponent);
    // A queued change was based on the old key's file: written over, it could never be applied.
    if (!databaseReference_.isLocal() && operations_.pendingUploadMarkerCheck(databaseReference_)) {
        return refuse(RekeyErrorCode::pendingUploadsExist);
    }

    std::shared_ptr<const SymmetricKey> newKey;
    std::shared_ptr<const DatabaseDraft> draft = draft_;
    try {
        std::optional<std::string_view> password;
        if (hasPassword) password = std::string_view(*newPassword);
        std::optional<ByteView> keyFile;
        if (keyFileData) keyFile = ByteView(*keyFileData);
        newKey = std::make_shared<const SymmetricKey>(KDBXCrypto::compositeKey(password, keyFile));
        if (!draft) draft = std::make_shared<const DatabaseDraft>(makeDraft());
    } catch (...) {
        return fail(std::current_exception());
    }
    // The key file goes with the key: the master-password check holds a typed password against
    // the composite key together with it.
    auto newKeyFile = std::make_shared<const std::optional<SecureBytes>>(std::move(keyFileData));
    const auto cycle = lockCycleID_;
    setIsSaving(true);
    setSaveError(std::nullopt);

    // Once the file is under the new key, the stored key and the list follow it, also when the
    // session locked or went away meanwhile; that work touches the keyring, so it stays off the
    // main queue with the write.
    auto write = saveCall(draft, compositeKey_, std::nullopt, newKey);
    auto followUp = [operations = operations_, reference = databaseReference_, newKey,
                     bookmark = std::move(keyFileBookmarkData), filename = std::move(keyFileFilename),
                     &clock = runtime_.clock]() mutable {
        try {
            replaceStoredBiometricKey(*newKey, reference, operations);
        } catch (const std::exception& error) {
            logger.error("The stored key of database " + reference.id.string() + " was not replaced: " + error.what());
        }
        try {
            recordMasterKeyChange(reference, std::move(bookmark), std::move(filename), clock.now());
        } catch (const std::exception& error) {
            logger.error("The key change of database " + reference.id.string() + " was not recorded: " + error.what());
        }
    };
    std::weak_ptr<DatabaseViewModel> weak = weak_from_this();
    MainQueue& mainQueue = runtime_.mainQueue;
    runtime_.workers.submit([write = std::move(write), followUp = std::move(followUp), weak, cycle, newKey, newKeyFile,
                             completion = std::move(completion), &mainQueue]() mutable {
        storage::Outcome<SaveResult> outcome = std::exception_ptr();
        try {
            outcome = write();
            if (std::get<SaveResult>(outcome).ifSaved()) followUp();
        } catch (...) {
            outcome = std::current_exception();
            if (isAppliedRemotely(std::get<std::exception_ptr>(outcome))) followUp();
        }
        mainQueue.post([weak, cycle, newKey, newKeyFile, completion = std::move(completion),
                        outcome = std::move(outcome)]() mutable {
            auto session = weak.lock();
            if (!session) return;
            auto finish = [&](std::exception_ptr error) { session->endSaving(completion, std::move(error)); };
            const bool sameCycle = session->lockCycleID_ == cycle;
            if (auto* error = std::get_if<std::exception_ptr>(&outcome)) {
                if (isAppliedRemotely(*error)) {
                    session->reloadReferenceFromList();
                    // The server's file needs the new key now; with the old one neither a save nor
                    // the merge of its conflict could read it. The old digest stays, so the next
                    // save finds the server's file as the other copy and offers to merge it.
                    if (sameCycle) session->adoptKey(newKey, *newKeyFile);
                }
                return finish(*error);
            }
            const auto& result = std::get<SaveResult>(outcome);
            if (result.ifConflict()) return finish(std::make_exception_ptr(RekeyError(RekeyErrorCode::conflict)));
            session->reloadReferenceFromList();
            if (sameCycle) {
                session->adoptKey(newKey, *newKeyFile);
                session->setOpenTimeSHA512(result.ifSaved()->newSHA512);
                // Edits made while the file was written are not in it: they go out under the new key.
                if (session->draft_ && !session->draft_->pendingEdits().empty()) {
                    session->runtime_.mainQueue.post([weak] {
                        if (auto later = weak.lock()) later->requestSave();
                    });
                }
            }
            finish(nullptr);
        });
    });
}

}  // namespace tessaly
