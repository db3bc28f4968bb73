/*
 * Builds the Qt side of entering, showing and generating passwords. The unlock field reports being
 * shown and hidden to InitialFocus, which reaches it through the Host adapter. The display row
 * feeds one password to both its text and its strength meter. The generator sheet sends user input
 * to its model and reads the model back in refresh(), so the model, not the controls, decides what
 * is shown. Owners plug in behaviour through callbacks such as onSubmit, which may be left empty.
 */
#include "Tessaly/ui/passwords/views/PasswordWidgets.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSlider>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Icons.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/ui/passwords/PasswordPresentation.hpp"

namespace tessaly {

using namespace PasswordPresentation;

namespace {
QFont monospaced(const QFont& base) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // pointSizeF() is -1 for a font sized in pixels; the system's fixed font then keeps its own
    // size.
    font.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() : font.pointSizeF());
    return font;
}
const QColor numberColour(0x0a, 0x64, 0xd8);
const QColor otherColour(0xd9, 0x6c, 0x00);
}  // namespace

// May be called again on the same field, as setPasswordVisible() does: the size is taken from the
// field's current font, so it doesn't drift. The input hints stay on for readable text too, which
// keeps prediction and automatic capitals away from a revealed password.
void configurePasswordEdit(QLineEdit* edit, bool isSecure) {
    edit->setEchoMode(isSecure ? QLineEdit::Password : QLineEdit::Normal);
    edit->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                              Qt::ImhNoAutoUppercase);
    edit->setFont(monospaced(edit->font()));
    edit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void clearPasswordEdit(QLineEdit* edit) {
    if (!edit) return;
    edit->setText(QString(edit->text().size(), QChar(' ')));
    edit->clear();
}

SecureString securePasswordText(const QLineEdit* edit) {
    QByteArray bytes = edit->text().toUtf8();
    SecureString text(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    // Zeroes the UTF-8 buffer once the SecureString has been built from it; moved up, it would
    // hand over zeros.
    bytes.fill('\0');
    return text;
}

// ---- UnlockPasswordField

class UnlockPasswordField::Host final : public InitialFocus::Host {
public:
    // Holds the field by QPointer, which turns null when the field is destroyed. The queries then
    // answer as for a field without a window or focus.
    explicit Host(QLineEdit* field) : field_(field) {}
    // Visibility stands in for being in a window, so a field on a hidden page makes no request
    // until it is shown.
    bool hasWindow() const override { return field_ && field_->isVisible(); }
    // focusWidget() names the field even while its window is inactive; hasFocus() also requires
    // that the field really receives the keyboard.
    bool isFieldFocused() const override { return field_ && field_->window()->focusWidget() == field_.data() && field_->hasFocus(); }
    std::uintptr_t focusedResponder() const override {
        if (!field_) return 0;
        QWidget* focus = field_->window()->focusWidget();
        // Kept along with the address handed out, so responderExists() can tell whether that
        // widget is still alive. Without a focused widget the earlier one stays remembered.
        if (focus) remembered_ = focus;
        return reinterpret_cast<std::uintptr_t>(focus);
    }
    // Knows only the widget remembered last: another address gives false, even if a widget lives
    // there. The QPointer is null once the widget is destroyed, so a reused address doesn't match
    // either.
    bool responderExists(std::uintptr_t responder) const override {
        return responder != 0 && remembered_ && reinterpret_cast<std::uintptr_t>(remembered_.data()) == responder;
    }
    void makeFieldFocused() override {
        if (field_) field_->setFocus(Qt::OtherFocusReason);
    }

private:
    QPointer<QLineEdit> field_;
    mutable QPointer<QWidget> remembered_;
};

UnlockPasswordField::UnlockPasswordField(bool isSecure, const QString& placeholder, const QString& objectName,
                                         bool focusOnAppear, QWidget* parent)
    : QLineEdit(parent) {
    configurePasswordEdit(this, isSecure);
    setPlaceholderText(placeholder);
    setAccessibleName(placeholder);
    setObjectName(objectName);
    setMinimumHeight(28);
    host_ = std::make_shared<Host>(this);
    // The scheduler is owned by initialFocus_, which the field holds, so it refers to the field by
    // a guarded pointer.
    QPointer<UnlockPasswordField> guard(this);
    initialFocus_ = InitialFocus::make(focusOnAppear, [guard](std::function<void()> item) {
        if (!guard) return;
        // The queued connection runs the item from the event loop and not inside the current call.
        // The field is the context object, so Qt drops the item if the field is destroyed first.
        QMetaObject::invokeMethod(guard, [item = std::move(item)] { item(); }, Qt::QueuedConnection);
    });
    // textEdited reports the user's edits but not setText(), so a value set by setBoundText()
    // doesn't come back through the callback.
    QObject::connect(this, &QLineEdit::textEdited, this, [this] {
        if (onTextEdited) onTextEdited(securePasswordText(this));
    });
}

UnlockPasswordField::~UnlockPasswordField() { clearPasswordEdit(this); }

void UnlockPasswordField::setBoundText(const QString& text) {
    // setText() moves the cursor to the end and drops the undo history. Writing back the text just
    // typed would therefore disturb an edit in the middle.
    if (this->text() != text) setText(text);
}

// Return, Enter and Escape are consumed here, so a surrounding dialog doesn't also press its
// default button or close. QLineEdit doesn't see them either, so returnPressed isn't emitted for
// these keys.
void UnlockPasswordField::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            event->accept();
            if (onSubmit) onSubmit();
            return;
        case Qt::Key_Escape:
            event->accept();
            if (onEscape) onEscape();
            return;
        default: QLineEdit::keyPressEvent(event);
    }
}

