/*
 * Turns KeePass XML into groups, entries and metadata by letting expat call start, text and end
 * handlers, which keep a stack of open elements and fill the builders. parse() cuts a whole
 * document into pieces, while feed() and finish() take them from the caller; end() then assembles
 * the result. Once the document is large enough, the callbacks may record events into a pipe
 * instead, and a worker thread replays them into the same handlers. From then until the join the
 * model state belongs to the worker. Elements that may be preserved are also written out as XML
 * text in one shared buffer, from which file() copies finished fragments.
 */
#include "Tessaly/kdbx/KDBXXMLParser.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <expat.h>
#include <openssl/crypto.h>

#include "Tessaly/kdbx/KDBXXMLBatches.hpp"
#include "Tessaly/kdbx/PipeThread.hpp"
#include "Tessaly/kdbx/XMLEventPipe.hpp"
#include "Tessaly/kdbx/XMLReaderTags.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/Base64.hpp"
#include "Tessaly/platform/ZeroingHeap.hpp"

namespace tessaly {

using xmlreader::Tag;

namespace {

KDBXParser::ParseError xmlParsingFailed() {
    return KDBXParser::ParseError(KDBXParser::ParseErrorCode::xmlParsingFailed);
}

// Bytes below 0x80 are judged directly, with space and 0x09 to 0x0D as the whitespace, and the
// Unicode lookup is kept for longer sequences. Empty text gives false.
bool containsNonWhitespace(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        auto c = static_cast<unsigned char>(text[offset]);
        if (c < 0x80) {
            if (c != ' ' && (c < 0x09 || c > 0x0D)) return true;
            ++offset;
            continue;
        }
        auto [scalar, next] = unicode::scalarAt(text, offset);
        if (!unicode::isWhitespace(scalar)) return true;
        offset = next;
    }
    return false;
}

// Shrinking a string does not clear the characters it drops, so they are zeroed first while they
// still lie within the size. An offset at or past the end changes nothing.
void wipeTail(SecureString& buffer, std::size_t from) noexcept {
    if (from >= buffer.size()) return;
    OPENSSL_cleanse(buffer.data() + from, buffer.size() - from);
    buffer.resize(from);
}

// expat's own buffers hold pieces of the document, which carry every unprotected field in
// the clear: they are zeroed before they go back to the heap.
const XML_Memory_Handling_Suite wipingMemory{zeroingMalloc, zeroingRealloc, zeroingFree};

// One value for the whole process, atomic because parsers on different threads may read it while a
// test sets it.
std::atomic<std::size_t> twoThreadThreshold{KDBXXMLParser::defaultTwoThreadThreshold};

}  // namespace

void KDBXXMLParser::setTwoThreadThresholdForTesting(std::size_t bytes) { twoThreadThreshold.store(bytes); }

// The two-thread road: expat's callbacks record events into the pipe on the caller's
// thread, and the worker replays them into the element handlers.
struct KDBXXMLParser::Pipeline {
    // Declared before the worker and therefore destroyed after it.
    xmlreader::XMLEventPipe pipe;
    KDBXCrypto::PipeThread worker;
    // Tokenising side only: a recording failed, or the pipe was stopped.
    bool halted = false;
    // Kept apart from failure_, which the worker may be writing at the same moment. joinPipeline()
    // merges the two once the worker has ended.
    std::exception_ptr recordingFailure;
};

// Trampolines from expat's C callbacks. Exceptions must not cross expat: they stop the
// parser and are rethrown once it has returned.
struct KDBXXMLParser::Expat {
    KDBXXMLParser* self;
    XML_Parser parser;

