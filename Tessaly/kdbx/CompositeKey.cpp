#include "Tessaly/kdbx/CompositeKey.hpp"

#include "Tessaly/model/KeyFileProcessor.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly::KDBXCrypto {

SymmetricKey compositeKey(std::optional<std::string_view> password, std::optional<ByteView> keyFileData) {
    SecureBytes components;
    components.reserve(64);
    if (password && !password->empty()) {
        const auto digest = crypto::sha256<SecureBytes>(view(*password));
        components.insert(components.end(), digest.begin(), digest.end());
    }
    if (keyFileData) {
        // SecureBytes zeroes the password digest if this throws.
        const SecureBytes material = KeyFileProcessor::keyMaterial(*keyFileData);
        components.insert(components.end(), material.begin(), material.end());
    }
    return SymmetricKey(crypto::sha256<SecureBytes>(components));
}

}  // namespace tessaly::KDBXCrypto
