/*
 * Encodes bytes as Base64 through OpenSSL, refusing input whose encoded length would not fit an
 * int.
 */
#include "Tessaly/kdbx/KDBXBase64.hpp"

#include <openssl/evp.h>

#include <limits>
#include <stdexcept>

namespace tessaly::kdbxwrite {

std::string base64Encode(ByteView bytes) {
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 4 * 3)) {
        throw std::length_error("Base64 input too large");
    }
    // One byte more for the NUL that EVP_EncodeBlock writes: 5 bytes need 9, cut to 8 below.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace tessaly::kdbxwrite
