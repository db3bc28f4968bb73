/*
 * Checks a packed store of XML fragments, each with a path, an insertion index and its text. Most
 * tests keep a plain vector of nodes beside the store, apply the same change to both and require
 * equal contents. Stores filled in different ways, by list, by vector or by single appends, must
 * also be equal and hash alike, since neither may depend on how the fragments are laid out. The
 * last test applies the same idea of value equality to KPMeta, which lives in the same header.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "Tessaly/model/KPMeta.hpp"

namespace tessaly {
namespace {

using Node = OpaqueXMLNodes::Node;

TEST(OpaqueXMLNodesTests, ElementNames) {
    // A name starts directly after "<" and runs to white space, "/", ">" or the end of the text,
    // so the unclosed "<Foo" still has one. Closing tags, comments, CDATA and processing
    // instructions have none, nor does text that begins with a space. The literal with the
    // no-break space is split in two because the F would otherwise be read as part of the hex
    // escape.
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

// B, T and C share position 2, but T lies under another path. A lookup that went by position alone
// would return it along with the other two.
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
    // 127 and 128 lie on either side of a seven-bit limit, and 20000 is above the fourteen-bit one
    // of 16383. The empty component in the middle of a path must survive. The first and last nodes
    // are identical, so duplicates have to be kept as well.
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
    // An empty store must give equal iterators, or a loop over it would read a fragment that is
    // not there.
    EXPECT_EQ(appended.begin(), appended.end());
    for (const auto& node : expected) {
        // The views point into the node's own strings, which live in expected for the whole test.
        std::vector<std::string_view> path(node.path.begin(), node.path.end());
        appended.append(path, node.insertionIndex, node.xml);
    }
    const OpaqueXMLNodes built(expected);
    // The cast gives both pointers the same const type, without which the element type of the list
    // could not be deduced.
    for (const OpaqueXMLNodes* nodes : {static_cast<const OpaqueXMLNodes*>(&appended), &built}) {
        ASSERT_EQ(nodes->size(), expected.size());
        EXPECT_EQ(nodes->nodes(), expected);
        std::size_t i = 0;
        for (const auto& view : *nodes) {
            EXPECT_EQ(view, expected[i]) << i;
            EXPECT_EQ(view.path, expected[i].path) << i;
            EXPECT_EQ(view.path.size(), expected[i].path.size()) << i;
            // Access by position has to agree with iteration, though a packed store may find a
            // fragment in different ways for the two.
            EXPECT_EQ(nodes->at(i), view) << i;
            ++i;
        }
        EXPECT_EQ(i, expected.size());
        // The first position past the end throws; it does not return an empty view.
        EXPECT_THROW(nodes->at(expected.size()), std::out_of_range);
    }
    // Room left over from growing is not part of the value.
    EXPECT_EQ(appended, built);
    // Giving back spare room may move the data but must not change the value.
    appended.shrinkToFit();
    EXPECT_EQ(appended, built);
    EXPECT_EQ(appended.nodes(), expected);
}

TEST(OpaqueXMLNodesTests, EqualityHashAndCopies) {
    const auto base = sample();
    // Each entry differs from the base in one respect. The path {"Time", "s"} joins to the same
    // letters as {"Times"}, so the division into components has to count. "<T />" and "<T/>" mean
    // the same in XML but differ as text.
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
    // This compares with the reordered store: the same fragments in another order should give
    // another hash.
    EXPECT_NE(std::hash<OpaqueXMLNodes>{}(different[1].second), std::hash<OpaqueXMLNodes>{}(base));
    // Grown one fragment at a time the store has room to spare, which neither equality nor
    // the hash may see; emptied, it hashes as one never filled.
    OpaqueXMLNodes grown;
    for (const auto& node : base.nodes()) grown.append(node);
    EXPECT_EQ(grown, base);
    EXPECT_EQ(std::hash<OpaqueXMLNodes>{}(grown), std::hash<OpaqueXMLNodes>{}(base));
    OpaqueXMLNodes emptied{Node{{}, 0, "<A/>"}};
    emptied.removeTopLevelElements("A");
    EXPECT_EQ(emptied, OpaqueXMLNodes{});
    EXPECT_EQ(std::hash<OpaqueXMLNodes>{}(emptied), std::hash<OpaqueXMLNodes>{}(OpaqueXMLNodes{}));

    // Appending to the copy must leave the base at four fragments, so the two cannot share storage
    // that is written in place.
    copy.append(Node{{}, 3, "<D/>"});
    EXPECT_EQ(base.size(), 4u);
    EXPECT_EQ(copy.size(), 5u);
    copy = base;
    EXPECT_EQ(copy, base);
    const auto& self = copy;
    // This assigns the store to itself through the alias, which must not release the contents
    // before they are copied.
    copy = self;
    EXPECT_EQ(copy, base);

    OpaqueXMLNodes moved = std::move(copy);
    EXPECT_EQ(moved, base);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from store is empty
    // A store that has been moved from can be filled again by assignment.
    copy = std::move(moved);
    EXPECT_EQ(copy, base);
}

TEST(OpaqueXMLNodesTests, FragmentsAtAPlaceAndLargestPosition) {
    auto nodes = sample();
    // Both the path and the position have to match, and the texts come back in stored order.
    EXPECT_EQ(nodes.nodesAtPathAndIndex({}, 2), (std::vector<std::string>{"<B/>", "<C/>"}));
    EXPECT_TRUE(nodes.nodesAtPathAndIndex({}, 1).empty());
    EXPECT_EQ(nodes.nodesAtPathAndIndex({"Times"}, 2), (std::vector<std::string>{"<T/>"}));
    EXPECT_EQ(nodes.maxInsertionIndex({}), 2);
    EXPECT_EQ(nodes.maxInsertionIndex({"Times"}), 2);
    // 0 is also the answer for a path with no fragments, so it cannot be told from a path whose
    // largest position is 0. hasFragmentsAt makes that distinction.
    EXPECT_EQ(nodes.maxInsertionIndex({"History"}), 0);
    // A path is matched as a whole: the fragments under {"Times"} do not count for the longer path
    // that begins with it.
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
    // Names are compared with regard to case, so nothing is removed.
    lower.removeTopLevelElements("autotype");
    EXPECT_EQ(lower, nodes);

    // Both AutoType elements with an empty path go, the first together with its child. The one
    // under History stays because of its path, and the comment stays because it has no element
    // name.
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
        // Each case starts from a fresh sample, so the positions refer to the original four
        // fragments.
        auto nodes = sample();
        auto expected = nodes.nodes();
        expected[position].xml = xml;
        nodes.replaceXML(position, xml);
        EXPECT_EQ(nodes.nodes(), expected) << position;
        // Comparing with a store built from the final texts shows that the replaced text leaves no
        // trace, whether the new one is shorter or longer.
        EXPECT_EQ(nodes, OpaqueXMLNodes(expected)) << position;
    }
    auto nodes = sample();
    // Position 4 equals the size. Replacing cannot be used to append.
    EXPECT_THROW(nodes.replaceXML(4, "<E/>"), std::out_of_range);
}

// The constant texts common tools write in every entry are packed apart from other texts;
// texts close to them must come back exactly as given, and stores holding the same
// fragments must be equal however they were built.
std::vector<Node> commonAndNearCommonNodes() {
    // The near ones differ by the self-closing form, a small letter, a trailing space or an extra
    // digit. Two nodes swap roles, with "Times" as a text and a common text as a path. Lengths 63
    // and 64 and position 64 fall around the limit of six bits.
    return {
        Node{{}, 2, "<ForegroundColor></ForegroundColor>"},
        Node{{}, 2, "<ForegroundColor/>"},
        Node{{"Times"}, 2, "<LastAccessTime>AEkl3Q4AAAA=</LastAccessTime>"},
        Node{{"Times"}, 2, "<Expires>False</Expires>"},
        Node{{"Times"}, 2, "<Expires>false</Expires>"},
        Node{{"Times"}, 3, "<Expires>False</Expires> "},
        Node{{"Times"}, 3, "<UsageCount>0</UsageCount>"},
        Node{{"times"}, 3, "<UsageCount>00</UsageCount>"},
        Node{{"Times", "Extra"}, 1, "<OverrideURL></OverrideURL>"},
        Node{{"History"}, 0, "Times"},
        Node{{"<Expires>True</Expires>"}, 0, std::string(63, 'a')},
        Node{{}, 64, std::string(64, 'b')},
        Node{{}, 0, "<BackgroundColor></BackgroundColor>"},
    };
}

TEST(OpaqueXMLNodesTests, CommonTextsComeBackExactlyAndCompareByValue) {
    const auto expected = commonAndNearCommonNodes();
    OpaqueXMLNodes bySpan;
    OpaqueXMLNodes byNode;
    for (const auto& node : expected) {
        // Texts from a buffer of their own, not the ones the table was written from.
        const std::vector<std::string> path(node.path.begin(), node.path.end());
        const std::vector<std::string_view> views(path.begin(), path.end());
        // The temporary string is gone once the statement ends, and the path at the end of the
        // round. The store must have copied both, or the comparisons below would read freed
        // memory.
        bySpan.append(views, node.insertionIndex, std::string(node.xml));
        byNode.append(node);
    }
    const OpaqueXMLNodes built(expected);
    // Naming the element type lets pointers to const and non-const stores stand in one list
    // without a cast.
    for (const OpaqueXMLNodes* nodes : std::initializer_list<const OpaqueXMLNodes*>{&bySpan, &byNode, &built}) {
        EXPECT_EQ(nodes->nodes(), expected);
        // The views are gathered first and compared later, so each must remain valid after the
        // iterator has moved on, as long as the store is unchanged.
        std::vector<OpaqueXMLNodes::View> views(nodes->begin(), nodes->end());
        ASSERT_EQ(views.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(views[i], expected[i]) << i;
            EXPECT_EQ(nodes->at(i), expected[i]) << i;
            EXPECT_EQ(views[i].path.toVector(), expected[i].path) << i;
        }
    }
    EXPECT_EQ(bySpan, byNode);
    EXPECT_EQ(bySpan, built);
    EXPECT_EQ(std::hash<OpaqueXMLNodes>{}(bySpan), std::hash<OpaqueXMLNodes>{}(built));
    // Three of the five fragments under Times are at position 2; the text with the trailing space
    // and the usage count are at 3 and are left out.
    EXPECT_EQ(built.nodesAtPathAndIndex({"Times"}, 2),
              (std::vector<std::string>{"<LastAccessTime>AEkl3Q4AAAA=</LastAccessTime>", "<Expires>False</Expires>",
                                        "<Expires>false</Expires>"}));
    EXPECT_EQ(built.maxInsertionIndex({"Times"}), 3);
    EXPECT_TRUE(built.hasFragmentsAt({"<Expires>True</Expires>"}));

    const OpaqueXMLNodes copy = built;
    EXPECT_EQ(copy, built);
    EXPECT_EQ(copy.nodes(), expected);

    // Each near miss is a different value from the common text it resembles.
    const std::pair<Node, Node> nearMisses[] = {
        {Node{{}, 2, "<ForegroundColor></ForegroundColor>"}, Node{{}, 2, "<ForegroundColor/>"}},
        {Node{{"Times"}, 2, "<Expires>False</Expires>"}, Node{{"Times"}, 2, "<Expires>false</Expires>"}},
        {Node{{"Times"}, 2, "<Expires>False</Expires>"}, Node{{"Times"}, 2, "<Expires>Falsf</Expires>"}},
        {Node{{"Times"}, 2, "<Expires>False</Expires>"}, Node{{"Times"}, 2, "<Expires>True</Expires>"}},
        {Node{{"Times"}, 2, "<UsageCount>0</UsageCount>"}, Node{{"Times"}, 2, "<UsageCount>1</UsageCount>"}},
        {Node{{"Times"}, 2, "<UsageCount>0</UsageCount>"}, Node{{"times"}, 2, "<UsageCount>0</UsageCount>"}},
        {Node{{"History"}, 0, "<OverrideURL></OverrideURL>"}, Node{{"Histor"}, 0, "<OverrideURL></OverrideURL>"}},
    };
    // Equality has to hold across the two ways of packing: a common text and a literal one must be
    // seen as different even when they vary in the last letter only, as in "False" and "Falsf".
    for (const auto& [common, near] : nearMisses) {
        const OpaqueXMLNodes a{common};
        const OpaqueXMLNodes b{near};
        EXPECT_NE(a, b) << near.xml;
        EXPECT_EQ(b.nodes(), std::vector<Node>{near}) << near.xml;
    }
}

TEST(OpaqueXMLNodesTests, ReplacingAndRemovingKeepOneFormPerText) {
    const auto expected = commonAndNearCommonNodes();
    // Literal to common, common to literal, common to common, and back again: the result is
    // the same value as a store built with the final texts.
    const std::pair<std::size_t, std::string> steps[] = {
        {1, "<ForegroundColor></ForegroundColor>"},
        {3, "<LastAccessTime>AEkl3Q4AAAA=</LastAccessTime>"},
        {0, "<Expires>True</Expires>"},
        {12, ""},
        {6, std::string(200, 'c')},
        {1, "<ForegroundColor/>"},
        {3, "<Expires>False</Expires>"},
        {0, "<ForegroundColor></ForegroundColor>"},
        {12, "<BackgroundColor></BackgroundColor>"},
        {6, "<UsageCount>0</UsageCount>"},
    };
    OpaqueXMLNodes nodes(expected);
    auto current = expected;
    // The steps all work on one store, each starting from the result of the one before. The first
    // five change positions 1, 3, 0, 12 and 6, and the last five restore them in the same order.
    for (const auto& [position, xml] : steps) {
        nodes.replaceXML(position, xml);
        current[position].xml = xml;
        EXPECT_EQ(nodes.nodes(), current) << position << " " << xml;
        EXPECT_EQ(nodes, OpaqueXMLNodes(current)) << position << " " << xml;
    }
    // After the whole round the store must equal one that was never touched.
    EXPECT_EQ(nodes, OpaqueXMLNodes(expected));

    // Only direct children go, common and literal alike.
    nodes.removeTopLevelElements("ForegroundColor");
    // The same rule as removeTopLevelElements, written out on the plain vector: an empty path and
    // exactly this name.
    std::erase_if(current, [](const Node& node) {
        return node.path.empty() && Node::elementName(node.xml) == "ForegroundColor";
    });
    // The two that go are the first nodes, the open-and-close form and the self-closing one. This
    // also shows that the removal had something to do.
    ASSERT_EQ(current.size(), expected.size() - 2);
    EXPECT_EQ(nodes.nodes(), current);
    EXPECT_EQ(nodes, OpaqueXMLNodes(current));
    // Every Expires element lies under a path, so this call must change nothing.
    nodes.removeTopLevelElements("Expires");
    EXPECT_EQ(nodes, OpaqueXMLNodes(current));
    // Adding a common text after removals shows that the store is still consistent enough to grow.
    nodes.append(Node{{"Times"}, 4, "<Expires>True</Expires>"});
    current.push_back(Node{{"Times"}, 4, "<Expires>True</Expires>"});
    EXPECT_EQ(nodes, OpaqueXMLNodes(current));
}

TEST(KPMetaTests, EqualityIsMemberWiseAndOrdered) {
    Uuid a = Uuid::random(), b = Uuid::random();
    KPMeta one;
    // Deleted objects are kept as a list, so their order is part of the value.
    one.deletedObjects = {{a, Date{1}}, {b, Date{2}}};
    one.customIcons[a] = Bytes{1, 2};
    KPMeta two = one;
    EXPECT_EQ(one, two);
    EXPECT_EQ(std::hash<KPMeta>{}(one), std::hash<KPMeta>{}(two));
    // The same two entries in the other order already make the values unequal.
    std::swap(two.deletedObjects[0], two.deletedObjects[1]);
    EXPECT_NE(one, two);
    // Starting again from a full copy means that the next comparison depends on the one changed
    // member alone.
    two = one;
    two.historyMaxItems = 10;
    EXPECT_NE(one, two);
}

}  // namespace
}  // namespace tessaly
