/*
 * Builds the rows of an entry's detail, from plain fields and secrets to notes, attachments and
 * the icon. The copyable rows share one base: when a copy is done they call countCopy, which
 * raises a counter, and the counter triggers the confirmation laid over the row. Revealing a
 * secret goes through RevealState and ends in refresh, which fills or empties the widget.
 * Callbacks that can outlive a row hold a QPointer to it and test it first. Wrapped values and
 * notes keep their measured heights by width, since layouts ask for them again and again.
 */
#include "Tessaly/ui/entry/views/EntryRows.hpp"

#include <algorithm>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QBuffer>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <unordered_map>

#include "Tessaly/ui/foundation/Icons.hpp"
#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/ui/entry/EntryDetailContent.hpp"
#include "Tessaly/ui/entry/FaviconService.hpp"
#include "Tessaly/ui/entry/NoteLinks.hpp"
#include "Tessaly/ui/entry/TagFlow.hpp"
#include "Tessaly/ui/passwords/PasswordPresentation.hpp"
#include "Tessaly/ui/passwords/views/PasswordWidgets.hpp"

namespace tessaly {

// The one opener of the process, built at the first call. Assigning through the returned reference
// redirects openExternalURL as well as the attachment preview's button for the default
// application.
std::function<void(const QUrl&)>& externalURLOpener() {
    static std::function<void(const QUrl&)> opener = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    return opener;
}

// Three gates in a row: NoteLinks must yield an address, QUrl must accept it in strict mode, and
// the scheme must be one of the three listed. Strict mode matters because QUrl's tolerant mode
// would mend a malformed address instead of rejecting it. The result says whether the opener was
// called, not whether anything opened.
bool openExternalURL(std::string_view text) {
    auto url = NoteLinks::openableURL(text);
    if (!url) return false;
    QUrl parsed(qs(*url), QUrl::StrictMode);
    if (!parsed.isValid()) return false;
    const QString scheme = parsed.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("mailto"))
        return false;
    externalURLOpener()(parsed);
    return true;
}

QIcon entrySymbolIcon(std::string_view symbol) {
    // The keys are views of string literals, which live as long as the program, so the static map
    // never holds a dangling view.
    static const std::unordered_map<std::string_view, const char*> names = {
        {"doc.on.doc", "edit-copy"},
        {"eye.fill", "view-visible"},
        {"eye.slash.fill", "view-hidden"},
        {"lock.fill", "object-locked"},
        {"person.fill", "user-identity"},
        {"person.badge.key.fill", "dialog-password"},
        {"globe", "applications-internet"},
        {"arrow.up.right.square", "document-open-remote"},
        {"text.justify.left", "format-justify-left"},
        {"paperclip", "mail-attachment"},
        {"square.and.arrow.up", "document-save-as"},
        {"exclamationmark.triangle.fill", "dialog-warning"},
        {"clock.arrow.circlepath", "document-open-recent"},
        {"checkmark.circle.fill", "emblem-default"},
        {"folder", "folder"},
        {"folder.fill", "folder"},
        {"key.fill", "dialog-password"},
        {"pencil.circle.fill", "document-edit"},
        {"doc.badge.questionmark", "dialog-question"},
        {"trash", "user-trash"},
        {"server.rack", "network-server"},
    };
    // The bundled set first; the desktop's theme for what it lacks.
    if (hasSymbolIcon(symbol)) return symbolIcon(symbol);
    // Gives a symbol that is bundled only in its filled form a second chance: "folder" is looked
    // up again as "folder.fill".
    if (const std::string filled = std::string(symbol) + ".fill"; hasSymbolIcon(filled)) return symbolIcon(filled);
    auto found = names.find(symbol);
    // A symbol that is neither bundled nor in the table still gets an icon, the theme's
    // "dialog-password", so callers need no check for an unknown name.
    return themeIcon(found == names.end() ? "dialog-password" : found->second, QStyle::SP_FileIcon);
}

namespace {

QLabel* plainText(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Values come from the database; with QLabel's automatic format one that looks like HTML would
    // be rendered as markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// A selectable, wrapped value. QLabel lays its text out again for every size and height
// question, and the detail's nested layouts ask each value that many times over for the
// same answers; they are kept until the text, the font or the style changes.
class ValueLabel final : public QLabel {
public:
    ValueLabel(const QString& text, Qt::TextInteractionFlags interaction, QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        setText(text);
        setTextInteractionFlags(interaction);
        setWordWrap(true);
    }
    // Later changes of the text must come through here: setText isn't virtual, so calling it
    // directly would leave the sizes of the old text in the caches.
    void setValue(const QString& text) {
        forget();
        setText(text);
    }
    // QLabel's own answers for wrapped plain text, measured with the font's metrics instead of
    // laying its selectable text out at up to seven widths.
    QSize sizeHint() const override {
        if (!sizeHint_) {
            const QFontMetrics metrics(font());
            // Starts at eighty average characters and goes narrower for short texts, so that they
            // don't ask for one long strip. Fewer than four lines that fill more than half the
            // width are measured again at half of it, and fewer than two lines that fill more than
            // a quarter at a quarter. From 560, a single line of 200 passes the first test
            // unchanged, as 200 is not above 280, and is then measured again at 140.
            int width = std::min(metrics.averageCharWidth() * 80, maximumWidth()) - extraWidth();
            QRect box = measured(width);
            if (box.height() < 4 * metrics.lineSpacing() && box.width() > width / 2) box = measured(width / 2);
            if (box.height() < 2 * metrics.lineSpacing() && box.width() > width / 4) box = measured(width / 4);
            sizeHint_ = withMargins(box.size());
        }
        return *sizeHint_;
    }
    QSize minimumSizeHint() const override {
        if (!minimumSizeHint_) {
            // Measured at width 0 the text breaks at every chance, which leaves the width of its
            // longest unbreakable piece. At the largest widget width only the text's own line
            // breaks count, which gives the least height.
            QSize smallest(withMargins(measured(0).size()).width(),
                           withMargins(measured(QWIDGETSIZE_MAX - extraWidth()).size()).height());
            // The least height must not exceed the preferred one, or the two hints would
            // contradict each other.
            smallest.setHeight(std::min(smallest.height(), sizeHint().height()));
            minimumSizeHint_ = smallest;
        }
        return *minimumSizeHint_;
    }
    // Keeps the answers for the last four widths measured. A hit doesn't move its entry, so the
    // one measured longest ago is dropped, not the one used least.
    int heightForWidth(int width) const override {
        for (const auto& [known, height] : heights_)
            if (known == width) return height;
        const int height = QLabel::heightForWidth(width);
        if (heights_.size() >= 4) heights_.erase(heights_.begin());
        heights_.emplace_back(width, height);
        return height;
    }

protected:
    // The kept sizes rest on the font, the style, the contents margins and the direction. They are
    // dropped before QLabel handles the event, so a size question raised by that handling is
    // measured afresh.
    bool event(QEvent* event) override {
        switch (event->type()) {
            case QEvent::FontChange:
            case QEvent::StyleChange:
            case QEvent::Polish:
            case QEvent::ContentsRectChange:
            case QEvent::LayoutDirectionChange:
            case QEvent::ApplicationFontChange: forget(); break;
            default: break;
        }
        return QLabel::event(event);
    }

private:
    int extraWidth() const { return 2 * margin() + contentsMargins().left() + contentsMargins().right(); }
    // Subtracting the margins can bring the width below zero, which then counts as 0. The 2000
    // doesn't cut anything off: the returned rectangle may be taller than the box handed in.
    QRect measured(int width) const {
        return QFontMetrics(font()).boundingRect(0, 0, std::max(width, 0), 2000,
                                                 Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text());
    }
    // Adds the margins that extraWidth took off the width, then honours the label's own minimum
    // size.
    QSize withMargins(QSize size) const {
        const QMargins around = contentsMargins();
        return QSize(size.width() + 2 * margin() + around.left() + around.right(),
                     size.height() + 2 * margin() + around.top() + around.bottom())
            .expandedTo(minimumSize());
    }
    // All three caches describe the same text and font, so they are emptied together.
    void forget() {
        heights_.clear();
        sizeHint_.reset();
        minimumSizeHint_.reset();
    }
    mutable std::vector<std::pair<int, int>> heights_;
    mutable std::optional<QSize> sizeHint_;
    mutable std::optional<QSize> minimumSizeHint_;
};

QLabel* symbolLabel(std::string_view symbol, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(entrySymbolIcon(symbol).pixmap(16, 16));
    // A column of 24 for an icon of 16, so the values of rows with different symbols start at the
    // same place.
    label->setFixedWidth(24);
    label->setAlignment(Qt::AlignCenter);
    label->setEnabled(false);  // the secondary colour
    return label;
}

// The identifier becomes the object name and is not read aloud. The button has no text, so the
// caller must set its accessible name.
QToolButton* squareButton(std::string_view symbol, const QString& identifier, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setIcon(entrySymbolIcon(symbol));
    button->setAutoRaise(true);
    button->setFixedSize(44, 44);
    button->setObjectName(identifier);
    // Tab reaches the button, but a click doesn't move the focus to it.
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

QLabel* captionText(const QString& text, QWidget* parent) {
    auto* label = plainText(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    // A palette role rather than a fixed colour, so the caption follows a change of theme.
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// A section's header above the row's line, or the label inline above it.
QVBoxLayout* sectionFrame(QWidget* row, const QString& label, bool inlineLabel) {
    // A widget has one top-level layout, so a row calls this once and adds everything else to the
    // layout it gets back.
    auto* outer = new QVBoxLayout(row);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(inlineLabel ? 6 : 4);
    QLabel* header = captionText(label, row);
    if (!inlineLabel) {
        QFont font = header->font();
        font.setBold(true);
        header->setFont(font);
    }
    outer->addWidget(header);
    return outer;
}

}  // namespace

// MARK: copy confirmation

namespace {

// Read to assistive technologies as an alert: Qt 6.4 has no announcement of its own.
class AlertAccessible final : public QAccessibleWidget {
public:
    explicit AlertAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::AlertMessage) {}
    // Gives the label's visible text as its name. The cast relies on alertFactory, which makes
    // this interface only for a QLabel.
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name) return static_cast<QLabel*>(widget())->text();
        return QAccessibleWidget::text(kind);
    }
};

// Qt asks this for objects of other kinds too, so it must return null for everything but the
// confirmation, which lets Qt go on to its own interfaces. The match rests on the object name set
// in the overlay's constructor; change both together.
QAccessibleInterface* alertFactory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget && widget->objectName() == QLatin1String("copy-confirmation") && qobject_cast<QLabel*>(widget))
        return new AlertAccessible(widget);
    return nullptr;
}

}  // namespace

