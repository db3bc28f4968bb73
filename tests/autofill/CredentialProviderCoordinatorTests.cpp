#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Tessaly/autofill/CredentialProviderCoordinator.hpp"
#include "Tessaly/model/SettingsService.hpp"
#include "Tessaly/model/TOTPAlgorithm.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "autofill/AutoFillCoordinatorSupport.hpp"
#include "support/KeepassxcCli.hpp"

namespace tessaly {
namespace {

using namespace tessaly::testing;
using Code = AutoFillCancelCode;
using Type = CredentialServiceIdentifier::Type;
using Request = AutoFillCredentialRequest;
using nlohmann::json;

std::string base64URL(const Bytes& bytes) { return CredentialIdentityUpdater::encodeBase64URL(bytes); }

// What a relying party's own libraries read from the answer (tests/autofill/webauthn_check.py:
// python3-cbor2 for attestation objects, python3-cryptography for signatures).
json relyingPartyReads(const fs::path& folder, const json& input) {
    fs::path file = folder / "webauthn-check.json";
    std::ofstream(file) << input.dump();
    auto output = runShell("/usr/bin/python3 " + shellQuoted(std::string(CALVENTO_SOURCE_DIR) + "/tests/autofill/webauthn_check.py") +
                           " < " + shellQuoted(file.string()));
    return output ? json::parse(*output, nullptr, false) : json{{"error", "python3 failed"}};
}

// A sign-in with the passkey of this credential on webauthn.io.
Request assertionRequest(const Bytes& credentialID, std::uint8_t hashByte) {
    Request request;
    request.type = Request::Type::passkey;
    request.identity.kind = CredentialIdentity::Kind::passkey;
    request.identity.serviceIdentifier = {"webauthn.io", Type::domain};
    request.identity.credentialID = credentialID;
    request.clientDataHash = Bytes(32, hashByte);
    return request;
}

// The public key's coordinates as unpadded base64url.
json assertionCheck(const json& x, const json& y, const AutoFillPasskeyAssertionCredential& assertion) {
    return {{"x", x},
            {"y", y},
            {"authenticatorData", base64URL(assertion.authenticatorData)},
            {"clientDataHash", base64URL(assertion.clientDataHash)},
            {"signature", base64URL(assertion.signature)}};
}

// The entry's fields as keepassxc-cli reads them from the file, one line each. The tests'
// databases hold their entries in the group keepassxc-cli takes as the root.
std::string keepassxcShows(const fs::path& file, std::string_view password, const std::string& entry,
                           const std::vector<std::string>& attributes) {
    std::string arguments = "show -q -s";
    for (const auto& attribute : attributes) arguments += " -a " + shellQuoted(attribute);
    auto output = keepassxcCli(std::string(password) + "\n", arguments + " " + shellQuoted(file.string()) + " " +
                                                                 shellQuoted(entry));
    return output.value_or("keepassxc-cli failed");
}

std::vector<std::string> entryTitles(const std::vector<KPEntryConstPtr>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e->title);
    return out;
}

CredentialIdentity passwordIdentity(std::string service, std::optional<std::string> record) {
    CredentialIdentity identity;
    identity.kind = CredentialIdentity::Kind::password;
    identity.serviceIdentifier = {std::move(service), Type::domain};
    identity.user = "bob";
    identity.recordIdentifier = std::move(record);
    return identity;
}

// ---- The request's spine

TEST_F(CoordinatorTest, EachRequestIsAnsweredOnce) {
    useDatabase({sealed(passwordEntry("Mail", "bob", "https://mail.example.com"))});
    coordinator->prepareInterfaceForExtensionConfiguration();
    EXPECT_EQ(cancelAnswered(), 0);

    // A request of no handled shape.
    window->recorder.answers.clear();
    Request other;
    other.identity.kind = CredentialIdentity::Kind::oneTimeCode;
    coordinator->prepareInterfaceToProvideCredential(other);
    EXPECT_EQ(cancelAnswered(), 0);

    // Cancelled twice, then completed: one answer.
    window->recorder.answers.clear();
    coordinator->prepareCredentialList({{"mail.example.com", Type::domain}});
    appear();
    coordinator->cancelRequest(Code::userCanceled);
    coordinator->cancelRequest(Code::failed);
    coordinator->completePasswordRequest(passwordEntry("x", "y", ""));
    coordinator->viewDidDisappear();
    EXPECT_EQ(cancelAnswered(), 1);
}

TEST_F(CoordinatorTest, NothingHappensUntilTheViewAppearsAndDisappearingCancels) {
    useDatabase({sealed(passwordEntry("Mail", "bob", "https://mail.example.com"))});
    coordinator->prepareCredentialList({{"mail.example.com", Type::domain}});
    run();
    EXPECT_EQ(window->passwordAlerts, 0);
    appear();
    EXPECT_EQ(window->passwordAlerts, 1);
    coordinator->viewDidDisappear();
    EXPECT_EQ(cancelAnswered(), 1);
    // A late answer to the alert of the cancelled request does nothing.
    window->answerPassword(password);
    run();
    EXPECT_EQ(window->recorder.answers.size(), 1u);
    EXPECT_TRUE(coordinator->parsedEntries().empty());
}

// ---- Unlock

TEST_F(CoordinatorTest, TheUnlockAsksAgainAndReportsFailures) {
    useDatabase({sealed(passwordEntry("Mail", "bob", "https://mail.example.com"))});
    coordinator->prepareCredentialList({{"mail.example.com", Type::domain}});
    appear();
    // An empty field asks again; nothing is read.
    window->answerPassword("");
    EXPECT_EQ(window->passwordAlerts, 2);
    // A wrong password: "Unlock Failed", then "Try Again" asks again.
    unlock("wrong");
    ASSERT_TRUE(window->alert);
    EXPECT_EQ(window->alert->title, "Unlock Failed");
    EXPECT_EQ(window->alert->buttons, (std::vector<std::string>{"Try Again", "Cancel"}));
    EXPECT_FALSE(window->alert->message.empty());
    window->answerAlert(0);
    EXPECT_EQ(window->passwordAlerts, 3);
    unlock("wrong again");
    window->answerAlert(1);
    EXPECT_EQ(cancelAnswered(), 1);
}

TEST_F(CoordinatorTest, TheAlertsCancelButtonCancelsAndNoDatabaseShowsTheEmptySheet) {
    useDatabase({});
    coordinator->prepareCredentialList({});
    appear();
    window->answerPassword(std::nullopt);
    EXPECT_EQ(cancelAnswered(), 1);

    window->recorder.answers.clear();
    DatabaseListStore::setAutoFillEnabled(reference.id, false);
    ASSERT_TRUE(DatabaseListStore::remove(reference.id));
    coordinator->prepareCredentialList({});
    run();
    ASSERT_TRUE(window->noDatabases);
    window->noDatabases();
    EXPECT_EQ(cancelAnswered(), 1);
}

TEST_F(CoordinatorTest, AKeyDerivationAboveTheProvidersLimitIsRefused) {
    useDatabase({sealed(passwordEntry("Mail", "bob", "https://mail.example.com"))});
    DatabaseListStore::writeManagedCopy(withArgon2Memory(fileBytes, 600ull << 20), reference);
    coordinator->prepareCredentialList({{"mail.example.com", Type::domain}});
    appear();
    unlock();
    ASSERT_TRUE(window->alert);
    EXPECT_EQ(window->alert->title, "Unlock Failed");
    EXPECT_TRUE(coordinator->parsedEntries().empty());
}

// ---- The password list

TEST_F(CoordinatorTest, PasswordListsByMatch) {
    auto exact = sealed(passwordEntry("Exact", "bob", "https://login.example.com"));
    auto sameSite = sealed(passwordEntry("Same site", "bob", "https://shop.example.com"));
    auto titled = sealed(passwordEntry("login.example.com account", "bob", "https://elsewhere.org"));
    auto other = sealed(passwordEntry("Other", "bob", "https://other.net"));
    auto noPassword = passwordEntry("No password", "bob", "https://login.example.com", false);
    useDatabase({exact, sameSite, titled, other, noPassword});

    struct Case {
        std::string service;
        std::vector<std::string> entries;
        std::vector<std::string> possible;
        std::string search;
    } cases[] = {
        {"https://login.example.com/path", {"Exact"}, {}, ""},
        {"https://www.example.com", {"Exact", "Same site"}, {}, ""},
        {"https://accounts.example.com", {}, {"Exact", "Same site"}, ""},
        {"https://nothing.test/x", {"Exact", "Same site", "login.example.com account", "Other"}, {},
         "nothing.test"},
    };
    for (const auto& c : cases) {
        window = std::make_shared<FakeWindow>();
        makeCoordinator();
        coordinator->prepareCredentialList({{c.service, Type::URL}});
        appear();
        unlock();
        ASSERT_TRUE(window->sheet) << c.service;
        EXPECT_EQ(entryTitles(window->sheet->entries), c.entries) << c.service;
        EXPECT_EQ(entryTitles(window->sheet->possibleEntries), c.possible) << c.service;
        EXPECT_EQ(window->sheet->initialSearchText, c.search) << c.service;
        EXPECT_EQ(window->sheet->searchEntries.size(), 4u);
        EXPECT_FALSE(window->sheet->databaseSwitcher);  // one database only
        // The lists hold the opened tree's entries themselves, never copies of them.
        for (const auto& listed : window->sheet->searchEntries)
            EXPECT_TRUE(std::ranges::any_of(coordinator->parsedEntries(),
                                            [&](const KPEntryConstPtr& parsed) { return parsed == listed; }))
                << listed->title;
    }
    // Choosing fills and removes the sheet.
    window->sheet->onSelect(*window->sheet->entries.front());
    EXPECT_EQ(passwordAnswered(), "bob/secret");
    EXPECT_FALSE(window->hosting);
}

TEST_F(CoordinatorTest, ANamedIdentityFillsAtOnceAndAStaleOneIsRemoved) {
    auto mail = sealed(passwordEntry("Mail", "bob", "https://mail.example.com"));
    useDatabase({mail});
    coordinator->prepareInterfaceToProvideCredential(
        passwordIdentity("example.com", CredentialRecordIdentifier{reference.id, mail.id}.stringValue()));
    appear();
    unlock();
    EXPECT_EQ(passwordAnswered(), "bob/secret");
    EXPECT_FALSE(window->sheet);

    // An identity whose entry is gone: the list, and the identity leaves the store.
    SystemCredentialIdentityStore store;
    CredentialIdentityUpdater::replaceDatabaseIdentities({mail}, reference.id, store);
    const std::string gone = CredentialRecordIdentifier{reference.id, Uuid::random()}.stringValue();
    CredentialIdentity staleIdentity = passwordIdentity("example.com", gone);
    store.save({staleIdentity});
    window = std::make_shared<FakeWindow>();
    makeCoordinator();
    coordinator->prepareInterfaceToProvideCredential(staleIdentity);
    appear();
    unlock();
    ASSERT_TRUE(window->sheet);
    identityQueue.waitUntilIdle();
    auto left = store.existingIdentities();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left[0].recordIdentifier, gone);
}

