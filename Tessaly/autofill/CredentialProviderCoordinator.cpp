#include "Tessaly/autofill/CredentialProviderCoordinator.hpp"

#include <algorithm>
#include <unordered_set>

#include "Tessaly/autofill/CredentialIdentityUpdater.hpp"
#include "Tessaly/editing/DatabaseDraft.hpp"
#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/kdbx/KDBXDatabaseReader.hpp"
#include "Tessaly/kdbx/KDBXFileSummary.hpp"
#include "Tessaly/model/BiometricService.hpp"
#include "Tessaly/model/FieldReferenceResolver.hpp"
#include "Tessaly/model/KeychainService.hpp"
#include "Tessaly/model/PasskeyCredential.hpp"
#include "Tessaly/model/SecureRandom.hpp"
#include "Tessaly/model/SettingsService.hpp"
#include "Tessaly/model/TOTPAlgorithm.hpp"
#include "Tessaly/model/TOTPGenerator.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/URLComponents.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/storage/Bookmark.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileLock.hpp"

namespace tessaly {

namespace {

namespace M = ServiceIdentifierMatcher;
namespace U = CredentialIdentityUpdater;
using Code = AutoFillCancelCode;

const char* const readOnlyMessage = "This database is read-only. Open Calvento to enable editing.";
const char* const legacyFormatMessage =
    "Legacy KDBX 3.1 databases can be opened, but Calvento only allows them in read-only mode.";
const char* const unsupportedPasskeyMessage = "This passkey request isn't supported.";

class AutoFillRequestError : public Error {
public:
    using Error::Error;
};

bool holdsPasskey(const KPEntry& entry) {
    return PasskeyCredential::fromEntry(entry.customFields, entry.passkeyPrivateKey).has_value();
}

// The searchable entries a request can answer with, shared with the tree: the process keeps
// the tree for the request anyway, and a copy of each entry beside it doubled the peak.
std::vector<KPEntryConstPtr> eligibleEntries(const KPGroupPtr& root) {
    std::vector<KPEntryConstPtr> out;
    if (!root) return out;
    root->forEachSearchableSharedEntry(root->recycleBinUUID, true, [&](const KPEntryConstPtr& shared) {
        const KPEntry& entry = *shared;
        if (entry.password.hasValue() || holdsPasskey(entry) || entry.totpConfig) out.push_back(shared);
    });
    return out;
}

// The normalised host of a URL text for the comparisons of "add URL": trimmed,
// lower-cased, trailing dots and one leading "www." removed.
std::optional<std::string> comparableHost(const std::string& text) {
    auto url = URLComponents::parse(text);
    if (!url || !url->host || url->host->empty()) url = URLComponents::parse("https://" + text);
    if (!url || !url->host || url->host->empty()) return std::nullopt;
    return M::normalizedHost(*url->host);
}

}  // namespace

// ---- Payloads

std::map<std::string, std::string> passkeyCustomFields(ByteView credentialID, std::string_view privateKeyPEM,
                                                       const std::string& relyingParty, const std::string& userName,
                                                       ByteView userHandle) {
    return {
        {std::string(PasskeyCredential::credentialIDField), U::encodeBase64URL(credentialID)},
        {std::string(PasskeyCredential::privateKeyField), std::string(privateKeyPEM)},
        {std::string(PasskeyCredential::relyingPartyField), relyingParty},
        {std::string(PasskeyCredential::usernameField), userName},
        {std::string(PasskeyCredential::userHandleField), U::encodeBase64URL(userHandle)},
    };
}

namespace {
EntryDraftPayload basePayload(const KPEntry& entry, const SymmetricKey& sessionKey) {
    EntryDraftPayload payload = EntryDraftPayload::fromEntry(entry, sessionKey);
    payload.protectedCustomFieldKeys = {};
    payload.autoType.reset();
    payload.lastModificationTime.reset();
    if (payload.totpConfig) payload.totpConfig->otpauthURI.reset();
    return payload;
}
}  // namespace

std::optional<EntryDraftPayload> payloadAddingURL(const KPEntry& entry, const std::string& urlText,
                                                  const SymmetricKey& sessionKey) {
    if (auto requested = M::hostFromURLString(urlText)) {
        std::vector<std::string> urls{entry.url};
        for (auto& url : entry.additionalURLs()) urls.push_back(std::move(url));
        for (const auto& url : urls) {
            auto host = comparableHost(url);
            if (host && *host == *requested) return std::nullopt;
        }
    }
    EntryDraftPayload payload = basePayload(entry, sessionKey);
    for (int index = 1;; ++index) {
        std::string name = "KP2A_URL_" + std::to_string(index);
        if (entry.hasCustomField(name)) continue;
        payload.customFields[name] = SecureString(urlText);
        break;
    }
    return payload;
}

EntryDraftPayload payloadAddingPasskey(const KPEntry& entry, const std::map<std::string, std::string>& passkeyFields,
                                       const SymmetricKey& sessionKey) {
    EntryDraftPayload payload = basePayload(entry, sessionKey);
    for (const auto& [name, value] : passkeyFields) payload.customFields[name] = SecureString(value);
    for (const auto& name : PasskeyCredential::protectedFieldNames()) payload.protectedCustomFieldKeys.insert(name);
    return payload;
}

std::optional<Uuid> CredentialProviderPasskeyCreatorContext::initialTarget() const {
    for (const auto& entry : existingEntries)
        if (unicode::lowercased(entry.username) == unicode::lowercased(userName)) return entry.id;
    return std::nullopt;
}

// ---- Environment

CredentialProviderCoordinator::Environment CredentialProviderCoordinator::Environment::live(MainQueue& mainQueue,
                                                                                           WorkerPool& workers) {
    Environment env;
    env.mainQueue = &mainQueue;
    env.workers = &workers;
    env.readDatabaseBytes = [](const DatabaseReference& reference) -> Bytes {
        if (auto cached = DatabaseListStore::cachedDatabaseURL(reference)) {
            std::error_code ec;
            if (std::filesystem::exists(*cached, ec)) return CoordinatedFileReader::read(*cached);
        }
        auto url = DatabaseListStore::resolvedLocalURL(reference);
        if (!url) throw AutoFillRequestError("The database file could not be found.");
        return CoordinatedFileReader::read(*url);
    };
    env.readKeyFileBytes = [](const DatabaseReference& reference) -> std::optional<Bytes> {
        if (!reference.keyFileBookmarkData) return std::nullopt;
        auto url = DatabaseListStore::resolveBookmark(reference.keyFileBookmarkData, [&](const Bytes& renewed) {
            DatabaseListStore::setKeyFileBookmark(renewed, reference);
        });
        if (!url) return std::nullopt;
        return CoordinatedFileReader::read(*url);
    };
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
    return std::make_shared<CredentialProviderCoordinator>(std::move(presenter), std::move(environment));
}

CredentialProviderCoordinator::CredentialProviderCoordinator(std::weak_ptr<CredentialProviderPresenting> presenter,
                                                             Environment environment)
    : presenter_(std::move(presenter)), environment_(std::move(environment)) {}

// ---- Lifecycle

void CredentialProviderCoordinator::beginRequest() {
    ++requestGeneration_;
    isUnlockInProgress_ = false;
    didFinishRequest_ = false;
    pendingPresentation_ = nullptr;
}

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

void CredentialProviderCoordinator::viewDidAppear() {
    Weak weak = weak_from_this();
    environment_.mainQueue->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        auto presenter = self->presenter_.lock();
        if (presenter && presenter->hasAppeared()) self->resumePendingWork();
    });
}

