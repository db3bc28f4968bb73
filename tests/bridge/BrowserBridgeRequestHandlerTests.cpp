/*
 * Drives the bridge's request handler with JSON messages while playing both the browser extension
 * and the user at the prompt. A pairing starts with pairStart, goes on with a pairConfirm that
 * carries a proof, waits for the user's decision, and from then on requests travel in signed
 * envelopes. The fixture supplies the handler's whole environment: vault, pairing store, prompt,
 * unlock request, clipboard and clock. Tests move the shared clock by hand to reach time limits
 * without waiting, and read the recorded calls to see what the handler did.
 */
#include <gtest/gtest.h>

#include "BridgeTestSupport.hpp"
#include "Tessaly/platform/keychain/SecretBackend.hpp"

namespace tessaly {
namespace {

using json = nlohmann::json;
using namespace bridgetest;
using Handler = BrowserBridgeRequestHandler;

// The plain error reply. Tests also compare it with opened signed replies, since both carry the
// same two fields.
json fail(const char* code) { return json{{"ok", false}, {"error", code}}; }

// The callbacks capture this and read the members when called, so a test can change the time or
// close the vault after the handler was built. The members they use are declared before the
// handler.
struct HandlerTest : ::testing::Test {
    Date now{800000000.0};
    std::shared_ptr<InMemorySecretBackend> backend = std::make_shared<InMemorySecretBackend>();
    NotificationCenter notifications;
    int storeChanges = 0;
    NotificationCenter::Token token = notifications.addObserver(
        std::string(BrowserBridgePairingStore::didChangeNotification), [this] { ++storeChanges; });
    std::shared_ptr<BrowserBridgePairingStore> store = std::make_shared<BrowserBridgePairingStore>(
        backend, std::string(BrowserBridgePairingStore::defaultService), &notifications);
    TreeVault vault;
    bool vaultOpen = true;
    int unlockRequests = 0;
    std::vector<std::string> clipboard;
    // Keeps the callback instead of calling it, so a test decides when the user answers, and what.
    struct Prompt {
        std::string name, code;
        std::function<void(bool)> done;
    };
    std::vector<Prompt> prompts;
    Handler handler{Handler::Environment{
        [this]() -> BrowserBridgeVault* { return vaultOpen ? &vault : nullptr; },
        store,
        [this](std::string name, std::string code, std::function<void(bool)> done) {
            prompts.push_back({std::move(name), std::move(code), std::move(done)});
        },
        [this] { ++unlockRequests; },
        [this](std::string_view text) { clipboard.emplace_back(text); },
        [this] { return now; },
    }};

    // The answer, when it came at once; null when it waits for the prompt.
    json sendRaw(std::string_view body, json* pendingSlot = nullptr) {
        // Shared with the callback, which may run long after this function has returned, when the
        // prompt is answered. A pendingSlot is a bare pointer, so the caller's variable must live
        // until then.
        auto answer = std::make_shared<std::optional<json>>();
        handler.handle(bytes(body), [answer, pendingSlot](Bytes reply) {
            *answer = json::parse(text(reply));
            if (pendingSlot) *pendingSlot = **answer;
        });
        return answer->value_or(json());
    }
    json send(const json& message, json* pendingSlot = nullptr) { return sendRaw(message.dump(), pendingSlot); }

    // Envelopes carry Unix time in milliseconds. The offset shifts only the message's time, never
    // the handler's clock.
    double unixMilliseconds(double offsetSeconds = 0) const { return (now.unixSeconds() + offsetSeconds) * 1000.0; }

    // Runs the whole handshake and lets the user allow it.
    void pair(Extension& extension, const std::string& name = "Chromium") {
        json started = send(extension.pairStart(name));
        ASSERT_EQ(started["ok"], true) << started;
        // Has to come before the confirmation, whose proof rests on the secret agreed in this
        // step.
        extension.accept(started);
        std::string nonce = randomNonce();
        json answer;
        // The answer stays null here: it is filled only when the prompt's callback runs two lines
        // below.
        send(extension.pairConfirm(nonce), &answer);
        ASSERT_FALSE(prompts.empty());
        prompts.back().done(true);
        // The final reply is opened with the nonce of the confirmation it answers.
        ASSERT_EQ(extension.open(answer, nonce), (json{{"ok", true}, {"paired", true}}));
    }

