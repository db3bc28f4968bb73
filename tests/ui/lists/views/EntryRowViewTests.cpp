#include <gtest/gtest.h>

#include <QListView>
#include <QTest>
#include <QWidget>

#include "app/QtTestSupport.hpp"
#include "ui/lists/ListsTestSupport.hpp"
#include "Tessaly/ui/lists/views/EntryListItemModel.hpp"
#include "Tessaly/ui/lists/views/EntryRowDelegate.hpp"
#include "Tessaly/ui/lists/views/ListSymbols.hpp"

namespace tessaly::testing {
namespace {

class EntryRowViewTest : public ::testing::Test {
protected:
    SessionHarness harness;
    std::shared_ptr<DatabaseViewModel> session = harness.make();

    void SetUp() override {
        harness.clock.setNow(Date{800000000});
        SessionHarness::installByHand(*session, listTree(harness.clock.now()));
    }
};

TEST_F(EntryRowViewTest, RowsComeFromTheSessionThroughRoles) {
    EntryListItemModel model(*session, true, "search.entry.navlink");
    model.setEntryIDs({sessionUuid(50), sessionUuid(61), sessionUuid(62), sessionUuid(60)});
    ASSERT_EQ(model.rowCount(), 4);
    auto broker = model.index(0);
    EXPECT_EQ(broker.data(Qt::DisplayRole).toString(), "Broker");
    EXPECT_EQ(broker.data(EntryRowRole::Username).toString(), "ann");
    EXPECT_EQ(broker.data(EntryRowRole::FolderPath).toString(),
              QString::fromStdString(*session->folderPath(sessionUuid(50))));
    EXPECT_EQ(broker.data(EntryRowRole::BadgeIdentifiers).toStringList(),
              (QStringList{"entry-row.expired", "entry-row.passkey", "entry-row.totp"}));
    EXPECT_EQ(broker.data(EntryRowRole::Identifier).toString(), "search.entry.navlink");
    EXPECT_EQ(broker.data(EntryRowRole::EntryID).toString(), QString::fromStdString(sessionUuid(50).string()));
    EXPECT_TRUE(broker.data(Qt::AccessibleTextRole).toString().startsWith("Broker, ann, "));

    EXPECT_EQ(model.index(1).data(Qt::DisplayRole).toString(), "(untitled)");
    EXPECT_TRUE(model.index(1).data(EntryRowRole::IsUntitled).toBool());
    EXPECT_EQ(model.index(2).data(Qt::DisplayRole).toString(), "<b>x</b>");
    // No user name: no second line.
    EXPECT_FALSE(model.index(3).data(EntryRowRole::Username).isValid());

    // A list without folders never shows one.
    EntryListItemModel plain(*session, false, "entry.navlink");
    plain.setEntryIDs({sessionUuid(50)});
    EXPECT_FALSE(plain.index(0).data(EntryRowRole::FolderPath).isValid());
}

TEST_F(EntryRowViewTest, ExpiryIsReadAtEachPaint) {
    auto tree = listTree(harness.clock.now());
    tree->entries[0].expires = true;
    tree->entries[0].expiryTime = harness.clock.now().advanced(5);
    SessionHarness::installByHand(*session, tree);
    EntryListItemModel model(*session, false, "entry.navlink");
    model.setEntryIDs({sessionUuid(10)});
    EXPECT_TRUE(model.index(0).data(EntryRowRole::Badges).toList().isEmpty());
    harness.clock.advance(5);
    EXPECT_EQ(model.index(0).data(EntryRowRole::Badges).toList().size(), 1);
}

TEST_F(EntryRowViewTest, PaintedRowsWithBadgesAndALongFolder) {
    QListView view;
    view.resize(420, 360);
    EntryListItemModel model(*session, true, "search.entry.navlink");
    model.setEntryIDs({sessionUuid(50), sessionUuid(10), sessionUuid(60), sessionUuid(61), sessionUuid(62)});
    EntryRowDelegate delegate;
    view.setModel(&model);
    view.setItemDelegate(&delegate);
    view.show();
    drainEvents();

    // Every row has one height, with lines for the user name and the folder, however long the
    // path; the title and user name do not wrap.
    const int broker = view.visualRect(model.index(0)).height();
    EXPECT_EQ(view.visualRect(model.index(2)).height(), broker);
    QFontMetrics metrics(view.font());
    EXPECT_LT(broker, 5 * metrics.height());
    EXPECT_GT(broker, 2 * metrics.height());
    view.setCurrentIndex(model.index(1));
    drainEvents();
    screenshot(view, "entry-rows");
}

// Tab into the list makes its first row current without selecting it: the row shows where
// the keyboard is, and a selected row shows by its fill alone.
TEST_F(EntryRowViewTest, TheCurrentRowIsDrawnBeforeItIsSelected) {
    QWidget window;
    auto* before = new QListView(&window);  // somewhere to Tab from
    before->setGeometry(0, 0, 10, 10);
    auto* view = new QListView(&window);
    view->setGeometry(10, 0, 420, 300);
    EntryListItemModel model(*session, false, "entry.navlink");
    model.setEntryIDs({sessionUuid(50), sessionUuid(10)});
    EntryRowDelegate delegate;
    view->setModel(&model);
    view->setItemDelegate(&delegate);
    window.resize(440, 300);
    window.show();
    window.activateWindow();
    before->setFocus();
    QTest::keyClick(before, Qt::Key_Tab);
    drainEvents();
    ASSERT_TRUE(view->hasFocus());
    ASSERT_EQ(view->currentIndex(), model.index(0));
    ASSERT_FALSE(view->selectionModel()->isSelected(model.index(0)));

    const QColor ring = view->palette().color(QPalette::Highlight);
    auto leftEdgeColor = [&](int row) {
        const QRect rect = view->visualRect(model.index(row));
        return view->viewport()->grab().toImage().pixelColor(rect.left() + 1, rect.center().y());
    };
    EXPECT_EQ(leftEdgeColor(0), ring) << "the current row";
    EXPECT_NE(leftEdgeColor(1), ring) << "another row";
    screenshot(window, "entry-rows-keyboard-focus");
}

TEST(ListSymbols, EverySymbolTheRowsDrawHasAPicture) {
    std::vector<std::string_view> symbols{EntryRowContent::folderSymbol, "trash", "folder.fill", "tag", "tag.slash",
                                          "key.slash", "magnifyingglass", "doc.text.magnifyingglass"};
    for (auto kind : {EntryRowBadge::Kind::expired, EntryRowBadge::Kind::passkey, EntryRowBadge::Kind::totp})
        symbols.push_back(EntryRowBadge::of(kind).symbol);
    for (auto symbol : symbols) EXPECT_FALSE(listSymbolIcon(symbol).isNull()) << symbol;
    EXPECT_FALSE(listStandardIcon(99).isNull());
}

}  // namespace
}  // namespace tessaly::testing
