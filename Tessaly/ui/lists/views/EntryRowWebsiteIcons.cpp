/*
 * Supplies list rows with website pictures, scaled and rounded for painting. Requests for a host
 * go to icons_, which is given the lookup, the conversion to row size, and two conditions: the
 * setting is on and the session is unlocked. The setting is held in on_ and refreshed by an event
 * filter ahead of each paint of the followed viewport.
 */
#include "Tessaly/ui/lists/views/EntryRowWebsiteIcons.hpp"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

#include "Tessaly/session/SessionBrowsing.hpp"
#include "Tessaly/ui/entry/views/EntryIconView.hpp"
#include "Tessaly/ui/lists/views/EntryRowDelegate.hpp"

namespace tessaly {

namespace {

struct PixmapImage final : EntryRowIcons::Image {
    QPixmap pixmap;
};

// Scaled once to the row's icon, with the rounded corners of every entry icon.
EntryRowIcons::ImagePtr rowSized(const WebsiteIcon& icon) {
    QImage image;
    // Data that cannot be decoded yields null instead of an empty picture.
    if (!image.loadFromData(icon.png.data(), static_cast<int>(icon.png.size()))) return nullptr;
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    // Scaled in device pixels: a ratio of 2 gives a side of 48, and the ratio set on the pixmap
    // below brings it back to 24 when painted.
    const int side = static_cast<int>(EntryRowDelegate::iconSize * ratio);
    const QImage scaled = image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage rounded(scaled.size(), QImage::Format_ARGB32_Premultiplied);
    rounded.fill(Qt::transparent);
    QPainter painter(&rounded);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(scaled.size())), 4 * ratio, 4 * ratio);
    painter.setClipPath(clip);
    painter.drawImage(0, 0, scaled);
    painter.end();
    auto made = std::make_shared<PixmapImage>();
    made->pixmap = QPixmap::fromImage(rounded);
    made->pixmap.setDevicePixelRatio(ratio);
    return made;
}

std::shared_ptr<void> lookUp(const std::string& host, WebsiteIconLoader::Done done) {
    const auto& loader = FaviconView::sharedLoader();
    if (!loader) return nullptr;
    return loader->load(host, std::move(done));
}

class PaintWatcher final : public QObject {
public:
    PaintWatcher(QObject* parent, std::function<void()> onPaint) : QObject(parent), onPaint_(std::move(onPaint)) {}
    bool eventFilter(QObject*, QEvent* event) override {
        // An event filter runs before the widget handles the event, so the callback is done before
        // any row is painted. Returning false lets the paint go on.
        if (event->type() == QEvent::Paint) onPaint_();
        return false;
    }

private:
    std::function<void()> onPaint_;
};

bool unlocked(const SessionBrowsing& session) {
    return session.state().kind == SessionBrowsing::State::Kind::unlocked;
}

}  // namespace

EntryRowWebsiteIcons::EntryRowWebsiteIcons(const SessionBrowsing& session, EntryRowIcons::Limits limits)
    : session_(session),
      on_(WebsiteIconChoice::websiteIconsOn()),
      icons_(lookUp, rowSized, [this] { return on_; }, [this] { return unlocked(session_); }, limits) {}

// The watcher belongs to the viewport but calls back into this object, so it must not outlive it.
// If the viewport went first, the QPointer is already null and the delete does nothing.
EntryRowWebsiteIcons::~EntryRowWebsiteIcons() { delete paintWatcher_.data(); }

void EntryRowWebsiteIcons::followPaintsOf(QWidget* viewport) {
    // Only one viewport is followed at a time; a second call ends the first watch.
    delete paintWatcher_.data();
    paintWatcher_ = new PaintWatcher(viewport, [this] { on_ = WebsiteIconChoice::websiteIconsOn(); });
    viewport->installEventFilter(paintWatcher_);
}

void EntryRowWebsiteIcons::dropIfLocked() {
    if (!unlocked(session_)) icons_.reset();
}

QPixmap EntryRowWebsiteIcons::websiteIcon(const QString& host) {
    if (host.isEmpty()) return {};
    const auto shown = icons_.shown({false, false, host.toStdString()});
    if (!shown.website) return {};
    // The cast holds because rowSized(), the converter given to icons_, makes only PixmapImage
    // objects.
    return static_cast<const PixmapImage&>(*shown.website).pixmap;
}

}  // namespace tessaly
