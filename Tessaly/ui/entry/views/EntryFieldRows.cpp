/*
 * Builds the rows that show one field of an entry and wires their copy, reveal and open buttons. A
 * copy goes through SecretAccess::copy(), which gets one callback that supplies the value and one
 * that counts the copy on the row. A reveal goes through RevealState::press(), whose callback ends
 * in refresh(), where the widgets are redrawn from the reveal state. The callbacks that come back
 * to a row hold a QPointer, since the row may be gone by the time they run.
 */
#include "Tessaly/ui/entry/views/EntryFieldRows.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPointer>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/entry/EntryDetailContent.hpp"
#include "Tessaly/ui/entry/NoteLinks.hpp"
#include "Tessaly/ui/passwords/PasswordPresentation.hpp"
#include "Tessaly/ui/passwords/views/PasswordWidgets.hpp"

namespace tessaly {

namespace {

// A selectable, wrapped value. QLabel lays its text out again for every size and height
// question, and the detail's nested layouts ask each value that many times over for the
// same answers; they are kept until the text, the font or the style changes.
class ValueLabel final : public QLabel {
public:
    ValueLabel(const QString& text, Qt::TextInteractionFlags interaction, QWidget* parent) : QLabel(parent) {
        // The format is set before the text, so a value that looks like HTML is shown literally
        // instead of being parsed as rich text.
        setTextFormat(Qt::PlainText);
        setText(text);
        setTextInteractionFlags(interaction);
        setWordWrap(true);
    }
    // QLabel::setText() is not virtual, so calling it directly would leave the old sizes cached;
    // later changes of text must come through here. The cache is emptied first because setText()
    // can make the layout measure again.
    void setValue(const QString& text) {
        forget();
        setText(text);
    }
    // QLabel's own answers for wrapped plain text, measured with the font's metrics instead of
    // laying its selectable text out at up to seven widths.
    QSize sizeHint() const override {
        if (!sizeHint_) {
            const QFontMetrics metrics(font());
            // Starts at 80 average characters and narrows short texts so that they don't claim a
            // long line. With 7 px characters and no margins the width is 560: a text 400 px wide
            // on one line is measured again at 280, while one of 100 px fails both width tests and
            // keeps its size.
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
            // The width comes from wrapping at 0, which leaves the widest piece that can't be
            // broken; the height comes from the widest possible layout, where only the text's own
            // line breaks count. The height is then capped by sizeHint(), so the minimum never
            // asks for more height than the preferred size.
            QSize smallest(withMargins(measured(0).size()).width(),
                           withMargins(measured(QWIDGETSIZE_MAX - extraWidth()).size()).height());
            smallest.setHeight(std::min(smallest.height(), sizeHint().height()));
            minimumSizeHint_ = smallest;
        }
        return *minimumSizeHint_;
    }
    int heightForWidth(int width) const override {
        // Keeps up to four widths in the order they were added. With 300, 320, 340 and 360 known,
        // a question for 380 drops 300, even if 300 was the last one asked for, because a hit does
        // not reorder the list.
        for (const auto& [known, height] : heights_)
            if (known == width) return height;
        const int height = QLabel::heightForWidth(width);
        if (heights_.size() >= 4) heights_.erase(heights_.begin());
        heights_.emplace_back(width, height);
        return height;
    }

protected:
    bool event(QEvent* event) override {
        // These events can change the font, the style or the room for text, so the cached sizes go
        // before QLabel reacts and asks the layout to measure again. setMargin() and
        // setMinimumSize() send none of them, so set those before the first measurement.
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
    QRect measured(int width) const {
        // The width can be negative when the margins take more than the maximum width allows,
        // hence the floor at 0.
        return QFontMetrics(font()).boundingRect(0, 0, std::max(width, 0), 2000,
                                                 Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text());
    }
    // The reverse of subtracting extraWidth(): turns a text size into a widget size, and never
    // goes below the minimum size set on the widget.
    QSize withMargins(QSize size) const {
        const QMargins around = contentsMargins();
        return QSize(size.width() + 2 * margin() + around.left() + around.right(),
                     size.height() + 2 * margin() + around.top() + around.bottom())
            .expandedTo(minimumSize());
    }
    void forget() {
        heights_.clear();
        sizeHint_.reset();
        minimumSizeHint_.reset();
    }
    // Mutable because the const size questions fill them; an empty optional means not measured
    // yet.
    mutable std::vector<std::pair<int, int>> heights_;
    mutable std::optional<QSize> sizeHint_;
    mutable std::optional<QSize> minimumSizeHint_;
};

}  // namespace

// The base is initialised before options_, so it reads externalCopyID before the options are moved
// from. The body must use options_, not options.
FieldRow::FieldRow(const RowContext& context, Options options, QWidget* parent)
    : CopyCountingRow(context, options.externalCopyID, parent), options_(std::move(options)) {
    key_ = qs(EntryDetail::fieldKey(options_.label.toStdString(), options_.accessibilityKey));
    QVBoxLayout* outer = sectionFrame(this, options_.label, options_.showsInlineLabel);
    auto* line = new QHBoxLayout;
    line->addWidget(symbolLabel(options_.symbol, this));
    auto* value =
        new ValueLabel(qs(options_.value.view()), Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard, this);
    // With the prefix "entry" and the key "username", the value is named "entry.username.value"
    // and the copy button gets "entry.copy.username".
    value->setObjectName(context_.prefix + "." + key_ + ".value");
    line->addWidget(value, 1);
    auto* copyButton = new CopyButton(context_.prefix + ".copy." + key_, options_.label, this);
    connect(copyButton, &QToolButton::clicked, this, [this] { copy(); });
    line->addWidget(copyButton);
    outer->addLayout(line);
    if (options_.copiesOnTap) setCursor(Qt::PointingHandCursor);
}

void FieldRow::copy() {
    QPointer<FieldRow> self(this);
    // The callback captures its own copy of the value, so supplying it does not depend on the row
    // still existing; only the counting does.
    SecureString value = options_.value;
    SecretAccess::copy(context_.session, false, [value](const SessionBrowsing&) { return value; }, [self] {
        if (self) self->countCopy();
    });
}

void FieldRow::mousePressEvent(QMouseEvent* event) {
    // An enabled button takes its own left press, so pressing the copy button does not also copy
    // through the row.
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
    // refresh() casts this member to ValueLabel without a check, so no other kind of label may be
    // assigned to it.
    valueLabel_ = new ValueLabel({}, Qt::TextSelectableByMouse, this);  // filled only while revealed
    valueLabel_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    concealed_ = plainText(qs(PasswordPresentation::concealedText), this);
    concealed_->setAccessibleName(tr("Hidden protected field"));
    // Disabled so that the label is drawn in the palette's disabled colour; it takes no input
    // anyway.
    concealed_->setEnabled(false);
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
        // The reveal state is shared, so a press still in progress can outlive the row; the
        // QPointer then keeps refresh() from running on a deleted one.
        RevealState::press(reveal_, context_.session, [self] {
            if (self) self->refresh();
        });
    });
    connect(copyButton, &QToolButton::clicked, this, [this, self] {
        SecureString value = value_;
        SecretAccess::copy(context_.session, true, [value](const SessionBrowsing&) { return value; }, [self] {
            if (self) self->countCopy();
        });
    });
    // Sets the concealed starting state. It touches both labels and the reveal button, so it has
    // to come after they are created.
    refresh();
}

