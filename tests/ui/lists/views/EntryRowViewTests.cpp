#include <gtest/gtest.h>

#include <QIdentityProxyModel>
#include <QListView>
#include <QTest>
#include <QWidget>

#include "Tessaly/platform/settings/SettingsStore.hpp"
#include "support/QtTestSupport.hpp"
#include "ui/entry/views/WebsiteIconTestSupport.hpp"
#include "ui/lists/ListsTestSupport.hpp"
#include "Tessaly/ui/lists/views/EntryListItemModel.hpp"
#include "Tessaly/ui/lists/views/EntryListView.hpp"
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

    // A row is as tall as its lines, however long the folder path (cut at its head).
    const int broker = view.visualRect(model.index(0)).height();
    const int work = view.visualRect(model.index(2)).height();
    QFontMetrics metrics(view.font());
    EXPECT_LT(broker, 5 * metrics.height());
    EXPECT_GT(broker, 2 * metrics.height());
    EXPECT_LT(work, broker) << "no user name: one line fewer";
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

// The title and the user name have no line limit: the row grows to the wrapped text, and the
// height measured is the one painted into (the last line's ink sits inside the row).
TEST_F(EntryRowViewTest, LongTitlesAndUserNamesWrapAndTheRowGrows) {
    auto tree = listTree(harness.clock.now());
    std::string longTitle;
    for (int word = 0; word < 40; ++word) longTitle += "Word" + std::to_string(word) + " ";
    tree->entries[0].title = longTitle + "END";
    tree->entries[0].username = std::string(300, 'u');  // no break opportunity at all
    SessionHarness::installByHand(*session, tree);
    QListView view;
    view.resize(360, 700);
    EntryListItemModel model(*session, false, "entry.navlink");
    model.setEntryIDs({sessionUuid(10), sessionUuid(60)});
    EntryRowDelegate delegate;
    view.setModel(&model);
    view.setItemDelegate(&delegate);
    // No keyboard ring around the current row: only the text is looked for below.
    view.setFocusPolicy(Qt::NoFocus);
    view.show();
    drainEvents();

    const QRect bank = view.visualRect(model.index(0));
    const QRect work = view.visualRect(model.index(1));
    QFontMetrics metrics(view.font());
    EXPECT_GT(bank.height(), 6 * metrics.height()) << "every word of the title and the whole user name are shown";
    EXPECT_EQ(work.top(), bank.bottom() + 1);
    EXPECT_LT(work.height(), 3 * metrics.height());

    // Ink in the row's last text lines, none below them: the painted text is the measured one.
    const QImage shot = view.viewport()->grab().toImage();
    const QColor background = shot.pixelColor(bank.right() - 2, bank.bottom() - 1);
    auto inkBetween = [&](int top, int bottom) {
        for (int y = top; y < bottom; ++y)
            for (int x = bank.left() + 44; x < bank.right() - 8; ++x)
                if (shot.pixelColor(x, y) != background) return true;
        return false;
    };
    EXPECT_TRUE(inkBetween(bank.bottom() - 6 - 2 * metrics.height(), bank.bottom() - 6));
    EXPECT_FALSE(inkBetween(bank.bottom() - 4, bank.bottom()));
    screenshot(view, "entry-rows-wrapped");
}

// Rows are measured without shaping where a sum of character widths proves the text fits:
// that proof never holds for a text that, shaped, is wider than the line (kerning, ligatures).
TEST_F(EntryRowViewTest, AOneLineProofNeverHoldsForATextWiderThanTheLine) {
    QListView view;
    std::vector<QString> texts;
    for (char16_t first = u' '; first <= u'~'; ++first) {
        QString pair;
        for (char16_t second = u' '; second <= u'~'; ++second) pair += QString(QChar(first)) + QChar(second);
        texts.push_back(pair);
    }
    texts.push_back("Account 12345");
    texts.push_back("user12345@example.com");
    texts.push_back("AVAVAVAV To To Ty Ty WAWAWA ffi ffl fj");
    QFont bold = view.font();
    bold.setBold(true);
    QFont large = view.font();
    large.setPointSizeF(large.pointSizeF() * 2.5);
    for (const QFont& font : {view.font(), listCaptionFont(view.font()), bold, large}) {
        const EntryRowDelegate::FontLines lines(font);
        const QFontMetrics metrics(font);
        for (const QString& text : texts) {
            const int width = metrics.horizontalAdvance(text);
            EXPECT_FALSE(lines.fitsOneLine(text, width - 1)) << text.toStdString();
            EXPECT_FALSE(lines.surelyFits(text.toStdString(), width - 1)) << text.toStdString();
            EXPECT_TRUE(lines.fitsOneLine(text, width)) << text.toStdString();
        }
    }
}

