/*
 * Runs the master key sheet as real Qt widgets over a view model whose outside calls are doubles.
 * Input goes through key presses and button clicks, and drainEvents() follows so that the widgets
 * catch up with the model before they are read. Controls are found by object name, which makes
 * those names part of what the tests fix. A change stays under way until a test calls the
 * completion held for it, so the busy state can be examined for as long as needed.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QToolButton>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "support/QtTestSupport.hpp"
#include "Tessaly/ui/unlock/views/MasterKeyChangeView.hpp"
#include "Tessaly/ui/unlock/views/UnlockView.hpp"

namespace tessaly {
namespace {

using testing::drainEvents;

// Stands in for everything the view model reaches outside itself. The environment holds pointers
// to these members, so the doubles are declared before the model and the sheet in each test and
// are destroyed after them.
struct SheetDoubles {
    ManualMainQueue mainQueue;
    ManualWorkerPool workers;
    // Must stay above the scheduler, which is built from it: members are initialised in the order
    // of their declaration.
    ManualClock clock;
    ManualScheduler scheduler{clock};
    int changes = 0;
    // Completions of changes that have started but not ended. Calling one with a null
    // exception_ptr reports success.
    std::vector<std::function<void(std::exception_ptr)>> pending;

    // No hook touches the disk: reading a file gives fixed bytes, making a bookmark gives one
    // byte, and the current key file is reported as absent straight away.
    MasterKeyChangeViewModel::Environment environment() {
        MasterKeyChangeViewModel::Environment e;
        e.mainQueue = &mainQueue;
        e.workers = &workers;
        e.scheduler = &scheduler;
        e.readFile = [](const std::filesystem::path&) { return toBytes("key"); };
        e.createBookmark = [](const std::filesystem::path&) { return Bytes{1}; };
        e.loadCurrentKeyFile = [](auto completion) { completion(std::nullopt); };
        // Starts nothing and ignores the first four arguments; it counts the call and keeps the
        // completion, which leaves the sheet in its working state.
        e.changeOperation = [this](auto, auto, auto, auto, std::function<void(std::exception_ptr)> completion) {
            ++changes;
            pending.push_back(std::move(completion));
        };
        return e;
    }
};

// Looks through the top-level widgets of the whole application, because a message box is a window
// of its own. Hidden boxes are passed over, so a null result means that none of that name is on
// screen.
QMessageBox* openBox(const char* name) {
    for (auto* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->objectName() == name && box->isVisible()) return box;
    return nullptr;
}

// Follows one change from a mismatch to success: the banner, the corrected entry, the question,
// the working state and the closed sheet.
TEST(MasterKeyChangeViewTest, TheBannerTheConfirmationAndTheOverlay) {
    SheetDoubles d;
    auto model = MasterKeyChangeViewModel::make({}, d.environment());
    MasterKeyChangeView sheet(model);
    fitSheet(sheet);  // as openSheet sizes it
    sheet.show();
    drainEvents();
    auto* banner = sheet.findChild<QLabel*>("master-key.error");
    EXPECT_FALSE(banner->isVisible());
    EXPECT_FALSE(sheet.findChild<QPushButton*>("master-key.keyfile.clear")->isVisible())
        << "nothing to clear without a key file";
    EXPECT_EQ(sheet.findChild<QLabel*>("master-key.keyfile.selected")->text(), "None");

    auto* field = sheet.findChild<QLineEdit*>("master-key.new-password-field");
    auto* confirm = sheet.findChild<QLineEdit*>("master-key.confirm-password-field");
    QTest::keyClicks(field, "abc");
    QTest::keyClicks(confirm, "abd");
    sheet.findChild<QPushButton*>("master-key.save")->click();
    drainEvents();
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->text(), "Password confirmation does not match.");
    EXPECT_FALSE(openBox("master-key.confirmation")) << "a failure shows in the banner, not an alert";
    testing::screenshot(sheet, "master-key-banner");

    // Backspace turns "abd" into "ab" and the "c" makes it "abc", which matches the first field.
    QTest::keyClick(confirm, Qt::Key_Backspace);
    QTest::keyClicks(confirm, "c");
    drainEvents();
    EXPECT_FALSE(banner->isVisible()) << "typing clears the banner";
    sheet.findChild<QPushButton*>("master-key.save")->click();
    drainEvents();
    // The click on Save has already returned while the box is open, so the box must not be run
    // with a blocking exec(): the test could not go on to answer it.
    auto* box = openBox("master-key.confirmation");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Change Master Key?");
    auto* change = box->findChild<QPushButton*>("master-key.confirm-change");
    ASSERT_TRUE(change);
    EXPECT_EQ(change->text(), "Change Master Key");
    change->click();
    drainEvents();
    // An assertion and not an expectation, because pending[0] is used below and exists only if the
    // change was started.
    ASSERT_EQ(d.changes, 1);
    EXPECT_TRUE(sheet.findChild<QWidget*>("master-key.overlay")->isVisible());
    // The indicator turns on the scheduler's clock, not on a Qt timer.
    auto* busy = sheet.findChild<BusyIndicator*>("master-key.busy");
    ASSERT_TRUE(busy);
    EXPECT_TRUE(busy->isVisible());
    // Three and a half steps must show as step 3. Stopping halfway between two steps keeps
    // rounding of the step length from deciding the result.
    d.scheduler.advance(BusyIndicator::stepSeconds * 3.5);
    EXPECT_EQ(busy->step(), 3);
    EXPECT_FALSE(sheet.findChild<QPushButton*>("master-key.cancel")->isEnabled());
    EXPECT_FALSE(sheet.findChild<QPushButton*>("master-key.save")->isEnabled());
    // The whole form rests: no key file can be picked into a change already under way.
    for (const char* control : {"master-key.keyfile.select", "master-key.keyfile.clear"})
        EXPECT_FALSE(sheet.findChild<QPushButton*>(control)->isEnabled()) << control;
    EXPECT_FALSE(field->isEnabled());
    testing::screenshot(sheet, "master-key-working");
    // Ends the held change with success. Until this call the sheet has no way to leave its working
    // state.
    d.pending[0](nullptr);
    drainEvents();
    // The indicator must be gone from the widget tree, not just hidden, so that it cannot go on
    // asking the scheduler for turns.
    EXPECT_FALSE(sheet.findChild<BusyIndicator*>("master-key.busy")) << "no indicator left turning";
    EXPECT_FALSE(sheet.isVisible()) << "a successful change closes the sheet";
    EXPECT_TRUE(field->text().isEmpty());
}

TEST(MasterKeyChangeViewTest, TheTitlesTheRowsAndTheWeakPasswordNote) {
    SheetDoubles d;
    auto model = MasterKeyChangeViewModel::make({}, d.environment());
    MasterKeyChangeView sheet(model);
    sheet.show();
    drainEvents();
    EXPECT_EQ(sheet.windowTitle(), "Master Key");
    QStringList groups;
    // The titles are compared as a list, so a missing, an extra or a reordered group fails the
    // test.
    for (auto* box : sheet.findChildren<QGroupBox*>()) groups << box->title();
    EXPECT_EQ(groups, (QStringList{"Master Password", "Key File"}));
    struct Row {
        const char* field;
        const char* eye;
        QString title;
    };
    for (const auto& row : {Row{"master-key.new-password-field", "master-key.new-password-visibility-button",
                                "Master password"},
                            Row{"master-key.confirm-password-field", "master-key.confirm-password-visibility-button",
                                "Confirm password"}}) {
        auto* field = sheet.findChild<QLineEdit*>(row.field);
        ASSERT_TRUE(field) << row.field;
        EXPECT_EQ(field->placeholderText(), row.title);
        // Collects the labels whose buddy is this field. Comparing with a list of one shows that
        // there is exactly one caption, and that it is tied to the field and not merely placed
        // beside it.
        QStringList captions;
        for (auto* label : sheet.findChildren<QLabel*>())
            if (label->buddy() == field) captions << label->text();
        EXPECT_EQ(captions, QStringList{row.title}) << "the title stays in sight once typed into";
        EXPECT_EQ(field->echoMode(), QLineEdit::Password);
        auto* eye = sheet.findChild<QToolButton*>(row.eye);
        ASSERT_TRUE(eye) << row.eye;
        EXPECT_EQ(eye->toolTip(), "Show " + row.title);
        // The eye is clicked twice: the first click shows the text and changes the tooltip to
        // "Hide", the second puts the field back to hidden before anything is typed below.
        QTest::mouseClick(eye, Qt::LeftButton);
        EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
        EXPECT_EQ(eye->toolTip(), "Hide " + row.title);
        QTest::mouseClick(eye, Qt::LeftButton);
    }

    // Only the new password is rated: a weak one shows the orange note under the rows.
    auto* field = sheet.findChild<QLineEdit*>("master-key.new-password-field");
    auto* confirm = sheet.findChild<QLineEdit*>("master-key.confirm-password-field");
    QTest::keyClicks(confirm, "abc");
    drainEvents();
    QTest::keyClicks(field, "abc");
    drainEvents();
    // The note is found by the start of its text. The pointer is used again after the password
    // grows strong, so the label has to be hidden then, not deleted.
    QLabel* shown = nullptr;
    for (auto* label : sheet.findChildren<QLabel*>())
        if (label->isVisible() && label->text().startsWith("This password is weak.")) shown = label;
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->text(),
              "This password is weak. You can still change the master key, but a longer unique password is safer.");
    // geometry() is relative to a widget's parent, so this comparison means "below" as long as the
    // note and the container of the confirm row have the same parent.
    EXPECT_GT(shown->geometry().top(), confirm->parentWidget()->geometry().bottom()) << "under the rows";
    testing::screenshot(sheet, "master-key-rows");
    // Typed after the "abc" already in the field, so the password rated here is the two joined
    // together.
    QTest::keyClicks(field, "-Correct-Horse-Battery-Staple-91");
    drainEvents();
    EXPECT_FALSE(shown->isVisible()) << "a strong password has no note";
}

// With both password fields empty and a key file present, Save asks a different question from the
// usual one. Declining it must leave the sheet usable, so the key file can still be cleared and
// the sheet cancelled.
TEST(MasterKeyChangeViewTest, AKeyFileAloneAsksToSaveWithoutAPassword) {
    SheetDoubles d;
    auto model = MasterKeyChangeViewModel::make({"vault.key", Bytes{1}, std::nullopt}, d.environment());
    MasterKeyChangeView sheet(model);
    fitSheet(sheet);  // as openSheet sizes it
    sheet.show();
    drainEvents();
    EXPECT_EQ(sheet.findChild<QLabel*>("master-key.keyfile.selected")->text(), "vault.key");
    auto* clear = sheet.findChild<QPushButton*>("master-key.keyfile.clear");
    EXPECT_TRUE(clear->isVisible());
    sheet.findChild<QPushButton*>("master-key.save")->click();
    drainEvents();
    auto* box = openBox("master-key.confirmation");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Save Without a Master Password?");
    // Answers the box, not the sheet: this button declines the question, while "master-key.cancel"
    // further down gives up the whole change.
    box->findChild<QPushButton*>("master-key.cancel-change")->click();
    drainEvents();
    clear->click();
    drainEvents();
    EXPECT_EQ(sheet.findChild<QLabel*>("master-key.keyfile.selected")->text(), "None");
    EXPECT_FALSE(clear->isVisible());
    sheet.findChild<QPushButton*>("master-key.cancel")->click();
    drainEvents();
    EXPECT_TRUE(model->isCancelled());
    // Neither the declined question nor the cancelled sheet may have started a change.
    EXPECT_EQ(d.changes, 0);
}

}  // namespace
}  // namespace tessaly