CopyConfirmationOverlay::CopyConfirmationOverlay(QWidget* row, Scheduler& scheduler)
    : QLabel(row), model_(scheduler, 0), row_(row) {
    // The initialiser of a function-local static runs once, so the factory is installed with the
    // first overlay and not again.
    static const bool installed = [] {
        QAccessible::installFactory(alertFactory);
        return true;
    }();
    (void)installed;
    setObjectName(QStringLiteral("copy-confirmation"));
    // Presses go through to the row underneath, so it can be copied from again while the
    // confirmation is up.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAlignment(Qt::AlignCenter);
    setTextFormat(Qt::PlainText);
    setText(trText(CopyConfirmation::text));
    setAccessibleName(trText(CopyConfirmation::text));
    QFont font = this->font();
    font.setWeight(QFont::DemiBold);
    setFont(font);
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, Qt::white);
    setPalette(colours);
    // Starts fully transparent. follow animates this very effect and casts graphicsEffect()
    // without a check, so no other kind of effect may be set on the overlay.
    auto* effect = new QGraphicsOpacityEffect(this);
    effect->setOpacity(0);
    setGraphicsEffect(effect);
    // The overlay lies over the row outside its layout, so nothing resizes it along with the row;
    // it watches the row's events instead.
    row->installEventFilter(this);
    model_.onAnnounce = [this] {
        QAccessibleEvent event(this, QAccessible::Alert);
        QAccessible::updateAccessibility(&event);
    };
    // The overlay starts out hidden, so the first value needs no fade; follow runs when isShowing
    // changes after that.
    binding_ = new ViewModelBinding(this, [this] { follow(); }, ViewModelBinding::FirstValue::skip);
    binding_->watch(model_.registrar(), {"isShowing"});
    binding_->start();
    // A widget hidden explicitly stays hidden when its parent is shown, so showing the row doesn't
    // bring up the confirmation; follow does.
    QLabel::hide();
}

// Jumps to the end of a running fade. Reaching the full duration finishes the animation, so a
// fade-out also hides the label at once.
void CopyConfirmationOverlay::settle() {
    if (animation_) animation_->setCurrentTime(animation_->duration());
}

void CopyConfirmationOverlay::setTrigger(std::int64_t trigger) { model_.setTrigger(trigger); }

void CopyConfirmationOverlay::follow() {
    auto* effect = static_cast<QGraphicsOpacityEffect*>(graphicsEffect());
    // Stopped first, so that two animations never drive the same opacity. An animation stopped
    // midway doesn't emit finished, so a fade-out cut short by a new copy hides nothing. The next
    // one has no start value and sets out from the opacity reached: interrupted at 0.4, it goes on
    // from 0.4.
    if (animation_) animation_->stop();
    auto* animation = new QPropertyAnimation(effect, "opacity", this);
    animation_ = animation;
    if (model_.isShowing()) {
        // Worked out at each showing, since the row's size and its visible buttons may have
        // changed since the last one.
        setGeometry(coveredArea());
        raise();
        QLabel::show();
        animation->setDuration(static_cast<int>(CopyConfirmation::fadeInSeconds * 1000));
        animation->setEasingCurve(QEasingCurve::OutCubic);
        animation->setEndValue(1.0);
    } else {
        animation->setDuration(static_cast<int>(CopyConfirmation::fadeOutSeconds * 1000));
        animation->setEasingCurve(QEasingCurve::InCubic);
        animation->setEndValue(0.0);
        connect(animation, &QPropertyAnimation::finished, this, [this] {
            // The model may be showing again by the time the fade-out ends, and hiding then would
            // take away the newer confirmation.
            if (!model_.isShowing()) QLabel::hide();
        });
    }
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Follows the row's size and tells the model when the row is hidden. It passes on the base class's
// answer, so the row still gets both events.
bool CopyConfirmationOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == row_ && event->type() == QEvent::Resize) setGeometry(coveredArea());
    if (watched == row_ && event->type() == QEvent::Hide) model_.disappear();
    return QLabel::eventFilter(watched, event);
}

