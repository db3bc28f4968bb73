/*
 * Follows credential identities from entry to file. Builders turn an entry's hosts, passkey fields
 * and code settings into identities tagged with a database and entry id; refresh and removal jobs
 * read those tags to decide which stored identities are theirs; a queue runs such jobs one at a
 * time; and a store keeps the result as JSON. The job tests use an in-memory store that records
 * its calls, the later ones a real file in a test container. The last test drives the whole chain
 * through the process-wide hooks, which it has to undo at its end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "Tessaly/autofill/CredentialIdentityStore.hpp"
#include "Tessaly/autofill/CredentialIdentityUpdater.hpp"
#include "Tessaly/model/SettingsService.hpp"
#include "Tessaly/platform/AtomicFile.hpp"
#include "Tessaly/sync/AutoFillSaveCoordinator.hpp"
#include "autofill/AutoFillTestEntries.hpp"
#include "storage/StorageTestSupport.hpp"

namespace tessaly {
namespace {

using namespace tessaly::testing;
namespace U = CredentialIdentityUpdater;
using Kind = CredentialIdentity::Kind;
using Record = CredentialRecordIdentifier;

// Dereferenced at start-up, so these texts must parse. This one has digits only; the other two
// hold letters, which is what lets the tests tell upper case from lower case.
const Uuid databaseA = *Uuid::parse("11111111-2222-3333-4444-555555555555");
const Uuid databaseB = *Uuid::parse("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
const Uuid entryX = *Uuid::parse("0F0F0F0F-1234-5678-9ABC-DEF012345678");

// ---- Record identifiers

TEST(CredentialRecordIdentifier, TextFormAndParsing) {
    Record record{databaseA, entryX};
    EXPECT_EQ(record.stringValue(), "v2:11111111-2222-3333-4444-555555555555:0F0F0F0F-1234-5678-9ABC-DEF012345678");
    // 3 characters for the prefix, 36 for each of the two ids and 1 for the colon between them: 3
    // + 36 + 1 + 36 = 76.
    EXPECT_EQ(record.stringValue().size(), 76u);

    const std::string a = "11111111-2222-3333-4444-555555555555";
    const std::string x = "0f0f0f0f-1234-5678-9abc-def012345678";
    // A bare entry id in either case is the legacy form, which names no database. The prefix has
    // to be a lower-case v2 and the text has to fit exactly: a trailing colon, an empty or absent
    // database id, an id one digit short or a leading space makes it unrecognized, and nothing is
    // trimmed to rescue it.
    struct Case {
        std::string text;
        Record::ParseResult expected;
    } cases[] = {
        {"v2:" + a + ":" + x, Record{databaseA, entryX}},
        {x, Record::Legacy{entryX}},
        {"0F0F0F0F-1234-5678-9ABC-DEF012345678", Record::Legacy{entryX}},
        {"V2:" + a + ":" + x, Record::Unrecognized{}},
        {"v2:" + a + ":" + x + ":", Record::Unrecognized{}},
        {"v2::" + x, Record::Unrecognized{}},
        {"v2:" + x, Record::Unrecognized{}},
        {"v3:" + a + ":" + x, Record::Unrecognized{}},
        {"v2:" + a + ":" + x.substr(1), Record::Unrecognized{}},
        {" " + x, Record::Unrecognized{}},
        {"", Record::Unrecognized{}},
    };
    for (const auto& c : cases) EXPECT_EQ(Record::parse(c.text), c.expected) << c.text;
    // Lower-case input comes back upper-case.
    auto parsed = Record::parse("v2:" + a + ":" + x);
    EXPECT_EQ(std::get<Record>(parsed).stringValue(), record.stringValue());
}

// ---- Host rules

TEST(CredentialIdentityUpdater, HostRules) {
    // The domain is the public suffix plus one label, in lower case and without a trailing dot:
    // shop.example.co.uk gives example.co.uk, while co.uk has no label in front of the suffix and
    // gives nothing. Addresses and single labels have no domain. A port is not cut off here, so
    // the caller has to pass a bare host.
    struct Case {
        std::string host;
        std::optional<std::string> domain;
    } domains[] = {
        {"login.example.com", "example.com"},
        {"Example.COM", "example.com"},
        {"example.com.", "example.com"},
        {"shop.example.co.uk", "example.co.uk"},
        {"192.168.1.10", std::nullopt},
        {"localhost", std::nullopt},
        {"example.com:8443", std::nullopt},
        {"::1", std::nullopt},
        {"co.uk", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : domains) EXPECT_EQ(U::registrableDomain(c.host), c.domain) << c.host;

    // Codes keep the full host where passwords are reduced to the domain: accounts.example.com
    // stays as it is. Surrounding whitespace, a leading www and a trailing dot go, and a text
    // without a scheme is accepted. With a scheme, ftp is refused; addresses and single labels
    // give nothing either way.
    struct CodeCase {
        std::string url;
        std::optional<std::string> host;
    } codes[] = {
        {"https://accounts.example.com/login", "accounts.example.com"},
        {"  www.Example.com.  ", "example.com"},
        {"http://WWW.example.org/", "example.org"},
        {"ftp://files.example.com", std::nullopt},
        {"https://10.0.0.1/", std::nullopt},
        {"https://intranet/", std::nullopt},
        {"", std::nullopt},
        {" \n", std::nullopt},
    };
    for (const auto& c : codes) EXPECT_EQ(U::oneTimeCodeServiceHost(c.url), c.host) << c.url;

    // Drops whitespace, scheme, path and a leading www and lowers the case, but keeps other
    // subdomains such as login. A blank text comes back empty instead of failing, and the passkey
    // builder then gives no identity for it.
    struct PartyCase {
        std::string text;
        std::string normalized;
    } parties[] = {
        {"  https://WWW.Example.com/path ", "example.com"},
        {"www.example.com", "example.com"},
        {"Login.Example.COM", "login.example.com"},
        {"   ", ""},
    };
    for (const auto& c : parties) EXPECT_EQ(U::normalizedRelyingParty(c.text), c.normalized) << c.text;
}

TEST(CredentialIdentityUpdater, Base64URL) {
    // Chosen to reach both letters that differ between the alphabets: the first three bytes split
    // into the six-bit values 62, 63, 62, 63, written - _ - _. The last byte fills two more
    // characters, AQ, and no padding follows.
    Bytes bytes{0xfb, 0xff, 0xbf, 0x01};
    EXPECT_EQ(U::encodeBase64URL(bytes), "-_-_AQ");
    EXPECT_EQ(U::decodeBase64URL("-_-_AQ"), bytes);
    // Decoding is wider than encoding: the standard alphabet and padding are read too. Whitespace
    // is not skipped, so a space inside or a newline at the end fails the whole text, while an
    // empty text is a valid empty value.
    EXPECT_EQ(U::decodeBase64URL("+/+/AQ=="), bytes);
    EXPECT_EQ(U::decodeBase64URL(""), Bytes{});
    EXPECT_EQ(U::decodeBase64URL("-_-_ AQ"), std::nullopt);
    EXPECT_EQ(U::decodeBase64URL("-_-_AQ=\n"), std::nullopt);
    // 32 bytes are 256 bits, which need 43 characters of six bits; padding would make it 44. Each
    // full group of three such bytes ends in the value 62, so a standard + would show up here.
    Bytes id32(32, 0x3e);
    auto text = U::encodeBase64URL(id32);
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
    EXPECT_EQ(U::decodeBase64URL(text), id32);
}

// ---- Builders

std::vector<std::string> services(const std::vector<CredentialIdentity>& identities) {
    // Keeps the order of the identities and any repeats, so comparing these lists also checks
    // sorting and duplicates.
    std::vector<std::string> out;
    for (const auto& identity : identities) out.push_back(identity.serviceIdentifier.identifier);
    return out;
}

TEST(CredentialIdentityUpdater, PasswordIdentities) {
    // Hosts come from the entry's URL and its KP2A_URL_ fields, are reduced to domains, and come
    // out sorted without repeats: login.example.com and example.com give a single example.com. An
    // entry without a password, or with neither user name nor title, gives nothing. The lambdas
    // called on the spot are there to add the extra URL field before the entry enters the table.
    struct Case {
        const char* name;
        KPEntry entry;
        std::vector<std::string> domains;
    } cases[] = {
        {"host and bare domain give one", [] {
             auto e = passwordEntry("Mail", "bob", "https://login.example.com/path");
             e.customFields.emplace("KP2A_URL_1", "example.com");
             return e;
         }(), {"example.com"}},
        {"sorted", [] {
             auto e = passwordEntry("Mail", "bob", "https://zeta.org");
             e.customFields.emplace("KP2A_URL_1", "alpha.net");
             return e;
         }(), {"alpha.net", "zeta.org"}},
        {"ftp still has a domain", passwordEntry("Files", "bob", "ftp://files.example.com"), {"example.com"}},
        {"trailing dot", passwordEntry("Dot", "bob", "https://example.com./"), {"example.com"}},
        {"addresses and single labels", passwordEntry("Router", "admin", "http://192.168.1.1"), {}},
        {"no dot", passwordEntry("Intranet", "admin", "https://intranet/"), {}},
        {"port in host text", passwordEntry("Port", "admin", "[::1]:8080"), {}},
        {"no password", passwordEntry("Empty", "bob", "https://example.com", false), {}},
        {"no name", passwordEntry("", "", "https://example.com"), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(services(U::passwordIdentities(c.entry, databaseA)), c.domains) << c.name;

    // With no user name the title is shown as the user, so an entry that has only a title still
    // gets an identity.
    auto titled = passwordEntry("Title only", "", "https://example.com");
    auto identities = U::passwordIdentities(titled, databaseA);
    ASSERT_EQ(identities.size(), 1u);
    EXPECT_EQ(identities[0].user, "Title only");
    EXPECT_EQ(identities[0].recordIdentifier, (Record{databaseA, titled.id}.stringValue()));
    EXPECT_EQ(identities[0].serviceIdentifier.type, CredentialServiceIdentifier::Type::domain);
}

TEST(CredentialIdentityUpdater, OneTimeCodeAndPasskeyIdentities) {
    auto e = withCode(passwordEntry("", "carol", "https://accounts.example.com/x"));
    e.customFields.emplace("KP2A_URL_1", "ftp://files.example.com");
    e.customFields.emplace("KP2A_URL_2", "https://ACCOUNTS.example.com/y");
    e.customFields.emplace("KP2A_URL_3", "www.example.org");
    auto codes = U::oneTimeCodeIdentities(e, databaseA);
    EXPECT_EQ(services(codes), (std::vector<std::string>{"accounts.example.com", "example.org"}));
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes[0].user, "carol");
    EXPECT_EQ(services(U::passwordIdentities(e, databaseA)), (std::vector<std::string>{"example.com", "example.org"}));
    EXPECT_TRUE(U::oneTimeCodeIdentities(passwordEntry("T", "u", "https://example.com"), databaseA).empty());
    // A code alone is not enough: with neither user name nor title there is nothing to show as the
    // user.
    EXPECT_TRUE(U::oneTimeCodeIdentities(withCode(passwordEntry("", "", "https://example.com")), databaseA).empty());

    auto key = passkeyEntry("", "  WebAuthn.IO \n", "AQID", "BAUG");
    // Makes sure the entry's own user name is empty, so the alice expected below can have come
    // only from the passkey's field.
    key.username.clear();
    auto passkey = U::passkeyIdentity(key, databaseB);
    ASSERT_TRUE(passkey);
    EXPECT_EQ(passkey->serviceIdentifier.identifier, "webauthn.io");
    EXPECT_EQ(passkey->user, "alice");
    EXPECT_EQ(passkey->credentialID, (Bytes{1, 2, 3}));
    EXPECT_EQ(passkey->userHandle, (Bytes{4, 5, 6}));
    EXPECT_EQ(passkey->recordIdentifier, (Record{databaseB, key.id}.stringValue()));
    // No name, no password: only the passkey.
    EXPECT_TRUE(U::passwordIdentities(key, databaseB).empty());

    // Each of the first three spoils one required part: a space inside the credential id, a user
    // handle that is not base64url, a blank relying party. Any one of them drops the identity; the
    // last line shows that the same entry with good values gives one.
    EXPECT_FALSE(U::passkeyIdentity(passkeyEntry("", "example.com", "AQ ID"), databaseA));
    EXPECT_FALSE(U::passkeyIdentity(passkeyEntry("", "example.com", "AQID", "%%"), databaseA));
    EXPECT_FALSE(U::passkeyIdentity(passkeyEntry("", "   ", "AQID"), databaseA));
    EXPECT_TRUE(U::passkeyIdentity(passkeyEntry("", "example.com", "AQID"), databaseA));
}

// ---- Jobs over a store that records its calls

class RecordingStore final : public CredentialIdentityStoreProviding {
public:
    // Steers which road a job takes. The default is enabled with incremental updates; {true,
    // false} is enabled without them, where a job can only replace or clear the whole store.
    State current;
    std::vector<CredentialIdentity> identities;
    std::vector<std::string> calls;
    // Names of the calls that are to throw. Reading the state or the identities is neither
    // recorded nor able to fail here.
    std::set<std::string> failing;

    State state() override { return current; }
    std::vector<CredentialIdentity> existingIdentities() override { return identities; }
    void save(const std::vector<CredentialIdentity>& added) override {
        call("save");
        // Appends without looking for an identity already there, unlike the file store, which
        // updates it in place. A job that saved without removing first would therefore show up as
        // repeats.
        identities.insert(identities.end(), added.begin(), added.end());
    }
    void replace(const std::vector<CredentialIdentity>& all) override {
        call("replace");
        identities = all;
    }
    void remove(const std::vector<CredentialIdentity>& targets) override {
        call("remove");
        // Compares whole identities, so a job must pass back what it read from the store and not a
        // rebuilt likeness.
        std::erase_if(identities, [&](const CredentialIdentity& i) {
            return std::find(targets.begin(), targets.end(), i) != targets.end();
        });
    }
    void removeAll() override {
        call("removeAll");
        identities.clear();
    }

private:
    void call(const std::string& name) {
        // Recorded before the throw, and each changing method calls this before it touches the
        // list. A failed call is thus visible in calls while identities stay as they were.
        calls.push_back(name);
        if (failing.contains(name))
            throw CredentialIdentityStoreError(CredentialIdentityStoreErrorCode::writeFailed, "disk full");
    }
};

// Without a record the identity belongs to no database a job could name; the text may also be
// legacy or nonsense, since nothing is checked here.
CredentialIdentity identityOf(std::optional<std::string> record, std::string service = "old.example") {
    CredentialIdentity identity;
    identity.serviceIdentifier = {std::move(service), CredentialServiceIdentifier::Type::domain};
    identity.user = "someone";
    identity.recordIdentifier = std::move(record);
    return identity;
}

class IdentityJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps this category alone, so that other log lines cannot upset the exact comparisons.
        // Errors get an E and every other level an I.
        setLogSinkForTesting([this](LogLevel level, std::string_view category, std::string_view message) {
            if (category == "CredentialIdentityStore")
                messages.push_back((level == LogLevel::error ? "E " : "I ") + std::string(message));
        });
    }
    // The sink holds this fixture's address and is shared by the process, so it has to go before
    // the fixture does.
    void TearDown() override { setLogSinkForTesting({}); }

    // Gives the 2 + 1 + 1 that the log lines count: Mail and Bank have passwords, Key has a
    // passkey and no password, and Bank carries a code as well. Four identities come from three
    // entries.
    std::vector<KPEntry> entries() {
        auto withDomains = passwordEntry("Mail", "bob", "https://mail.example.com");
        auto key = passkeyEntry("Key", "webauthn.io", "AQID");
        auto code = withCode(passwordEntry("Bank", "eve", "https://bank.example.net"));
        return {withDomains, key, code};
    }

    RecordingStore store;
    std::vector<std::string> messages;
};

TEST_F(IdentityJobTest, RefreshReplacesTheWholeStoreWhenNothingElseIsInIt) {
    // One identity of the database itself and one legacy identity: both are stale for this
    // refresh, so nothing needs keeping and a single replace does the work. The new list holds the
    // passwords first, then the passkey, then the code.
    store.identities = {identityOf(Record{databaseA, entryX}.stringValue()), identityOf(entryX.string())};
    U::replaceDatabaseIdentities(entries(), databaseA, store);
    EXPECT_EQ(store.calls, (std::vector<std::string>{"replace"}));
    EXPECT_EQ(services(store.identities), (std::vector<std::string>{"example.com", "example.net", "webauthn.io",
                                                                    "bank.example.net"}));
    EXPECT_EQ(messages, (std::vector<std::string>{"I Populated identity store with 2 password + 1 passkey + 1 OTC identities"}));

    store.calls.clear();
    // The store now holds only this database's identities and there are none to write, so it is
    // cleared instead of being replaced with an empty list.
    U::replaceDatabaseIdentities({}, databaseA, store);
    EXPECT_EQ(store.calls, (std::vector<std::string>{"removeAll"}));
}

TEST_F(IdentityJobTest, RefreshInPlaceKeepsOtherDatabasesAndUnreadableIdentities) {
    auto other = identityOf(Record{databaseB, entryX}.stringValue(), "other.example");
    auto unreadable = identityOf(std::nullopt, "system.example");
    auto unknown = identityOf("something else", "unknown.example");
    // Two of the five are stale: the one of database A and the legacy one. Database B's must
    // survive, and so must the two whose record is absent or unreadable, because nobody can tell
    // whose they are. They are reported in one error line however many there are, and the refresh
    // goes on.
    store.identities = {other, identityOf(Record{databaseA, entryX}.stringValue()), identityOf(entryX.string()),
                        unreadable, unknown};
    U::replaceDatabaseIdentities(entries(), databaseA, store);
    EXPECT_EQ(store.calls, (std::vector<std::string>{"remove", "save"}));
    EXPECT_EQ(services(store.identities),
              (std::vector<std::string>{"other.example", "system.example", "unknown.example", "example.com",
                                        "example.net", "webauthn.io", "bank.example.net"}));
    EXPECT_EQ(messages,
              (std::vector<std::string>{
                  "E Credential identity refresh preserved system identities without readable record identifiers",
                  "I Refreshed one database's identities: removed 2 stale, saved 2 password + 1 passkey + 1 OTC identities"}));
}

TEST_F(IdentityJobTest, RefreshRoadsOfTheStoreState) {
    auto other = identityOf(Record{databaseB, entryX}.stringValue(), "other.example");
    store.identities = {other};
    // A disabled store is left alone entirely: the log line is the only trace of the job.
    store.current.isEnabled = false;
    U::replaceDatabaseIdentities(entries(), databaseA, store);
    EXPECT_TRUE(store.calls.empty());
    EXPECT_EQ(messages, (std::vector<std::string>{"I Identity store is not enabled; skipping populate"}));

    messages.clear();
    // Without incremental updates the refresh replaces everything, so database B's identity is
    // lost and the four left are all of database A.
    store.current = {true, false};
    U::replaceDatabaseIdentities(entries(), databaseA, store);
    EXPECT_EQ(store.calls, (std::vector<std::string>{"replace"}));
    EXPECT_EQ(store.identities.size(), 4u);
    EXPECT_EQ(messages, (std::vector<std::string>{"I Replaced identity store with 2 password + 1 passkey + 1 OTC "
                                                  "identities for one database (store has no incremental updates)"}));

    // A failed removal saves nothing.
    messages.clear();
    store.calls.clear();
    store.current = {};
    store.identities = {other, identityOf(Record{databaseA, entryX}.stringValue())};
    // Removal comes before saving, and its failure ends the job. Had the save still run, the new
    // identities would lie beside the stale ones. The store's exception ends up in the log and
    // does not reach the caller.
    store.failing = {"remove"};
    U::replaceDatabaseIdentities(entries(), databaseA, store);
    EXPECT_EQ(store.calls, (std::vector<std::string>{"remove"}));
    EXPECT_EQ(messages, (std::vector<std::string>{"E Failed to refresh credential identities: disk full"}));
}

TEST_F(IdentityJobTest, Removals) {
    auto a = identityOf(Record{databaseA, entryX}.stringValue(), "a.example");
    auto b = identityOf(Record{databaseB, entryX}.stringValue(), "b.example");
    auto legacy = identityOf(entryX.string(), "legacy.example");
    auto unreadable = identityOf(std::nullopt, "none.example");
    auto unknown = identityOf("v2:x:y", "unknown.example");
    const std::vector<CredentialIdentity> all{a, b, legacy, unreadable, unknown};

    store.identities = all;
    // The flag says whether legacy identities go as well. They name no database, so without it
    // they stay even though they may be this one's. The second call finds only the legacy one
    // left, which is why both log lines count 1.
    U::removeDatabase(databaseA, false, store);
    EXPECT_EQ(services(store.identities),
              (std::vector<std::string>{"b.example", "legacy.example", "none.example", "unknown.example"}));
    U::removeDatabase(databaseA, true, store);
    EXPECT_EQ(services(store.identities), (std::vector<std::string>{"b.example", "none.example", "unknown.example"}));
    EXPECT_EQ(messages, (std::vector<std::string>{"I Removed 1 credential identities for one database",
                                                  "I Removed 1 credential identities for one database"}));

    messages.clear();
    store.identities = all;
    store.calls.clear();
    // The record is compared as text, letter for letter. One character more or lower-case ids miss
    // it, although parsing would read the lowered form as the same record. The offset of 3 leaves
    // the prefix alone. When nothing matches, the store is not called and nothing is logged.
    U::removeRecord(Record{databaseB, entryX}.stringValue() + "x", store);
    auto lowered = Record{databaseB, entryX}.stringValue();
    std::transform(lowered.begin() + 3, lowered.end(), lowered.begin() + 3, ::tolower);
    U::removeRecord(lowered, store);
    EXPECT_TRUE(store.calls.empty());
    EXPECT_TRUE(messages.empty());
    // Database A's identity and the legacy one carry the same entry id and still stay: the whole
    // identifier counts, not the entry within it.
    U::removeRecord(Record{databaseB, entryX}.stringValue(), store);
    EXPECT_EQ(services(store.identities),
              (std::vector<std::string>{"a.example", "legacy.example", "none.example", "unknown.example"}));
    EXPECT_EQ(messages, (std::vector<std::string>{"I Removed 1 stale credential identities for one record identifier"}));

    // Disabled: the targeted removals say so, clearing stays silent.
    messages.clear();
    store.current.isEnabled = false;
    U::removeDatabase(databaseA, true, store);
    U::removeRecord("x", store);
    U::clearAll(store);
    EXPECT_EQ(messages, (std::vector<std::string>{"I Identity store is not enabled; skipping targeted removal",
                                                  "I Identity store is not enabled; skipping single-identity removal"}));

    // Without incremental updates both targeted removals clear everything.
    messages.clear();
    store.current = {true, false};
    store.identities = all;
    // No identity has this record, and the store is emptied all the same: on this road the job
    // does not look for a match first.
    U::removeRecord("nothing", store);
    EXPECT_TRUE(store.identities.empty());
    store.identities = all;
    U::removeDatabase(databaseB, false, store);
    EXPECT_TRUE(store.identities.empty());
    const std::string fallback =
        "I Cleared the identity store in place of a targeted removal (store has no incremental updates)";
    EXPECT_EQ(messages, (std::vector<std::string>{fallback, fallback}));

    messages.clear();
    store.current = {};
    store.identities = all;
    // clearAll handles the store's exception itself, so the failure shows as a log line and does
    // not leave the call.
    store.failing = {"removeAll"};
    U::clearAll(store);
    EXPECT_EQ(messages, (std::vector<std::string>{"E Failed to clear credential identities: disk full"}));
}

// ---- The queue

TEST(CredentialIdentityStoreMutationQueue, JobsRunOneAtATimeInOrder) {
    CredentialIdentityStoreMutationQueue queue;
    std::mutex lock;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    auto job = [&](int n) {
        return [&, n] {
            // fetch_add returns the count before it: anything but 0 means another job is between
            // this line and the matching fetch_sub.
            if (running.fetch_add(1) != 0) overlapped = true;
            {
                std::lock_guard guard(lock);
                order.push_back(n);
            }
            running.fetch_sub(1);
        };
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // The number carries its thread: thread 2's sixth job is 205, and 205 / 100 gives 2
            // again. That holds because a thread enqueues fewer than 100 jobs.
            for (int i = 0; i < 50; ++i) queue.enqueue(job(t * 100 + i));
        });
    // Joined before waiting for the queue. Otherwise the queue could fall idle between two
    // enqueues, and the count of 200 would be taken too early.
    for (auto& thread : threads) thread.join();
    queue.waitUntilIdle();
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 200u);
    // Each thread's jobs keep their order.
    for (int t = 0; t < 4; ++t) {
        std::vector<int> mine;
        for (int n : order)
            if (n / 100 == t) mine.push_back(n);
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    }

    // A job that enqueues another finishes first; the new one runs behind those waiting.
    order.clear();
    // Holds the first job until job 2 is waiting behind it, so the order does not depend on
    // timing. Job 3 is then enqueued from inside the running job and lands behind 2. Were it run
    // on the spot, the order would begin with 3.
    std::promise<void> release;
    auto released = release.get_future().share();
    queue.enqueue([&, released] {
        released.wait();
        queue.enqueue(job(3));
        std::lock_guard guard(lock);
        order.push_back(1);
    });
    queue.enqueue(job(2));
    release.set_value();
    // The jobs refer to locals declared after the queue, which are destroyed before it, so no job
    // may still be waiting when the test ends.
    queue.waitUntilIdle();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(queue.isIdle());
}

// ---- The file in the container

class SystemStoreTest : public StorageTest {
protected:
    // Written out here and not asked of the store, so that the first check below notices if the
    // store's default path moves.
    fs::path file() const { return container / "credential-identities.json"; }
};

TEST_F(SystemStoreTest, KeepsIdentitiesInAPrivateFile) {
    SystemCredentialIdentityStore store;
    EXPECT_EQ(store.file(), file());
    EXPECT_TRUE(store.existingIdentities().empty());
    auto key = *U::passkeyIdentity(passkeyEntry("K", "webauthn.io", "AQID"), databaseA);
    auto password = identityOf(Record{databaseA, entryX}.stringValue(), "example.com");
    store.replace({password, key});
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    // Read and write for the owner and nothing else; the mask takes in the set-id and sticky bits
    // as well, so those must be clear too.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(store.existingIdentities(), (std::vector<CredentialIdentity>{password, key}));

    // Saving an identity already there updates it in place.
    auto renamed = password;
    // Only the service type differs, and the store still takes it for the same registration. The
    // save therefore changes the first identity and adds one, giving three and not four.
    renamed.serviceIdentifier.type = CredentialServiceIdentifier::Type::URL;
    store.save({renamed, identityOf(std::nullopt, "new.example")});
    auto now = store.existingIdentities();
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[0], renamed);
    store.remove({key});
    EXPECT_EQ(services(store.existingIdentities()), (std::vector<std::string>{"example.com", "new.example"}));

    // A registration twice in the file: a save updates the first; twice in one save: the second
    // updates what the first added; a removal takes every copy.
    store.replace({password, password});
    auto added = identityOf(std::nullopt, "dup.example");
    auto addedAgain = added;
    addedAgain.serviceIdentifier.type = CredentialServiceIdentifier::Type::URL;
    // Step by step: renamed takes the place of the first password and leaves the second, added
    // goes to the end, and addedAgain then overwrites added. Three identities remain.
    store.save({renamed, added, addedAgain});
    EXPECT_EQ(store.existingIdentities(), (std::vector<CredentialIdentity>{renamed, password, addedAgain}));
    // Matching for a removal ignores the service type as a save does, so this takes the renamed
    // copy along with the untouched one.
    store.remove({password});
    EXPECT_EQ(store.existingIdentities(), (std::vector<CredentialIdentity>{addedAgain}));
    store.removeAll();
    EXPECT_TRUE(store.existingIdentities().empty());
}

// The file's text is written and read without a document: it must be what the JSON library
// writes (keys sorted, its escapes) and read back whole; anything out of place is damage.
TEST(SystemCredentialIdentityStoreText, WritesTheLibrarysFormAndReadsItBack) {
    auto key = *U::passkeyIdentity(passkeyEntry("K", "webauthn.io", "AQID", "-_8", "al\"ice"), databaseA);
    auto odd = identityOf(std::nullopt, "b\\s.example");
    // Gathers what the writer has to get right: a tab with its short escape, a control character
    // without one, letters of two and three bytes, a backslash and quotes.
    odd.user = "tab\there \x01 \u00e9\u20ac \\ \"q\"";
    odd.kind = Kind::oneTimeCode;
    odd.serviceIdentifier.type = CredentialServiceIdentifier::Type::app;
    const std::vector<std::vector<CredentialIdentity>> lists = {
        {}, {identityOf(Record{databaseA, entryX}.stringValue(), "example.com")}, {key, odd, key}};
    for (const auto& list : lists) {
        std::string text = SystemCredentialIdentityStore::encode(list);
        // The library sorts an object's keys and dumps without spaces, so the text survives parse
        // and dump unchanged only if encode already wrote it in that form.
        EXPECT_EQ(text, nlohmann::json::parse(text).dump());
        EXPECT_EQ(SystemCredentialIdentityStore::decode(text), list) << text;
    }
    EXPECT_EQ(SystemCredentialIdentityStore::encode({}), R"({"identities":[],"version":1})");
    // A byte that is not UTF-8 stops the encoding, so no text comes out that decode would later
    // refuse as a whole.
    EXPECT_THROW(SystemCredentialIdentityStore::encode({identityOf(std::nullopt, "\xff.example")}), std::exception);

    // Keys it does not know are skipped with whatever they hold; the known ones need their types.
    const std::string item = R"("type":"password","service":"a.example","user":"u")";
    // One bad identity makes the whole text unreadable; there is no partial result. The version
    // must be the integer 1, so "1" and 1.0 both fail. A service type may be left out but has to
    // be in range when given. A credential id of the wrong type is ignored on a password, while a
    // passkey without one fails. Whitespace may follow the end, further text may not.
    struct Case {
        std::string text;
        bool reads;
    } cases[] = {
        {R"({"version":1,"identities":[{)" + item + R"(}]})", true},
        {R"({"extra":{"x":[1,{"y":2}]},"identities":[{"more":[[]],)" + item + R"(,"n":null}],"version":1})", true},
        {R"({"version":1,"identities":[{)" + item + R"(,"serviceType":2}]})", true},
        {R"({"version":1,"identities":[{)" + item + R"(,"credentialID":5}]})", true},
        {R"({"version":1,"identities":[]} )", true},
        {R"({"identities":[]})", false},
        {R"({"version":1})", false},
        {R"({"version":"1","identities":[]})", false},
        {R"({"version":1.0,"identities":[]})", false},
        {R"({"version":1,"identities":{}})", false},
        {R"({"version":1,"identities":[[]]})", false},
        {R"({"version":1,"identities":[3]})", false},
        {R"({"version":1,"identities":[{"service":"a.example","user":"u"}]})", false},
        {R"({"version":1,"identities":[{)" + item + R"(,"serviceType":3}]})", false},
        {R"({"version":1,"identities":[{)" + item + R"(,"serviceType":"0"}]})", false},
        {R"({"version":1,"identities":[{)" + item + R"(,"recordIdentifier":7}]})", false},
        {R"({"version":1,"identities":[{"type":"password","service":{},"user":"u"}]})", false},
        {R"({"version":1,"identities":[{"type":"secret","service":"a","user":"u"}]})", false},
        {R"({"version":1,"identities":[{"type":"passkey","service":"a","user":"u","userHandle":"AQ"}]})", false},
        {R"({"version":1,"identities":[]}{})", false},
        {R"({"version":1,"identities":[]}x)", false},
    };
    for (const auto& c : cases) {
        auto decoded = SystemCredentialIdentityStore::decode(c.text);
        EXPECT_EQ(decoded.has_value(), c.reads) << c.text;
        // Finds the one case with service type 2 by its text and checks that the number becomes
        // app; the other cases are judged only on whether they read.
        if (decoded && c.text.find("serviceType\":2") != std::string::npos) {
            EXPECT_EQ(decoded->at(0).serviceIdentifier.type, CredentialServiceIdentifier::Type::app);
        }
    }
}

// The text as encode() writes it is read without the library's lexer; a space after it sends
// the same text through the library, and both must give the same answer.
TEST(SystemCredentialIdentityStoreText, TheWrittenFormReadsAsTheLibraryReadsIt) {
    const std::string record = R"("recordIdentifier":"v2:A:B",)";
    // Lays the keys out in sorted order, as encode writes them, so the text starts down the direct
    // road. The second argument swaps the middle keys for a faulty service type or kind while
    // keeping that order.
    auto password = [&](std::string user, std::string rest = R"("service":"a.example","serviceType":0,"type":"password")") {
        return "{" + record + rest + R"(,"user":")" + user + R"("})";
    };
    const std::string passkey =
        R"({"credentialID":"AQID","recordIdentifier":"v2:A:B","service":"webauthn.io","serviceType":0,)"
        R"("type":"passkey","user":"alice","userHandle":"-_8"})";
    auto list = [](std::string items) { return R"({"identities":[)" + items + R"(],"version":1})"; };
    // The faults sit inside otherwise well-formed text, so the direct reader has to find them
    // itself: broken UTF-8, a bare control character, a type or kind out of range, a passkey
    // without its user handle, a version other than 1, an end cut off, a comma with nothing after
    // it.
    struct Case {
        std::string text;
        bool reads;
    } cases[] = {
        {list(""), true},
        {list(password("bob")), true},
        {list(password("bob") + "," + passkey + "," + password("")), true},
        {list(password("\u00e9l\u00e8ve \u20ac \U0001F511")), true},
        {list(password(R"(a\"b)")), true},  // an escape: the library's road
        {list(password("\xc3(")), false},  // not UTF-8
        {list(password("\xc0\xaf")), false},  // overlong
        {list(password("\xed\xa0\x80")), false},  // a surrogate
        {list(password("tab\there")), false},  // a control character unescaped
        {list(password("bob", R"("service":"a.example","serviceType":3,"type":"password")")), false},
        {list(password("bob", R"("service":"a.example","serviceType":0,"type":"secret")")), false},
        {list(R"({"credentialID":"!!","service":"w","serviceType":0,"type":"passkey","user":"u","userHandle":"AQ"})"), false},
        {list(R"({"credentialID":"AQ","service":"w","serviceType":0,"type":"passkey","user":"u"})"), false},
        {R"({"identities":[],"version":2})", false},
        {R"({"identities":[)" + password("bob") + "],\"version\":1", false},
        {R"({"identities":[)" + password("bob") + ",],\"version\":1}", false},
    };
    for (const auto& c : cases) {
        auto decoded = SystemCredentialIdentityStore::decode(c.text);
        EXPECT_EQ(decoded.has_value(), c.reads) << c.text;
        EXPECT_EQ(decoded, SystemCredentialIdentityStore::decode(c.text + " ")) << c.text;
    }
    auto three = SystemCredentialIdentityStore::decode(list(password("bob") + "," + passkey + "," + password("")));
    ASSERT_TRUE(three);
    ASSERT_EQ(three->size(), 3u);
    EXPECT_EQ(three->at(1).kind, Kind::passkey);
    EXPECT_EQ(three->at(1).credentialID, (Bytes{1, 2, 3}));
    // Three characters hold 18 bits: -_8 is 62, 63, 60, whose first 16 bits are fb ff. The two
    // left over are zero.
    EXPECT_EQ(three->at(1).userHandle, (Bytes{0xfb, 0xff}));
    EXPECT_EQ(three->at(0).recordIdentifier, "v2:A:B");
    EXPECT_EQ(three->at(2).user, "");
}

TEST_F(SystemStoreTest, ADamagedFileReadsAsEmptyAndIsRewritten) {
    // In turn: cut off midway, an array at the top, version 2, a credential id that does not
    // decode, and bytes that are not UTF-8. A file of another version counts as damage too and is
    // overwritten by the next refresh, which matters to whoever raises the version.
    const char* damaged[] = {"{\"version\":1,\"identities\":[", "[]", "{\"version\":2,\"identities\":[]}",
                             "{\"version\":1,\"identities\":[{\"type\":\"passkey\",\"service\":\"a\",\"user\":\"b\","
                             "\"credentialID\":\"!!\",\"userHandle\":\"\"}]}",
                             "\xff\xfe"};
    for (const char* text : damaged) {
        writeFile(file(), text);
        SystemCredentialIdentityStore store;
        EXPECT_TRUE(store.existingIdentities().empty()) << text;
        // The damaged file reads as empty, so the refresh finds nothing to keep and writes a sound
        // file with this one identity.
        U::replaceDatabaseIdentities({passwordEntry("Mail", "bob", "https://mail.example.com")}, databaseA, store);
        EXPECT_EQ(services(store.existingIdentities()), (std::vector<std::string>{"example.com"})) << text;
    }
}

TEST_F(SystemStoreTest, TwoProcessesRefreshingAtOnceLoseNothing) {
    // Each process refreshes its own database over and over; without the lock over each
    // read-decide-write, one process's write drops the other's identities.
    std::vector<KPEntry> mine{passwordEntry("A", "a", "https://a.example.com")};
    std::vector<KPEntry> theirs{passwordEntry("B", "b", "https://b.example.org")};
    auto run = [](const std::vector<KPEntry>& entries, const Uuid& database) {
        for (int i = 0; i < 40; ++i) {
            // A new store each round, so every refresh starts from the file and not from anything
            // an earlier round left in memory.
            SystemCredentialIdentityStore store;
            U::replaceDatabaseIdentities(entries, database, store);
        }
    };
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            // The child has to leave through _exit right after its work. Returning would run the
            // rest of the test and the fixture's clean-up in the child too, on the container the
            // other processes still use.
            run(c == 0 ? mine : theirs, c == 0 ? databaseA : databaseB);
            ::_exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    SystemCredentialIdentityStore store;
    auto held = services(store.existingIdentities());
    // Which process wrote last is left to chance, so the order is too. Each domain must appear
    // exactly once: a missing one is a lost write, a repeat is a refresh that did not remove its
    // own earlier identity.
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<std::string>{"example.com", "example.org"}));
}

TEST_F(SystemStoreTest, ProgramHooksReachTheStore) {
    CredentialIdentityStoreMutationQueue queue;
    // Sends the hooks' jobs to this queue, which lets the test wait for them. The hooks must be in
    // place before the database list and the save road are used, or those calls would not reach
    // the store.
    U::setQueueForTesting(&queue);
    U::installProcessHooks();

    auto reference = makeReference("Vault.kdbx");
    auto other = makeReference("Other.kdbx");
    ASSERT_TRUE(DatabaseListStore::save({reference, other}));

    // The save road's refresh.
    auto env = AutoFillSaveCoordinator::Environment::live();
    auto entry = std::make_shared<const KPEntry>(passwordEntry("Mail", "bob", "https://mail.example.com"));
    // The call only enqueues the refresh, so the file can be read once the queue is idle and not
    // before.
    env.populateCredentialStore(reference.id, {entry});
    queue.waitUntilIdle();
    SystemCredentialIdentityStore store;
    EXPECT_EQ(services(store.existingIdentities()), (std::vector<std::string>{"example.com"}));

    // The session's refresh: a tree, its recycle bin and expired entries left out.
    KPGroup root;
    root.id = Uuid::random();
    auto bin = std::make_shared<KPGroup>();
    bin->id = Uuid::random();
    // This entry has a password and a proper domain, so only its place in the recycle bin keeps
    // binned.example out. The expired entry below is complete in the same way and is left out for
    // its date alone.
    bin->entries.push_back(passwordEntry("Binned", "bob", "https://binned.example"));
    root.groups.push_back(bin);
    root.recycleBinUUID = bin->id;
    auto expired = passwordEntry("Old", "bob", "https://old.example");
    expired.expires = true;
    expired.expiryTime = Date{1};
    root.entries.push_back(expired);
    root.entries.push_back(passwordEntry("Shop", "bob", "https://shop.example.net"));
    root.entries.push_back(passwordEntry("No password", "bob", "https://none.example", false));
    U::refreshFromSession(root, other);
    queue.waitUntilIdle();
    auto held = services(store.existingIdentities());
    std::sort(held.begin(), held.end());
    // example.com is still reference's from the save road and example.net is other's Shop entry:
    // refreshing one database leaves the other's identities in place.
    EXPECT_EQ(held, (std::vector<std::string>{"example.com", "example.net"}));
    // The session refresh also marks its database as the active one for AutoFill. The legacy check
    // at the end of this test rests on that.
    EXPECT_EQ(DatabaseListStore::sharedDefaults()->string(DatabaseListStore::activeAutoFillDatabaseIDKey),
              other.id.string());

    // Quick AutoFill off, or the database's AutoFill off: nothing.
    SettingsService::sharedDefaults()->set(SettingsService::Keys::quickAutoFillEnabled, false);
    U::refreshFromSession(root, reference);
    SettingsService::sharedDefaults()->remove(SettingsService::Keys::quickAutoFillEnabled);
    DatabaseListStore::setAutoFillEnabled(reference.id, false);
    queue.waitUntilIdle();
    held = services(store.existingIdentities());
    EXPECT_EQ(held, (std::vector<std::string>{"example.net"}));  // the removal hook took reference's
    // With its AutoFill off, reference gets no identities from this refresh, so the single
    // example.net left is other's.
    U::refreshFromSession(root, reference);
    queue.waitUntilIdle();
    EXPECT_EQ(services(store.existingIdentities()), (std::vector<std::string>{"example.net"}));

    // Removing the database the provider would open takes the legacy identities too.
    store.save({identityOf(entryX.string(), "legacy.example")});
    // Legacy identities name no database and are counted as the active one's. Since other is
    // active, removing it clears both its own example.net and the legacy one.
    ASSERT_TRUE(DatabaseListStore::remove(other.id));
    queue.waitUntilIdle();
    EXPECT_TRUE(store.existingIdentities().empty());

    // These settings belong to the process and would reach into later tests. The queue is a local,
    // so the pointer to it must be withdrawn before it is destroyed.
    DatabaseListStore::environment() = {};
    AutoFillSaveCoordinator::setLivePopulateCredentialStore({});
    U::setQueueForTesting(nullptr);
}

}  // namespace
}  // namespace tessaly
