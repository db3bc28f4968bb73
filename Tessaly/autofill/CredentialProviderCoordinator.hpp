#pragma once

// One AutoFill request from its entry point to its one answer: which database it is about,
// the unlock, the lists and sheets shown after it, and the credential or cancel code sent
// back. Qt-free: the window implements CredentialProviderPresenting and draws what it is
// asked to. Everything here runs on the main queue; the parse and the saves run on workers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "Tessaly/autofill/CredentialIdentityStore.hpp"
#include "Tessaly/autofill/ServiceIdentifierMatcher.hpp"
#include "Tessaly/editing/EntryEdit.hpp"
#include "Tessaly/kdbx/KDBXHeader.hpp"
#include "Tessaly/kdbx/KeyDerivation.hpp"
#include "Tessaly/model/KPGroup.hpp"
#include "Tessaly/model/KPMeta.hpp"
#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/platform/SecureString.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/storage/DatabaseReference.hpp"
#include "Tessaly/sync/AutoFillSaveCoordinator.hpp"

namespace tessaly {

// The system's cancel codes of a request.
enum class AutoFillCancelCode : int {
    failed = 0,
    userCanceled = 1,
    userInteractionRequired = 100,
    credentialIdentityNotFound = 101,
    matchedExcludedCredential = 102,
};

struct AutoFillPasswordCredential {
    SecureString user;
    SecureString password;
};

struct AutoFillPasskeyAssertionCredential {
    Bytes userHandle;
    std::string relyingParty;
    Bytes signature;
    Bytes clientDataHash;
    Bytes authenticatorData;
    Bytes credentialID;
};

struct AutoFillPasskeyRegistrationCredential {
    std::string relyingParty;
    Bytes clientDataHash;
    Bytes credentialID;
    Bytes attestationObject;
};

struct AutoFillOneTimeCodeCredential {
    SecureString code;
};

// Where the one answer of a request goes.
class CredentialProviderRequestCompleting {
public:
    virtual ~CredentialProviderRequestCompleting() = default;
    virtual void cancelRequest(AutoFillCancelCode code) = 0;
    virtual void completeRequest(const AutoFillPasswordCredential& credential) = 0;
    virtual void completeAssertionRequest(const AutoFillPasskeyAssertionCredential& credential) = 0;
    virtual void completeRegistrationRequest(const AutoFillPasskeyRegistrationCredential& credential) = 0;
    virtual void completeOneTimeCodeRequest(const AutoFillOneTimeCodeCredential& credential) = 0;
};

// A credential request: a passkey assertion or registration, a password or a one-time code,
// for the identity it names. The identity's kind may differ from the request's.
struct AutoFillCredentialRequest {
    enum class Type { passkey, password, oneTimeCode, other };
    Type type = Type::other;
    CredentialIdentity identity;
    Bytes clientDataHash;
    std::vector<std::int64_t> supportedAlgorithms;  // COSE identifiers; -7 is ES256
    std::vector<Bytes> excludedCredentials;
};

struct AutoFillPasskeyRequestParameters {
    std::string relyingPartyIdentifier;
    Bytes clientDataHash;
    std::vector<Bytes> allowedCredentials;
};

struct CredentialProviderDatabaseSwitcherContext {
    std::vector<DatabaseReference> databases;
    std::optional<Uuid> currentDatabaseID;
    std::function<void(const DatabaseReference&, const std::string& searchText)> onSwitch;
};

// The credential list sheet. An action left empty does nothing. Its lists share the opened
// tree's entries: at 100,000 entries a copy of each would outweigh the tree.
struct AutoFillSearchSheet {
    std::vector<KPEntryConstPtr> entries;
    std::vector<KPEntryConstPtr> searchEntries;
    std::vector<KPEntryConstPtr> possibleEntries;
    std::string initialSearchText;
    std::string hostText;  // the requested service's host, for "Add Original URL?"
    std::optional<CredentialProviderDatabaseSwitcherContext> databaseSwitcher;
    std::function<void(const KPEntry&)> onSelect;
    std::function<void(const KPEntry&)> onSelectPossible;
    std::function<void(const KPEntry&)> onAddURLToPossible;
    std::function<void()> onCancel;
};

struct CredentialProviderPasskeyDestination {
    struct NewEntry {
        std::string title;
        Uuid groupID;
        bool operator==(const NewEntry&) const = default;
    };
    struct ExistingEntry {
        Uuid entryID;
        bool operator==(const ExistingEntry&) const = default;
    };
    std::variant<NewEntry, ExistingEntry> value;
    bool operator==(const CredentialProviderPasskeyDestination&) const = default;
};

struct CredentialProviderEntrySaveOutcome {
    enum class Kind { showWarningAndCancel, showError, completed };
    Kind kind = Kind::completed;
    std::string message;
    bool operator==(const CredentialProviderEntrySaveOutcome&) const = default;
};

struct CredentialProviderPasskeyCreatorContext {
    struct Group {
        Uuid id;
        std::string path;
        bool operator==(const Group&) const = default;
    };
    struct ExistingEntry {
        Uuid id;
        std::string title;
        std::string username;
        bool operator==(const ExistingEntry&) const = default;
    };
    std::string relyingPartyIdentifier;
    std::string userName;
    std::string databaseName;
    std::string initialTitle;
    std::vector<Group> groups;
    Uuid defaultGroupID;
    std::vector<ExistingEntry> existingEntries;
    // The preselected existing entry: the first whose user name equals userName ignoring case.
    std::optional<Uuid> initialTarget() const;
};

struct CredentialProviderPasskeyCreatorSheet {
    CredentialProviderPasskeyCreatorContext context;
    // Runs the save; the outcome comes back on the main queue.
    std::function<void(const CredentialProviderPasskeyDestination&,
                       std::function<void(CredentialProviderEntrySaveOutcome)>)>
        onSave;
    std::function<void()> onCancel;
};

// An alert the window shows window-modally; the index of the pressed button comes back.
struct CredentialProviderAlert {
    std::string title;
    std::string message;
    std::vector<std::string> buttons;
};

// The window side of a request.
class CredentialProviderPresenting {
public:
    virtual ~CredentialProviderPresenting() = default;

