/*
 * Checks what the views are built on: the main-thread queue, the binding from view models to
 * widgets, alerts and sheets, icons, row highlights and the clipboard that clears itself. Tasks
 * and refreshes run from the event loop, so tests act, drain the events and then compare, in
 * places after checking that nothing ran too early. Painting is judged by the pixels of grabbed or
 * offscreen images, and icon names are collected from the program's sources by regular
 * expressions. Palette, icon theme, style and clipboard set-up belong to the whole process, so a
 * test that changes one puts it back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCompleter>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScreen>
#include <QVBoxLayout>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QClipboard>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/foundation/Icons.hpp"
#include "Tessaly/ui/foundation/QtMainQueue.hpp"
#include "Tessaly/ui/foundation/QtPasteboard.hpp"
#include "Tessaly/ui/foundation/RowHover.hpp"
#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/ui/settings/WhatsNew.hpp"
#include "Tessaly/ui/lists/views/EntryRowDelegate.hpp"
#include "Tessaly/ui/lists/views/TagListView.hpp"
#include "Tessaly/model/Clipboard.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "Tessaly/ui/common/Alert.hpp"
#include "Tessaly/model/KPEntry.hpp"
#include "support/QtTestSupport.hpp"

namespace tessaly {
namespace {

// Runs the event loop until the condition holds; waits for events, never for time.
template <class Condition>
void processUntil(Condition condition) {
    while (!condition()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

using testing::drainEvents;
using testing::greyWithPointerAt;
using testing::expectLaidOut;
using testing::screenshot;

TEST(QtMainQueue, RunsTasksPostedFromAnyThreadOnTheMainThreadInOrder) {
    // Made on the test's own thread, the one that runs the event loop and that the queue must
    // report as its own.
    QtMainQueue queue;
    EXPECT_TRUE(queue.isCurrentThread());
    // Written by the tasks and read by the waiting loop, both on the main thread, so it needs no
    // lock.
    std::vector<int> order;
    // Starts as true, the wrong answer, so the test fails if the worker never reports.
    bool workerSawMain = true;
    // The tasks run while the worker is still there, as a program's workers stay: nothing
    // but the queue itself orders what the worker wrote before what the task reads.
    std::thread worker([&] {
        workerSawMain = queue.isCurrentThread();
        for (int i = 0; i < 3; ++i) {
            // A hundred copies of i, written on the worker and read on the main thread: for i = 2
            // the task must find 2 at the back. A queue that did not order the two threads could
            // show it something else.
            auto payload = std::make_shared<std::vector<int>>(100, i);
            // i and the payload are captured by value because the loop moves on before the task
            // runs. The captured references hold because the test waits for all three tasks before
            // leaving.
            queue.post([&order, &queue, i, payload] {
                EXPECT_TRUE(queue.isCurrentThread());
                EXPECT_EQ(payload->back(), i);
                order.push_back(i);
            });
        }
    });
    // The wait sleeps until an event arrives, so each post must wake the event loop; a queue that
    // did not would hang here.
    processUntil([&] { return order.size() == 3; });
    // Joined only after the tasks have run, so the join cannot lend them its ordering, but before
    // workerSawMain is read, which nothing else orders between the threads.
    worker.join();
    EXPECT_FALSE(workerSawMain);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(QtMainQueue, DropsTasksStillQueuedWhenDestroyed) {
    bool ran = false;
    {
        // The queue's life ends before the event loop has turned, so the task is still waiting
        // when its queue goes.
        QtMainQueue queue;
        queue.post([&] { ran = true; });
    }
    // Gives a task that outlived its queue the chance to run; without this the check below would
    // pass whatever the queue did.
    drainEvents();
    EXPECT_FALSE(ran);
}

// A tiny view model: two properties.
struct Model {
    ObservationRegistrar registrar;
    int count = 0;
    std::string name;
    // Observers are told only when the value differs, and under the name given here. That string
    // must match the names passed to watch(), or a binding will miss the change.
    void setCount(int value) { setIfChanged(count, value, registrar, "count"); }
    void setName(std::string value) { setIfChanged(name, std::move(value), registrar, "name"); }
};

TEST(ViewModelBinding, CoalescesOneTurnsChangesIntoOneRefresh) {
    Model model;
    QWidget widget;
    std::vector<int> seen;
    // The binding is given to the widget as its parent and is not deleted here. The model is
    // declared before the widget, so it outlives the binding that watches it.
    auto* binding = new ViewModelBinding(&widget, [&] { seen.push_back(model.count); });
    binding->watch(model.registrar).start();
    // start() refreshes at once, without waiting for the event loop, so a view has its first value
    // straight away.
    EXPECT_EQ(seen, (std::vector<int>{0}));
    model.setCount(1);
    model.setCount(2);
    model.setName("x");
    EXPECT_EQ(seen.size(), 1u) << "nothing runs inside the notification";
    drainEvents();
    // Three changes give one refresh, and it reads the model as it is by then: 2 is seen, and the
    // 1 in between never is.
    EXPECT_EQ(seen, (std::vector<int>{0, 2}));
    model.setCount(2);  // no change, no refresh
    drainEvents();
    // The count includes the first refresh made by start(): one there, one for the three changes
    // and none for setting 2 again.
    EXPECT_EQ(binding->refreshCount(), 2);
}

TEST(ViewModelBinding, FollowsOnlyTheNamedPropertiesAndTheChangeVariantSkipsTheFirstValue) {
    Model model;
    QWidget widget;
    int refreshes = 0;
    // With the first value skipped, start() only subscribes; the callback waits for a real change.
    auto* binding = new ViewModelBinding(&widget, [&] { ++refreshes; }, ViewModelBinding::FirstValue::skip);
    binding->watch(model.registrar, {"name"}).start();
    EXPECT_EQ(refreshes, 0);
    // The count is not among the names watched, so this notification must not even queue a
    // refresh.
    model.setCount(5);
    drainEvents();
    EXPECT_EQ(refreshes, 0);
    model.setName("a");
    drainEvents();
    EXPECT_EQ(refreshes, 1);
}

TEST(ViewModelBinding, AWidgetDestroyedDuringANotificationIsNeitherToldNorRefreshed) {
    Model model;
    auto parent = std::make_unique<QWidget>();
    // A QPointer turns null when its widget is deleted, which lets the test see the deletion
    // without touching freed memory.
    QPointer<QWidget> child = new QWidget;
    int childRefreshes = 0;
    // The parent's observer runs first and destroys the child view, as a route change does.
    ObservationRegistrar::Subscription parentObserver = model.registrar.observe([&](std::string_view) {
        // Runs in the middle of the notification and takes the child's binding with it, while the
        // registrar is still going through its observers.
        delete child.data();
    });
    (new ViewModelBinding(child, [&] { ++childRefreshes; }, ViewModelBinding::FirstValue::skip))
        ->watch(model.registrar)
        .start();
    // One call covers both dangers: the registrar must not tell the observer that has just gone,
    // and no refresh may be left queued for it.
    model.setCount(1);
    EXPECT_TRUE(child.isNull());
    drainEvents();
    EXPECT_EQ(childRefreshes, 0);

    // Destroyed after the notification queued its refresh: the refresh is dropped.
    QPointer<QWidget> other = new QWidget;
    int otherRefreshes = 0;
    // Leaves the second half with the new binding as the observer that matters: this time the
    // widget goes after the notification, not during it.
    parentObserver.cancel();
    (new ViewModelBinding(other, [&] { ++otherRefreshes; }, ViewModelBinding::FirstValue::skip))
        ->watch(model.registrar)
        .start();
    model.setCount(2);
    // Deleted between the queuing of the refresh and the turn of the event loop that would run it.
    delete other.data();
    drainEvents();
    EXPECT_EQ(otherRefreshes, 0);
}

TEST(Alerts, AreWindowModalOpenedWithoutANestedLoopAndShowPlainText) {
    QWidget window;
    window.resize(400, 300);
    window.show();
    bool confirmed = false;
    // Returns at once: open(), not exec().
    QPointer<QMessageBox> box = openAlert(&window, "test.alert", "<b>Title</b>", "Line <i>one</i>",
                                          {{"OK", QMessageBox::AcceptRole, [&] { confirmed = true; }}});
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    // Titles can carry names typed by the user, so markup must show as it was written and not be
    // interpreted.
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->objectName(), "test.alert");
    EXPECT_EQ(box->informativeText(), "Line <i>one</i>");
    auto buttons = box->buttons();
    ASSERT_EQ(buttons.size(), 1);
    // The action runs from a real click. Draining afterwards gives the closed box the turn it
    // needs to delete itself.
    QTest::mouseClick(buttons.front(), Qt::LeftButton);
    drainEvents();
    EXPECT_TRUE(confirmed);
    EXPECT_TRUE(box.isNull()) << "the alert deletes itself when closed";
}

TEST(Alerts, AModelAlertDefaultsOnlyToWhatItChoseAndRunsTheChosenActionThenItsClose) {
    QWidget window;
    window.resize(400, 300);
    window.show();
    std::vector<std::string> ran;
    // Neither button is marked as the default by its flag, so the box must pick one itself. The
    // last member is the alert's own close action, apart from the buttons' actions.
    ui::Alert alert{"test.model-alert",
                    "Delete <b>Bank</b>?",
                    "It moves to the <i>recycle bin</i>.",
                    {{"Delete", ui::AlertButton::Role::destructive, false, [&] { ran.push_back("delete"); }},
                     {"Cancel", ui::AlertButton::Role::cancel, false, [&] { ran.push_back("cancel"); }}},
                    [&] { ran.push_back("closed"); }};
    QPointer<QMessageBox> box = presentAlert(&window, alert);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->objectName(), "test.model-alert");
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->text(), "Delete <b>Bank</b>?");
    EXPECT_EQ(box->informativeText(), "It moves to the <i>recycle bin</i>.");
    ASSERT_NE(box->defaultButton(), nullptr);
    EXPECT_EQ(box->defaultButton()->text(), "Cancel") << "Return must not confirm a destructive button";
    // Return goes to the default button, so this shows which action the keyboard would really run.
    QTest::keyClick(box, Qt::Key_Return);
    drainEvents();
    EXPECT_TRUE(box.isNull());
    // The order counts: first the chosen button's action, then the alert's close action, each
    // once.
    EXPECT_EQ(ran, (std::vector<std::string>{"cancel", "closed"}));

    ran.clear();
    // The flag decides, not the position or the role: Save stands second and is marked as the
    // default.
    alert.buttons = {{"Cancel", ui::AlertButton::Role::cancel, false, [&] { ran.push_back("cancel"); }},
                     {"Save", ui::AlertButton::Role::normal, true, [&] { ran.push_back("save"); }}};
    box = presentAlert(&window, alert);
    EXPECT_EQ(box->defaultButton()->text(), "Save");
    // Save is the default here, yet Escape must take the button with the cancel role, and the
    // close action still follows it.
    QTest::keyClick(box, Qt::Key_Escape);
    drainEvents();
    EXPECT_EQ(ran, (std::vector<std::string>{"cancel", "closed"})) << "Escape is the cancel button";
}

TEST(Alerts, AreWideEnoughForTheirTitleAndShowTheIconOfTheirKind) {
    QWidget window;
    window.resize(400, 300);
    window.show();
    ui::Alert alert{"test.short-alert", "Delete Entry?", "", {{"OK", ui::AlertButton::Role::normal, true, {}}}, {}};
    QPointer<QMessageBox> box = presentAlert(&window, alert);
    drainEvents();
    // The window manager's own title font is not known to Qt, so Qt's font for sub-window title
    // bars, made bold, is measured in its place.
    QFont titleFont = QApplication::font("QMdiSubWindowTitleBar");
    titleFont.setBold(true);
    // The window manager's close, maximise and minimise buttons stand beside the title.
    EXPECT_GE(box->width(), QFontMetrics(titleFont).horizontalAdvance("Delete Entry?") + 150)
        << "a narrow box has its title cut short in the title bar";
    EXPECT_EQ(box->icon(), QMessageBox::Warning) << "an alert warns unless it says otherwise";
    box->close();
    drainEvents();

    // The same alert is shown again with only its kind changed, so the different icon comes from
    // the kind alone.
    alert.kind = ui::Alert::Kind::information;
    box = presentAlert(&window, alert);
    EXPECT_EQ(box->icon(), QMessageBox::Information);
    box->close();
    // The alert is still of the information kind; an icon passed by the caller takes precedence
    // over it.
    box = presentAlert(&window, alert, QMessageBox::Question);
    EXPECT_EQ(box->icon(), QMessageBox::Question) << "the caller's choice stands";
    box->close();
    drainEvents();
}

TEST(Sheets, OpenAtTheirContentsSizeWithinTheirOwnMaximumAndTheScreen) {
    QWidget window;
    window.resize(400, 300);
    window.show();
    // A sheet of rows in a scroll area over the buttons it closes with.
    auto rowsSheet = [&](int rows, QSize minimum, int maximumHeight) {
        auto* sheet = new QDialog(&window);
        sheet->setMinimumSize(minimum);
        // A maximum height of 0 stands for none: the sheet then keeps Qt's default and only the
        // screen limits it.
        if (maximumHeight) sheet->setMaximumHeight(maximumHeight);
        auto* column = new QVBoxLayout(sheet);
        auto* area = new QScrollArea(sheet);
        area->setWidgetResizable(true);
        auto* page = new QWidget;
        auto* lines = new QVBoxLayout(page);
        for (int row = 0; row < rows; ++row) lines->addWidget(new QLabel(QStringLiteral("Row %1").arg(row), page));
        area->setWidget(page);
        column->addWidget(area);
        column->addWidget(new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, sheet));
        // The page is returned beside the sheet because its size hint tells how tall the rows want
        // to be, whatever part of them the scroll area shows.
        return std::pair{sheet, page};
    };
    auto buttonsInSight = [](QDialog& sheet) {
        auto* buttons = sheet.findChild<QDialogButtonBox*>();
        // Maps the button row into the sheet's coordinates; it must lie inside completely, so a
        // row pushed past the lower edge fails.
        return sheet.rect().contains(QRect(buttons->mapTo(&sheet, QPoint()), buttons->size()));
    };
    // Taken from the code under test, so the expected height follows the screen the test runs on.
    const QSize room = windowRoom(&window);

    // Content taller than the sheet's minimum and within its maximum: every row shows.
    auto [grows, page] = rowsSheet(8, {300, 120}, 560);
    openSheet(grows);
    drainEvents();
    EXPECT_GE(grows->height(), page->sizeHint().height()) << "every row shows without scrolling";
    EXPECT_EQ(grows->width(), 300) << "its own width where the content needs less";
    expectLaidOut(*grows);
    grows->close();

    // A fixed height (the entry editor's 560) holds against taller content, which scrolls,
    // and one without a maximum stops at the room the screen has: the buttons stay in sight.
    struct Case {
        const char* name;
        int maximumHeight;
        int expected;
    };
    // For "fixed" the minimum and the maximum are both 560, so the sheet has no choice; for
    // "unbounded" the minimum is 200 and the room on the screen is the limit.
    for (const auto& c : {Case{"fixed", 560, 560}, Case{"unbounded", 0, room.height()}}) {
        SCOPED_TRACE(c.name);
        auto [sheet, tall] = rowsSheet(200, {300, c.maximumHeight ? c.maximumHeight : 200}, c.maximumHeight);
        openSheet(sheet);
        drainEvents();
        // Makes sure that the 200 rows really are taller than the sheet; otherwise the height
        // check would not show that it was limited.
        EXPECT_LT(sheet->height(), tall->sizeHint().height());
        EXPECT_EQ(sheet->height(), c.expected);
        EXPECT_TRUE(buttonsInSight(*sheet));
        expectLaidOut(*sheet);
        sheet->close();
    }
    drainEvents();
}

TEST(SymbolIcons, EveryStandardIconAndTheNamedSymbolsDrawInThePaletteColour) {
    EXPECT_TRUE(symbolIcon("no.such.symbol").isNull());
    EXPECT_FALSE(hasSymbolIcon("no.such.symbol"));
    // Opaque pixels of a drawn icon, and whether one of them has the given colour.
    auto inspect = [](const QIcon& icon, QIcon::Mode mode, QColor colour) {
        // Converted to one known format, so the pixel reads below do not depend on how the icon
        // was rendered.
        QImage image = icon.pixmap(QSize(22, 22), mode).toImage().convertToFormat(QImage::Format_ARGB32);
        int opaque = 0;
        bool coloured = false;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                QColor pixel = image.pixelColor(x, y);
                // Two thresholds: more than 100 counts a pixel as drawn, softened edges included,
                // while only full opacity is compared by colour, since translucent pixels need not
                // keep the exact value.
                if (pixel.alpha() > 100) ++opaque;
                if (pixel.alpha() == 255) coloured = coloured || pixel.rgb() == colour.rgb();
            }
        return std::pair{opaque, coloured};
    };
    QWidget sheet;
    // Twelve columns and six rows of 28-pixel cells give 72 places, enough for the 69 icons.
    sheet.resize(12 * 28, 6 * 28);
    QImage contact(sheet.size(), QImage::Format_ARGB32);
    contact.fill(Qt::white);
    QPainter painter(&contact);
    const QColor text = QApplication::palette().color(QPalette::Active, QPalette::WindowText);
    for (std::int64_t id = 0; id <= 68; ++id) {
        QIcon icon = standardEntryIcon(id);
        ASSERT_FALSE(icon.isNull()) << id;
        auto [opaque, coloured] = inspect(icon, QIcon::Normal, text);
        EXPECT_GT(opaque, 8) << "standard icon " << id << " draws nothing";
        // Icon 43 goes to column 43 % 12 = 7 and row 43 / 12 = 3, so it is drawn at x = 7 * 28 + 3
        // = 199 and y = 3 * 28 + 3 = 87. The 3 centres 22 pixels in a cell of 28.
        icon.paint(&painter, QRect(int(id % 12) * 28 + 3, int(id / 12) * 28 + 3, 22, 22));
    }
    // Ended before saving, so that the painter has finished with the image when it is written.
    painter.end();
    std::filesystem::create_directories(CALVENTO_SCREENSHOTS_DIR);
    contact.save(QString::fromUtf8(CALVENTO_SCREENSHOTS_DIR) + "/standard-entry-icons.png");

    for (const char* name : {"trash", "folder.fill", "server.rack", "externaldrive.connected.to.line.below",
                             "magnifyingglass", "lock.doc", "key.horizontal", "doc.on.clipboard"}) {
        EXPECT_GT(inspect(symbolIcon(name), QIcon::Normal, text).first, 8) << name;
    }
    // The picture follows the palette: a dark appearance gets light symbols.
    QPalette saved = QApplication::palette();
    QPalette dark = saved;
    dark.setColor(QPalette::Active, QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    QApplication::setPalette(dark);
    // Looks for a fully opaque pixel of exactly the new text colour, so an icon still drawn in the
    // old colour fails.
    EXPECT_TRUE(inspect(symbolIcon("lock.fill"), QIcon::Normal, QColor(0xee, 0xee, 0xee)).second);
    QApplication::setPalette(saved);
    // 69 is the first id past the standard set of 0 to 68. A null icon has the cache key 0, so any
    // other key means that a real icon came back.
    EXPECT_EQ(standardEntryIcon(69).cacheKey() == 0, false) << "out of range falls back to the key";
}

// The colour a row is painted with at a point without text, hovered or not.
using RowPainter = std::function<void(QPainter*, const QStyleOptionViewItem&, const QModelIndex&)>;
// Paints one empty row into an offscreen image, so two calls that differ only in `state` can be
// compared by a single pixel.
QRgb rowPixel(const RowPainter& paint, QStyle::State state) {
    QListWidget list;
    list.addItem("");
    QStyleOptionViewItem option;
    option.initFrom(&list);
    option.rect = QRect(0, 0, 200, 30);
    option.state = QStyle::State_Enabled | state;
    // Text and base are fixed to black and white, so the result does not hang on the palette of
    // the desktop running the test.
    option.palette.setColor(QPalette::Text, Qt::black);
    option.palette.setColor(QPalette::Base, Qt::white);
    option.widget = nullptr;
    QImage image(200, 30, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    paint(&painter, option, list.model()->index(0, 0));
    painter.end();
    // Near the right end of the 200-pixel row and at half its height, away from where a row's text
    // begins.
    return image.pixel(180, 15);
}

// The style's stand-ins do not say what a button does (a green disc for "show password"):
// every freedesktop name a view asks for has a bundled picture.
TEST(ThemeIcons, EveryNameTheViewsAskForHasABundledPicture) {
    // Takes the first quoted literal after the call's opening bracket, passing over unquoted
    // arguments but no line end: themeIcon("view-hidden", ...) yields view-hidden. Names holding
    // digits or capitals are not matched.
    const QRegularExpression call(QStringLiteral(R"re(\b(?:themeIcon|symbol|linkButton)\([^"\n;]*"([a-z-]+)")re"));
    // In these calls the first literal is the symbol and the second the theme name, so the second
    // is captured.
    const QRegularExpression fallbackName(QStringLiteral(R"re(symbolOr\("[^"]*", "([a-z-]+)")re"));
    std::set<std::string> names;
    // Reads the source tree itself, so the test needs the sources at the path set by the build.
    for (const auto& file : std::filesystem::recursive_directory_iterator(std::filesystem::path(CALVENTO_SOURCE_DIR) / "Tessaly")) {
        if (file.path().extension() != ".cpp") continue;
        QFile source(QString::fromStdString(file.path().string()));
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(source.readAll());
        for (const auto& pattern : {call, fallbackName}) {
            for (auto match = pattern.globalMatch(text); match.hasNext();)
                names.insert(match.next().captured(1).toStdString());
        }
    }
    // A pattern that no longer matches, or a wrong path, would leave few names or none and let the
    // loop below pass without checking anything.
    ASSERT_GT(names.size(), 20u) << "the views' icon names were found";
    for (const auto& name : names) EXPECT_FALSE(bundledIcon(name).isNull()) << name;
    // Shows that an unknown name does give a null icon, so the loop above is able to fail.
    EXPECT_TRUE(bundledIcon("no-such-icon").isNull());
    // The list toolbar's generator and the visibility buttons draw the set's wand and eye.
    const auto picture = [](const QIcon& icon) { return icon.pixmap(QSize(22, 22)).toImage(); };
    // Compared by pixels, since two separately made icons can differ in cache key and still show
    // the same picture.
    EXPECT_EQ(picture(themeIcon("roll", QStyle::SP_BrowserReload)), picture(symbolIcon("dice.fill")));
    EXPECT_EQ(picture(themeIcon("view-visible", QStyle::SP_DialogYesButton)), picture(symbolIcon("eye.fill")));
    EXPECT_EQ(picture(themeIcon("view-hidden", QStyle::SP_DialogNoButton)), picture(symbolIcon("eye.slash")));
}

// A symbol without a picture turns a toolbar button into words: every symbol name the
// program names has one. Found in the sources (the symbol calls, the literals beside a
// "symbol" or "systemImage", the empty states' symbols) and in the release notes' table.
TEST(SymbolIcons, EverySymbolNameTheProgramUsesHasAPicture) {
    // Captures the first literal, the symbol; the theme test above takes the second literal of the
    // symbolOr calls.
    const QRegularExpression call(QStringLiteral(R"re(\b(?:symbolIcon|hasSymbolIcon|symbolOr\w*)\("([^"]+)")re"));
    const QRegularExpression symbolLine(QStringLiteral(R"re([sS]ymbol|systemImage)re"));
    const QRegularExpression themeCall(QStringLiteral(R"re(symbolOr|\bsymbol\()re"));
    // Lower-case words joined by dots, such as "folder.fill". "Folder" and "view-visible" do not
    // match, because of the capital and the hyphen.
    const QRegularExpression literal(QStringLiteral(R"re("([a-z][a-z0-9]*(?:\.[a-z0-9]+)*)")re"));
    // The symbol is the second literal here. Its blanks may include line ends, so this pattern has
    // to run over the whole text.
    const QRegularExpression placeholder(QStringLiteral(R"re(ContentUnavailable\{\s*"[^"]*",\s*"([^"]+)")re"));
    const QRegularExpression toolbarItem(QStringLiteral(R"re(\{Kind::\w+, "([a-z][a-z0-9]*(?:\.[a-z0-9]+)*)")re"));
    std::set<std::string> names;
    for (const auto& file : std::filesystem::recursive_directory_iterator(std::filesystem::path(CALVENTO_SOURCE_DIR) / "Tessaly")) {
        const auto extension = file.path().extension();
        if ((extension != ".cpp" && extension != ".hpp") || file.path().filename() == "SymbolIcons.cpp") continue;
        QFile source(QString::fromStdString(file.path().string()));
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(source.readAll());
        // These three patterns are specific enough to run over the whole file, which also finds
        // calls broken over two lines.
        for (const auto& pattern : {call, placeholder, toolbarItem})
            for (auto match = pattern.globalMatch(text); match.hasNext();) names.insert(match.next().captured(1).toStdString());
        // The general literal pattern would take in ordinary strings, so it is applied line by
        // line, and only where the line speaks of a symbol.
        for (const QString& line : text.split('\n')) {
            // The symbol-or-theme calls name a theme icon beside the symbol, and the unlock
            // screen's symbol() takes theme names: the theme test walks those.
            if (!line.contains(symbolLine) || line.contains(themeCall)) continue;
            for (auto match = literal.globalMatch(line); match.hasNext();) names.insert(match.next().captured(1).toStdString());
        }
    }
    // Not every version has notes for both platforms; an empty result is passed over.
    for (auto version : ui::WhatsNewRelease::knownVersions())
        for (auto platform : {ui::WhatsNewPlatform::macOS, ui::WhatsNewPlatform::iOS})
            if (auto release = ui::WhatsNewRelease::catalog(version, platform))
                for (const auto& feature : release->features) names.insert(feature.systemImage);
    // Names known to be in use prove the walk itself: if a pattern stopped matching, the final
    // loop would merely check fewer names and still pass.
    for (const char* expected : {"plus", "dice", "gearshape", "eyeglasses", "icloud", "tag.slash", "heart"})
        EXPECT_TRUE(names.contains(expected)) << "the walk finds " << expected;
    for (const auto& name : names) EXPECT_TRUE(hasSymbolIcon(name)) << name;
}

// Icons are looked up once, but never kept across a change of icon theme or style.
TEST(ThemeIcons, AreMadeOnceAndMadeAgainForAnotherThemeOrStyle) {
    const QIcon first = themeIcon("drive-harddisk", QStyle::SP_DriveHDIcon);
    EXPECT_FALSE(first.isNull());
    // An equal cache key means the same icon was handed out again, not one made a second time.
    EXPECT_EQ(themeIcon("drive-harddisk", QStyle::SP_DriveHDIcon).cacheKey(), first.cacheKey());
    // The fallback picture is part of the key: the same theme name with another fallback must not
    // return the first icon.
    EXPECT_NE(themeIcon("drive-harddisk", QStyle::SP_FileIcon).cacheKey(), first.cacheKey());

    const QString theme = QIcon::themeName();
    // Only the change of name matters here; the test does not need such a theme to be installed.
    QIcon::setThemeName(QStringLiteral("calvento-test-theme"));
    EXPECT_NE(themeIcon("drive-harddisk", QStyle::SP_DriveHDIcon).cacheKey(), first.cacheKey());
    QIcon::setThemeName(theme);

    const QString style = QApplication::style()->name();
    // One of the styles that come with Qt, used here to be different from the current one where
    // the platform has its own.
    QApplication::setStyle(QStringLiteral("Windows"));
    const QIcon underAnotherStyle = themeIcon("drive-harddisk", QStyle::SP_DriveHDIcon);
    QApplication::setStyle(style);
    EXPECT_NE(underAnotherStyle.cacheKey(), first.cacheKey());
    // Back under the first style, the icon made under the other one must not come back. It is not
    // compared with `first`, since it may have been made anew.
    EXPECT_NE(themeIcon("drive-harddisk", QStyle::SP_DriveHDIcon).cacheKey(), underAnotherStyle.cacheKey());
}

TEST(RowHover, OnlyTheRowUnderThePointerIsHighlightedAndASelectedOrdinaryRowKeepsItsLook) {
    auto highlight = [](RowHover kind) -> RowPainter {
        return [kind](QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex&) {
            // Stands in for a list's own selection colour. It is painted first, so the hover
            // layer, where there is one, lies on top of it.
            if (option.state & QStyle::State_Selected) painter->fillRect(option.rect, QColor(0x35, 0x84, 0xe4));
            paintRowHover(painter, option, kind);
        };
    };
    QRgb resting = rowPixel(highlight(RowHover::row), {});
    QRgb hovered = rowPixel(highlight(RowHover::row), QStyle::State_MouseOver);
    EXPECT_EQ(resting, qRgb(255, 255, 255));
    EXPECT_LT(qGray(hovered), qGray(resting));
    // A layer of 6 % black over white leaves about 255 * 0.94 = 240, above the bound of 230; a
    // layer of 10 % would give about 230 and fail.
    EXPECT_GT(qGray(hovered), 230) << "a faint layer, about 6 %";
    // An ordinary row that is selected gets no layer on top, so hovering must not change its pixel
    // at all.
    EXPECT_EQ(rowPixel(highlight(RowHover::row), QStyle::State_MouseOver | QStyle::State_Selected),
              rowPixel(highlight(RowHover::row), QStyle::State_Selected));
    // A selectable row differs: its hover must stay visible while it is selected.
    EXPECT_NE(rowPixel(highlight(RowHover::selectableRow), QStyle::State_MouseOver | QStyle::State_Selected),
              rowPixel(highlight(RowHover::selectableRow), QStyle::State_Selected))
        << "the layer goes over the selection";
}

// The lists' own row painters draw the highlight under the pointer.
TEST(RowHover, ListRowsHighlightUnderThePointer) {
    EntryRowDelegate entries;
    TagRowDelegate tags;
    const std::pair<const char*, QStyledItemDelegate*> delegates[] = {{"entry rows", &entries}, {"tag rows", &tags}};
    for (const auto& [name, delegate] : delegates) {
        RowPainter paint = [delegate](QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) {
            delegate->paint(painter, option, index);
        };
        // rowPixel hands the delegates a plain list item with empty text, so only the row's
        // background is compared between the two states.
        EXPECT_LT(qGray(rowPixel(paint, QStyle::State_MouseOver)), qGray(rowPixel(paint, {}))) << name;
    }
}

// Lists the style draws and rows that are widgets get the same highlight, on the row under
// the pointer only; a header that cannot be chosen stays plain.
TEST(RowHover, StyleDrawnRowsAndWidgetRowsHighlightOnlyUnderThePointer) {
    QWidget window;
    window.resize(300, 240);
    auto* column = new QVBoxLayout(&window);
    auto* list = new QListWidget(&window);
    list->setItemDelegate(new RowHoverDelegate(RowHover::row, list));
    // The delegate paints the highlight; this call goes with it, so that the list follows the
    // pointer and repaints the rows it enters and leaves.
    trackRowHover(list);
    // No row selected or current: each rests plain.
    list->setFocusPolicy(Qt::NoFocus);
    for (const char* text : {"First", "Second"}) list->addItem(text);
    auto* header = new QListWidgetItem("Header", list);
    // Enabled but not selectable: this is what marks the item as a header that cannot be chosen.
    header->setFlags(Qt::ItemIsEnabled);
    column->addWidget(list);
    auto* button = new QPushButton("Group", &window);
    button->setFlat(true);
    installRowHover(button);
    auto* other = new QPushButton("Other", &window);
    other->setFlat(true);
    installRowHover(other);
    column->addWidget(button);
    column->addWidget(other);
    window.show();
    drainEvents();

    QWidget& rows = *list->viewport();
    auto blankOf = [&](int row) {
        // Six pixels in from the right edge and at half height, beyond the short texts, so the
        // pixel there is background.
        const QRect rect = list->visualItemRect(list->item(row));
        return QPoint(rect.right() - 6, rect.center().y());
    };
    // Moves the pointer off the list and the buttons first, so the values taken as resting are not
    // highlighted ones.
    QTest::mouseMove(&window, QPoint(2, 2));
    drainEvents();
    // Taken from row 0 but used for all three rows, which works because unselected rows share one
    // plain background.
    const int resting = qGray(rows.grab().toImage().pixel(blankOf(0)));
    EXPECT_LT(greyWithPointerAt(rows, blankOf(0), blankOf(0)), resting) << "the row under the pointer";
    // The pointer goes to row 1 while row 0 is read, so the highlight must leave the old row as
    // the pointer moves on.
    EXPECT_EQ(greyWithPointerAt(rows, blankOf(1), blankOf(0)), resting) << "the row the pointer left";
    // The pointer has not moved since the check before: it is still on row 1, which must now be
    // the darker one.
    EXPECT_LT(qGray(rows.grab().toImage().pixel(blankOf(1))), resting);
    EXPECT_EQ(greyWithPointerAt(rows, blankOf(2), blankOf(2)), resting) << "a header stays plain";
    screenshot(window, "row-hover-list");

    const QPoint spot(button->width() - 6, button->height() / 2);
    const int buttonResting = qGray(button->grab().toImage().pixel(spot));
    EXPECT_LT(greyWithPointerAt(*button, spot, spot), buttonResting) << "the row button under the pointer";
    screenshot(window, "row-hover-button");
    // Moving to the neighbouring button makes the pointer leave the first, which must drop its
    // highlight without a click or a change of focus.
    QTest::mouseMove(other, QPoint(4, 4));
    drainEvents();
    EXPECT_EQ(qGray(button->grab().toImage().pixel(spot)), buttonResting) << "left, it rests again";
}

// Uses the real system clipboard but a manual clock and scheduler, so the ten-second deadline
// passes only when a test advances it.
class QtClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The system clipboard outlives each test, so what an earlier one left there is removed
        // before the countdown is set up.
        QGuiApplication::clipboard()->clear();
        Clipboard::configure({pasteboard, scheduler, clock, [] { return SettingsService::ClipboardTimeout::tenSeconds; }});
    }
    // The clipboard service is shared by the whole process; without the reset it would keep this
    // test's pasteboard, scheduler and clock.
    void TearDown() override { Clipboard::reset(); }

    std::shared_ptr<QtPasteboard> pasteboard = std::make_shared<QtPasteboard>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Built on the clock, so it must stay declared after it: members are initialised in order of
    // declaration.
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>(*clock);
};

TEST_F(QtClipboardTest, TheOwnCopyIsClearedAtTheDeadlineAndCarriesBothConcealedMarkers) {
    Clipboard::copy("s3cret");
    // On X11 Qt reports the own copy again later; it must not count as another program's.
    Q_EMIT QGuiApplication::clipboard()->dataChanged();
    drainEvents();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "s3cret");
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    // Two markers for clipboard managers, which ask them not to keep the text; each is read by
    // different programs, so both must be there.
    EXPECT_TRUE(data->hasFormat("org.nspasteboard.ConcealedType"));
    EXPECT_EQ(data->data("x-kde-passwordManagerHint"), "secret");
    // The copy's change count is remembered, and equality means that the clipboard still holds the
    // own copy. A repeated notice that raised the count would make it look like someone else's.
    EXPECT_EQ(pasteboard->changeCount(), *Clipboard::expectedChangeCount());

    scheduler->advance(9.5);
    drainEvents();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "s3cret");
    ASSERT_TRUE(ClipboardCountdown::shared().interval());
    // 9.5 + 0.5 = 10 seconds, exactly the timeout: the text is still there half a second before
    // the deadline and gone at it.
    scheduler->advance(0.5);
    EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
    EXPECT_FALSE(ClipboardCountdown::shared().interval());
}

TEST_F(QtClipboardTest, AnotherProgramsCopyCountsAsAChangeAndIsLeftAlone) {
    Clipboard::copy("s3cret");
    drainEvents();
    // Taken after the own copy has settled, so the rise measured below comes from the other text
    // alone.
    auto before = pasteboard->changeCount();
    // Another program copying, as Qt reports it.
    QGuiApplication::clipboard()->setText("theirs");
    drainEvents();
    EXPECT_GT(pasteboard->changeCount(), before);
    scheduler->advance(1.0);
    EXPECT_FALSE(ClipboardCountdown::shared().interval()) << "the countdown ends at the next look";
    // 21 seconds in all, well past the ten: the clearing at the deadline must not touch a text
    // that is no longer the own copy.
    scheduler->advance(20.0);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "theirs");
}

TEST_F(QtClipboardTest, LockingClearsAPendingCopyAtOnce) {
    Clipboard::copy("s3cret");
    drainEvents();
    // Cancelling the timer does not leave the copy behind: the call clears the text at once, with
    // no time advanced, and nothing is pending afterwards.
    Clipboard::cancelPendingClear();
    EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
    EXPECT_FALSE(Clipboard::hasPendingClear());
}

}  // namespace
}  // namespace tessaly
