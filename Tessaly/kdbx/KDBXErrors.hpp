#pragma once

// The error enumerations of the container format, each case with its user text.

#include <cstdint>
#include <string>

#include "Tessaly/platform/Error.hpp"

namespace tessaly {

namespace KDBXParser {

enum class ParseErrorCode {
    unsupportedVersion,
    headerFieldMissing,
    unsupportedProtectedFieldStream,
    kdfParameterOutOfRange,
    kdfResourceLimitExceeded,
    invalidSignature,
    truncatedFile,
    xmlParsingFailed,
    invalidBlockHMAC,
    invalidLegacyBlockHash,
    invalidStreamStartBytes,
    innerHeaderInvalid,
    malformedVariantMap,
};

class ParseError : public TypedError<ParseErrorCode> {
public:
    static ParseError unsupportedVersion(std::uint16_t major);
    static ParseError headerFieldMissing(std::string fieldName);
    static ParseError unsupportedProtectedFieldStream(std::uint32_t streamID);
    static ParseError kdfParameterOutOfRange(std::string description);
    static ParseError kdfResourceLimitExceeded(std::uint64_t iterations, std::uint64_t memoryBytes,
                                               std::uint32_t parallelism);
    // The cases without a payload.
    explicit ParseError(ParseErrorCode code);

    // Payloads: the major version or stream id; the field name or description.
    std::uint64_t number() const noexcept { return number_; }
    const std::string& text() const noexcept { return text_; }
    std::uint64_t iterations() const noexcept { return iterations_; }
    std::uint64_t memoryBytes() const noexcept { return memoryBytes_; }
    std::uint32_t parallelism() const noexcept { return parallelism_; }

    bool operator==(const ParseError& other) const noexcept;

private:
    ParseError(ParseErrorCode code, std::string userText);
    std::uint64_t number_ = 0;
    std::string text_;
    std::uint64_t iterations_ = 0;
    std::uint64_t memoryBytes_ = 0;
    std::uint32_t parallelism_ = 0;
};

}  // namespace KDBXParser

// Names a key derivation in unsupportedKDF.
struct KDFDescriptor {
    std::string identifier;
    std::string displayName;
    // The words of an error message that name the key derivation.
    std::string messageText() const;
    bool operator==(const KDFDescriptor&) const = default;
};

namespace KDBXCrypto {

enum class CryptoErrorCode {
    unsupportedCipher,
    unsupportedKDF,
    invalidKey,
    encryptionFailed,
    decryptionFailed,
    hmacMismatch,
    compressionFailed,
    decompressionFailed,
};

class CryptoError : public TypedError<CryptoErrorCode> {
public:
    static CryptoError unsupportedCipher(std::string hexIdentifier);
    static CryptoError unsupportedKDF(KDFDescriptor descriptor);
    explicit CryptoError(CryptoErrorCode code);

    const std::string& cipherHex() const noexcept { return cipherHex_; }
    const KDFDescriptor& descriptor() const noexcept { return descriptor_; }
    bool operator==(const CryptoError& other) const noexcept;

private:
    CryptoError(CryptoErrorCode code, std::string userText);
    std::string cipherHex_;
    KDFDescriptor descriptor_;
};

}  // namespace KDBXCrypto

namespace Argon2 {

enum class Argon2ErrorCode { hashFailed };

// Has no text of its own: what() is the generic description of an error.
class Argon2Error : public TypedError<Argon2ErrorCode> {
public:
    static Argon2Error hashFailed(std::int32_t resultCode);
    std::int32_t resultCode() const noexcept { return resultCode_; }
    bool operator==(const Argon2Error& other) const noexcept {
        return code() == other.code() && resultCode_ == other.resultCode_;
    }

private:
    explicit Argon2Error(std::int32_t resultCode);
    std::int32_t resultCode_;
};

}  // namespace Argon2

// A rounded byte amount with its unit, binary multiples as memory is counted
// ("64 MB", "1 GB", "Zero KB").
std::string memoryByteCountText(std::uint64_t bytes);

// Lower-case hexadecimal, two digits per byte, no separators.
std::string lowercaseHex(const std::uint8_t* data, std::size_t size);

}  // namespace tessaly
