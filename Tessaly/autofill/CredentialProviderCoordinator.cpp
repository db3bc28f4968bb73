/*
 * Carries one AutoFill request from its entry point to a single answer. An entry point starts a
 * new request, records what is wanted in the pending fields and posts a resume to the main queue;
 * the resume acts on one pending item once the presenter has appeared, and viewDidAppear does the
 * same for a window that comes up later. finishRequest gives the answer, raises the request
 * generation so that late work can tell it is outdated, and drops the opened database with its
 * keys. The lookups, the search sheet and the count of running saves serve several kinds of
 * request.
 */
#include "Tessaly/autofill/CredentialProviderCoordinator.hpp"

// Making, the request's lifecycle and state, the entry points that serve more than one kind,
// the lookups they share, and the sheet every list is shown in. The kinds of request have
// files of their own beside this one, and so has the unlock.

#include <filesystem>

#include "Tessaly/autofill/CredentialProviderCoordinatorShared.hpp"
#include "Tessaly/model/BiometricService.hpp"
#include "Tessaly/model/KeychainService.hpp"
#include "Tessaly/model/PasskeyCredential.hpp"
#include "Tessaly/model/SettingsService.hpp"
#include "Tessaly/storage/Bookmark.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"

namespace tessaly {

namespace credential_provider_detail {

// Tries to rebuild the passkey from the custom fields and the private key held beside them, so an
// entry whose fields do not make up a passkey counts as having none.
bool holdsPasskey(const KPEntry& entry) {
    return PasskeyCredential::fromEntry(entry.customFields, entry.passkeyPrivateKey).has_value();
}

// One of a password, a passkey or a one-time code setup is enough. The result shares the tree's
// entries instead of copying them, and a null root gives an empty list.
std::vector<KPEntryConstPtr> eligibleEntries(const KPGroupPtr& root) {
    std::vector<KPEntryConstPtr> out;
    if (!root) return out;
    root->forEachSearchableSharedEntry(root->recycleBinUUID, true, [&](const KPEntryConstPtr& shared) {
        const KPEntry& entry = *shared;
        if (entry.password.hasValue() || holdsPasskey(entry) || entry.totpConfig) out.push_back(shared);
    });
    return out;
}

// Starts from the entry's full payload and then empties the parts listed here. A one-time code
// setup stays in the payload; just its otpauth URI is dropped.
EntryDraftPayload basePayload(const KPEntry& entry, const SymmetricKey& sessionKey) {
    EntryDraftPayload payload = EntryDraftPayload::fromEntry(entry, sessionKey);
    payload.protectedCustomFieldKeys = {};
    payload.autoType.reset();
    payload.lastModificationTime.reset();
    if (payload.totpConfig) payload.totpConfig->otpauthURI.reset();
    return payload;
}

// Applies the edit to a deep copy, so the tree passed in, which other code may still be reading,
// keeps its old content. The caller has to take the returned draft to see the change.
DatabaseDraft draftApplying(const KPGroup& root, const KPMeta& meta, const SymmetricKey& sessionKey,
                            const EntryEdit& edit) {
    KPGroupPtr copy = root.deepCopy();
    // The cast lifts const from the copy made just above, not from the caller's tree.
    auto mutableCopy = std::const_pointer_cast<KPGroup>(copy);
    // The recycle bin is taken from the meta, so the copy and the meta handed to the draft agree
    // on it even if the root carried another value.
    mutableCopy->recycleBinUUID = meta.recycleBinUUID;
    DatabaseDraft draft(*mutableCopy, meta, sessionKey);
    return draft.applying(edit);
}

}  // namespace credential_provider_detail

using namespace credential_provider_detail;

// ---- Environment

CredentialProviderCoordinator::Environment CredentialProviderCoordinator::Environment::live(MainQueue& mainQueue,
                                                                                           WorkerPool& workers) {
    Environment env;
    env.mainQueue = &mainQueue;
    env.workers = &workers;
    // The cached copy comes first and the resolved local file second. Checking existence with an
    // error code makes a failed check read as "not there", which leads on to the local file. An
    // exception from reading the cached copy is not caught here, so it does not lead to a second
    // try. With neither file found the request error is thrown.
    env.readDatabaseBytes = [](const DatabaseReference& reference) -> Bytes {
        if (auto cached = DatabaseListStore::cachedDatabaseURL(reference)) {
            std::error_code ec;
            if (std::filesystem::exists(*cached, ec)) return CoordinatedFileReader::read(*cached);
        }
        auto url = DatabaseListStore::resolvedLocalURL(reference);
        if (!url) throw AutoFillRequestError("The database file could not be found.");
        return CoordinatedFileReader::read(*url);
    };
    // Nothing is returned both when the database has no key file bookmark and when the bookmark
    // does not resolve, so a caller cannot tell the two apart from the result.
    env.readKeyFileBytes = [](const DatabaseReference& reference) -> std::optional<Bytes> {
        if (!reference.keyFileBookmarkData) return std::nullopt;
        // The callback stores a renewed bookmark for this database. It borrows the reference, so
        // it must run before this function returns.
        auto url = DatabaseListStore::resolveBookmark(reference.keyFileBookmarkData, [&](const Bytes& renewed) {
            DatabaseListStore::setKeyFileBookmark(renewed, reference);
        });
        if (!url) return std::nullopt;
        return CoordinatedFileReader::read(*url);
    };
    // Without biometry the answer is no and the keychain is not asked. Otherwise a key under
    // either account counts: the one named by the database's id, or the one named by its legacy
    // filename if it has one.
    env.hasStoredCompositeKey = [](const DatabaseReference& reference) {
        if (BiometricService::biometryKind() == BiometryKind::none) return false;
        if (KeychainService::exists(KeychainService::compositeKeyAccount(reference.id))) return true;
        return reference.legacyKeychainFilename &&
               KeychainService::exists(KeychainService::compositeKeyAccount(*reference.legacyKeychainFilename));
    };
    env.saveEnvironment = [] { return AutoFillSaveCoordinator::Environment::live(); };
    return env;
}

// ---- Making

std::shared_ptr<CredentialProviderCoordinator> CredentialProviderCoordinator::make(
    std::weak_ptr<CredentialProviderPresenting> presenter, Environment environment) {
    // The object must be owned by a shared pointer. Built any other way, weak_from_this gives an
    // empty pointer, and the posted tasks and sheet callbacks would silently do nothing.
    return std::make_shared<CredentialProviderCoordinator>(std::move(presenter), std::move(environment));
}

CredentialProviderCoordinator::CredentialProviderCoordinator(std::weak_ptr<CredentialProviderPresenting> presenter,
                                                             Environment environment)
    : presenter_(std::move(presenter)), environment_(std::move(environment)) {}

// ---- Lifecycle

void CredentialProviderCoordinator::beginRequest() {
    // Raising the generation outdates tasks posted for the previous request. Apart from the parked
    // presentation, the pending fields are left as they are, so an entry point must set or reset
    // those it depends on after this call.
    ++requestGeneration_;
    isUnlockInProgress_ = false;
    didFinishRequest_ = false;
    pendingPresentation_ = nullptr;
}

// Drops what the request was asking for but keeps the opened database, its keys and a parked
// presentation. clearRequestState is the wider reset used when a request ends.
void CredentialProviderCoordinator::forgetPendingWork() {
    targetRecordIdentifier_.reset();
    pendingPasskeyRequest_.reset();
    pendingPasskeyRequestParameters_.reset();
    pendingPasskeyRegistrationRequest_.reset();
    pendingPasskeyRegistrationFailureMessage_.reset();
    hasPendingOTCRequest_ = false;
    hasPendingOTCListRequest_ = false;
    pendingNoEnabledDatabasesPresentation_ = false;
}

// Does nothing before the window has appeared; the pending fields then wait for viewDidAppear. The
// work is posted, so the entry point returns first, and the generation is checked again because
// the request may have ended or been replaced in between.
void CredentialProviderCoordinator::start() {
    auto presenter = presenter_.lock();
    if (!presenter || !presenter->hasAppeared()) return;
    Weak weak = weak_from_this();
    auto generation = requestGeneration_;
    environment_.mainQueue->post([weak, generation] {
        auto self = weak.lock();
        if (!self || !self->isCurrent(generation)) return;
        auto presenter = self->presenter_.lock();
        if (presenter && presenter->hasAppeared()) self->resumePendingWork();
    });
}

// Captures no generation, unlike start: whichever request is current when the task runs gets
// resumed. If start has posted a task too, the second one does not repeat an item, because an item
// is cleared before it is acted on.
void CredentialProviderCoordinator::viewDidAppear() {
    Weak weak = weak_from_this();
    environment_.mainQueue->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        auto presenter = self->presenter_.lock();
        if (presenter && presenter->hasAppeared()) self->resumePendingWork();
    });
}