    virtual bool hasAppeared() const = 0;
    virtual bool isShowingHostedContent() const = 0;
    virtual void showSearchSheet(AutoFillSearchSheet sheet) = 0;
    virtual void showNoEnabledDatabases(std::function<void()> onDismiss) = 0;
    virtual void showPasskeyCreator(CredentialProviderPasskeyCreatorSheet sheet) = 0;
    virtual void removeHostedContent() = 0;
    // "Unlock Calvento": the typed password (empty when "Unlock" was pressed on an empty
    // field), or none for "Cancel".
    virtual void presentMasterPasswordAlert(std::function<void(std::optional<SecureString>)> answer) = 0;
    virtual void presentAlert(CredentialProviderAlert alert, std::function<void(std::size_t button)> answer) = 0;
    // The request was answered: no later disappearance cancels it.
    virtual void markRequestFinished() = 0;
    virtual CredentialProviderRequestCompleting& completer() = 0;
};

class CredentialProviderCoordinator : public std::enable_shared_from_this<CredentialProviderCoordinator> {
public:
    struct Environment {
        MainQueue* mainQueue = nullptr;
        WorkerPool* workers = nullptr;
        std::function<Date()> now = [] { return Date::now(); };
        // The database's bytes: the container copy when there is one, else the user's file.
        std::function<Bytes(const DatabaseReference&)> readDatabaseBytes;
        // The key file's bytes; none when the database has none.
        std::function<std::optional<Bytes>(const DatabaseReference&)> readKeyFileBytes;
        // Whether a key is stored for a biometric unlock (never on a machine without biometry).
        std::function<bool(const DatabaseReference&)> hasStoredCompositeKey;
        KDFExecutionPolicy parsePolicy = KDFExecutionPolicy::autoFillExtension();
        // The saves of "add URL" and of a passkey registration.
        std::function<AutoFillSaveCoordinator::Environment()> saveEnvironment;
        // Called whenever a save starts or ends (the program's exit waits for none running).
        std::function<void(bool running)> saveRunning = [](bool) {};

        static Environment live(MainQueue& mainQueue, WorkerPool& workers);
    };

    static std::shared_ptr<CredentialProviderCoordinator> make(std::weak_ptr<CredentialProviderPresenting> presenter,
                                                               Environment environment);

    // ---- Entry points
    void prepareCredentialList(std::vector<CredentialServiceIdentifier> serviceIdentifiers);
    void prepareCredentialList(std::vector<CredentialServiceIdentifier> serviceIdentifiers,
                               AutoFillPasskeyRequestParameters parameters);
    void prepareInterfaceToProvideCredential(const CredentialIdentity& identity);
    void prepareInterfaceToProvideCredential(const AutoFillCredentialRequest& request);
    void prepareInterfaceForPasskeyRegistration(const AutoFillCredentialRequest& request);
    void provideCredentialWithoutUserInteraction(const AutoFillCredentialRequest& request);
    void providePasswordWithoutUserInteraction(const CredentialIdentity& identity);
    void prepareInterfaceForExtensionConfiguration();