void CredentialProviderCoordinator::viewDidDisappear() {
    if (!didFinishRequest_) cancelRequest(Code::userCanceled);
}

void CredentialProviderCoordinator::resumePendingWork() {
    if (didFinishRequest_) return;
    if (pendingPresentation_) {
        auto presentation = std::move(pendingPresentation_);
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
    if (didFinishRequest_) return;
    didFinishRequest_ = true;
    ++requestGeneration_;
    isUnlockInProgress_ = false;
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

void CredentialProviderCoordinator::finishUnlockTask(std::uint64_t generation) {
    if (requestGeneration_ == generation) isUnlockInProgress_ = false;
}

void CredentialProviderCoordinator::completePasswordRequest(const KPEntry& entry) {
    if (!sessionKey_) return cancelRequest(Code::failed);
    // The resolver indexes every entry of the tree: made only for a text with a reference.
    std::optional<FieldReferenceResolver> resolver;
    auto resolve = [&](std::string_view text) {
        if (!FieldReferenceResolver::holdsReference(text)) return SecureString(text);
        if (!resolver && parsedRootGroup_) resolver.emplace(FieldReferenceResolver::forTree(*parsedRootGroup_, sessionKey_));
        if (!resolver) resolver.emplace(std::vector<KPEntryConstPtr>{}, sessionKey_);
        return resolver->resolve(text);
    };
    const std::string& rawUser = entry.username.empty() ? entry.title : entry.username;
    SecureString user = resolve(rawUser);
    if (user.empty()) return cancelRequest(Code::failed);
    SecureString password;
    try {
        password = entry.password.reveal(*sessionKey_);
    } catch (const std::exception&) {
        // Filling an empty password would report a failure as success.
        return cancelRequest(Code::failed);
    }
    SecureString resolved = resolve(password);
    AutoFillPasswordCredential credential{std::move(user), std::move(resolved)};
    finishRequest([&](CredentialProviderRequestCompleting& completer) { completer.completeRequest(credential); }, false);
}

// ---- Entry points

void CredentialProviderCoordinator::prepareCredentialList(std::vector<CredentialServiceIdentifier> serviceIdentifiers) {
    beginRequest();
    serviceIdentifiers_ = std::move(serviceIdentifiers);
    targetRecordIdentifier_.reset();
    pendingPasskeyRequest_.reset();
    pendingPasskeyRequestParameters_.reset();
    pendingPasskeyRegistrationRequest_.reset();
    pendingPasskeyRegistrationFailureMessage_.reset();
    hasPendingOTCRequest_ = false;
    hasPendingOTCListRequest_ = false;
    pendingNoEnabledDatabasesPresentation_ = false;
    pendingUnlock_ = true;
    start();
}

void CredentialProviderCoordinator::prepareCredentialList(std::vector<CredentialServiceIdentifier> serviceIdentifiers,
                                                          AutoFillPasskeyRequestParameters parameters) {
    beginRequest();
    serviceIdentifiers_ = std::move(serviceIdentifiers);
    targetRecordIdentifier_.reset();
    pendingPasskeyRequest_.reset();
    pendingTitleRelyingParty_ = parameters.relyingPartyIdentifier;
    pendingPasskeyRequestParameters_ = std::move(parameters);
    pendingPasskeyRegistrationRequest_.reset();
    pendingPasskeyRegistrationFailureMessage_.reset();
    pendingNoEnabledDatabasesPresentation_ = false;
    pendingUnlock_ = true;
    start();
}

void CredentialProviderCoordinator::prepareInterfaceToProvideCredential(const CredentialIdentity& identity) {
    beginRequest();
    serviceIdentifiers_ = {identity.serviceIdentifier};
    targetRecordIdentifier_ = identity.recordIdentifier;
    pendingPasskeyRequest_.reset();
    pendingPasskeyRequestParameters_.reset();
    pendingPasskeyRegistrationRequest_.reset();
    pendingPasskeyRegistrationFailureMessage_.reset();
    pendingNoEnabledDatabasesPresentation_ = false;
    pendingUnlock_ = true;
    start();
}

void CredentialProviderCoordinator::prepareInterfaceToProvideCredential(const AutoFillCredentialRequest& request) {
    using Type = AutoFillCredentialRequest::Type;
    if (request.type == Type::passkey) {
        beginRequest();
        targetRecordIdentifier_ = request.identity.recordIdentifier;
        pendingPasskeyRequest_ = request;
        pendingTitleRelyingParty_ = request.identity.serviceIdentifier.identifier;
        pendingPasskeyRequestParameters_.reset();
        pendingPasskeyRegistrationRequest_.reset();
        pendingPasskeyRegistrationFailureMessage_.reset();
        pendingNoEnabledDatabasesPresentation_ = false;
        pendingUnlock_ = true;
        return start();
    }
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
    beginRequest();
    cancelRequest(Code::failed);
}

void CredentialProviderCoordinator::prepareInterfaceForPasskeyRegistration(const AutoFillCredentialRequest& request) {
    beginRequest();
    const auto& identity = request.identity;
    if (request.type != AutoFillCredentialRequest::Type::passkey || identity.kind != CredentialIdentity::Kind::passkey ||
        identity.user.empty() || identity.userHandle.empty())
        return cancelRequest(Code::failed);
    serviceIdentifiers_ = {identity.serviceIdentifier};
    pendingTitleRelyingParty_ = identity.serviceIdentifier.identifier;
    targetRecordIdentifier_.reset();
    pendingPasskeyRequest_.reset();
    pendingPasskeyRequestParameters_.reset();
    pendingPasskeyRegistrationRequest_.reset();
    pendingPasskeyRegistrationFailureMessage_.reset();
    hasPendingOTCRequest_ = false;
    hasPendingOTCListRequest_ = false;
    pendingNoEnabledDatabasesPresentation_ = false;
    pendingUnlock_ = false;
    const auto& algorithms = request.supportedAlgorithms;
    if (std::find(algorithms.begin(), algorithms.end(), -7) == algorithms.end()) {
        pendingPasskeyRegistrationFailureMessage_ = unsupportedPasskeyMessage;
    } else if (auto candidate = DatabaseListStore::autoFillCandidate(); !candidate) {
        pendingNoEnabledDatabasesPresentation_ = true;
    } else if (candidate->isReadOnly) {
        pendingReadOnlyCancellationMessage_ = readOnlyMessage;
    } else {
        pendingPasskeyRegistrationRequest_ = request;
        activeDatabaseReference_ = *candidate;
        pendingUnlock_ = true;
    }
    start();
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
    if (!environment_.hasStoredCompositeKey || !environment_.hasStoredCompositeKey(*database))
        return cancelRequest(Code::userInteractionRequired);
    // A stored key is only ever written where biometry exists, and there is no biometric
    // prompt to read it with here.
    cancelRequest(Code::userInteractionRequired);
}

// ---- Databases of a request

std::pair<CredentialProviderCoordinator::Resolution, std::optional<DatabaseReference>>
CredentialProviderCoordinator::resolveRequestDatabase(const std::optional<std::string>& recordIdentifier) {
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
        U::scheduleRemoveDatabase(current->databaseID, false);
        return {Resolution::stale, candidate()};
    }
    if (std::holds_alternative<CredentialRecordIdentifier::Legacy>(parsed)) {
        auto found = candidate();
        return {found ? Resolution::database : Resolution::unavailable, found};
    }
    U::scheduleClearAll();
    return {Resolution::stale, candidate()};
}

std::optional<DatabaseReference> CredentialProviderCoordinator::requestDatabase() {
    if (activeDatabaseReference_) return activeDatabaseReference_;
    auto [resolution, reference] = resolveRequestDatabase(targetRecordIdentifier_);
    switch (resolution) {
    case Resolution::database:
        activeDatabaseReference_ = reference;
        return reference;
    case Resolution::stale:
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
    if (resolution != Resolution::database) return std::nullopt;
    activeDatabaseReference_ = reference;
    return reference;
}

// ---- Unlock

void CredentialProviderCoordinator::requestUnlock() {
    auto presenter = presenter_.lock();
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
        if (!self || !self->isCurrent(generation)) return;
        if (!password) return self->cancelUnlock();
        if (password->empty()) return self->requestUnlock();
        self->startPasswordUnlock(std::move(*password));
    });
}

