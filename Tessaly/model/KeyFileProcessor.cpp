/*
 * Derives key material by trying each key file format in turn and falling back to a hash of the
 * whole file. A format that does not fit yields an empty optional and the next one is tried. An
 * XML file that was read but holds bad key data throws instead, so a damaged file is reported and
 * not silently hashed into a different key.
 */
#include "Tessaly/model/KeyFileProcessor.hpp"

#include <optional>
#include <string_view>

#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/model/XmlKeyFileReader.hpp"
#include "Tessaly/platform/Base64.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly::KeyFileProcessor {
namespace {

const char* textFor(KeyFileErrorCode code) {
    switch (code) {
        case KeyFileErrorCode::emptyKeyFile: return "Key file is empty";
        case KeyFileErrorCode::xmlKeyDataInvalid: return "Key file XML contains invalid key data";
        case KeyFileErrorCode::xmlHashMismatch:
            return "Key file hash verification failed \u2014 file may be corrupted";
    }
    return "";
}

int hexValue(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whole text as hex pairs, either case; nothing else allowed.
std::optional<SecureBytes> decodeHex(ByteView text) {
    // Refusing odd lengths first keeps text[i + 1] inside the buffer below.
    if (text.size() % 2 != 0) return std::nullopt;
    SecureBytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hexValue(text[i]);
        int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // "4a" gives 4 and 10, hence 4 * 16 + 10 = 74.
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

// A cheap test ahead of the XML reader: one of the two markers must occur within the first 256
// bytes, which also bounds the search on a large file.
bool looksLikeXml(ByteView data) {
    std::string_view text(reinterpret_cast<const char*>(data.data()), std::min<std::size_t>(data.size(), 256));
    if (!unicode::isValidUTF8(text)) return false;
    return text.find("<?xml") != std::string_view::npos || text.find("<KeyFile") != std::string_view::npos;
}

// White space may split the hex digits into groups, so it is removed before decoding. What is left
// must be exactly 64 digits; the hash is compared only when the attribute exists.
SecureBytes keyFromVersion2(const keyfile_detail::XmlKeyFileContent& content) {
    SecureString hex = keyfile_detail::removeWhitespace(content.dataContent);
    auto key = decodeHex(view(hex));
    if (!key || key->size() != keyMaterialSize) throw KeyFileError(KeyFileErrorCode::xmlKeyDataInvalid);
    if (!content.dataHashAttribute) return std::move(*key);

    auto expected = decodeHex(view(*content.dataHashAttribute));
    if (!expected) throw KeyFileError(KeyFileErrorCode::xmlHashMismatch);
    auto digest = crypto::sha256<SecureBytes>(*key);
    // The attribute may hold just the start of the digest: eight hex digits are checked against
    // its first 4 bytes.
    ByteView prefix = ByteView(digest).first(std::min(expected->size(), digest.size()));
    if (!constantTimeEquals(prefix, *expected)) throw KeyFileError(KeyFileErrorCode::xmlHashMismatch);
    return std::move(*key);
}

SecureBytes keyFromVersion1(const keyfile_detail::XmlKeyFileContent& content) {
    SecureString text = keyfile_detail::trimWhitespace(content.dataContent);
    auto key = base64DecodeSecure(text);
    if (!key || key->size() != keyMaterialSize) throw KeyFileError(KeyFileErrorCode::xmlKeyDataInvalid);
    return std::move(*key);
}

std::optional<SecureBytes> keyFromXml(ByteView data) {
    if (!looksLikeXml(data)) return std::nullopt;
    auto content = keyfile_detail::readXmlKeyFile(data);
    if (!content) return std::nullopt;
    // The match is on the exact text. Other versions, "1.0" and "1.00" alike, are read as Base64.
    if (content->version == "2.0") return keyFromVersion2(*content);
    return keyFromVersion1(*content);
}

}  // namespace

KeyFileError::KeyFileError(KeyFileErrorCode code) : TypedError(code, textFor(code)) {}

SecureBytes keyMaterial(ByteView data) {
    if (data.empty()) throw KeyFileError(KeyFileErrorCode::emptyKeyFile);
    // Length decides before content, so a 32-byte file is taken as it is even when it happens to
    // be text.
    if (data.size() == keyMaterialSize) return SecureBytes(data.begin(), data.end());
    if (data.size() == 2 * keyMaterialSize) {
        // Hex digits only, so line breaks at either end already fail the test.
        if (auto key = decodeHex(data)) return std::move(*key);
    }
    if (auto key = keyFromXml(data)) return std::move(*key);
    return crypto::sha256<SecureBytes>(data);
}

}  // namespace tessaly::KeyFileProcessor
