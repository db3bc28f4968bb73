/*
 * Checks that elements the parser does not know survive as fragments, each with its XML text and
 * its place. A fragment holds the path from its owner down to the container it stood in, and the
 * number of known elements that came before it there. The first test fixes the text form, the
 * second the places at several depths of one document.
 */
#include <gtest/gtest.h>

#include "XMLParserSupport.hpp"

namespace tessaly {
namespace {

using testing::document;
using testing::parseXML;
using testing::uuidText;

// The XML text of each element preserved among a group's children.
std::vector<std::string> preservedInGroup(const std::string& children) {
    auto result = parseXML(document("<Group>" + children + "</Group>"));
    std::vector<std::string> xml;
    for (const auto& node : testing::topGroup(result).unknownXML) xml.emplace_back(node.xml);
    return xml;
}

TEST(KDBXXMLPreservation, TextOfPreservedElements) {
    // The text is rewritten in one fixed form: attributes sorted by name, empty elements as a pair
    // of tags, character references resolved, comments and processing instructions dropped with
    // the blanks around them kept. UUID and Times inside an unknown element are plain content and
    // are not interpreted.
    const std::pair<std::string, std::string> cases[] = {
        {"<E b=\"2\" a=\"1\"/>", "<E a=\"1\" b=\"2\"></E>"},
        {"<E v=\"&quot;&apos;&amp;&lt;&gt;\"/>", "<E v=\"&quot;&apos;&amp;&lt;&gt;\"></E>"},
        {"<E>\"quoted\" 'single' &amp; &lt;tag&gt;</E>", "<E>\"quoted\" 'single' &amp; &lt;tag&gt;</E>"},
        {"<E>a&#9;b&#xE9;</E>", "<E>a\tb\xC3\xA9</E>"},
        {"<E>\n  <F>x</F>\n  <!-- comment --><?pi data?>\n</E>", "<E>\n  <F>x</F>\n  \n</E>"},
        {"<p:E xmlns:p=\"urn:x\"><p:F/></p:E>", "<p:E xmlns:p=\"urn:x\"><p:F></p:F></p:E>"},
        {"<E><UUID>" + uuidText(7) + "</UUID><Times><CreationTime>x</CreationTime></Times></E>",
         "<E><UUID>" + uuidText(7) + "</UUID><Times><CreationTime>x</CreationTime></Times></E>"},
    };
    for (const auto& [source, expected] : cases)
        EXPECT_EQ(preservedInGroup(source), std::vector<std::string>{expected}) << source;
}

TEST(KDBXXMLPreservation, UnknownXMLAtSeveralDepthsKeepsItsPlaces) {
    auto result = parseXML(document(
        "<Group><UUID>" + uuidText(1) + "</UUID><GroupExtra>1</GroupExtra>"
        "<Entry><UUID>" + uuidText(2) + "</UUID><EntryExtra k=\"v\">2</EntryExtra>"
        "<Times><Usage>5</Usage></Times>"
        "<History><HistoryExtra/><Entry><UUID>" + uuidText(2) + "</UUID><Deep><Deeper>3</Deeper></Deep></Entry></History>"
        "</Entry></Group><RootExtra/>",
        "<MetaExtra>4</MetaExtra>"));
    EXPECT_EQ(result.meta.unknownXML.at(0).xml, "<MetaExtra>4</MetaExtra>");
    // One known element, the Group, stands before RootExtra, so its index is 1.
    EXPECT_EQ(result.root->unknownXML.at(0).insertionIndex, 1);
    const KPGroup& group = testing::topGroup(result);
    EXPECT_EQ(group.unknownXML.at(0), (OpaqueXMLNodes::Node{{}, 1, "<GroupExtra>1</GroupExtra>"}));
    const KPEntry& entry = group.entries.at(0);
    // Unknown children of Times and History belong to the entry, with the container's name as
    // path. The index starts again in each container, hence 0 for Usage although the entry already
    // had a UUID.
    EXPECT_EQ(entry.unknownXML.nodes(), (std::vector<OpaqueXMLNodes::Node>{
                                          {{}, 1, "<EntryExtra k=\"v\">2</EntryExtra>"},
                                          {{"Times"}, 0, "<Usage>5</Usage>"},
                                          {{"History"}, 0, "<HistoryExtra></HistoryExtra>"},
                                      }));
    // A fragment inside an old version is held by that version, not by the entry that owns the
    // history, so its path is empty.
    EXPECT_EQ(entry.history.at(0).unknownXML.at(0),
              (OpaqueXMLNodes::Node{{}, 1, "<Deep><Deeper>3</Deeper></Deep>"}));
}

}  // namespace
}  // namespace tessaly
