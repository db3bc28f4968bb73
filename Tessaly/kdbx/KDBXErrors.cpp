/*
 * Builds the errors thrown for the container format, each carrying a sentence for the user and,
 * for some codes, the values behind it. Two private textFor tables turn a code into fixed text.
 * The factories append or compose the variable part, construct the error, then store the raw
 * values in its private fields, so callers can read them without parsing the message. Equality
 * compares code and stored values, not the text. Two formatting helpers for byte amounts and
 * hexadecimal digits close the namespace.
 */
#include "Tessaly/kdbx/KDBXErrors.hpp"

#include <cstdio>
#include <limits>

namespace tessaly {

namespace KDBXParser {

namespace {

// Entries that end in a colon and a space are only prefixes, which the matching factory completes
// with a name or description. The entry for kdfResourceLimitExceeded is empty because its factory
// composes the whole sentence from numbers.
std::string textFor(ParseErrorCode code) {
    switch (code) {
        case ParseErrorCode::unsupportedVersion:
            return "This database uses an older KeePass format that Calvento does not support yet.";
        case ParseErrorCode::unsupportedProtectedFieldStream:
            return "This database uses an unsupported protected-field stream.";
        case ParseErrorCode::invalidSignature: return "Not a valid KDBX file";
        case ParseErrorCode::truncatedFile: return "File is truncated";
        case ParseErrorCode::xmlParsingFailed: return "Failed to parse database XML";
        case ParseErrorCode::invalidBlockHMAC: return "Block HMAC invalid \u2014 wrong password or corrupted file";
        case ParseErrorCode::invalidLegacyBlockHash: return "The database appears corrupted or incomplete.";
        case ParseErrorCode::invalidStreamStartBytes: return "Decryption failed \u2014 wrong password?";
        case ParseErrorCode::innerHeaderInvalid: return "Invalid inner header";
        case ParseErrorCode::malformedVariantMap: return "Malformed variant map in header";
        case ParseErrorCode::headerFieldMissing: return "Missing header field: ";
        case ParseErrorCode::kdfParameterOutOfRange: return "KDF parameter out of range: ";
        case ParseErrorCode::kdfResourceLimitExceeded: return "";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // that checks enum switches can report a case that was added without a text.
    return "";
}

}  // namespace

// Delegates to the private constructor with the table's text, leaving the payload fields at their
// zero or empty defaults.
ParseError::ParseError(ParseErrorCode code) : ParseError(code, textFor(code)) {}

ParseError::ParseError(ParseErrorCode code, std::string userText) : TypedError(code, std::move(userText)) {}

ParseError ParseError::unsupportedVersion(std::uint16_t major) {
    ParseError e(ParseErrorCode::unsupportedVersion);
    // The version is stored for callers but does not appear in the message, which is the same for
    // each major version.
    e.number_ = major;
    return e;
}

ParseError ParseError::headerFieldMissing(std::string fieldName) {
    // The name is copied into the message before the next statement moves it into the payload.
    // Moving it first would leave the message with an unspecified name.
    ParseError e(ParseErrorCode::headerFieldMissing, textFor(ParseErrorCode::headerFieldMissing) + fieldName);
    e.text_ = std::move(fieldName);
    return e;
}

ParseError ParseError::unsupportedProtectedFieldStream(std::uint32_t streamID) {
    ParseError e(ParseErrorCode::unsupportedProtectedFieldStream);
    e.number_ = streamID;
    return e;
}

ParseError ParseError::kdfParameterOutOfRange(std::string description) {
    // The message is complete before the description is moved away, the same order as in
    // headerFieldMissing.
    ParseError e(ParseErrorCode::kdfParameterOutOfRange,
                 textFor(ParseErrorCode::kdfParameterOutOfRange) + description);
    e.text_ = std::move(description);
    return e;
}

ParseError ParseError::kdfResourceLimitExceeded(std::uint64_t iterations, std::uint64_t memoryBytes,
                                                std::uint32_t parallelism) {
    // The cap limits only the amount shown: a request above 2^63 - 1 bytes prints as "8 EB", while
    // memoryBytes_ below still receives the uncapped number.
    const auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::string text = "This database's key derivation settings (" +
                       memoryByteCountText(memoryBytes > cap ? cap : memoryBytes) + " of memory \u00D7 " +
                       std::to_string(iterations) + " iterations, " + std::to_string(parallelism) +
                       " threads) exceed what this app can safely run. Lower the database's Argon2 settings "
                       "in a desktop KeePass app and save it, then try again.";
    ParseError e(ParseErrorCode::kdfResourceLimitExceeded, std::move(text));
    e.iterations_ = iterations;
    e.memoryBytes_ = memoryBytes;
    e.parallelism_ = parallelism;
    return e;
}

// Fields that a code does not use keep their defaults, so two errors of one payload-free code
// compare equal. A new payload field must be added here too, or errors that differ only in it
// would count as equal.
bool ParseError::operator==(const ParseError& other) const noexcept {
    return code() == other.code() && number_ == other.number_ && text_ == other.text_ &&
           iterations_ == other.iterations_ && memoryBytes_ == other.memoryBytes_ &&
           parallelism_ == other.parallelism_;
}

}  // namespace KDBXParser

// Two identifiers are markers for absent header data rather than real derivations, and they map to
// full sentences. Any other identifier is ignored here and the display name is returned as it is.
std::string KDFDescriptor::messageText() const {
    if (identifier == "missing UUID") return "The database is missing key derivation metadata.";
    if (identifier == "missing salt") return "The database is missing key derivation salt data.";
    return displayName;
}

namespace KDBXCrypto {

namespace {

// Works like the parser's table: the two unsupported entries are prefixes completed by their
// factories, the rest are whole messages.
std::string textFor(CryptoErrorCode code) {
    switch (code) {
        case CryptoErrorCode::unsupportedCipher: return "Unsupported cipher: ";
        case CryptoErrorCode::unsupportedKDF: return "Unsupported key derivation function: ";
        case CryptoErrorCode::invalidKey: return "Invalid master key";
        case CryptoErrorCode::encryptionFailed: return "Encryption failed";
        case CryptoErrorCode::decryptionFailed: return "Decryption failed \u2014 wrong password?";
        case CryptoErrorCode::hmacMismatch: return "HMAC verification failed \u2014 file corrupted or wrong password";
        case CryptoErrorCode::compressionFailed: return "Compression failed";
        case CryptoErrorCode::decompressionFailed: return "Decompression failed";
    }
    return "";
}

}  // namespace

CryptoError::CryptoError(CryptoErrorCode code) : CryptoError(code, textFor(code)) {}

CryptoError::CryptoError(CryptoErrorCode code, std::string userText) : TypedError(code, std::move(userText)) {}

CryptoError CryptoError::unsupportedCipher(std::string hexIdentifier) {
    CryptoError e(CryptoErrorCode::unsupportedCipher, textFor(CryptoErrorCode::unsupportedCipher) + hexIdentifier);
    // Moved only after the line above has copied the identifier into the message.
    e.cipherHex_ = std::move(hexIdentifier);
    return e;
}

CryptoError CryptoError::unsupportedKDF(KDFDescriptor descriptor) {
    // messageText() must run while the descriptor is still intact, so the descriptor is moved into
    // the error only afterwards.
    CryptoError e(CryptoErrorCode::unsupportedKDF,
                  textFor(CryptoErrorCode::unsupportedKDF) + descriptor.messageText());
    e.descriptor_ = std::move(descriptor);
    return e;
}

bool CryptoError::operator==(const CryptoError& other) const noexcept {
    return code() == other.code() && cipherHex_ == other.cipherHex_ && descriptor_ == other.descriptor_;
}

}  // namespace KDBXCrypto

namespace Argon2 {

// The code is fixed to hashFailed, and the library's number goes both into the text and into
// resultCode_. A result of -22, for example, ends the message with "(Argon2 error -22.)".
Argon2Error::Argon2Error(std::int32_t resultCode)
    : TypedError(Argon2ErrorCode::hashFailed,
                 "The operation couldn\u2019t be completed. (Argon2 error " + std::to_string(resultCode) + ".)"),
      resultCode_(resultCode) {}

Argon2Error Argon2Error::hashFailed(std::int32_t resultCode) { return Argon2Error(resultCode); }

}  // namespace Argon2

std::string memoryByteCountText(std::uint64_t bytes) {
    // Amounts below 1024 are handled apart because the unit table starts at KB.
    if (bytes == 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    // Each division moves one unit up, and the bound of 5 keeps the index on the last entry, EB.
    // For 67108864 bytes the value starts at 65536 KB and one division makes it 64 with unit 1,
    // giving "64 MB".
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    // Kilobytes are whole, megabytes carry one decimal, larger units two.
    const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    std::string number = buffer;
    // Trailing zeros may go only when there is a decimal point: "1.50" becomes "1.5" and "64.0"
    // becomes "64". Without this test a whole number such as "10" KB would shrink to "1".
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    return number + " " + units[unit];
}

std::string lowercaseHex(const std::uint8_t* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // The high four bits come first, so the byte 0xAF becomes "af". A size of zero yields an
        // empty string.
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

}  // namespace tessaly