TEST_F(CoordinatorTest, AnotherDatabasesRecordNeverFillsFromThisOne) {
    // Copies of a database share entry ids; a record naming an unlisted database is stale
    // and falls back to the candidate, where it fills nothing by itself.
    auto mail = sealed(passwordEntry("Mail", "bob", "https://mail.example.com"));
    useDatabase({mail});
    coordinator->prepareInterfaceToProvideCredential(
        passwordIdentity("example.com", CredentialRecordIdentifier{Uuid::random(), mail.id}.stringValue()));
    appear();
    unlock();
    EXPECT_TRUE(window->recorder.answers.empty());
    ASSERT_TRUE(window->sheet);
    EXPECT_EQ(entryTitles(window->sheet->entries), (std::vector<std::string>{"Mail"}));
}

TEST_F(CoordinatorTest, SwitchingDatabasesLeavesTheNamedRecordBehind) {
    // The named entry holds only a one-time code, so the list opens and the user moves to
    // another database: a copy (same entry ids) must not fill by itself, and one without the
    // entry must not remove the first database's identity as stale.
    auto mail = passwordEntry("Mail", "bob", "https://mail.example.com", false);
    mail.totpConfig = TOTPConfig{EncryptedValue::seal("JBSWY3DPEHPK3PXP", writeKey), std::nullopt, std::nullopt};
    auto other = sealed(passwordEntry("Other", "bob", "https://other.example.com"));
    auto mailInCopy = sealed(mail);
    for (bool copyHoldsTheEntry : {true, false}) {
        const std::string suffix = copyHoldsTheEntry ? "1" : "2";
        ASSERT_TRUE(DatabaseListStore::save({}));
        addDatabase({mail, other}, "Vault" + suffix + ".kdbx");
        const DatabaseReference first = reference;
        std::vector<KPEntry> copyEntries{other};
        if (copyHoldsTheEntry) copyEntries.push_back(mailInCopy);
        addDatabase(copyEntries, "Copy" + suffix + ".kdbx");
        const DatabaseReference copy = reference;
        window = std::make_shared<FakeWindow>();
        makeCoordinator();

        const std::string record = CredentialRecordIdentifier{first.id, mail.id}.stringValue();
        SystemCredentialIdentityStore store;
        store.save({passwordIdentity("example.com", record)});
        coordinator->prepareInterfaceToProvideCredential(passwordIdentity("example.com", record));
        appear();
        unlock();
        ASSERT_TRUE(window->sheet);
        ASSERT_TRUE(window->sheet->databaseSwitcher);
        auto onSwitch = window->sheet->databaseSwitcher->onSwitch;
        window->removeHostedContent();
        onSwitch(copy, "");
        run();
        unlock();
        EXPECT_TRUE(window->recorder.answers.empty()) << copyHoldsTheEntry;
        ASSERT_TRUE(window->sheet) << copyHoldsTheEntry;
        EXPECT_EQ(window->sheet->databaseSwitcher->currentDatabaseID, copy.id);
        identityQueue.waitUntilIdle();
        auto left = store.existingIdentities();
        EXPECT_TRUE(std::ranges::any_of(left, [&](const CredentialIdentity& i) { return i.recordIdentifier == record; }))
            << copyHoldsTheEntry;
    }
}