    // Runs a handler directly on the parsing thread. The first exception is the one kept: further
    // callbacks return at once, so no handler works on a model that an earlier failure left half
    // changed.
    template <class Step>
    static void guarded(void* userData, Step&& step) {
        auto* context = static_cast<Expat*>(userData);
        if (context->self->failure_) return;
        try {
            step(*context->self);
        } catch (...) {
            context->self->failure_ = std::current_exception();
            XML_StopParser(context->parser, XML_FALSE);
        }
    }
    static void XMLCALL start(void* userData, const XML_Char* name, const XML_Char** attributes) {
        guarded(userData, [&](KDBXXMLParser& self) { self.startElement(name, attributes); });
    }
    static void XMLCALL end(void* userData, const XML_Char*) {
        guarded(userData, [](KDBXXMLParser& self) { self.endElement(); });
    }
    static void XMLCALL text(void* userData, const XML_Char* text, int length) {
        guarded(userData, [&](KDBXXMLParser& self) { self.characters(text, length); });
    }

    // Counterpart of guarded() for the two-thread road. It must not look at failure_, which
    // belongs to the worker here. A record that returns false halts the parser without an
    // exception of its own.
    template <class Record>
    static void recorded(void* userData, Record&& record) {
        auto* context = static_cast<Expat*>(userData);
        Pipeline& pipeline = *context->self->pipeline_;
        // expat may still report a few events after being stopped.
        if (pipeline.halted) return;
        try {
            if (record(pipeline.pipe)) return;
        } catch (...) {
            pipeline.recordingFailure = std::current_exception();
        }
        pipeline.halted = true;
        XML_StopParser(context->parser, XML_FALSE);
    }
    static void XMLCALL recordStart(void* userData, const XML_Char* name, const XML_Char** attributes) {
        recorded(userData, [&](xmlreader::XMLEventPipe& pipe) { return pipe.recordStart(name, attributes); });
    }
    static void XMLCALL recordEnd(void* userData, const XML_Char*) {
        recorded(userData, [](xmlreader::XMLEventPipe& pipe) { return pipe.recordEnd(); });
    }
    static void XMLCALL recordText(void* userData, const XML_Char* text, int length) {
        recorded(userData, [&](xmlreader::XMLEventPipe& pipe) { return pipe.recordText(text, length); });
    }

    // A KeePass document has no DTD; refusing one keeps entity expansion out entirely.
    static void XMLCALL doctype(void* userData, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        // No exception is stored, so parsePiece() finds only expat's error status and reports
        // xmlParsingFailed. This handler stays installed on both roads and touches nothing the
        // worker uses.
        XML_StopParser(static_cast<Expat*>(userData)->parser, XML_FALSE);
    }
    static void XMLCALL entityDeclaration(void* userData, const XML_Char*, int, const XML_Char*, int,
                                          const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
        XML_StopParser(static_cast<Expat*>(userData)->parser, XML_FALSE);
    }
};

KDBXXMLParser::KDBXXMLParser(ByteView data, ByteView innerStreamKey, std::uint32_t innerStreamID,
                             const SymmetricKey& sessionKey)
    : data_(data), sessionKey_(sessionKey.bytes()), protectedValueCipher_(innerStreamID, innerStreamKey) {}

// The inner stream key is kept as well as given to the cipher, because begin() hands it on to the
// batches.
KDBXXMLParser::KDBXXMLParser(ByteView innerStreamKey, std::uint32_t innerStreamID, const SymmetricKey& sessionKey)
    : isStreaming_(true),
      innerStreamKey_(innerStreamKey.begin(), innerStreamKey.end()),
      innerStreamID_(innerStreamID),
      sessionKey_(sessionKey.bytes()),
      protectedValueCipher_(innerStreamID, innerStreamKey) {}

// The worker runs handlers on this object, so it has to be joined before any member goes.
// sharedFiled_ points into batches_ and is cleared before its target is destroyed.
KDBXXMLParser::~KDBXXMLParser() {
    if (pipeline_) {
        // Abandoned mid-document: the worker leaves at its next block.
        pipeline_->pipe.stop();
        pipeline_->worker.join();
        pipeline_.reset();
    }
    sharedFiled_ = nullptr;
    batches_.reset();
    if (expat_) XML_ParserFree(expat_->parser);
    releaseScratch();
}

