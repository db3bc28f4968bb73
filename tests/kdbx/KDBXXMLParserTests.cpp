/*
 * Checks how the XML inside a KDBX database becomes a tree of groups and entries. The frame tests
 * parse whole documents and look at the tree, at the fragments kept as unknownXML, or at the error
 * code for input that must be refused. The value tests call the static parsers for ids, dates,
 * integers and tags directly, with tables in which an empty optional means the text is refused.
 */
#include <gtest/gtest.h>

#include "XMLParserSupport.hpp"

namespace tessaly {
namespace {

using testing::fieldText;
using testing::document;
using testing::parseXML;
using testing::revealed;
using testing::uuidOf;
using testing::uuidText;

// Returns the code of the ParseError that parsing throws; an exception of another type passes
// through and fails the test by itself.
KDBXParser::ParseErrorCode parseFailure(std::string_view xml) {
    try {
        parseXML(xml);
    } catch (const KDBXParser::ParseError& error) {
        return error.code();
    }
    // If parsing succeeds, the failure is recorded here and the code returned below is one no
    // caller expects. The message is cut to 200 characters because some inputs run to hundreds of
    // thousands.
    ADD_FAILURE() << "parsed: " << xml.substr(0, 200);
    return KDBXParser::ParseErrorCode::unsupportedVersion;
}

// The returned root is a group made for the Root element itself, with a null id and fixed name,
// icon and expanded state. The document's own top group is its child. The recycle bin id from Meta
// is set on this root as well as in meta, but not on the child group.
TEST(KDBXXMLParserFrame, RootGroupStandsForTheRootElement) {
    auto result = parseXML(document("<Group><UUID>" + uuidText(1) + "</UUID><Name>Top</Name></Group>"
                                    "<Entry><UUID>" + uuidText(2) + "</UUID></Entry>",
                                    "<RecycleBinUUID>" + uuidText(3) + "</RecycleBinUUID>"));
    const KPGroup& root = *result.root;
    EXPECT_TRUE(root.id.isNull());
    EXPECT_EQ(root.name, "Root");
    EXPECT_EQ(root.iconID, 48);
    EXPECT_TRUE(root.isExpanded);
    ASSERT_EQ(root.groups.size(), 1u);
    EXPECT_EQ(root.groups[0]->name, "Top");
    EXPECT_EQ(root.groups[0]->id, uuidOf(1));
    EXPECT_FALSE(root.groups[0]->recycleBinUUID.has_value());
    ASSERT_EQ(root.entries.size(), 1u);
    EXPECT_EQ(root.entries[0].id, uuidOf(2));
    EXPECT_EQ(root.recycleBinUUID, uuidOf(3));
    EXPECT_EQ(result.meta.recycleBinUUID, uuidOf(3));
}

// A well-formed document with other element names is not an error: it gives an empty tree and
// default metadata.
TEST(KDBXXMLParserFrame, DocumentWithoutRootGivesEmptyTree) {
    auto result = parseXML("<Anything><Other/></Anything>");
    EXPECT_TRUE(result.root->groups.empty());
    EXPECT_TRUE(result.root->entries.empty());
    EXPECT_EQ(result.meta, KPMeta{});
}

TEST(KDBXXMLParserFrame, HostileOrMalformedInputFails) {
    // The entity b stands for four times ten characters, only 40 in total, and the document is
    // refused all the same.
    const std::string entityBomb =
        "<?xml version=\"1.0\"?><!DOCTYPE KeePassFile [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
        "<KeePassFile><Root><Entry><String><Key>Title</Key><Value>&b;</Value></String></Entry></Root></KeePassFile>";
    // A document type that points to an outside file is refused even though the body uses no
    // entity.
    const std::string externalEntity =
        "<?xml version=\"1.0\"?><!DOCTYPE KeePassFile SYSTEM \"file:///etc/passwd\"><KeePassFile/>";
    // Besides the two documents above, these cover empty and blank input, a wrong closing tag, an
    // undefined entity, a second top element and a control byte before the first tag.
    const char* cases[] = {
        "",
        "   ",
        "<KeePassFile><Root></KeePassFile>",
        "<KeePassFile>&undefined;</KeePassFile>",
        "<KeePassFile></KeePassFile><Second/>",
        "\x01<KeePassFile/>",
        entityBomb.c_str(),
        externalEntity.c_str(),
    };
    for (const char* xml : cases)
        EXPECT_EQ(parseFailure(xml), KDBXParser::ParseErrorCode::xmlParsingFailed) << xml;
}

// Exactly maxTreeDepth levels parse and one more fails, so a change to how levels are counted
// shows up on one side or the other.
TEST(KDBXXMLParserFrame, NestingOfGroupsAndHistoriesIsBounded) {
    auto nestedGroups = [](std::size_t depth) {
        std::string xml;
        for (std::size_t i = 0; i < depth; ++i) xml += "<Group>";
        for (std::size_t i = 0; i < depth; ++i) xml += "</Group>";
        return document(xml);
    };
    // Each level here opens two elements, Entry and History, yet counts as one: maxTreeDepth such
    // pairs still parse.
    auto nestedHistories = [](std::size_t depth) {
        std::string xml;
        for (std::size_t i = 0; i < depth; ++i) xml += "<Entry><History>";
        for (std::size_t i = 0; i < depth; ++i) xml += "</History></Entry>";
        return document(xml);
    };
    auto groups = parseXML(nestedGroups(KDBXXMLParser::maxTreeDepth));
    EXPECT_EQ(groups.root->groups.size(), 1u);
    EXPECT_EQ(parseFailure(nestedGroups(KDBXXMLParser::maxTreeDepth + 1)), KDBXParser::ParseErrorCode::xmlParsingFailed);
    auto entries = parseXML(nestedHistories(KDBXXMLParser::maxTreeDepth));
    ASSERT_EQ(entries.root->entries.size(), 1u);
    EXPECT_EQ(entries.root->entries[0].history.size(), 1u);
    EXPECT_EQ(parseFailure(nestedHistories(KDBXXMLParser::maxTreeDepth + 1)),
              KDBXParser::ParseErrorCode::xmlParsingFailed);
}

TEST(KDBXXMLParserFrame, DeeplyNestedUnknownElementsStayLinear) {
    // Preserved content nests without copying each level's text again.
    std::string inner;
    // The 20000 levels sit inside an unknown element, so they end up as text in one fragment and
    // not as nodes of the tree. Each element is written as an opening and closing pair, the form
    // the parser gives back, which lets the result be compared with the source.
    for (int i = 0; i < 20000; ++i) inner += "<X>";
    inner += "deep";
    for (int i = 0; i < 20000; ++i) inner += "</X>";
    auto result = parseXML(document("<Group><Foo>" + inner + "</Foo></Group>"));
    const auto& nodes = testing::topGroup(result).unknownXML;
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].xml, "<Foo>" + inner + "</Foo>");
}

