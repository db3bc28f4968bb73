/*
 * Checks the plain data behind group rows, the tags row and the icon picker, without creating
 * widgets. The row functions read a session whose tree and custom icons the fixture sets up to hit
 * the special cases: inherited and overridden exclusion, unusable icons and the recycle bin. The
 * picker tests need no session, since they call static functions for icon numbers, titles and
 * column layout.
 */
#include <gtest/gtest.h>

#include "Tessaly/ui/groups/GroupRow.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly::testing {
namespace {

// Root(1): Bank(10); Mail(2, excluded, custom icon that is no image): Work(20), Home(21);
// Odd(4, icon 99); Visible(5, inside excluded Mail, re-enabled); Recycle Bin(3, excluded, custom
// icon): Old(30); Trashed(6, excluded, inside the bin).
class GroupRowTest : public ::testing::Test {
protected:
    SessionHarness harness;
    // Made by an initializer that uses the harness, so the harness has to stay declared above it.
    std::shared_ptr<DatabaseViewModel> session = harness.make();
    const Uuid brokenIcon = sessionUuid(90);
    const Uuid pngIcon = sessionUuid(91);

    void SetUp() override {
        auto root = sessionTree();
        auto& mail = root->groups[0];
        mail->searchingEnabled = KPInheritableBool::disabled;
        mail->customIconUUID = brokenIcon;
        mail->iconID = 19;
        auto visible = KPGroup::make(sessionUuid(5), "Visible");
        visible->searchingEnabled = KPInheritableBool::enabled;
        mail->groups.push_back(visible);
        auto odd = KPGroup::make(sessionUuid(4), "");
        odd->iconID = 99;
        root->groups.insert(root->groups.begin() + 1, odd);
        // Looked up only after the insert above, which may reallocate the vector and invalidate
        // references into it. For the same reason mail must not be used from here on.
        auto& bin = root->groups.back();
        bin->searchingEnabled = KPInheritableBool::disabled;
        bin->customIconUUID = pngIcon;
        auto trashed = KPGroup::make(sessionUuid(6), "Trashed");
        trashed->searchingEnabled = KPInheritableBool::disabled;
        bin->groups.push_back(trashed);
        SessionHarness::installByHand(*session, root);
        // The metadata is copied, extended and set back. This follows the installation of the
        // tree, because the copy is taken from the unlocked session.
        KPMeta meta = *session->unlockedMeta();
        // These bytes do not begin like an image, yet the row is expected to pass them on; the
        // standard symbol for icon 19 is there beside them.
        meta.customIcons[brokenIcon] = Bytes{'n', 'o', 't'};
        // The opening bytes of the PNG signature. The bin has to show its trash symbol even with
        // such an icon assigned.
        meta.customIcons[pngIcon] = Bytes{0x89, 'P', 'N', 'G'};
        session->setUnlockedMeta(meta);
        session->rebuildIndexes();
    }
};

TEST_F(GroupRowTest, RowsOfEveryKindOfGroup) {
    struct Case {
        const char* name;
        int group;
        std::string_view symbol;
        // Tells whether the row carries custom icon bytes, not whether they can be decoded.
        bool custom;
        bool hidden;
        // The text has one form for all counts, hence "1 entries". Counts include subgroups, and
        // for the root also the bin: Bank, Work, Home and Old make 4.
        std::string countLine;
    };
    const Case cases[] = {
        {"excluded group with an icon that is no image", 2, *standardIconSymbols(19), true, true, "2 entries"},
        {"icon number without a symbol, empty name", 4, "folder.fill", false, false, "0 entries"},
        {"re-enabled inside an excluded group", 5, *standardIconSymbols(0), false, false, "0 entries"},
        {"recycle bin: trash, never hidden", 3, "trash", false, false, "1 entries"},
        {"excluded inside the bin: never hidden", 6, *standardIconSymbols(0), false, false, "0 entries"},
        {"root", 1, *standardIconSymbols(0), false, false, "4 entries"},
    };
    for (const auto& c : cases) {
        auto row = groupRowContent(*session, sessionUuid(c.group));
        // Stops the test on a missing row, since the lines below dereference it.
        ASSERT_TRUE(row) << c.name;
        EXPECT_EQ(row->symbol, c.symbol) << c.name;
        EXPECT_EQ(row->customIconData.has_value(), c.custom) << c.name;
        EXPECT_EQ(row->showsHiddenBadge, c.hidden) << c.name;
        EXPECT_EQ(row->entryCountText(), c.countLine) << c.name;
        EXPECT_EQ(row->name, session->group(sessionUuid(c.group))->name) << c.name;
    }
    EXPECT_EQ(groupRowContent(*session, sessionUuid(2))->accessibleText(),
              "Mail, 2 entries, Hidden from Search & AutoFill");
}

// Covers three ways to have no row: an ID that never existed, a deleted group and a locked
// session. Locking comes last because it affects every group.
TEST_F(GroupRowTest, AGoneGroupShowsNothing) {
    EXPECT_FALSE(groupRowContent(*session, sessionUuid(77)));
    session->deleteGroup(sessionUuid(4), false);
    EXPECT_FALSE(groupRowContent(*session, sessionUuid(4)));
    session->lock(false);
    EXPECT_FALSE(groupRowContent(*session, sessionUuid(2)));
}

TEST_F(GroupRowTest, TagsRowCountsDistinctTags) {
    EXPECT_EQ(tagBrowserRowContent(*session).tagCountText(), "0 tags");
    EntryDraftPayload payload;
    payload.title = "Tagged";
    // The repeated b counts once, so three tags give a count of 2.
    payload.tags = {"b", "a", "b"};
    session->saveEntryDraft(payload, sessionUuid(2));
    EXPECT_EQ(tagBrowserRowContent(*session).tagCount, 2);
    // The function argument translates the format before the number is filled in: "%lld tags"
    // becomes "%lld Schlagwort", and then 1 replaces the placeholder.
    EXPECT_EQ(countText("%lld tags", 1, [](std::string_view) { return std::string("%lld Schlagwort"); }),
              "1 Schlagwort");
}

}  // namespace
}  // namespace tessaly::testing

