/*
 * Gives the bridge tests both ends of a conversation. TreeVault serves entries from a tree in
 * memory, with the lock state, clock and activity count open for a test to set or read. Extension
 * plays the client, and its calls have an order: pairStart, then accept with the server's answer,
 * and only then pairConfirm, envelope and open, since those use the secret that accept derives.
 */
#pragma once

// A vault over a test tree, and an extension's side of the protocol for driving the
// handler. The extension's cryptography here shares our wrappers, so its results are
// checked against python3-cryptography separately (BrowserBridgeCryptoTests).

#include <string>

#include <nlohmann/json.hpp>

#include "Tessaly/bridge/BrowserBridgeRequestHandler.hpp"
#include "Tessaly/bridge/BrowserBridgeVault.hpp"
#include "Tessaly/model/FieldReferenceResolver.hpp"
#include "Tessaly/model/KPGroup.hpp"
#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/platform/Base64.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly::bridgetest {

class TreeVault final : public BrowserBridgeVault {
public:
    KPGroupPtr root = KPGroup::make(Uuid::random(), "Root");
    // Passwords are sealed under this key in add and opened with it again in resolvedPassword, so
    // replacing it after entries were added would break reading them.
    SymmetricKey key = SymmetricKey::random();
    // Clearing this empties entries() and stops the activity count. The database name and the
    // resolving methods do not look at it.
    bool unlocked = true;
    std::string name = "Family.kdbx";
    // A fixed instant handed to bridgeEntries, so results do not depend on the day the tests run.
    Date now{800000000.0};
    int activity = 0;

    // The entry stays valid until the next add to the same group.
    KPEntry& add(std::string title, std::string username, std::string url, std::string password = "pw",
                 KPGroup* group = nullptr) {
        KPEntry entry;
        entry.id = Uuid::random();
        entry.title = std::move(title);
        entry.username = std::move(username);
        entry.url = std::move(url);
        // An empty password is not sealed at all; the entry keeps its default password value.
        if (!password.empty()) entry.password = EncryptedValue::seal(std::string_view(password), key);
        auto& entries = (group ? group : root.get())->entries;
        entries.push_back(std::move(entry));
        return entries.back();
    }

    bool isUnlocked() const override { return unlocked; }
    std::string databaseName() const override { return name; }
    std::vector<const KPEntry*> entries() const override {
        return unlocked ? bridgeEntries(*root, now) : std::vector<const KPEntry*>{};
    }
    SecureString resolveReferences(std::string_view text) const override {
        // Plain text is returned directly, and a resolver over the whole tree is built only when
        // the text holds a reference.
        if (!FieldReferenceResolver::holdsReference(text)) return SecureString(text);
        return FieldReferenceResolver::forTree(*root, key).resolve(text);
    }
    SecureString resolvedPassword(const KPEntry& entry) const override {
        SecureBytes plain = entry.password.open(key);
        // The view carries an explicit size because the opened bytes need no terminating zero. It
        // points into plain, which lives until the call has returned its own result.
        return resolveReferences(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    }
    void noteActivity() override {
        if (unlocked) ++activity;
    }
};

inline std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::string randomNonce(std::size_t size = 16) {
    // The default 16 bytes become 24 characters of base64.
    Bytes raw(size);
    crypto::randomFill(raw);
    return base64Encode(raw);
}

// The extension: a key pair, the secret once paired, and its envelopes.
struct Extension {
    crypto::P256PrivateKey key = crypto::P256PrivateKey::generate();
    // Computed from key, so it must stay declared after it: members are initialised in the order
    // of their declaration.
    std::string clientID = BrowserBridgeRequestHandler::clientID(key.publicKey());
    // Empty until accept has run.
    SecureBytes secret;

    nlohmann::json pairStart(std::optional<std::string> name = "Chromium") const {
        nlohmann::json message{{"v", 2}, {"action", "pairStart"},
                               {"clientPublicKey", base64Encode(key.publicKey().x963Representation())}};
        // Passing nullopt leaves the field out of the message altogether, which differs from
        // sending an empty name.
        if (name) message["clientName"] = *name;
        return message;
    }
    // Takes the server's answer to pairStart and derives the shared secret.
    void accept(const nlohmann::json& answer) {
        auto server = crypto::P256PublicKey::fromX963(*base64Decode(answer.at("serverPublicKey").get<std::string>()));
        SecureBytes shared = key.sharedSecret(*server);
        // The salt is the client's public key followed by the server's. Both sides must join them
        // in this order, or they derive different secrets and no MAC verifies.
        Bytes salt = key.publicKey().x963Representation();
        Bytes serverBytes = server->x963Representation();
        salt.insert(salt.end(), serverBytes.begin(), serverBytes.end());
        std::string_view info = BrowserBridgeRequestHandler::hkdfInfo;
        secret = crypto::hkdf(crypto::HashKind::sha256, shared, salt,
                              ByteView(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()), 32);
    }
    nlohmann::json pairConfirm(const std::string& nonce) const {
        // The proof covers the client id and the nonce under the label "confirm", so it shows
        // possession of the secret without sending it.
        return {{"v", 2}, {"action", "pairConfirm"}, {"clientId", clientID}, {"nonce", nonce},
                {"proof", BrowserBridgeRequestHandler::sign("confirm", clientID + "|" + nonce, secret)}};
    }
    nlohmann::json envelope(nlohmann::json inner, double unixMilliseconds, std::string nonce = randomNonce()) const {
        // The nonce and time go inside the message before it is serialised, so the MAC covers them
        // too. The payload then travels as a string, which lets the receiver check the very bytes
        // that were signed instead of a fresh serialisation.
        inner["nonce"] = nonce;
        inner["ts"] = unixMilliseconds;
        std::string payload = inner.dump();
        return {{"v", 2}, {"clientId", clientID}, {"payload", payload},
                {"mac", BrowserBridgeRequestHandler::sign("req", payload, secret)}};
    }
    // The inner answer of a signed reply, after checking its MAC against the nonce.
    nlohmann::json open(const nlohmann::json& reply, const std::string& nonce) const {
        // A reply without a payload is unsigned and is handed back as it came, so a test can look
        // at it directly.
        if (!reply.contains("payload")) return reply;
        std::string payload = reply.at("payload").get<std::string>();
        // The caller passes the nonce of its own request. A reply made for another request then
        // fails here and yields macMismatch instead of its contents.
        if (!BrowserBridgeRequestHandler::verify(reply.at("mac").get<std::string>(), secret, "res", nonce + "|" + payload))
            return {{"macMismatch", true}};
        return nlohmann::json::parse(payload);
    }
};

}  // namespace tessaly::bridgetest
