#include "Tessaly/model/SecureRandom.hpp"

#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly::SecureRandom {

RandomError::RandomError(std::int32_t status)
    : TypedError(RandomErrorCode::generationFailed, "Secure random data could not be generated."),
      status_(status) {}

void fill(std::span<std::uint8_t> out) {
    // The generator is asked even for zero bytes so that a broken source is noticed.
    int status = crypto::randomFill(out);
    if (status != 0) {
        secureZero(out.data(), out.size());
        throw RandomError(static_cast<std::int32_t>(status));
    }
}

}  // namespace tessaly::SecureRandom
