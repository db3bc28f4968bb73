/*
 * Brings a request from no open database to its answer. requestUnlock settles the database and
 * asks for the password, startPasswordUnlock loads on a worker, and back on the main queue install
 * replaces the session state before continueAfterUnlock picks the kind of answer. The password
 * alert and the worker task carry the request generation, so a result for an earlier request is
 * not installed. During a switch the previous reference is kept until the new database has opened,
 * which lets a cancel return to it.
 */
#include "Tessaly/autofill/CredentialProviderCoordinator.hpp"

// The database of a request and its unlock: which database, the master-password alert,
// the parse on a worker, the switch to another database, and what follows the unlock.

#include "Tessaly/autofill/CredentialProviderCoordinatorShared.hpp"
#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/kdbx/KDBXDatabaseReader.hpp"
#include "Tessaly/kdbx/KDBXFileSummary.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileLock.hpp"

namespace tessaly {

using namespace credential_provider_detail;

// ---- Databases of a request

std::pair<CredentialProviderCoordinator::Resolution, std::optional<DatabaseReference>>
CredentialProviderCoordinator::resolveRequestDatabase(const std::optional<std::string>& recordIdentifier) {
    // The outcome tells how far the record identifier can be relied on. With stale, the reference
    // is a substitute database and may be empty; with unavailable it is empty.
    auto candidate = [] { return DatabaseListStore::autoFillCandidate(); };
    if (!recordIdentifier) {
        auto found = candidate();
        return {found ? Resolution::database : Resolution::unavailable, found};
    }
    auto parsed = CredentialRecordIdentifier::parse(*recordIdentifier);
    if (auto* current = std::get_if<CredentialRecordIdentifier>(&parsed)) {
        for (auto& reference : DatabaseListStore::load()) {
            if (reference.id != current->databaseID) continue;
            if (reference.autoFillEnabled) return {Resolution::database, std::move(reference)};
            break;
        }
        // Reached both when the database is no longer listed and when AutoFill is turned off for
        // it. Either way its records cannot be filled, so their removal is scheduled.
        U::scheduleRemoveDatabase(current->databaseID, false);
        return {Resolution::stale, candidate()};
    }
    // The candidate stands in for the database here, yet the outcome is not stale, so
    // requestDatabase keeps the record identifier and the later lookup can still use it.
    if (std::holds_alternative<CredentialRecordIdentifier::Legacy>(parsed)) {
        auto found = candidate();
        return {found ? Resolution::database : Resolution::unavailable, found};
    }
    // An identifier in neither known form cannot be tied to one database, so the clean-up covers
    // everything.
    U::scheduleClearAll();
    return {Resolution::stale, candidate()};
}

std::optional<DatabaseReference> CredentialProviderCoordinator::requestDatabase() {
    // Settled once per request and then reused: a retry after a wrong password asks for the same
    // database, and a switch takes effect by setting this reference before requestUnlock runs.
    if (activeDatabaseReference_) return activeDatabaseReference_;
    auto [resolution, reference] = resolveRequestDatabase(targetRecordIdentifier_);
    switch (resolution) {
    case Resolution::database:
        activeDatabaseReference_ = reference;
        return reference;
    case Resolution::stale:
        // The identifier does not belong to the substitute database, so presentPasswordList must
        // not look for it there.
        targetRecordIdentifier_.reset();
        if (!reference) return std::nullopt;
        activeDatabaseReference_ = reference;
        return reference;
    case Resolution::unavailable:
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<DatabaseReference> CredentialProviderCoordinator::quickFillDatabase(
    const std::optional<std::string>& recordIdentifier) {
    auto [resolution, reference] = resolveRequestDatabase(recordIdentifier);
    // Unlike requestDatabase, a stale identifier gets no substitute here, and
    // activeDatabaseReference_ stays as it was.
    if (resolution != Resolution::database) return std::nullopt;
    activeDatabaseReference_ = reference;
    return reference;
}

// ---- Unlock

void CredentialProviderCoordinator::requestUnlock() {
    auto presenter = presenter_.lock();
    // Hosted content on screen or a running unlock makes a further call do nothing, so no second
    // alert or load is started.
    if (presenter && presenter->isShowingHostedContent()) return;
    if (isUnlockInProgress_) return;
    auto database = requestDatabase();
    if (!database) return presentNoEnabledDatabases();
    // No biometry on this machine: the automatic stored-key unlock never applies, and the
    // alert offers no biometric button.
    if (!presenter) return;
    Weak weak = weak_from_this();
    auto generation = requestGeneration_;
    presenter->presentMasterPasswordAlert([weak, generation](std::optional<SecureString> password) {
        auto self = weak.lock();
        // An alert still open from an earlier request is ignored. Otherwise no value means cancel,
        // and an empty password shows the alert again without trying a load.
        if (!self || !self->isCurrent(generation)) return;
        if (!password) return self->cancelUnlock();
        if (password->empty()) return self->requestUnlock();
        self->startPasswordUnlock(std::move(*password));
    });
}

CredentialProviderCoordinator::LoadedDatabase CredentialProviderCoordinator::loadDatabase(
    const Environment& environment, const DatabaseReference& reference, const SecureString& password) {
    std::optional<Bytes> keyFile = environment.readKeyFileBytes ? environment.readKeyFileBytes(reference) : std::nullopt;
    // The view points into keyFile, which therefore has to live until the key is derived. No key
    // file stays nullopt, which is distinct from an empty one.
    std::optional<ByteView> keyFileView;
    if (keyFile) keyFileView = ByteView(*keyFile);
    SymmetricKey compositeKey = KDBXCrypto::compositeKey(std::string_view(password), keyFileView);
    Bytes bytes = environment.readDatabaseBytes(reference);
    (void)KDBXFileSummary::read(bytes);
    // Each load gets its own random key, under which the parser protects the values of the tree.
    // Tree and key belong together: another load's key cannot reveal them.
    SymmetricKey sessionKey = SymmetricKey::random();
    auto version = KDBXParser::detectVersion(bytes);
    KDBXParser::ParsedDatabase parsed =
        version.kind() == KDBXParser::FileVersion::Kind::kdbx3_1
            ? KDBXParser::parseKDBX3(bytes, compositeKey.bytes(), sessionKey)
            : KDBXParser::parseKDBX4(bytes, compositeKey.bytes(), sessionKey, environment.parsePolicy);
    // The hash is taken over the very bytes that were parsed, so it describes the file as this
    // tree knows it.
    return {std::move(parsed.root), std::move(parsed.meta), parsed.header.formatVersion, std::move(sessionKey),
            std::move(compositeKey), crypto::sha512<Bytes>(bytes)};
}

void CredentialProviderCoordinator::startPasswordUnlock(SecureString password) {
    // Falls back to the candidate when no database has been settled; with none at all the failure
    // alert is shown and no task starts.
    std::optional<DatabaseReference> reference = activeDatabaseReference_;
    if (!reference) reference = DatabaseListStore::autoFillCandidate();
    if (!reference) return presentUnlockFailure("No database is available for AutoFill.");
    activeDatabaseReference_ = reference;
    // Set before the task is submitted, because requestUnlock and switchDatabase both refuse to
    // act while it holds.
    isUnlockInProgress_ = true;
    Weak weak = weak_from_this();
    auto generation = requestGeneration_;
    MainQueue* mainQueue = environment_.mainQueue;
    // The worker gets a copy, since the coordinator may be destroyed before the load ends.
    Environment environment = environment_;
    environment_.workers->submit([weak, generation, mainQueue, environment, reference = *reference,
                                  password = std::move(password)]() mutable {
        std::optional<LoadedDatabase> loaded;
        std::string failure;
        try {
            loaded = loadDatabase(environment, reference, password);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        // A failed load reaches this line too, because its exception was caught above. The lambda
        // is mutable so that it can clear its own password.
        password.clear();
        // Copies of the posted callback share this one result, which is then moved into install.
        auto shared = std::make_shared<std::optional<LoadedDatabase>>(std::move(loaded));
        mainQueue->post([weak, generation, shared, failure, reference] {
            auto self = weak.lock();
            if (!self) return;
            // A result for an earlier request is dropped, but finishUnlockTask below still runs
            // for its generation. On failure nothing is installed, so a database opened before
            // stays usable.
            if (self->isCurrent(generation)) {
                if (*shared) {
                    self->install(std::move(**shared));
                    self->recordDatabaseOpened(reference);
                    self->continueAfterUnlock();
                } else {
                    self->presentUnlockFailure(failure);
                }
            }
            self->finishUnlockTask(generation);
        });
    });
}

void CredentialProviderCoordinator::install(LoadedDatabase loaded) {
    sessionKey_ = std::move(loaded.sessionKey);
    compositeKey_ = std::move(loaded.compositeKey);
    openTimeSHA512_ = std::move(loaded.openTimeSHA512);
    // Copied and not moved, because the last line of this method still reads loaded.root.
    parsedRootGroup_ = loaded.root;
    parsedMeta_ = std::move(loaded.meta);
    parsedFormatVersion_ = loaded.formatVersion;
    parsedEntries_ = eligibleEntries(loaded.root);
}

void CredentialProviderCoordinator::recordDatabaseOpened(const DatabaseReference& reference) {
    // The switch is complete: from here on a cancel ends the request and no longer returns to the
    // previous database.
    pendingSwitchPreviousDatabaseReference_.reset();
    activeDatabaseReference_ = reference;
    try {
        // Taken inside the try, so a lock that cannot be had is ignored just like a failed update.
        storage::StoreLockGuard lock;
        DatabaseListStore::recordOpened(reference.id, environment_.now());
    } catch (const std::exception&) {
        // Bookkeeping only: the request goes on.
    }
}

void CredentialProviderCoordinator::presentUnlockFailure(const std::string& message) {
    Weak weak = weak_from_this();
    // Passkey sign-in reports its errors through this alert as well. The presenter is looked up
    // when the alert is due, as it may have gone by then.
    presentWhenVisible([weak, message] {
        auto self = weak.lock();
        if (!self) return;
        auto presenter = self->presenter_.lock();
        if (!presenter) return;
        presenter->presentAlert({"Unlock Failed", message, {"Try Again", "Cancel"}}, [weak](std::size_t button) {
            auto self = weak.lock();
            if (!self) return;
            // The index follows the order of the labels: 0 is "Try Again", and any other value
            // cancels.
            if (button == 0) self->requestUnlock();
            else self->cancelUnlock();
        });
    });
}

void CredentialProviderCoordinator::cancelUnlock() {
    // Without a switch under way, cancelling ends the request. With one, the old tree and keys are
    // still installed, since install runs only after a successful load, so putting the reference
    // back is enough.
    if (!pendingSwitchPreviousDatabaseReference_) return cancelRequest(Code::userCanceled);
    activeDatabaseReference_ = std::move(pendingSwitchPreviousDatabaseReference_);
    // A moved-from optional still counts as set. Without the reset, the next cancel would be taken
    // for another return from a switch.
    pendingSwitchPreviousDatabaseReference_.reset();
    continueAfterUnlock();
}

void CredentialProviderCoordinator::switchDatabase(const DatabaseReference& chosen, const std::string& searchText) {
    if (isUnlockInProgress_ || !sessionKey_ || !activeDatabaseReference_) return;
    if (chosen.id == activeDatabaseReference_->id) return;
    pendingSwitchSearchText_ = searchText;
    // The reference is read afresh from the store, because the choice may date from a list shown
    // earlier.
    for (auto& reference : DatabaseListStore::load()) {
        if (reference.id != chosen.id) continue;
        if (!reference.autoFillEnabled) break;
        // Saved before the next line overwrites it; cancelUnlock needs it to go back.
        pendingSwitchPreviousDatabaseReference_ = activeDatabaseReference_;
        activeDatabaseReference_ = std::move(reference);
        // The named record belongs to the database left behind: neither filled from nor
        // removed because of the other one (copies share entry ids).
        targetRecordIdentifier_.reset();
        requestUnlock();
        return;
    }
    // The chosen database is no longer listed or not enabled for AutoFill, so the request goes on
    // with the one that is open.
    continueAfterUnlock();
}

std::optional<CredentialProviderDatabaseSwitcherContext> CredentialProviderCoordinator::databaseSwitcherContext() {
    auto databases = DatabaseListStore::autoFillEnabledReferences();
    // With a single database there is nothing to switch to, so no context is made.
    if (databases.size() < 2) return std::nullopt;
    CredentialProviderDatabaseSwitcherContext context;
    context.databases = std::move(databases);
    if (activeDatabaseReference_) context.currentDatabaseID = activeDatabaseReference_->id;
    Weak weak = weak_from_this();
    context.onSwitch = [weak](const DatabaseReference& reference, const std::string& searchText) {
        if (auto self = weak.lock()) self->switchDatabase(reference, searchText);
    };
    return context;
}

// Also runs after a cancelled or refused switch, not just after an unlock. The order of the tests
// is the precedence: registration, one passkey, the passkey list, one-time codes, and passwords
// when nothing else is pending.
void CredentialProviderCoordinator::continueAfterUnlock() {
    if (didFinishRequest_) return;
    if (handlePendingPasskeyRegistration()) return;
    if (pendingPasskeyRequest_) {
        // Consumed by moving it into a local, so a later pass through this method does not sign in
        // with it again.
        auto request = std::move(*pendingPasskeyRequest_);
        pendingPasskeyRequest_.reset();
        return signInWithPasskeyIdentity(request);
    }
    // Left set, unlike the single request, so that after a switch the same list is built from the
    // other database.
    if (pendingPasskeyRequestParameters_) return presentPasskeyList(*pendingPasskeyRequestParameters_);
    if (hasPendingOTCRequest_) return provideOneTimeCodeForIdentity();
    if (hasPendingOTCListRequest_) return presentOneTimeCodeList();
    presentPasswordList();
}
}  // namespace tessaly
