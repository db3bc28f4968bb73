#pragma once

// Opening a whole database file: the container read paths, then the XML payload parsed
// into the vault model.

#include "Tessaly/kdbx/KDBXHeader.hpp"
#include "Tessaly/kdbx/KDBXXMLParser.hpp"
#include "Tessaly/kdbx/KeyDerivation.hpp"
#include "Tessaly/model/KPGroup.hpp"
#include "Tessaly/model/KPMeta.hpp"
#include "Tessaly/model/SymmetricKey.hpp"

namespace tessaly::KDBXParser {

struct ParsedDatabase {
    KPGroupPtr root;
    KPMeta meta;
    Header header;
};

// Protected values are sealed under the session key. Throws ParseError, KDBXCrypto::CryptoError
// and the key derivation's errors.
ParsedDatabase parseKDBX4(ByteView file, ByteView compositeKey, const SymmetricKey& sessionKey,
                          const KDFExecutionPolicy& policy);
ParsedDatabase parseKDBX3(ByteView file, ByteView compositeKey, const SymmetricKey& sessionKey);

// A KDBX 3.1 header is authenticated only by the hash that the encrypted XML carries in
// Meta; a file that carries one must match it, or its header was altered. Throws ParseError
// invalidSignature.
void checkLegacyHeaderHash(const KPMeta& meta, ByteView headerData);

}  // namespace tessaly::KDBXParser
