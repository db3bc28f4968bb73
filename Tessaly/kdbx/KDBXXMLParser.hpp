#pragma once

// Reads a KeePass XML payload into the vault model in one streaming pass over expat.
// Protected values are unmasked with the inner random stream in document order and sealed
// under the session key as they are read; elements the model does not hold are kept as
// fragments at their positions so that a save writes them back.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Tessaly/kdbx/KDBXErrors.hpp"
#include "Tessaly/kdbx/ProtectedValueCipher.hpp"
#include "Tessaly/model/EncryptedValue.hpp"
#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/model/KPGroup.hpp"
#include "Tessaly/model/KPMeta.hpp"
#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly {

namespace xmlreader {
enum class Tag : std::uint8_t;
}

class KDBXXMLParser final {
public:
    using ProtectedValueCipher = tessaly::ProtectedValueCipher;

    // Groups, and entries through their histories, nest at most this deep: the model's
    // recursive operations must not overflow the stack on a hostile file.
    static constexpr std::size_t maxTreeDepth = 1000;
    // Far beyond any real document; keeps the element stack small on hostile input.
    static constexpr std::size_t maxElementDepth = 100000;

    struct Result {
        KPGroupPtr root;
        KPMeta meta;
    };

    struct GroupBuilder {
        Uuid id = Uuid::random();
        std::string name;
        std::string notes;
        bool hasNotesElement = false;
        std::int64_t iconID = 48;
        std::optional<Uuid> customIconUUID;
        std::vector<std::string> tags;
        bool hasTagsElement = false;
        KPEntryList entries;
        std::vector<KPGroupPtr> groups;
        bool isExpanded = true;
        std::optional<std::string> defaultAutoTypeSequence;
        std::optional<KPInheritableBool> autoTypeEnabled;
        std::optional<KPInheritableBool> searchingEnabled;
        std::optional<Date> creationTime;
        std::optional<Date> lastModificationTime;
        std::optional<Date> locationChanged;
        OpaqueXMLNodes unknownXML;
        std::int64_t knownChildCount = 0;
        std::int64_t timesKnownChildCount = 0;
        // Runs of entries read on other threads: the entries before each run, and its number.
        std::vector<std::pair<std::size_t, std::size_t>> entryBatches;

        static KPGroupPtr build(GroupBuilder&& builder, const std::optional<Uuid>& recycleBinUUID);
    };

    struct MetaBuilder {
        std::optional<Uuid> recycleBinUUID;
        bool hasRecycleBinUUIDElement = false;
        std::optional<std::int64_t> maintenanceHistoryDays;
        std::optional<std::int64_t> historyMaxItems;
        std::optional<std::int64_t> historyMaxSize;
        OpaqueXMLNodes unknownXML;
        std::int64_t knownChildCount = 0;
        std::map<Uuid, Bytes> customIcons;
    };

    struct AutoTypeBuilder {
        enum class Stage : std::uint8_t { start, enabled, obfuscation, defaultSequence, associations };
        struct OpenAssociation {
            OpenAssociation() {}  // user-provided, so optional::emplace sees it inside the class
            std::optional<std::string> window;
            std::optional<std::string> keystrokeSequence;
        };

        AutoTypeBuilder() {}  // user-provided, so optional::emplace sees it inside the class
        AutoTypeBuilder(const AutoTypeBuilder&) = delete;
        AutoTypeBuilder& operator=(const AutoTypeBuilder&) = delete;
        // Window titles and sequences are the user's texts: zeroed when a builder goes.
        ~AutoTypeBuilder();
        bool isModelable = true;
        Stage stage = Stage::start;
        std::optional<bool> enabled;
        std::optional<std::int64_t> dataTransferObfuscation;
        std::optional<std::string> defaultSequence;
        std::vector<KPAutoType::Association> associations;
        std::optional<OpenAssociation> openAssociation;

        // Advances the stage machine by the end of one element below "AutoType".
        void consume(std::string_view name, std::optional<std::string_view> parent,
                     std::optional<std::string_view> grandparent, std::string_view text, bool hasAttributes,
                     bool hasChildElements);
        // Moves the texts out of the builder.
        static std::optional<KPAutoType> build(AutoTypeBuilder& builder);
    };

