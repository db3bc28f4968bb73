// A large document is tokenised on the caller's thread while a second thread builds the
// model. Whatever the road, the model and the error must be those of one thread, a failure
// must stop the tokeniser, and an abandoned parser must leave nothing behind.

#include <gtest/gtest.h>

#include "support/ThreadCount.hpp"

#include <functional>
#include <typeinfo>

#include "Tessaly/kdbx/KDBXXMLSerializer.hpp"
#include "Tessaly/kdbx/PipeThread.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "XMLParserSupport.hpp"

namespace tessaly {
namespace {

using testing::document;
using testing::testSessionKey;
using testing::uuidText;

const Bytes threadStreamKey(64, 0x33);
constexpr std::uint32_t chaCha20 = 3;

// Documents from this size on take the two-thread road while the object lives.
struct TwoThreadsFrom {
    explicit TwoThreadsFrom(std::size_t bytes) { KDBXXMLParser::setTwoThreadThresholdForTesting(bytes); }
    ~TwoThreadsFrom() { KDBXXMLParser::setTwoThreadThresholdForTesting(KDBXXMLParser::defaultTwoThreadThreshold); }
};

// Numbered bytes, so that random identifiers and nonces repeat from one parse to the next;
// optionally failing for everything but identifiers, so that sealing a secret fails.
struct ScriptedRandom {
    explicit ScriptedRandom(bool failSealing = false) {
        crypto::setRandomSourceForTesting([this, failSealing](std::span<std::uint8_t> out) {
            if (failSealing && out.size() != 16) return -1;
            for (auto& byte : out) byte = static_cast<std::uint8_t>(++counter);
            return 0;
        });
    }
    ~ScriptedRandom() { crypto::setRandomSourceForTesting({}); }
    std::uint64_t counter = 0;
};

// With numbered random bytes, so identifiers made during a parse repeat from one road to the other.
std::string readOutcome(const std::function<KDBXXMLParser::Result()>& parse) {
    ScriptedRandom random;
    return testing::parseOutcome(parse, threadStreamKey);
}

KDBXXMLParser::Result buffered(std::string_view xml) {
    KDBXXMLParser parser(view(xml), threadStreamKey, chaCha20, testSessionKey());
    return parser.parse();
}

KDBXXMLParser::Result streamed(std::string_view xml, std::size_t pieceSize) {
    KDBXXMLParser parser(threadStreamKey, chaCha20, testSessionKey());
    for (std::size_t offset = 0; offset < xml.size(); offset += pieceSize)
        parser.feed(view(xml.substr(offset, pieceSize)));
    return parser.finish();
}

// Entries with everything the reader treats specially: masked values in document order,
// history, preserved unknown elements with attributes and escapes, Auto-Type.
std::string entries(int count, std::size_t notesSize = 300) {
    ProtectedValueCipher masker(chaCha20, threadStreamKey);
    auto masked = [&](const std::string& text) {
        auto bytes = masker.apply(view(text));
        return base64Encode(ByteView(bytes.data(), bytes.size()));
    };
    std::string xml;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        auto entry = [&](const std::string& extra) {
            return "<Entry><UUID>" + uuidText(static_cast<std::uint8_t>(1 + i % 250)) + "</UUID>"
                   "<ForegroundColor>#FF00" + n + "</ForegroundColor><Odd a=\"&quot;" + n + "\" b='&lt;'>x &amp; y</Odd>"
                   "<String><Key>Title</Key><Value>entry " + n + "</Value></String>"
                   "<String><Key>Password</Key><Value Protected=\"True\">" + masked("pw" + n) + "</Value></String>"
                   "<String><Key>Notes</Key><Value>" + std::string(notesSize + i % 7, static_cast<char>('a' + i % 26)) +
                   "\nline</Value></String>"
                   "<AutoType><Enabled>True</Enabled><DataTransferObfuscation>0</DataTransferObfuscation>"
                   "<Association><Window>w" + n + "</Window><KeystrokeSequence>{TAB}</KeystrokeSequence></Association>"
                   "</AutoType>" + extra + "</Entry>";
        };
        xml += entry("<History>" + entry("") + "</History>");
    }
    return xml;
}

std::string nestedGroups(std::size_t depth) {
    std::string xml;
    for (std::size_t i = 0; i < depth; ++i) xml += "<Group>";
    return xml;
}

struct Document {
    const char* name;
    std::string xml;
};

std::vector<Document> documents() {
    const std::string meta = "<Generator>Peer</Generator><CustomIcons><Icon><UUID>" + uuidText(9) +
                             "</UUID><Data>iVBORw0KGgo=</Data></Icon></CustomIcons><Unknown k=\"v\">t</Unknown>";
    const std::string large = entries(1500);
    std::string deep = "<KeePassFile><Root>";
    for (std::size_t i = 0; i <= KDBXXMLParser::maxElementDepth; ++i) deep += "<a>";
    return {
        {"large document", document("<Group><UUID>" + uuidText(1) + "</UUID><Name>G</Name>" + large +
                                        "<Group><Name>Sub</Name>" + entries(3) + "</Group></Group>"
                                        "<DeletedObjects><DeletedObject><UUID>" + uuidText(7) +
                                        "</UUID><DeletionTime>gL/hsQ4AAAA=</DeletionTime></DeletedObject>"
                                        "</DeletedObjects>",
                                    meta)},
        {"text longer than a block", document("<Group><Name>G</Name>" + entries(2, 700000) + "</Group>")},
        {"small document", document("<Group><Name>S</Name>" + entries(1) + "</Group>")},
        {"malformed near its end", document("<Group><Name>G</Name>" + large + "<Broken></Entry></Group>")},
        {"too deeply nested groups, then malformed",
         document(nestedGroups(KDBXXMLParser::maxTreeDepth + 1) + large + "</Wrong>")},
        {"too deeply nested elements", deep},
        {"declares a DTD", "<?xml version=\"1.0\"?><!DOCTYPE KeePassFile [<!ENTITY a \"b\">]><KeePassFile/>"},
        {"empty", ""},
        {"not XML", "\x01<KeePassFile/>"},
        {"ends early", document("<Group><Name>G</Name>" + large).substr(0, 200000)},
    };
}

TEST(TwoThreadRead, EveryOutcomeMatchesOneThread) {
    for (const auto& doc : documents()) {
        SCOPED_TRACE(doc.name);
        const std::string expected = readOutcome([&] { return buffered(doc.xml); });
        const std::string expectedStreamed = readOutcome([&] { return streamed(doc.xml, 70000); });
        TwoThreadsFrom everything(0);
        EXPECT_EQ(readOutcome([&] { return buffered(doc.xml); }), expected);
        for (std::size_t piece : {std::size_t{70000}, std::size_t{1} << 20, doc.xml.size() + 1})
            EXPECT_EQ(readOutcome([&] { return streamed(doc.xml, piece); }), expectedStreamed) << piece;
        // The streamed road changes threads mid-document.
        TwoThreadsFrom later(300000);
        EXPECT_EQ(readOutcome([&] { return streamed(doc.xml, 70000); }), expectedStreamed);
    }
}

// One parked thread replays document after document: what a reused thread leaves behind
// (or misses of the previous document's end) would show as a different outcome.
TEST(TwoThreadRead, ReusedThreadGivesTheSameOutcomes) {
    struct Parking {
        Parking() { KDBXCrypto::PipeThread::keepParked(1); }
        ~Parking() { KDBXCrypto::PipeThread::keepParked(0); }
    } parking;
    for (const auto& doc : documents()) {
        SCOPED_TRACE(doc.name);
        const std::string expected = readOutcome([&] { return buffered(doc.xml); });
        TwoThreadsFrom everything(0);
        for (int run = 0; run < 2; ++run) EXPECT_EQ(readOutcome([&] { return buffered(doc.xml); }), expected);
        EXPECT_LE(KDBXCrypto::PipeThread::parkedCount(), 1u);
    }
}

TEST(TwoThreadRead, HandlerFailureWinsOverLaterMalformation) {
    // Sealing the first password fails; the document is broken only far later.
    const std::string xml = document("<Group><Name>G</Name>" + entries(1500) + "<Broken></Entry></Group>");
    auto failing = [&](const std::function<KDBXXMLParser::Result()>& parse) {
        ScriptedRandom random(true);
        try {
            parse();
        } catch (const KDBXParser::ParseError& error) {
            return std::string("parse error: ") + error.what();
        } catch (const std::exception& error) {
            return std::string("other: ") + error.what();
        }
        return std::string("opened");
    };
    const std::string expected = failing([&] { return buffered(xml); });
    EXPECT_TRUE(expected.starts_with("other: ")) << expected;
    TwoThreadsFrom everything(0);
    EXPECT_EQ(failing([&] { return buffered(xml); }), expected);
    EXPECT_EQ(failing([&] { return streamed(xml, 65536); }), expected);
}

// A failure early in a long document: bytes fed until it surfaces.
std::size_t bytesFedUntilFailure(const std::string& xml, std::size_t pieceSize) {
    KDBXXMLParser parser(threadStreamKey, chaCha20, testSessionKey());
    std::size_t fed = 0;
    try {
        for (; fed < xml.size(); fed += pieceSize) parser.feed(view(std::string_view(xml).substr(fed, pieceSize)));
        parser.finish();
        ADD_FAILURE() << "opened";
    } catch (const KDBXParser::ParseError& error) {
        EXPECT_EQ(error.code(), KDBXParser::ParseErrorCode::xmlParsingFailed);
    }
    return fed;
}

TEST(TwoThreadRead, HandlerFailureStopsTheTokeniser) {
    TwoThreadsFrom everything(0);
    // About 24 MB after a failure at its start.
    const std::string xml = document(nestedGroups(KDBXXMLParser::maxTreeDepth + 1) + entries(20000, 200));
    ASSERT_GT(xml.size(), std::size_t{20} << 20);
    // The tokeniser runs at most the ring of event blocks ahead of the model.
    EXPECT_LT(bytesFedUntilFailure(xml, 65536), std::size_t{4} << 20);
    // Within one piece it stops at the next full block instead of waiting forever for a free one.
    EXPECT_EQ(bytesFedUntilFailure(xml, xml.size()), 0u);
    EXPECT_THROW(buffered(xml), KDBXParser::ParseError);
}

TEST(TwoThreadRead, AbandonedParserEndsItsThread) {
    TwoThreadsFrom everything(0);
    const std::string xml = document("<Group>" + entries(3000));
    const std::string failing = document(nestedGroups(KDBXXMLParser::maxTreeDepth + 1) + entries(3000));
    struct Case {
        const char* name;
        const std::string& xml;
        std::size_t bytes;
    } cases[] = {
        {"nothing fed", xml, 0},
        {"mid-document", xml, 1 << 20},
        {"whole document, never finished", xml, xml.size()},
        {"after a failure not yet reported", failing, 1 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = testing::threadCountBeforeWorkers();
        {
            KDBXXMLParser parser(threadStreamKey, chaCha20, testSessionKey());
            for (std::size_t offset = 0; offset < c.bytes; offset += 65536) {
                try {
                    parser.feed(
                        view(std::string_view(c.xml).substr(offset, std::min<std::size_t>(65536, c.bytes - offset))));
                } catch (const KDBXParser::ParseError&) {
                    break;
                }
            }
        }
        // A hang in the destructor fails by the time limit; a thread left running fails here.
        EXPECT_EQ(testing::processThreadCount(), before) << "the tokeniser outlived its parser";
    }
}

}  // namespace
}  // namespace tessaly
