#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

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
    return OpaqueXMLNodes{
        Node{{}, 0, "<A/>"},
        Node{{}, 2, "<B/>"},
        Node{{"Times"}, 2, "<T/>"},
        Node{{}, 2, "<C/>"},
    };
}

// Fragments of every shape the packing must keep apart: lengths around the one-byte and
// two-byte boundaries of the stored numbers, extreme positions, empty texts and paths.
std::vector<Node> assortedNodes() {
    return {
        Node{{}, 0, "<A/>"},
        Node{{"Times"}, 1, ""},
        Node{{"A", "", "B"}, -1, "<x>" + std::string(200, 'y') + "</x>"},
        Node{{std::string(127, 'p')}, 127, std::string(128, 'q')},
        Node{{}, INT64_MAX, std::string(20000, 'z')},
        Node{{"History"}, INT64_MIN, "<Na\xC3\xAFve/>"},
        Node{{}, 0, "<A/>"},
    };
}

TEST(OpaqueXMLNodesTests, KeepsEveryFragmentInStoredOrder) {
    const auto expected = assortedNodes();
    OpaqueXMLNodes appended;
    EXPECT_TRUE(appended.empty());
    EXPECT_EQ(appended.begin(), appended.end());
    for (const auto& node : expected) {
        std::vector<std::string_view> path(node.path.begin(), node.path.end());
        appended.append(path, node.insertionIndex, node.xml);
    }
    const OpaqueXMLNodes built(expected);
    for (const OpaqueXMLNodes* nodes : {static_cast<const OpaqueXMLNodes*>(&appended), &built}) {
        ASSERT_EQ(nodes->size(), expected.size());
        EXPECT_EQ(nodes->nodes(), expected);
        std::size_t i = 0;
        for (const auto& view : *nodes) {
            EXPECT_EQ(view, expected[i]) << i;
            EXPECT_EQ(view.path, expected[i].path) << i;
            EXPECT_EQ(view.path.size(), expected[i].path.size()) << i;
            EXPECT_EQ(nodes->at(i), view) << i;
            ++i;
        }
        EXPECT_EQ(i, expected.size());
        EXPECT_THROW(nodes->at(expected.size()), std::out_of_range);
    }
    // Room left over from growing is not part of the value.
    EXPECT_EQ(appended, built);
    appended.shrinkToFit();
    EXPECT_EQ(appended, built);
    EXPECT_EQ(appended.nodes(), expected);
}

TEST(OpaqueXMLNodesTests, EqualityHashAndCopies) {
    const auto base = sample();
    const std::pair<const char*, OpaqueXMLNodes> different[] = {
        {"empty", OpaqueXMLNodes{}},
        {"reordered", OpaqueXMLNodes{Node{{}, 2, "<B/>"}, Node{{}, 0, "<A/>"}, Node{{"Times"}, 2, "<T/>"},
                                     Node{{}, 2, "<C/>"}}},
        {"one fewer", OpaqueXMLNodes{Node{{}, 0, "<A/>"}, Node{{}, 2, "<B/>"}, Node{{"Times"}, 2, "<T/>"}}},
        {"other position", OpaqueXMLNodes{Node{{}, 1, "<A/>"}, Node{{}, 2, "<B/>"}, Node{{"Times"}, 2, "<T/>"},
                                          Node{{}, 2, "<C/>"}}},
        {"other path", OpaqueXMLNodes{Node{{}, 0, "<A/>"}, Node{{}, 2, "<B/>"}, Node{{"Time", "s"}, 2, "<T/>"},
                                      Node{{}, 2, "<C/>"}}},
        {"other text", OpaqueXMLNodes{Node{{}, 0, "<A/>"}, Node{{}, 2, "<B/>"}, Node{{"Times"}, 2, "<T />"},
                                      Node{{}, 2, "<C/>"}}},
    };
    for (const auto& [what, other] : different) EXPECT_NE(base, other) << what;

    OpaqueXMLNodes copy = base;
    EXPECT_EQ(copy, base);
    EXPECT_EQ(std::hash<OpaqueXMLNodes>{}(copy), std::hash<OpaqueXMLNodes>{}(base));
    EXPECT_NE(std::hash<OpaqueXMLNodes>{}(different[1].second), std::hash<OpaqueXMLNodes>{}(base));
    EXPECT_EQ(std::hash<OpaqueXMLNodes>{}(OpaqueXMLNodes{}), std::hash<OpaqueXMLNodes>{}(OpaqueXMLNodes{}));

    copy.append(Node{{}, 3, "<D/>"});
    EXPECT_EQ(base.size(), 4u);
    EXPECT_EQ(copy.size(), 5u);
    copy = base;
    EXPECT_EQ(copy, base);
    const auto& self = copy;
    copy = self;
    EXPECT_EQ(copy, base);

    OpaqueXMLNodes moved = std::move(copy);
    EXPECT_EQ(moved, base);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from store is empty
    copy = std::move(moved);
    EXPECT_EQ(copy, base);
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
    EXPECT_TRUE(nodes.hasFragmentsAt({}));
    EXPECT_TRUE(nodes.hasFragmentsAt({"Times"}));
    EXPECT_FALSE(nodes.hasFragmentsAt({"History"}));
    EXPECT_FALSE(OpaqueXMLNodes{}.hasFragmentsAt({}));
}

TEST(OpaqueXMLNodesTests, RemovesOnlyDirectChildrenOfTheExactName) {
    OpaqueXMLNodes nodes{
        Node{{}, 0, "<AutoType><Enabled>True</Enabled></AutoType>"},
        Node{{}, 1, "<Tags>x</Tags>"},
        Node{{"History"}, 0, "<AutoType/>"},
        Node{{}, 3, "<AutoType/>"},
        Node{{}, 4, "<!-- AutoType -->"},
    };
    auto lower = nodes;
    lower.removeTopLevelElements("autotype");
    EXPECT_EQ(lower, nodes);

    nodes.removeTopLevelElements("AutoType");
    EXPECT_EQ(nodes.nodes(), (std::vector<Node>{
                                 Node{{}, 1, "<Tags>x</Tags>"},
                                 Node{{"History"}, 0, "<AutoType/>"},
                                 Node{{}, 4, "<!-- AutoType -->"},
                             }));

    // Removing every fragment leaves a store equal to a fresh one, still usable.
    OpaqueXMLNodes only{Node{{}, 0, "<X/>"}, Node{{}, 5, "<X>2</X>"}};
    only.removeTopLevelElements("X");
    EXPECT_TRUE(only.empty());
    EXPECT_EQ(only, OpaqueXMLNodes{});
    only.append(Node{{}, 1, "<Y/>"});
    EXPECT_EQ(only, (OpaqueXMLNodes{Node{{}, 1, "<Y/>"}}));
}

TEST(OpaqueXMLNodesTests, ReplacesTheTextOfOneFragment) {
    const std::pair<std::size_t, std::string> cases[] = {
        {0, ""},
        {1, "<Longer>" + std::string(300, 'x') + "</Longer>"},
        {3, "<C></C>"},
    };
    for (const auto& [position, xml] : cases) {
        auto nodes = sample();
        auto expected = nodes.nodes();
        expected[position].xml = xml;
        nodes.replaceXML(position, xml);
        EXPECT_EQ(nodes.nodes(), expected) << position;
        EXPECT_EQ(nodes, OpaqueXMLNodes(expected)) << position;
    }
    auto nodes = sample();
    EXPECT_THROW(nodes.replaceXML(4, "<E/>"), std::out_of_range);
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