CredentialProviderCoordinator::LoadedDatabase CredentialProviderCoordinator::loadDatabase(
    const Environment& environment, const DatabaseReference& reference, const SecureString& password) {
    std::optional<Bytes> keyFile = environment.readKeyFileBytes ? environment.readKeyFileBytes(reference) : std::nullopt;
    std::optional<ByteView> keyFileView;
    if (keyFile) keyFileView = ByteView(*keyFile);
    SymmetricKey compositeKey = KDBXCrypto::compositeKey(std::string_view(password), keyFileView);
    Bytes bytes = environment.readDatabaseBytes(reference);
    (void)KDBXFileSummary::read(bytes);
    SymmetricKey sessionKey = SymmetricKey::random();
    auto version = KDBXParser::detectVersion(bytes);
    KDBXParser::ParsedDatabase parsed =
        version.kind() == KDBXParser::FileVersion::Kind::kdbx3_1
            ? KDBXParser::parseKDBX3(bytes, compositeKey.bytes(), sessionKey)
            : KDBXParser::parseKDBX4(bytes, compositeKey.bytes(), sessionKey, environment.parsePolicy);
    return {std::move(parsed.root), std::move(parsed.meta), parsed.header.formatVersion, std::move(sessionKey),
            std::move(compositeKey), crypto::sha512<Bytes>(bytes)};
}

