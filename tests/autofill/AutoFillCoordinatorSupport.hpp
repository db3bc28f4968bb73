/*
 * Lets a test walk a credential request through by hand: list a database with useDatabase() or
 * useFixture(), call appear(), answer the password alert with unlock(), then read the result with
 * onlyAnswer() or its two wrappers. The window double keeps each sheet and callback it is given
 * until the test uses it. Work on the main queue and the worker pool advances in run(), which
 * appear() and unlock() call themselves; after answering a sheet or an alert directly, a test
 * calls run() before it checks the outcome.
 */
#pragma once

// A coordinator over a real database file on the manual queues, with a window double that
// records what it was asked to show and a completer that records the one answer.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <variant>

#include "Tessaly/autofill/CredentialIdentityUpdater.hpp"
#include "Tessaly/autofill/CredentialProviderCoordinator.hpp"
#include "Tessaly/model/PasskeyCredential.hpp"
#include "Tessaly/storage/Bookmark.hpp"
#include "autofill/AutoFillTestEntries.hpp"
#include "sync/AutoFillTestSupport.hpp"

namespace tessaly::testing {

using Answer = std::variant<AutoFillCancelCode, AutoFillPasswordCredential, AutoFillPasskeyAssertionCredential,
                            AutoFillPasskeyRegistrationCredential, AutoFillOneTimeCodeCredential>;

// Answers are appended, never overwritten, so a request completed twice leaves two entries and
// onlyAnswer() fails on them.
class RecordingCompleter final : public CredentialProviderRequestCompleting {
public:
    std::vector<Answer> answers;
    void cancelRequest(AutoFillCancelCode code) override { answers.emplace_back(code); }
    void completeRequest(const AutoFillPasswordCredential& c) override { answers.emplace_back(c); }
    void completeAssertionRequest(const AutoFillPasskeyAssertionCredential& c) override { answers.emplace_back(c); }
    void completeRegistrationRequest(const AutoFillPasskeyRegistrationCredential& c) override { answers.emplace_back(c); }
    void completeOneTimeCodeRequest(const AutoFillOneTimeCodeCredential& c) override { answers.emplace_back(c); }
};

class FakeWindow final : public CredentialProviderPresenting {
public:
    bool appeared = false;
    bool hosting = false;
    bool finished = false;
    std::optional<AutoFillSearchSheet> sheet;
    std::optional<CredentialProviderPasskeyCreatorSheet> creator;
    std::function<void()> noDatabases;
    std::function<void(std::optional<SecureString>)> passwordAlert;
    // Counts presentations and is not lowered by an answer, so a test can tell that the password
    // was asked for again.
    int passwordAlerts = 0;
    std::optional<CredentialProviderAlert> alert;
    std::function<void(std::size_t)> alertAnswer;
    RecordingCompleter recorder;

    bool hasAppeared() const override { return appeared; }
    bool isShowingHostedContent() const override { return hosting; }
    void showSearchSheet(AutoFillSearchSheet s) override {
        sheet = std::move(s);
        hosting = true;
    }
    void showNoEnabledDatabases(std::function<void()> onDismiss) override {
        noDatabases = std::move(onDismiss);
        hosting = true;
    }
    void showPasskeyCreator(CredentialProviderPasskeyCreatorSheet s) override {
        creator = std::move(s);
        hosting = true;
    }
    void removeHostedContent() override {
        // Alerts are kept apart from hosted content: presenting one leaves this flag alone, and
        // removing the content leaves a waiting alert in place.
        hosting = false;
        sheet.reset();
        noDatabases = nullptr;
    }
    void presentMasterPasswordAlert(std::function<void(std::optional<SecureString>)> answer) override {
        ++passwordAlerts;
        passwordAlert = std::move(answer);
    }
    void presentAlert(CredentialProviderAlert a, std::function<void(std::size_t)> answer) override {
        alert = std::move(a);
        alertAnswer = std::move(answer);
    }
    void markRequestFinished() override { finished = true; }
    CredentialProviderRequestCompleting& completer() override { return recorder; }

