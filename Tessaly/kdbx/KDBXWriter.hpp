#pragma once

// Writes a database tree as a complete KDBX 4 file, keeping the settings of the file it
// replaces and drawing fresh seeds, IV, inner stream key and salt on every write.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Tessaly/kdbx/KDBXHeader.hpp"
#include "Tessaly/kdbx/KeyDerivation.hpp"
#include "Tessaly/model/KPGroup.hpp"
#include "Tessaly/model/KPMeta.hpp"
#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Error.hpp"

namespace tessaly::KDBXWriter {

enum class WriteErrorCode {
    unsupportedSourceFormat,
    unsupportedInnerRandomStream,
    unsupportedCompression,
    unsupportedVariantMapValue,
};

class WriteError : public TypedError<WriteErrorCode> {
public:
    static WriteError unsupportedSourceFormat(KDBXParser::FileVersion version);
    static WriteError unsupportedInnerRandomStream(std::uint32_t streamID);
    static WriteError unsupportedCompression(std::uint32_t flags);
    static WriteError unsupportedVariantMapValue(std::string key);

    // The stream id or compression flags.
    std::uint32_t number() const noexcept { return number_; }
    const std::string& key() const noexcept { return key_; }
    KDBXParser::FileVersion sourceVersion() const noexcept { return sourceVersion_; }

private:
    WriteError(WriteErrorCode code, std::string text) : TypedError(code, std::move(text)) {}
    std::uint32_t number_ = 0;
    std::string key_;
    KDBXParser::FileVersion sourceVersion_ = KDBXParser::FileVersion::kdbx4(0);
};

// Settings chosen for a database being created.
struct NewDatabase {
    Bytes cipherID;
    KDBXParser::VariantMap kdfParameters;
    std::uint32_t innerStreamID = 3;
    std::vector<SecureBytes> innerHeaderBinaryFields;
};

// Where the header settings come from: the header of the file being replaced, as the
// reader returned it, or the settings of a new database.
using HeaderSource = std::variant<KDBXParser::Header, NewDatabase>;

// The header of the file written over, when the write begins with its outer part alone:
// the inner header's fields (its unknown fields and binaries) come from what this returns,
// so that the old file's key derivation runs beside the write. Called once, on one of the
// write's threads; it may wait, and what it throws ends the write ahead of other errors.
using LaterInnerHeader = std::function<KDBXParser::Header()>;

// How the file is made; apart from innerHeaderLater, none of it changes the bytes.
struct WriteOptions {
    // The size of the file being replaced, if known: the returned file's room is taken once.
    std::size_t expectedSize = 0;
    // Compression workers; empty: one per processor (none on a single one). 0 also writes
    // the document on the caller's thread alone.
    std::optional<std::size_t> workers;
    std::size_t hmacBlockSize = 1048576;
    // When set, the source's inner header fields are not used. The inner header is then
    // deflated as a block of its own: the bytes differ from a write with them at hand, the
    // file's content does not.
    LaterInnerHeader innerHeaderLater;
};

// Takes the file's bytes in order as they are made; what it throws ends the write.
using Sink = std::function<void(ByteView)>;

// The whole file, handed to `out` piece by piece: nothing is given before the key
// derivation has ended, and no piece is held longer than its HMAC block. The tree's
// protected values are sealed under `sessionKey`. Throws WriteError,
// KDBXCrypto::CryptoError, the key derivation's errors, SecureRandom::RandomError, the
// serializer's errors and the sink's; the sink may then have had part of the file.
void write(const KPGroup& rootGroup, const KPMeta& meta, ByteView compositeKey, const SymmetricKey& sessionKey,
           const HeaderSource& source, const KDFExecutionPolicy& policy, const Sink& out,
           const WriteOptions& options = {});

// The same, the bytes of the whole file returned; nothing is returned on an error.
Bytes write(const KPGroup& rootGroup, const KPMeta& meta, ByteView compositeKey, const SymmetricKey& sessionKey,
            const HeaderSource& source, const KDFExecutionPolicy& policy, const WriteOptions& options = {});

// The steps, exposed for tests.
bool anyGroupHasTags(const KPGroup& rootGroup);
KDBXParser::Header prepareHeader(const HeaderSource& source, std::uint16_t minimumMinorVersion);
std::size_t ivLength(ByteView cipherID);
std::size_t kdfSaltLength(const KDBXParser::VariantMap& parameters);
// (cipher key of 32 bytes, HMAC key of 64 bytes).
std::pair<SecureBytes, SecureBytes> deriveKeys(ByteView compositeKey, const KDBXParser::Header& header,
                                               const KDFExecutionPolicy& policy);
Bytes writeOuterHeader(const KDBXParser::Header& header);
Bytes writeVariantMap(const KDBXParser::VariantMap& parameters);
void appendVariantMapEntry(Bytes& buffer, std::uint8_t type, std::string_view key, ByteView value);
void writeField(Bytes& buffer, std::uint8_t id, ByteView data);
SecureBytes writeInnerHeader(const KDBXParser::Header& header);
Bytes writeHMACBlockStream(ByteView encryptedPayload, ByteView hmacKey, std::size_t blockSize = 1048576);

}  // namespace tessaly::KDBXWriter