void UnlockPasswordField::showEvent(QShowEvent* event) {
    QLineEdit::showEvent(event);
    initialFocus_->fieldDidMoveToWindow(host_);
}

void UnlockPasswordField::hideEvent(QHideEvent* event) {
    QLineEdit::hideEvent(event);
    // After hide() the field is no longer visible, so hasWindow() is false and the call returns
    // early. A request still pending stays so for the next show.
    initialFocus_->fieldDidMoveToWindow(host_);
}

// ---- PasswordDisplayText

PasswordDisplayText::PasswordDisplayText(QWidget* parent) : QWidget(parent) {
    setFont(monospaced(font()));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void PasswordDisplayText::setPassword(const SecureString& password) {
    text_ = QString::fromUtf8(password.view().data(), static_cast<qsizetype>(password.size()));
    numberRanges_.clear();
    otherRanges_.clear();
    auto view = password.view();
    for (const auto& run : characterRuns(view)) {
        if (run.kind == CharacterKind::letter) continue;
        // The runs count UTF-8 bytes, while QTextLayout counts UTF-16 units, so the text before
        // the run is decoded to find its start. In "é1" with a two-byte "é", the digit lies at
        // byte 2 but starts at position 1.
        int start = static_cast<int>(QString::fromUtf8(view.data(), static_cast<qsizetype>(run.offset)).size());
        int length = static_cast<int>(QString::fromUtf8(view.data() + run.offset, static_cast<qsizetype>(run.length)).size());
        (run.kind == CharacterKind::number ? numberRanges_ : otherRanges_).emplace_back(start, length);
    }
    // Assistive technologies read the password as one text, not as runs.
    setAccessibleName(text_);
    // The size hint depends on the text, so the layout has to ask again; update() alone would only
    // repaint at the old size.
    updateGeometry();
    update();
}

int PasswordDisplayText::heightForWidth(int width) const {
    QTextLayout layout(text_, font());
    QTextOption option;
    // A password often has no spaces, so lines may break at any character. paintEvent() uses the
    // same mode, and the two must agree or the measured height wouldn't fit the painted lines.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal height = 0;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // The floor of 20 keeps a tiny or negative width from reaching the layout.
        line.setLineWidth(std::max(width, 20));
        height += line.height();
    }
    layout.endLayout();
    // Rounded up so the last line isn't cut, and at least one line high, also without text.
    return std::max(static_cast<int>(std::ceil(height)), fontMetrics().height());
}

QSize PasswordDisplayText::sizeHint() const {
    // Asks for the text on one line plus 2 pixels, up to 420: an advance of 300 gives 302, while
    // one of 600 gives 420 and wraps.
    int width = std::min(fontMetrics().horizontalAdvance(text_) + 2, 420);
    return {width, heightForWidth(width)};
}

QSize PasswordDisplayText::minimumSizeHint() const { return {40, fontMetrics().height()}; }

void PasswordDisplayText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QTextLayout layout(text_, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QList<QTextLayout::FormatRange> formats;
    for (const auto& [ranges, colour] : {std::pair{&numberRanges_, numberColour}, std::pair{&otherRanges_, otherColour}}) {
        for (auto [start, length] : *ranges) {
            QTextLayout::FormatRange range;
            range.start = start;
            range.length = length;
            // Only the foreground is set, so the coloured characters keep the widget's font.
            range.format.setForeground(colour);
            formats.append(range);
        }
    }
    layout.setFormats(formats);
    layout.beginLayout();
    qreal y = 0;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width());
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    // Colours what no format covers, which is the letters: setPassword() records no range for
    // them.
    painter.setPen(palette().color(QPalette::Text));
    layout.draw(&painter, QPointF(0, 0));
}

