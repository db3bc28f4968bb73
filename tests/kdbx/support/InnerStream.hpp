#pragma once

// Unmasks a written document the way a reader does: one ChaCha20 stream, keyed from
// SHA-512 of the inner stream key, over the protected values in document order.

#include <algorithm>
#include <string>
#include <vector>

#include "Tessaly/platform/Base64.hpp"
#include "Tessaly/kdbx/KDBXCiphers.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly::testing {

inline std::vector<std::string> unmaskedValues(const std::string& document, ByteView innerStreamKey) {
    const auto digest = crypto::sha512(innerStreamKey);
    auto stream = KDBXCrypto::ChaCha20Keystream::make(ByteView(digest).subspan(0, 32),
                                                         ByteView(digest).subspan(32, 12));
    std::vector<std::string> values;
    for (std::size_t at = document.find("<Value "); at != std::string::npos; at = document.find("<Value ", at + 1)) {
        const std::size_t close = document.find('>', at);
        std::string tag = document.substr(at, close - at);
        std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) { return std::tolower(c); });
        if (tag.find(" protected=\"true\"") == std::string::npos) continue;
        auto bytes = *base64Decode(document.substr(close + 1, document.find('<', close) - close - 1));
        stream->apply(bytes.data(), bytes.size());
        values.emplace_back(bytes.begin(), bytes.end());
    }
    return values;
}

}  // namespace tessaly::testing