TEST_F(CoordinatorTest, PasswordCompletionRules) {
    useDatabase({sealed(passwordEntry("Title only", "", "https://a.example.com")),
                 sealed(passwordEntry("", "", "https://b.example.com")),
                 sealed(passwordEntry("Ref", "{REF:T@T:Title only}", "https://c.example.com"), "{REF:P@T:Title only}"),
                 sealed(passwordEntry("Broken", "bob", "https://d.example.com")),
                 sealed(passwordEntry("Lower ref", "carol", "https://e.example.com"), "{ref:p@t:Title only}")});
    struct Case {
        std::string title;
        std::string answer;  // user/password, or a cancel code
    } cases[] = {
        {"Title only", "Title only/secret"},
        {"", "cancel 0"},
        {"Ref", "Title only/secret"},
        {"Broken", "cancel 0"},  // a password that does not open is never filled as empty
        {"Lower ref", "carol/secret"},  // a reference in the password alone, in lower case
    };
    for (const auto& c : cases) {
        window = std::make_shared<FakeWindow>();
        makeCoordinator();
        coordinator->prepareCredentialList({{"https://nothing.test", Type::URL}});
        appear();
        unlock();
        std::optional<KPEntry> entry;
        for (const auto& e : coordinator->parsedEntries())
            if (e->title == c.title) entry = *e;
        ASSERT_TRUE(entry) << c.title;
        if (c.title == "Broken") entry->password = EncryptedValue(Bytes(40, 7), true);
        coordinator->completePasswordRequest(*entry);
        auto code = cancelOf(onlyAnswer());
        EXPECT_EQ(code ? "cancel " + std::to_string(static_cast<int>(*code)) : passwordAnswered(), c.answer) << c.title;
    }
}

