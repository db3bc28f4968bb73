/*
 * Registers a new passkey and stores it in the user's database before the caller receives it. The
 * entry point turns the request into one pending state, and after the unlock
 * handlePendingPasskeyRegistration either refuses it or shows the creator sheet. The sheet's save
 * runs registerPasskey, which takes a snapshot on the main queue, creates the key and writes the
 * file on a worker, then returns to the main queue to adopt the saved tree and answer. A conflict
 * or an error leaves the request unanswered and is reported to the sheet instead.
 */
#include "Tessaly/autofill/CredentialProviderCoordinator.hpp"

// Passkey registration: the database it goes into, the creator sheet, and the save of the
// new passkey into a new or an existing entry.

#include <algorithm>

#include "Tessaly/autofill/CredentialProviderCoordinatorShared.hpp"
#include "Tessaly/model/PasskeyCredential.hpp"
#include "Tessaly/model/SecureRandom.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"

namespace tessaly {

using namespace credential_provider_detail;

namespace {

const char* const readOnlyMessage = "This database is read-only. Open Calvento to enable editing.";
const char* const legacyFormatMessage =
    "Legacy KDBX 3.1 databases can be opened, but Calvento only allows them in read-only mode.";
const char* const unsupportedPasskeyMessage = "This passkey request isn't supported.";

}  // namespace

// ---- Entry point

void CredentialProviderCoordinator::prepareInterfaceForPasskeyRegistration(const AutoFillCredentialRequest& request) {
    beginRequest();
    const auto& identity = request.identity;
    if (request.type != AutoFillCredentialRequest::Type::passkey || identity.kind != CredentialIdentity::Kind::passkey ||
        identity.user.empty() || identity.userHandle.empty())
        return cancelRequest(Code::failed);
    serviceIdentifiers_ = {identity.serviceIdentifier};
    pendingTitleRelyingParty_ = identity.serviceIdentifier.identifier;
    // Must come before the branches below, since it clears the very pending fields they set.
    forgetPendingWork();
    pendingUnlock_ = false;
    const auto& algorithms = request.supportedAlgorithms;
    // Only ES256 keys are created here, so the request must offer -7. A list of {-257, -7} passes,
    // while {-257, -8} gets the unsupported message before any database is looked up.
    if (std::find(algorithms.begin(), algorithms.end(), -7) == algorithms.end()) {
        pendingPasskeyRegistrationFailureMessage_ = unsupportedPasskeyMessage;
    } else if (auto candidate = DatabaseListStore::autoFillCandidate(); !candidate) {
        pendingNoEnabledDatabasesPresentation_ = true;
    } else if (candidate->isReadOnly) {
        pendingReadOnlyCancellationMessage_ = readOnlyMessage;
    } else {
        // Only this branch asks for an unlock: the others already know that nothing can be saved,
        // so they leave a message or a flag for start() to act on.
        pendingPasskeyRegistrationRequest_ = request;
        activeDatabaseReference_ = *candidate;
        pendingUnlock_ = true;
    }
    start();
}

// Returns false only when no registration was waiting. True means the request was dealt with here,
// by a sheet, an alert or a cancel code, so the caller has nothing more to present for it.
bool CredentialProviderCoordinator::handlePendingPasskeyRegistration() {
    if (!pendingPasskeyRegistrationRequest_) return false;
    auto request = std::move(*pendingPasskeyRegistrationRequest_);
    // Moving the value out leaves the optional engaged, so the reset is what keeps a second call
    // from handling the same request again.
    pendingPasskeyRegistrationRequest_.reset();
    // The file's format is known only after the parse, which is why this read-only case is tested
    // here and not at the entry point with the database's own read-only flag.
    if (parsedFormatVersion_ && parsedFormatVersion_->kind() == KDBXParser::FileVersion::Kind::kdbx3_1) {
        Weak weak = weak_from_this();
        presentWhenVisible([weak] {
            if (auto self = weak.lock()) self->showAlertThenCancel("Read-only Database", legacyFormatMessage, Code::userCanceled);
        });
        return true;
    }
    if (request.identity.kind != CredentialIdentity::Kind::passkey) {
        cancelRequest(Code::failed);
        return true;
    }
    if (registrationMatchesExcludedCredential(request)) {
        cancelRequest(Code::matchedExcludedCredential);
        return true;
    }
    Weak weak = weak_from_this();
    presentWhenVisible([weak, request] {
        if (auto self = weak.lock())
            self->presentPasskeyCreator(request.identity.serviceIdentifier.identifier, request.identity.user,
                                        request.identity.userHandle, request.clientDataHash);
    });
    return true;
}

bool CredentialProviderCoordinator::registrationMatchesExcludedCredential(const AutoFillCredentialRequest& request) const {
    // An empty exclusion list excludes nothing. It has to return here because the list is passed
    // on as allowed credentials, where WebAuthn convention reads empty as "no restriction".
    if (request.excludedCredentials.empty()) return false;
    AutoFillPasskeyRequestParameters parameters;
    parameters.relyingPartyIdentifier = request.identity.serviceIdentifier.identifier;
    parameters.allowedCredentials = request.excludedCredentials;
    // Expired entries are included: their passkey still exists in the database, so registering a
    // second one would break the exclusion.
    return !passkeyEntries(parameters, true).empty();
}

// ---- The creator sheet

std::optional<Uuid> CredentialProviderPasskeyCreatorContext::initialTarget() const {
    // The order of existingEntries decides between several matches; the first one wins. With user
    // name "Ana", an entry for "ANA" is preselected and one for "ana2" is not.
    for (const auto& entry : existingEntries)
        if (unicode::lowercased(entry.username) == unicode::lowercased(userName)) return entry.id;
    return std::nullopt;
}

std::vector<CredentialProviderPasskeyCreatorContext::ExistingEntry>
CredentialProviderCoordinator::passkeyCreatorExistingEntries(std::span<const KPEntryConstPtr> entries,
                                                             const std::string& relyingParty,
                                                             const std::string& userName, Date now) {
    std::vector<CredentialServiceIdentifier> ids{{relyingParty, CredentialServiceIdentifier::Type::domain}};
    std::vector<KPEntryConstPtr> matched = M::matchingEntries(entries, ids, false, now);
    // Entries that already hold a passkey are left out because the save overwrites the passkey
    // fields by name, which would lose the old key.
    std::erase_if(matched, [&](const KPEntryConstPtr& entry) { return holdsPasskey(*entry) || entry->isExpired(now); });
    const std::string wanted = unicode::lowercased(userName);
    auto isUser = [&](const KPEntry& entry) { return unicode::lowercased(entry.username) == wanted; };
    // Entries of the same user come first, then titles decide. For user "ana", the entries
    // Zoo/Ana, Alpha/bob and Beta/ANA are listed as Beta, Zoo, Alpha.
    std::stable_sort(matched.begin(), matched.end(), [&](const KPEntryConstPtr& a, const KPEntryConstPtr& b) {
        bool aUser = isUser(*a), bUser = isUser(*b);
        if (aUser != bUser) return aUser;
        return unicode::localizedStandardCompare(a->title, b->title) < 0;
    });
    std::vector<CredentialProviderPasskeyCreatorContext::ExistingEntry> out;
    for (const auto& entry : matched) out.push_back({entry->id, entry->title, entry->username});
    return out;
}

void CredentialProviderCoordinator::collectCreatorGroups(const KPGroup& group, const std::optional<std::string>& parentPath,
                                                         bool inheritedSearching, const KPGroup& root,
                                                         std::vector<CredentialProviderPasskeyCreatorContext::Group>& out) {
    // Returning before the recursion drops the recycle bin together with all its subgroups, so a
    // passkey is not filed among deleted entries.
    if (root.recycleBinUUID && *root.recycleBinUUID == group.id) return;
    // A group without its own setting takes its parent's. A disabled group is left out, yet its
    // children are still visited, and one that is enabled itself is listed.
    bool searching = inheritedSearching;
    if (group.searchingEnabled == KPInheritableBool::enabled) searching = true;
    if (group.searchingEnabled == KPInheritableBool::disabled) searching = false;
    // The path grows through unlisted groups too: "Keys" inside a disabled "Work" appears as "Work
    // › Keys".
    std::string path = parentPath ? *parentPath + " \u203A " + group.name : group.name;
    if (searching) out.push_back({group.id, path});
    for (const auto& child : group.groups)
        if (child) collectCreatorGroups(*child, path, searching, root, out);
}

void CredentialProviderCoordinator::presentPasskeyCreator(const std::string& relyingParty, const std::string& userName,
                                                          const Bytes& userHandle, const Bytes& clientDataHash) {
    if (!parsedRootGroup_) return cancelRequest(Code::failed);
    auto presenter = presenter_.lock();
    if (!presenter) return;
    CredentialProviderPasskeyCreatorSheet sheet;
    auto& context = sheet.context;
    // The walk starts at the root's children, so paths do not begin with the root's name. The root
    // serves only as the default destination when no group qualifies.
    for (const auto& group : parsedRootGroup_->groups)
        if (group) collectCreatorGroups(*group, std::nullopt, true, *parsedRootGroup_, context.groups);
    context.relyingPartyIdentifier = relyingParty;
    context.userName = userName;
    context.databaseName = activeDatabaseReference_ ? activeDatabaseReference_->filename : "";
    context.initialTitle = relyingParty;
    context.defaultGroupID = context.groups.empty() ? parsedRootGroup_->id : context.groups.front().id;
    context.existingEntries = passkeyCreatorExistingEntries(parsedEntries_, relyingParty, userName, environment_.now());
    Weak weak = weak_from_this();
    // The request's values are copied into the closure because the sheet outlives this call. The
    // weak pointer keeps the sheet from holding the coordinator alive.
    sheet.onSave = [weak, relyingParty, userName, userHandle, clientDataHash](
                       const CredentialProviderPasskeyDestination& destination,
                       std::function<void(CredentialProviderEntrySaveOutcome)> done) {
        auto self = weak.lock();
        // The sheet waits for an outcome, so done is called even when the coordinator is gone.
        if (!self) return done({CredentialProviderEntrySaveOutcome::Kind::showError, "The request is no longer available."});
        self->registerPasskey(destination, relyingParty, userName, userHandle, clientDataHash, std::move(done));
    };
    sheet.onCancel = [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (auto presenter = self->presenter_.lock()) presenter->removeHostedContent();
        self->cancelRequest(Code::userCanceled);
    };
    presenter->showPasskeyCreator(std::move(sheet));
}

// ---- The save

std::map<std::string, std::string> passkeyCustomFields(ByteView credentialID, std::string_view privateKeyPEM,
                                                       const std::string& relyingParty, const std::string& userName,
                                                       ByteView userHandle) {
    // Entry fields hold text, so the two binary values are stored as unpadded-alphabet base64url
    // strings, while the key is already text in PEM form.
    return {
        {std::string(PasskeyCredential::credentialIDField), U::encodeBase64URL(credentialID)},
        {std::string(PasskeyCredential::privateKeyField), std::string(privateKeyPEM)},
        {std::string(PasskeyCredential::relyingPartyField), relyingParty},
        {std::string(PasskeyCredential::usernameField), userName},
        {std::string(PasskeyCredential::userHandleField), U::encodeBase64URL(userHandle)},
    };
}

EntryDraftPayload payloadAddingPasskey(const KPEntry& entry, const std::map<std::string, std::string>& passkeyFields,
                                       const SymmetricKey& sessionKey) {
    // Starts from the entry's present content so that its other fields survive the update; a field
    // with the same name as a passkey field is replaced.
    EntryDraftPayload payload = basePayload(entry, sessionKey);
    for (const auto& [name, value] : passkeyFields) payload.customFields[name] = SecureString(value);
    for (const auto& name : PasskeyCredential::protectedFieldNames()) payload.protectedCustomFieldKeys.insert(name);
    return payload;
}

// Call on the main queue. The early refusals call done directly; otherwise it is called from the
// main queue after the worker has finished, whether or not the save succeeded.
void CredentialProviderCoordinator::registerPasskey(const CredentialProviderPasskeyDestination& destination,
                                                    std::string relyingParty, std::string userName, Bytes userHandle,
                                                    Bytes clientDataHash,
                                                    std::function<void(CredentialProviderEntrySaveOutcome)> done) {
    using Kind = CredentialProviderEntrySaveOutcome::Kind;
    // A second save would start from the same tree and hash as the first, since both are replaced
    // only when the first one reports back.
    if (savesRunning_ > 0) return done({Kind::showError, "A save is already running."});
    if (!activeDatabaseReference_ || !parsedRootGroup_ || !parsedMeta_ || !sessionKey_ || !compositeKey_ ||
        !openTimeSHA512_)
        return done({Kind::showError, "The database is not ready to save."});
    struct Captured {
        CredentialProviderPasskeyDestination destination;
        std::string relyingParty, userName;
        Bytes userHandle, clientDataHash;
        DatabaseReference reference;
        KPGroupPtr root;
        KPMeta meta;
        SymmetricKey sessionKey, compositeKey;
        Bytes openTimeSHA512;
    };
    // The worker uses this snapshot and never reads the coordinator's members, which may change or
    // be cleared on the main queue meanwhile. The tree is held through its pointer, so it stays
    // alive for the whole save.
    auto captured = std::make_shared<Captured>(Captured{destination, std::move(relyingParty), std::move(userName),
                                                        std::move(userHandle), std::move(clientDataHash),
                                                        *activeDatabaseReference_, parsedRootGroup_, *parsedMeta_,
                                                        *sessionKey_, *compositeKey_, *openTimeSHA512_});
    saveStarted();
    Weak weak = weak_from_this();
    MainQueue* mainQueue = environment_.mainQueue;
    auto saveEnvironment = environment_.saveEnvironment;
    environment_.workers->submit([weak, mainQueue, captured, saveEnvironment, done = std::move(done)]() mutable {
        // Starts as an error so that a result that is neither a conflict nor saved is not reported
        // as completed.
        CredentialProviderEntrySaveOutcome outcome{Kind::showError, ""};
        std::optional<AutoFillPasskeyRegistrationCredential> credential;
        KPGroupPtr savedRoot;
        Bytes newSHA512;
        try {
            // Each attempt creates a fresh credential ID and key pair. The private key goes into
            // the entry's fields; the answer to the request carries only the ID and the
            // attestation.
            Bytes credentialID = SecureRandom::bytes<Bytes>(32);
            auto key = crypto::P256PrivateKey::generateCompactRepresentable();
            SecureString pem = key.pkcs8PEM();
            Bytes attestation = PasskeyCredential::attestationObject(captured->relyingParty, credentialID, key);
            auto fields = passkeyCustomFields(credentialID, pem, captured->relyingParty, captured->userName,
                                              captured->userHandle);
            std::optional<EntryEdit> edit;
            if (auto* existing = std::get_if<CredentialProviderPasskeyDestination::ExistingEntry>(&captured->destination.value)) {
                std::optional<KPEntry> found;
                captured->root->forEachEntry([&](const KPEntry& entry) {
                    // The visit continues after a hit, so the test on found keeps the first match.
                    if (!found && entry.id == existing->entryID) found = entry;
                });
                if (!found) throw AutoFillRequestError("That entry is no longer in the database.");
                edit = EntryEdit::updateEntry(found->id, payloadAddingPasskey(*found, fields, captured->sessionKey));
            } else {
                const auto& newEntry = std::get<CredentialProviderPasskeyDestination::NewEntry>(captured->destination.value);
                EntryDraftPayload payload;
                std::string title(unicode::trimmed(newEntry.title));
                payload.title = title.empty() ? captured->relyingParty : title;
                payload.username = captured->userName;
                payload.url = "https://" + captured->relyingParty;
                for (const auto& [name, value] : fields) payload.customFields[name] = SecureString(value);
                for (const auto& name : PasskeyCredential::protectedFieldNames()) payload.protectedCustomFieldKeys.insert(name);
                edit = EntryEdit::createEntry(newEntry.groupID, std::move(payload));
            }
            DatabaseDraft draft = draftApplying(*captured->root, captured->meta, captured->sessionKey, *edit);
            auto result = AutoFillSaveCoordinator::save(draft, captured->reference, captured->compositeKey,
                                                        captured->openTimeSHA512, saveEnvironment());
            if (result.isConflict()) {
                outcome = {Kind::showWarningAndCancel, "Database changed \u2014 open Calvento to save"};
            } else if (auto* saved = result.ifSaved()) {
                savedRoot = saved->savedRootGroup;
                newSHA512 = saved->newSHA512;
                // Set only once the file is saved, and its presence is what lets the main queue
                // answer the request. Setting it earlier could register a key with the site that
                // no database holds.
                credential = AutoFillPasskeyRegistrationCredential{captured->relyingParty, captured->clientDataHash,
                                                                   credentialID, std::move(attestation)};
                outcome = {Kind::completed, ""};
            }
        } catch (const std::exception& error) {
            // Turning the exception into an outcome lets the post below still run; without it the
            // save would stay counted as running and done would not be called.
            outcome = {Kind::showError, error.what()};
        }
        mainQueue->post([weak, outcome, credential, savedRoot, newSHA512, done = std::move(done)] {
            auto self = weak.lock();
            // The count drops before done runs, so the sheet can start another attempt from inside
            // its callback.
            if (self) self->saveEnded();
            if (self && credential) {
                // The new tree and hash are adopted even when the request was finished meanwhile,
                // because the file on disk has changed and a later save must start from it.
                self->parsedRootGroup_ = savedRoot;
                self->openTimeSHA512_ = newSHA512;
                // If the request was cancelled while the worker was saving, the passkey stays in
                // the database but no credential is sent.
                if (!self->didFinishRequest_)
                    self->finishRequest([&](CredentialProviderRequestCompleting& completer) {
                        completer.completeRegistrationRequest(*credential);
                    }, false);
            }
            done(outcome);
        });
    });
}
}  // namespace tessaly