// A window that goes away before an answer counts as the user cancelling. After an answer the flag
// is already set, so closing the window sends nothing more.
void CredentialProviderCoordinator::viewDidDisappear() {
    if (!didFinishRequest_) cancelRequest(Code::userCanceled);
}

// Handles at most one item per call, in a fixed order: parked presentation, unlock, the notice
// about no enabled databases, the read-only message, the passkey failure. With both an unlock and
// a failure message pending, the unlock runs and the message stays for a later call.
void CredentialProviderCoordinator::resumePendingWork() {
    if (didFinishRequest_) return;
    if (pendingPresentation_) {
        auto presentation = std::move(pendingPresentation_);
        // A moved-from function has no guaranteed state, so it is emptied by hand. This has to
        // come before presentWhenVisible, which may park the same presentation again; clearing
        // afterwards would lose it.
        pendingPresentation_ = nullptr;
        presentWhenVisible(std::move(presentation));
        return;
    }
    if (pendingUnlock_) {
        pendingUnlock_ = false;
        requestUnlock();
        return;
    }
    if (pendingNoEnabledDatabasesPresentation_) {
        pendingNoEnabledDatabasesPresentation_ = false;
        presentNoEnabledDatabases();
        return;
    }
    if (pendingReadOnlyCancellationMessage_) {
        std::string message = std::move(*pendingReadOnlyCancellationMessage_);
        // Moving the text out leaves the optional engaged, so without this reset the next resume
        // would show an alert with whatever text remained.
        pendingReadOnlyCancellationMessage_.reset();
        Weak weak = weak_from_this();
        presentWhenVisible([weak, message] {
            if (auto self = weak.lock()) self->showAlertThenCancel("Read-only Database", message, Code::userCanceled);
        });
        return;
    }
    if (pendingPasskeyRegistrationFailureMessage_) {
        std::string message = std::move(*pendingPasskeyRegistrationFailureMessage_);
        pendingPasskeyRegistrationFailureMessage_.reset();
        Weak weak = weak_from_this();
        presentWhenVisible([weak, message] {
            if (auto self = weak.lock()) self->showAlertThenCancel("Couldn't Create Passkey", message, Code::failed);
        });
    }
}