void ProtectedFieldRow::refresh() {
    const bool revealed = reveal_->isRevealed();
    // The value sits in a widget only while shown.
    static_cast<ValueLabel*>(valueLabel_)->setValue(revealed ? qs(value_.view()) : QString());
    // Both labels sit in the same line, and one of them is visible at a time.
    valueLabel_->setVisible(revealed);
    concealed_->setVisible(!revealed);
    // Off while an authentication is running, so a second press can't start another.
    revealButton_->setEnabled(!reveal_->isAuthenticating());
    revealButton_->setIcon(entrySymbolIcon(revealed ? "eye.slash.fill" : "eye.fill"));
    const QString help = qs(PasswordPresentation::visibilityLabel(label_.toStdString(), revealed));
    revealButton_->setToolTip(help);
    revealButton_->setAccessibleName(help);
}

PasswordFieldRow::PasswordFieldRow(const RowContext& context, const Uuid& entryID,
                                   const std::optional<Uuid>& externalCopyID, QWidget* parent)
    : PasswordFieldRow(
          context,
          [entryID](const SessionBrowsing& open) {
              // The entry is looked up by its ID on each call, so an edited password is picked up
              // and no entry pointer is kept. An entry that no longer exists gives an empty
              // password.
              const KPEntry* entry = open.entry(entryID);
              return entry ? open.resolvedPassword(*entry) : SecureString();
          },
          externalCopyID, parent) {}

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
    // Needs display_ and revealButton_, so it stays last.
    refresh();
}

void PasswordFieldRow::copy() {
    QPointer<PasswordFieldRow> self(this);
    // Passes the source instead of a value: the password is opened when SecretAccess calls it, and
    // a copy works the same whether the row is revealed or concealed.
    SecretAccess::copy(context_.session, true, source_, [self] {
        if (self) self->countCopy();
    });
}

void PasswordFieldRow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) copy();
    CopyCountingRow::mousePressEvent(event);
}

void PasswordFieldRow::passwordChanged() {
    // A concealed row holds no password text, so there is nothing to replace; the next reveal asks
    // the source again.
    if (reveal_->isRevealed()) refresh();
}

void PasswordFieldRow::refresh() {
    const bool revealed = reveal_->isRevealed();
    // No value means concealed. A revealed empty password is a present but empty string, so the
    // two cases stay distinct.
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

URLFieldRow::URLFieldRow(const RowContext& context, const QString& label, SecureString url,
                         const std::optional<Uuid>& externalCopyID, bool isMain, QWidget* parent)
    : CopyCountingRow(context, externalCopyID, parent), url_(std::move(url)) {
    QVBoxLayout* outer = sectionFrame(this, label, false);
    auto* line = new QHBoxLayout;
    line->addWidget(symbolLabel("globe", this));
    auto* text = new ValueLabel(qs(url_.view()), Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard, this);
    line->addWidget(text, 1);
    // The open button exists only for a URL that can be opened; otherwise open_ stays null, and
    // callers of openButton() must check for that.
    if (NoteLinks::openableURL(url_.view())) {
        open_ = squareButton("arrow.up.right.square", QStringLiteral("entry.url.open"), this);
        open_->setToolTip(tr("Open"));
        open_->setAccessibleName(tr("Open"));
        connect(open_, &QToolButton::clicked, this, [this] { openExternalURL(url_.view()); });
        line->addWidget(open_);
    }
    auto* copyButton = new CopyButton(isMain ? QStringLiteral("entry.copy.url") : QStringLiteral("entry.copy.url"), label, this);
    QPointer<URLFieldRow> self(this);
    connect(copyButton, &QToolButton::clicked, this, [this, self] {
        SecureString value = url_;
        SecretAccess::copy(context_.session, false, [value](const SessionBrowsing&) { return value; }, [self] {
            if (self) self->countCopy();
        });
    });
    line->addWidget(copyButton);
    outer->addLayout(line);
}

}  // namespace tessaly