// Swapping with an empty string gives up the capacity too, which clear() would keep. Called after
// success, after failure and from the destructor, so it has to work on scratch that is already
// empty.
void KDBXXMLParser::releaseScratch() noexcept {
    wipeTail(captureBuffer_, 0);
    SecureString().swap(captureBuffer_);
    SecureString().swap(currentText_);
    SecureString().swap(currentValue_);
    SecureBytes().swap(decodedValue_);
    wipe(currentKey_);
    entryStack_.clear();
    groupStack_.clear();
    autoTypeBuilder_.reset();
    sortedAttributes_.clear();
}

// Marks the parser as used before anything can fail, so a failed start cannot be repeated. The
// Expat context lives on the heap because expat keeps its address as user data for the whole
// parse.
void KDBXXMLParser::begin() {
    if (parsed_) throw std::logic_error("KDBXXMLParser::parse runs once");
    parsed_ = true;
    // The null encoding lets the document declare its own, and the null separator leaves namespace
    // processing off, so element names arrive as written.
    XML_Parser parser = XML_ParserCreate_MM(nullptr, &wipingMemory, nullptr);
    if (!parser) throw std::bad_alloc();
    expat_ = std::make_unique<Expat>(Expat{this, parser});
    XML_SetUserData(parser, expat_.get());
    XML_SetElementHandler(parser, Expat::start, Expat::end);
    XML_SetCharacterDataHandler(parser, Expat::text);
    XML_SetStartDoctypeDeclHandler(parser, Expat::doctype);
    XML_SetEntityDeclHandler(parser, Expat::entityDeclaration);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // A parser that itself reads a run of entries must not start batches of its own. With no
    // threads to use, batches_ stays null and feed() goes straight to parsePiece().
    if (isStreaming_ && !isBatchReader_) {
        if (const std::size_t threads = entryThreads(); threads > 0) {
            batches_ = std::make_unique<Batches>(threads, innerStreamKey_, innerStreamID_, sessionKey_);
            sharedFiled_ = &batches_->filed;
        }
    }
}

// A null expat_ marks a document that has ended, well or badly, so a piece after the end is
// refused. An OK status on a piece that is not final is the one way to return with the parser
// still open.
void KDBXXMLParser::parsePiece(ByteView piece, bool isFinal) {
    if (!expat_) throw std::logic_error("KDBXXMLParser: the document has ended");
    tokenizedBytes_ += piece.size();
    // A whole document is judged by its full size, so it can switch at its first piece; a stream
    // is judged by what has been fed, this piece included. With a threshold of 4 MiB and pieces of
    // 1 MiB, the first three are handled on one thread and the fourth is the first that may
    // switch.
    if (!pipelineTried_ && (isStreaming_ ? tokenizedBytes_ : data_.size()) >= twoThreadThreshold.load() &&
        mayStartPipeline())
        startPipeline();
    // Starts as an error so that a refused recordFed(), which skips XML_Parse, falls into the
    // failure path below.
    auto status = XML_STATUS_ERROR;
    if (!pipeline_) {
        // Set before the piece is parsed, since file() measures its bound against it during the
        // callbacks. On the other road recordFed() puts the new total into the pipe ahead of the
        // piece's events for the same reason.
        fedBytes_ = tokenizedBytes_;
        status = XML_Parse(expat_->parser, reinterpret_cast<const char*>(piece.data()), static_cast<int>(piece.size()),
                           isFinal);
    } else if (recordFed()) {
        status = XML_Parse(expat_->parser, reinterpret_cast<const char*>(piece.data()), static_cast<int>(piece.size()),
                           isFinal);
    }
    if (status == XML_STATUS_OK && !isFinal) return;
    // Every event recorded before the end or the failure is replayed first, so that a
    // handler's failure wins over a malformation found after it, as on one thread.
    if (pipeline_) joinPipeline();
    XML_ParserFree(expat_->parser);
    expat_.reset();
    // Checked before the status and whatever the status is: a handler's exception also makes expat
    // report an error, and the worker can fail on late events after expat has accepted the whole
    // document.
    if (failure_) {
        releaseScratch();
        std::rethrow_exception(failure_);
    }
    if (status != XML_STATUS_OK) {
        releaseScratch();
        throw xmlParsingFailed();
    }
}

