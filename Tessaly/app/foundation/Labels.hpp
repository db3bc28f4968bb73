#pragma once

// Labels that show their text as plain text (names from a file must never render as HTML).

#include <QLabel>

namespace tessaly {

// Wrapping plain text.
QLabel* plainLabel(const QString& text, QWidget* parent);
// A smaller, secondary line under a control: notes, footers.
QLabel* captionLabel(const QString& text, QWidget* parent);

// A label naming a control: its buddy is the control, so a screen reader finds the
// labelled-by relation (a combo box is otherwise spoken by its value alone). Put it beside
// the control, under the same parent: Qt looks for the label among the control's siblings.
QLabel* controlLabel(const QString& text, QWidget* control, QWidget* parent);
// The control under its name as a caption, in a box of their own.
QWidget* labelledControl(const QString& caption, QWidget* control, QWidget* parent);

}  // namespace tessaly
