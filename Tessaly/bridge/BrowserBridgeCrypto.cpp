// The cryptography both ends of the bridge share: key derivation, client ids, the
// pairing code and the MACs of labelled texts.

#include <openssl/crypto.h>

#include <cstdio>

#include "Tessaly/bridge/BrowserBridgeRequestHandler.hpp"
#include "Tessaly/model/HexPairs.hpp"
#include "Tessaly/platform/Base64.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly {
namespace {

ByteView bytesOf(std::string_view text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// HMAC-SHA256 over label, "|" and text, without joining them into a copy.
Bytes labelledMAC(std::string_view label, std::string_view text, ByteView key) {
    crypto::Hmac mac(crypto::HashKind::sha256, key);
    // For label "res" and text "n|{}" the MAC covers "res|n|{}". The label keeps a MAC made for
    // one kind of message from passing as another.
    mac.update(bytesOf(label)).update(bytesOf("|")).update(bytesOf(text));
    return mac.finish();
}

}  // namespace

std::optional<SecureBytes> BrowserBridgeRequestHandler::deriveKey(const crypto::P256PrivateKey& serverKey,
                                                                   const crypto::P256PublicKey& clientKey) {
    SecureBytes shared;
    try {
        shared = serverKey.sharedSecret(clientKey);
    } catch (const std::exception&) {
        // A failed key agreement becomes an empty result instead of an exception.
        return std::nullopt;
    }
    // The salt is the client's public key followed by the server's. Both ends must join them in
    // this order, or they derive different keys.
    Bytes salt = clientKey.x963Representation();
    Bytes serverPublic = serverKey.publicKey().x963Representation();
    salt.insert(salt.end(), serverPublic.begin(), serverPublic.end());
    return crypto::hkdf(crypto::HashKind::sha256, shared, salt, bytesOf(hkdfInfo), 32);
}

std::string BrowserBridgeRequestHandler::clientID(const crypto::P256PublicKey& clientKey) {
    // The 32-byte digest gives 64 lower-case hex digits, the form isValidClientID() in the pairing
    // store accepts.
    return lowercaseHex(crypto::sha256(clientKey.x963Representation()));
}

std::string BrowserBridgeRequestHandler::pairingCode(ByteView secret) {
    Bytes mac = crypto::hmac(crypto::HashKind::sha256, secret, bytesOf(pairingCodeMessage));
    // Reads the first four MAC bytes as a big-endian number and keeps its last six decimal digits.
    // Bytes 00 0F 42 47 are 1000007, which gives the code "000007"; the zero padding keeps the
    // length fixed.
    std::uint32_t value = (std::uint32_t{mac[0]} << 24) | (std::uint32_t{mac[1]} << 16) |
                          (std::uint32_t{mac[2]} << 8) | std::uint32_t{mac[3]};
    char code[8];
    std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(value % 1000000));
    return code;
}

std::string BrowserBridgeRequestHandler::sign(std::string_view label, std::string_view text, ByteView key) {
    return base64Encode(labelledMAC(label, text, key));
}

bool BrowserBridgeRequestHandler::verify(std::string_view mac, ByteView key, std::string_view label,
                                         std::string_view text) {
    auto given = base64Decode(mac);
    if (!given) return false;
    Bytes expected = labelledMAC(label, text, key);
    // The sizes must match first, because CRYPTO_memcmp reads that many bytes from both sides. Its
    // running time does not depend on where they differ.
    return given->size() == expected.size() && CRYPTO_memcmp(given->data(), expected.data(), expected.size()) == 0;
}

nlohmann::json BrowserBridgeRequestHandler::signedReply(const nlohmann::json& inner, std::string_view nonce,
                                                        ByteView key) {
    std::string payload = serialize(inner);
    // serialize() returns an empty text on failure; the reply then still carries a JSON object.
    if (payload.empty()) payload = "{}";
    std::string text = std::string(nonce) + "|" + payload;
    // The payload travels as a string, so the receiver can check the MAC over the exact bytes
    // instead of serializing the object again. The reply holds its own copy, so the local texts
    // can be wiped.
    nlohmann::json reply = {{"payload", payload}, {"mac", sign("res", text, key)}};
    wipe(text);
    wipe(payload);
    return reply;
}

std::string BrowserBridgeRequestHandler::serialize(const nlohmann::json& value) {
    try {
        // Invalid UTF-8 is replaced rather than thrown on.
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace tessaly