// Called between two pieces, never inside a callback, so the handlers can be swapped while
// elements are open: the worker goes on with the element stack as the direct handlers left it.
void KDBXXMLParser::startPipeline() {
    // Set before the attempt, so that a thread that cannot be created is not tried again at each
    // later piece.
    pipelineTried_ = true;
    auto pipeline = std::make_unique<Pipeline>();
    try {
        // The worker gets the object's address because pipeline_ is assigned only after the thread
        // has started. Moving the unique_ptr does not move the Pipeline, so the address stays
        // good.
        Pipeline* worker = pipeline.get();
        pipeline->worker = KDBXCrypto::PipeThread([this, worker] { replayEvents(*worker); });
    } catch (const std::system_error&) {
        return;  // no second thread: the document is read on this one
    }
    // Starting the thread orders every change made so far before its first step.
    pipeline_ = std::move(pipeline);
    XML_SetElementHandler(expat_->parser, Expat::recordStart, Expat::recordEnd);
    XML_SetCharacterDataHandler(expat_->parser, Expat::recordText);
}

// Returns false once either side has given up. An exception from the pipe is stored rather than
// thrown, so that parsePiece() still joins the worker before it reports anything.
bool KDBXXMLParser::recordFed() noexcept {
    Pipeline& pipeline = *pipeline_;
    // The model's thread failed: the rest of the document is not read.
    if (pipeline.halted || pipeline.pipe.stopped()) return false;
    try {
        if (pipeline.pipe.recordFed(tokenizedBytes_)) return true;
    } catch (...) {
        pipeline.recordingFailure = std::current_exception();
    }
    pipeline.halted = true;
    return false;
}

// Body of the worker thread. An exception leaving it would end the process, so it is stored in
// failure_, which the caller's thread reads only after the join.
void KDBXXMLParser::replayEvents(Pipeline& pipeline) noexcept {
    struct Sink final : xmlreader::XMLEventPipe::Sink {
        explicit Sink(KDBXXMLParser& parser) : parser(parser) {}
        void start(Tag tag, const char* name, const char** attributes) override {
            parser.startElement(tag, name, attributes);
        }
        void text(const char* text, int length) override { parser.characters(text, length); }
        void end() override { parser.endElement(); }
        void fed(std::uint64_t total) override { parser.fedBytes_ = static_cast<std::size_t>(total); }
        KDBXXMLParser& parser;
    } sink(*this);
    try {
        pipeline.pipe.replay(sink);
    } catch (...) {
        failure_ = std::current_exception();
        // Tells the tokenising side to stop rather than read the rest of the document.
        pipeline.pipe.stop();
    }
}

// The worker's failure takes precedence because it arose from an event recorded earlier than the
// point where recording broke off. After the reset the handlers' state belongs to the caller's
// thread again.
void KDBXXMLParser::joinPipeline() noexcept {
    pipeline_->pipe.close();
    pipeline_->worker.join();
    if (!failure_) failure_ = pipeline_->recordingFailure;
    pipeline_.reset();
}

// Wraps the top-level groups and entries in a made-up root with a null UUID. The recycle bin's
// UUID has to be copied before meta_ is moved into the result.
KDBXXMLParser::Result KDBXXMLParser::end() {
    releaseScratch();
    auto root = std::make_shared<KPGroup>(Uuid{}, "Root");
    root->iconID = 48;
    root->isExpanded = true;
    root->entries = std::move(rootEntries_);
    root->groups = std::move(rootGroups_);
    root->recycleBinUUID = meta_.recycleBinUUID;
    rootUnknownXML_.shrinkToFit();
    root->unknownXML = std::move(rootUnknownXML_);
    Result result{std::move(root), std::move(meta_)};
    // Added after the move because deleted objects are gathered in a list of their own, outside
    // meta_.
    result.meta.deletedObjects = std::move(parsedDeletedObjects_);
    return result;
}