void CredentialProviderCoordinator::startPasswordUnlock(SecureString password) {
    std::optional<DatabaseReference> reference = activeDatabaseReference_;
    if (!reference) reference = DatabaseListStore::autoFillCandidate();
    if (!reference) return presentUnlockFailure("No database is available for AutoFill.");
    activeDatabaseReference_ = reference;
    isUnlockInProgress_ = true;
    Weak weak = weak_from_this();
    auto generation = requestGeneration_;
    MainQueue* mainQueue = environment_.mainQueue;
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
        password.clear();
        auto shared = std::make_shared<std::optional<LoadedDatabase>>(std::move(loaded));
        mainQueue->post([weak, generation, shared, failure, reference] {
            auto self = weak.lock();
            if (!self) return;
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
    parsedRootGroup_ = loaded.root;
    parsedMeta_ = std::move(loaded.meta);
    parsedFormatVersion_ = loaded.formatVersion;
    parsedEntries_ = eligibleEntries(loaded.root);
}

void CredentialProviderCoordinator::recordDatabaseOpened(const DatabaseReference& reference) {
    pendingSwitchPreviousDatabaseReference_.reset();
    activeDatabaseReference_ = reference;
    try {
        storage::StoreLockGuard lock;
        DatabaseListStore::recordOpened(reference.id, environment_.now());
    } catch (const std::exception&) {
        // Bookkeeping only: the request goes on.
    }
}

void CredentialProviderCoordinator::presentUnlockFailure(const std::string& message) {
    Weak weak = weak_from_this();
    presentWhenVisible([weak, message] {
        auto self = weak.lock();
        if (!self) return;
        auto presenter = self->presenter_.lock();
        if (!presenter) return;
        presenter->presentAlert({"Unlock Failed", message, {"Try Again", "Cancel"}}, [weak](std::size_t button) {
            auto self = weak.lock();
            if (!self) return;
            if (button == 0) self->requestUnlock();
            else self->cancelUnlock();
        });
    });
}

void CredentialProviderCoordinator::cancelUnlock() {
    if (!pendingSwitchPreviousDatabaseReference_) return cancelRequest(Code::userCanceled);
    activeDatabaseReference_ = std::move(pendingSwitchPreviousDatabaseReference_);
    pendingSwitchPreviousDatabaseReference_.reset();
    continueAfterUnlock();
}

void CredentialProviderCoordinator::switchDatabase(const DatabaseReference& chosen, const std::string& searchText) {
    if (isUnlockInProgress_ || !sessionKey_ || !activeDatabaseReference_) return;
    if (chosen.id == activeDatabaseReference_->id) return;
    pendingSwitchSearchText_ = searchText;
    for (auto& reference : DatabaseListStore::load()) {
        if (reference.id != chosen.id) continue;
        if (!reference.autoFillEnabled) break;
        pendingSwitchPreviousDatabaseReference_ = activeDatabaseReference_;
        activeDatabaseReference_ = std::move(reference);
        // The named record belongs to the database left behind: neither filled from nor
        // removed because of the other one (copies share entry ids).
        targetRecordIdentifier_.reset();
        requestUnlock();
        return;
    }
    continueAfterUnlock();
}

std::optional<CredentialProviderDatabaseSwitcherContext> CredentialProviderCoordinator::databaseSwitcherContext() {
    auto databases = DatabaseListStore::autoFillEnabledReferences();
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

void CredentialProviderCoordinator::continueAfterUnlock() {
    if (didFinishRequest_) return;
    if (handlePendingPasskeyRegistration()) return;
    if (pendingPasskeyRequest_) {
        auto request = std::move(*pendingPasskeyRequest_);
        pendingPasskeyRequest_.reset();
        return signInWithPasskeyIdentity(request);
    }
    if (pendingPasskeyRequestParameters_) return presentPasskeyList(*pendingPasskeyRequestParameters_);
    if (hasPendingOTCRequest_) return provideOneTimeCodeForIdentity();
    if (hasPendingOTCListRequest_) return presentOneTimeCodeList();
    presentPasswordList();
}

bool CredentialProviderCoordinator::handlePendingPasskeyRegistration() {
    if (!pendingPasskeyRegistrationRequest_) return false;
    auto request = std::move(*pendingPasskeyRegistrationRequest_);
    pendingPasskeyRegistrationRequest_.reset();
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
    if (request.excludedCredentials.empty()) return false;
    AutoFillPasskeyRequestParameters parameters;
    parameters.relyingPartyIdentifier = request.identity.serviceIdentifier.identifier;
    parameters.allowedCredentials = request.excludedCredentials;
    return !passkeyEntries(parameters, true).empty();
}

// ---- Lookups

KPEntryConstPtr CredentialProviderCoordinator::entryForRecordIdentifier(
    const std::optional<std::string>& recordIdentifier, std::span<const KPEntryConstPtr> entries) {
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

namespace {
struct PasskeyMatch {
    std::string relyingParty;
    std::optional<Bytes> credentialID;
};

std::optional<PasskeyMatch> passkeyOf(const KPEntry& entry, bool includeExpired, Date now) {
    if (!includeExpired && entry.isExpired(now)) return std::nullopt;
    auto passkey = PasskeyCredential::fromEntry(entry.customFields, entry.passkeyPrivateKey);
    if (!passkey) return std::nullopt;
    auto id = U::decodeBase64URL(passkey->credentialID);
    if (!id) return std::nullopt;
    return PasskeyMatch{U::normalizedRelyingParty(passkey->relyingParty), std::move(*id)};
}
}  // namespace

KPEntryConstPtr CredentialProviderCoordinator::entryForPasskeyIdentity(const CredentialIdentity& identity,
                                                                       bool includeExpired) const {
    const std::string relyingParty = U::normalizedRelyingParty(identity.serviceIdentifier.identifier);
    const Date now = environment_.now();
    auto matches = [&](const KPEntry& entry) {
        auto passkey = passkeyOf(entry, includeExpired, now);
        return passkey && passkey->relyingParty == relyingParty && passkey->credentialID == identity.credentialID;
    };
    if (auto named = entryForRecordIdentifier(identity.recordIdentifier, parsedEntries_); named && matches(*named))
        return named;
    for (const auto& entry : parsedEntries_)
        if (matches(*entry)) return entry;
    return nullptr;
}

std::vector<KPEntryConstPtr> CredentialProviderCoordinator::passkeyEntries(
    const AutoFillPasskeyRequestParameters& parameters, bool includeExpired) const {
    const std::string relyingParty = U::normalizedRelyingParty(parameters.relyingPartyIdentifier);
    const Date now = environment_.now();
    std::vector<KPEntryConstPtr> out;
    for (const auto& entry : parsedEntries_) {
        auto passkey = passkeyOf(*entry, includeExpired, now);
        if (!passkey || passkey->relyingParty != relyingParty) continue;
        const auto& allowed = parameters.allowedCredentials;
        if (allowed.empty() || std::find(allowed.begin(), allowed.end(), *passkey->credentialID) != allowed.end())
            out.push_back(entry);
    }
    return out;
}

std::vector<CredentialProviderPasskeyCreatorContext::ExistingEntry>
CredentialProviderCoordinator::passkeyCreatorExistingEntries(std::span<const KPEntryConstPtr> entries,
                                                             const std::string& relyingParty,
                                                             const std::string& userName, Date now) {
    std::vector<CredentialServiceIdentifier> ids{{relyingParty, CredentialServiceIdentifier::Type::domain}};
    std::vector<KPEntryConstPtr> matched = M::matchingEntries(entries, ids, false, now);
    std::erase_if(matched, [&](const KPEntryConstPtr& entry) { return holdsPasskey(*entry) || entry->isExpired(now); });
    const std::string wanted = unicode::lowercased(userName);
    auto isUser = [&](const KPEntry& entry) { return unicode::lowercased(entry.username) == wanted; };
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
    if (root.recycleBinUUID && *root.recycleBinUUID == group.id) return;
    bool searching = inheritedSearching;
    if (group.searchingEnabled == KPInheritableBool::enabled) searching = true;
    if (group.searchingEnabled == KPInheritableBool::disabled) searching = false;
    std::string path = parentPath ? *parentPath + " \u203A " + group.name : group.name;
    if (searching) out.push_back({group.id, path});
    for (const auto& child : group.groups)
        if (child) collectCreatorGroups(*child, path, searching, root, out);
}

void CredentialProviderCoordinator::removeStaleIdentity(const std::optional<std::string>& recordIdentifier) {
    if (!recordIdentifier) return;
    if (entryForRecordIdentifier(recordIdentifier, parsedEntries_)) return;
    auto parsed = CredentialRecordIdentifier::parse(*recordIdentifier);
    if (auto* current = std::get_if<CredentialRecordIdentifier>(&parsed)) {
        // Only the open database can tell that one of its records is gone.
        if (!activeDatabaseReference_ || activeDatabaseReference_->id != current->databaseID) return;
        return U::scheduleRemoveRecord(*recordIdentifier);
    }
    U::scheduleClearAll();
}

// ---- Sheets after the unlock

std::vector<KPEntryConstPtr> CredentialProviderCoordinator::passwordCandidates() const {
    const Date now = environment_.now();
    std::vector<KPEntryConstPtr> out;
    for (const auto& entry : parsedEntries_)
        if (entry->password.hasValue() && !entry->isExpired(now)) out.push_back(entry);
    return out;
}

std::vector<KPEntryConstPtr> CredentialProviderCoordinator::codeEntries() const {
    std::vector<KPEntryConstPtr> out;
    for (const auto& entry : parsedEntries_)
        if (entry->totpConfig) out.push_back(entry);
    return out;
}

std::string CredentialProviderCoordinator::hostText() const {
    if (serviceIdentifiers_.empty()) return {};
    return M::hostForServiceIdentifier(serviceIdentifiers_.front()).value_or("");
}

std::string CredentialProviderCoordinator::titleHost() const {
    if (pendingTitleRelyingParty_ && !pendingTitleRelyingParty_->empty()) return *pendingTitleRelyingParty_;
    return hostText();
}

void CredentialProviderCoordinator::presentSheet(std::vector<KPEntryConstPtr> entries,
                                                 std::vector<KPEntryConstPtr> searchEntries,
                                                 std::vector<KPEntryConstPtr> possibleEntries,
                                                 std::string fallbackSearchText,
                                                 bool includeSwitcher, std::function<void(const KPEntry&)> onSelect,
                                                 std::function<void(const KPEntry&)> onSelectPossible,
                                                 std::function<void(const KPEntry&)> onAddURLToPossible) {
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
        if (!action) return nullptr;
        return [weak, action](const KPEntry& chosen) {
            // Removing the sheet destroys this action and the entry it was handed.
            auto run = action;
            KPEntry entry = chosen;
            if (auto self = weak.lock())
                if (auto presenter = self->presenter_.lock()) presenter->removeHostedContent();
            run(entry);
        };
    };
    prepared->onSelect = wrap(std::move(onSelect));
    prepared->onSelectPossible = wrap(std::move(onSelectPossible));
    prepared->onAddURLToPossible = std::move(onAddURLToPossible);
    prepared->onCancel = [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (auto presenter = self->presenter_.lock()) presenter->removeHostedContent();
        self->cancelRequest(Code::userCanceled);
    };
    presentWhenVisible([weak, prepared] {
        auto self = weak.lock();
        if (!self) return;
        // Shown once: the sheet moves on to the window, its lists are not copied again.
        if (auto presenter = self->presenter_.lock()) presenter->showSearchSheet(std::move(*prepared));
    });
}

void CredentialProviderCoordinator::presentPasswordList() {
    auto candidates = passwordCandidates();
    if (targetRecordIdentifier_) {
        if (auto named = entryForRecordIdentifier(targetRecordIdentifier_, candidates))
            return completePasswordRequest(*named);
        removeStaleIdentity(targetRecordIdentifier_);
    }
    const Date now = environment_.now();
    auto direct = M::matchingEntries(candidates, serviceIdentifiers_, true, now);
    Weak weak = weak_from_this();
    auto complete = [weak](const KPEntry& entry) {
        if (auto self = weak.lock()) self->completePasswordRequest(entry);
    };
    if (!direct.empty())
        return presentSheet(std::move(direct), std::move(candidates), {}, "", true, complete, nullptr, nullptr);
    std::vector<KPEntryConstPtr> possible;
    std::unordered_set<Uuid> seen;
    for (auto& entry : M::matchingEntries(candidates, serviceIdentifiers_, false, now))
        if (seen.insert(entry->id).second) possible.push_back(std::move(entry));
    for (auto& entry : M::sameSiteEntries(candidates, serviceIdentifiers_, now))
        if (seen.insert(entry->id).second) possible.push_back(std::move(entry));
    auto addURL = [weak](const KPEntry& entry) {
        if (auto self = weak.lock()) self->addServiceURL(entry);
    };
    if (!possible.empty())
        return presentSheet({}, std::move(candidates), std::move(possible), "", true, complete, complete, addURL);
    auto listed = candidates;
    presentSheet(std::move(listed), std::move(candidates), {}, hostText(), true, complete, complete, addURL);
}

void CredentialProviderCoordinator::presentOneTimeCodeList() {
    auto entries = codeEntries();
    if (entries.empty()) return cancelRequest(Code::credentialIdentityNotFound);
    const Date now = environment_.now();
    std::vector<KPEntryConstPtr> candidates;
    for (auto& entry : entries)
        if (!entry->isExpired(now)) candidates.push_back(std::move(entry));
    auto matches = M::matchingEntries(candidates, serviceIdentifiers_, false, now);
    Weak weak = weak_from_this();
    auto complete = [weak](const KPEntry& entry) {
        if (auto self = weak.lock()) self->completeOneTimeCode(entry);
    };
    if (!matches.empty())
        return presentSheet(std::move(matches), std::move(candidates), {}, "", true, complete, nullptr, nullptr);
    auto listed = candidates;
    presentSheet(std::move(listed), std::move(candidates), {}, hostText(), true, complete, nullptr, nullptr);
}

void CredentialProviderCoordinator::provideOneTimeCodeForIdentity() {
    hasPendingOTCRequest_ = false;
    auto entries = codeEntries();
    if (targetRecordIdentifier_) {
        if (auto named = entryForRecordIdentifier(targetRecordIdentifier_, entries)) {
            if (!named->isExpired(environment_.now())) return completeOneTimeCode(*named);
            Weak weak = weak_from_this();
            std::vector<KPEntryConstPtr> only{named};
            return presentSheet(only, only, {}, "", false,
                                [weak](const KPEntry& entry) {
                                    if (auto self = weak.lock()) self->completeOneTimeCode(entry);
                                },
                                nullptr, nullptr);
        }
    }
    removeStaleIdentity(targetRecordIdentifier_);
    hasPendingOTCListRequest_ = true;
    presentOneTimeCodeList();
}

void CredentialProviderCoordinator::signInWithPasskeyIdentity(const AutoFillCredentialRequest& request) {
    KPEntryConstPtr entry;
    if (request.identity.kind == CredentialIdentity::Kind::passkey) entry = entryForPasskeyIdentity(request.identity, true);
    if (!entry) {
        removeStaleIdentity(request.identity.recordIdentifier);
        return cancelRequest(Code::credentialIdentityNotFound);
    }
    Weak weak = weak_from_this();
    auto signIn = [weak, request](const KPEntry& chosen) {
        auto self = weak.lock();
        if (!self) return;
        try {
            self->completePasskeyAssertion(chosen, request.identity.serviceIdentifier.identifier, request.clientDataHash);
        } catch (const std::exception& error) {
            self->presentUnlockFailure(error.what());
        }
    };
    if (!entry->isExpired(environment_.now())) return signIn(*entry);
    std::vector<KPEntryConstPtr> only{entry};
    presentSheet(only, only, {}, "", false, signIn, nullptr, nullptr);
}

void CredentialProviderCoordinator::presentPasskeyList(const AutoFillPasskeyRequestParameters& parameters) {
    const Date now = environment_.now();
    std::vector<KPEntryConstPtr> expired;
    for (auto& entry : passkeyEntries(parameters, true))
        if (entry->isExpired(now)) expired.push_back(std::move(entry));
    auto current = passkeyEntries(parameters, false);
    Weak weak = weak_from_this();
    auto signIn = [weak, parameters](const KPEntry& chosen) {
        auto self = weak.lock();
        if (!self) return;
        try {
            self->completePasskeyAssertion(chosen, parameters.relyingPartyIdentifier, parameters.clientDataHash);
        } catch (const std::exception& error) {
            self->presentUnlockFailure(error.what());
        }
    };
    auto shown = current.empty() ? expired : current;
    presentSheet(shown, shown, {}, "", true, signIn, nullptr, nullptr);
}

// ---- Completions

void CredentialProviderCoordinator::completeOneTimeCode(const KPEntry& entry) {
    if (!entry.totpConfig) return cancelRequest(Code::failed);
    if (!sessionKey_) return cancelRequest(Code::failed);
    const Date now = environment_.now();
    auto secret = TOTPGenerator::resolveSecret(*entry.totpConfig, *sessionKey_);
    if (!secret) return cancelRequest(Code::failed);
    AutoFillOneTimeCodeCredential credential{SecureString(generateCode(
        secret->data, entry.totpConfig->algorithm, entry.totpConfig->digits, entry.totpConfig->period, now))};
    if (didFinishRequest_) return;
    finishRequest([&](CredentialProviderRequestCompleting& completer) { completer.completeOneTimeCodeRequest(credential); },
                  false);
}

void CredentialProviderCoordinator::completePasskeyAssertion(const KPEntry& entry, const std::string& relyingParty,
                                                             const Bytes& clientDataHash) {
    auto passkey = PasskeyCredential::fromEntry(entry.customFields, entry.passkeyPrivateKey);
    if (!passkey) return cancelRequest(Code::failed);
    auto credentialID = U::decodeBase64URL(passkey->credentialID);
    if (!credentialID) return cancelRequest(Code::failed);
    auto userHandle = U::decodeBase64URL(passkey->userHandle);
    if (!userHandle) return cancelRequest(Code::failed);
    if (!sessionKey_) return cancelRequest(Code::failed);
    SecureString pem = passkey->privateKey.reveal(*sessionKey_);
    auto key = PasskeyCredential::privateKeyFromPEM(pem);
    Bytes authenticatorData = PasskeyCredential::authenticatorData(relyingParty, 0, PasskeyCredential::assertionFlags);
    Bytes message = authenticatorData;
    message.insert(message.end(), clientDataHash.begin(), clientDataHash.end());
    Bytes signature = key.signature(message);
    AutoFillPasskeyAssertionCredential credential{std::move(*userHandle), relyingParty, std::move(signature),
                                                  clientDataHash, std::move(authenticatorData),
                                                  std::move(*credentialID)};
    if (didFinishRequest_) return;
    finishRequest([&](CredentialProviderRequestCompleting& completer) { completer.completeAssertionRequest(credential); },
                  false);
}

// ---- Saves

void CredentialProviderCoordinator::saveStarted() {
    ++savesRunning_;
    if (savesRunning_ == 1) environment_.saveRunning(true);
}

void CredentialProviderCoordinator::saveEnded() {
    --savesRunning_;
    if (savesRunning_ == 0) environment_.saveRunning(false);
}

namespace {

// The draft of one edit over a copy of the loaded tree, recycle bin from the metadata.
DatabaseDraft draftApplying(const KPGroup& root, const KPMeta& meta, const SymmetricKey& sessionKey,
                            const EntryEdit& edit) {
    KPGroupPtr copy = root.deepCopy();
    auto mutableCopy = std::const_pointer_cast<KPGroup>(copy);
    mutableCopy->recycleBinUUID = meta.recycleBinUUID;
    DatabaseDraft draft(*mutableCopy, meta, sessionKey);
    return draft.applying(edit);
}

}  // namespace

void CredentialProviderCoordinator::addServiceURL(const KPEntry& entry) {
    // A second choice while a save runs would save against the same copy and conflict.
    if (savesRunning_ > 0) return;
    if (!parsedRootGroup_ || !parsedMeta_ || !sessionKey_ || !compositeKey_ || !openTimeSHA512_ ||
        !activeDatabaseReference_)
        return cancelRequest(Code::failed);
    auto service = std::find_if(serviceIdentifiers_.begin(), serviceIdentifiers_.end(), [](const auto& identifier) {
        return identifier.type != CredentialServiceIdentifier::Type::app;
    });
    if (service == serviceIdentifiers_.end()) return cancelRequest(Code::failed);

    struct Captured {
        KPEntry entry;
        std::string address;
        SymmetricKey sessionKey;
        SymmetricKey compositeKey;
        Bytes openTimeSHA512;
        DatabaseReference reference;
        KPGroupPtr root;
        KPMeta meta;
    };
    auto captured = std::make_shared<Captured>(Captured{entry, service->identifier, *sessionKey_, *compositeKey_,
                                                        *openTimeSHA512_, *activeDatabaseReference_, parsedRootGroup_,
                                                        *parsedMeta_});
    saveStarted();
    Weak weak = weak_from_this();
    MainQueue* mainQueue = environment_.mainQueue;
    auto saveEnvironment = environment_.saveEnvironment;
    environment_.workers->submit([weak, mainQueue, captured, saveEnvironment] {
        enum class Outcome { failed, unchanged, saved };
        auto outcome = Outcome::failed;
        KPGroupPtr savedRoot;
        try {
            auto payload = payloadAddingURL(captured->entry, captured->address, captured->sessionKey);
            if (!payload) {
                outcome = Outcome::unchanged;
            } else {
                DatabaseDraft draft = draftApplying(*captured->root, captured->meta, captured->sessionKey,
                                                    EntryEdit::updateEntry(captured->entry.id, std::move(*payload)));
                auto result = AutoFillSaveCoordinator::save(draft, captured->reference, captured->compositeKey,
                                                            captured->openTimeSHA512, saveEnvironment());
                if (auto* saved = result.ifSaved()) {
                    savedRoot = saved->savedRootGroup;
                    outcome = Outcome::saved;
                }
            }
        } catch (const std::exception& error) {
            outcome = Outcome::failed;
            Logger("AutoFill").error(std::string("Adding the address failed: ") + error.what());
        }
        mainQueue->post([weak, captured, outcome, savedRoot] {
            auto self = weak.lock();
            if (!self) return;
            self->saveEnded();
            switch (outcome) {
            case Outcome::failed:
                return self->cancelRequest(Code::failed);
            case Outcome::unchanged:
                return self->completePasswordRequest(captured->entry);
            case Outcome::saved:
                break;
            }
            self->parsedRootGroup_ = savedRoot;
            self->parsedEntries_ = eligibleEntries(savedRoot);
            for (const auto& fresh : self->parsedEntries_)
                if (fresh->id == captured->entry.id) return self->completePasswordRequest(*fresh);
            self->completePasswordRequest(captured->entry);
        });
    });
}

void CredentialProviderCoordinator::presentPasskeyCreator(const std::string& relyingParty, const std::string& userName,
                                                          const Bytes& userHandle, const Bytes& clientDataHash) {
    if (!parsedRootGroup_) return cancelRequest(Code::failed);
    auto presenter = presenter_.lock();
    if (!presenter) return;
    CredentialProviderPasskeyCreatorSheet sheet;
    auto& context = sheet.context;
    for (const auto& group : parsedRootGroup_->groups)
        if (group) collectCreatorGroups(*group, std::nullopt, true, *parsedRootGroup_, context.groups);
    context.relyingPartyIdentifier = relyingParty;
    context.userName = userName;
    context.databaseName = activeDatabaseReference_ ? activeDatabaseReference_->filename : "";
    context.initialTitle = relyingParty;
    context.defaultGroupID = context.groups.empty() ? parsedRootGroup_->id : context.groups.front().id;
    context.existingEntries = passkeyCreatorExistingEntries(parsedEntries_, relyingParty, userName, environment_.now());
    Weak weak = weak_from_this();
    sheet.onSave = [weak, relyingParty, userName, userHandle, clientDataHash](
                       const CredentialProviderPasskeyDestination& destination,
                       std::function<void(CredentialProviderEntrySaveOutcome)> done) {
        auto self = weak.lock();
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

void CredentialProviderCoordinator::registerPasskey(const CredentialProviderPasskeyDestination& destination,
                                                    std::string relyingParty, std::string userName, Bytes userHandle,
                                                    Bytes clientDataHash,
                                                    std::function<void(CredentialProviderEntrySaveOutcome)> done) {
    using Kind = CredentialProviderEntrySaveOutcome::Kind;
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
    auto captured = std::make_shared<Captured>(Captured{destination, std::move(relyingParty), std::move(userName),
                                                        std::move(userHandle), std::move(clientDataHash),
                                                        *activeDatabaseReference_, parsedRootGroup_, *parsedMeta_,
                                                        *sessionKey_, *compositeKey_, *openTimeSHA512_});
    saveStarted();
    Weak weak = weak_from_this();
    MainQueue* mainQueue = environment_.mainQueue;
    auto saveEnvironment = environment_.saveEnvironment;
    environment_.workers->submit([weak, mainQueue, captured, saveEnvironment, done = std::move(done)]() mutable {
        CredentialProviderEntrySaveOutcome outcome{Kind::showError, ""};
        std::optional<AutoFillPasskeyRegistrationCredential> credential;
        KPGroupPtr savedRoot;
        Bytes newSHA512;
        try {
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
                credential = AutoFillPasskeyRegistrationCredential{captured->relyingParty, captured->clientDataHash,
                                                                   credentialID, std::move(attestation)};
                outcome = {Kind::completed, ""};
            }
        } catch (const std::exception& error) {
            outcome = {Kind::showError, error.what()};
        }
        mainQueue->post([weak, outcome, credential, savedRoot, newSHA512, done = std::move(done)] {
            auto self = weak.lock();
            if (self) self->saveEnded();
            if (self && credential) {
                self->parsedRootGroup_ = savedRoot;
                self->openTimeSHA512_ = newSHA512;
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