void CopyConfirmationOverlay::hideEvent(QHideEvent* event) { QLabel::hideEvent(event); }

QRect CopyConfirmationOverlay::coveredArea() const {
    QRect area = row_->rect();
    // The row's Copy button stays in sight: after a copy by keyboard it holds the focus.
    for (QToolButton* child : row_->findChildren<QToolButton*>()) {
        // isHidden() is true only for a button hidden itself, so the area comes out right even
        // while the row isn't on screen. The button's left edge is mapped into the row's
        // coordinates, and the minimum keeps the area left of all copy buttons; a row without one
        // is covered whole.
        if (auto* button = dynamic_cast<CopyButton*>(child); button && !button->isHidden())
            area.setRight(std::min(area.right(), button->mapTo(row_, QPoint(0, 0)).x() - buttonGap));
    }
    return area;
}

void CopyConfirmationOverlay::paintEvent(QPaintEvent* event) {
    {
        // This painter has to end before QLabel starts its own, as a widget can have only one
        // active painter. The inner block ends it, and the text then lands on the green.
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x34, 0xc7, 0x59));
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
    QLabel::paintEvent(event);
}

CopyButton::CopyButton(const QString& identifier, const QString& field, QWidget* parent) : QToolButton(parent) {
    setIcon(entrySymbolIcon("doc.on.doc"));
    setAutoRaise(true);
    setFixedSize(44, 44);
    setObjectName(identifier);
    // Named after its field: a screen reader lists the detail's buttons by name.
    const QString name = tr("Copy %1").arg(field);
    setToolTip(name.toHtmlEscaped());
    setAccessibleName(name);
}

// MARK: rows

CopyCountingRow::CopyCountingRow(const RowContext& context, const std::optional<Uuid>& externalCopyID, QWidget* parent)
    : QWidget(parent), context_(context), externalCopyID_(externalCopyID) {
    // A plain QWidget subclass doesn't draw a style sheet background unless this is set.
    setAttribute(Qt::WA_StyledBackground);
}

void CopyCountingRow::countCopy() {
    ++copyCount_;
    // Made at the first copy: most rows of a detail are never copied from.
    if (!overlay_) {
        // A child of the row, so Qt deletes it with the row.
        overlay_ = new CopyConfirmationOverlay(this, context_.session->runtime().scheduler);
        overlay_->setGeometry(rect());
    }
    // The counter only goes up, so each copy gives the overlay a trigger it hasn't had before,
    // even when the same value is copied twice.
    overlay_->setTrigger(copyCount_);
}

// A new id counts as one copy; the same id again does nothing, so repeated updates don't repeat
// the confirmation. Clearing the id shows nothing, but the same id set after that counts again. An
// id given to the constructor is only stored, so building a row never confirms an earlier copy.
void CopyCountingRow::setExternalCopyID(const std::optional<Uuid>& id) {
    if (id == externalCopyID_) return;
    externalCopyID_ = id;
    if (id) countCopy();
}

// The base is initialised before the members, so options.externalCopyID is read before options is
// moved from.
FieldRow::FieldRow(const RowContext& context, Options options, QWidget* parent)
    : CopyCountingRow(context, options.externalCopyID, parent), options_(std::move(options)) {
    // The key goes into the object names of both the value and the copy button, after the screen's
    // prefix.
    key_ = qs(EntryDetail::fieldKey(options_.label.toStdString(), options_.accessibilityKey));
    QVBoxLayout* outer = sectionFrame(this, options_.label, options_.showsInlineLabel);
    auto* line = new QHBoxLayout;
    line->addWidget(symbolLabel(options_.symbol, this));
    auto* value =
        new ValueLabel(qs(options_.value.view()), Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard, this);
    value->setObjectName(context_.prefix + "." + key_ + ".value");
    line->addWidget(value, 1);
    auto* copyButton = new CopyButton(context_.prefix + ".copy." + key_, options_.label, this);
    connect(copyButton, &QToolButton::clicked, this, [this] { copy(); });
    line->addWidget(copyButton);
    outer->addLayout(line);
    if (options_.copiesOnTap) setCursor(Qt::PointingHandCursor);
}

void FieldRow::copy() {
    // The callback may run after the row is gone; the QPointer is null by then and the count is
    // skipped. The value is captured as a copy for the same reason, so neither function needs the
    // row to be alive.
    QPointer<FieldRow> self(this);
    SecureString value = options_.value;
    SecretAccess::copy(context_.session, false, [value](const DatabaseViewModel&) { return value; }, [self] {
        if (self) self->countCopy();
    });
}

// The copy button handles its own left press, so this covers the rest of the row. The base handler
// still runs after a copy.
void FieldRow::mousePressEvent(QMouseEvent* event) {
    if (options_.copiesOnTap && event->button() == Qt::LeftButton) copy();
    CopyCountingRow::mousePressEvent(event);
}

ProtectedFieldRow::ProtectedFieldRow(const RowContext& context, const QString& label, SecureString value,
                                     bool showsInlineLabel, QWidget* parent)
    : CopyCountingRow(context, std::nullopt, parent), label_(label), value_(std::move(value)) {
    const QString key = qs(EntryDetail::fieldKey(label.toStdString()));
    QVBoxLayout* outer = sectionFrame(this, label, showsInlineLabel);
    auto* line = new QHBoxLayout;
    line->addWidget(symbolLabel("lock.fill", this));
    valueLabel_ = new ValueLabel({}, Qt::TextSelectableByMouse, this);  // filled only while revealed
    valueLabel_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    concealed_ = plainText(qs(PasswordPresentation::concealedText), this);
    concealed_->setAccessibleName(tr("Hidden protected field"));
    concealed_->setEnabled(false);
    // Both labels get the same stretch and refresh shows just one of them, so the shown one takes
    // all the room before the buttons.
    line->addWidget(valueLabel_, 1);
    line->addWidget(concealed_, 1);
    line->addSpacing(12);
    revealButton_ = squareButton("eye.fill", context_.prefix + ".protected-field." + key + ".reveal", this);
    line->addWidget(revealButton_);
    auto* copyButton = new CopyButton(context_.prefix + ".copy." + key, label, this);
    line->addWidget(copyButton);
    outer->addLayout(line);
    QPointer<ProtectedFieldRow> self(this);
    connect(revealButton_, &QToolButton::clicked, this, [this, self] {
        // The row keeps no revealed flag of its own: press works on reveal_, and refresh then
        // reads the outcome back from it.
        RevealState::press(reveal_, context_.session, [self] {
            if (self) self->refresh();
        });
    });
    connect(copyButton, &QToolButton::clicked, this, [this, self] {
        // Copied while the row is certain to exist; the source function then works without it.
        SecureString value = value_;
        SecretAccess::copy(context_.session, true, [value](const DatabaseViewModel&) { return value; }, [self] {
            if (self) self->countCopy();
        });
    });
    refresh();
}

