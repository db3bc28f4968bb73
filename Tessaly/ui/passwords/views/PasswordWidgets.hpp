#pragma once

// The shared password widgets: the unlock screen's field, the revealed or concealed password
// with its strength meter, the entry row with its eye button, and the generator sheet.

#include <functional>
#include <memory>

#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include "Tessaly/platform/SecureString.hpp"
#include "Tessaly/ui/passwords/InitialFocus.hpp"
#include "Tessaly/ui/passwords/PasswordGeneratorModel.hpp"

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QSlider;
class QToolButton;

namespace tessaly {

// Puts a line edit into password mode: concealed or plain, no prediction, no correction,
// monospaced, and marked sensitive for input methods.
void configurePasswordEdit(QLineEdit* edit, bool isSecure);
// A QString cannot be wiped; the most a view can do is overwrite and drop its text.
void clearPasswordEdit(QLineEdit* edit);
// The edit's text as a SecureString; the temporary UTF-8 copy is zeroed.
SecureString securePasswordText(const QLineEdit* edit);

// The master-password field: Return submits once, Escape is reported (Qt would hand it to
// the parent), and the field takes the focus by itself when it is shown.
class UnlockPasswordField final : public QLineEdit {
public:
    UnlockPasswordField(bool isSecure, const QString& placeholder, const QString& objectName, bool focusOnAppear,
                        QWidget* parent = nullptr);
    ~UnlockPasswordField() override;

    std::function<void()> onSubmit;
    std::function<void()> onEscape;
    // Every change the user makes.
    std::function<void(const SecureString&)> onTextEdited;
    // Text from outside: applied only when it differs, so the cursor stays where it is.
    void setBoundText(const QString& text);
    const std::shared_ptr<InitialFocus>& initialFocus() const { return initialFocus_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    class Host;
    std::shared_ptr<Host> host_;
    std::shared_ptr<InitialFocus> initialFocus_;
};

// A revealed password, each character in its colour (letters in the text colour, numbers
// blue, the rest orange), wrapped onto as many lines as it needs. Drawn with text layout
// formats: the password is never markup.
class PasswordDisplayText final : public QWidget {
public:
    explicit PasswordDisplayText(QWidget* parent = nullptr);
    void setPassword(const SecureString& password);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    std::vector<std::pair<int, int>> numberRanges_;  // UTF-16 start and length
    std::vector<std::pair<int, int>> otherRanges_;
};

// Four bars and the caption; shows nothing for an empty password.
class PasswordStrengthIndicator final : public QWidget {
public:
    explicit PasswordStrengthIndicator(QWidget* parent = nullptr);
    void setPassword(std::string_view password);
    int filledBars() const { return filledBars_; }
    QColor barColour() const { return colour_; }
    QString caption() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int filledBars_ = 0;
    QColor colour_;
    QLabel* caption_;
};

// A lock glyph, the password revealed (coloured, with the meter under it) or twelve bullets,
// and room for buttons at the trailing end.
class PasswordDisplayRow final : public QWidget {
public:
    explicit PasswordDisplayRow(QWidget* parent = nullptr);
    // None: hidden.
    void setRevealedText(const std::optional<SecureString>& password);
    QHBoxLayout* actions() const { return actions_; }
    // The symbol before the password; a host may show its own.
    QLabel* glyph() const { return glyph_; }
    PasswordDisplayText* revealedText() const { return text_; }
    QLabel* concealedText() const { return concealed_; }
    PasswordStrengthIndicator* meter() const { return meter_; }

private:
    QLabel* glyph_;
    PasswordDisplayText* text_;
    QLabel* concealed_;
    PasswordStrengthIndicator* meter_;
    QHBoxLayout* actions_;
};

// A password field with its eye button ("Show "/"Hide " + title) and room for buttons.
class PasswordInputRow final : public QWidget {
public:
    PasswordInputRow(const QString& title, const QString& fieldIdentifier, const QString& visibilityIdentifier,
                     QWidget* parent = nullptr);
    QLineEdit* field() const { return field_; }
    QToolButton* eyeButton() const { return eye_; }
    QHBoxLayout* actions() const { return actions_; }
    bool isPasswordVisible() const { return visible_; }
    void setPasswordVisible(bool visible);
    // When set, the eye button asks the caller instead of flipping by itself.
    std::function<void()> onVisibilityToggle;

private:
    QString title_;
    QLineEdit* field_;
    QToolButton* eye_;
    QHBoxLayout* actions_;
    bool visible_ = false;
};

// The generator: a suggested password with its meter, regenerate and copy, the length
// slider and the character sets; "Use" only when the presenter takes the password.
class PasswordGeneratorSheet final : public QDialog {
public:
    PasswordGeneratorSheet(std::shared_ptr<PasswordGeneratorModel> model, QWidget* parent = nullptr);
    ~PasswordGeneratorSheet() override;
    PasswordGeneratorModel& model() { return *model_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    std::shared_ptr<PasswordGeneratorModel> model_;
    PasswordDisplayRow* row_;
    QSlider* slider_;
    QLabel* lengthCaption_;
    QLabel* copied_;
    std::vector<std::pair<QCheckBox*, int>> switches_;
};

}  // namespace tessaly
