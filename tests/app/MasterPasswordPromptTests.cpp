/*
 * Drives the real master password dialog with synthetic key presses and checks what an OwnerCheck
 * reports back. The fixture says that device owner authentication is unavailable, so confirm()
 * goes to the dialog, and the verdict lands in an optional that stays empty until something is
 * decided. Nothing advances by itself: h.runAll() runs the harness's queued work, drainEvents()
 * lets Qt deliver what follows, and expectations come after that. The failed-attempt pause is
 * measured on h.clock, which the test moves by hand.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "Tessaly/app/views/MasterPasswordPrompt.hpp"
#include "app/AppShellTestSupport.hpp"
#include "support/QtTestSupport.hpp"

namespace tessaly {
namespace {

using testing::drainEvents;
using testing::ShellHarness;
using Purpose = OwnerCheck::Purpose;

// The owner check over the harness's session with the program's own dialog, polkit absent.
struct MasterPasswordPromptTest : ::testing::Test {
    // Declared before the window, so it is destroyed after it. The closures built in check() reach
    // into both, so a check must not be used once the fixture is gone.
    ShellHarness h;
    QWidget window;

    MasterPasswordPromptTest() {
        window.resize(700, 500);
        window.show();
    }

    std::shared_ptr<OwnerCheck> check() {
        OwnerCheck::Environment environment;
        environment.canAuthenticateDeviceOwner = [] { return false; };
        environment.promptForMasterPassword = [this](Purpose purpose, MasterPasswordRequest request) {
            openMasterPasswordPrompt(&window, purpose, std::move(request));
        };
        // Looked up on each call, so the check sees whichever session the harness has open at that
        // moment.
        environment.currentSession = [this] { return h.root->session(); };
        // The harness owns its queue and workers; the empty deleters keep the shared pointers from
        // deleting them.
        environment.mainQueue = std::shared_ptr<MainQueue>(&h.mainQueue, [](MainQueue*) {});
        environment.workers = std::shared_ptr<WorkerPool>(&h.workers, [](WorkerPool*) {});
        return std::make_shared<OwnerCheck>(std::move(environment));
    }

    static QDialog* dialog() { return testing::findTopLevel<QDialog>("auto-type-master-password"); }
    // Null has two meanings: no dialog is up, or the dialog has no password field. Assert dialog()
    // first to tell them apart.
    static QLineEdit* field() {
        return dialog() ? dialog()->findChild<QLineEdit*>("auto-type-master-password.field") : nullptr;
    }
    // Dereferences dialog() unchecked, so call it only while the prompt is up.
    static QLabel* error() { return dialog()->findChild<QLabel*>("auto-type-master-password.error"); }

    // Keys typed into the focused field, then Return; the session answers.
    void typeAndReturn(const char* text) {
        QWidget* focused = QApplication::focusWidget();
        // A failed ASSERT leaves only this helper; the calling test carries on with its next line.
        ASSERT_EQ(focused, field()) << "the field lost the keyboard";
        QTest::keyClicks(focused, text);
        QTest::keyClick(focused, Qt::Key_Return);
        h.runAll();
        drainEvents();
    }
};

TEST_F(MasterPasswordPromptTest, AWrongPasswordKeepsThePromptUpAndSaysWhy) {
    h.openUnlocked();
    auto owner = check();
    std::optional<bool> result;
    owner->confirm(Purpose::revealPassword, [&](bool passed) { result = passed; });
    h.runAll();
    drainEvents();
    ASSERT_TRUE(dialog());
    auto* ok = dialog()->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
    EXPECT_FALSE(ok->isEnabled()) << "OK with nothing typed";
    EXPECT_TRUE(error()->isHidden());

    typeAndReturn("not it");
    ASSERT_TRUE(dialog()) << "a wrong password closed the prompt";
    // This asks whether the optional holds anything, not what it holds: a reported false would
    // fail here too.
    EXPECT_FALSE(result);
    EXPECT_TRUE(error()->isVisible());
    EXPECT_EQ(error()->text(), "The master password is incorrect. Try again.");
    EXPECT_EQ(field()->text(), "") << "the wrong password left in the field";
    EXPECT_EQ(field()->accessibleDescription(), error()->text());
    testing::screenshot(*dialog(), "master-password-wrong");

    // Two more start the unlock screen's pause, said in the prompt.
    typeAndReturn("not it either");
    // Third wrong password in a row, after "not it" and "not it either", and the first to bring a
    // wait of 2 seconds.
    typeAndReturn("nor this");
    EXPECT_EQ(error()->text(), "The master password is incorrect. Try again in 2 seconds.");
    // The right password is refused while the pause runs, with its own wording, and the callback
    // still stays silent.
    typeAndReturn("correct horse");
    EXPECT_EQ(error()->text(), "Too many failed attempts. Try again in 2 seconds.");
    testing::screenshot(*dialog(), "master-password-pause");
    EXPECT_FALSE(result);

    // Exactly the announced 2 seconds are enough; the same password now passes.
    h.clock.advance(2);
    typeAndReturn("correct horse");
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(result, true);

    // Escape gives up, once.
    int answers = 0;
    // The result still holds true from the first round, so finding false below proves that this
    // second callback ran.
    owner->confirm(Purpose::copyPassword, [&](bool passed) {
        ++answers;
        result = passed;
    });
    h.runAll();
    drainEvents();
    ASSERT_TRUE(field());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    drainEvents();
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(result, false);
    EXPECT_EQ(answers, 1);
}

TEST_F(MasterPasswordPromptTest, AKeyFileAloneIsToldThereIsNothingToAskFor) {
    auto& session = h.openUnlocked();
    ShellHarness::useKeyFileAlone(session);
    auto owner = check();
    std::optional<bool> result;
    owner->confirm(Purpose::typePassword, [&](bool passed) { result = passed; });
    h.runAll();
    drainEvents();
    ASSERT_TRUE(dialog());
    // The dialog was asserted just above, so null here means that it was built without a field.
    EXPECT_EQ(field(), nullptr) << "a field for a password the database does not have";
    auto* message = dialog()->findChild<QLabel*>("auto-type-master-password.message");
    EXPECT_EQ(message->text().toStdString(), OwnerCheck::noPasswordMessage(Purpose::typePassword));
    auto* buttons = dialog()->findChild<QDialogButtonBox*>();
    EXPECT_EQ(buttons->buttons().size(), 1);
    testing::screenshot(*dialog(), "master-password-key-file-alone");
    // With no field to type into, Return goes to whatever has the focus. It closes the dialog, yet
    // the answer is false: acknowledging the message proves nothing.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    h.runAll();
    drainEvents();
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(result, false);
}

}  // namespace
}  // namespace tessaly