    // Each call draws a new nonce, so repeated requests are not taken for replays. Unsigned errors
    // such as unpaired or stale come back from open unchanged.
    json request(const Extension& extension, json inner, double offsetSeconds = 0) {
        std::string nonce = randomNonce();
        json reply = send(extension.envelope(std::move(inner), unixMilliseconds(offsetSeconds), nonce));
        return extension.open(reply, nonce);
    }
};

TEST_F(HandlerTest, RoutingAndVersion) {
    // The cases follow the order of the checks. Text that does not parse as an object is
    // badRequest, which includes a number too large for a double and invalid UTF-8. Next comes the
    // version, ahead of the action: 2.0 equals 2 and passes, while 2.5, the string "2" and true
    // ask for an upgrade. Action names are case-sensitive, and a message with envelope fields is
    // treated as an envelope even when it has an action that is no string.
    struct Case {
        std::string body;
        json expected;
    } cases[] = {
        {"[]", fail("badRequest")},
        {"null", fail("badRequest")},
        {"{", fail("badRequest")},
        {"", fail("badRequest")},
        {"{\"v\":1e400}", fail("badRequest")},
        {"{\"v\":2,\"x\":\"\xFF\"}", fail("badRequest")},
        {"{}", fail("upgradeRequired")},
        {"{\"v\":\"2\"}", fail("upgradeRequired")},
        {"{\"v\":1,\"action\":\"pairStart\"}", fail("upgradeRequired")},
        {"{\"v\":2.5}", fail("upgradeRequired")},
        {"{\"v\":true}", fail("upgradeRequired")},
        {"{\"v\":2}", fail("badRequest")},
        {"{\"v\":2.0,\"action\":\"PairStart\"}", fail("badRequest")},
        {"{\"v\":2,\"action\":7,\"clientId\":\"x\",\"payload\":\"{}\",\"mac\":\"\"}", fail("unpaired")},
        {"{\"v\":2,\"action\":\"pairStart\"}", fail("badRequest")},
        {"{\"v\":2,\"action\":\"pairStart\",\"clientPublicKey\":\"BAAA\"}", fail("badRequest")},
        {"{\"v\":2,\"action\":\"pairStart\",\"clientPublicKey\":\"not base64\"}", fail("badRequest")},
    };
    for (const auto& c : cases) EXPECT_EQ(sendRaw(c.body), c.expected) << c.body;
}

TEST_F(HandlerTest, PairingEndToEndShowsTheCodeBothSidesDerive) {
    Extension extension;
    pair(extension);
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].name, "Chromium");
    // The prompt shows a code derived from the shared secret, so the extension can work out the
    // same one and the user can compare them.
    EXPECT_EQ(prompts[0].code, Handler::pairingCode(extension.secret));
    EXPECT_EQ(store->key(extension.clientID), extension.secret);
    EXPECT_FALSE(handler.isPairingPromptShown());
    // A finished pairing leaves no handshake behind to take up one of the few places.
    EXPECT_TRUE(handler.pendingPairings().empty());
    EXPECT_EQ(request(extension, {{"action", "status"}}),
              (json{{"ok", true}, {"paired", true}, {"unlocked", true}, {"database", "Family.kdbx"}}));
}

TEST_F(HandlerTest, BrowserNames) {
    std::string sixty;
    // Each round adds three bytes, so the limit of 40 characters keeps 40 * 3 = 120 bytes. Cutting
    // by bytes or scalars would give a shorter name or split a letter from its accent.
    for (int i = 0; i < 60; ++i) sixty += "e\xCC\x81";  // one character, two scalars
    struct Case {
        json name;
        std::string expected;
    } cases[] = {{sixty, sixty.substr(0, 40 * 3)}, {"", ""}, {7, "Browser"}, {nullptr, "Browser"}};
    // An empty string is kept as it is; a name that is no string becomes "Browser".
    for (const auto& c : cases) {
        Extension extension;
        json start = extension.pairStart();
        start["clientName"] = c.name;
        ASSERT_EQ(send(start)["ok"], true);
        EXPECT_EQ(handler.pendingPairings().back().browserName, c.expected);
    }
    Extension unnamed;
    send(unnamed.pairStart(std::nullopt));
    EXPECT_EQ(handler.pendingPairings().back().browserName, "Browser");
}

TEST_F(HandlerTest, AtMostFourHandshakesPending) {
    std::vector<Extension> extensions(5);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(send(extensions[i].pairStart())["ok"], true);
    EXPECT_EQ(send(extensions[4].pairStart()), fail("busy"));
    // Its own repetition is refused too while four are pending.
    EXPECT_EQ(send(extensions[0].pairStart()), fail("busy"));
    // Handshakes live for 120 seconds, so one second more frees all four places.
    now = now.advanced(121);
    EXPECT_EQ(send(extensions[4].pairStart())["ok"], true);
    // With places free, a repeated start replaces the extension's earlier handshake, which is why
    // one is pending and not two.
    EXPECT_EQ(send(extensions[4].pairStart())["ok"], true);
    EXPECT_EQ(handler.pendingPairings().size(), 1u);
}