// There is one slot for a presentation that has to wait, so a second one parked before the window
// appears replaces the first.
void CredentialProviderCoordinator::presentWhenVisible(std::function<void()> presentation) {
    auto presenter = presenter_.lock();
    if (presenter && presenter->hasAppeared()) return presentation();
    pendingPresentation_ = std::move(presentation);
}

void CredentialProviderCoordinator::presentNoEnabledDatabases() {
    auto presenter = presenter_.lock();
    if (!presenter) return;
    Weak weak = weak_from_this();
    presenter->showNoEnabledDatabases([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (auto presenter = self->presenter_.lock()) presenter->removeHostedContent();
        self->cancelRequest(Code::userCanceled);
    });
}

// The request stays open while the alert is up and is answered with the given code when it is
// dismissed. The alert has a single button, so the index is ignored.
void CredentialProviderCoordinator::showAlertThenCancel(std::string title, std::string message, AutoFillCancelCode code) {
    auto presenter = presenter_.lock();
    if (!presenter) return;
    Weak weak = weak_from_this();
    presenter->presentAlert({std::move(title), std::move(message), {"OK"}}, [weak, code](std::size_t) {
        if (auto self = weak.lock()) self->cancelRequest(code);
    });
}

void CredentialProviderCoordinator::finishRequest(
    const std::function<void(CredentialProviderRequestCompleting&)>& answer, bool isCancel) {
    // The first answer wins. The flag is set before the presenter is touched, so a
    // viewDidDisappear caused by taking the window down does not cancel on top of the answer.
    if (didFinishRequest_) return;
    didFinishRequest_ = true;
    ++requestGeneration_;
    isUnlockInProgress_ = false;
    // Runs before the answer is sent, so the answer callback must own the values it passes on; a
    // reference into the parsed entries would no longer hold. The state is also dropped when the
    // presenter is gone and nobody can be answered.
    clearRequestState();
    auto presenter = presenter_.lock();
    if (!presenter) return;
    presenter->markRequestFinished();
    if (isCancel) presenter->removeHostedContent();
    answer(presenter->completer());
}