TEST(KDBXXMLParserFrame, FragmentsNestedInFragmentsCannotMultiplyThePayload) {
    // Each group files the unknown element around the next one: a copy per level.
    std::string open, close;
    for (int i = 0; i < 500; ++i) {
        open += "<Group><Foo>";
        close += "</Foo></Group>";
    }
    // Copied once for each of the 500 levels, this payload would grow to 500 x 200000 = 100000000
    // characters. The parser must give up with an error instead.
    const std::string payload(200000, 'x');
    EXPECT_EQ(parseFailure(document(open + payload + close)), KDBXParser::ParseErrorCode::xmlParsingFailed);
    auto shallow = parseXML(document("<Group><Foo>" + payload + "</Foo></Group>"));
    // The 11 extra characters are the tags: 5 for the opening Foo and 6 for the closing one. A
    // single copy of the same payload is accepted.
    EXPECT_EQ(testing::topGroup(shallow).unknownXML.at(0).xml.size(), payload.size() + 11);
}

// A field gets the raw characters, while a preserved fragment is XML text again, so the bracket
// from CDATA comes back escaped there.
TEST(KDBXXMLParserFrame, CDATAIsReadAsText) {
    auto result = parseXML(document("<Entry><String><Key>Title</Key><Value><![CDATA[a<b & c]]></Value></String>"
                                    "<Foo><![CDATA[x<y]]></Foo></Entry>"));
    const KPEntry& entry = result.root->entries.at(0);
    EXPECT_EQ(entry.title, "a<b & c");
    ASSERT_EQ(entry.unknownXML.size(), 1u);
    EXPECT_EQ(entry.unknownXML[0].xml, "<Foo>x&lt;y</Foo>");
}

