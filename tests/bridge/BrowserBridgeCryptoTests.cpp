/*
 * Checks the bridge's key derivation, pairing codes and MACs against a separate implementation in
 * Python, then the refusals of verify and the shape of signed replies. For the comparison, fresh
 * keys and secrets are sent to the script as JSON and its answers are matched one by one with the
 * handler's.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "BridgeTestSupport.hpp"
#include "Tessaly/model/HexPairs.hpp"

namespace tessaly {
namespace {

using json = nlohmann::json;
using Handler = BrowserBridgeRequestHandler;

std::string hex(ByteView bytes) { return lowercaseHex(bytes); }

// Runs the independent implementation over python3-cryptography.
json pythonVectors(const json& request) {
    std::string input = ::testing::TempDir() + "bridge-vectors-in.json";
    // The request goes through a file because popen gives a pipe in one direction only, here used
    // for reading the script's output.
    std::ofstream(input) << request.dump();
    std::string command = std::string("/usr/bin/python3 ") + CALVENTO_BRIDGE_VECTORS_SCRIPT + " < " + input;
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // The output is read to its end before the pipe is closed. A failing script shows up as a
    // nonzero status, with whatever it printed.
    EXPECT_EQ(pclose(pipe), 0) << output;
    return json::parse(output);
}

TEST(BrowserBridgeCrypto, LabelsHaveTheirFixedLengths) {
    // The labels feed the derivations, so a changed character would give other keys and codes than
    // the peer's. The length catches a dropped or added one.
    EXPECT_EQ(Handler::hkdfInfo.size(), 26u);
    EXPECT_EQ(Handler::pairingCodeMessage.size(), 21u);
}

TEST(BrowserBridgeCrypto, AgreesWithPythonCryptography) {
    auto client = crypto::P256PrivateKey::generate();
    auto server = crypto::P256PrivateKey::generate();
    auto secret = Handler::deriveKey(server, client.publicKey());
    ASSERT_TRUE(secret);

    // Secrets whose code begins with zeros must keep them.
    std::vector<SecureBytes> codeSecrets;
    // Goes on until there are at least eight secrets and the last one's code starts with a zero.
    // The size test comes first, so back() is not called on an empty vector.
    while (codeSecrets.size() < 8 || Handler::pairingCode(codeSecrets.back())[0] != '0') {
        SecureBytes random(32);
        crypto::randomFill(random);
        codeSecrets.push_back(random);
    }
    // The private scalars are sent so that the script can derive the same secret by itself. One
    // MAC text holds non-ASCII characters, which makes both sides agree on the encoding as well.
    json request{{"client", hex(client.rawScalar())}, {"server", hex(server.rawScalar())},
                 {"info", Handler::hkdfInfo}, {"codeMessage", Handler::pairingCodeMessage},
                 {"codeSecrets", json::array()},
                 {"macs", json::array({json::array({"confirm", "abc|nonce"}), json::array({"req", "{\"a\":1}"}),
                                       json::array({"res", "n|{\"t\":\"\u00e9\u6f22\"}"})})}};
    for (const auto& s : codeSecrets) request["codeSecrets"].push_back(hex(s));
    json expected = pythonVectors(request);

    EXPECT_EQ(Handler::clientID(client.publicKey()), expected["clientId"]);
    EXPECT_EQ(hex(*secret), expected["secret"]);
    EXPECT_EQ(Handler::pairingCode(*secret), expected["code"]);
    for (std::size_t i = 0; i < codeSecrets.size(); ++i) {
        EXPECT_EQ(Handler::pairingCode(codeSecrets[i]), expected["codes"][i]);
    }
    for (const auto& pair : request["macs"]) {
        std::string label = pair[0], text = pair[1];
        // The script keys its answers by label and text, for example "confirm|abc|nonce".
        std::string mac = expected["macs"][label + "|" + text];
        EXPECT_EQ(Handler::sign(label, text, *secret), mac);
        EXPECT_TRUE(Handler::verify(mac, *secret, label, text));
    }
}

TEST(BrowserBridgeCrypto, VerifyRefusesWhatIsNotTheMAC) {
    SecureBytes key(32, 7);
    std::string mac = Handler::sign("req", "payload", key);
    ASSERT_TRUE(Handler::verify(mac, key, "req", "payload"));
    // A shortened MAC, added white space, text that is no base64 and an empty string must all be
    // refused; surrounding space is not trimmed away.
    for (const std::string& bad : {mac.substr(0, 43), " " + mac, mac + "\n", std::string("not base64!"), std::string()}) {
        EXPECT_FALSE(Handler::verify(bad, key, "req", "payload")) << bad;
    }
    // The label is part of what is signed, so a MAC made for a request does not pass for a
    // response.
    EXPECT_FALSE(Handler::verify(mac, key, "res", "payload"));
    EXPECT_FALSE(Handler::verify(mac, key, "req", "payload "));
    // Well-formed base64, but it decodes to only 16 bytes.
    std::string truncated = base64Encode(Bytes(16, 0));
    EXPECT_FALSE(Handler::verify(truncated, key, "req", "payload"));
}

TEST(BrowserBridgeCrypto, SignedReplyCarriesExactlyPayloadAndMAC) {
    SecureBytes key(32, 9);
    json reply = Handler::signedReply(json{{"ok", true}, {"paired", true}}, "NONCE", key);
    ASSERT_EQ(reply.size(), 2u);
    std::string payload = reply["payload"];
    EXPECT_EQ(json::parse(payload), (json{{"ok", true}, {"paired", true}}));
    // The nonce is bound into the MAC but is not a field of the reply, so the receiver has to
    // supply the one it sent.
    EXPECT_TRUE(Handler::verify(reply["mac"].get<std::string>(), key, "res", "NONCE|" + payload));
    // Text that is not UTF-8 is replaced instead of failing the reply.
    json odd = Handler::signedReply(json{{"t", std::string("\xFF")}}, "N", key);
    // The three bytes are U+FFFD, the replacement character, in UTF-8.
    EXPECT_EQ(json::parse(odd["payload"].get<std::string>())["t"], "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tessaly