TEST_F(HandlerTest, ConfirmationFailures) {
    Extension late;
    late.accept(send(late.pairStart()));
    // One second past the lifetime, a confirmation is treated as if no handshake had been started.
    now = now.advanced(121);
    EXPECT_EQ(send(late.pairConfirm(randomNonce())), fail("badRequest"));

    Extension extension;
    extension.accept(send(extension.pairStart()));
    // One byte short of the 16 a nonce needs. Neither this nor the missing proof uses up the
    // handshake: the wrong proof further down still gets as far as badSignature.
    EXPECT_EQ(send(extension.pairConfirm(randomNonce(15))), fail("badRequest"));
    json missing = extension.pairConfirm(randomNonce());
    missing.erase("proof");
    EXPECT_EQ(send(missing), fail("badRequest"));
    // The same client ID with another secret, so only the proof can be at fault.
    Extension wrong = extension;
    wrong.secret = SecureBytes(32, 1);
    EXPECT_EQ(send(wrong.pairConfirm(randomNonce())), fail("badSignature"));
    // The failed proof consumed the handshake.
    EXPECT_EQ(send(extension.pairConfirm(randomNonce())), fail("badRequest"));
    // No failed confirmation may bother the user.
    EXPECT_TRUE(prompts.empty());
}

TEST_F(HandlerTest, OnePromptAtATimeAndThreePerFiveMinutes) {
    std::vector<Extension> extensions(4);
    // All four start at second 0; their age matters further down.
    for (auto& e : extensions) e.accept(send(e.pairStart()));
    json first;
    send(extensions[0].pairConfirm(randomNonce()), &first);
    ASSERT_EQ(prompts.size(), 1u);
    // Refused for the open prompt only. The handshake survives and is confirmed in the loop below.
    EXPECT_EQ(send(extensions[1].pairConfirm(randomNonce())), fail("busy"));
    // The main thread keeps serving while the prompt is open.
    EXPECT_EQ(send(json{{"v", 2}}), fail("badRequest"));
    prompts[0].done(false);
    EXPECT_EQ(first, fail("pairingDenied"));
    EXPECT_EQ(store->key(extensions[0].clientID), std::nullopt);
    prompts[0].done(true);  // a second call is ignored
    EXPECT_EQ(store->key(extensions[0].clientID), std::nullopt);

    for (int i : {1, 2}) {
        json answer;
        send(extensions[i].pairConfirm(randomNonce()), &answer);
        // One is allowed and one denied; both count towards the limit, as does the first prompt.
        prompts.back().done(i == 1);
        now = now.advanced(100);
    }
    // Three prompts in the window, the oldest at -200 s; a fresh handshake asks again.
    extensions[3].accept(send(extensions[3].pairStart()));
    // Prompts were shown at seconds 0, 0 and 100, and it is now 200, so all three lie within the
    // last 300 seconds.
    EXPECT_EQ(send(extensions[3].pairConfirm(randomNonce())), fail("tooManyAttempts"));
    // At second 301 the two prompts from second 0 have left the window and one remains. The
    // handshake started at 200 is 101 seconds old and was not used up by the refusal, so it can be
    // confirmed without a new start.
    now = now.advanced(101);
    json allowed;
    send(extensions[3].pairConfirm(randomNonce()), &allowed);
    EXPECT_EQ(prompts.size(), 4u);
}

// A pairing the keyring refused must not be answered "paired".
TEST_F(HandlerTest, UnstoredPairingIsAnsweredBusy) {
    Extension extension;
    extension.accept(send(extension.pairStart()));
    json answer;
    send(extension.pairConfirm(randomNonce()), &answer);
    // Locked between the confirmation and the user's consent, so the only thing left to fail is
    // storing the secret.
    backend->setLocked(true);
    prompts.back().done(true);
    EXPECT_EQ(answer, fail("busy"));
}

TEST_F(HandlerTest, PairingAgainUnderTheSameNameReplacesTheSecret) {
    Extension first, second;
    pair(first);
    pair(second);
    // Both paired as "Chromium", so the second pairing took the place of the first.
    EXPECT_EQ(request(first, {{"action", "status"}}), fail("unpaired"));
    EXPECT_EQ(request(second, {{"action", "status"}})["ok"], true);
    // The same extension under a new name: its new secret works.
    Extension again = second;
    pair(again, "Renamed");
    EXPECT_EQ(request(again, {{"action", "status"}})["ok"], true);
}