// Sets every part that depends on the reveal state in one go, so it can be called at any time and
// any number of times.
void ProtectedFieldRow::refresh() {
    const bool revealed = reveal_->isRevealed();
    // The value sits in a widget only while shown.
    static_cast<ValueLabel*>(valueLabel_)->setValue(revealed ? qs(value_.view()) : QString());
    // Hiding the label alone would leave the text in it, which is why the value is also replaced
    // by an empty string when concealed.
    valueLabel_->setVisible(revealed);
    concealed_->setVisible(!revealed);
    // Disabled while authentication runs, so a second press can't start another.
    revealButton_->setEnabled(!reveal_->isAuthenticating());
    revealButton_->setIcon(entrySymbolIcon(revealed ? "eye.slash.fill" : "eye.fill"));
    // The label describes what the button does in the current state, so it is set anew at each
    // refresh for the tooltip and for screen readers.
    const QString help = qs(PasswordPresentation::visibilityLabel(label_.toStdString(), revealed));
    revealButton_->setToolTip(help);
    revealButton_->setAccessibleName(help);
}

// Keeps the entry's id instead of its password. The entry is looked up at each copy and each
// refresh while revealed, so a changed password is picked up without rebuilding the row, and an
// entry that no longer exists gives an empty string.
PasswordFieldRow::PasswordFieldRow(const RowContext& context, const Uuid& entryID,
                                   const std::optional<Uuid>& externalCopyID, QWidget* parent)
    : PasswordFieldRow(
          context,
          [entryID](const DatabaseViewModel& open) {
              const KPEntry* entry = open.entry(entryID);
              return entry ? open.resolvedPassword(*entry) : SecureString();
          },
          externalCopyID, parent) {}

// The general form: where the password comes from is up to source, which is run against the open
// database when it is needed.
PasswordFieldRow::PasswordFieldRow(const RowContext& context, Source source,
                                   const std::optional<Uuid>& externalCopyID, QWidget* parent)
    : CopyCountingRow(context, externalCopyID, parent), source_(std::move(source)) {
    QVBoxLayout* outer = sectionFrame(this, tr("Password"), false);
    display_ = new PasswordDisplayRow(this);
    // The detail's own lock symbol in the secondary colour, as the protected fields show it.
    display_->glyph()->setPixmap(entrySymbolIcon("lock.fill").pixmap(16, 16));
    display_->glyph()->setEnabled(false);
    revealButton_ = squareButton("eye.fill", context_.prefix + ".password.reveal", this);
    auto* copyButton = new CopyButton(context_.prefix + ".copy.password", tr("Password"), this);
    display_->actions()->addWidget(revealButton_);
    display_->actions()->addWidget(copyButton);
    outer->addWidget(display_);
    QPointer<PasswordFieldRow> self(this);
    connect(revealButton_, &QToolButton::clicked, this, [this, self] {
        RevealState::press(reveal_, context_.session, [self] {
            if (self) self->refresh();
        });
    });
    connect(copyButton, &QToolButton::clicked, this, [this] { copy(); });
    setCursor(Qt::PointingHandCursor);
    // Called last, since it needs both the display and the reveal button; it sets the button's
    // name and the concealed state.
    refresh();
}

// Hands over the source function instead of a password, so nothing is resolved here and the row
// holds no copy of the secret.
void PasswordFieldRow::copy() {
    QPointer<PasswordFieldRow> self(this);
    SecretAccess::copy(context_.session, true, source_, [self] {
        if (self) self->countCopy();
    });
}

// Left presses that no child takes copy the password, which is what the pointing hand cursor
// announces.
void PasswordFieldRow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) copy();
    CopyCountingRow::mousePressEvent(event);
}

// A concealed password needs no update: refresh asks source_ again when it is next revealed.
void PasswordFieldRow::passwordChanged() {
    if (reveal_->isRevealed()) refresh();
}

void PasswordFieldRow::refresh() {
    const bool revealed = reveal_->isRevealed();
    // Stays without a value while concealed, which differs from a revealed password that is empty.
    // source_ isn't even asked in that case.
    std::optional<SecureString> text;
    if (revealed) text = source_(*context_.session);
    display_->setRevealedText(text);
    display_->meter()->hide();  // the detail shows the password, not its strength
    revealButton_->setEnabled(!reveal_->isAuthenticating());
    revealButton_->setIcon(entrySymbolIcon(revealed ? "eye.slash.fill" : "eye.fill"));
    const QString help = qs(PasswordPresentation::visibilityLabel(tr("Password").toStdString(), revealed));
    revealButton_->setToolTip(help);
    revealButton_->setAccessibleName(help);
}

// The open button exists only when NoteLinks can make an address of the text, so a row with
// something else in the field offers just the copy.
URLFieldRow::URLFieldRow(const RowContext& context, const QString& label, SecureString url,
                         const std::optional<Uuid>& externalCopyID, bool isMain, QWidget* parent)
    : CopyCountingRow(context, externalCopyID, parent), url_(std::move(url)) {
    QVBoxLayout* outer = sectionFrame(this, label, false);
    auto* line = new QHBoxLayout;
    line->addWidget(symbolLabel("globe", this));
    auto* text = new ValueLabel(qs(url_.view()), Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard, this);
    line->addWidget(text, 1);
    if (NoteLinks::openableURL(url_.view())) {
        open_ = squareButton("arrow.up.right.square", QStringLiteral("entry.url.open"), this);
        open_->setToolTip(tr("Open"));
        open_->setAccessibleName(tr("Open"));
        // The text is checked once more at the click, since openExternalURL applies its own scheme
        // test.
        connect(open_, &QToolButton::clicked, this, [this] { openExternalURL(url_.view()); });
        line->addWidget(open_);
    }
    auto* copyButton = new CopyButton(isMain ? QStringLiteral("entry.copy.url") : QStringLiteral("entry.copy.url"), label, this);
    QPointer<URLFieldRow> self(this);
    connect(copyButton, &QToolButton::clicked, this, [this, self] {
        SecureString value = url_;
        SecretAccess::copy(context_.session, false, [value](const DatabaseViewModel&) { return value; }, [self] {
            if (self) self->countCopy();
        });
    });
    line->addWidget(copyButton);
    outer->addLayout(line);
}

// MARK: one-time code

CountdownRing::CountdownRing(QWidget* parent) : QWidget(parent) {
    setFixedSize(40, 40);
    setObjectName(QStringLiteral("entry.totp.ring"));
}

// Comparing first keeps refreshes that bring nothing new from repainting the ring. The accessible
// name carries the bare seconds, so it has to change along with them.
void CountdownRing::setValues(double progress, std::int64_t seconds) {
    if (progress == progress_ && seconds == seconds_) return;
    progress_ = progress;
    seconds_ = seconds;
    setAccessibleName(QString::number(seconds));
    update();
}

bool CountdownRing::isGreen() const { return EntryDetail::countdownRingIsGreen(progress_); }

