/*
 * Confirms a copy with a badge that fades in over the copied row and out again. A row calls
 * countCopy, which raises its counter and hands it to the overlay as a trigger; the overlay's
 * model decides when isShowing changes, and follow turns each change into an opacity animation.
 * The overlay is a child of the row and filters its events, so it tracks the row's size and ends
 * the confirmation when the row is hidden.
 */
#include "Tessaly/ui/entry/views/EntryCopyConfirmation.hpp"

#include <algorithm>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPropertyAnimation>

#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"

namespace tessaly {

namespace {

// Read to assistive technologies as an alert: Qt 6.4 has no announcement of its own.
class AlertAccessible final : public QAccessibleWidget {
public:
    explicit AlertAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::AlertMessage) {}
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name) return static_cast<QLabel*>(widget())->text();
        return QAccessibleWidget::text(kind);
    }
};

// Qt offers this factory objects of every kind, so it answers null for the rest and Qt goes on to
// other factories. The object name must stay equal to the one set in the overlay's constructor,
// and the QLabel check is what makes the static_cast in AlertAccessible valid.
QAccessibleInterface* alertFactory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget && widget->objectName() == QLatin1String("copy-confirmation") && qobject_cast<QLabel*>(widget))
        return new AlertAccessible(widget);
    return nullptr;
}

}  // namespace

CopyConfirmationOverlay::CopyConfirmationOverlay(QWidget* row, Scheduler& scheduler)
    : QLabel(row), model_(scheduler, 0), row_(row) {
    // Factories are registered for the whole process, so the static initialiser runs once, at the
    // first overlay, however many rows make one.
    static const bool installed = [] {
        QAccessible::installFactory(alertFactory);
        return true;
    }();
    (void)installed;
    setObjectName(QStringLiteral("copy-confirmation"));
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
    auto* effect = new QGraphicsOpacityEffect(this);
    effect->setOpacity(0);
    setGraphicsEffect(effect);
    row->installEventFilter(this);
    model_.onAnnounce = [this] {
        QAccessibleEvent event(this, QAccessible::Alert);
        QAccessible::updateAccessibility(&event);
    };
    binding_ = new ViewModelBinding(this, [this] { follow(); }, ViewModelBinding::FirstValue::skip);
    binding_->watch(model_.registrar(), {"isShowing"});
    binding_->start();
    // An explicit hide keeps the badge out of sight when the row is shown, since Qt shows a
    // parent's children along with it unless they were hidden by call.
    QLabel::hide();
}

void CopyConfirmationOverlay::settle() {
    // Reaching the full duration also emits finished, so a settled fade-out hides the label too.
    if (animation_) animation_->setCurrentTime(animation_->duration());
}

void CopyConfirmationOverlay::setTrigger(std::int64_t trigger) { model_.setTrigger(trigger); }

void CopyConfirmationOverlay::follow() {
    auto* effect = static_cast<QGraphicsOpacityEffect*>(graphicsEffect());
    // Stopping short of the end emits no finished signal, so an interrupted fade-out does not hide
    // the badge. The old animation then deletes itself and the QPointer clears.
    if (animation_) animation_->stop();
    // No start value is set, so the fade begins at the current opacity: a fade-out interrupted at
    // 0.4 turns back from 0.4 without a jump.
    auto* animation = new QPropertyAnimation(effect, "opacity", this);
    animation_ = animation;
    if (model_.isShowing()) {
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
            if (!model_.isShowing()) QLabel::hide();
        });
    }
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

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
        // CopyButton has no meta-object of its own, so findChildren can't pick it out and
        // dynamic_cast does. In a row 300 wide, right() is 299; a button at x 256 pulls it in to
        // 252. With several buttons the leftmost one decides.
        if (auto* button = dynamic_cast<CopyButton*>(child); button && !button->isHidden())
            area.setRight(std::min(area.right(), button->mapTo(row_, QPoint(0, 0)).x() - buttonGap));
    }
    return area;
}

void CopyConfirmationOverlay::paintEvent(QPaintEvent* event) {
    {
        // The inner block ends this painter before QLabel opens its own, as Qt allows one active
        // painter per widget at a time.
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
    // Tooltips render text that looks like markup, so a field name holding tags is escaped here,
    // while the accessible name keeps it as it is.
    setToolTip(name.toHtmlEscaped());
    setAccessibleName(name);
}

CopyCountingRow::CopyCountingRow(const RowContext& context, const std::optional<Uuid>& externalCopyID, QWidget* parent)
    : QWidget(parent), context_(context), externalCopyID_(externalCopyID) {
    setAttribute(Qt::WA_StyledBackground);
}

void CopyCountingRow::countCopy() {
    // Raised before use: a new overlay's model starts at trigger 0, so the first copy arrives as 1
    // and counts as a change.
    ++copyCount_;
    // Made at the first copy: most rows of a detail are never copied from.
    if (!overlay_) {
        overlay_ = new CopyConfirmationOverlay(this, context_.session->runtime().scheduler);
        overlay_->setGeometry(rect());
    }
    overlay_->setTrigger(copyCount_);
}

void CopyCountingRow::setExternalCopyID(const std::optional<Uuid>& id) {
    // Refreshes pass the same id again and must not confirm twice. A change to none is still
    // stored, so A, none, A confirms the second A.
    if (id == externalCopyID_) return;
    externalCopyID_ = id;
    if (id) countCopy();
}


}  // namespace tessaly