// A spent nonce is refused for 120 seconds and forgotten after, whatever came in between.
TEST_F(HandlerTest, SpentNoncesAreForgottenAfterTheirLifetime) {
    Extension extension;
    pair(extension);
    json status{{"action", "status"}};
    // Every envelope below gets a current timestamp, so a stale answer can only come from its
    // nonce. The first is spent at second 0, the second at 60.
    const std::string first = randomNonce(), second = randomNonce();
    EXPECT_TRUE(send(extension.envelope(status, unixMilliseconds(), first)).contains("payload"));
    now = now.advanced(60);
    EXPECT_TRUE(send(extension.envelope(status, unixMilliseconds(), second)).contains("payload"));
    now = now.advanced(60);
    // Second 120: exactly at the lifetime the nonce still counts as spent.
    EXPECT_EQ(send(extension.envelope(status, unixMilliseconds(), first)), fail("stale"));
    now = now.advanced(1);
    EXPECT_TRUE(send(extension.envelope(status, unixMilliseconds(), first)).contains("payload"));
    // Second 121: dropping the first nonce must not take along the second, which is only 61
    // seconds old.
    EXPECT_EQ(send(extension.envelope(status, unixMilliseconds(), second)), fail("stale"));
    now = now.advanced(60);
    // Second 181: the second nonce is now 121 seconds old and free again.
    EXPECT_TRUE(send(extension.envelope(status, unixMilliseconds(), second)).contains("payload"));
    // Accepted again above, so spent again.
    EXPECT_EQ(send(extension.envelope(status, unixMilliseconds(), first)), fail("stale"));
}

TEST_F(HandlerTest, EnvelopeChecks) {
    Extension extension;
    pair(extension);
    json status{{"action", "status"}};
    // The window is 60 seconds either way with both ends included; 61 is too far in both
    // directions.
    EXPECT_EQ(request(extension, status, -60)["ok"], true);
    EXPECT_EQ(request(extension, status, 60)["ok"], true);
    EXPECT_EQ(request(extension, status, -61), fail("stale"));
    EXPECT_EQ(request(extension, status, 61), fail("stale"));
    // Seconds where milliseconds belong give a time a thousand times too small, far outside the
    // window.
    json seconds = extension.envelope(status, now.unixSeconds());
    EXPECT_EQ(send(seconds), fail("stale"));

    json once = extension.envelope(status, unixMilliseconds());
    EXPECT_TRUE(send(once).contains("payload"));
    EXPECT_EQ(send(once), fail("stale"));

    // Builds a new envelope for each change, so the refusal comes from the change and not from a
    // spent nonce.
    auto tampered = [&](auto change) {
        json envelope = extension.envelope(status, unixMilliseconds());
        change(envelope);
        return send(envelope);
    };
    // The same JSON with other white space: the signature covers the payload's exact text, not its
    // meaning.
    EXPECT_EQ(tampered([](json& e) { e["payload"] = json::parse(e["payload"].get<std::string>()).dump(2); }),
              fail("badSignature"));
    EXPECT_EQ(tampered([](json& e) { e["mac"] = "AAAA"; }), fail("badSignature"));
    // A missing mac is a malformed message, whereas a wrong one is a bad signature.
    EXPECT_EQ(tampered([](json& e) { e.erase("mac"); }), fail("badRequest"));
    EXPECT_EQ(tampered([](json& e) { e["clientId"] = std::string(64, 'f'); }), fail("unpaired"));
    // Signs with the right secret, so what fails below is the payload itself: no object, an
    // overflowing number, a time given as a string, a short nonce, no nonce. The reply is
    // badSignature all the same and does not tell which.
    auto signedPayload = [&](const std::string& payload) {
        return send(json{{"v", 2}, {"clientId", extension.clientID}, {"payload", payload},
                         {"mac", Handler::sign("req", payload, extension.secret)}});
    };
    std::string nonce = randomNonce();
    EXPECT_EQ(signedPayload("[]"), fail("badSignature"));
    EXPECT_EQ(signedPayload("{\"v\":1e400}"), fail("badSignature"));
    EXPECT_EQ(signedPayload(json{{"nonce", nonce}, {"ts", std::to_string(unixMilliseconds())}}.dump()),
              fail("badSignature"));
    EXPECT_EQ(signedPayload(json{{"nonce", randomNonce(15)}, {"ts", unixMilliseconds()}}.dump()),
              fail("badSignature"));
    EXPECT_EQ(signedPayload(json{{"ts", unixMilliseconds()}}.dump()), fail("badSignature"));

    // An unknown action is answered inside the signed reply, and spends its nonce.
    json unknown = extension.envelope({{"action", "Status"}}, unixMilliseconds());
    std::string unknownNonce = json::parse(unknown["payload"].get<std::string>())["nonce"];
    EXPECT_EQ(extension.open(send(unknown), unknownNonce), fail("badRequest"));
    EXPECT_EQ(send(unknown), fail("stale"));

    // Removal counts from the very next request, without a new handler.
    store->removePairing(extension.clientID, true);
    EXPECT_EQ(request(extension, status), fail("unpaired"));
}