void CredentialProviderCoordinator::cancelRequest(AutoFillCancelCode code) {
    finishRequest([code](CredentialProviderRequestCompleting& completer) { completer.cancelRequest(code); }, true);
}

void CredentialProviderCoordinator::clearRequestState() {
    parsedEntries_.clear();
    parsedRootGroup_.reset();
    parsedMeta_.reset();
    parsedFormatVersion_.reset();
    sessionKey_.reset();
    compositeKey_.reset();
    openTimeSHA512_.reset();
    activeDatabaseReference_.reset();
    targetRecordIdentifier_.reset();
    pendingReadOnlyCancellationMessage_.reset();
    pendingPasskeyRequest_.reset();
    pendingPasskeyRequestParameters_.reset();
    pendingSwitchPreviousDatabaseReference_.reset();
    pendingSwitchSearchText_.reset();
    pendingPresentation_ = nullptr;
    pendingPasskeyRegistrationRequest_.reset();
    pendingPasskeyRegistrationFailureMessage_.reset();
    hasPendingOTCRequest_ = false;
    hasPendingOTCListRequest_ = false;
    pendingNoEnabledDatabasesPresentation_ = false;
}

// An unlock may end after a newer request has begun. If generation 4 finishes while 5 is current,
// the flag belongs to 5 and is left alone.
void CredentialProviderCoordinator::finishUnlockTask(std::uint64_t generation) {
    if (requestGeneration_ == generation) isUnlockInProgress_ = false;
}

// ---- Entry points of more than one kind

void CredentialProviderCoordinator::prepareInterfaceToProvideCredential(const AutoFillCredentialRequest& request) {
    using Type = AutoFillCredentialRequest::Type;
    if (request.type == Type::passkey) {
        beginRequest();
        targetRecordIdentifier_ = request.identity.recordIdentifier;
        pendingPasskeyRequest_ = request;
        // The relying party is kept for the title, since a passkey request does not fill the
        // service identifiers that hostText reads.
        pendingTitleRelyingParty_ = request.identity.serviceIdentifier.identifier;
        pendingPasskeyRequestParameters_.reset();
        pendingPasskeyRegistrationRequest_.reset();
        pendingPasskeyRegistrationFailureMessage_.reset();
        pendingNoEnabledDatabasesPresentation_ = false;
        // Must be set before start, because the posted task looks at this flag to decide what to
        // do. If the window has not appeared yet, the flag waits for it.
        pendingUnlock_ = true;
        return start();
    }
    // The second test matters when a one-time code request carries an identity of the password
    // kind: it must go on to the branch below and not be filled as a password.
    if (request.identity.kind == CredentialIdentity::Kind::password && request.type != Type::oneTimeCode)
        return prepareInterfaceToProvideCredential(request.identity);
    if (request.type == Type::oneTimeCode) {
        beginRequest();
        serviceIdentifiers_ = {request.identity.serviceIdentifier};
        targetRecordIdentifier_ = request.identity.recordIdentifier;
        pendingPasskeyRegistrationRequest_.reset();
        pendingPasskeyRegistrationFailureMessage_.reset();
        hasPendingOTCRequest_ = true;
        hasPendingOTCListRequest_ = false;
        pendingNoEnabledDatabasesPresentation_ = false;
        pendingUnlock_ = true;
        return start();
    }
    // Even a request that is refused at once has to begin first. The finished flag of an earlier
    // request would otherwise make cancelRequest return without answering.
    beginRequest();
    cancelRequest(Code::failed);
}

void CredentialProviderCoordinator::prepareInterfaceForExtensionConfiguration() {
    beginRequest();
    cancelRequest(Code::failed);
}

// ---- Fills without the window

void CredentialProviderCoordinator::provideCredentialWithoutUserInteraction(const AutoFillCredentialRequest& request) {
    using Type = AutoFillCredentialRequest::Type;
    beginRequest();
    if (request.type == Type::passkey || request.type == Type::oneTimeCode) {
        targetRecordIdentifier_ = request.identity.recordIdentifier;
        return quickFill();
    }
    if (request.identity.kind == CredentialIdentity::Kind::password)
        return providePasswordWithoutUserInteraction(request.identity);
    cancelRequest(Code::failed);
}

