#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/platform/Base64.hpp"
#include "Tessaly/kdbx/KDBXCiphers.hpp"
#include "Tessaly/model/KPGroup.hpp"
#include "Tessaly/model/KPMeta.hpp"
#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Error.hpp"

namespace tessaly {

namespace crypto {
class AesGcmOpener;
}

// Writes the vault model as the KeePass XML document of a KDBX 4 payload, masking
// protected values with the inner random stream in document order. One value serves
// one document: the stream only moves forward.
class KDBXXMLSerializer {
public:
    enum class SerializationErrorCode { invalidInnerStreamKey };
    class SerializationError : public TypedError<SerializationErrorCode> {
    public:
        explicit SerializationError(SerializationErrorCode code)
            : TypedError(code, "The inner stream key is invalid.") {}
    };

    KDBXXMLSerializer(KPGroup rootGroup, KPMeta meta, ByteView innerStreamKey, SymmetricKey sessionKey);
    ~KDBXXMLSerializer();

    // The whole document: byte-order mark, declaration, then the elements without
    // indentation. Throws SerializationError, or the error of a sealed value that does
    // not open under the session key.
    Bytes serialize();
    // The same document appended to `out`; the buffer zeroes whatever it releases.
    void serializeInto(SecureString& out);
    // The same document handed to `consume` in order, in pieces of about `pieceSize`
    // bytes (an element larger than that comes whole), written through one buffer that
    // is zeroed when released.
    void serializeInPieces(std::size_t pieceSize, const std::function<void(std::string_view)>& consume);

    // The Base64 of the plaintext masked with the next keystream bytes.
    std::string protectValue(std::string_view plaintext);
    // The fragment with each protected "Value" masked again, in document order.
    std::string reprotectPreservedXML(std::string_view fragment);

    // Text escaped for element content; characters XML 1.0 forbids (and invalid
    // UTF-8) are dropped, since a file holding them opens nowhere.
    static void appendEscaped(SecureString& out, std::string_view text);
    // The date as Base64 of its little-endian seconds since 0001-01-01.
    static std::string dateText(Date date);

    // Threads that write the entries of a large group beside the caller, which joins
    // their text in order and masks its protected values itself, so the document's bytes
    // are those of one thread. 0 writes everything on the caller's thread. By default one
    // per processor beyond the first, at most four.
    void setEntryThreads(std::size_t threads) { entryThreads_ = threads; }
    static std::size_t defaultEntryThreads();
    // A group is written on threads from two chunks of this many entries on.
    static constexpr std::size_t defaultEntryChunk = 128;
    // Tests: the threads (nullopt: the machine's, and none when the save has no workers) and
    // the entries of a chunk, for every serializer made afterwards in the process; and the
    // groups written on threads so far in the process.
    static void setEntryThreadsForTesting(std::optional<std::size_t> threads);
    static void setEntryChunkForTesting(std::size_t entries);
    static std::optional<std::size_t> entryThreadsForcedForTesting();
    static std::size_t entryRunsWrittenForTesting();

    // How many kept fragments the writing has looked at so far: each one once per element
    // of its owner that can hold fragments, so the work grows with the fragments, never with
    // their square. Read by tests and benchmarks.
    std::size_t fragmentsExamined() const { return fragmentsExamined_; }

private:
    class Placement;
    class EntryRun;
    struct Deferred;

    // A writer of entries for one of the threads of an EntryRun: protected values are
    // written as placeholders, their plaintext kept aside for the caller to mask.
    KDBXXMLSerializer(const SymmetricKey& sessionKey, Deferred& deferred);

    void writeMeta();
    void writeRoot();
    void writeGroup(const KPGroup& group);
    void writeEntry(const KPEntry& entry);
    // The entries of one group, each as its own known child.
    void writeEntries(const KPEntryList& entries, Placement& placement);
    template <class Owner>
    void writeTimes(const Owner& owner);
    void writeDeletedObjects();
    void writeString(std::string_view key, std::string_view value, bool isProtected);
    void writeBinary(const KPAttachment& attachment);
    void writeAutoType(const KPAutoType& autoType);
    void writeHistory(const KPEntry& entry);
    void appendReprotected(SecureString& out, std::string_view fragment);
    void handOverFullPiece();

    void element(std::string_view name, std::string_view rawValue);
    void escapedElement(std::string_view name, std::string_view text);
    void base64Element(std::string_view name, ByteView bytes);
    void appendProtected(std::string_view plaintext);

    // Opens the sealed values under the session key; made on first use.
    crypto::AesGcmOpener& opener();

    KPGroup rootGroup_;
    KPMeta meta_;
    SymmetricKey sessionKey_;
    std::unique_ptr<crypto::AesGcmOpener> opener_;
    std::optional<KDBXCrypto::ChaCha20Keystream> innerStream_;
    SecureString& out() { return *outBuffer_; }

    // The document being written; set only during serializeInto.
    SecureString* outBuffer_ = nullptr;
    // Where full pieces go; set only during serializeInPieces.
    const std::function<void(std::string_view)>* consume_ = nullptr;
    std::size_t pieceSize_ = 0;
    std::size_t fragmentsExamined_ = 0;
    std::size_t entryThreads_ = defaultEntryThreads();
    // Set for the writers of an EntryRun's threads.
    Deferred* deferred_ = nullptr;
};

}  // namespace tessaly
