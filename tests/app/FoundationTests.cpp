/*
 * Exercises the layer between the view models and Qt: the main queue, the binding that turns
 * change notifications into refreshes, alerts, row painting, input suggestions and the clipboard
 * with its timed clearing. Much of this work is deferred to the event loop, so the tests act,
 * check that nothing has happened too early, and then call drainEvents or processUntil before they
 * look at the result. Clipboard time comes from a manual clock that moves only when a test
 * advances it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCompleter>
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

#include "Tessaly/app/foundation/Dialogs.hpp"
#include "Tessaly/app/foundation/QtMainQueue.hpp"
#include "Tessaly/app/foundation/QtPasteboard.hpp"
#include "Tessaly/app/foundation/RowHover.hpp"
#include "Tessaly/app/foundation/ViewModelBinding.hpp"
#include "Tessaly/model/Clipboard.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "app/QtTestSupport.hpp"

namespace tessaly {
namespace {

// Runs the event loop until the condition holds; waits for events, never for time.
template <class Condition>
void processUntil(Condition condition) {
    while (!condition()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

using testing::drainEvents;

TEST(QtMainQueue, RunsTasksPostedFromAnyThreadOnTheMainThreadInOrder) {
    QtMainQueue queue;
    EXPECT_TRUE(queue.isCurrentThread());
    std::vector<int> order;
    // Starts as true so that the false expected later can only come from the worker.
    bool workerSawMain = true;
    std::thread worker([&] {
        workerSawMain = queue.isCurrentThread();
        for (int i = 0; i < 3; ++i) {
            queue.post([&order, &queue, i] {
                EXPECT_TRUE(queue.isCurrentThread());
                // The vector needs no lock, because the tasks that fill it run on the main thread
                // alone.
                order.push_back(i);
            });
        }
    });
    // The worker is joined before any event is processed, so all three tasks are waiting when the
    // main thread begins to run them.
    worker.join();
    EXPECT_FALSE(workerSawMain);
    processUntil([&] { return order.size() == 3; });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(QtMainQueue, DropsTasksStillQueuedWhenDestroyed) {
    bool ran = false;
    {
        QtMainQueue queue;
        queue.post([&] { ran = true; });
    }
    // A task that had survived its queue would run here and write to ran.
    drainEvents();
    EXPECT_FALSE(ran);
}

// A tiny view model: two properties.
struct Model {
    ObservationRegistrar registrar;
    int count = 0;
    std::string name;
    // The name given here is what a binding's list of watched properties is matched against, so
    // the two spellings must agree.
    void setCount(int value) { setIfChanged(count, value, registrar, "count"); }
    void setName(std::string value) { setIfChanged(name, std::move(value), registrar, "name"); }
};

TEST(ViewModelBinding, CoalescesOneTurnsChangesIntoOneRefresh) {
    Model model;
    QWidget widget;
    std::vector<int> seen;
    // No delete follows, as the binding's life is tied to the widget it is given.
    auto* binding = new ViewModelBinding(&widget, [&] { seen.push_back(model.count); });
    binding->watch(model.registrar).start();
    // The first refresh runs inside start, before any change, and so sees 0.
    EXPECT_EQ(seen, (std::vector<int>{0}));
    model.setCount(1);
    model.setCount(2);
    model.setName("x");
    EXPECT_EQ(seen.size(), 1u) << "nothing runs inside the notification";
    drainEvents();
    // Three changes give one refresh, which reads the model when it runs: it sees 2, and the 1 in
    // between is never shown.
    EXPECT_EQ(seen, (std::vector<int>{0, 2}));
    model.setCount(2);  // no change, no refresh
    drainEvents();
    // One refresh came from start and one from the three changes; setting 2 again added none.
    EXPECT_EQ(binding->refreshCount(), 2);
}

TEST(ViewModelBinding, FollowsOnlyTheNamedPropertiesAndTheChangeVariantSkipsTheFirstValue) {
    Model model;
    QWidget widget;
    int refreshes = 0;
    auto* binding = new ViewModelBinding(&widget, [&] { ++refreshes; }, ViewModelBinding::FirstValue::skip);
    binding->watch(model.registrar, {"name"}).start();
    EXPECT_EQ(refreshes, 0);
    // The count is not among the watched names, so this change must pass unnoticed.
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
    // A QPointer turns null when its widget is destroyed, which is how the test sees the deletion.
    QPointer<QWidget> child = new QWidget;
    int childRefreshes = 0;
    // The parent's observer runs first and destroys the child view, as a route change does.
    ObservationRegistrar::Subscription parentObserver = model.registrar.observe([&](std::string_view) {
        delete child.data();
    });
    (new ViewModelBinding(child, [&] { ++childRefreshes; }, ViewModelBinding::FirstValue::skip))
        ->watch(model.registrar)
        .start();
    model.setCount(1);
    EXPECT_TRUE(child.isNull());
    drainEvents();
    EXPECT_EQ(childRefreshes, 0);

    // Destroyed after the notification queued its refresh: the refresh is dropped.
    QPointer<QWidget> other = new QWidget;
    int otherRefreshes = 0;
    // With this observer gone, the next change reaches the new binding undisturbed and its refresh
    // is queued before the widget is deleted.
    parentObserver.cancel();
    (new ViewModelBinding(other, [&] { ++otherRefreshes; }, ViewModelBinding::FirstValue::skip))
        ->watch(model.registrar)
        .start();
    model.setCount(2);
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
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->objectName(), "test.alert");
    // The tags must come through as literal characters, since the text may hold anything a user
    // typed.
    EXPECT_EQ(box->informativeText(), "Line <i>one</i>");
    auto buttons = box->buttons();
    ASSERT_EQ(buttons.size(), 1);
    QTest::mouseClick(buttons.front(), Qt::LeftButton);
    // A closed dialog is deleted through the event loop, so the pointer turns null only after
    // this.
    drainEvents();
    EXPECT_TRUE(confirmed);
    EXPECT_TRUE(box.isNull()) << "the alert deletes itself when closed";
}

// The colour a row is painted with at a point without text, hovered or not.
QRgb rowPixel(HoverHighlightDelegate& delegate, QStyle::State state) {
    QListWidget list;
    list.addItem("");
    QStyleOptionViewItem option;
    option.initFrom(&list);
    option.rect = QRect(0, 0, 200, 30);
    // This replaces the state taken over from the list, so hover and selection come from the
    // argument alone.
    option.state = QStyle::State_Enabled | state;
    option.palette.setColor(QPalette::Text, Qt::black);
    QImage image(200, 30, QImage::Format_ARGB32);
    // A white ground and a fixed text colour make the pixel values independent of the desktop's
    // theme.
    image.fill(Qt::white);
    QPainter painter(&image);
    delegate.paint(&painter, option, list.model()->index(0, 0));
    painter.end();
    return image.pixel(100, 15);
}

TEST(RowHover, OnlyTheRowUnderThePointerIsHighlightedAndASelectedOrdinaryRowKeepsItsLook) {
    HoverHighlightDelegate row(HoverHighlightDelegate::Kind::row);
    QRgb resting = rowPixel(row, {});
    QRgb hovered = rowPixel(row, QStyle::State_MouseOver);
    EXPECT_EQ(resting, qRgb(255, 255, 255));
    EXPECT_LT(qGray(hovered), qGray(resting));
    // A layer of 6 % black over white gives about 255 × 0.94 = 240, which passes, while one of 10
    // % would give just under 230 and fail.
    EXPECT_GT(qGray(hovered), 230) << "a faint layer, about 6 %";
    // For an ordinary row, hovering must add nothing to a selection, so both pixels have to be
    // equal.
    EXPECT_EQ(rowPixel(row, QStyle::State_MouseOver | QStyle::State_Selected),
              rowPixel(row, QStyle::State_Selected));

    HoverHighlightDelegate selectable(HoverHighlightDelegate::Kind::selectableRow);
    EXPECT_NE(rowPixel(selectable, QStyle::State_MouseOver | QStyle::State_Selected),
              rowPixel(selectable, QStyle::State_Selected)) << "the layer goes over the selection";
}

TEST(RowHover, SuggestionsCompleteToThemselvesAndAnEmptyListRemovesThem) {
    QLineEdit field;
    setInputSuggestions(&field, {"alice", "alice@example.com"});
    ASSERT_TRUE(field.completer());
    // Setting the prefix stands in for typing. Both suggestions begin with "alice", so two
    // completions remain, the exact match included.
    field.completer()->setCompletionPrefix("alice");
    EXPECT_EQ(field.completer()->completionCount(), 2) << "the typed text itself is still offered";
    EXPECT_EQ(field.completer()->currentCompletion(), "alice");
    setInputSuggestions(&field, {});
    EXPECT_FALSE(field.completer());
}

// Puts the real Qt clipboard under a manual clock, with the timeout fixed at ten seconds whatever
// the user's settings say.
class QtClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clipboard belongs to the whole application, so text left by an earlier test is
        // removed first.
        QGuiApplication::clipboard()->clear();
        Clipboard::configure({pasteboard, scheduler, clock, [] { return SettingsService::ClipboardTimeout::tenSeconds; }});
    }
    // Clipboard keeps its configuration in static state, which would otherwise carry this test's
    // objects into the next one.
    void TearDown() override { Clipboard::reset(); }

    std::shared_ptr<QtPasteboard> pasteboard = std::make_shared<QtPasteboard>();
    // Must stay declared before the scheduler, whose initializer dereferences it; members are
    // initialized in the order of their declaration.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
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
    EXPECT_TRUE(data->hasFormat("org.nspasteboard.ConcealedType"));
    EXPECT_EQ(data->data("x-kde-passwordManagerHint"), "secret");
    // Equal counts show that the repeated report above was not taken for a foreign change.
    EXPECT_EQ(pasteboard->changeCount(), *Clipboard::expectedChangeCount());

    // After 9.5 seconds the text must still be there, and the further 0.5 reaches the ten-second
    // deadline exactly.
    scheduler->advance(9.5);
    drainEvents();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "s3cret");
    ASSERT_TRUE(ClipboardCountdown::shared().interval());
    scheduler->advance(0.5);
    EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
    EXPECT_FALSE(ClipboardCountdown::shared().interval());
}

TEST_F(QtClipboardTest, AnotherProgramsCopyCountsAsAChangeAndIsLeftAlone) {
    Clipboard::copy("s3cret");
    // The own copy's notification has to be handled before the count is read, or it could pass for
    // the other program's change.
    drainEvents();
    auto before = pasteboard->changeCount();
    // Another program copying, as Qt reports it.
    QGuiApplication::clipboard()->setText("theirs");
    drainEvents();
    EXPECT_GT(pasteboard->changeCount(), before);
    scheduler->advance(1.0);
    EXPECT_FALSE(ClipboardCountdown::shared().interval()) << "the countdown ends at the next look";
    // In total 21 seconds have passed, well beyond the deadline, and the foreign text must still
    // stand.
    scheduler->advance(20.0);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "theirs");
}

TEST_F(QtClipboardTest, LockingClearsAPendingCopyAtOnce) {
    Clipboard::copy("s3cret");
    drainEvents();
    // Cancelling gives up the wait and not the clearing: the text goes at once, without the clock
    // being advanced.
    Clipboard::cancelPendingClear();
    EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
    EXPECT_FALSE(Clipboard::hasPendingClear());
}

}  // namespace
}  // namespace tessaly