// The same model without the lines role: every row measured from its parts.
class WithoutLines final : public QIdentityProxyModel {
public:
    QVariant data(const QModelIndex& index, int role) const override {
        return role == EntryRowRole::Lines ? QVariant() : QIdentityProxyModel::data(index, role);
    }
};

// Rows measured from the lines the model reads off the entry are exactly as tall as rows
// measured from their parts: badges, folders, an untitled row, a user name made of a
// reference, texts that wrap in a narrow list and texts that are not ASCII.
TEST_F(EntryRowViewTest, RowsMeasuredFromTheEntrysLinesAreAsTallAsRowsMadeInFull) {
    auto tree = listTree(harness.clock.now());
    std::string bankID = sessionUuid(10).string();
    std::erase(bankID, '-');
    tree->groups[1]->entries[2].username = "{REF:U@I:" + bankID + "}";  // "<b>x</b>": Bank's user name
    tree->groups[1]->entries[0].title = "A title of several words that wraps in a narrow list";
    tree->groups[2]->entries[0].title = "Zürich Zweigstelle";
    SessionHarness::installByHand(*session, tree);
    const std::vector<Uuid> ids{sessionUuid(50), sessionUuid(10), sessionUuid(60), sessionUuid(61),
                                sessionUuid(62), sessionUuid(30)};
    for (const bool folders : {false, true}) {
        for (const int width : {420, 220}) {
            EntryListItemModel model(*session, folders, "search.entry.navlink");
            model.setEntryIDs(ids);
            WithoutLines full;
            full.setSourceModel(&model);
            ASSERT_EQ(full.index(4, 0).data(EntryRowRole::Username).toString(), "ann@example.com");
            QListView quick, made;
            EntryRowDelegate quickRows, madeRows;
            quick.setModel(&model);
            quick.setItemDelegate(&quickRows);
            made.setModel(&full);
            made.setItemDelegate(&madeRows);
            for (QListView* view : {&quick, &made}) {
                view->resize(width, 700);
                view->show();
            }
            drainEvents();
            for (int row = 0; row < static_cast<int>(ids.size()); ++row)
                EXPECT_EQ(quick.visualRect(model.index(row)), made.visualRect(full.index(row, 0)))
                    << "row " << row << ", width " << width << (folders ? ", folders" : "");
        }
    }
}

// A list out of sight reads its source again when it shows, with what changed meanwhile; a
// list never shown yet reads it at once.
TEST_F(EntryRowViewTest, AListOutOfSightCatchesUpWhenItShows) {
    std::vector<Uuid> ids{sessionUuid(10), sessionUuid(50)};
    int reads = 0;
    EntriesListOptions options;
    options.entries = [&] {
        ++reads;
        return ids;
    };
    options.rowIdentifier = "entry.navlink";
    QWidget window;
    auto* list = new EntryListView(*session, options, {}, &window);
    ASSERT_EQ(list->rows()->entryIDs(), ids) << "read before it is ever shown";
    window.resize(420, 400);
    window.show();
    drainEvents();

    list->hide();
    ids = {sessionUuid(60)};
    const int before = reads;
    session->setSearchText("w");
    drainEvents();
    EXPECT_EQ(reads, before) << "nothing read while out of sight";
    list->show();
    drainEvents();
    EXPECT_EQ(list->rows()->entryIDs(), ids);
    EXPECT_TRUE(list->visualRect(list->rows()->index(0)).isValid());

    // Hidden with its window, alike.
    window.hide();
    ids = {sessionUuid(50), sessionUuid(60)};
    session->setSearchText("wo");
    drainEvents();
    window.show();
    drainEvents();
    EXPECT_EQ(list->rows()->entryIDs(), ids);
}

// Counts the reads of one key; the settings file would be read at each.
class CountingSettings final : public SettingsStore {
public:
    CountingSettings(std::shared_ptr<SettingsStore> inner, std::string key) : inner_(std::move(inner)), key_(std::move(key)) {}
    std::optional<SettingsValue> object(std::string_view key) const override {
        if (key == key_) ++reads;
        return inner_->object(key);
    }
    void set(std::string_view key, SettingsValue value) override { inner_->set(key, std::move(value)); }
    void remove(std::string_view key) override { inner_->remove(key); }
    SettingsValue::Dictionary dictionaryRepresentation() const override { return inner_->dictionaryRepresentation(); }
    mutable int reads = 0;

private:
    std::shared_ptr<SettingsStore> inner_;
    std::string key_;
};

