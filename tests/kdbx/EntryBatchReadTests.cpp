// Large streamed documents have runs of entries cut out and read on other threads. Whatever
// the road, the model and the error must be the whole document's; where the runs cannot
// be sure of that, the streamed parser asks for the whole document.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "Tessaly/kdbx/EntryBatchScanner.hpp"
#include "Tessaly/kdbx/KDBXXMLSerializer.hpp"
#include "Tessaly/kdbx/ProtectedValueCipher.hpp"
#include "XMLParserSupport.hpp"
#include "support/ThreadCount.hpp"

namespace tessaly {
namespace {
namespace runs {

using testing::document;
using testing::testSessionKey;
using testing::uuidText;
using Cut = xmlreader::EntryBatchScanner::Cut;

// Shared by the masker and both ways of parsing, so that masked texts come out readable again.
const Bytes streamKey(64, 0x47);

// Runs from the first byte on, on `threads` threads, while the object lives.
struct EntryThreads {
    // Both settings are static and reach each parser made afterwards, so this object must exist
    // before the parser it is meant for. The threshold of 0 lets even short documents be read in
    // runs.
    explicit EntryThreads(std::size_t threads) {
        KDBXXMLParser::setEntryThreadsForTesting(threads);
        KDBXXMLParser::setEntryBatchThresholdForTesting(0);
    }
    // Puts the settings back even when an assertion leaves the test early, so that later tests
    // start from the defaults.
    ~EntryThreads() {
        KDBXXMLParser::setEntryThreadsForTesting(std::nullopt);
        KDBXXMLParser::setEntryBatchThresholdForTesting(KDBXXMLParser::defaultEntryBatchThreshold);
    }
};

// Turns a model or an error into text, so that a success and a failure can be compared in the same
// way.
std::string outcome(const std::function<KDBXXMLParser::Result()>& parse) {
    return testing::parseOutcome(parse, streamKey);
}

KDBXXMLParser::Result buffered(const std::string& xml, std::uint32_t stream) {
    KDBXXMLParser parser(view(xml), streamKey, stream, testSessionKey());
    return parser.parse();
}

// The last piece may be shorter, because substr stops at the end of the text. Errors can come from
// feed as well as from finish, so callers wrap the whole function in outcome.
KDBXXMLParser::Result streamed(const std::string& xml, std::uint32_t stream, std::size_t pieceSize) {
    KDBXXMLParser parser(streamKey, stream, testSessionKey());
    for (std::size_t offset = 0; offset < xml.size(); offset += pieceSize)
        parser.feed(view(std::string_view(xml).substr(offset, pieceSize)));
    return parser.finish();
}

// Masks texts in document order, as a writer does.
struct Masker {
    // The cipher keeps its place in the keystream between calls. Masking "abc" uses three bytes
    // and the next text starts at the fourth, so texts must be masked in the order in which a
    // reader meets them.
    explicit Masker(std::uint32_t stream) : cipher(stream, streamKey) {}
    std::string operator()(const std::string& text) {
        auto bytes = cipher.apply(view(text));
        return base64Encode(ByteView(bytes.data(), bytes.size()));
    }
    ProtectedValueCipher cipher;
};

// Entries with masked values (some in history, one with a masked custom field), preserved
// unknown elements, attributes with '>' in them, a comment and a CDATA section.
std::string entries(Masker& mask, int first, int count) {
    std::string xml;
    for (int i = first; i < first + count; ++i) {
        const std::string n = std::to_string(i);
        // The fields of one version, masked in document order.
        auto fields = [&] {
            // Masked into named values before the text is put together, which fixes the order as
            // password first and secret second, as they stand in the XML.
            const std::string password = mask("pw-" + n);
            // The length runs from 0 to 39 and starts over, so entries use different amounts of
            // keystream and a run that starts at a wrong offset shows up as garbled text. Entry 0
            // gets an empty masked value.
            const std::string secret = mask(std::string(i % 40, 's'));
            // The byte goes from 1 to 250 and then repeats: entries 0 and 250 share a UUID. The
            // values 251 to 253 stay free for the special entries in documents().
            return "<Entry><UUID>" + base64Encode(Bytes(16, static_cast<std::uint8_t>(1 + i % 250))) +
                   "</UUID><Odd a=\"x>" + n + "\" b='&lt;'>t &amp; <!-- c > --> <![CDATA[<raw>]]></Odd>"
                   "<String><Key>Title</Key><Value>entry " + n + "</Value></String>"
                   "<String><Key>Password</Key><Value Protected=\"True\">" + password + "</Value></String>"
                   "<String><Key>Secret</Key><Value Protected=\"true\">\n " + secret +
                   " \n</Value></String>"
                   "<Times><UsageCount>" + n + "</UsageCount></Times>";
        };
        // The current version comes before its history in the document, so its values must be
        // masked first. fields() leaves its Entry open, which lets the history nest inside the
        // current entry and be closed by the tags added here.
        const std::string current = fields();
        xml += current + "<History>" + fields() + "</Entry></History></Entry>\n";
    }
    return xml;
}

std::string group(std::uint8_t id, const std::string& content) {
    return "<Group><UUID>" + uuidText(id) + "</UUID><Name>G" + std::to_string(id) + "</Name>" + content + "</Group>";
}

struct Document {
    const char* name;
    std::string xml;
    // Whether the runs take part in the outcome (not given up for the whole document).
    bool readInRuns;
};

// Builds the documents for one cipher. Each of them starts a new Masker, because a reader begins
// each document at keystream byte 0.
std::vector<Document> documents(std::uint32_t stream) {
    Masker mask(stream);
    std::vector<Document> out;
    {
        // Masked values before the first run, between runs and after the last one.
        const std::string meta = "<CustomData><Item><Key>k</Key><Value Protected=\"True\">" + mask("meta") +
                                 "</Value></Item></CustomData>";
        // A thousand entries in four stretches, 300, 200, 400 and 100 long, parted by an unknown
        // element and by group borders. A run cannot cross those, so the parser has to put the
        // results of several runs back in order among the elements it reads itself.
        std::string root = group(1, entries(mask, 0, 300) + "<Unknown>between</Unknown>" + entries(mask, 300, 200) +
                                        group(2, entries(mask, 500, 400) + group(3, "")) + entries(mask, 900, 100) +
                                        "<IsExpanded>False</IsExpanded>");
        root += "<DeletedObjects><DeletedObject><UUID>" + uuidText(7) +
                "</UUID><DeletionTime>gL/hsQ4AAAA=</DeletionTime></DeletedObject></DeletedObjects>";
        // An entry directly under Root is not cut into a run. Its password comes out right only if
        // the parser goes on in the keystream after everything the runs used.
        root += "<Entry><UUID>" + uuidText(251) + "</UUID><String><Key>Password</Key><Value Protected=\"True\">" +
                mask("root entry") + "</Value></String></Entry>";
        out.push_back({"groups, unknown elements and masked values around the runs", document(root, meta), true});
    }
    {
        Masker m(stream);
        // A value whose text the scanner cannot count: the runs stop there, the rest is read whole.
        std::string root = entries(m, 0, 400);
        // The same text with its last character as a reference: the parser reads it alike.
        const std::string text = m("abc");
        // The base64 of "abc" is four characters. The last one is written as a decimal reference,
        // so a final "A" would become "&#65;". A parser resolves it, but the raw text no longer
        // shows how many keystream bytes the value takes.
        root += "<Entry><UUID>" + uuidText(252) + "</UUID><String><Key>Password</Key><Value Protected=\"True\">" +
                text.substr(0, text.size() - 1) + "&#" + std::to_string(static_cast<int>(text.back())) + ";" +
                "</Value></String></Entry>";
        // The 400 entries after the odd one are masked later in the same keystream, so a wrong
        // count for the odd value would garble them all.
        root = group(1, root + entries(m, 400, 400));
        out.push_back({"a masked value with a character reference", document(root), true});
    }
    // Each stray element sits in an entry but belongs to something outside it: the root, the
    // metadata or the group. A run read on its own lacks that surrounding state.
    for (const auto& [name, stray] : std::vector<std::pair<const char*, std::string>>{
             {"an entry that holds a Root", "<Root><X>y</X></Root>"},
             {"an entry that holds the metadata", "<Meta><HistoryMaxItems>3</HistoryMaxItems></Meta>"},
             {"an entry that sets its group's expansion", "<IsExpanded>False</IsExpanded>"},
         }) {
        Masker m(stream);
        const std::string odd = "<Entry><UUID>" + uuidText(253) + "</UUID>" + stray + "</Entry>";
        out.push_back({name, document(group(1, entries(m, 0, 300) + odd + entries(m, 300, 300))), false});
    }
    {
        Masker m(stream);
        // The mismatched tag comes after 500 good entries, so runs read earlier must not hide the
        // error or change its text.
        out.push_back({"malformed inside a run",
                       document(group(1, entries(m, 0, 500) + "<Entry><Broken></Entry>" + entries(m, 500, 100))),
                       false});
    }
    {
        Masker m(stream);
        // Here the entries are all sound and the fault follows the closed document, so the runs
        // may be finished before the error turns up.
        out.push_back(
            {"malformed after the runs", document(group(1, entries(m, 0, 800)) + "<Broken></Wrong>"), false});
    }
    {
        Masker m(stream);
        // 500000 bytes end among the 800 entries, which leaves tags open and a run without its
        // end.
        out.push_back({"ends inside a run", document(group(1, entries(m, 0, 800))).substr(0, 500000), false});
    }
    {
        Masker m(stream);
        // The byte E9 is é in the declared encoding but is not valid UTF-8 before "<", so reading
        // this text as UTF-8 would give another outcome.
        out.push_back({"another declared encoding",
                       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><KeePassFile><Root>" +
                           group(1, entries(m, 0, 400) + "<Notes>caf\xE9</Notes>") + "</Root></KeePassFile>",
                       false});
    }
    return out;
}

// Where two outcomes part, briefly: a model written back is long.
std::string difference(const std::string& actual, const std::string& expected) {
    if (actual == expected) return "";
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    // Shows up to 120 characters before the first difference and 240 in all: a difference at 500
    // prints from 380, one at 50 prints from 0. When one text is the beginning of the other, the
    // loop stops at the shorter length, so substr still gets a valid start.
    const std::size_t from = at > 120 ? at - 120 : 0;
    return "at " + std::to_string(at) + ":\n  actual   ..." + actual.substr(from, 240) + "\n  expected ..." +
           expected.substr(from, 240);
}

// The reader's road: a streamed parse, and the whole document where it asks for it.
std::string streamedOutcome(const std::string& xml, std::uint32_t stream, std::size_t pieceSize) {
    const std::string first = outcome([&] { return streamed(xml, stream, pieceSize); });
    // Only this exact outcome leads to a second parse. A model or any other error from the
    // streamed parse is kept, so a wrong one cannot be hidden by the buffered result.
    if (first != "needs the whole document") return first;
    return outcome([&] { return buffered(xml, stream); });
}

TEST(EntryBatchRead, EveryOutcomeIsTheWholeDocuments) {
    for (const std::uint32_t stream : {ProtectedValueCipher::chacha20StreamID, ProtectedValueCipher::salsa20StreamID}) {
        for (const auto& doc : documents(stream)) {
            SCOPED_TRACE(doc.name);
            // The buffered parse sets the standard, and it runs before EntryThreads changes any
            // setting.
            const std::string expected = outcome([&] { return buffered(doc.xml, stream); });
            for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
                EntryThreads runs(threads);
                // Pieces of 4093 bytes split tags and masked values at shifting places. A piece of
                // 1 MiB takes even the thousand-entry document in one feed.
                for (const std::size_t piece : {std::size_t{4093}, std::size_t{1} << 20}) {
                    // The count keeps growing over the whole process, so only its change across
                    // this parse tells anything.
                    const std::size_t before = KDBXXMLParser::entryBatchesReadForTesting();
                    EXPECT_EQ(difference(streamedOutcome(doc.xml, stream, piece), expected), "")
                        << threads << " threads, pieces of " << piece;
                    // Without this check the test would also pass if runs were never read. Where
                    // readInRuns is false the count is left open, but the outcome must still
                    // match.
                    if (doc.readInRuns) {
                        EXPECT_GT(KDBXXMLParser::entryBatchesReadForTesting(), before);
                    }
                }
            }
        }
    }
}

TEST(EntryBatchRead, NoThreadsReadsAsBefore) {
    Masker mask(ProtectedValueCipher::chacha20StreamID);
    const std::string xml = document(group(1, entries(mask, 0, 600)));
    const std::string expected = outcome([&] { return buffered(xml, ProtectedValueCipher::chacha20StreamID); });
    // Zero threads turn the runs off even though the threshold of 0 would allow them from the
    // first byte.
    EntryThreads none(0);
    const std::size_t before = KDBXXMLParser::entryBatchesReadForTesting();
    // Calls streamed directly, without the second parse of streamedOutcome, so asking for the
    // whole document would fail here.
    EXPECT_EQ(difference(outcome([&] { return streamed(xml, ProtectedValueCipher::chacha20StreamID, 65536); }), expected),
              "");
    EXPECT_EQ(KDBXXMLParser::entryBatchesReadForTesting(), before);
}

TEST(EntryBatchRead, AbandonedParserEndsItsThreads) {
    EntryThreads runs(4);
    Masker mask(ProtectedValueCipher::chacha20StreamID);
    const std::string xml = document(group(1, entries(mask, 0, 3000)));
    // Must be taken before the parser exists, or its own threads would be part of the number they
    // are compared with.
    const std::size_t before = testing::threadCountBeforeWorkers();
    {
        KDBXXMLParser parser(streamKey, ProtectedValueCipher::chacha20StreamID, testSessionKey());
        // Half the document gives the threads work, and finish() is never called, so ending them
        // is left to the destructor.
        parser.feed(view(std::string_view(xml).substr(0, xml.size() / 2)));
    }
    EXPECT_EQ(testing::processThreadCount(), before) << "a reader of runs outlived its parser";
}

// The scanner alone: the cuts it makes of a document fed in pieces of every size.
std::vector<Cut> cutsOf(const std::string& xml, std::size_t piece, std::size_t target = 1) {
    xmlreader::EntryBatchScanner scanner(target);
    scanner.allowCuts(true);
    std::vector<Cut> cuts;
    std::string held;
    std::uint64_t base = 0;
    for (std::size_t offset = 0; offset < xml.size(); offset += piece) {
        held += xml.substr(offset, piece);
        const bool atEnd = offset + piece >= xml.size();
        scanner.scan(held.data(), held.size(), base, atEnd, cuts);
        // holdFrom can lie past the bytes fed so far, so it is capped at their end. With base 0,
        // ten bytes held and holdFrom 6, six bytes go, and the four that stay are passed again
        // with base 6.
        const std::uint64_t keep = std::min<std::uint64_t>(scanner.holdFrom(), base + held.size());
        held.erase(0, static_cast<std::size_t>(keep - base));
        base = keep;
    }
    return cuts;
}

TEST(EntryBatchScanner, CutsWholeEntriesOfGroupsOnly) {
    const std::string masked = base64Encode(Bytes(5, 1));  // five bytes of keystream
    const std::string e1 = "<Entry a=\"<x>\"><String><Value Protected=\"True\"> " + masked + " </Value></String></Entry>";
    // The nested entry, the closing tag in the comment and the one in the CDATA section must not
    // end this entry or its group early.
    const std::string e2 = "<Entry><History><Entry/></History><!-- </Entry> --><![CDATA[</Group>]]></Entry>";
    const std::string e3 = "<Entry/>";
    // The value in Meta uses keystream bytes 0 to 4, although its attribute is written 'TRUE' in
    // single quotes. The entries in Meta, in Other and directly under Root must give no cut.
    const std::string xml = "<?xml version=\"1.0\"?><KeePassFile><Meta><Value Protected='TRUE'>" + masked +
                            "</Value><Entry/></Meta><Root><Entry/><Group>" + e1 + e2 + "<Name/>" + e3 +
                            "<Group>" + e1 + "</Group></Group><Other><Entry/></Other></Root></KeePassFile>";
    // Target 1: every entry is a run of its own.
    struct Expected {
        std::string text;
        std::size_t groupDepth;
        std::uint64_t keystreamStart, keystreamLength;
    };
    // The first e1 starts at keystream byte 5 and uses five. The next two use none and stay at 10,
    // where the nested e1 starts.
    const std::vector<Expected> expected = {
        {e1, 2, 5, 5}, {e2, 2, 10, 0}, {e3, 2, 10, 0}, {e1, 3, 10, 5}};
    // One byte at a time breaks each tag at each possible place, and the full size breaks none.
    // The cuts must not depend on it.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, xml.size()}) {
        SCOPED_TRACE(piece);
        const auto cuts = cutsOf(xml, piece);
        ASSERT_EQ(cuts.size(), expected.size());
        for (std::size_t i = 0; i < cuts.size(); ++i) {
            EXPECT_EQ(xml.substr(cuts[i].begin, cuts[i].end - cuts[i].begin), expected[i].text) << i;
            EXPECT_EQ(cuts[i].entries, 1u);
            EXPECT_EQ(cuts[i].groupDepth, expected[i].groupDepth) << i;
            EXPECT_EQ(cuts[i].keystreamStart, expected[i].keystreamStart) << i;
            EXPECT_EQ(cuts[i].keystreamLength, expected[i].keystreamLength) << i;
        }
    }
    // A larger target joins neighbours, never across other children of the group.
    const auto joined = cutsOf(xml, 5, 1 << 20);
    // e1 and e2 touch and become one run. The Name element keeps e3 apart, and the last e1 lies in
    // another group, which makes three.
    ASSERT_EQ(joined.size(), 3u);
    EXPECT_EQ(xml.substr(joined[0].begin, joined[0].end - joined[0].begin), e1 + e2);
    EXPECT_EQ(joined[0].entries, 2u);
}

TEST(EntryBatchScanner, StopsWhereItCannotBeSure) {
    const std::string entry = "<Entry/>";
    // The text in before comes ahead of the same one-entry document. No cuts means the scanner
    // gave up at it, mostly because it could no longer tell how much keystream a masked value
    // takes. The last case has similar markup in an unmasked value, which uses no keystream, so
    // the entry is still cut.
    const struct {
        const char* name;
        std::string before;
        std::size_t cuts;
    } cases[] = {
        {"a document type", "<!DOCTYPE KeePassFile>", 0},
        {"another encoding", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>", 0},
        {"a masked value with a reference", "<Value Protected=\"True\">QQ&#61;&#61;</Value>", 0},
        {"a masked value with a carriage return", "<Value Protected=\"True\">QQ==\r</Value>", 0},
        {"markup inside a masked value", "<Value Protected=\"True\">QQ<!---->==</Value>", 0},
        {"a reference in the Protected attribute", "<Value Protected=\"&#116;rue\">QQ==</Value>", 0},
        {"an unmasked value with anything in it", "<Value>QQ<b/>&amp;\r</Value>", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string xml = c.before + "<KeePassFile><Root><Group>" + entry + "</Group></Root></KeePassFile>";
        EXPECT_EQ(cutsOf(xml, 3).size(), c.cuts);
    }
}

TEST(EntryBatchScanner, HandsHugeMarkupToTheParser) {
    // Unfinished markup is held and scanned again with each piece; past the bound the
    // scanner lets go, so the parser reads the rest and nothing is held for it.
    const std::size_t bound = xmlreader::EntryBatchScanner::maxUnfinishedMarkup;
    // Twice the bound, so the limit is passed while the markup is still open.
    const std::string filler(2 * bound, 'x');
    const struct {
        const char* name;
        std::string markup;
    } cases[] = {
        {"a comment", "<!--" + filler + "-->"},
        {"a CDATA section", "<![CDATA[" + filler + "]]>"},
        {"an instruction", "<?pi " + filler + "?>"},
        {"a quoted attribute", "<Name a=\"" + filler + "\"/>"},
    };
    const std::string entry = "<Entry/>";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string xml = "<KeePassFile><Root><Group>" + entry + c.markup + entry + "</Group></Root></KeePassFile>";
        // Repeats the loop of cutsOf, because this test also needs the scanner's final state and
        // the largest amount held.
        xmlreader::EntryBatchScanner scanner(1);
        scanner.allowCuts(true);
        std::vector<Cut> cuts;
        std::string held;
        std::uint64_t base = 0;
        const std::size_t piece = 64 * 1024;
        std::size_t largestHeld = 0;
        for (std::size_t offset = 0; offset < xml.size(); offset += piece) {
            held += xml.substr(offset, piece);
            // Measured after the new piece is added and before anything is dropped, which is when
            // held is largest.
            largestHeld = std::max(largestHeld, held.size());
            scanner.scan(held.data(), held.size(), base, offset + piece >= xml.size(), cuts);
            const std::uint64_t keep = std::min<std::uint64_t>(scanner.holdFrom(), base + held.size());
            held.erase(0, static_cast<std::size_t>(keep - base));
            base = keep;
        }
        EXPECT_TRUE(scanner.stopped());
        // The slack covers the piece just added and the one that carried the markup past the
        // bound, since held grows by whole pieces.
        EXPECT_LE(largestHeld, bound + 2 * piece);
        // The entry before the markup is still a run; the one after is the parser's.
        ASSERT_EQ(cuts.size(), 1u);
        EXPECT_EQ(xml.substr(cuts[0].begin, cuts[0].end - cuts[0].begin), entry);
    }
    // Shorter markup is waited for, and the cutting goes on after it.
    const std::string xml = "<KeePassFile><Root><Group>" + entry + "<!--" + std::string(bound / 2, 'x') + "-->" +
                            entry + "</Group></Root></KeePassFile>";
    EXPECT_EQ(cutsOf(xml, 64 * 1024).size(), 2u);
}

TEST(ProtectedValueCipher, SeekingMatchesReadingThrough) {
    for (const std::uint32_t stream : {ProtectedValueCipher::chacha20StreamID, ProtectedValueCipher::salsa20StreamID}) {
        ProtectedValueCipher through(stream, streamKey);
        // Applying the cipher to zeros gives the keystream itself, so equal bytes mean equal
        // places in it.
        const SecureBytes whole = through.apply(Bytes(300, 0));
        // Both ciphers make their keystream in blocks of 64 bytes, so 63, 64, 65 and 128 test the
        // places around block borders. From 200, the 100 bytes read end exactly at the 300
        // available.
        for (const std::uint64_t offset : {0, 1, 63, 64, 65, 128, 200}) {
            ProtectedValueCipher seeking(stream, streamKey);
            seeking.apply(Bytes(7, 0));  // a different place first
            seeking.seek(offset);
            const SecureBytes rest = seeking.apply(Bytes(100, 0));
            EXPECT_TRUE(std::equal(rest.begin(), rest.end(), whole.begin() + static_cast<std::ptrdiff_t>(offset)))
                << stream << " at " << offset;
            // The position is absolute: after a seek to 65 and 100 bytes it is 165, without the 7
            // bytes read before the seek.
            EXPECT_EQ(seeking.position(), offset + 100);
        }
    }
}

}  // namespace runs
}  // namespace
}  // namespace tessaly