// ---- Fills without the window

TEST_F(CoordinatorTest, FillsWithoutTheWindowAlwaysNeedIt) {
    auto mail = sealed(passwordEntry("Mail", "bob", "https://mail.example.com"));
    useDatabase({mail});
    const std::string record = CredentialRecordIdentifier{reference.id, mail.id}.stringValue();
    Request passkey;
    passkey.type = Request::Type::passkey;
    passkey.identity.kind = CredentialIdentity::Kind::passkey;
    passkey.identity.recordIdentifier = record;
    Request code;
    code.type = Request::Type::oneTimeCode;
    code.identity.kind = CredentialIdentity::Kind::oneTimeCode;
    code.identity.recordIdentifier = record;
    Request password;
    password.type = Request::Type::password;
    password.identity = passwordIdentity("example.com", record);
    Request unknown;
    unknown.identity.kind = CredentialIdentity::Kind::oneTimeCode;
    struct Case {
        const char* name;
        std::function<void()> call;
        int code;
    } cases[] = {
        {"password identity", [&] { coordinator->providePasswordWithoutUserInteraction(password.identity); }, 100},
        {"password request", [&] { coordinator->provideCredentialWithoutUserInteraction(password); }, 100},
        {"passkey request", [&] { coordinator->provideCredentialWithoutUserInteraction(passkey); }, 100},
        {"code request", [&] { coordinator->provideCredentialWithoutUserInteraction(code); }, 100},
        {"other request", [&] { coordinator->provideCredentialWithoutUserInteraction(unknown); }, 0},
    };
    for (const auto& c : cases) {
        window = std::make_shared<FakeWindow>();
        makeCoordinator();
        c.call();
        run();
        EXPECT_EQ(cancelAnswered(), c.code) << c.name;
        EXPECT_EQ(window->passwordAlerts, 0) << c.name;
    }
}

// ---- One-time codes

TEST_F(CoordinatorTest, OneTimeCodes) {
    auto code = sealed(passwordEntry("Bank", "eve", "https://bank.example.net"));
    code.totpConfig = TOTPConfig{EncryptedValue::seal("JBSWY3DPEHPK3PXP", writeKey), std::nullopt, std::nullopt, 60,
                                 8, TOTPAlgorithm::sha256};
    auto broken = sealed(passwordEntry("Broken", "eve", "https://broken.example.net"));
    broken.totpConfig = TOTPConfig{EncryptedValue::seal("not base32 !!", writeKey), std::nullopt, std::nullopt};
    useDatabase({code, broken});

    Request request;
    request.type = Request::Type::oneTimeCode;
    request.identity.kind = CredentialIdentity::Kind::oneTimeCode;
    request.identity.serviceIdentifier = {"bank.example.net", Type::domain};
    request.identity.recordIdentifier = CredentialRecordIdentifier{reference.id, code.id}.stringValue();
    coordinator->prepareInterfaceToProvideCredential(request);
    appear();
    unlock();
    auto* answer = std::get_if<AutoFillOneTimeCodeCredential>(&onlyAnswer());
    ASSERT_TRUE(answer);
    Bytes key{0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x21, 0xde, 0xad, 0xbe, 0xef};
    EXPECT_EQ(std::string(answer->code), generateCode(key, TOTPAlgorithm::sha256, 8, 60, now));

    // An identity naming nothing falls back to the code list; a secret that does not decode
    // fails instead of sending a placeholder.
    window = std::make_shared<FakeWindow>();
    makeCoordinator();
    request.identity.recordIdentifier = CredentialRecordIdentifier{reference.id, Uuid::random()}.stringValue();
    coordinator->prepareInterfaceToProvideCredential(request);
    appear();
    unlock();
    ASSERT_TRUE(window->sheet);
    EXPECT_EQ(entryTitles(window->sheet->entries), (std::vector<std::string>{"Bank"}));
    window->sheet->onSelect(broken);
    EXPECT_EQ(cancelAnswered(), 0);
}

// ---- Passkeys