// Protected matches "TRUE" in any case but not "1", so B keeps its base64 text as it stands and is
// not listed among the protected keys. A Ref that is no integer gives no attachment; that Binary
// is preserved whole as unknown XML.
TEST(KDBXXMLParserFrame, ProtectedAndRefAttributesOfValue) {
    // Stream 0: protected values are plain base64 of their UTF-8 bytes.
    const std::string xml = document(
        "<Entry>"
        "<String><Key>A</Key><Value Protected=\"TRUE\">" + base64Encode(view("one")) + "</Value></String>"
        "<String><Key>B</Key><Value Protected=\"1\">" + base64Encode(view("two")) + "</Value></String>"
        "<Binary><Key>f.txt</Key><Value Ref=\"7\"/></Binary>"
        "<Binary><Key>g.txt</Key><Value Ref=\"x\"/></Binary>"
        "</Entry>");
    auto result = parseXML(xml);
    const KPEntry& entry = result.root->entries.at(0);
    EXPECT_EQ(fieldText(entry, "A"), "one");
    EXPECT_EQ(fieldText(entry, "B"), base64Encode(view("two")));
    EXPECT_EQ(entry.protectedStringKeys, StringKeySet{"A"});
    ASSERT_EQ(entry.attachments.size(), 1u);
    EXPECT_EQ(entry.attachments[0].ref, 7);
    ASSERT_EQ(entry.unknownXML.size(), 1u);
    EXPECT_EQ(entry.unknownXML[0].xml, "<Binary><Key>g.txt</Key><Value Ref=\"x\"></Value></Binary>");
}

TEST(KDBXXMLParserValues, UUIDs) {
    // Blanks and line breaks around the text are ignored, and the decoded length must be exactly
    // 16 bytes: 15 and 17 are refused.
    const std::pair<std::string, std::optional<Uuid>> cases[] = {
        {uuidText(9), uuidOf(9)},
        {"\n  " + uuidText(9) + "\r\n", uuidOf(9)},
        {uuidText(0), std::nullopt},
        {base64Encode(Bytes(15, 1)), std::nullopt},
        {base64Encode(Bytes(17, 1)), std::nullopt},
        {"not base64", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(KDBXXMLParser::parseUUID(text), expected) << text;
}

// Two forms are read: base64 of eight bytes counting seconds since year one, and ISO 8601 text.
// Date itself counts from 2001-01-01, which is why the first form is shifted by 63113904000.
TEST(KDBXXMLParserValues, Dates) {
    auto at = [](double unix) { return std::optional<Date>(Date::fromUnixSeconds(unix)); };
    // 63113904000 + 86400 seconds after 0001-01-01 is 2001-01-02.
    Bytes binary(8);
    std::uint64_t seconds = 63113904000ull + 86400;
    // The count is stored with its lowest byte first.
    for (int i = 0; i < 8; ++i) binary[i] = static_cast<std::uint8_t>(seconds >> (8 * i));
    // Eight zero bytes are year one, so the result is -63113904000. In text, 07:06:07 at +02:00 is
    // 05:06:07 UTC. The T and a zone are required, and 29 February is taken for 2020 but not for
    // 2021.
    const std::pair<std::string, std::optional<Date>> cases[] = {
        {"AAAAAAAAAAA=", Date{-63113904000.0}},
        {base64Encode(binary), Date{86400}},
        {"2021-03-04T05:06:07Z", at(1614834367)},
        {"2021-03-04T05:06:07.250Z", at(1614834367.25)},
        {"2021-03-04T07:06:07+02:00", at(1614834367)},
        {"2020-02-29T00:00:00Z", at(1582934400)},
        {"2021-02-29T00:00:00Z", std::nullopt},
        {"2021-03-04T05:06:07", std::nullopt},
        {"2021-03-04 05:06:07Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(KDBXXMLParser::parseDate(text), expected) << text;
}

TEST(KDBXXMLParserValues, Integers) {
    // The whole text must be a number: one sign and leading zeros are fine, a blank or a fraction
    // is not. One above INT64_MAX gives nothing instead of being clamped.
    const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
        {"10", 10},       {"+1", 1},   {"-1", -1},  {"01", 1},
        {"9223372036854775807", INT64_MAX},         {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},      {" 1", std::nullopt},
        {"1.5", std::nullopt},                      {"", std::nullopt},
        {"+", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(KDBXXMLParser::parseInteger(text), expected) << text;
}

TEST(KDBXXMLParserValues, Tags) {
    // Commas and semicolons both separate, blanks around a tag are trimmed and empty tags are
    // dropped.
    EXPECT_EQ(KDBXXMLParser::parseTags("a, b;;c "), (std::vector<std::string>{"a", "b", "c"}));
    // The no-break space U+00A0 is trimmed like a blank, and a repeated tag is kept twice.
    EXPECT_EQ(KDBXXMLParser::parseTags("x,\tx\u00A0"), (std::vector<std::string>{"x", "x"}));
    EXPECT_TRUE(KDBXXMLParser::parseTags(" ; , ").empty());
}

}  // namespace
}  // namespace tessaly