TEST_F(HandlerTest, UseIsWrittenAtMostOncePerMinute) {
    Extension extension;
    pair(extension);
    // Pairing has announced a change itself, which must not be counted.
    storeChanges = 0;
    // Requests fall at seconds 0 to 47.5, and only the first one writes the last use.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(request(extension, {{"action", "status"}})["ok"], true);
        now = now.advanced(2.5);
    }
    EXPECT_EQ(storeChanges, 1);
    // The loop ended at second 50, so this makes it 60 since the last write, and a full minute is
    // enough.
    now = now.advanced(10);
    request(extension, {{"action", "status"}});
    EXPECT_EQ(storeChanges, 2);
    EXPECT_EQ(store->pairings().at(0).lastUsedAt, now);
}

TEST_F(HandlerTest, Actions) {
    Extension extension;
    pair(extension);
    std::string mailID = vault.add("Mail", "alice", "https://mail.example.com", "s3cret").id.string();
    // Bob holds no values of his own, only references to the user name and password of the Mail
    // entry.
    std::string bobID = vault.add("Bob", "{REF:U@I:" + mailID + "}", "", "{REF:P@I:" + mailID + "}").id.string();
    KPEntry& expired = vault.add("Old", "x", "");
    expired.expires = true;
    // An expiry equal to the present moment already counts as expired.
    expired.expiryTime = vault.now;
    std::string lower = mailID;
    // The cast keeps tolower defined for chars that are negative.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    EXPECT_EQ(request(extension, {{"action", "credentials"}, {"entryId", lower}}),
              (json{{"ok", true}, {"username", "alice"}, {"password", "s3cret"}}));
    EXPECT_EQ(request(extension, {{"action", "credentials"}, {"entryId", bobID}}),
              (json{{"ok", true}, {"username", "alice"}, {"password", "s3cret"}}));
    // Expired, malformed and missing IDs get the same answer, so the extension cannot tell an
    // expired entry from one that does not exist.
    EXPECT_EQ(request(extension, {{"action", "credentials"}, {"entryId", expired.id.string()}}), fail("notFound"));
    EXPECT_EQ(request(extension, {{"action", "credentials"}, {"entryId", 5}}), fail("notFound"));
    EXPECT_EQ(request(extension, {{"action", "credentials"}}), fail("notFound"));
    EXPECT_EQ(request(extension, {{"action", "copyPassword"}, {"entryId", bobID}}), (json{{"ok", true}}));
    // The password goes to the clipboard only; the reply says no more than ok.
    EXPECT_EQ(clipboard, std::vector<std::string>{"s3cret"});
    // Five credentials requests and one copyPassword. Lookups that found nothing count as activity
    // too.
    EXPECT_EQ(vault.activity, 6);
    EXPECT_EQ(request(extension, {{"action", "unlock"}}), (json{{"ok", true}}));
    EXPECT_EQ(unlockRequests, 1);
    EXPECT_EQ(request(extension, {{"foo", 1}}), fail("badRequest"));

    vault.unlocked = false;
    // A locked vault that is still there can give its database name; once there is no vault, the
    // field is left out.
    EXPECT_EQ(request(extension, {{"action", "status"}}),
              (json{{"ok", true}, {"paired", true}, {"unlocked", false}, {"database", "Family.kdbx"}}));
    for (const char* action : {"search", "credentials", "copyPassword"}) {
        EXPECT_EQ(request(extension, {{"action", action}, {"entryId", bobID}}), fail("locked")) << action;
    }
    // Status, unlock, unknown actions and refused requests do not count as activity.
    EXPECT_EQ(vault.activity, 6);
    vaultOpen = false;
    EXPECT_EQ(request(extension, {{"action", "status"}}), (json{{"ok", true}, {"paired", true}, {"unlocked", false}}));
    EXPECT_EQ(request(extension, {{"action", "search"}, {"query", "a"}}), fail("locked"));
    EXPECT_EQ(request(extension, {{"action", "unlock"}}), (json{{"ok", true}}));
    // Unlocking can be asked for with no vault at all, which is when it is needed.
    EXPECT_EQ(unlockRequests, 2);
}

}  // namespace
}  // namespace tessaly