    void answerPassword(std::optional<std::string> text) {
        // The callback is moved out and the field cleared before the call, because the answer may
        // present another alert at once and store its callback in the same field. Clearing
        // afterwards would wipe out the new one.
        auto answer = std::move(passwordAlert);
        passwordAlert = nullptr;
        ASSERT_TRUE(answer);
        answer(text ? std::optional<SecureString>(SecureString(*text)) : std::nullopt);
    }
    void answerAlert(std::size_t button) {
        auto answer = std::move(alertAnswer);
        alertAnswer = nullptr;
        // Cleared before the call for the same reason: an alert raised from inside the answer is
        // still set when this returns.
        alert.reset();
        ASSERT_TRUE(answer);
        answer(button);
    }
};

// Gives null when the answer is a credential.
inline const AutoFillCancelCode* cancelOf(const Answer& answer) { return std::get_if<AutoFillCancelCode>(&answer); }

class CoordinatorTest : public StorageTest {
protected:
    // Eight characters but ten bytes in UTF-8, as the euro sign takes three, so unlocking with it
    // also exercises non-ASCII text.
    static constexpr const char* password = "h\u20ACllo pw";

    void SetUp() override {
        StorageTest::SetUp();
        CredentialIdentityUpdater::setQueueForTesting(&identityQueue);
        window = std::make_shared<FakeWindow>();
    }

    void TearDown() override {
        // The order matters: the coordinator goes first so that it can submit nothing more, the
        // queue is then drained while the storage is still set up, and the static pointer is
        // cleared before the queue member it refers to is destroyed.
        coordinator.reset();
        identityQueue.waitUntilIdle();
        CredentialIdentityUpdater::setQueueForTesting(nullptr);
        StorageTest::TearDown();
    }

    // Writes the entries into Vault.kdbx (one group "Top"), lists it and makes the coordinator.
    void useDatabase(const std::vector<KPEntry>& entries, std::string_view pw = password) {
        addDatabase(entries, "Vault.kdbx", pw);
        makeCoordinator();
    }

    // Writes the entries into a new file of that name (one group "Top") and adds it to the
    // list; `reference`, `file` and `fileBytes` then describe it.
    void addDatabase(const std::vector<KPEntry>& entries, const std::string& filename, std::string_view pw = password) {
        auto root = KPGroup::make(Uuid::random(), "Root");
        auto top = KPGroup::make(Uuid::random(), "Top");
        for (const auto& entry : entries) top->entries.push_back(entry);
        root->groups.push_back(top);
        topGroupID = top->id;
        const auto& cipher = KDBXIdentifiers::aes256;
        KDBXWriter::NewDatabase settings{Bytes(cipher.begin(), cipher.end()), quickArgon2(), 3, {}};
        // The writer gets the key that sealed() uses, so entries passed in need their passwords
        // sealed under writeKey.
        fileBytes = KDBXWriter::write(*root, KPMeta{}, keyOf(pw).bytes(), writeKey, settings,
                                      KDFExecutionPolicy::application());
        file = userFiles / filename;
        // The name must be new within the test. A failed assertion leaves only this helper, so the
        // caller goes on with the previous reference.
        ASSERT_FALSE(fs::exists(file));
        writeFile(file, std::string(fileBytes.begin(), fileBytes.end()));
        reference = makeReference(filename);
        reference.bookmarkData = storage::Bookmark::create(file);
        // Loading and appending keeps databases added earlier, so repeated calls build up a list.
        auto list = DatabaseListStore::load();
        list.push_back(reference);
        ASSERT_TRUE(DatabaseListStore::save(list));
        // Each database gets the same opening date, 100, so this alone does not rank one as more
        // recent than another.
        DatabaseListStore::recordOpened(reference.id, Date{100});
        // The application keeps this copy in the container; the provider reads and saves it.
        DatabaseListStore::writeManagedCopy(fileBytes, reference);
    }

