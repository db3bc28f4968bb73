#include "Tessaly/kdbx/KDBXDatabaseReader.hpp"

#include <exception>
#include <optional>

#include "Tessaly/kdbx/Gzip.hpp"
#include "Tessaly/kdbx/InflatePipe.hpp"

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

}  // namespace

void checkLegacyHeaderHash(const KPMeta& meta, ByteView headerData) {
    constexpr std::string_view open = "<HeaderHash>", close = "</HeaderHash>";
    for (const auto& node : meta.unknownXML) {
        std::string_view xml = node.xml;
        if (!node.path.empty() || !xml.starts_with(open) || !xml.ends_with(close)) continue;
        auto stored = base64Decode(unicode::trimmed(xml.substr(open.size(), xml.size() - open.size() - close.size())));
        auto actual = crypto::sha256<Bytes>(headerData);
        if (!stored || !constantTimeEquals(*stored, actual)) throw ParseError(ParseErrorCode::invalidSignature);
    }
}

namespace {

// The common case of a gzip payload, decrypted and inflated into the XML parser piece by
// piece so that neither the payload nor the document is ever held whole. It answers only when
// the result is certain to be what the buffered road (splitKDBX4 or splitKDBX3, then the
// parser) gives: when the gzip stream inflates completely within the cap. Otherwise it returns
// nothing and the caller takes that road, which tries the other formats and fallbacks. What
// the payload's pieces throw (a block that fails its check, a bad padding) comes out at once:
// the buffered road would throw it before reading the document. A KDBX 3.1 document
// (`legacyHeader`) has no inner header: its protected-value keys come with the outer one.
std::optional<ParsedDatabase> streamGzipPayload(PayloadPieces& payload, bool legacyHeader,
                                                const SymmetricKey& sessionKey) {
    const Header& outerHeader = payload.header();
    // The cap follows the payload's size, known exactly only at its end: the bound's cap here,
    // and the exact one checked below.
    KDBXCrypto::InflatePipe pieces([&payload] { return payload.next(); }, payload.sizeBound(),
                                   KDBXCrypto::inflateLimit(payload.sizeBound()));
    if (!pieces.valid()) return std::nullopt;

    // The inflated bytes until the inner header is complete; it may carry large attachments.
    SecureBytes head;
    std::size_t nextHeaderAttempt = 0;
    std::optional<InnerHeader> inner;
    // Its attachments are plaintext: wiped when this road gives up (taken ones are empty).
    struct WipeInner {
        std::optional<InnerHeader>& header;
        ~WipeInner() {
            if (header) wipeInnerHeader(*header);
        }
    } wipeInner{inner};
    std::optional<KDBXXMLParser> parser;
    // A failure of the document is reported only once the stream is known to inflate.
    std::exception_ptr failure;
    std::size_t total = 0;
    if (legacyHeader) {
        try {
            parser.emplace(outerHeader.innerStreamKey, outerHeader.innerStreamID, sessionKey);
        } catch (...) {
            failure = std::current_exception();
        }
    }

    for (;;) {
        const auto piece = pieces.next();
        if (piece.outcome == KDBXCrypto::InflatePipe::Outcome::failed) return std::nullopt;
        total += piece.bytes.size();
        const bool ended = piece.outcome == KDBXCrypto::InflatePipe::Outcome::ended;
        ByteView output = piece.bytes;

        if (!legacyHeader && !inner && !failure) {
            head.insert(head.end(), output.begin(), output.end());
            output = {};
            // Retried as the bytes double, so that a large header is not reread for every piece.
            if (head.size() >= nextHeaderAttempt || ended) {
                nextHeaderAttempt = 2 * head.size();
                ByteReader reader(head);
                try {
                    InnerHeader header = readInnerHeader(reader);
                    // A header that runs to the end may be a document without one.
                    if (!reader.atEnd()) {
                        inner = std::move(header);
                        output = ByteView(head).subspan(reader.offset());
                    } else {
                        wipeInnerHeader(header);
                    }
                } catch (const ParseError&) {
                    // Not complete yet, or not a header at all: only the whole stream can tell.
                }
            }
            if (!inner) {
                if (ended) return std::nullopt;
                continue;
            }
            try {
                checkInnerStreamID(inner->innerStreamID);
                parser.emplace(inner->innerStreamKey, inner->innerStreamID, sessionKey);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (parser && !failure && !output.empty()) {
            try {
                parser->feed(output);
            } catch (const KDBXXMLParser::NeedsWholeDocument&) {
                return std::nullopt;
            } catch (...) {
                failure = std::current_exception();
                parser.reset();
            }
        }
        if (!head.empty() && inner) SecureBytes().swap(head);
        if (ended) break;
    }
    if (total == 0 || total > KDBXCrypto::inflateLimit(payload.handedOut())) return std::nullopt;
    if (failure) std::rethrow_exception(failure);

    KDBXXMLParser::Result result;
    try {
        result = parser->finish();
    } catch (const KDBXXMLParser::NeedsWholeDocument&) {
        return std::nullopt;
    }
    Header header = outerHeader;
    if (legacyHeader) return ParsedDatabase{std::move(result.root), std::move(result.meta), std::move(header)};
    header.innerStreamID = inner->innerStreamID;
    header.innerStreamKey = std::move(inner->innerStreamKey);
    header.innerHeaderBinaryFields = std::move(inner->innerHeaderBinaryFields);
    header.unknownInnerHeaderFields = std::move(inner->unknownInnerHeaderFields);
    return ParsedDatabase{std::move(result.root), std::move(result.meta), std::move(header)};
}

}  // namespace

ParsedDatabase parseKDBX4(ByteView file, ByteView compositeKey, const SymmetricKey& sessionKey,
                          const KDFExecutionPolicy& policy) {
    KDBX4PayloadPieces payload(file, compositeKey, policy);
    if (payload.header().compressionFlags == 1) {
        if (auto database = streamGzipPayload(payload, false, sessionKey)) return std::move(*database);
        payload.restart();
    }
    Bytes whole = payload.rest();
    DecryptedKDBX4 decrypted{std::move(payload.header()), std::move(whole)};
    return parsePayload(splitKDBX4(std::move(decrypted)), sessionKey);
}

ParsedDatabase parseKDBX3(ByteView file, ByteView compositeKey, const SymmetricKey& sessionKey) {
    KDBX3ContentPieces content(file, compositeKey);
    // A gzip document is inflated into the parser piece by piece; the buffered road below
    // answers whatever that road cannot be sure of, as for KDBX 4.
    std::optional<ParsedDatabase> database;
    if (content.header().compressionFlags == 1) {
        database = streamGzipPayload(content, true, sessionKey);
        if (!database) content.restart();
    }
    if (!database) {
        Bytes whole = content.rest();
        database = parsePayload(splitKDBX3(DecryptedKDBX3{std::move(content.header()), std::move(whole)}), sessionKey);
    }
    checkLegacyHeaderHash(database->meta, database->header.headerData);
    return std::move(*database);
}

}  // namespace tessaly::KDBXParser
