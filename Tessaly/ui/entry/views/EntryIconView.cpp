/*
 * Chooses an entry's icon and draws it into a label of fixed size. The constructor decodes any
 * custom image, may ask the shared loader for the website's icon, and renders at once with what it
 * has. When an icon arrives, the callback stores it and renders again, so render() must cope with
 * either image missing.
 */
#include "Tessaly/ui/entry/views/EntryIconView.hpp"

#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPropertyAnimation>

#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/ui/entry/FaviconService.hpp"

namespace tessaly {

// Returned by reference so that the application can assign it. The constructor is the only place a
// view asks the loader, so views built before it is set never look anything up.
std::shared_ptr<WebsiteIconLoader>& FaviconView::sharedLoader() {
    static std::shared_ptr<WebsiteIconLoader> loader;
    return loader;
}

FaviconView::FaviconView(const std::string& url, std::int64_t iconID, int size, std::optional<Bytes> customIconData,
                         QWidget* parent)
    : QLabel(parent), host_(FaviconService::iconHost(url)), iconID_(iconID), size_(size),
      hasCustomData_(customIconData.has_value()) {
    setFixedSize(size, size);
    setAlignment(Qt::AlignCenter);
    if (customIconData) {
        custom_.loadFromData(reinterpret_cast<const uchar*>(customIconData->data()),
                             static_cast<uint>(customIconData->size()));
    }
    const bool on = WebsiteIconChoice::websiteIconsOn();
    if (sharedLoader() && WebsiteIconChoice::shouldLookUp(hasCustomData_, on, host_, didAttemptFetch_)) {
        didAttemptFetch_ = true;
        QPointer<FaviconView> self(this);
        // Dereferencing host_ relies on shouldLookUp() having refused a missing host.
        request_ = sharedLoader()->load(*host_, [self](std::optional<WebsiteIcon> icon, bool fetched) {
            // Without an icon the first rendering stays as it is.
            if (!self || !icon) return;
            self->website_.loadFromData(reinterpret_cast<const uchar*>(icon->png.data()),
                                        static_cast<uint>(icon->png.size()));
            self->render();
            // render() may have chosen the custom or standard icon instead, which must not fade.
            if (fetched && self->content_ == WebsiteIconChoice::Content::website) {
                // A fetched icon fades in; a cached one is simply there.
                auto* effect = new QGraphicsOpacityEffect(self);
                self->setGraphicsEffect(effect);
                auto* fade = new QPropertyAnimation(effect, "opacity", self);
                fade->setDuration(200);
                fade->setEasingCurve(QEasingCurve::InCubic);
                fade->setStartValue(0.0);
                fade->setEndValue(1.0);
                QObject::connect(fade, &QPropertyAnimation::finished, self, [self] {
                    // Qt deletes the effect when it is replaced, and the label is painted directly
                    // again.
                    if (self) self->setGraphicsEffect(nullptr);
                });
                fade->start(QAbstractAnimation::DeleteWhenStopped);
            }
        });
    }
    render();
}

void FaviconView::render() {
    content_ = WebsiteIconChoice::content(!custom_.isNull(), WebsiteIconChoice::websiteIconsOn(), !website_.isNull());
    const qreal ratio = devicePixelRatioF();
    QPixmap shown;
    switch (content_) {
        case WebsiteIconChoice::Content::custom: shown = custom_; break;
        case WebsiteIconChoice::Content::website: shown = website_; break;
        case WebsiteIconChoice::Content::standard: {
            // The standard icon is drawn smaller than the view: a size of 32 gives 19, as 19.2 is
            // cut off. It skips the scaling and rounding below.
            const int side = static_cast<int>(size_ * 0.6);
            setPixmap(standardEntryIcon(iconID_).pixmap(side, side));
            return;
        }
    }
    // Scales in device pixels, then marks the ratio: size 32 at ratio 2 fits a 100 by 50 image
    // into 64 by 32 pixels, shown as 32 by 16. The clip rectangle and its radius of 4 are in those
    // logical units.
    QPixmap scaled = shown.scaled(QSize(size_, size_) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(ratio);
    QPixmap rounded(scaled.size());
    rounded.setDevicePixelRatio(ratio);
    rounded.fill(Qt::transparent);
    QPainter painter(&rounded);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(QPointF(0, 0), scaled.deviceIndependentSize()), 4, 4);
    painter.setClipPath(clip);
    painter.drawPixmap(0, 0, scaled);
    // Painting has to end before the pixmap is handed to the label.
    painter.end();
    setPixmap(rounded);
}

}  // namespace tessaly