    // ---- The view's events
    void viewDidAppear();
    void viewDidDisappear();

    // ---- Lifecycle
    void resumePendingWork();
    void cancelRequest(AutoFillCancelCode code);
    void completePasswordRequest(const KPEntry& entry);
    void completeOneTimeCode(const KPEntry& entry);
    // Throws when the key cannot be opened or read, or signing fails.
    void completePasskeyAssertion(const KPEntry& entry, const std::string& relyingParty, const Bytes& clientDataHash);

    // ---- Unlock
    void requestUnlock();
    void startPasswordUnlock(SecureString password);
    void cancelUnlock();
    void switchDatabase(const DatabaseReference& reference, const std::string& searchText);
    std::optional<CredentialProviderDatabaseSwitcherContext> databaseSwitcherContext();

    // ---- Actions of the sheets
    void addServiceURL(const KPEntry& entry);
    void registerPasskey(const CredentialProviderPasskeyDestination& destination, std::string relyingParty,
                         std::string userName, Bytes userHandle, Bytes clientDataHash,
                         std::function<void(CredentialProviderEntrySaveOutcome)> done);

    // ---- Lookups
    // Each finds entries of the opened tree and shares them; none found is a null pointer.
    static KPEntryConstPtr entryForRecordIdentifier(const std::optional<std::string>& recordIdentifier,
                                                    std::span<const KPEntryConstPtr> entries);
    KPEntryConstPtr entryForPasskeyIdentity(const CredentialIdentity& identity, bool includeExpired) const;
    std::vector<KPEntryConstPtr> passkeyEntries(const AutoFillPasskeyRequestParameters& parameters,
                                                bool includeExpired) const;
    static std::vector<CredentialProviderPasskeyCreatorContext::ExistingEntry> passkeyCreatorExistingEntries(
        std::span<const KPEntryConstPtr> entries, const std::string& relyingParty, const std::string& userName,
        Date now);
    static void collectCreatorGroups(const KPGroup& group, const std::optional<std::string>& parentPath,
                                     bool inheritedSearching, const KPGroup& root,
                                     std::vector<CredentialProviderPasskeyCreatorContext::Group>& out);

    // ---- What a test or the window reads
    bool didFinishRequest() const noexcept { return didFinishRequest_; }
    bool isUnlockInProgress() const noexcept { return isUnlockInProgress_; }
    bool isSaveRunning() const noexcept { return savesRunning_ > 0; }
    const std::optional<DatabaseReference>& activeDatabaseReference() const noexcept { return activeDatabaseReference_; }
    // The opened tree's entries that hold a password, a passkey or a one-time code, shared.
    const std::vector<KPEntryConstPtr>& parsedEntries() const noexcept { return parsedEntries_; }
    const std::vector<CredentialServiceIdentifier>& serviceIdentifiers() const noexcept { return serviceIdentifiers_; }
    // The host the window's title names: the requested service's, or the relying party's.
    std::string titleHost() const;

    struct LoadedDatabase {
        KPGroupPtr root;
        KPMeta meta;
        KDBXParser::FileVersion formatVersion = KDBXParser::FileVersion::kdbx4(0);
        SymmetricKey sessionKey;
        SymmetricKey compositeKey;
        Bytes openTimeSHA512;
    };
    // Reads, derives the key and parses: a blocking call for a worker.
    static LoadedDatabase loadDatabase(const Environment& environment, const DatabaseReference& reference,
                                       const SecureString& password);

    explicit CredentialProviderCoordinator(std::weak_ptr<CredentialProviderPresenting> presenter,
                                           Environment environment);

private:
    using Weak = std::weak_ptr<CredentialProviderCoordinator>;

    void beginRequest();
    // No record, passkey, one-time code or window still waits from an earlier request.
    void forgetPendingWork();
    void start();
    void presentWhenVisible(std::function<void()> presentation);
    void presentNoEnabledDatabases();
    void finishRequest(const std::function<void(CredentialProviderRequestCompleting&)>& answer, bool isCancel);
    void clearRequestState();
    void finishUnlockTask(std::uint64_t generation);
    bool isCurrent(std::uint64_t generation) const { return !didFinishRequest_ && requestGeneration_ == generation; }

