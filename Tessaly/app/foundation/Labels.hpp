#pragma once

// Labels that show their text as plain text (names from a file must never render as HTML).

#include <QLabel>

namespace tessaly {

// Wrapping plain text.
QLabel* plainLabel(const QString& text, QWidget* parent);
// A smaller, secondary line under a control: notes, footers.
QLabel* captionLabel(const QString& text, QWidget* parent);

}  // namespace tessaly