#include "Tessaly/ui/groups/GroupIconPicker.hpp"

namespace tessaly::testing {
namespace {

TEST(GroupIconPicker, CellsTitleAndColumns) {
    const auto& ids = GroupIconPicker::iconIDs();
    ASSERT_EQ(ids.size(), 69u);
    // IDs must equal their positions, so they run from 0 to 68 without gaps.
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<std::int64_t>(i));
    EXPECT_EQ(GroupIconPicker::cellIdentifier(7), "group-icon-picker.icon.7");
    EXPECT_EQ(GroupIconPicker::title(""), "Group Icon");
    EXPECT_EQ(GroupIconPicker::title(" "), " ");
    EXPECT_EQ(GroupIconPicker::title("Mail"), "Mail");
    struct Case {
        int width;
        int columns;
    };
    // The widths sit on both sides of the steps. They fit (width + 12) / 64 rounded down, with at
    // least one column: 115 gives 127 / 64, so 1; 116 gives 128 / 64, so 2; 620 gives 632 / 64, so
    // 9; 628 gives exactly 10.
    for (const auto& c : {Case{0, 1}, Case{51, 1}, Case{52, 1}, Case{115, 1}, Case{116, 2}, Case{596, 9},
                          Case{620, 9}, Case{628, 10}})
        EXPECT_EQ(GroupIconPicker::columns(c.width), c.columns) << c.width;
    // 620 is just short of a tenth column; the nine cells sharing it must not fall below the
    // minimum width.
    EXPECT_GE(GroupIconPicker::cellWidth(620, 9), GroupIconPicker::minimumCellWidth);
}

}  // namespace
}  // namespace tessaly::testing