KPEntry withPasskey(KPEntry entry, const SymmetricKey& key, const crypto::P256PrivateKey& signing,
                    const std::string& relyingParty, const Bytes& credentialID) {
    auto fields = passkeyCustomFields(credentialID, "", relyingParty, "alice", Bytes{9, 8, 7});
    for (auto& [name, value] : fields)
        if (name != PasskeyCredential::privateKeyField) entry.customFields[name] = value;
    entry.passkeyPrivateKey = EncryptedValue::seal(std::string_view(signing.pkcs8PEM()), key);
    return entry;
}

TEST_F(CoordinatorTest, PasskeyAssertionsSignForTheRequestedParty) {
    auto signing = crypto::P256PrivateKey::generateCompactRepresentable();
    Bytes credentialID(32, 0x11);
    auto keyEntry = withPasskey(passwordEntry("Key", "", "", false), writeKey, signing, "https://WWW.WebAuthn.io/x",
                                credentialID);
    auto otherKey = withPasskey(passwordEntry("Other key", "", "", false), writeKey, signing, "webauthn.io", Bytes(32, 0x22));
    useDatabase({otherKey, keyEntry});

    Request request = assertionRequest(credentialID, 0x5A);
    coordinator->prepareInterfaceToProvideCredential(request);
    appear();
    unlock();
    auto* assertion = std::get_if<AutoFillPasskeyAssertionCredential>(&onlyAnswer());
    ASSERT_TRUE(assertion);
    EXPECT_EQ(assertion->credentialID, credentialID);
    EXPECT_EQ(assertion->userHandle, (Bytes{9, 8, 7}));
    ASSERT_EQ(assertion->authenticatorData.size(), 37u);
    EXPECT_EQ(Bytes(assertion->authenticatorData.begin(), assertion->authenticatorData.begin() + 32),
              crypto::sha256<Bytes>(toBytes("webauthn.io")));
    EXPECT_EQ(Bytes(assertion->authenticatorData.begin() + 32, assertion->authenticatorData.end()),
              (Bytes{0x1D, 0, 0, 0, 0}));
    Bytes signed_ = assertion->authenticatorData;
    signed_.insert(signed_.end(), request.clientDataHash.begin(), request.clientDataHash.end());
    EXPECT_TRUE(signing.publicKey().isValidSignature(assertion->signature, signed_));
    // A relying party's own check agrees, and refuses the signature for other data.
    Bytes xy = signing.publicKey().rawRepresentation();
    json x = base64URL(Bytes(xy.begin(), xy.begin() + 32)), y = base64URL(Bytes(xy.begin() + 32, xy.end()));
    EXPECT_EQ(relyingPartyReads(root, assertionCheck(x, y, *assertion)), (json{{"valid", true}}));
    auto tampered = *assertion;
    tampered.clientDataHash[0] ^= 1;
    EXPECT_EQ(relyingPartyReads(root, assertionCheck(x, y, tampered)), (json{{"valid", false}}));

    // An unknown credential is not found.
    window = std::make_shared<FakeWindow>();
    makeCoordinator();
    request.identity.credentialID = Bytes(32, 0x33);
    coordinator->prepareInterfaceToProvideCredential(request);
    appear();
    unlock();
    EXPECT_EQ(cancelAnswered(), 101);

    // The list for request parameters offers the allowed ones in database order.
    window = std::make_shared<FakeWindow>();
    makeCoordinator();
    coordinator->prepareCredentialList({}, {"webauthn.io", Bytes(32, 1), {}});
    appear();
    unlock();
    ASSERT_TRUE(window->sheet);
    EXPECT_EQ(entryTitles(window->sheet->entries), (std::vector<std::string>{"Other key", "Key"}));
    EXPECT_EQ(coordinator->titleHost(), "webauthn.io");
}

TEST_F(CoordinatorTest, RegistrationRefusalsBeforeTheUnlock) {
    useDatabase({});
    Request request;
    request.type = Request::Type::passkey;
    request.identity.kind = CredentialIdentity::Kind::passkey;
    request.identity.serviceIdentifier = {"webauthn.io", Type::domain};
    request.identity.user = "alice";
    request.identity.userHandle = Bytes{1};
    request.supportedAlgorithms = {-257};

    coordinator->prepareInterfaceForPasskeyRegistration(request);
    appear();
    ASSERT_TRUE(window->alert);
    EXPECT_EQ(window->alert->title, "Couldn't Create Passkey");
    EXPECT_EQ(window->alert->message, "This passkey request isn't supported.");
    window->answerAlert(0);
    EXPECT_EQ(cancelAnswered(), 0);

    window = std::make_shared<FakeWindow>();
    makeCoordinator();
    request.supportedAlgorithms = {-7};
    DatabaseListStore::setReadOnly(reference.id, true);
    coordinator->prepareInterfaceForPasskeyRegistration(request);
    appear();
    ASSERT_TRUE(window->alert);
    EXPECT_EQ(window->alert->title, "Read-only Database");
    EXPECT_EQ(window->alert->message, "This database is read-only. Open Calvento to enable editing.");
    window->answerAlert(0);
    EXPECT_EQ(cancelAnswered(), 1);

    window = std::make_shared<FakeWindow>();
    makeCoordinator();
    request.identity.userHandle.clear();
    coordinator->prepareInterfaceForPasskeyRegistration(request);
    EXPECT_EQ(cancelAnswered(), 0);
}