KDBXXMLParser::Result KDBXXMLParser::parse() {
    if (isStreaming_) throw std::logic_error("KDBXXMLParser::parse needs the whole document");
    begin();
    // expat copies each piece into its own buffer: small pieces keep that buffer small.
    constexpr std::size_t chunkSize = std::size_t{1} << 20;
    std::size_t offset = 0;
    // The body runs at least once, so an empty document still reaches expat as one final piece and
    // is rejected there. A document of 2.5 MiB goes in as 1, 1 and 0.5 MiB, with only the last
    // marked final.
    do {
        const std::size_t length = std::min(chunkSize, data_.size() - offset);
        parsePiece(data_.subspan(offset, length), offset + length == data_.size());
        offset += length;
    } while (offset < data_.size());
    return end();
}

void KDBXXMLParser::feed(ByteView piece) {
    if (!isStreaming_) throw std::logic_error("KDBXXMLParser::feed needs a streaming parser");
    if (!parsed_) begin();
    // XML_Parse takes its length as an int, so a larger piece would be cut by the cast in
    // parsePiece(). parse() needs no such check, as its pieces are at most 1 MiB.
    if (piece.size() > static_cast<std::size_t>(INT_MAX)) throw std::length_error("KDBXXMLParser::feed");
    if (batches_)
        feedInBatches(piece, false);
    else
        parsePiece(piece, false);
}

KDBXXMLParser::Result KDBXXMLParser::finish() {
    if (!isStreaming_) throw std::logic_error("KDBXXMLParser::finish needs a streaming parser");
    if (!parsed_) begin();
    if (batches_)
        feedInBatches({}, true);
    else
        parsePiece({}, true);
    return end();
}

// What counts as the parent depends on when this is asked: it is tagAt(0) before startElement()
// raises depth_ and after endElement() lowers it, but tagAt(1) in startDispatch(), where the new
// element is already on top. The outermost element has none.
std::optional<Tag> KDBXXMLParser::tagAt(std::size_t depthFromTop) const {
    if (depth_ <= depthFromTop) return std::nullopt;
    return captureStack_[depth_ - 1 - depthFromTop].tag;
}

void KDBXXMLParser::startElement(const char* name, const char** attributes) {
    startElement(xmlreader::classify(name), name, attributes);
}

void KDBXXMLParser::startElement(Tag tag, const char* name, const char** attributes) {
    if (depth_ >= maxElementDepth) throw xmlParsingFailed();
    // Cleared at start tags, so an element without children finds its whole text here at its end,
    // even when expat delivered it in several pieces.
    currentText_.clear();
    // In a run of entries these would change more than the run's own entries.
    if (isBatchReader_ && !entryStack_.empty() &&
        (tag == Tag::Root || tag == Tag::Meta || tag == Tag::Group || tag == Tag::DeletedObjects ||
         tag == Tag::IsExpanded))
        strayElement_ = true;

    auto parent = tagAt(0);
    auto grandparent = tagAt(1);
    // Everything inside a capturing element is captured too, as its text is part of the enclosing
    // fragment.
    bool parentCaptures = depth_ > 0 && captureStack_[depth_ - 1].capturing;
    // Slots are never removed, so a new one is needed only at a depth not reached before. Growing
    // may move the vector, so the reference is taken afterwards, and each field that a previous
    // element may have set is written again.
    if (captureStack_.size() == depth_) captureStack_.emplace_back();
    CaptureElement& element = captureStack_[depth_];
    element.tag = tag;
    element.hasAttributes = attributes[0] != nullptr;
    element.hasChildElements = false;
    element.capturing = parentCaptures || mayBeFiled(tag, parent, grandparent);
    if (element.capturing) {
        element.name.assign(name);
        // With an empty buffer, the start tag <Foo> gives start 0 and contentStart 5.
        element.start = captureBuffer_.size();
        captureBuffer_ += '<';
        captureBuffer_ += name;
        sortedAttributes_.clear();
        for (std::size_t i = 0; attributes[i]; i += 2) sortedAttributes_.emplace_back(attributes[i], attributes[i + 1]);
        // Sorting makes the fragment independent of the order in the document: b="1" a="2" is kept
        // as a="2" b="1". The pairs are views into expat's memory, valid only during this
        // callback.
        std::sort(sortedAttributes_.begin(), sortedAttributes_.end());
        for (const auto& [attributeName, value] : sortedAttributes_) {
            captureBuffer_ += ' ';
            captureBuffer_ += attributeName;
            captureBuffer_ += "=\"";
            appendEscapedAttribute(captureBuffer_, value);
            captureBuffer_ += '"';
        }
        captureBuffer_ += '>';
        element.contentStart = captureBuffer_.size();
    }
    ++depth_;
    startDispatch(tag, attributes);
}

