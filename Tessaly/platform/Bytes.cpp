/*
 * Zeroes and compares secret bytes through OpenSSL, whose comparison does not stop at the first
 * difference.
 */
#include "Tessaly/platform/Bytes.hpp"

#include <openssl/crypto.h>

namespace tessaly {

void secureZero(void* data, std::size_t size) noexcept {
    if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void wipe(Bytes& bytes) noexcept { secureZero(bytes.data(), bytes.size()); }
void wipe(SecureBytes& bytes) noexcept { secureZero(bytes.data(), bytes.size()); }
void wipe(std::string& text) noexcept { secureZero(text.data(), text.size()); }

void wipeBuffer(std::string& text) noexcept {
    // Growing to the capacity never reallocates, and it brings the spare bytes inside size() so
    // that wipe reaches them.
    text.resize(text.capacity());
    wipe(text);
    text.clear();
}

SecureBytes wipingCopy(ByteView bytes) { return SecureBytes(bytes.begin(), bytes.end()); }

bool constantTimeEquals(ByteView a, ByteView b) noexcept {
    if (a.size() != b.size()) return false;
    // An empty view may hold a null pointer, which never reaches the comparison.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tessaly