    // Seals values under the session key with one cipher context for the whole parse,
    // made on the first value that needs it.
    class ValueSealer {
    public:
        explicit ValueSealer(const SymmetricKey& key) : key_(key) {}
        EncryptedValue seal(std::string_view text);

    private:
        const SymmetricKey& key_;
        std::optional<crypto::AesGcmSealer> sealer_;
    };

    struct EntryBuilder {
        std::optional<Uuid> uuid;
        std::string title;
        std::string username;
        EncryptedValue password;
        std::string url;
        std::string notes;
        std::int64_t iconID = 0;
        std::optional<Uuid> customIconUUID;
        std::vector<std::string> tags;
        bool hasTagsElement = false;
        StringFieldMap customFields;
        // In document order, repeats included; the entry's set is made once at the end.
        std::vector<std::string> protectedStringKeys;
        std::optional<std::string> otpURL;
        std::optional<Date> creationTime;
        std::optional<Date> lastModificationTime;
        bool expires = false;
        std::optional<Date> expiryTime;
        std::optional<Date> locationChanged;
        std::optional<KPAutoType> autoType;
        std::vector<KPEntry> history;
        OpaqueXMLNodes unknownXML;
        std::int64_t knownChildCount = 0;
        std::int64_t attachmentAnchorChildCount = 0;
        std::int64_t timesKnownChildCount = 0;
        std::int64_t historyKnownChildCount = 0;
        std::vector<KPAttachment> attachments;

        // Seals the passkey key, the one-time-code fields and the protected custom fields; a sealing
        // failure throws rather than leaving an empty secret that a save would write.
        static KPEntry build(EntryBuilder&& builder, const SymmetricKey& sessionKey, ValueSealer& sealer);
        static std::optional<TOTPConfig> makeTOTPConfig(const EntryBuilder& builder, const SymmetricKey& sessionKey);
        static bool keepsCustomField(std::string_view name, const std::optional<std::string>& keeOTPFieldName);
        static bool isOTPFamilyField(std::string_view name);
        // The four strings a save writes for a configuration with no link and no KeeOTP source.
        static bool isWrittenTimeOtpField(std::string_view name);
        static bool standsForConfiguration(std::string_view name, const StringFieldMap& fields);
    };

    // The payload must outlive the parser; the keys are copied.
    KDBXXMLParser(ByteView data, ByteView innerStreamKey, std::uint32_t innerStreamID, const SymmetricKey& sessionKey);
    // A parser fed piece by piece through feed() and closed by finish().
    KDBXXMLParser(ByteView innerStreamKey, std::uint32_t innerStreamID, const SymmetricKey& sessionKey);
    KDBXXMLParser(const KDBXXMLParser&) = delete;
    KDBXXMLParser& operator=(const KDBXXMLParser&) = delete;
    ~KDBXXMLParser();

    // Runs the whole document once. Throws KDBXParser::ParseError xmlParsingFailed for a
    // document that is not well-formed, declares a DTD or nests too deep; a failure to
    // seal a secret propagates as the crypto layer's error.
    Result parse();

    // Thrown by feed() and finish() when a bound depends on the whole document's size,
    // which a parser fed piece by piece does not know yet: the caller must parse the whole
    // document with parse() instead.
    struct NeedsWholeDocument {};
    // Parses the next piece of the document; the piece need not outlive the call. Throws
    // as parse() does; on the two-thread road a failure may surface at a later feed() or
    // at finish(), and the rest of the document is then not read.
    void feed(ByteView piece);
    // Ends the document and returns the model. Throws as parse() does.
    Result finish();

    // A document at least this large is tokenised on the caller's thread while a second
    // thread builds the model from expat's events; a smaller one stays on one thread. A
    // streamed document changes road once the bytes fed pass the threshold.
    static constexpr std::size_t defaultTwoThreadThreshold = std::size_t{4} << 20;
    // Lets tests take the two-thread road with small documents (0: always). Affects every
    // parser made afterwards in the process.
    static void setTwoThreadThresholdForTesting(std::size_t bytes);

