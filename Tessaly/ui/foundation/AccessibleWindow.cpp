#include "Tessaly/ui/foundation/AccessibleWindow.hpp"

#include <QAccessibleWidget>
#include <QWidget>

namespace tessaly {

namespace {

constexpr char windowRoleProperty[] = "calvento.accessible-window";

QAccessibleInterface* windowInterface(const QString&, QObject* object) {
    if (!object || !object->isWidgetType() || !object->property(windowRoleProperty).toBool()) return nullptr;
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
}

}  // namespace

void publishAsWindow(QWidget* window) {
    static const bool installed = [] {
        QAccessible::installFactory(windowInterface);
        return true;
    }();
    (void)installed;
    window->setProperty(windowRoleProperty, true);
}

}  // namespace tessaly
