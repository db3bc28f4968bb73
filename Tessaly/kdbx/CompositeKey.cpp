#include "Tessaly/kdbx/CompositeKey.hpp"

#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly::KDBXCrypto {

SecureBytes compositeKey(std::optional<std::string_view> password, std::optional<ByteView> keyFileData,
                         const KeyFileMaterial& keyMaterial) {
    SecureBytes components;
    components.reserve(64);
    if (password && !password->empty()) {
        auto digest = crypto::sha256<SecureBytes>(view(*password));
        components.insert(components.end(), digest.begin(), digest.end());
    }
    if (keyFileData) {
        // SecureBytes zeroes the password digest if this throws.
        SecureBytes material = keyMaterial(*keyFileData);
        components.insert(components.end(), material.begin(), material.end());
    }
    return crypto::sha256<SecureBytes>(components);
}

}  // namespace tessaly::KDBXCrypto
