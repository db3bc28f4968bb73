/*
 * Changes the role Qt reports to assistive technology by tagging a widget with a property, which a
 * process-wide accessibility factory reads when the widget's interface is created.
 */
#include "Tessaly/ui/foundation/AccessibleWindow.hpp"

#include <QAccessibleWidget>
#include <QWidget>

namespace tessaly {

namespace {

constexpr char roleProperty[] = "calvento.accessible-role";

QAccessibleInterface* publishedInterface(const QString&, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    const QVariant role = object->property(roleProperty);
    // A null answer declines the object, leaving untagged widgets to Qt's other factories.
    if (!role.isValid()) return nullptr;
    return new QAccessibleWidget(static_cast<QWidget*>(object), static_cast<QAccessible::Role>(role.toInt()));
}

void publishWithRole(QWidget* widget, QAccessible::Role role) {
    // The static initialiser runs once, so tagging many widgets installs a single factory.
    static const bool installed = [] {
        QAccessible::installFactory(publishedInterface);
        return true;
    }();
    (void)installed;
    widget->setProperty(roleProperty, static_cast<int>(role));
}

}  // namespace

void publishAsWindow(QWidget* window) { publishWithRole(window, QAccessible::Window); }

void publishAsGroup(QWidget* box, const QString& name) {
    publishWithRole(box, QAccessible::Grouping);
    box->setAccessibleName(name);
}

}  // namespace tessaly
