#include "Tessaly/ui/foundation/Icons.hpp"

#include <QApplication>
#include <QHash>
#include <QPointer>

#include "Tessaly/ui/foundation/SymbolIcons.hpp"

namespace tessaly {

QIcon themeIcon(const char* freedesktopName, QStyle::StandardPixmap fallback) {
    // The style's own pictures are read from files each time they are asked for: a screen
    // built while an unlock runs asked for a dozen, on the main thread. Icons are made on the
    // main thread only, and a change of theme or style starts the table afresh.
    struct Cache {
        QString theme;
        QPointer<QStyle> style;
        QHash<QPair<QByteArray, int>, QIcon> icons;
        bool releasedWithApplication = false;
    };
    static Cache cache;
    if (!cache.releasedWithApplication) {
        // Pictures must not outlive the application object.
        qAddPostRoutine([] {
            cache.icons.clear();
            cache.releasedWithApplication = false;
        });
        cache.releasedWithApplication = true;
    }
    QStyle* style = QApplication::style();
    const QString theme = QIcon::themeName();
    if (cache.style != style || cache.theme != theme) {
        cache.icons.clear();
        cache.style = style;
        cache.theme = theme;
    }
    const QPair<QByteArray, int> key{QByteArray(freedesktopName), static_cast<int>(fallback)};
    auto found = cache.icons.constFind(key);
    if (found != cache.icons.constEnd()) return *found;
    // The bundled set first: the desktop's theme may lack a name, and the style's stand-ins
    // (a green disc, reload arrows) do not say what a button does.
    QIcon icon = bundledIcon(freedesktopName);
    if (icon.isNull()) icon = QIcon::fromTheme(QString::fromLatin1(freedesktopName), style->standardIcon(fallback));
    cache.icons.insert(key, icon);
    return icon;
}

}  // namespace tessaly
