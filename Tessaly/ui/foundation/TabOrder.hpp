#pragma once

// Tab order that follows the screen. Qt's chain follows the order in which widgets were
// made, and views that are rebuilt (a detail, a list, a toolbar) land at its end.

#include <vector>

class QWidget;

namespace tessaly {

// The widget Tab (or Shift+Tab) reaches from `current`: the regions are taken in the given
// order, and each region's stops in the order of its widget tree; past the last stop it
// wraps to the first. Null when `current` is in none of the regions.
QWidget* nextTabStop(const std::vector<QWidget*>& regions, QWidget* current, bool forward);

// The first stop of a region in the order of its widget tree; null when it has none.
QWidget* firstTabStop(QWidget* region);

// Gives `stop` the focus as Tab does, scrolled into view inside its scroll areas.
void focusTabStop(QWidget* stop, bool forward);

}  // namespace tessaly