// Begins a request of its own because it can be called directly. Reached through the general entry
// point, the generation rises twice, for example from 4 to 6.
void CredentialProviderCoordinator::providePasswordWithoutUserInteraction(const CredentialIdentity& identity) {
    beginRequest();
    serviceIdentifiers_ = {identity.serviceIdentifier};
    targetRecordIdentifier_ = identity.recordIdentifier;
    quickFill();
}

// A fill without the window needs a key stored for a biometric unlock; this machine has no
// biometry, so the check answers "user interaction required" and the caller asks again with
// the window.
void CredentialProviderCoordinator::quickFill() {
    if (!SettingsService::quickAutoFillEnabled()) return cancelRequest(Code::userInteractionRequired);
    auto database = quickFillDatabase(targetRecordIdentifier_);
    if (!database) return cancelRequest(Code::userInteractionRequired);
    // The hook itself is tested first, since calling an empty std::function throws. An environment
    // without it is treated like one with no stored key.
    if (!environment_.hasStoredCompositeKey || !environment_.hasStoredCompositeKey(*database))
        return cancelRequest(Code::userInteractionRequired);
    // A stored key is only ever written where biometry exists, and there is no biometric
    // prompt to read it with here.
    cancelRequest(Code::userInteractionRequired);
}

// ---- Lookups

KPEntryConstPtr CredentialProviderCoordinator::entryForRecordIdentifier(
    const std::optional<std::string>& recordIdentifier, std::span<const KPEntryConstPtr> entries) {
    // Current and legacy identifiers both carry an entry id, and that id is all that is compared.
    // The database id of a current identifier is ignored here, so the caller must pass the entries
    // of the right database. A missing or unreadable identifier gives null, and null entries in
    // the list are skipped.
    if (!recordIdentifier) return nullptr;
    auto parsed = CredentialRecordIdentifier::parse(*recordIdentifier);
    std::optional<Uuid> entryID;
    if (auto* current = std::get_if<CredentialRecordIdentifier>(&parsed)) entryID = current->entryID;
    if (auto* legacy = std::get_if<CredentialRecordIdentifier::Legacy>(&parsed)) entryID = legacy->entryID;
    if (!entryID) return nullptr;
    for (const auto& entry : entries)
        if (entry && entry->id == *entryID) return entry;
    return nullptr;
}

// Call this while the database is still open. After clearRequestState the entry list is empty and
// would make an existing entry look gone: a current identifier is then stopped by the missing
// database reference, but a legacy one would reach the full clear. The removals are queued, so the
// identity may still be in the store on return.
void CredentialProviderCoordinator::removeStaleIdentity(const std::optional<std::string>& recordIdentifier) {
    if (!recordIdentifier) return;
    if (entryForRecordIdentifier(recordIdentifier, parsedEntries_)) return;
    auto parsed = CredentialRecordIdentifier::parse(*recordIdentifier);
    if (auto* current = std::get_if<CredentialRecordIdentifier>(&parsed)) {
        // Only the open database can tell that one of its records is gone.
        if (!activeDatabaseReference_ || activeDatabaseReference_->id != current->databaseID) return;
        return U::scheduleRemoveRecord(*recordIdentifier);
    }
    // Reached by legacy and unreadable identifiers, which are not in the form the targeted removal
    // above is used for. This clears the identities of the other databases too, until they are
    // refreshed.
    U::scheduleClearAll();
}

// ---- The sheet after the unlock

std::string CredentialProviderCoordinator::hostText() const {
    if (serviceIdentifiers_.empty()) return {};
    return M::hostForServiceIdentifier(serviceIdentifiers_.front()).value_or("");
}

// A non-empty relying party wins. Otherwise the title uses the host of the first service
// identifier, which is an empty string when there is none or it yields no host.
std::string CredentialProviderCoordinator::titleHost() const {
    if (pendingTitleRelyingParty_ && !pendingTitleRelyingParty_->empty()) return *pendingTitleRelyingParty_;
    return hostText();
}

