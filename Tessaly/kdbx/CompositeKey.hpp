#pragma once

#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/platform/Bytes.hpp"

namespace tessaly::KDBXCrypto {

// SHA-256 of SHA-256(password UTF-8, as entered) followed by the key file's material;
// an empty password is no component. Throws only KeyFileProcessor::KeyFileError.
SymmetricKey compositeKey(std::optional<std::string_view> password, std::optional<ByteView> keyFileData);

// The key in which an empty password is a component of its own (the digest of zero
// bytes), as KeePass, KeePassXC, kdbxweb and pykeepass write a database whose password
// is the empty string. Throws only KeyFileProcessor::KeyFileError.
SymmetricKey compositeKeyWithEmptyPassword(std::optional<ByteView> keyFileData);

// Whether opening a file failed because the key is not the file's.
bool isWrongKeyError(const std::exception& error) noexcept;
bool isWrongKeyError(const std::exception_ptr& error) noexcept;

// What an open with a typed password gave, and the key that opened the file.
template <class T>
struct KeyedOpen {
    T value;
    SymmetricKey key;
};

// Opens with the key of the password and key file. When that key is refused as wrong and
// the password is empty (or absent), the key with the empty password as a component is
// tried once: one more key derivation, only on that failure. Throws the first attempt's
// error when the second is refused too, and any other error of either attempt as it is.
template <class Open>
auto openWithTypedKey(std::optional<std::string_view> password, std::optional<ByteView> keyFileData, Open&& open)
    -> KeyedOpen<std::invoke_result_t<Open&, const SymmetricKey&>> {
    using Value = std::invoke_result_t<Open&, const SymmetricKey&>;
    SymmetricKey key = compositeKey(password, keyFileData);
    std::exception_ptr refused;
    try {
        Value value = open(std::as_const(key));
        return {std::move(value), std::move(key)};
    } catch (const std::exception& error) {
        if (!isWrongKeyError(error) || (password && !password->empty())) throw;
        refused = std::current_exception();
    }
    SymmetricKey withEmpty = compositeKeyWithEmptyPassword(keyFileData);
    try {
        Value value = open(std::as_const(withEmpty));
        return {std::move(value), std::move(withEmpty)};
    } catch (const std::exception& error) {
        if (isWrongKeyError(error)) std::rethrow_exception(refused);
        throw;
    }
}

// Whether the typed password and key file make the key, by either rule above.
bool typedKeyMatches(std::optional<std::string_view> password, std::optional<ByteView> keyFileData,
                     const SymmetricKey& key);

}  // namespace tessaly::KDBXCrypto