void CountdownRing::paintEvent(QPaintEvent*) {
    ++paints_;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen is 3 wide and reaches 1.5 to either side of its path, so an inset of 2 keeps the
    // stroke inside the widget.
    const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
    QPen track(palette().color(QPalette::Mid), 3, Qt::SolidLine, Qt::FlatCap);
    painter.setPen(track);
    painter.drawEllipse(box);
    QPen arc(isGreen() ? QColor(0x34, 0xc7, 0x59) : QColor(0xff, 0x95, 0x00), 3, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(arc);
    // In Qt's sixteenths of a degree, 90 * 16 is twelve o'clock and a negative span runs
    // clockwise. A progress of 0.5 gives -2880, half a turn; 1 gives -5760, the full circle over
    // the track.
    painter.drawArc(box, 90 * 16, -static_cast<int>(progress_ * 360 * 16));
    QFont font = painter.font();
    font.setPointSizeF(font.pointSizeF() * 0.8);
    painter.setFont(font);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(rect(), Qt::AlignCenter, QLocale().toString(static_cast<qlonglong>(seconds_)));
}

// The model is made from the session's clock before any widget exists, and the label and the ring
// are filled from it later, through the binding.
TOTPSection::TOTPSection(const RowContext& context, const TOTPConfig& config, const SymmetricKey& sessionKey,
                         const std::optional<Uuid>& externalCopyID, QWidget* parent)
    : CopyCountingRow(context, externalCopyID, parent),
      model_(std::make_shared<TOTPViewModel>(config, sessionKey, context.session->runtime().clock)) {
    QVBoxLayout* outer = sectionFrame(this, tr("One-Time Password"), false);
    auto* line = new QHBoxLayout;
    ring_ = new CountdownRing(this);
    line->addWidget(ring_);
    code_ = plainText({}, this);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(font.pointSizeF() * 1.6);
    font.setBold(true);
    code_->setFont(font);
    code_->setObjectName(context_.prefix + ".totp.code");
    line->addWidget(code_);
    line->addStretch(1);
    auto* copyButton = new CopyButton(context_.prefix + ".copy.totp", tr("One-Time Password"), this);
    connect(copyButton, &QToolButton::clicked, this, [this] { copy(); });
    line->addWidget(copyButton);
    outer->addLayout(line);
    // Comes after code_ and ring_ are made, because refresh writes to both without a check.
    auto* binding = new ViewModelBinding(this, [this] { refresh(); });
    binding->watch(model_->observation());
    binding->start();
    setCursor(Qt::PointingHandCursor);
}

// A visible section can be destroyed without its own hideEvent running, since QWidget's destructor
// no longer reaches the override.
TOTPSection::~TOTPSection() { model_->stopRefreshing(); }

void TOTPSection::refresh() {
    code_->setText(qs(model_->code()));
    ring_->setValues(model_->progress(), model_->secondsRemaining());
}

void TOTPSection::copy() {
    // The code on screen, as shown; never reported to the session.
    SecretAccess::copyField(model_->code());
    countCopy();
}

// The label and the ring leave the press to the section, so a click on the code itself copies it.
void TOTPSection::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) copy();
    CopyCountingRow::mousePressEvent(event);
}

// Paired with hideEvent, so the model refreshes only while the section can be seen and starts
// again at the next showing.
void TOTPSection::showEvent(QShowEvent* event) {
    CopyCountingRow::showEvent(event);
    TOTPViewModel::startRefreshing(model_, context_.session->runtime().scheduler);
}

void TOTPSection::hideEvent(QHideEvent* event) {
    model_->stopRefreshing();
    CopyCountingRow::hideEvent(event);
}

// MARK: tags

TagCapsule::TagCapsule(const QString& tag, bool outlined, const QString& symbol, QWidget* parent)
    : QWidget(parent), tag_(tag), outlined_(outlined), symbol_(symbol) {
    QFont font = this->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    setFont(font);
    // The capsule may shrink below its hint, and the tag is then elided, but it never grows beyond
    // it.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    setAccessibleName(tag);
}

QSize TagCapsule::sizeHint() const {
    // Fractional advances rounded up, so the whole tag fits when there is room.
    const QFontMetricsF metrics(font());
    // The 16 is the padding of 8 on either side that paintEvent takes off again, and the 2 is
    // slack. An advance of 40.3 with a line height of 17 gives 41 + 2 + 16 = 59 by 25; a symbol
    // adds 17 + 3 and makes it 79.
    int width = static_cast<int>(std::ceil(metrics.horizontalAdvance(tag_))) + 2 + 16;
    const int line = static_cast<int>(std::ceil(metrics.height()));
    if (!symbol_.isEmpty()) width += line + 3;
    return {width, line + 8};
}

// Room for the ellipsis and the padding, the least an elided tag needs. TagFlowLayout doesn't go
// below this width.
QSize TagCapsule::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(QStringLiteral("\u2026")) + 16, metrics.height() + 8};
}

void TagCapsule::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inwards, so that an outline 1 wide falls on whole pixels and isn't cut off at
    // the edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = box.height() / 2;
    if (outlined_) {
        painter.setPen(QPen(palette().color(QPalette::Mid), 1));
        painter.setBrush(Qt::NoBrush);
    } else {
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(QPalette::Midlight));
    }
    painter.drawRoundedRect(box, radius, radius);
    QRect inner = rect().adjusted(8, 4, -8, -4);
    if (!symbol_.isEmpty()) {
        const int side = inner.height();
        entrySymbolIcon(symbol_.toStdString()).paint(&painter, QRect(inner.left(), inner.top(), side, side));
        // Moves only the left edge, so the text gets what is left after the symbol and the gap of
        // 3, the same sum that sizeHint adds.
        inner.setLeft(inner.left() + side + 3);
    }
    painter.setPen(palette().color(outlined_ ? QPalette::PlaceholderText : QPalette::WindowText));
    // Advances are fractional and the box is in whole pixels; the extra 1 keeps a tag that just
    // fits from being elided.
    const QString shown = QFontMetricsF(font()).elidedText(tag_, Qt::ElideRight, inner.width() + 1);
    painter.drawText(inner, Qt::AlignVCenter | Qt::AlignLeft, shown);
}

TagFlowLayout::TagFlowLayout(QWidget* parent, int spacing) : QLayout(parent), gap_(spacing) {
    setContentsMargins(0, 0, 0, 0);
}

// A layout owns its items. The widgets inside them belong to the parent widget and are not deleted
// here.
TagFlowLayout::~TagFlowLayout() {
    for (auto* item : items_) delete item;
}

void TagFlowLayout::addItem(QLayoutItem* item) { items_.push_back(item); }

// Qt walks a layout by asking for rising indexes until it gets null, so an index out of range must
// be answered and not treated as an error.
QLayoutItem* TagFlowLayout::itemAt(int index) const {
    return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)] : nullptr;
}

// Ownership passes to the caller, which has to delete the item; the destructor no longer knows it.
QLayoutItem* TagFlowLayout::takeAt(int index) {
    if (index < 0 || index >= count()) return nullptr;
    QLayoutItem* item = items_[static_cast<std::size_t>(index)];
    items_.erase(items_.begin() + index);
    return item;
}

// Measures and places with the same code, so the height promised for a width is the height used at
// that width. Without a place it only measures; without a width the children are arranged with no
// limit.
QSize TagFlowLayout::arrange(std::optional<int> width, const QRect* place) const {
    std::vector<FlowMeasure> children;
    for (auto* item : items_) {
        // Wraps a child as a function that flowArrangement can ask with or without a width. A
        // proposed width replaces the preferred one but never goes below the minimum: with a
        // minimum of 28, a proposal of 20 gives 28 and one of 60 gives 60. The height stays the
        // preferred one, as a tag has a single line.
        children.push_back([item](std::optional<double> proposed) {
            QSize hint = item->sizeHint();
            if (proposed) hint.setWidth(std::max(item->minimumSize().width(), static_cast<int>(*proposed)));
            return FlowSize{double(hint.width()), double(hint.height())};
        });
    }
    auto arrangement =
        flowArrangement(width ? std::optional<double>(*width) : std::nullopt, children, static_cast<double>(gap_));
    if (place) {
        for (std::size_t i = 0; i < items_.size(); ++i) {
            const auto& at = arrangement.positions[i];
            const auto& size = arrangement.sizes[i];
            // The arrangement counts from its own corner, so the origin of the place is added to
            // each position.
            items_[i]->setGeometry(QRect(place->x() + static_cast<int>(at.x), place->y() + static_cast<int>(at.y),
                                         static_cast<int>(size.width), static_cast<int>(size.height)));
        }
    }
    // Rounded up, so that the layout never reports less room than its children take.
    return {static_cast<int>(std::ceil(arrangement.size.width)), static_cast<int>(std::ceil(arrangement.size.height))};
}

