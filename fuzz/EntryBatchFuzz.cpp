// Reads the input as a document both ways and aborts when they part: streamed piece by piece
// with runs of entries cut out by EntryBatchScanner and read on other threads (the road of
// large files, lowered here to every input), and whole on one thread. The streamed road may
// ask for the whole document; the reader then parses it whole, and so does this target.
// The outcome is the model written back as XML, or the error's type and text.
//
// The first byte chooses:
//   bits 0-1  the inner stream: none, Salsa20 or ChaCha20 (twice)
//   bits 2-4  the pieces fed: 1, 2, 7, 61, 512, 4093 bytes or the whole document (twice)
//   bits 5-6  a run's bytes before it is cut: 1, 97, 1024 or 64 KiB
//   bit 7     one thread for the runs, or three

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "Tessaly/kdbx/KDBXXMLParser.hpp"
#include "Tessaly/kdbx/KDBXXMLSerializer.hpp"
#include "Tessaly/kdbx/PipeThread.hpp"
#include "Tessaly/kdbx/ProtectedValueCipher.hpp"
#include "Tessaly/platform/Error.hpp"

using namespace tessaly;

namespace {

const SymmetricKey& sessionKey() {
    static const SymmetricKey key(Bytes(32, 0x5A));
    return key;
}

const Bytes& streamKey() {
    static const Bytes key(64, 0x47);
    return key;
}

// A read: the model, or the error's type and text.
struct Read {
    std::optional<KDBXXMLParser::Result> result;
    std::string error;
};

template <class Parse>
Read read(Parse&& parse) {
    try {
        return {parse(), {}};
    } catch (const Error& error) {
        // Typed errors are the expected way out; anything else is a finding.
        return {std::nullopt, std::string(typeid(error).name()) + ": " + error.what()};
    }
}

// Every group's and entry's identifier in the tree, in document order.
void collectIDs(KPGroup& group, std::vector<Uuid*>& ids) {
    ids.push_back(&group.id);
    for (std::size_t i = 0; i < group.entries.size(); ++i) {
        KPEntry& entry = group.entries[i];
        ids.push_back(&entry.id);
        for (auto& version : entry.history) ids.push_back(&version.id);
    }
    for (auto& child : group.groups) collectIDs(*child, ids);
}

std::vector<Uuid*> ids(Read& read) {
    std::vector<Uuid*> found;
    if (read.result) collectIDs(*read.result->root, found);
    return found;
}

std::string written(const Read& read) {
    if (!read.result) return read.error;
    KDBXXMLSerializer serializer(*read.result->root, read.result->meta, streamKey(), sessionKey());
    const Bytes xml = serializer.serialize();
    return std::string(xml.begin(), xml.end());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Runs from the first byte on, whatever the document's size or the machine's processors.
    KDBXXMLParser::setEntryBatchThresholdForTesting(0);
    KDBXCrypto::PipeThread::keepParked(3);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t road = data[0];
    static constexpr std::uint32_t streams[] = {0, ProtectedValueCipher::salsa20StreamID,
                                                ProtectedValueCipher::chacha20StreamID,
                                                ProtectedValueCipher::chacha20StreamID};
    static constexpr std::size_t pieces[] = {1, 2, 7, 61, 512, 4093, SIZE_MAX, SIZE_MAX};
    static constexpr std::size_t runBytes[] = {1, 97, 1024, 64 << 10};
    const std::uint32_t stream = streams[road & 3];
    const std::size_t piece = pieces[(road >> 2) & 7];
    KDBXXMLParser::setEntryBatchBytesForTesting(runBytes[(road >> 5) & 3]);
    KDBXXMLParser::setEntryThreadsForTesting(road & 0x80 ? 3 : 1);

    const ByteView document(data + 1, size - 1);
    const auto whole = [&] {
        KDBXXMLParser parser(document, streamKey(), stream, sessionKey());
        return parser.parse();
    };
    Read expected = read(whole);
    Read actual = read([&] {
        try {
            KDBXXMLParser parser(streamKey(), stream, sessionKey());
            for (std::size_t at = 0; at < document.size(); at += piece)
                parser.feed(document.subspan(at, std::min(piece, document.size() - at)));
            return parser.finish();
        } catch (const KDBXXMLParser::NeedsWholeDocument&) {
            return whole();
        }
    });
    // A group or entry without a readable identifier gets a random one on every read: a
    // second whole read shows which, and those get the same stand-in in both outcomes.
    Read again = read(whole);
    const auto expectedIDs = ids(expected), actualIDs = ids(actual), againIDs = ids(again);
    for (std::size_t i = 0; i < expectedIDs.size() && i < againIDs.size(); ++i) {
        if (*expectedIDs[i] == *againIDs[i]) continue;
        Bytes standIn(16, 0);
        for (std::size_t b = 0; b < sizeof i; ++b) standIn[b] = static_cast<std::uint8_t>(i >> (8 * b));
        *expectedIDs[i] = *Uuid::fromBytes(standIn);
        if (i < actualIDs.size()) *actualIDs[i] = *expectedIDs[i];
    }
    const std::string expectedText = written(expected), actualText = written(actual);
    if (actualText != expectedText) {
        std::fprintf(stderr, "The streamed road parted from the whole document's.\n-- streamed:\n%s\n-- whole:\n%s\n",
                     actualText.c_str(), expectedText.c_str());
        std::abort();
    }
    return 0;
}