// ---- PasswordStrengthIndicator

PasswordStrengthIndicator::PasswordStrengthIndicator(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    // The top margin of 8 is where paintEvent() draws the bars, 4 high, which leaves 4 between
    // them and the caption.
    column->setContentsMargins(0, 8, 0, 0);
    column->setSpacing(4);
    caption_ = new QLabel(this);
    caption_->setTextFormat(Qt::PlainText);
    caption_->setForegroundRole(QPalette::PlaceholderText);
    QFont small = caption_->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    caption_->setFont(small);
    column->addWidget(caption_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Starts hidden; setPassword() shows it once there is an estimate.
    setVisible(false);
}

QString PasswordStrengthIndicator::caption() const { return caption_->text(); }

void PasswordStrengthIndicator::setPassword(std::string_view password) {
    auto meter = strengthMeter(password);
    if (!meter) {
        // Without an estimate the bars, the caption and the accessible name are reset together, so
        // nothing of the previous password's rating remains.
        filledBars_ = 0;
        caption_->clear();
        setAccessibleName({});
        setVisible(false);
        return;
    }
    filledBars_ = meter->filledBars;
    switch (meter->colour) {
        case MeterColour::red: colour_ = QColor(0xd7, 0x26, 0x2b); break;
        case MeterColour::orange: colour_ = QColor(0xe8, 0x7d, 0x0d); break;
        case MeterColour::green: colour_ = QColor(0x2e, 0x9d, 0x3f); break;
    }
    caption_->setText(trText(meter->caption));
    setAccessibleName(trText("Password strength: ") + trText(meter->caption));
    setVisible(true);
    // setVisible() does nothing on a widget already visible, so the bars need a repaint of their
    // own.
    update();
}

// The caption's height plus 12: the 8 of the top margin that holds the bars, and 4 more.
QSize PasswordStrengthIndicator::sizeHint() const { return {200, caption_->sizeHint().height() + 12}; }

void PasswordStrengthIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal gap = 3, height = 4;
    // Four bars share the width left by three gaps: at a width of 209 each is (209 - 9) / 4 = 50
    // wide, and they start at 0, 53, 106 and 159.
    qreal barWidth = (width() - 3 * gap) / 4;
    QColor faint = palette().color(QPalette::PlaceholderText);
    faint.setAlphaF(0.2);
    for (int i = 0; i < 4; ++i) {
        QPainterPath capsule;
        capsule.addRoundedRect(QRectF(i * (barWidth + gap), 0, barWidth, height), height / 2, height / 2);
        // With two filled bars, those at 0 and 1 take the level's colour and those at 2 and 3 stay
        // faint.
        painter.fillPath(capsule, i < filledBars_ ? colour_ : faint);
    }
}

// ---- PasswordDisplayRow

PasswordDisplayRow::PasswordDisplayRow(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* row = new QHBoxLayout;
    glyph_ = new QLabel(this);
    glyph_->setPixmap(themeIcon("object-locked", QStyle::SP_MessageBoxInformation).pixmap(16, 16));
    glyph_->setFixedWidth(24);
    // Centred in the row with the text and the buttons, as the other rows place their symbols.
    glyph_->setAlignment(Qt::AlignCenter);
    row->addWidget(glyph_);
    text_ = new PasswordDisplayText(this);
    // The revealed text and the bullets have the same stretch and take turns in this place:
    // setRevealedText() shows one and hides the other.
    row->addWidget(text_, 1);
    concealed_ = new QLabel(this);
    concealed_->setTextFormat(Qt::PlainText);
    concealed_->setText(qs(PasswordPresentation::concealedText));
    concealed_->setFont(monospaced(font()));
    concealed_->setForegroundRole(QPalette::PlaceholderText);
    concealed_->setAccessibleName(trText(hiddenPasswordLabel));
    row->addWidget(concealed_, 1);
    row->addSpacing(12);
    // Left empty for the owner of the row, who adds buttons through actions(), as the generator
    // sheet does.
    actions_ = new QHBoxLayout;
    actions_->setSpacing(16);
    row->addLayout(actions_);
    column->addLayout(row);
    meter_ = new PasswordStrengthIndicator(this);
    auto* meterRow = new QHBoxLayout;
    meterRow->setContentsMargins(36, 0, 0, 0);
    meterRow->addWidget(meter_);
    column->addLayout(meterRow);
    // Comes last, as it uses the text, the bullets and the meter. The row starts concealed.
    setRevealedText(std::nullopt);
}