QSize TagFlowLayout::sizeHint() const { return arrange(std::nullopt, nullptr); }

// The largest child decides, not the sum: in a narrow place each tag can have a line to itself.
QSize TagFlowLayout::minimumSize() const {
    QSize size;
    for (auto* item : items_) size = size.expandedTo(item->minimumSize());
    return size;
}

int TagFlowLayout::heightForWidth(int width) const { return arrange(width, nullptr).height(); }

// The base class stores the rectangle; placing the children is up to arrange, which gets the width
// as its limit.
void TagFlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect.width(), &rect);
}

// MARK: notes

SelectableNotesText::SelectableNotesText(const QString& text, QWidget* parent) : QTextBrowser(parent) {
    setObjectName(QStringLiteral("entry.notes"));
    // A clicked link is handed over, never loaded into the view (a file: link would be).
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::LinksAccessibleByMouse |
                            Qt::LinksAccessibleByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    // Filled before the view owns it: a document without a layout lays nothing out while
    // the runs go in (the view's own would relayout at every insertion, at a width it never
    // shows).
    auto* filled = new QTextDocument(this);
    filled->setDefaultFont(font());
    // With no margin the document's height is that of the text alone, and its width matches the
    // one the view is asked about.
    filled->setDocumentMargin(0);
    filled->setUndoRedoEnabled(false);
    // One pass: plain runs and link runs in order, all inserted as text (markup in notes
    // stays text).
    QTextCursor cursor(filled);
    cursor.beginEditBlock();
    QTextCharFormat plainFormat;
    QTextCharFormat linkFormat;
    linkFormat.setAnchor(true);
    linkFormat.setForeground(palette().color(QPalette::Link));
    linkFormat.setFontUnderline(true);
    int at = 0;
    for (const auto& link : NoteLinks::detect(text.toStdString())) {
        // A link that starts before the text already inserted overlaps the one before and is
        // dropped, or its characters would go in twice: with at on 12, a link starting at 8 is
        // skipped. Its text still appears as part of a run.
        if (link.start < at) continue;
        cursor.insertText(text.mid(at, link.start - at), plainFormat);
        linkFormat.setAnchorHref(qs(link.url));
        cursor.insertText(text.mid(link.start, link.length), linkFormat);
        at = link.start + link.length;
    }
    // Takes the rest after the last link, or the whole text when there is no link at all.
    cursor.insertText(text.mid(at), plainFormat);
    cursor.endEditBlock();
    setDocument(filled);
    // A clicked link goes through the same gates as any other address, so one with another scheme
    // opens nothing.
    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
        openExternalURL(url.toString(QUrl::FullyEncoded).toStdString());
    });
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    // Exactly 4096 characters still count as short. Longer notes keep their paragraph lengths, so
    // a height can be estimated without touching the document.
    measuresExactly_ = text.size() <= exactMeasureLimit;
    if (!measuresExactly_) {
        for (const auto& paragraph : QStringView(text).split(u'\n')) paragraphLengths_.push_back(int(paragraph.size()));
    }
}

// Searched from the front, which is cheap, since exactHeight never keeps more than four widths.
std::optional<int> SelectableNotesText::measuredHeight(int width) const {
    for (const auto& [measuredWidth, height] : measured_)
        if (measuredWidth == width) return height;
    return std::nullopt;
}

// Costs a full layout for a width not yet measured. That is why heightForWidth comes here only for
// short notes, while long ones arrive in the last step of timerEvent, with most of the work done.
// It changes the document's width although it is const.
int SelectableNotesText::exactHeight(int width) const {
    if (auto known = measuredHeight(width)) return *known;
    // Laid out in place: the view keeps this width when it gets it.
    QTextDocument* doc = document();
    if (doc->textWidth() != width) doc->setTextWidth(width);
    // Rounded up, so that the last line isn't cut off by a fraction of a pixel.
    const int height = static_cast<int>(std::ceil(doc->size().height()));
    if (measured_.size() >= 4) measured_.erase(measured_.begin());
    measured_.emplace_back(width, height);
    return height;
}

int SelectableNotesText::estimatedHeight(int width) const {
    // Lines of average characters, wrapped at the width; the exact height replaces it.
    const QFontMetrics metrics(document()->defaultFont());
    // With a width of 600 and characters of 8 on average, 75 fit on a line; paragraphs of 0, 75
    // and 160 characters then take 1, 1 and 3 lines. The inner limit prevents a division by zero,
    // the outer one a line with less than one character.
    const double perLine = std::max(1.0, double(width) / std::max(1, metrics.averageCharWidth()));
    int lines = 0;
    for (int length : paragraphLengths_) lines += std::max(1, int(std::ceil(length / perLine)));
    return lines * metrics.lineSpacing();
}

int SelectableNotesText::heightForWidth(int width) const {
    if (width <= 0) return QTextBrowser::sizeHint().height();
    if (measuresExactly_) return exactHeight(width);
    // For long notes the answer for one width can change from the estimate to the exact height.
    // timerEvent calls updateGeometry when that happens, so the layouts ask again.
    if (auto known = measuredHeight(width)) return *known;
    return estimatedHeight(width);
}

QSize SelectableNotesText::sizeHint() const {
    // A view that is still very narrow is asked about at 200 instead, or its notes would seem far
    // taller than they will be.
    const int width = std::max(200, this->width());
    return {width, heightForWidth(width)};
}

bool SelectableNotesText::isLaidOut() const { return measuredHeight(viewport()->width()).has_value(); }

void SelectableNotesText::layOutInSteps() {
    // Painting lays out only as far down as it draws; the rest goes a part per turn of the
    // event loop.
    if (!layoutStep_.isActive()) layoutStep_.start(0, this);
}

// Lays out one more part per call. For an estimate of 5000 the first two turns reach 2048 and 4096
// and return; the third would reach 6144, so the timer stops and exactHeight finishes the rest.
void SelectableNotesText::timerEvent(QTimerEvent* event) {
    // The base class runs timers of its own on this object, and their events have to reach it.
    if (event->timerId() != layoutStep_.timerId()) return QTextBrowser::timerEvent(event);
    const int width = viewport()->width();
    if (width <= 0 || measuredHeight(width)) return layoutStep_.stop();
    // Comes before the step is added, since a new width sets laidOutTo_ back to 0.
    followWidth();
    // Asking what lies at a height lays the text out down to it, and no further.
    laidOutTo_ += layoutStepPixels;
    if (laidOutTo_ < estimatedHeight(width)) {
        document()->documentLayout()->hitTest(QPointF(0, laidOutTo_), Qt::FuzzyHit);
        return;
    }
    layoutStep_.stop();
    const int height = exactHeight(width);
    if (minimumHeight() != height) setMinimumHeight(height);
    // The minimum height alone doesn't renew the size hint, so the layouts are told that it has
    // changed as well.
    updateGeometry();
}

