/*
 * Drives the password widgets as a user would, with synthetic keys and clicks, and checks what
 * ends up visible: focus, echo mode, text, tool tips and accessible names. Tests that show a
 * window drain the event queue before reading state that depends on it. The generator test goes
 * further and joins a real model to closures over local variables, so that a slider move can be
 * followed through the model to the stored options, and a click to the password handed out.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "support/QtTestSupport.hpp"
#include "Tessaly/ui/passwords/views/PasswordWidgets.hpp"

namespace tessaly {
namespace {

using testing::drainEvents;

TEST(UnlockPasswordFieldTest, ReturnSubmitsOnceEscapeIsReportedAndTheFieldTakesTheFocus) {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* other = new QLineEdit(&window);
    column->addWidget(other);
    auto* field = new UnlockPasswordField(true, "Enter password", "unlock.password.field", true, &window);
    column->addWidget(field);
    int submits = 0, escapes = 0;
    std::string typed;
    field->onSubmit = [&] { ++submits; };
    field->onEscape = [&] { ++escapes; };
    field->onTextEdited = [&](const SecureString& text) { typed = std::string(text.view()); };
    // The sibling gets the focus first, so the hasFocus check passes only if the field takes the
    // focus over by itself once the window is shown.
    other->setFocus();
    window.show();
    QApplication::setActiveWindow(&window);
    drainEvents();
    drainEvents();
    EXPECT_TRUE(field->hasFocus());
    EXPECT_FALSE(field->initialFocus()->isPending());
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(field->inputMethodHints() & Qt::ImhSensitiveData);
    EXPECT_TRUE(field->inputMethodHints() & Qt::ImhNoPredictiveText);

    QTest::keyClicks(field, "pw");
    QTest::keyClick(field, Qt::Key_Return);
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_EQ(submits, 1);
    EXPECT_EQ(escapes, 1);
    EXPECT_EQ(typed, "pw");
    EXPECT_EQ(field->text(), "pw") << "Return inserts nothing";

    // The same text from outside leaves the cursor where it is.
    field->setCursorPosition(1);
    field->setBoundText("pw");
    EXPECT_EQ(field->cursorPosition(), 1);
    field->setBoundText("pwd");
    EXPECT_EQ(field->text(), "pwd");
}

TEST(PasswordWidgetsTest, DisplayRowRevealsWithColoursAndConcealsWithTwelveBullets) {
    QWidget window;
    window.resize(420, 140);
    auto* column = new QVBoxLayout(&window);
    auto* hidden = new PasswordDisplayRow(&window);
    auto* shown = new PasswordDisplayRow(&window);
    // The markup has to survive as plain characters: the accessible name checked below still
    // contains the tags.
    shown->setRevealedText(SecureString("aB3$ x<b>bold</b>9"));
    column->addWidget(hidden);
    column->addWidget(shown);
    window.show();
    drainEvents();
    EXPECT_TRUE(hidden->concealedText()->isVisible());
    // This row never received a text, so the count of twelve cannot come from the length of a
    // password.
    EXPECT_EQ(hidden->concealedText()->text(), QString(12, QChar(0x2022)));
    EXPECT_EQ(hidden->concealedText()->accessibleName(), "Hidden password");
    EXPECT_FALSE(hidden->meter()->isVisible());
    EXPECT_TRUE(shown->revealedText()->isVisible());
    EXPECT_TRUE(shown->meter()->isVisible());
    EXPECT_EQ(shown->meter()->accessibleName(), "Password strength: " + shown->meter()->caption());
    EXPECT_EQ(shown->revealedText()->accessibleName(), "aB3$ x<b>bold</b>9");
    testing::screenshot(window, "password-display-row");
}

TEST(PasswordWidgetsTest, InputRowEyeFlipsOrAsksTheCaller) {
    PasswordInputRow row("New Password", "master-key.new-password-field", "master-key.new-password-visibility-button");
    EXPECT_EQ(row.field()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(row.eyeButton()->toolTip(), "Show New Password");
    // No onVisibilityToggle is set yet, so the row flips its own echo mode and the eye's label
    // turns from Show to Hide.
    row.eyeButton()->click();
    EXPECT_EQ(row.field()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(row.eyeButton()->accessibleName(), "Hide New Password");
    int asked = 0;
    // Once this callback is set, a click only calls it. The first click made the password visible,
    // and it stays visible after the second.
    row.onVisibilityToggle = [&] { ++asked; };
    row.eyeButton()->click();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(row.isPasswordVisible()) << "the caller decides";
}

TEST(PasswordWidgetsTest, GeneratorSheetBindsItsModel) {
    PasswordGenerator::Options stored;
    // Far outside the slider's range on purpose: load returns 1,000,000 and the slider is expected
    // to stand at 64.
    stored.length = 1'000'000;
    std::vector<PasswordGenerator::Options> stores;
    std::vector<std::string> used;
    PasswordGeneratorModel::Environment environment;
    environment.load = [&] { return stored; };
    environment.store = [&](const auto& options) { stores.push_back(options); };
    environment.generate = [](const auto& options) { return PasswordGenerator::generate(options); };
    environment.copy = [](std::string_view) {};
    // The closures refer to stored, stores and used, which are declared before the model and the
    // sheet and therefore outlive both.
    auto model = PasswordGeneratorModel::make(environment, [&](const SecureString& p) { used.emplace_back(p.view()); });
    PasswordGeneratorSheet sheet(model);
    sheet.show();
    drainEvents();
    auto* slider = sheet.findChild<QSlider*>("password-generator.length-slider");
    ASSERT_TRUE(slider);
    EXPECT_EQ(slider->value(), 64);
    slider->setValue(21);
    drainEvents();
    ASSERT_FALSE(stores.empty());
    // The move to 21 must arrive at both ends: in the options passed to store and in a new
    // password of 21 characters.
    EXPECT_EQ(stores.back().length, 21);
    EXPECT_EQ(model->generatedPassword().size(), 21u);

    // Down to one set: its switch stays on.
    for (const char* name : {"lowercase", "digits", "symbols"})
        sheet.findChild<QCheckBox*>(QString("password-generator.charset-toggle.") + name)->click();
    auto* upper = sheet.findChild<QCheckBox*>("password-generator.charset-toggle.uppercase");
    upper->click();
    drainEvents();
    // An enabled QCheckBox flips by itself when clicked, so box and model are checked separately;
    // one could refuse the change while the other took it.
    EXPECT_TRUE(upper->isChecked());
    EXPECT_TRUE(model->options().includeUppercase);
    sheet.findChild<QCheckBox*>("password-generator.charset-toggle.lowercase")->click();
    drainEvents();
    testing::screenshot(sheet, "password-generator");

    std::string shown(model->generatedPassword().view());
    sheet.findChild<QPushButton*>("password-generator.use")->click();
    EXPECT_EQ(used, std::vector<std::string>{shown});
}

}  // namespace
}  // namespace tessaly