// No value conceals the row; an empty password is still a value and shows the text widget.
void PasswordDisplayRow::setRevealedText(const std::optional<SecureString>& password) {
    text_->setVisible(password.has_value());
    concealed_->setVisible(!password);
    if (password) {
        text_->setPassword(*password);
        meter_->setPassword(password->view());
    } else {
        // The hidden widget gets an empty password, which replaces its text, its colour ranges and
        // its accessible name. The meter is emptied too, so a concealed password shows no rating.
        text_->setPassword(SecureString());
        meter_->setPassword({});
    }
}

// ---- PasswordInputRow

PasswordInputRow::PasswordInputRow(const QString& title, const QString& fieldIdentifier,
                                   const QString& visibilityIdentifier, QWidget* parent)
    : QWidget(parent), title_(title) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    field_ = new QLineEdit(this);
    field_->setObjectName(fieldIdentifier);
    field_->setPlaceholderText(title);
    field_->setAccessibleName(title);
    row->addWidget(field_, 1);
    eye_ = new QToolButton(this);
    eye_->setObjectName(visibilityIdentifier);
    eye_->setAutoRaise(true);
    eye_->setFixedSize(30, 30);
    row->addWidget(eye_);
    actions_ = new QHBoxLayout;
    row->addLayout(actions_);
    QObject::connect(eye_, &QToolButton::clicked, this, [this] {
        // With a callback set, the owner decides: the row doesn't change until
        // setPasswordVisible() is called.
        if (onVisibilityToggle) {
            onVisibilityToggle();
            return;
        }
        setPasswordVisible(!visible_);
    });
    // Set to the opposite of the wanted state, so the call below passes the early return and sets
    // up the echo mode, the icon and the label.
    visible_ = true;
    setPasswordVisible(false);
}

void PasswordInputRow::setPasswordVisible(bool visible) {
    if (visible == visible_ && !eye_->toolTip().isEmpty()) return;
    visible_ = visible;
    configurePasswordEdit(field_, !visible);
    // The icon and the label name what a click will do, not the present state.
    eye_->setIcon(visible ? themeIcon("view-hidden", QStyle::SP_DialogNoButton)
                          : themeIcon("view-visible", QStyle::SP_DialogYesButton));
    QString label = trText(visible ? "Hide " : "Show ") + title_;
    eye_->setToolTip(label);
    eye_->setAccessibleName(label);
}

// ---- PasswordGeneratorSheet