void SelectableNotesText::followWidth() {
    const int width = viewport()->width();
    // Short notes are left out, because exactHeight sets their width. Leaving early on an
    // unchanged width also matters: setting it again would throw away the progress in laidOutTo_.
    if (measuresExactly_ || width <= 0 || document()->textWidth() == width) return;
    // Each new width starts the layout over: the settling scroll area tries several.
    document()->setTextWidth(width);
    laidOutTo_ = 0;
}

void SelectableNotesText::paintEvent(QPaintEvent* event) {
    // The document must have the view's width before it is painted, since resizeEvent leaves it
    // alone for long notes.
    followWidth();
    QTextBrowser::paintEvent(event);
    // The rest of the text once the frame is out.
    if (!measuresExactly_ && !isLaidOut()) layOutInSteps();
}

void SelectableNotesText::resizeEvent(QResizeEvent* event) {
    if (measuresExactly_) {
        QTextBrowser::resizeEvent(event);
        const int height = heightForWidth(viewport()->width());
        // A new minimum height can lead to another resize event; setting it only when it differs
        // lets that come to rest.
        if (minimumHeight() != height) setMinimumHeight(height);
        updateGeometry();
        return;
    }
    // The text editor would lay the whole text out here, down to the bottom of a view as
    // tall as the notes; the document gets the width when it is painted or laid out.
    QAbstractScrollArea::resizeEvent(event);
    const int width = viewport()->width();
    if (width <= 0) return;
    // A width measured before gets its exact height back at once and needs no estimate in between.
    if (auto known = measuredHeight(width)) {
        if (minimumHeight() != *known) setMinimumHeight(*known);
        return;
    }
    // Holds the place until the last step of timerEvent puts the exact height in. The painting
    // that follows the resize starts those steps.
    const int estimate = estimatedHeight(width);
    if (minimumHeight() != estimate) setMinimumHeight(estimate);
}

void SelectableNotesText::keyPressEvent(QKeyEvent* event) {
    // Copy over a selection copies that selection, as plain text.
    if (event->matches(QKeySequence::Copy) && textCursor().hasSelection()) {
        // Returning here keeps the text browser's own copy from running too, which would put the
        // selection on the clipboard with its formatting and around SecretAccess.
        SecretAccess::copySelection(textCursor().selection().toPlainText().toStdString());
        event->accept();
        return;
    }
    QTextBrowser::keyPressEvent(event);
}

// MARK: attachments

namespace {

class AttachmentPreviewDialog final : public QDialog {
public:
    AttachmentPreviewDialog(const std::filesystem::path& file, const QString& name, QWidget* parent)
        : QDialog(parent), file_(file) {
        setObjectName(QStringLiteral("entry.attachment.preview"));
        setWindowTitle(name);
        setWindowModality(Qt::WindowModal);
        auto* layout = new QVBoxLayout(this);
        const QString path = QString::fromStdString(file.string());
        QImageReader reader(path);
        reader.setAllocationLimit(64);
        // The size is asked for before decoding, so an image of more than 8192 on a side is never
        // decoded. Such a file, like one that is no image, goes on to the text check below.
        const QSize size = reader.size();
        QImage image;
        if (reader.canRead() && size.isValid() && size.width() <= 8192 && size.height() <= 8192) image = reader.read();
        if (!image.isNull()) {
            auto* picture = new QLabel(this);
            // Limiting the box by the image's own size keeps small pictures from being enlarged:
            // 100 by 80 stays as it is, while 1440 by 520 gets a box of 720 by 520 and ends up as
            // 720 by 260.
            picture->setPixmap(QPixmap::fromImage(image.scaled(image.size().boundedTo(QSize(720, 520)),
                                                               Qt::KeepAspectRatio, Qt::SmoothTransformation)));
            picture->setAlignment(Qt::AlignCenter);
            layout->addWidget(picture, 1);
        } else if (auto text = readText(path)) {
            auto* view = new QPlainTextEdit(this);
            view->setReadOnly(true);
            view->setPlainText(*text);
            view->setMinimumSize(560, 360);
            layout->addWidget(view, 1);
        } else {
            layout->addWidget(plainText(tr("No preview is available for this file."), this));
        }
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
        auto* open = buttons->addButton(tr("Open With Default Application"), QDialogButtonBox::ActionRole);
        auto* save = buttons->addButton(tr("Save a Copy\u2026"), QDialogButtonBox::ActionRole);
        // Goes straight to the opener, because openExternalURL would refuse a local file's
        // address. Buttons with the action role don't close the dialog.
        connect(open, &QPushButton::clicked, this,
                [this] { externalURLOpener()(QUrl::fromLocalFile(QString::fromStdString(file_.string()))); });
        connect(save, &QPushButton::clicked, this, [this, name] { saveCopy(this, file_, name); });
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        layout->addWidget(buttons);
    }

    // Needs no preview dialog, so the row's own button uses it too. It returns at once: the
    // chooser stays open without blocking and deletes itself when closed, and the path is captured
    // by value for the choice that comes later.
    static void saveCopy(QWidget* parent, const std::filesystem::path& file, const QString& name) {
        auto* chooser = new QFileDialog(parent, tr("Save a Copy"), name);
        chooser->setAcceptMode(QFileDialog::AcceptSave);
        chooser->setAttribute(Qt::WA_DeleteOnClose);
        chooser->setWindowModality(Qt::WindowModal);
        QObject::connect(chooser, &QFileDialog::fileSelected, chooser, [file](const QString& target) {
            // QFile::copy doesn't overwrite an existing file, so a chosen target that exists is
            // removed first.
            QFile::remove(target);
            QFile::copy(QString::fromStdString(file.string()), target);
        });
        chooser->open();
    }

private:
    // Yields a text only for what looks like UTF-8, and no value for a file that can't be opened.
    // At most 262144 bytes are read, so a longer file is shown by its beginning; an empty file
    // counts as text and gives an empty view.
    static std::optional<QString> readText(const QString& path) {
        constexpr qint64 cap = 256 * 1024;
        QFile source(path);
        if (!source.open(QIODevice::ReadOnly)) return std::nullopt;
        const QByteArray bytes = source.read(cap);
        // A zero byte is taken as the mark of binary data, before any decoding.
        if (bytes.contains('\0')) return std::nullopt;
        auto decoded = QString::fromUtf8(bytes);
        // Decoding puts this character in place of invalid bytes, so finding it means the file
        // isn't shown as text.
        if (decoded.contains(QChar::ReplacementCharacter)) return std::nullopt;
        return decoded;
    }
    std::filesystem::path file_;
};

}  // namespace

