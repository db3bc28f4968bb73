#include "Tessaly/kdbx/KDBXDatabaseReader.hpp"

#include "Tessaly/kdbx/KDBXPayload.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/Base64.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly::KDBXParser {

namespace {

ParsedDatabase parsePayload(DecryptedPayload&& payload, const SymmetricKey& sessionKey) {
    // The XML holds every unprotected field in the clear: wipe it on every road out.
    struct WipeXML {
        Bytes& xml;
        ~WipeXML() { wipe(xml); }
    } wipeXML{payload.xml};
    KDBXXMLParser parser(payload.xml, payload.header.innerStreamKey, payload.header.innerStreamID, sessionKey);
    auto result = parser.parse();
    return {std::move(result.root), std::move(result.meta), std::move(payload.header)};
}

// A KDBX 3.1 header is authenticated only by the hash that the encrypted XML carries in
// Meta; a file that carries one must match it, or its header was altered.
void checkLegacyHeaderHash(const KPMeta& meta, ByteView headerData) {
    constexpr std::string_view open = "<HeaderHash>", close = "</HeaderHash>";
    for (const auto& node : meta.unknownXML.nodes) {
        std::string_view xml = node.xml;
        if (!node.path.empty() || !xml.starts_with(open) || !xml.ends_with(close)) continue;
        auto stored = base64Decode(unicode::trimmed(xml.substr(open.size(), xml.size() - open.size() - close.size())));
        auto actual = crypto::sha256<Bytes>(headerData);
        if (!stored || !constantTimeEquals(*stored, actual)) throw ParseError(ParseErrorCode::invalidSignature);
    }
}

}  // namespace

ParsedDatabase parseKDBX4(ByteView file, ByteView compositeKey, const SymmetricKey& sessionKey,
                          const KDFExecutionPolicy& policy) {
    return parsePayload(readKDBX4Payload(file, compositeKey, policy), sessionKey);
}

ParsedDatabase parseKDBX3(ByteView file, ByteView compositeKey, const SymmetricKey& sessionKey) {
    auto database = parsePayload(readKDBX3Payload(file, compositeKey), sessionKey);
    checkLegacyHeaderHash(database.meta, database.header.headerData);
    return database;
}

}  // namespace tessaly::KDBXParser