TEST_F(CoordinatorTest, RegistrationSavesANewPasskeyEntry) {
    auto signing = crypto::P256PrivateKey::generateCompactRepresentable();
    Bytes existingID(32, 0x44);
    auto existing = withPasskey(passwordEntry("Existing", "", "", false), writeKey, signing, "webauthn.io", existingID);
    auto alice = sealed(passwordEntry("WebAuthn", "Alice", "https://webauthn.io"));
    useDatabase({existing, alice});
    Request request;
    request.type = Request::Type::passkey;
    request.identity.kind = CredentialIdentity::Kind::passkey;
    request.identity.serviceIdentifier = {"webauthn.io", Type::domain};
    request.identity.user = "alice";
    request.identity.userHandle = Bytes{1, 2};
    request.supportedAlgorithms = {-7};
    request.clientDataHash = Bytes(32, 3);

    // A credential the request excludes is already here.
    request.excludedCredentials = {existingID};
    coordinator->prepareInterfaceForPasskeyRegistration(request);
    appear();
    unlock();
    EXPECT_EQ(cancelAnswered(), 102);

    window = std::make_shared<FakeWindow>();
    makeCoordinator();
    request.excludedCredentials.clear();
    coordinator->prepareInterfaceForPasskeyRegistration(request);
    appear();
    unlock();
    ASSERT_TRUE(window->creator);
    const auto& context = window->creator->context;
    EXPECT_EQ(context.groups, (std::vector<CredentialProviderPasskeyCreatorContext::Group>{{topGroupID, "Top"}}));
    ASSERT_EQ(context.existingEntries.size(), 1u);
    EXPECT_EQ(context.existingEntries[0].title, "WebAuthn");
    EXPECT_EQ(context.initialTarget(), alice.id);

    std::optional<CredentialProviderEntrySaveOutcome> outcome;
    window->creator->onSave({CredentialProviderPasskeyDestination::NewEntry{"  ", topGroupID}},
                            [&](CredentialProviderEntrySaveOutcome o) { outcome = o; });
    EXPECT_TRUE(coordinator->isSaveRunning());
    run();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, CredentialProviderEntrySaveOutcome::Kind::completed) << outcome->message;
    auto* registration = std::get_if<AutoFillPasskeyRegistrationCredential>(&onlyAnswer());
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->credentialID.size(), 32u);
    EXPECT_EQ(registration->relyingParty, "webauthn.io");

    // The container copy holds the new entry with its passkey.
    auto saved = storage::readWholeFile(DatabaseListStore::copyLocation(reference));
    auto parsed = KDBXParser::parseKDBX4(saved, keyOf(password).bytes(), writeKey, KDFExecutionPolicy::application());
    const KPEntry* created = nullptr;
    for (const auto& e : parsed.root->groups.at(0)->entries)
        if (e.title == "webauthn.io") created = &e;
    ASSERT_TRUE(created);
    EXPECT_EQ(created->url, "https://webauthn.io");
    EXPECT_EQ(created->customFields.at(std::string(PasskeyCredential::credentialIDField)),
              CredentialIdentityUpdater::encodeBase64URL(registration->credentialID));
    EXPECT_TRUE(created->passkeyPrivateKey);

    // A relying party decodes the attestation object: no attestation statement, the party's
    // hash, user present and verified, backup eligible and state, attested data with the
    // credential and a P-256 COSE key on the curve.
    auto attested = relyingPartyReads(root, {{"attestationObject", base64URL(registration->attestationObject)}});
    ASSERT_FALSE(attested.contains("error")) << attested.dump();
    EXPECT_EQ(attested["fmt"], "none");
    EXPECT_EQ(attested["attStmt"], json::object());
    EXPECT_EQ(attested["keys"], (json{"attStmt", "authData", "fmt"}));
    EXPECT_EQ(attested["rpIdHash"], base64URL(crypto::sha256<Bytes>(toBytes("webauthn.io"))));
    EXPECT_EQ(attested["flags"], 0x5D);
    EXPECT_EQ(attested["counter"], 0);
    EXPECT_EQ(attested["aaguid"], "6e1a7c3b2f944d0e9b58c4a1e7f3d2b6");
    EXPECT_EQ(attested["credentialID"], base64URL(registration->credentialID));
    EXPECT_EQ(attested["cose"], (json{{"1", 2}, {"3", -7}, {"-1", 1}}));
    EXPECT_EQ(attested["trailing"], 0);

    // keepassxc-cli reads the passkey's fields from the saved file.
    auto shown = keepassxcShows(DatabaseListStore::copyLocation(reference), password, "webauthn.io",
                                {"KPEX_PASSKEY_CREDENTIAL_ID", "KPEX_PASSKEY_RELYING_PARTY", "KPEX_PASSKEY_USERNAME",
                                 "KPEX_PASSKEY_USER_HANDLE", "KPEX_PASSKEY_PRIVATE_KEY_PEM"});
    EXPECT_TRUE(shown.starts_with(base64URL(registration->credentialID) + "\nwebauthn.io\nalice\nAQI\n-----BEGIN PRIVATE KEY-----"))
        << shown;

    // The new passkey signs an assertion that the attested key verifies.
    const Bytes registeredID = registration->credentialID;
    window = std::make_shared<FakeWindow>();
    makeCoordinator();
    coordinator->prepareInterfaceToProvideCredential(assertionRequest(registeredID, 0x77));
    appear();
    unlock();
    auto* assertion = std::get_if<AutoFillPasskeyAssertionCredential>(&onlyAnswer());
    ASSERT_TRUE(assertion);
    EXPECT_EQ(relyingPartyReads(root, assertionCheck(attested["x"], attested["y"], *assertion)),
              (json{{"valid", true}}));
}