AttachmentRowWidget::AttachmentRowWidget(std::shared_ptr<AttachmentRowModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName(qs(model_->identifier()));
    // The row takes the focus by click and by Tab, which keyPressEvent needs to open the
    // attachment without a mouse.
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(qs(model_->displayName()));
    setCursor(Qt::PointingHandCursor);
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 2, 0, 2);
    line->addWidget(symbolLabel("paperclip", this));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    name_ = plainText(qs(model_->displayName()), this);
    size_ = captionText({}, this);
    texts->addWidget(name_);
    texts->addWidget(size_);
    line->addLayout(texts, 1);
    progress_ = captionText(tr("Opening\u2026"), this);
    line->addWidget(progress_);
    share_ = squareButton("square.and.arrow.up", QStringLiteral("entry.attachment.share"), this);
    share_->setToolTip(tr("Save a Copy\u2026"));
    share_->setAccessibleName(tr("Save a Copy\u2026"));
    connect(share_, &QToolButton::clicked, this, [this] {
        // Asked again at the click, because the preview file is removed when its dialog closes.
        if (model_->previewPath()) AttachmentPreviewDialog::saveCopy(this, *model_->previewPath(), qs(model_->displayName()));
    });
    line->addWidget(share_);
    // Starts after all labels and buttons exist, since refresh sets them without checks.
    auto* binding = new ViewModelBinding(this, [this] { refresh(); });
    binding->watch(model_->registrar());
    binding->start();
}

void AttachmentRowWidget::refresh() {
    using State = AttachmentRowModel::State;
    const State state = model_->state();
    setEnabled(state != State::dangling);
    name_->setEnabled(state != State::dangling);
    // A known size is shown in any state. Without one, a dangling attachment reads as unavailable,
    // and in the other states the line is hidden so that it leaves no gap.
    if (auto count = model_->byteCount()) {
        size_->setText(QLocale().formattedDataSize(static_cast<qint64>(*count), 1, QLocale::DataSizeSIFormat));
        size_->show();
    } else if (state == State::dangling) {
        size_->setText(tr("Unavailable"));
        size_->show();
    } else {
        size_->hide();
    }
    progress_->setVisible(state == State::resolving);
    share_->setVisible(state != State::resolving && model_->previewPath().has_value());
    // The model can report changes while its preview is up; the flag keeps a second dialog from
    // opening.
    if (state == State::previewing && !dialogOpen_) openPreviewDialog();
}

void AttachmentRowWidget::openPreviewDialog() {
    // Set before the dialog is made, so a refresh that comes in between finds it set.
    dialogOpen_ = true;
    // A child of the row: a lock that takes the detail away takes the preview with it.
    auto* dialog = new AttachmentPreviewDialog(*model_->previewPath(), qs(model_->displayName()), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<AttachmentRowWidget> self(this);
    // Runs however the dialog is closed, so the preview doesn't outlast it, and clears the flag so
    // that the attachment can be opened again.
    connect(dialog, &QDialog::finished, this, [self] {
        if (!self) return;
        self->dialogOpen_ = false;
        self->model_->removePreview();
    });
    dialog->open();
}

void AttachmentRowWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) model_->open();
    QWidget::mousePressEvent(event);
}

void AttachmentRowWidget::keyPressEvent(QKeyEvent* event) {
    // These keys end here and aren't passed on, so Space doesn't also reach a widget around the
    // row.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        model_->open();
        return;
    }
    QWidget::keyPressEvent(event);
}

// MARK: icon

std::shared_ptr<WebsiteIconLoader>& FaviconView::sharedLoader() {
    // Empty until a loader is assigned through the returned reference; views made before that look
    // up no icon.
    static std::shared_ptr<WebsiteIconLoader> loader;
    return loader;
}

FaviconView::FaviconView(const std::string& url, std::int64_t iconID, int size, std::optional<Bytes> customIconData,
                         QWidget* parent)
    : QLabel(parent), host_(FaviconService::iconHost(url)), iconID_(iconID), size_(size),
      hasCustomData_(customIconData.has_value()) {
    setFixedSize(size, size);
    setAlignment(Qt::AlignCenter);
    if (customIconData) {
        custom_.loadFromData(reinterpret_cast<const uchar*>(customIconData->data()),
                             static_cast<uint>(customIconData->size()));
    }
    const bool on = WebsiteIconChoice::websiteIconsOn();
    // The attempt is noted before the request starts, and shouldLookUp is given that note. The
    // host is dereferenced only once this check has passed.
    if (sharedLoader() && WebsiteIconChoice::shouldLookUp(hasCustomData_, on, host_, didAttemptFetch_)) {
        didAttemptFetch_ = true;
        QPointer<FaviconView> self(this);
        // May report back after the view is gone, hence the QPointer. Without an icon the picture
        // drawn by the constructor stays as it is.
        request_ = sharedLoader()->load(*host_, [self](std::optional<WebsiteIcon> icon, bool fetched) {
            if (!self || !icon) return;
            self->website_.loadFromData(reinterpret_cast<const uchar*>(icon->png.data()),
                                        static_cast<uint>(icon->png.size()));
            self->render();
            if (fetched && self->content_ == WebsiteIconChoice::Content::website) {
                // A fetched icon fades in; a cached one is simply there.
                auto* effect = new QGraphicsOpacityEffect(self);
                self->setGraphicsEffect(effect);
                auto* fade = new QPropertyAnimation(effect, "opacity", self);
                fade->setDuration(200);
                fade->setEasingCurve(QEasingCurve::InCubic);
                fade->setStartValue(0.0);
                fade->setEndValue(1.0);
                QObject::connect(fade, &QPropertyAnimation::finished, self, [self] {
                    // Taking the effect off also deletes it, and the label is painted directly
                    // again.
                    if (self) self->setGraphicsEffect(nullptr);
                });
                fade->start(QAbstractAnimation::DeleteWhenStopped);
            }
        });
    }
    // Draws what is at hand without waiting for the request; its callback renders again when an
    // icon arrives.
    render();
}

void FaviconView::render() {
    // Asks whether the pictures were decoded, not whether data was given, so data that can't be
    // read doesn't lead to an empty icon.
    content_ = WebsiteIconChoice::content(!custom_.isNull(), WebsiteIconChoice::websiteIconsOn(), !website_.isNull());
    const qreal ratio = devicePixelRatioF();
    QPixmap shown;
    switch (content_) {
        case WebsiteIconChoice::Content::custom: shown = custom_; break;
        case WebsiteIconChoice::Content::website: shown = website_; break;
        case WebsiteIconChoice::Content::standard: {
            // The standard symbol stays smaller than the frame: a size of 40 gives a side of 24.
            const int side = static_cast<int>(size_ * 0.6);
            setPixmap(standardEntryIcon(iconID_).pixmap(side, side));
            return;
        }
    }
    // Scaled in device pixels, so the icon stays sharp on dense screens: a size of 32 at a ratio
    // of 2 gives 64 pixels. The ratio set on the pixmap then brings it back to 32 when drawn.
    QPixmap scaled = shown.scaled(QSize(size_, size_) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(ratio);
    QPixmap rounded(scaled.size());
    rounded.setDevicePixelRatio(ratio);
    // A new pixmap has undefined content, so the corners outside the clip must be cleared
    // explicitly.
    rounded.fill(Qt::transparent);
    QPainter painter(&rounded);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    // The painter works in logical units once the pixmap has its ratio, so the clip uses the
    // device-independent size and not the pixel count.
    clip.addRoundedRect(QRectF(QPointF(0, 0), scaled.deviceIndependentSize()), 4, 4);
    painter.setClipPath(clip);
    painter.drawPixmap(0, 0, scaled);
    // Ended before the pixmap is handed to the label, since a pixmap must not be copied while it
    // is being painted on.
    painter.end();
    setPixmap(rounded);
}

}  // namespace tessaly
