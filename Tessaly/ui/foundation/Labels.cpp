/*
 * Builds labels that show their text literally, and the small boxes and lines set around controls.
 * A caption is a plain label made smaller, and a labelled control is a caption with wrapping off
 * above its control. The eliding label keeps the whole text apart from the shortened one that
 * QLabel holds, and works the latter out again when its text, size or font changes.
 */
#include "Tessaly/ui/foundation/Labels.hpp"

#include <algorithm>

#include <QEvent>
#include <QVBoxLayout>

namespace tessaly {

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    return label;
}

QLabel* captionLabel(const QString& text, QWidget* parent) {
    auto* label = plainLabel(text, parent);
    QFont font = label->font();
    // A 10 point font becomes 8.5 points.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QLabel* controlLabel(const QString& text, QWidget* control, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setBuddy(control);
    return label;
}

QWidget* labelledControl(const QString& caption, QWidget* control, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 2, 0, 2);
    column->setSpacing(6);
    auto* label = captionLabel(caption, box);
    label->setWordWrap(false);
    label->setBuddy(control);
    column->addWidget(label);
    control->setParent(box);
    column->addWidget(control);
    return box;
}

ElidedLabel::ElidedLabel(const QString& text, Qt::TextElideMode mode, QWidget* parent)
    : QLabel(parent), mode_(mode) {
    setTextFormat(Qt::PlainText);
    setFullText(text);
}

void ElidedLabel::setFullText(const QString& text) {
    full_ = text;
    setToolTip(text);
    elide();
    // The hint depends on the whole text, which can change while the shortened one stays the same.
    updateGeometry();
}

QSize ElidedLabel::sizeHint() const {
    const QMargins margins = contentsMargins();
    // Measured on the whole text: measured on the shortened one, a label once squeezed would not
    // ask for its room back.
    return QSize(fontMetrics().horizontalAdvance(full_) + margins.left() + margins.right() + 2 * margin(),
                 QLabel::sizeHint().height());
}

QSize ElidedLabel::minimumSizeHint() const {
    return QSize(fontMetrics().horizontalAdvance(QStringLiteral("\u2026")) * 3, QLabel::minimumSizeHint().height());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) elide();
}

void ElidedLabel::elide() {
    const int width = contentsRect().width() - 2 * margin();
    const QString shown = fontMetrics().elidedText(full_, mode_, std::max(width, 0));
    // Setting a text makes QLabel ask for a new layout, which may resize the label and lead back
    // here, so an unchanged text is not set again.
    if (shown != text()) QLabel::setText(shown);
}

}  // namespace tessaly
