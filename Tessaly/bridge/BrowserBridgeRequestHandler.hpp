#pragma once

// The protocol side of the browser bridge: pairing by key agreement and a six-digit code
// the user compares, then requests authenticated with the pairing secret. Main thread only.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tessaly/bridge/BrowserBridgePairingStore.hpp"
#include "Tessaly/bridge/BrowserBridgeVault.hpp"
#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/crypto/P256.hpp"

namespace tessaly {

class BrowserBridgeRequestHandler {
public:
    // Both ends of the pairing use these exact bytes.
    static constexpr std::string_view hkdfInfo = "Calvento browser bridge v2";    // 26 bytes
    static constexpr std::string_view pairingCodeMessage = "Calvento pairing code";  // 21 bytes
    static constexpr int protocolVersion = 2;
    static constexpr std::size_t maxPendingPairings = 4;
    static constexpr double pendingPairingLifetime = 120;
    static constexpr std::size_t maxPromptsPerWindow = 3;
    static constexpr double promptWindow = 300;
    static constexpr double nonceLifetime = 120;
    static constexpr double allowedClockSkew = 60;
    static constexpr double useRecordInterval = 60;
    static constexpr std::size_t maxSearchResults = 50;

    using Reply = std::function<void(Bytes)>;

    struct Environment {
        // The open session, or null when no database is open.
        std::function<BrowserBridgeVault*()> vault;
        std::shared_ptr<BrowserBridgePairingStore> pairings;
        // Asks the user; calls `done` exactly once with the answer. Other requests are
        // handled meanwhile.
        std::function<void(std::string browserName, std::string code, std::function<void(bool)> done)> approvePairing;
        std::function<void()> presentForUnlock;
        std::function<void(std::string_view)> copyToClipboard;
        std::function<Date()> now;
    };

    struct PendingPairing {
        std::string clientID;
        SecureBytes secret;
        std::string browserName;
        Date startedAt;
    };

    explicit BrowserBridgeRequestHandler(Environment environment);
    ~BrowserBridgeRequestHandler();
    BrowserBridgeRequestHandler(const BrowserBridgeRequestHandler&) = delete;
    BrowserBridgeRequestHandler& operator=(const BrowserBridgeRequestHandler&) = delete;

    // Answers one request body. `reply` runs exactly once: at once, or after the user
    // answered a pairing prompt.
    void handle(ByteView body, Reply reply);

    void dispatch(const nlohmann::json& message, std::function<void(nlohmann::json)> answer);
    nlohmann::json handlePairStart(const nlohmann::json& message);
    void handlePairConfirm(const nlohmann::json& message, std::function<void(nlohmann::json)> answer);
    nlohmann::json handleAuthenticated(const nlohmann::json& envelope);
    nlohmann::json handleAction(const nlohmann::json& request);
    void recordUse(const std::string& clientID);
    nlohmann::json searchEntries(const BrowserBridgeVault& vault, const nlohmann::json& request) const;

    // Shared cryptography of both ends.
    static std::optional<SecureBytes> deriveKey(const crypto::P256PrivateKey& serverKey,
                                                const crypto::P256PublicKey& clientKey);
    static std::string clientID(const crypto::P256PublicKey& clientKey);
    static std::string pairingCode(ByteView secret);
    static std::string sign(std::string_view label, std::string_view text, ByteView key);
    static bool verify(std::string_view mac, ByteView key, std::string_view label, std::string_view text);
    static nlohmann::json signedReply(const nlohmann::json& inner, std::string_view nonce, ByteView key);

    static nlohmann::json failure(std::string_view code);
    // Compact UTF-8; text that is not UTF-8 is replaced rather than thrown on.
    static std::string serialize(const nlohmann::json& value);

    // For tests: the handler's state.
    const std::vector<PendingPairing>& pendingPairings() const noexcept { return pendingPairings_; }
    bool isPairingPromptShown() const noexcept { return isPairingPromptShown_; }

private:
    Environment environment_;
    bool isPairingPromptShown_ = false;
    std::vector<Date> recentPairingPrompts_;
    std::vector<PendingPairing> pendingPairings_;
    std::map<std::string, Date> seenNonces_;
    // The same nonces by the time they were accepted, so that pruning reads only the expired
    // ones: a scan of every nonce per request made the handler slower the more it was asked.
    std::multimap<Date, std::map<std::string, Date>::iterator> nonceTimes_;
    std::map<std::string, Date> lastRecordedUse_;
    // A prompt answered after the handler is gone finds this expired.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessaly
