/*
 * Opens the pairing approval alert over a shown window and checks its wording, its plain-text
 * rendering and the answer handed to a callback. Each round drains the event loop after opening
 * and again after the click or close, so queued work has run before the answers are compared.
 * Answers are collected in a vector, not a flag, so that a second call would show up as a second
 * element.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "Tessaly/app/views/ShellPrompts.hpp"
#include "support/QtTestSupport.hpp"

namespace tessaly {
namespace {

using testing::drainEvents;

// Compares the whole label, so other wording or an added mnemonic ampersand gives null; the test
// asserts on that before it clicks.
QAbstractButton* buttonTitled(QMessageBox& box, const QString& title) {
    for (auto* button : box.buttons()) {
        if (button->text() == title) return button;
    }
    return nullptr;
}

TEST(PairingApprovalAlert, NamesTheBrowserAndTheCodeAndAnswersOnce) {
    QWidget window;
    window.resize(600, 400);
    window.show();
    std::vector<bool> answers;
    auto* box = openPairingApprovalAlert(&window, "<b>Chromium</b>", "123456",
                                         [&](bool allowed) { answers.push_back(allowed); });
    drainEvents();
    EXPECT_EQ(box->text(), "Allow <b>Chromium</b> to use Calvento?");
    EXPECT_EQ(box->textFormat(), Qt::PlainText) << "a browser's name is shown as it is";
    EXPECT_EQ(box->informativeText(),
              "Only allow this if the Calvento extension in <b>Chromium</b> shows the code 123 456. It will then be "
              "able to search your unlocked database and fill passwords into web pages.");
    auto* informative = box->findChild<QLabel*>("qt_msgbox_informativelabel");
    ASSERT_TRUE(informative);
    EXPECT_EQ(informative->textFormat(), Qt::PlainText) << "no markup rendered from the name";
    auto* allow = buttonTitled(*box, "Allow");
    ASSERT_TRUE(allow && buttonTitled(*box, "Don't Allow"));
    EXPECT_EQ(box->defaultButton(), allow);
    testing::screenshot(*box, "pairing-approval-alert");
    QTest::mouseClick(allow, Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(answers, std::vector<bool>{true});

    // Closed without a button (Escape, the window manager): a refusal, given once.
    answers.clear();
    box = openPairingApprovalAlert(&window, "Firefox", "000001", [&](bool allowed) { answers.push_back(allowed); });
    drainEvents();
    // Ends the dialog without a click on any button, so the refusal has to come from the closing
    // itself.
    box->done(QMessageBox::NoButton);
    drainEvents();
    EXPECT_EQ(answers, std::vector<bool>{false});
}

}  // namespace
}  // namespace tessaly