    // A streamed document of at least this many bytes has its entries read in runs on
    // other threads, while the caller's thread reads the rest (groups, metadata) and puts
    // the runs in place. Anything that road cannot be sure of ends in NeedsWholeDocument.
    static constexpr std::size_t defaultEntryBatchThreshold = std::size_t{4} << 20;
    static constexpr std::size_t entryBatchBytes = std::size_t{256} << 10;
    // Threads for the runs: one fewer than the processors this process may use, at most
    // six; none on one or two processors.
    static std::size_t entryThreads();
    // Tests: the thread count (nullopt: the machine's), the threshold and the bytes of a run,
    // for every parser made afterwards in the process; and the runs read so far in the process.
    static void setEntryThreadsForTesting(std::optional<std::size_t> threads);
    static void setEntryBatchThresholdForTesting(std::size_t bytes);
    static void setEntryBatchBytesForTesting(std::size_t bytes);
    static std::size_t entryBatchesReadForTesting();

    // Value readers shared by the element steps.
    static std::optional<Uuid> parseUUID(std::string_view text);
    static std::optional<Date> parseDate(std::string_view text);
    static std::vector<std::string> parseTags(std::string_view text);
    // A decimal integer with an optional sign and nothing else, within 64 bits.
    static std::optional<std::int64_t> parseInteger(std::string_view text) noexcept;

    // One-time-code readers.
    static std::optional<TOTPConfig> parseOTPAuthURL(std::string_view text, const SymmetricKey& sessionKey);
    // The source's query is left empty: the entry's builder seals it.
    static std::optional<TOTPConfig> parseKeeOTPQuery(std::string_view query, std::string_view fieldName,
                                                      const SymmetricKey& sessionKey);
    static std::optional<SecureBytes> decodeOTPSecret(std::string_view key, std::string_view encoding);
    static std::optional<SecureString> normalizedBase32(std::string_view text);

    // XML text of preserved elements.
    static void appendEscapedText(SecureString& out, std::string_view text);
    static void appendEscapedAttribute(SecureString& out, std::string_view text);

private:
    // One open element. Only elements that may end up preserved write XML text.
    struct CaptureElement {
        xmlreader::Tag tag{};
        bool capturing = false;
        bool hasAttributes = false;
        bool hasChildElements = false;
        // Offsets into captureBuffer_: the element's "<", and just after its start tag.
        std::size_t start = 0;
        std::size_t contentStart = 0;
        std::string name;  // kept only while capturing
    };
    struct Expat;
    friend struct Expat;
    struct Pipeline;
    struct Batches;
    struct BatchJob;
    class BatchPool;

    void startElement(const char* name, const char** attributes);
    void startElement(xmlreader::Tag tag, const char* name, const char** attributes);
    void characters(const char* text, int length);
    void endElement();

    void startDispatch(xmlreader::Tag tag, const char** attributes);
    void endDispatch(xmlreader::Tag tag, const CaptureElement& element, std::optional<xmlreader::Tag> parent);
    void endValue();
    void endString();
    void endBinary();
    void endEntry();
    void endGroup();
    void endAutoType();
    void endTimesChild(xmlreader::Tag tag, std::optional<xmlreader::Tag> parent);
    void recordChildElement(xmlreader::Tag tag, std::optional<xmlreader::Tag> parent,
                            std::optional<xmlreader::Tag> grandparent, const CaptureElement& element);
    bool mayBeFiled(xmlreader::Tag tag, std::optional<xmlreader::Tag> parent,
                    std::optional<xmlreader::Tag> grandparent) const;
    void file(OpaqueXMLNodes& owner, const char* path, std::int64_t index, const CaptureElement& element);
    std::string_view trimmedText() const;
    std::optional<xmlreader::Tag> tagAt(std::size_t depthFromTop) const;
    EntryBuilder* innermostEntry() { return entryStack_.empty() ? nullptr : &entryStack_.back(); }
    GroupBuilder* innermostGroup() { return groupStack_.empty() ? nullptr : &groupStack_.back(); }
    void releaseScratch() noexcept;

