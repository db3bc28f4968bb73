/*
 * Pins down the rows an AutoFill search model lists for a sheet of matches, possible matches and
 * searchable entries. The fixture builds a sheet over the same four search entries, the model
 * turns it into rows, and a helper flattens those into short texts. The whole list is compared
 * each time, so a row too many or in the wrong place fails a test as well.
 */
#include <gtest/gtest.h>

#include "Tessaly/autofill/AutoFillSearchModel.hpp"
#include "autofill/AutoFillTestEntries.hpp"

namespace tessaly {
namespace {

using namespace tessaly::testing;
using RowKind = AutoFillSearchModel::Row::Kind;

// The time handed to the models, so that expiry does not hang on the real clock: an expiry of 999
// lies just before 1000 and has passed.
const Date searchNow{1000};

// Rows as short texts: "# header", "= match", "? possible", "! explanation", "+ show all".
std::vector<std::string> shown(const AutoFillSearchModel& model) {
    std::vector<std::string> out;
    for (const auto& row : model.rows()) {
        switch (row.kind) {
        case RowKind::explanation: out.push_back("!"); break;
        case RowKind::header: out.push_back("# " + row.text); break;
        case RowKind::match: out.push_back("= " + row.text + (row.expired ? " (expired)" : "")); break;
        case RowKind::possible: out.push_back("? " + row.text); break;
        case RowKind::showAll: out.push_back("+"); break;
        }
    }
    return out;
}

using Rows = std::vector<std::string>;


class SearchModelTest : public ::testing::Test {
protected:
    // Matches, possible matches and the starting text vary; the search entries are the four in
    // all, the number the show-all offer is measured against.
    AutoFillSearchModel make(std::vector<KPEntry> entries, std::vector<KPEntry> possible, std::string initial = "") {
        AutoFillSearchSheet sheet;
        sheet.entries = shared(std::move(entries));
        sheet.searchEntries = shared(all);
        sheet.possibleEntries = shared(std::move(possible));
        sheet.initialSearchText = std::move(initial);
        return AutoFillSearchModel(std::move(sheet), searchNow);
    }

    KPEntry mail = passwordEntry("Mail", "bob", "https://mail.example.com");
    KPEntry shop = passwordEntry("Shop", "", "https://shop.example.com");
    KPEntry abc = passwordEntry("abc", "carol", "https://abc.example.org");
    KPEntry untitled = passwordEntry("", "dave", "https://x.example");
    std::vector<KPEntry> all{mail, shop, abc, untitled};
};

TEST_F(SearchModelTest, SectionsAndTheShowAllOffer) {
    auto matches = make({mail}, {});
    EXPECT_EQ(shown(matches), (Rows{"# Matches", "= Mail", "+"}));
    matches.showAllEntries();
    EXPECT_EQ(shown(matches), (Rows{"# Matches", "= Mail", "= Shop", "= abc", "= (untitled)"}));

    auto possibleOnly = make({}, {shop});
    EXPECT_EQ(shown(possibleOnly), (Rows{"!", "# Possible matches", "? Shop", "+"}));

    auto nothing = make({}, {});
    EXPECT_EQ(shown(nothing), Rows{});
    EXPECT_TRUE(nothing.showsEmptyState());
    EXPECT_TRUE(nothing.canShowAllEntries());

    // Matches plus possible matches as many as the search entries: no offer.
    auto full = make({mail, shop}, {abc, untitled});
    EXPECT_FALSE(full.canShowAllEntries());
}

TEST_F(SearchModelTest, SearchingFiltersBothListsAndEditingIsRemembered) {
    auto model = make({mail}, {shop, abc});
    // Edited text searches all four search entries, so abc turns up under matches although the
    // sheet's only match is Mail.
    model.setSearchText("ab");
    EXPECT_EQ(shown(model), (Rows{"# Matches", "= abc", "# Possible matches", "? abc"}));
    model.setSearchText("\"ab\"");  // a phrase matches whole words only
    // The possible matches header stays with no rows below it, and the model still counts as
    // empty.
    EXPECT_EQ(shown(model), (Rows{"# Possible matches"}));
    EXPECT_TRUE(model.showsEmptyState());
    model.setSearchText("   ");  // no terms: everything
    EXPECT_EQ(shown(model).size(), 1u + 4u + 1u + 2u);
    model.setSearchText("");  // after an edit an empty field lists every search entry
    EXPECT_EQ(shown(model), (Rows{"# Matches", "= Mail", "= Shop", "= abc", "= (untitled)", "# Possible matches",
                                  "? Shop", "? abc"}));
    EXPECT_FALSE(model.canShowAllEntries());

    // A starting text is no edit: it finds the user name carol regardless of case, and the offer
    // to show all remains.
    auto carried = make({mail}, {}, "CAROL");
    EXPECT_EQ(shown(carried), (Rows{"# Matches", "= abc", "+"}));
}

TEST_F(SearchModelTest, ExpiredEntriesStayListedAndMarked) {
    auto old = passwordEntry("Old", "bob", "https://old.example");
    old.expires = true;
    old.expiryTime = Date{999};
    AutoFillSearchSheet sheet;
    sheet.entries = shared({old});
    // One match against one search entry leaves nothing more to show, hence no + row.
    sheet.searchEntries = sheet.entries;
    AutoFillSearchModel model(sheet, searchNow);
    EXPECT_EQ(shown(model), (Rows{"# Matches", "= Old (expired)"}));
}

}  // namespace
}  // namespace tessaly