void KDBXXMLParser::characters(const char* text, int length) {
    std::string_view piece(text, static_cast<std::size_t>(length));
    currentText_.append(piece);
    if (depth_ == 0) return;
    const CaptureElement& element = captureStack_[depth_ - 1];
    if (element.capturing) appendEscapedText(captureBuffer_, piece);
    // Loose text directly inside these two elements has no place in the builder, so the block is
    // marked as one the model cannot represent. Whitespace used for indentation is allowed.
    if (autoTypeBuilder_ && (element.tag == Tag::AutoType || element.tag == Tag::Association) &&
        containsNonWhitespace(piece))
        autoTypeBuilder_->isModelable = false;
}

void KDBXXMLParser::endElement() {
    // Lowering depth_ closes the element but leaves its slot in place, so the reference can be
    // used for the rest of this method.
    CaptureElement& element = captureStack_[--depth_];
    auto parent = tagAt(0);
    auto grandparent = tagAt(1);

    // The builder sees the end of every element below the entry's AutoType, unknown ones included,
    // but not the end of that AutoType itself.
    if (autoTypeBuilder_ && !(element.tag == Tag::AutoType && parent == Tag::Entry)) {
        auto nameOf = [](std::optional<Tag> tag) -> std::optional<std::string_view> {
            if (!tag) return std::nullopt;
            return xmlreader::tagName(*tag);
        };
        autoTypeBuilder_->consume(xmlreader::tagName(element.tag), nameOf(parent), nameOf(grandparent),
                                  currentText_, element.hasAttributes, element.hasChildElements);
    }

    endDispatch(element.tag, element, parent);

    if (element.capturing) {
        // Cutting back to contentStart drops the text as it stood in the document and keeps the
        // start tag with its attributes.
        if (element.tag == Tag::Value && currentStringWasProtected_) {
            // Preserved protected values hold their unmasked text; the writer masks them again.
            wipeTail(captureBuffer_, element.contentStart);
            appendEscapedText(captureBuffer_, currentValue_);
        }
        captureBuffer_ += "</";
        captureBuffer_ += element.name;
        captureBuffer_ += '>';
    }

    // file() takes everything from element.start to the end of the buffer, so this has to come
    // after the closing tag is written and before the tail is wiped below.
    recordChildElement(element.tag, parent, grandparent, element);

    if (depth_ > 0) {
        CaptureElement& parentElement = captureStack_[depth_ - 1];
        parentElement.hasChildElements = true;
        // Only the outermost capturing element clears the text. A nested one leaves it, because
        // the enclosing fragment still needs it.
        if (element.capturing && !parentElement.capturing) wipeTail(captureBuffer_, element.start);
    } else if (element.capturing) {
        wipeTail(captureBuffer_, element.start);
    }
}