    void begin();
    void parsePiece(ByteView piece, bool isFinal);
    Result end();
    void startPipeline();
    bool recordFed() noexcept;
    void joinPipeline() noexcept;
    void replayEvents(Pipeline& pipeline) noexcept;
    bool mayStartPipeline() const noexcept;
    void feedInBatches(ByteView piece, bool isFinal);
    void feedOwnPart(std::uint64_t upTo);
    void dispatchBatch(std::uint64_t begin, std::uint64_t end, std::size_t entries, std::size_t groupDepth,
                       std::uint64_t keystreamStart, std::uint64_t keystreamLength);
    void placeBatches(GroupBuilder& group);
    static void readBatch(BatchJob& job, ByteView innerStreamKey, std::uint32_t innerStreamID,
                          const SymmetricKey& sessionKey) noexcept;
    static std::size_t entryRunBytes();

    ByteView data_;
    bool isStreaming_ = false;
    // Bytes handed to expat so far; on the two-thread road the model's thread learns it
    // from the events, in fedBytes_, as it reaches them.
    std::size_t tokenizedBytes_ = 0;
    std::size_t fedBytes_ = 0;
    std::unique_ptr<Expat> expat_;
    std::unique_ptr<Pipeline> pipeline_;
    bool pipelineTried_ = false;
    std::unique_ptr<Batches> batches_;
    // A parser that reads one run of entries for another parser.
    bool isBatchReader_ = false;
    // A batch reader met an element that would change more than its entries.
    bool strayElement_ = false;
    SecureBytes innerStreamKey_;
    std::uint32_t innerStreamID_ = 0;
    SymmetricKey sessionKey_;
    ProtectedValueCipher protectedValueCipher_;
    ValueSealer sealer_{sessionKey_};

    std::vector<GroupBuilder> groupStack_;
    MetaBuilder currentMeta_;
    std::vector<EntryBuilder> entryStack_;
    std::string currentKey_;
    SecureString currentValue_;
    SecureString currentText_;
    SecureBytes decodedValue_;
    bool isProtected_ = false;
    bool currentStringWasProtected_ = false;
    bool inValue_ = false;
    bool inKey_ = false;
    std::optional<std::int64_t> currentBinaryRef_;
    bool currentBinaryRefWasParsable_ = true;
    bool currentEnableSearchingWasParsable_ = false;
    bool currentLocationChangedWasParsable_ = false;
    bool currentEnableAutoTypeWasParsable_ = false;
    bool currentDefaultAutoTypeSequenceWasParsable_ = false;
    bool currentAutoTypeWasParsable_ = false;
    std::optional<AutoTypeBuilder> autoTypeBuilder_;
    std::int64_t historyDepth_ = 0;
    bool inMeta_ = false;
    bool inCustomIcons_ = false;
    std::optional<Uuid> currentCustomIconUUID_;
    std::optional<Bytes> currentCustomIconData_;

    // One slot per open element, reused between elements to spare allocations.
    std::vector<CaptureElement> captureStack_;
    std::size_t depth_ = 0;
    // XML text of the open elements that may be preserved, written once in document order;
    // each capturing element owns the tail from its start offset.
    SecureString captureBuffer_;
    std::vector<std::pair<std::string_view, std::string_view>> sortedAttributes_;
    std::size_t filedBytes_ = 0;
    // With runs read on other threads: what every parser of the document has preserved, so
    // that the bound holds for the whole document and not for each run alone.
    std::atomic<std::size_t>* sharedFiled_ = nullptr;

    KPEntryList rootEntries_;
    std::vector<KPGroupPtr> rootGroups_;
    OpaqueXMLNodes rootUnknownXML_;
    std::int64_t rootKnownChildCount_ = 0;
    KPMeta meta_;
    bool inDeletedObjects_ = false;
    bool inDeletedObject_ = false;
    std::optional<Uuid> currentDeletedObjectUUID_;
    std::optional<Date> currentDeletedObjectTime_;
    std::vector<KPDeletedObject> parsedDeletedObjects_;

    std::exception_ptr failure_;
    bool parsed_ = false;
};

}  // namespace tessaly
