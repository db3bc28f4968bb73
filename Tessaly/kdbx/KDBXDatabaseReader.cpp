#include "Tessaly/kdbx/KDBXDatabaseReader.hpp"

#include "Tessaly/kdbx/KDBXPayload.hpp"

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

}  // namespace

ParsedDatabase parseKDBX4(ByteView file, ByteView compositeKey, const SymmetricKey& sessionKey,
                          const KDFExecutionPolicy& policy) {
    return parsePayload(readKDBX4Payload(file, compositeKey, policy), sessionKey);
}

ParsedDatabase parseKDBX3(ByteView file, ByteView compositeKey, const SymmetricKey& sessionKey) {
    return parsePayload(readKDBX3Payload(file, compositeKey), sessionKey);
}

}  // namespace tessaly::KDBXParser