// A list's rows show the custom icon, else the website's from the disk cache (read off the
// main thread, once per host however many rows and paints), else the standard icon; with the
// setting off nothing is looked up. A lookup with the icon service out of reach stands in for
// the network.
TEST_F(EntryRowViewTest, RowsPaintWebsiteIconsFromTheCache) {
    CachedWebsiteIcons cache(harness);
    cache.add("shop.example.com", CachedWebsiteIcons::png(QColor(0, 160, 0)));

    // Bank, Broker and Work on the shop's site; Broker has a red custom icon; Old's host is private.
    auto tree = listTree(harness.clock.now());
    tree->entries[0].url = "https://shop.example.com/login";
    KPEntry& broker = tree->groups[0]->groups[0]->groups[0]->entries[0];
    broker.url = "shop.example.com";
    const Uuid red = sessionUuid(900);
    broker.customIconUUID = red;
    tree->groups[1]->entries[0].url = "HTTPS://Shop.Example.COM/cart";
    tree->groups[2]->entries[0].url = "https://nas.local";
    SessionHarness::installByHand(*session, tree);
    KPMeta meta;
    meta.recycleBinUUID = sessionUuid(3);
    meta.customIcons[red] = CachedWebsiteIcons::png(QColor(200, 0, 0));
    session->setUnlockedMeta(meta);

    EntriesListOptions options;
    const std::vector<Uuid> ids{sessionUuid(10), sessionUuid(50), sessionUuid(60), sessionUuid(30)};
    options.entries = [&ids] { return ids; };
    options.rowIdentifier = "entry.navlink";
    EntryListView list(*session, options);
    list.resize(420, 400);
    list.show();
    drainEvents();
    auto iconPixel = [&](int row) {
        const QImage shot = list.viewport()->grab().toImage();
        const QRect rect = list.visualRect(list.rows()->index(row));
        return shot.pixelColor(rect.left() + 8 + EntryRowDelegate::iconColumn / 2, rect.center().y());
    };
    for (int paint = 0; paint < 3; ++paint) iconPixel(0);
    EXPECT_EQ(harness.workers.pendingCount(), 1u) << "one lookup for the three rows of one host, nothing read here";
    EXPECT_NE(iconPixel(0), QColor(0, 160, 0)) << "the standard icon while the lookup runs";
    harness.runAll();
    drainEvents();
    EXPECT_EQ(iconPixel(0), QColor(0, 160, 0));
    EXPECT_EQ(iconPixel(1), QColor(200, 0, 0)) << "the custom icon comes first";
    EXPECT_EQ(iconPixel(2), QColor(0, 160, 0));
    const QColor old = iconPixel(3);
    EXPECT_NE(old, QColor(0, 160, 0));
    EXPECT_EQ(harness.workers.pendingCount(), 0u);
    screenshot(list, "entry-rows-website-icons");

    // The setting is read once for a paint of the whole list, not for every row.
    auto counting = std::make_shared<CountingSettings>(harness.defaults, std::string(SettingsService::Keys::showWebsiteIcons));
    UserDefaults::setSharedForTesting(counting);
    list.viewport()->grab();
    EXPECT_EQ(counting->reads, 1);
    UserDefaults::setSharedForTesting(harness.defaults);

    // Off: the standard icons, nothing looked up for a host not seen yet.
    harness.defaults->set(SettingsService::Keys::showWebsiteIcons, false);
    list.viewport()->update();
    drainEvents();
    EXPECT_NE(iconPixel(0), QColor(0, 160, 0));
    EXPECT_EQ(iconPixel(1), QColor(200, 0, 0));

    // A lock drops the icons; an answer still on its way after it is not kept.
    harness.defaults->set(SettingsService::Keys::showWebsiteIcons, true);
    session->setState(DatabaseViewModel::State::locked());
    drainEvents();
    session->setState(DatabaseViewModel::State::unlocked());
    drainEvents();
    EXPECT_NE(iconPixel(0), QColor(0, 160, 0));
    EXPECT_EQ(harness.workers.pendingCount(), 1u) << "asked again after the lock";
    session->setState(DatabaseViewModel::State::locked());
    drainEvents();
    harness.runAll();
    session->setState(DatabaseViewModel::State::unlocked());
    drainEvents();
    EXPECT_NE(iconPixel(0), QColor(0, 160, 0));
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
