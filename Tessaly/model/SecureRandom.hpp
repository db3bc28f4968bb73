#pragma once

#include <cstdint>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Error.hpp"

namespace tessaly::SecureRandom {

enum class RandomErrorCode { generationFailed };

class RandomError : public TypedError<RandomErrorCode> {
public:
    explicit RandomError(std::int32_t status);
    std::int32_t status() const noexcept { return status_; }

private:
    std::int32_t status_;
};

// Status reported for a negative count (the platform's invalid-parameter status).
constexpr std::int32_t invalidParameterStatus = -50;

// Fills the buffer from the system's secure generator; throws RandomError on failure.
void fill(std::span<std::uint8_t> out);

// Exactly count random bytes. Key material stays in SecureBytes; salts and nonces may
// ask for Bytes.
template <class Out = SecureBytes>
Out bytes(std::int64_t count) {
    if (count < 0) throw RandomError(invalidParameterStatus);
    Out out(static_cast<std::size_t>(count));
    fill(out);
    return out;
}

}  // namespace tessaly::SecureRandom