void KDBXXMLParser::file(OpaqueXMLNodes& owner, const char* path, std::int64_t index, const CaptureElement& element) {
    std::string_view xml(captureBuffer_.data() + element.start, captureBuffer_.size() - element.start);
    // Fragments nested in fragments are copied once per level; bound the total so that
    // deeply nested hostile content cannot multiply the payload in memory. Escaping alone
    // may grow a text sixfold (an apostrophe in an attribute becomes "&apos;").
    filedBytes_ += xml.size();
    if (isStreaming_) {
        // The bound below uses the whole document's size; what has been read so far is
        // smaller, so only the whole document can tell.
        std::size_t filed = filedBytes_;
        // fetch_add returns the total before this fragment, hence the second addition. Relaxed
        // order is enough because only the sum matters and no other data is published through it.
        if (sharedFiled_) filed = sharedFiled_->fetch_add(xml.size(), std::memory_order_relaxed) + xml.size();
        // With 1 MiB read so far, 9 MiB of fragments may be kept. The extra 1 MiB leaves room at
        // the start of a stream, when little has been read.
        if (filed > 8 * fedBytes_ + (std::size_t{1} << 20)) throw NeedsWholeDocument{};
    } else if (filedBytes_ > 8 * data_.size() + (std::size_t{1} << 20)) {
        throw xmlParsingFailed();
    }
    // Packed straight into the owner's store, which is trimmed to size when the owner is built.
    const std::string_view component[] = {path ? std::string_view(path) : std::string_view()};
    try {
        owner.append(std::span(component, path ? 1 : 0), index, xml);
    } catch (const std::length_error&) {
        // One owner's fragments past what a store holds: no peer writes such a file.
        throw xmlParsingFailed();
    }
}

std::string_view KDBXXMLParser::trimmedText() const { return unicode::trimmed(currentText_); }

// Start of an element: context flags and fresh builders.
void KDBXXMLParser::startDispatch(Tag tag, const char** attributes) {
    auto parent = tagAt(1);
    switch (tag) {
    case Tag::Meta:
        inMeta_ = true;
        currentMeta_ = MetaBuilder{};
        break;
    case Tag::CustomIcons:
        if (inMeta_) inCustomIcons_ = true;
        break;
    case Tag::Icon:
        if (inCustomIcons_) {
            currentCustomIconUUID_.reset();
            currentCustomIconData_.reset();
        }
        break;
    case Tag::Group:
        // Checked before the push, so the stack holds at most maxTreeDepth builders. Entries are
        // bounded in the same way below.
        if (groupStack_.size() >= maxTreeDepth) throw xmlParsingFailed();
        groupStack_.emplace_back();
        break;
    case Tag::History:
        ++historyDepth_;
        if (auto* entry = innermostEntry()) entry->historyKnownChildCount = 0;
        break;
    case Tag::Entry:
        if (entryStack_.size() >= maxTreeDepth) throw xmlParsingFailed();
        entryStack_.emplace_back();
        break;
    case Tag::AutoType:
        // Only an AutoType directly under an entry opens a builder. Another one met while a
        // builder is open does not replace it.
        if (!autoTypeBuilder_ && parent == Tag::Entry && !entryStack_.empty() && !inMeta_) {
            autoTypeBuilder_.emplace();
            autoTypeBuilder_->isModelable = attributes[0] == nullptr;
        }
        break;
    case Tag::Association:
        if (autoTypeBuilder_) {
            auto& builder = *autoTypeBuilder_;
            // An association counts only directly under AutoType, with no other one open and after
            // the stage has moved past enabled. Anything else marks the whole block as not
            // modelable.
            if (parent == Tag::AutoType && !builder.openAssociation &&
                builder.stage > AutoTypeBuilder::Stage::enabled)
                builder.openAssociation.emplace();
            else
                builder.isModelable = false;
        }
        break;
    case Tag::DeletedObjects:
        inDeletedObjects_ = true;
        break;
    case Tag::DeletedObject:
        if (inDeletedObjects_) {
            inDeletedObject_ = true;
            currentDeletedObjectUUID_.reset();
            currentDeletedObjectTime_.reset();
        }
        break;
    case Tag::String:
        currentKey_.clear();
        // Without this a String that has no Value would take over the text of the one before it.
        currentValue_.clear();
        isProtected_ = false;
        currentStringWasProtected_ = false;
        break;
    case Tag::Binary:
        currentKey_.clear();
        currentBinaryRef_.reset();
        currentBinaryRefWasParsable_ = true;
        break;
    case Tag::Key:
        inKey_ = true;
        break;
    case Tag::Value: {
        inValue_ = true;
        bool isProtected = false;
        for (std::size_t i = 0; attributes[i]; i += 2) {
            std::string_view name = attributes[i];
            std::string_view value = attributes[i + 1];
            if (name == "Protected") {
                isProtected = xmlreader::equalsLowercased(value, "true");
            } else if (name == "Ref") {
                // An absent Ref and an unreadable one both leave no number, so the flag tells them
                // apart.
                if (auto ref = parseInteger(value))
                    currentBinaryRef_ = ref;
                else
                    currentBinaryRefWasParsable_ = false;
            }
        }
        isProtected_ = isProtected;
        currentStringWasProtected_ = isProtected;
        break;
    }
    case Tag::Times:
        // An open entry takes precedence over the group around it, since its Times is the inner
        // one.
        if (auto* entry = innermostEntry())
            entry->timesKnownChildCount = 0;
        else if (!inMeta_ && !groupStack_.empty())
            groupStack_.back().timesKnownChildCount = 0;
        break;
    default:
        break;
    }
}

