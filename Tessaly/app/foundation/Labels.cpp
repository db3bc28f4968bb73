/*
 * Builds labels whose format is fixed to plain text before any text is set, so markup in a name
 * stays visible characters; captionLabel() builds on plainLabel(), and labelledControl() on
 * captionLabel().
 */
#include "Tessaly/app/foundation/Labels.hpp"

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
    // A 10 pt base font gives 8.5 pt here.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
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
    // Puts the control in the same box as its caption, so the two are siblings; the box owns both
    // and deletes them with itself.
    control->setParent(box);
    column->addWidget(control);
    return box;
}

}  // namespace tessaly