// Builds the sheet once and shows it, or parks it until the window appears. Selecting an entry or
// switching database removes the sheet before the action runs; adding a URL is passed through
// unwrapped, so the sheet is not removed here first.
void CredentialProviderCoordinator::presentSheet(std::vector<KPEntryConstPtr> entries,
                                                 std::vector<KPEntryConstPtr> searchEntries,
                                                 std::vector<KPEntryConstPtr> possibleEntries,
                                                 std::string fallbackSearchText,
                                                 bool includeSwitcher, std::function<void(const KPEntry&)> onSelect,
                                                 std::function<void(const KPEntry&)> onSelectPossible,
                                                 std::function<void(const KPEntry&)> onAddURLToPossible) {
    // Text carried over from a database switch beats the fallback, even when it is empty, and is
    // used once. If "bank" was typed before the switch, the next sheet opens with "bank" and the
    // one after it with its own fallback.
    std::string initial = pendingSwitchSearchText_ ? *pendingSwitchSearchText_ : std::move(fallbackSearchText);
    pendingSwitchSearchText_.reset();
    Weak weak = weak_from_this();
    auto prepared = std::make_shared<AutoFillSearchSheet>();
    prepared->entries = std::move(entries);
    prepared->searchEntries = std::move(searchEntries);
    prepared->possibleEntries = std::move(possibleEntries);
    prepared->initialSearchText = std::move(initial);
    prepared->hostText = hostText();
    if (includeSwitcher) {
        if (auto context = databaseSwitcherContext()) {
            auto onSwitch = context->onSwitch;
            context->onSwitch = [weak, onSwitch](const DatabaseReference& chosen, const std::string& typed) {
                // The locals are copied before the sheet is removed, because the sheet owns this
                // closure and may own the arguments. After the removal nothing captured may be
                // read, which is why the call goes through the copies.
                auto run = onSwitch;
                DatabaseReference reference = chosen;
                std::string text = typed;
                if (auto self = weak.lock())
                    if (auto presenter = self->presenter_.lock()) presenter->removeHostedContent();
                run(reference, text);
            };
            prepared->databaseSwitcher = std::move(context);
        }
    }
    auto wrap = [weak](std::function<void(const KPEntry&)> action) -> std::function<void(const KPEntry&)> {
        // An absent action stays absent. Wrapping it would give the sheet a callback that looks
        // usable but throws when called.
        if (!action) return nullptr;
        return [weak, action](const KPEntry& chosen) {
            // Removing the sheet destroys this action and the entry it was handed.
            auto run = action;
            KPEntry entry = chosen;
            if (auto self = weak.lock())
                if (auto presenter = self->presenter_.lock()) presenter->removeHostedContent();
            // Runs even if the coordinator or the presenter is gone, so the action has to check
            // for itself whatever it captured weakly.
            run(entry);
        };
    };
    prepared->onSelect = wrap(std::move(onSelect));
    prepared->onSelectPossible = wrap(std::move(onSelectPossible));
    prepared->onAddURLToPossible = std::move(onAddURLToPossible);
    // The local shared pointer keeps the coordinator alive through the cancel, even if removing
    // the sheet destroys this closure and its captures.
    prepared->onCancel = [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (auto presenter = self->presenter_.lock()) presenter->removeHostedContent();
        self->cancelRequest(Code::userCanceled);
    };
    // The sheet sits behind a shared pointer because std::function needs a copyable callable and
    // this one may be parked. The closure holds the coordinator weakly, as the coordinator may be
    // the one storing it.
    presentWhenVisible([weak, prepared] {
        auto self = weak.lock();
        if (!self) return;
        // Shown once: the sheet moves on to the window, its lists are not copied again.
        if (auto presenter = self->presenter_.lock()) presenter->showSearchSheet(std::move(*prepared));
    });
}

// ---- Saves

void CredentialProviderCoordinator::saveStarted() {
    // Saves may overlap, so the environment hears about the first start and the last end alone.
    // Counts of 1, 2, 1, 0 give one "true" at the first 1 and one "false" at 0.
    ++savesRunning_;
    if (savesRunning_ == 1) environment_.saveRunning(true);
}

// Must be paired with an earlier saveStarted. An extra call takes the count below zero, and the
// next start would then not be reported.
void CredentialProviderCoordinator::saveEnded() {
    --savesRunning_;
    if (savesRunning_ == 0) environment_.saveRunning(false);
}
}  // namespace tessaly