    // The keepassxc-cli-made AutoFill.kdbx ("h€llo pw"), listed with its container copy.
    void useFixture() {
        fileBytes = storage::readWholeFile(fs::path(CALVENTO_FIXTURES_DIR) / "autofill" / "AutoFill.kdbx");
        file = userFiles / "AutoFill.kdbx";
        writeFile(file, std::string(fileBytes.begin(), fileBytes.end()));
        reference = makeReference("AutoFill.kdbx");
        reference.bookmarkData = storage::Bookmark::create(file);
        // Saves a list with this database alone, replacing one built by addDatabase(), and leaves
        // topGroupID unchanged.
        ASSERT_TRUE(DatabaseListStore::save({reference}));
        DatabaseListStore::recordOpened(reference.id, Date{100});
        DatabaseListStore::writeManagedCopy(fileBytes, reference);
        makeCoordinator();
    }

    void makeCoordinator() {
        auto env = CredentialProviderCoordinator::Environment::live(main, workers);
        // Only the clock is replaced in the live environment. The lambda reads the fixture's field
        // at each call, so a test can move time after the coordinator exists.
        env.now = [this] { return now; };
        coordinator = CredentialProviderCoordinator::make(window, env);
    }

    void appear() {
        // Set before the call, so that hasAppeared() already answers true while the coordinator
        // handles the appearance.
        window->appeared = true;
        coordinator->viewDidAppear();
        run();
    }

    void run() {
        // Work on one queue may post to the other, so rounds repeat until one in which both ran
        // nothing. The language does not fix which operand of the sum runs first, so a test must
        // not depend on the order within a round.
        while (main.runUntilIdle() + workers.runUntilIdle() > 0) {
        }
    }

    void unlock(std::string_view pw = password) {
        ASSERT_TRUE(window->passwordAlert) << "no password alert";
        window->answerPassword(std::string(pw));
        run();
    }

    KPEntry sealed(KPEntry entry, std::string_view pw = "secret") {
        // The entry is a copy, so the caller's stays as it was. The key is random for each test,
        // so a sealed entry cannot be shared between tests.
        entry.password = EncryptedValue::seal(pw, writeKey);
        return entry;
    }

    const Answer& onlyAnswer() {
        // A fatal assertion cannot be used in a function that returns a value. With no answer the
        // test is marked failed and the static value gives callers a valid reference; with
        // several, the first is returned.
        EXPECT_EQ(window->recorder.answers.size(), 1u);
        static const Answer none = AutoFillCancelCode::failed;
        return window->recorder.answers.empty() ? none : window->recorder.answers.front();
    }

    std::string passwordAnswered() {
        auto* credential = std::get_if<AutoFillPasswordCredential>(&onlyAnswer());
        // User "bob" with password "secret" gives "bob/secret"; an answer of another kind gives
        // "none".
        return credential ? std::string(credential->user) + "/" + std::string(credential->password) : "none";
    }

    std::optional<int> cancelAnswered() {
        auto* code = cancelOf(onlyAnswer());
        // Empty for a credential. With no answer at all it is the number of the failed code, after
        // onlyAnswer() has recorded the failure.
        return code ? std::optional<int>(static_cast<int>(*code)) : std::nullopt;
    }

    // The queues come before the window and the coordinator, so they are destroyed after them.
    ManualMainQueue main;
    ManualWorkerPool workers;
    CredentialIdentityStoreMutationQueue identityQueue;
    std::shared_ptr<FakeWindow> window;
    std::shared_ptr<CredentialProviderCoordinator> coordinator;
    SymmetricKey writeKey = SymmetricKey::random();
    DatabaseReference reference;
    Uuid topGroupID;
    fs::path file;
    Bytes fileBytes;
};

}  // namespace tessaly::testing
