/*
 * Finds the Tab stops within chosen regions and moves the focus round them in a ring. The order is
 * that of the regions as given, and within each a widget comes before its children, whatever tab
 * order Qt has been told.
 */
#include "Tessaly/ui/foundation/TabOrder.hpp"

#include <algorithm>

#include <QScrollArea>
#include <QWidget>

namespace tessaly {

namespace {

// Qt's own test for a Tab stop: a widget with a focus proxy is reached through the proxy.
bool isTabStop(const QWidget* widget) {
    return (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && widget->isVisibleTo(widget->window()) &&
           widget->isEnabled() && !widget->focusProxy();
}

// A hidden widget ends the walk for everything inside it, and child windows such as dialogs are
// left out.
void collect(QWidget* widget, std::vector<QWidget*>& stops) {
    if (!widget->isVisibleTo(widget->window())) return;
    if (isTabStop(widget)) stops.push_back(widget);
    for (QObject* child : widget->children()) {
        auto* childWidget = qobject_cast<QWidget*>(child);
        if (childWidget && !childWidget->isWindow()) collect(childWidget, stops);
    }
}

}  // namespace

QWidget* nextTabStop(const std::vector<QWidget*>& regions, QWidget* current, bool forward) {
    std::vector<QWidget*> stops;
    for (QWidget* region : regions) {
        if (region) collect(region, stops);
    }
    if (stops.empty() || !current) return nullptr;
    // The stop holding the focus, or holding the widget that has it.
    auto at = stops.end();
    for (QWidget* widget = current; widget && at == stops.end() && !widget->isWindow(); widget = widget->parentWidget())
        at = std::find(stops.begin(), stops.end(), widget);
    if (at == stops.end()) return nullptr;
    const auto count = static_cast<std::ptrdiff_t>(stops.size());
    // Going back adds count - 1 to avoid a negative index: of 4 stops, 0 leads back to 3, and 3
    // leads forward to 0.
    const auto index = (at - stops.begin() + (forward ? 1 : count - 1)) % count;
    return stops[static_cast<std::size_t>(index)];
}

QWidget* firstTabStop(QWidget* region) {
    std::vector<QWidget*> stops;
    if (region) collect(region, stops);
    return stops.empty() ? nullptr : stops.front();
}

// The stop must not be null, though both finders can return null. Each scroll area around it is
// scrolled, nested ones included.
void focusTabStop(QWidget* stop, bool forward) {
    stop->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    for (QWidget* widget = stop->parentWidget(); widget && !widget->isWindow(); widget = widget->parentWidget()) {
        if (auto* scroll = qobject_cast<QScrollArea*>(widget)) scroll->ensureWidgetVisible(stop);
    }
}

}  // namespace tessaly
