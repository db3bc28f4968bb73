/*
 * Turns a request body into an answer: the body is parsed, its protocol version checked, and the
 * message goes to one of the two pairing steps or to the authenticated path. pairStart leaves a
 * handshake in pendingPairings_; pairConfirm finds it by client id, checks the proof and puts the
 * pairing before the user, whose approval writes the secret to the pairing store. Later requests
 * are verified with that stored secret, then checked for age and repetition, before handleAction
 * reaches the vault. Answers leave through one closure in handle, which wipes their strings once
 * they are serialized.
 */
#include "Tessaly/bridge/BrowserBridgeRequestHandler.hpp"

#include <algorithm>
#include <cmath>

#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/Base64.hpp"
#include "Tessaly/platform/log/Log.hpp"

namespace tessaly {
namespace {

using json = nlohmann::json;

const Logger requestLogger("BrowserBridge");

// Null when the member is missing or is not a string. The pointer leads into the object itself, so
// it is valid only while that object lives unchanged.
const std::string* stringMember(const json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// None unless the text is strict Base64 of at least 16 bytes.
bool isUsableNonce(const std::string* nonce) {
    if (!nonce) return false;
    auto bytes = base64Decode(*nonce);
    // 16 bytes are 24 Base64 characters with their padding; a text that decodes to 15 bytes is
    // refused.
    return bytes && bytes->size() >= 16;
}

// Any exception of the parser (also out_of_range and type_error) reads as no JSON.
json parseJSON(std::string_view text) {
    try {
        return json::parse(text.begin(), text.end());
    } catch (...) {
        // A discarded value is not an object, so the is_object tests of the callers refuse it
        // without a separate error path.
        return json(json::value_t::discarded);
    }
}

// Overwrites every text of an answer that may hold a password before it is released.
void wipeStrings(json& value) {
    if (value.is_string()) {
        wipe(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (auto& member : value) wipeStrings(member);
    }
}

// Cuts at a grapheme boundary, so a character made of several code points is not split. The count
// must be at least 1, because ends.back() is read whenever the text has that many graphemes.
std::string firstGraphemes(const std::string& text, std::size_t count) {
    auto ends = unicode::graphemeEnds(text, count);
    if (ends.size() < count) return text;
    return text.substr(0, ends.back());
}

// Seconds, negative when `then` lies ahead of `now`; after the clock is set back, an entry
// therefore counts as young rather than expired.
double age(Date now, Date then) { return now.timeIntervalSince(then); }

}  // namespace

// The other members of the environment are tested before use and may be empty; `now` is called
// untested and must be set.
BrowserBridgeRequestHandler::BrowserBridgeRequestHandler(Environment environment)
    : environment_(std::move(environment)) {}

BrowserBridgeRequestHandler::~BrowserBridgeRequestHandler() { *alive_ = false; }

json BrowserBridgeRequestHandler::failure(std::string_view code) { return json{{"ok", false}, {"error", code}}; }

void BrowserBridgeRequestHandler::handle(ByteView body, Reply reply) {
    json message = parseJSON(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    // Both the JSON value and the serialized text may hold a password, so each is wiped as soon as
    // the next form has been made from it.
    auto answer = [reply = std::move(reply)](json value) {
        std::string text = serialize(value);
        wipeStrings(value);
        Bytes bytes(text.begin(), text.end());
        wipe(text);
        reply(std::move(bytes));
    };
    if (!message.is_object()) return answer(failure("badRequest"));
    dispatch(message, std::move(answer));
}

void BrowserBridgeRequestHandler::dispatch(const json& message, std::function<void(json)> answer) {
    auto version = message.find("v");
    // Compared as a double, so 2 and 2.0 both pass, while a missing version or the text "2" is
    // answered with upgradeRequired.
    if (version == message.end() || !version->is_number() || version->get<double>() != protocolVersion) {
        return answer(failure("upgradeRequired"));
    }
    const std::string* action = stringMember(message, "action");
    if (action && *action == "pairStart") return answer(handlePairStart(message));
    if (action && *action == "pairConfirm") return handlePairConfirm(message, std::move(answer));
    // Every other message, also one without an action, must prove itself with a pairing secret;
    // its real action is read from the signed payload.
    answer(handleAuthenticated(message));
}

json BrowserBridgeRequestHandler::handlePairStart(const json& message) {
    const std::string* keyText = stringMember(message, "clientPublicKey");
    auto keyBytes = keyText ? base64Decode(*keyText) : std::nullopt;
    auto clientKey = keyBytes ? crypto::P256PublicKey::fromX963(*keyBytes) : std::nullopt;
    if (!clientKey) return failure("badRequest");

    Date now = environment_.now();
    // Expired handshakes go before the count is taken, so four abandoned ones hold up new pairings
    // for about 120 seconds at most.
    std::erase_if(pendingPairings_, [&](const PendingPairing& p) { return age(now, p.startedAt) > pendingPairingLifetime; });
    if (pendingPairings_.size() >= maxPendingPairings) return failure("busy");

    // The server key is new for each handshake and its private half stays in this function; only
    // the derived secret is kept for the confirmation.
    auto serverKey = crypto::P256PrivateKey::generate();
    auto secret = deriveKey(serverKey, *clientKey);
    if (!secret) return failure("badRequest");
    std::string id = clientID(*clientKey);
    const std::string* name = stringMember(message, "clientName");
    std::string browserName = name ? firstGraphemes(*name, 40) : "Browser";

    // One handshake per client id: a repeated start replaces the earlier secret, so the
    // confirmation is checked against the latest server key.
    std::erase_if(pendingPairings_, [&](const PendingPairing& p) { return p.clientID == id; });
    pendingPairings_.push_back({id, std::move(*secret), std::move(browserName), now});
    return json{{"ok", true},
                {"clientId", id},
                {"serverPublicKey", base64Encode(serverKey.publicKey().x963Representation())}};
}

void BrowserBridgeRequestHandler::handlePairConfirm(const json& message, std::function<void(json)> answer) {
    const std::string* id = stringMember(message, "clientId");
    const std::string* proof = stringMember(message, "proof");
    const std::string* nonce = stringMember(message, "nonce");
    if (!id || !proof || !nonce || !isUsableNonce(nonce)) return answer(failure("badRequest"));

    Date now = environment_.now();
    auto pending = std::find_if(pendingPairings_.begin(), pendingPairings_.end(), [&](const PendingPairing& p) {
        return p.clientID == *id && age(now, p.startedAt) <= pendingPairingLifetime;
    });
    if (pending == pendingPairings_.end()) return answer(failure("badRequest"));
    auto dropHandshakes = [&] {
        std::erase_if(pendingPairings_, [&](const PendingPairing& p) { return p.clientID == *id; });
    };
    if (!verify(*proof, pending->secret, "confirm", *id + "|" + *nonce)) {
        // A wrong proof costs the handshake, so a secret gets one attempt. The busy and
        // tooManyAttempts answers below leave it in place, and the same confirmation can be sent
        // again within its lifetime.
        dropHandshakes();
        return answer(failure("badSignature"));
    }
    if (isPairingPromptShown_) return answer(failure("busy"));
    std::erase_if(recentPairingPrompts_, [&](Date t) { return age(now, t) > promptWindow; });
    if (recentPairingPrompts_.size() >= maxPromptsPerWindow) return answer(failure("tooManyAttempts"));

    recentPairingPrompts_.push_back(now);
    isPairingPromptShown_ = true;
    // Copied before dropHandshakes, which erases the element that `pending` points to.
    PendingPairing pairing = *pending;
    dropHandshakes();
    std::string code = pairingCode(pairing.secret);

    struct Prompt {
        PendingPairing pairing;
        std::string nonce;
        std::function<void(json)> answer;
        bool answered = false;
    };
    // The request is gone by the time the user answers, so the prompt owns copies of what the
    // reply needs. It is shared because std::function copies its callable, and all copies must see
    // the same `answered` flag.
    auto prompt = std::make_shared<Prompt>(Prompt{std::move(pairing), *nonce, std::move(answer)});
    std::string browserName = prompt->pairing.browserName;
    auto done = [this, alive = std::weak_ptr<bool>(alive_), prompt](bool allowed) {
        // The expiry test comes before any use of `this`; when the handler is gone, the answer is
        // dropped.
        if (prompt->answered || alive.expired()) return;
        prompt->answered = true;
        isPairingPromptShown_ = false;
        const PendingPairing& p = prompt->pairing;
        if (!allowed) return prompt->answer(failure("pairingDenied"));
        if (!environment_.pairings || !environment_.pairings->savePairing(p.clientID, p.secret, p.browserName)) {
            // Answering "paired" would leave the extension with a secret no request can use.
            requestLogger.error("Browser pairing not stored; the extension is told to try again");
            return prompt->answer(failure("busy"));
        }
        prompt->answer(signedReply(json{{"ok", true}, {"paired", true}}, prompt->nonce, p.secret));
    };
    if (!environment_.approvePairing) return done(false);
    // The prompt may call `done` before it returns, so the shown flag is set and the handshake
    // dropped before this call.
    environment_.approvePairing(std::move(browserName), std::move(code), std::move(done));
}

json BrowserBridgeRequestHandler::handleAuthenticated(const json& envelope) {
    const std::string* id = stringMember(envelope, "clientId");
    const std::string* payload = stringMember(envelope, "payload");
    const std::string* mac = stringMember(envelope, "mac");
    if (!id || !payload || !mac) return failure("badRequest");

    auto secret = environment_.pairings ? environment_.pairings->key(*id) : std::nullopt;
    if (!secret) return failure("unpaired");
    // The MAC covers the payload text exactly as it was sent, so it is checked before the payload
    // is parsed, and nothing in the payload is used until it holds.
    if (!verify(*mac, *secret, "req", *payload)) return failure("badSignature");

    json request = parseJSON(*payload);
    if (!request.is_object()) return failure("badSignature");
    const std::string* nonce = stringMember(request, "nonce");
    if (!isUsableNonce(nonce)) return failure("badSignature");
    auto ts = request.find("ts");
    if (ts == request.end() || !ts->is_number()) return failure("badSignature");

    Date now = environment_.now();
    // nonceTimes_ is ordered by time, so the loop stops at the first nonce still young enough. The
    // nonce is erased through the stored iterator first, while that iterator can still be read.
    while (!nonceTimes_.empty() && age(now, nonceTimes_.begin()->first) > nonceLifetime) {
        seenNonces_.erase(nonceTimes_.begin()->second);
        nonceTimes_.erase(nonceTimes_.begin());
    }
    double sentAt = ts->get<double>() / 1000.0;
    // A request stamped 60 seconds ahead stays acceptable for 120 seconds, which is exactly how
    // long its nonce is remembered. Written as a negated <= so that a difference that is not a
    // number is refused too.
    if (!(std::fabs(now.unixSeconds() - sentAt) <= allowedClockSkew)) return failure("stale");
    if (seenNonces_.contains(*nonce)) return failure("stale");
    // Recorded only once the MAC and the time have passed, so refused requests do not fill the
    // maps. Map iterators survive other insertions and erasures, which lets nonceTimes_ keep one.
    nonceTimes_.emplace(now, seenNonces_.emplace(*nonce, now).first);
    recordUse(*id);

    json inner = handleAction(request);
    json reply = signedReply(inner, *nonce, *secret);
    wipeStrings(inner);
    return reply;
}

// Limits store writes to one per client in 60 seconds: of requests at 0, 30 and 60 seconds, the
// first and the last are written.
void BrowserBridgeRequestHandler::recordUse(const std::string& clientID) {
    Date now = environment_.now();
    auto last = lastRecordedUse_.find(clientID);
    if (last != lastRecordedUse_.end() && age(now, last->second) < useRecordInterval) return;
    lastRecordedUse_[clientID] = now;
    if (environment_.pairings) environment_.pairings->recordUse(clientID, now);
}

json BrowserBridgeRequestHandler::handleAction(const json& request) {
    const std::string* action = stringMember(request, "action");
    if (!action) return failure("badRequest");
    BrowserBridgeVault* vault = environment_.vault ? environment_.vault() : nullptr;
    if (*action == "status") {
        // Status also answers without an open database: `unlocked` is then false and the database
        // name is left out.
        json answer{{"ok", true}, {"paired", true}, {"unlocked", vault && vault->isUnlocked()}};
        if (vault) answer["database"] = vault->databaseName();
        return answer;
    }
    if (*action == "unlock") {
        if (environment_.presentForUnlock) environment_.presentForUnlock();
        // Says only that the request was taken; the extension learns from a later status whether
        // the user unlocked.
        return json{{"ok", true}};
    }
    if (*action != "search" && *action != "credentials" && *action != "copyPassword") return failure("badRequest");
    if (!vault || !vault->isUnlocked()) return failure("locked");
    vault->noteActivity();
    if (*action == "search") return json{{"ok", true}, {"entries", searchEntries(*vault, request)}};

    const std::string* entryText = stringMember(request, "entryId");
    auto entryID = entryText ? Uuid::parse(*entryText) : std::nullopt;
    // A malformed id and an unknown one get the same answer.
    if (!entryID) return failure("notFound");
    auto entries = vault->entries();
    auto found = std::find_if(entries.begin(), entries.end(), [&](const KPEntry* e) { return e->id == *entryID; });
    if (found == entries.end()) return failure("notFound");
    SecureString password = vault->resolvedPassword(**found);
    if (*action == "copyPassword") {
        if (environment_.copyToClipboard) environment_.copyToClipboard(std::string_view(password.data(), password.size()));
        return json{{"ok", true}};
    }
    SecureString username = vault->resolveReferences((*found)->username);
    return json{{"ok", true},
                {"username", std::string_view(username.data(), username.size())},
                {"password", std::string_view(password.data(), password.size())}};
}

}  // namespace tessaly
