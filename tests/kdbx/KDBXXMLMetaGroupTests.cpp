/*
 * Checks how the parser fills KPMeta and KPGroup, and what it does with elements they do not
 * model. Settings with unusable text fall back to a default or to no value, while unknown elements
 * are kept as XML nodes with their position. That position counts the modelled siblings before the
 * node within the same parent. Children of the document element itself are the exception and are
 * dropped.
 */
#include <gtest/gtest.h>

#include "XMLParserSupport.hpp"

namespace tessaly {
namespace {

using testing::document;
using testing::parseXML;
using testing::topGroup;
using testing::uuidOf;
using testing::uuidText;

// Builds an expected node from the path of its parent, the insertion index and the XML text.
OpaqueXMLNodes::Node node(std::vector<std::string> path, std::int64_t index, std::string xml) {
    return {std::move(path), index, std::move(xml)};
}

TEST(KDBXXMLMeta, ModelledSettingsAndPreservedRest) {
    // The first argument of document() is the content of Root and the second is the content of
    // Meta.
    auto result = parseXML(document(
        "", "<Generator>KeePassXC</Generator>"
            "<HistoryMaxItems> 10\n</HistoryMaxItems>"
            "<HistoryMaxSize>ten</HistoryMaxSize>"
            "<DatabaseName>Vault</DatabaseName>"
            "<RecycleBinUUID></RecycleBinUUID>"
            "<MaintenanceHistoryDays>365</MaintenanceHistoryDays>"));
    const KPMeta& meta = result.meta;
    EXPECT_EQ(meta.historyMaxItems, 10);
    // A size that is not a number leaves the setting without a value, and the element is not
    // preserved as XML either.
    EXPECT_FALSE(meta.historyMaxSize.has_value());
    EXPECT_EQ(meta.maintenanceHistoryDays, 365);
    // An empty element gives no identifier, but its presence is remembered separately.
    EXPECT_TRUE(meta.hasRecycleBinUUIDElement);
    EXPECT_FALSE(meta.recycleBinUUID.has_value());
    // HistoryMaxSize counts as a modelled sibling although its text could not be read, so
    // DatabaseName gets index 2 and not 1.
    EXPECT_EQ(meta.unknownXML.nodes(), (std::vector<OpaqueXMLNodes::Node>{
                                         node({}, 0, "<Generator>KeePassXC</Generator>"),
                                         node({}, 2, "<DatabaseName>Vault</DatabaseName>"),
                                     }));
}

TEST(KDBXXMLMeta, CustomIconsAndDeletedObjects) {
    const std::string data = base64Encode(view("PNGDATA1"));
    // Breaks the base64 text with a line break and spaces after four characters, which decoding
    // must ignore.
    const std::string wrapped = data.substr(0, 4) + "\n  " + data.substr(4);
    auto result = parseXML(document(
        "<DeletedObjects>"
        "<DeletedObject><UUID>" + uuidText(5) + "</UUID><DeletionTime>2021-03-04T05:06:07Z</DeletionTime></DeletedObject>"
        "<DeletedObject><UUID>" + uuidText(6) + "</UUID></DeletedObject>"
        "</DeletedObjects>",
        "<CustomIcons>"
        "<Icon><UUID>" + uuidText(1) + "</UUID><Data>" + base64Encode(view("first")) + "</Data></Icon>"
        "<Icon><UUID>" + uuidText(1) + "</UUID><Data>" + wrapped + "</Data><Name>Named</Name></Icon>"
        "<Icon><UUID>" + uuidText(2) + "</UUID></Icon>"
        "</CustomIcons>"));
    // Both icons with the first UUID end up in one slot, and the later data wins. The icon without
    // Data is dropped.
    ASSERT_EQ(result.meta.customIcons.size(), 1u);
    EXPECT_EQ(result.meta.customIcons.at(uuidOf(1)), toBytes("PNGDATA1"));
    // The model has no place for an icon's name, so that icon is also kept as XML while its data
    // is still read.
    ASSERT_EQ(result.meta.unknownXML.size(), 1u);
    EXPECT_NE(result.meta.unknownXML[0].xml.find("<Name>Named</Name>"), std::string::npos);
    // A deleted object without a deletion time is left out.
    ASSERT_EQ(result.meta.deletedObjects.size(), 1u);
    EXPECT_EQ(result.meta.deletedObjects[0].uuid, uuidOf(5));
    EXPECT_EQ(result.meta.deletedObjects[0].deletionTime, Date::fromUnixSeconds(1614834367));
}

TEST(KDBXXMLGroup, FieldsAndTheirFallbacks) {
    auto result = parseXML(document(
        "<Group><UUID>" + uuidText(1) + "</UUID><Name> Top\n</Name><Notes> keep \n</Notes>"
        "<IconID>abc</IconID><IsExpanded>False</IsExpanded>"
        "<Tags>a, b;;c </Tags><EnableSearching> TRUE </EnableSearching><EnableAutoType>null</EnableAutoType>"
        "<DefaultAutoTypeSequence></DefaultAutoTypeSequence>"
        "<CustomIconUUID>" + uuidText(4) + "</CustomIconUUID>"
        "<Times><CreationTime>2021-03-04T05:06:07Z</CreationTime><LocationChanged>bad</LocationChanged></Times>"
        "<Group><UUID>" + uuidText(0) + "</UUID><IsExpanded>no</IsExpanded><Tags></Tags></Group>"
        "</Group>"));
    const KPGroup& group = topGroup(result);
    EXPECT_EQ(group.id, uuidOf(1));
    // The name is trimmed, but the notes keep their spaces and line break.
    EXPECT_EQ(group.name, "Top");
    EXPECT_EQ(group.notes, " keep \n");
    EXPECT_TRUE(group.hasNotesElement);
    // An icon number that cannot be read becomes 0, whereas the child group below, with no IconID
    // at all, keeps the default of 48.
    EXPECT_EQ(group.iconID, 0);
    EXPECT_FALSE(group.isExpanded);
    // Both commas and semicolons separate tags. Parts are trimmed and empty ones dropped, so "a,
    // b;;c " gives three tags.
    EXPECT_EQ(group.tags, (std::vector<std::string>{"a", "b", "c"}));
    // Surrounding spaces and letter case do not matter here, and "null" below means that the
    // setting is inherited.
    EXPECT_EQ(group.searchingEnabled, KPInheritableBool::enabled);
    EXPECT_EQ(group.autoTypeEnabled, KPInheritableBool::inherit);
    EXPECT_EQ(group.defaultAutoTypeSequence, std::optional<std::string>(""));
    EXPECT_EQ(group.customIconUUID, uuidOf(4));
    EXPECT_EQ(group.creationTime, Date::fromUnixSeconds(1614834367));
    EXPECT_FALSE(group.locationChanged.has_value());

    ASSERT_EQ(group.groups.size(), 1u);
    const KPGroup& child = *group.groups[0];
    EXPECT_FALSE(child.id.isNull());  // the random identifier of its builder
    // "no" is not a recognised value, so the default stays.
    EXPECT_TRUE(child.isExpanded);
    EXPECT_EQ(child.iconID, 48);
    EXPECT_TRUE(child.hasTagsElement);
    EXPECT_TRUE(child.tags.empty());
}

TEST(KDBXXMLGroup, PreservedChildrenKeepTheirPositions) {
    auto result = parseXML(document(
        "<Group><UUID>" + uuidText(1) + "</UUID><Name>G</Name><Foo a=\"1\"/><Notes/>"
        "<EnableSearching>yes</EnableSearching>"
        "<DefaultAutoTypeSequence x=\"y\">{USERNAME}</DefaultAutoTypeSequence>"
        "<CustomIconUUID>" + uuidText(4) + "</CustomIconUUID>"
        "<Times><CreationTime>2021-03-04T05:06:07Z</CreationTime><Bar/><Expires>False</Expires></Times>"
        "</Group><Foo/><DeletedObjects/><Baz/>"));
    const KPGroup& group = topGroup(result);
    EXPECT_FALSE(group.searchingEnabled.has_value());
    EXPECT_FALSE(group.defaultAutoTypeSequence.has_value());
    // UUID and Name come before Foo, which gives 2, and the empty Notes still counts, which gives
    // 3 for the next nodes. A switch with unknown text, or a sequence with an attribute, is
    // preserved instead of being read. Empty elements come back with separate start and end tags.
    EXPECT_EQ(group.unknownXML.nodes(), (std::vector<OpaqueXMLNodes::Node>{
                                          node({}, 2, "<Foo a=\"1\"></Foo>"),
                                          node({}, 3, "<EnableSearching>yes</EnableSearching>"),
                                          node({}, 3, "<DefaultAutoTypeSequence x=\"y\">{USERNAME}</DefaultAutoTypeSequence>"),
                                          node({}, 3, "<CustomIconUUID>" + uuidText(4) + "</CustomIconUUID>"),
                                          node({"Times"}, 1, "<Bar></Bar>"),
                                          node({"Times"}, 1, "<Expires>False</Expires>"),
                                      }));
    // Group and DeletedObjects are modelled children of Root, so Foo follows one of them and Baz
    // follows two.
    EXPECT_EQ(result.root->unknownXML.nodes(), (std::vector<OpaqueXMLNodes::Node>{
                                                 node({}, 1, "<Foo></Foo>"),
                                                 node({}, 2, "<Baz></Baz>"),
                                             }));
}

TEST(KDBXXMLGroup, ChildrenOfTheDocumentElementAreNotKept) {
    // The document has no Meta element, and the parse must still succeed with empty preserved
    // nodes.
    auto result = parseXML("<KeePassFile><Extra>x</Extra><Root><Group/></Root></KeePassFile>");
    EXPECT_TRUE(result.root->unknownXML.empty());
    EXPECT_TRUE(result.meta.unknownXML.empty());
    EXPECT_TRUE(topGroup(result).unknownXML.empty());
}

}  // namespace
}  // namespace tessaly