// ---- Adding the service's address

TEST_F(CoordinatorTest, AddingTheAddressSavesOnceAndFills) {
    auto entry = sealed(passwordEntry("Shop", "bob", "https://shop.example.com"));
    entry.customFields.emplace("KP2A_URL_1", "https://one.example.org");
    entry.customFields.emplace("KP2A_URL_3", "https://three.example.org");
    useDatabase({entry});
    coordinator->prepareCredentialList({{"https://login.example.com/", Type::URL}});
    appear();
    unlock();
    ASSERT_TRUE(window->sheet);
    ASSERT_EQ(entryTitles(window->sheet->possibleEntries), (std::vector<std::string>{"Shop"}));
    auto add = window->sheet->onAddURLToPossible;
    add(*window->sheet->possibleEntries.front());
    add(*window->sheet->possibleEntries.front());  // ignored while the first save runs
    EXPECT_TRUE(coordinator->isSaveRunning());
    run();
    EXPECT_EQ(passwordAnswered(), "bob/secret");
    auto saved = storage::readWholeFile(DatabaseListStore::copyLocation(reference));
    auto parsed = KDBXParser::parseKDBX4(saved, keyOf(password).bytes(), writeKey, KDFExecutionPolicy::application());
    const auto& fields = parsed.root->groups.at(0)->entries.at(0).customFields;
    EXPECT_EQ(fields.at("KP2A_URL_2"), "https://login.example.com/");
    EXPECT_EQ(fields.size(), 3u);
    EXPECT_EQ(keepassxcShows(DatabaseListStore::copyLocation(reference), password, "Shop",
                             {"URL", "KP2A_URL_1", "KP2A_URL_2", "KP2A_URL_3"}),
              "https://shop.example.com\nhttps://one.example.org\nhttps://login.example.com/\nhttps://three.example.org\n");

    // The copy changed after it was read: a conflict, nothing written.
    window = std::make_shared<FakeWindow>();
    makeCoordinator();
    coordinator->prepareCredentialList({{"https://accounts.example.com/", Type::URL}});
    appear();
    unlock();
    ASSERT_TRUE(window->sheet);
    auto changed = databaseWith({"someone else"}, keyOf(password));
    writeFile(DatabaseListStore::copyLocation(reference), std::string(changed.begin(), changed.end()));
    window->sheet->onAddURLToPossible(*window->sheet->possibleEntries.front());
    run();
    EXPECT_EQ(cancelAnswered(), 0);
    EXPECT_EQ(storage::readWholeFile(DatabaseListStore::copyLocation(reference)), changed);
}

// keepassxc-cli writes this fixture as KDBX 3.1: it opens, fills, and is never written.
TEST_F(CoordinatorTest, AKeepassxcMadeKDBX31DatabaseFillsButIsNeverWritten) {
    useFixture();
    coordinator->prepareCredentialList({{"https://login.example.com/", Type::URL}});
    appear();
    unlock();
    ASSERT_TRUE(window->sheet);
    ASSERT_EQ(entryTitles(window->sheet->possibleEntries), (std::vector<std::string>{"Mail", "Shop"}));
    window->sheet->onSelectPossible(*window->sheet->possibleEntries.front());
    EXPECT_EQ(passwordAnswered(), "bob/mail s\u20ACcret");

    window = std::make_shared<FakeWindow>();
    makeCoordinator();
    coordinator->prepareCredentialList({{"https://login.example.com/", Type::URL}});
    appear();
    unlock();
    ASSERT_TRUE(window->sheet);
    window->sheet->onAddURLToPossible(*window->sheet->possibleEntries.front());
    run();
    EXPECT_EQ(cancelAnswered(), 0);
    EXPECT_EQ(storage::readWholeFile(DatabaseListStore::copyLocation(reference)), fileBytes);

    window = std::make_shared<FakeWindow>();
    makeCoordinator();
    Request request;
    request.type = Request::Type::passkey;
    request.identity.kind = CredentialIdentity::Kind::passkey;
    request.identity.serviceIdentifier = {"webauthn.io", Type::domain};
    request.identity.user = "alice";
    request.identity.userHandle = Bytes{7, 7};
    request.supportedAlgorithms = {-7};
    coordinator->prepareInterfaceForPasskeyRegistration(request);
    appear();
    unlock();
    ASSERT_TRUE(window->alert);
    EXPECT_EQ(window->alert->title, "Read-only Database");
    EXPECT_EQ(window->alert->message,
              "Legacy KDBX 3.1 databases can be opened, but Calvento only allows them in read-only mode.");
    window->answerAlert(0);
    EXPECT_EQ(cancelAnswered(), 1);
}