    enum class Resolution { database, stale, unavailable };
    std::pair<Resolution, std::optional<DatabaseReference>> resolveRequestDatabase(
        const std::optional<std::string>& recordIdentifier);
    std::optional<DatabaseReference> requestDatabase();
    std::optional<DatabaseReference> quickFillDatabase(const std::optional<std::string>& recordIdentifier);
    void install(LoadedDatabase loaded);
    void recordDatabaseOpened(const DatabaseReference& reference);
    void continueAfterUnlock();
    bool handlePendingPasskeyRegistration();
    void presentUnlockFailure(const std::string& message);
    void showAlertThenCancel(std::string title, std::string message, AutoFillCancelCode code);
    void removeStaleIdentity(const std::optional<std::string>& recordIdentifier);
    void quickFill();

    // Sheets after the unlock.
    void presentSheet(std::vector<KPEntryConstPtr> entries, std::vector<KPEntryConstPtr> searchEntries,
                      std::vector<KPEntryConstPtr> possibleEntries, std::string fallbackSearchText, bool includeSwitcher,
                      std::function<void(const KPEntry&)> onSelect, std::function<void(const KPEntry&)> onSelectPossible,
                      std::function<void(const KPEntry&)> onAddURLToPossible);
    void presentPasswordList();
    void presentOneTimeCodeList();
    void provideOneTimeCodeForIdentity();
    void signInWithPasskeyIdentity(const AutoFillCredentialRequest& request);
    void presentPasskeyList(const AutoFillPasskeyRequestParameters& parameters);
    void presentPasskeyCreator(const std::string& relyingParty, const std::string& userName, const Bytes& userHandle,
                               const Bytes& clientDataHash);
    bool registrationMatchesExcludedCredential(const AutoFillCredentialRequest& request) const;
    std::vector<KPEntryConstPtr> passwordCandidates() const;
    std::vector<KPEntryConstPtr> codeEntries() const;
    std::string hostText() const;
    void saveStarted();
    void saveEnded();

    std::weak_ptr<CredentialProviderPresenting> presenter_;
    Environment environment_;

    std::vector<CredentialServiceIdentifier> serviceIdentifiers_;
    std::vector<KPEntryConstPtr> parsedEntries_;
    KPGroupPtr parsedRootGroup_;
    std::optional<KPMeta> parsedMeta_;
    std::optional<KDBXParser::FileVersion> parsedFormatVersion_;
    std::optional<SymmetricKey> sessionKey_;
    std::optional<SymmetricKey> compositeKey_;
    std::optional<Bytes> openTimeSHA512_;
    std::optional<DatabaseReference> activeDatabaseReference_;
    std::optional<std::string> targetRecordIdentifier_;
    std::optional<AutoFillCredentialRequest> pendingPasskeyRequest_;
    std::optional<AutoFillPasskeyRequestParameters> pendingPasskeyRequestParameters_;
    std::optional<AutoFillCredentialRequest> pendingPasskeyRegistrationRequest_;
    std::optional<std::string> pendingPasskeyRegistrationFailureMessage_;
    bool hasPendingOTCRequest_ = false;
    bool hasPendingOTCListRequest_ = false;
    bool pendingNoEnabledDatabasesPresentation_ = false;
    std::optional<std::string> pendingReadOnlyCancellationMessage_;
    bool pendingUnlock_ = false;
    std::optional<DatabaseReference> pendingSwitchPreviousDatabaseReference_;
    std::optional<std::string> pendingSwitchSearchText_;
    std::function<void()> pendingPresentation_;
    bool isUnlockInProgress_ = false;
    bool didFinishRequest_ = false;
    std::uint64_t requestGeneration_ = 0;
    int savesRunning_ = 0;
    std::optional<std::string> pendingTitleRelyingParty_;
};

// The entry with one more "KP2A_URL_" field holding the address, or none when one of its
// addresses already has the address's host. Throws when a sealed value does not open.
std::optional<EntryDraftPayload> payloadAddingURL(const KPEntry& entry, const std::string& urlText,
                                                  const SymmetricKey& sessionKey);
// The entry with the five passkey fields set (three of them protected).
EntryDraftPayload payloadAddingPasskey(const KPEntry& entry, const std::map<std::string, std::string>& passkeyFields,
                                       const SymmetricKey& sessionKey);
// The five fields of a new passkey.
std::map<std::string, std::string> passkeyCustomFields(ByteView credentialID, std::string_view privateKeyPEM,
                                                       const std::string& relyingParty, const std::string& userName,
                                                       ByteView userHandle);

}  // namespace tessaly