// Plain text is taken as it stands, untrimmed. A protected value that is not valid Base64 is also
// kept as written and never reaches the cipher, so it uses up none of the keystream that later
// values depend on.
void KDBXXMLParser::endValue() {
    if (!inValue_) return;
    inValue_ = false;
    if (!isProtected_) {
        currentValue_ = currentText_;
        return;
    }
    // One buffer serves every protected value, cleared after each.
    if (!base64DecodeSecure(unicode::trimmed(currentText_), decodedValue_)) {
        wipe(decodedValue_);
        currentValue_ = currentText_;
        return;
    }
    // Must run once for each decoded value in document order, even when the result is then dropped
    // as invalid UTF-8, or the values after it would be unmasked with the wrong part of the
    // stream.
    protectedValueCipher_.apply(decodedValue_.data(), decodedValue_.size());
    std::string_view text(reinterpret_cast<const char*>(decodedValue_.data()), decodedValue_.size());
    if (unicode::isValidUTF8(text))
        currentValue_.assign(text);
    else
        currentValue_.clear();
    wipe(decodedValue_);
}

// A null UUID is reported like a missing or malformed one, so callers have a single case for "no
// UUID".
std::optional<Uuid> KDBXXMLParser::parseUUID(std::string_view text) {
    auto decoded = base64Decode(unicode::trimmed(text));
    if (!decoded) return std::nullopt;
    auto uuid = Uuid::fromBytes(*decoded);
    if (!uuid || uuid->isNull()) return std::nullopt;
    return uuid;
}

std::optional<std::int64_t> KDBXXMLParser::parseInteger(std::string_view text) noexcept {
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    std::uint64_t magnitude = 0;
    // The negative side reaches one further, to 2^63, so that the smallest 64-bit integer can be
    // read.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. For a positive number at magnitude
        // 922337203685477580, digit 7 passes and gives the maximum, while digit 8 lowers the
        // quotient to 922337203685477579 and is refused.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // 2^63 has no positive counterpart in int64_t, so it is returned by name instead of being
    // negated.
    if (negative) return magnitude == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

// Copies the stretches between special characters in one go: "a<b" appends "a", then "&lt;", then
// "b" after the loop. Quotes stay as they are, since they need no escaping between tags.
void KDBXXMLParser::appendEscapedText(SecureString& out, std::string_view text) {
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* replacement = nullptr;
        switch (text[i]) {
        case '&': replacement = "&amp;"; break;
        case '<': replacement = "&lt;"; break;
        case '>': replacement = "&gt;"; break;
        default: continue;
        }
        out.append(text.data() + runStart, i - runStart);
        out += replacement;
        runStart = i + 1;
    }
    out.append(text.data() + runStart, text.size() - runStart);
}

// Escapes quotes as well, because startElement() writes the value between double quotes and a bare
// one would end it early.
void KDBXXMLParser::appendEscapedAttribute(SecureString& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
}

}  // namespace tessaly