TEST(AutoFillPayloads, AddingAnAddress) {
    auto key = SymmetricKey::random();
    auto entry = passwordEntry("Shop", "bob", "HTTPS://WWW.Shop.Example.com./path");
    entry.password = EncryptedValue::seal("pw", key);
    entry.customFields.emplace("KP2A_URL_1", "one.example.org");
    entry.customFields.emplace("KP2A_URL_3", "three.example.org");
    entry.totpConfig = TOTPConfig{EncryptedValue::seal("JBSWY3DPEHPK3PXP", key), std::nullopt, std::nullopt};
    struct Case {
        std::string address;
        std::optional<std::string> field;  // the new field's name; none: nothing to add
    } cases[] = {
        {"https://shop.example.com", std::nullopt},
        {"shop.example.com", std::nullopt},
        {"https://one.example.org/login", std::nullopt},
        {"https://login.example.com", "KP2A_URL_2"},
        {"no host here/", "KP2A_URL_2"},
    };
    for (const auto& c : cases) {
        auto payload = payloadAddingURL(entry, c.address, key);
        ASSERT_EQ(payload.has_value(), c.field.has_value()) << c.address;
        if (!payload) continue;
        EXPECT_EQ(std::string(payload->customFields.at(*c.field)), c.address);
        EXPECT_EQ(std::string(payload->password), "pw");
        EXPECT_TRUE(payload->protectedCustomFieldKeys.empty());
        ASSERT_TRUE(payload->totpConfig);
        EXPECT_FALSE(payload->totpConfig->otpauthURI);
    }
    auto broken = entry;
    broken.password = EncryptedValue(Bytes(40, 1), true);
    EXPECT_ANY_THROW(payloadAddingURL(broken, "https://new.example", key));

    auto passkey = payloadAddingPasskey(entry, passkeyCustomFields(Bytes(32, 1), "PEM", "rp", "u", Bytes{2}), key);
    EXPECT_EQ(std::string(passkey.customFields.at(std::string(PasskeyCredential::relyingPartyField))), "rp");
    EXPECT_EQ(passkey.protectedCustomFieldKeys.size(), 3u);
    EXPECT_EQ(std::string(passkey.customFields.at("KP2A_URL_1")), "one.example.org");
}

TEST(AutoFillPasskeyCreator, GroupsAndExistingEntries) {
    KPGroup root(Uuid::random(), "Root");
    auto work = KPGroup::make(Uuid::random(), "Work");
    auto mail = KPGroup::make(Uuid::random(), "Mail");
    auto hidden = KPGroup::make(Uuid::random(), "Hidden");
    hidden->searchingEnabled = KPInheritableBool::disabled;
    auto inherits = KPGroup::make(Uuid::random(), "Inherits");
    auto enabled = KPGroup::make(Uuid::random(), "Enabled");
    enabled->searchingEnabled = KPInheritableBool::enabled;
    hidden->groups = {inherits, enabled};
    auto bin = KPGroup::make(Uuid::random(), "Bin");
    bin->groups = {KPGroup::make(Uuid::random(), "Binned")};
    work->groups = {mail};
    root.groups = {work, hidden, KPGroup::make(Uuid::random(), "Home"), bin};
    root.recycleBinUUID = bin->id;
    std::vector<CredentialProviderPasskeyCreatorContext::Group> groups;
    for (const auto& group : root.groups) CredentialProviderCoordinator::collectCreatorGroups(*group, std::nullopt, true, root, groups);
    std::vector<std::string> paths;
    for (const auto& g : groups) paths.push_back(g.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"Work", "Work \u203A Mail", "Hidden \u203A Enabled", "Home"}));

    const Date now{1000};
    auto b = passwordEntry("b site", "ALICE", "https://webauthn.io");
    auto a = passwordEntry("a site", "alice", "https://webauthn.io");
    auto other = passwordEntry("A first", "bob", "https://webauthn.io");
    auto titledOnly = passwordEntry("webauthn.io login", "carol", "https://elsewhere.org");
    auto keyed = passkeyEntry("Keyed", "webauthn.io", "AQID");
    keyed.url = "https://webauthn.io";
    auto expired = passwordEntry("Expired", "alice", "https://webauthn.io");
    expired.expires = true;
    expired.expiryTime = Date{999};
    auto existing = CredentialProviderCoordinator::passkeyCreatorExistingEntries(
        shared({b, other, keyed, a, expired, titledOnly}), "webauthn.io", "Alice", now);
    std::vector<std::string> order;
    for (const auto& e : existing) order.push_back(e.title);
    EXPECT_EQ(order, (std::vector<std::string>{"a site", "b site", "A first", "webauthn.io login"}));
}

}  // namespace
}  // namespace tessaly
