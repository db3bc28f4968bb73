#pragma once

#include <cstddef>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly {

// A symmetric key (the session key is 256 bits) kept in storage that is zeroed on release.
// It never prints or compares its bytes.
class SymmetricKey {
public:
    static constexpr std::size_t sessionKeySize = 32;

    // A fresh random key; throws SecureRandom::RandomError.
    static SymmetricKey random(std::size_t size = sessionKeySize);

    explicit SymmetricKey(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}

    ByteView bytes() const noexcept { return bytes_; }
    std::size_t size() const noexcept { return bytes_.size(); }

private:
    SecureBytes bytes_;
};

}  // namespace tessaly
