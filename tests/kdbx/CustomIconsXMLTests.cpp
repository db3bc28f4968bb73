/*
 * Checks two steps of an export: placing a custom icon in the preserved XML nodes, and moving file
 * bytes to and from disk. The icon tests compare whole nodes, so the path, position and text must
 * all match. The disk test writes a file, reads it back, then forces a second write to fail and
 * looks at what is left in the folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <system_error>

#include "Tessaly/kdbx/CustomIconsXML.hpp"
#include "Tessaly/kdbx/KDBXExportDocument.hpp"

using namespace tessaly;

namespace {

// Gives the bytes 0 to 15 in order, which the base64 text in kIcon spells out.
Uuid iconUUID() {
    Uuid uuid;
    for (std::uint8_t i = 0; i < 16; ++i) uuid.bytes[i] = i;
    return uuid;
}

// UUID 00 01 ... 0F and the image bytes "PNG".
const std::string kIcon = "<Icon><UUID>AAECAwQFBgcICQoLDA0ODw==</UUID><Data>UE5H</Data></Icon>";
const Bytes kImage{'P', 'N', 'G'};

}  // namespace

TEST(CustomIconsXML, CreatesTheFragmentAtTheLastTopLevelPosition) {
    auto result = CustomIconsXML::insertingIcon(iconUUID(), kImage, {});
    ASSERT_TRUE(result);
    // With no nodes to follow, the new fragment gets position 0.
    EXPECT_EQ(result->nodes(), (std::vector<OpaqueXMLNodes::Node>{{{}, 0, "<CustomIcons>" + kIcon + "</CustomIcons>"}}));

    // A "CustomIcons" kept under another path is not the metadata's own.
    OpaqueXMLNodes nodes{{{}, 2, "<A></A>"}, {{"Times"}, 9, "<CustomIcons></CustomIcons>"}, {{}, 5, "<B></B>"}};
    result = CustomIconsXML::insertingIcon(iconUUID(), kImage, nodes);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 4u);
    EXPECT_EQ(result->at(1), nodes[1]);
    // The new node is added last in the list and takes position 5 from "B", the last node with an
    // empty path. The 9 belongs to a node under "Times" and does not count.
    EXPECT_EQ(result->at(3), (OpaqueXMLNodes::Node{{}, 5, "<CustomIcons>" + kIcon + "</CustomIcons>"}));
}

TEST(CustomIconsXML, AppendsBeforeTheLastClosingTagOfTheExistingFragment) {
    OpaqueXMLNodes nodes{{{}, 1, "<Generator>x</Generator>"},
                         {{}, 3, "<CustomIcons>\n<Icon>1</Icon><Icon>2</Icon><!--</CustomIcons>-->\n</CustomIcons>"}};
    const auto result = CustomIconsXML::insertingIcon(iconUUID(), kImage, nodes);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->at(0), nodes[0]);
    // The XML comment holds the same closing tag, so inserting at the first match would bury the
    // icon inside that comment.
    EXPECT_EQ(result->at(1),
              (OpaqueXMLNodes::Node{{}, 3,
                                    "<CustomIcons>\n<Icon>1</Icon><Icon>2</Icon><!--</CustomIcons>-->\n" + kIcon +
                                        "</CustomIcons>"}));

    // Without a closing tag there is no place to insert, so the result is empty.
    nodes.replaceXML(1, "<CustomIcons><Icon>1</Icon>");
    EXPECT_FALSE(CustomIconsXML::insertingIcon(iconUUID(), kImage, nodes));
}

TEST(KDBXExportDocument, ReadsAndWritesExactlyTheFileBytes) {
    // The process id keeps test processes that run at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("export-doc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const Bytes bytes{0x03, 0xD9, 0xA2, 0x9A, 0x00, 0xFF};
    KDBXExportDocument{bytes}.write(folder / "out.kdbx");
    EXPECT_EQ(KDBXExportDocument::fromFile(folder / "out.kdbx").data, bytes);
    // A folder and a missing path both read as empty data, without an exception.
    EXPECT_TRUE(KDBXExportDocument::fromFile(folder).data.empty());
    EXPECT_TRUE(KDBXExportDocument::fromFile(folder / "missing").data.empty());
    EXPECT_EQ(KDBXExportDocument::readableContentTypes(), KDBXExportDocument::writableContentTypes());

    // An export over an earlier one that fails half-way (the disk fills) leaves the earlier one whole.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limit = saved;
    // Only the soft limit drops, so the process may raise it again afterwards. The 64-byte write
    // cannot get past byte 4, and with SIGXFSZ ignored it fails with an error instead of ending
    // the process.
    limit.rlim_cur = 4;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    EXPECT_THROW(KDBXExportDocument{Bytes(64, 0x42)}.write(folder / "out.kdbx"), std::system_error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(KDBXExportDocument::fromFile(folder / "out.kdbx").data, bytes);
    // One name in the folder means the failed write left no partial file beside the earlier
    // export.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
    std::filesystem::remove_all(folder);
}
