#include <gtest/gtest.h>

#include "Tessaly/model/KPMeta.hpp"

namespace tessaly {
namespace {

using Node = OpaqueXMLNodes::Node;

TEST(OpaqueXMLNodesTests, ElementNames) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"<Foo>x</Foo>", "Foo"},
        {"<Foo attr=\"1\">x</Foo>", "Foo"},
        {"<Foo\n/>", "Foo"},
        {"<Foo/>", "Foo"},
        {"<kp:Ext a='b'/>", "kp:Ext"},
        {"<Na\xC3\xAFve>", "Na\xC3\xAFve"},
        {"<Foo", "Foo"},
        {"</Foo>", std::nullopt},
        {"<!-- c -->", std::nullopt},
        {"<![CDATA[x]]>", std::nullopt},
        {"<?pi x?>", std::nullopt},
        {"< Foo>", std::nullopt},
        {"<\xC2\xA0" "Foo>", std::nullopt},
        {" <Foo>", std::nullopt},
        {"<", std::nullopt},
        {"", std::nullopt},
        {"Foo", std::nullopt},
    };
    for (const auto& [xml, name] : cases) EXPECT_EQ(Node::elementName(xml), name) << xml;
}

OpaqueXMLNodes sample() {
    return OpaqueXMLNodes{{
        Node{{}, 0, "<A/>"},
        Node{{}, 2, "<B/>"},
        Node{{"Times"}, 2, "<T/>"},
        Node{{}, 2, "<C/>"},
    }};
}

TEST(OpaqueXMLNodesTests, FragmentsAtAPlaceAndLargestPosition) {
    auto nodes = sample();
    EXPECT_EQ(nodes.nodesAtPathAndIndex({}, 2), (std::vector<std::string>{"<B/>", "<C/>"}));
    EXPECT_TRUE(nodes.nodesAtPathAndIndex({}, 1).empty());
    EXPECT_EQ(nodes.nodesAtPathAndIndex({"Times"}, 2), (std::vector<std::string>{"<T/>"}));
    EXPECT_EQ(nodes.maxInsertionIndex({}), 2);
    EXPECT_EQ(nodes.maxInsertionIndex({"Times"}), 2);
    EXPECT_EQ(nodes.maxInsertionIndex({"History"}), 0);
    EXPECT_EQ(nodes.maxInsertionIndex({"Times", "X"}), 0);
}

TEST(OpaqueXMLNodesTests, RemovesOnlyDirectChildrenOfTheExactName) {
    OpaqueXMLNodes nodes{{
        Node{{}, 0, "<AutoType><Enabled>True</Enabled></AutoType>"},
        Node{{}, 1, "<Tags>x</Tags>"},
        Node{{"History"}, 0, "<AutoType/>"},
        Node{{}, 3, "<AutoType/>"},
        Node{{}, 4, "<!-- AutoType -->"},
    }};
    auto lower = nodes;
    lower.removeTopLevelElements("autotype");
    EXPECT_EQ(lower, nodes);

    nodes.removeTopLevelElements("AutoType");
    ASSERT_EQ(nodes.nodes.size(), 3u);
    EXPECT_EQ(nodes.nodes[0].xml, "<Tags>x</Tags>");
    EXPECT_EQ(nodes.nodes[1].path, std::vector<std::string>{"History"});
    EXPECT_EQ(nodes.nodes[2].xml, "<!-- AutoType -->");
}

TEST(KPMetaTests, EqualityIsMemberWiseAndOrdered) {
    Uuid a = Uuid::random(), b = Uuid::random();
    KPMeta one;
    one.deletedObjects = {{a, Date{1}}, {b, Date{2}}};
    one.customIcons[a] = Bytes{1, 2};
    KPMeta two = one;
    EXPECT_EQ(one, two);
    EXPECT_EQ(std::hash<KPMeta>{}(one), std::hash<KPMeta>{}(two));
    std::swap(two.deletedObjects[0], two.deletedObjects[1]);
    EXPECT_NE(one, two);
    two = one;
    two.historyMaxItems = 10;
    EXPECT_NE(one, two);
}

}  // namespace
}  // namespace tessaly