PasswordGeneratorSheet::PasswordGeneratorSheet(std::shared_ptr<PasswordGeneratorModel> model, QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {
    setObjectName("password-generator");
    setWindowTitle(tr("Password Generator"));
    setMinimumWidth(460);
    auto* column = new QVBoxLayout(this);

    auto* suggested = new QGroupBox(tr("Suggested Password"), this);
    auto* suggestedColumn = new QVBoxLayout(suggested);
    row_ = new PasswordDisplayRow(suggested);
    auto* regenerate = new QToolButton(row_);
    regenerate->setObjectName("password-generator.regenerate");
    regenerate->setAutoRaise(true);
    regenerate->setIcon(themeIcon("view-refresh", QStyle::SP_BrowserReload));
    regenerate->setToolTip(tr("Regenerate"));
    regenerate->setAccessibleName(tr("Regenerate"));
    // The buttons only call the model; the new password reaches the row through the binding and
    // refresh().
    QObject::connect(regenerate, &QToolButton::clicked, this, [this] { model_->regenerate(); });
    auto* copy = new QToolButton(row_);
    copy->setObjectName("password-generator.copy");
    copy->setAutoRaise(true);
    copy->setIcon(themeIcon("edit-copy", QStyle::SP_FileDialogDetailedView));
    copy->setToolTip(tr("Copy"));
    copy->setAccessibleName(tr("Copy"));
    QObject::connect(copy, &QToolButton::clicked, this, [this] { model_->copy(); });
    row_->actions()->addWidget(regenerate);
    row_->actions()->addWidget(copy);
    suggestedColumn->addWidget(row_);
    copied_ = new QLabel(tr("Copied to Clipboard"), suggested);
    copied_->setObjectName("password-generator.copied");
    copied_->setVisible(false);
    suggestedColumn->addWidget(copied_);
    column->addWidget(suggested);

    auto* lengthBox = new QGroupBox(tr("Length"), this);
    auto* lengthColumn = new QVBoxLayout(lengthBox);
    slider_ = new QSlider(Qt::Horizontal, lengthBox);
    slider_->setObjectName("password-generator.length-slider");
    slider_->setAccessibleName(tr("Length"));
    slider_->setRange(static_cast<int>(PasswordGeneratorModel::minimumLength),
                      static_cast<int>(PasswordGeneratorModel::maximumLength));
    // valueChanged fires for changes made in code as well as by the user, which is why refresh()
    // blocks it.
    QObject::connect(slider_, &QSlider::valueChanged, this, [this](int value) { model_->setSliderValue(value); });
    lengthColumn->addWidget(slider_);
    lengthCaption_ = new QLabel(lengthBox);
    lengthCaption_->setForegroundRole(QPalette::PlaceholderText);
    lengthColumn->addWidget(lengthCaption_);
    column->addWidget(lengthBox);

    auto* sets = new QGroupBox(tr("Character Sets"), this);
    sets->setObjectName("password-generator.charset-toggle");
    auto* setsColumn = new QVBoxLayout(sets);
    setsColumn->setSpacing(12);
    struct Switch {
        const char* label;
        const char* identifier;
        int set;  // -1: exclude ambiguous
    };
    // The numbers 0 to 3 are cast to CharacterSet below, so they must follow the order of that
    // enum: uppercase, lowercase, digits, symbols.
    for (const auto& s : {Switch{"Uppercase", "password-generator.charset-toggle.uppercase", 0},
                          Switch{"Lowercase", "password-generator.charset-toggle.lowercase", 1},
                          Switch{"Digits", "password-generator.charset-toggle.digits", 2},
                          Switch{"Symbols", "password-generator.charset-toggle.symbols", 3},
                          Switch{"Exclude Ambiguous Characters", "password-generator.charset-toggle.ambiguous", -1}}) {
        auto* box = new QCheckBox(trText(s.label), sets);
        box->setObjectName(s.identifier);
        int set = s.set;
        QObject::connect(box, &QCheckBox::toggled, this, [this, set](bool on) {
            // When the model refuses to switch off the last set, it sends no notification while
            // the box has already lost its tick; refresh() puts it back.
            if (set < 0) model_->setExcludeAmbiguous(on);
            else if (!model_->setCharacterSet(static_cast<PasswordGeneratorModel::CharacterSet>(set), on)) refresh();
        });
        setsColumn->addWidget(box);
        switches_.emplace_back(box, set);
    }
    column->addWidget(sets);

    auto* buttons = new QDialogButtonBox(this);
    auto* close = buttons->addButton(tr("Close"), QDialogButtonBox::RejectRole);
    close->setObjectName("password-generator.close");
    QObject::connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Read once, during construction: a model without a receiver for the password gives a sheet
    // without this button.
    if (model_->hasUse()) {
        auto* use = buttons->addButton(tr("Use"), QDialogButtonBox::AcceptRole);
        use->setObjectName("password-generator.use");
        use->setDefault(true);
        QObject::connect(use, &QPushButton::clicked, this, [this] {
            // The password is handed over before the dialog closes.
            model_->use();
            accept();
        });
    }
    column->addWidget(buttons);

    (new ViewModelBinding(this, [this] { refresh(); }))->watch(model_->registrar).start();
    (new ViewModelBinding(this, [this] {
        // Bound to copyCount alone, so a new password or changed options don't bring up the
        // confirmation.
        copied_->setVisible(true);
        QPointer<QLabel> label(copied_);
        // Hides the label after 1.5 seconds. It is also the timer's context object, so destroying
        // it drops the timeout.
        QTimer::singleShot(1500, copied_, [label] {
            if (label) label->setVisible(false);
        });
    }, ViewModelBinding::FirstValue::skip))->watch(model_->registrar, {"copyCount"}).start();
}

PasswordGeneratorSheet::~PasswordGeneratorSheet() = default;

void PasswordGeneratorSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Replaces the password made when the model was constructed; the model's notification then
    // leads to refresh().
    model_->appear();
}

void PasswordGeneratorSheet::refresh() {
    const auto& options = model_->options();
    row_->setRevealedText(model_->generatedPassword());
    // While signals are blocked, setting the slider doesn't call back into the model. The boxes
    // below are blocked one by one for the same reason.
    QSignalBlocker blockSlider(slider_);
    slider_->setValue(static_cast<int>(options.length));
    lengthCaption_->setText(tr("%1 characters").arg(options.length));
    for (auto [box, set] : switches_) {
        QSignalBlocker block(box);
        // A negative number marks the ambiguity switch, which is an option of its own and not a
        // character set.
        box->setChecked(set < 0 ? options.excludeAmbiguous
                                : model_->isCharacterSetOn(static_cast<PasswordGeneratorModel::CharacterSet>(set)));
    }
}

}  // namespace tessaly
