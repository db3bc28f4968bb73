#include "Tessaly/ui/entry/views/WebsiteIcons.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

namespace tessaly {

namespace {

// Megabytes a decode may allocate: a 1024 x 1024 RGBA image is 4 MiB.
constexpr int decodeAllocationLimitMB = 5;

QByteArray view(ByteView bytes) {
    return QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

}  // namespace

FaviconService::ImageCodec qtImageCodec() {
    FaviconService::ImageCodec codec;
    codec.size = [](ByteView bytes) -> std::optional<ImageSize> {
        QByteArray data = view(bytes);
        QBuffer buffer(&data);
        if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
        QImageReader reader(&buffer);
        if (!reader.canRead()) return std::nullopt;
        QSize size = reader.size();
        if (!size.isValid()) {
            // The format tells no size up front: decode under the allocation limit.
            reader.setAllocationLimit(decodeAllocationLimitMB);
            QImage image = reader.read();
            if (image.isNull()) return std::nullopt;
            size = image.size();
        }
        return ImageSize{size.width(), size.height()};
    };
    codec.scaledPNG = [](ByteView bytes, ImageSize target) -> std::optional<Bytes> {
        QByteArray data = view(bytes);
        QBuffer buffer(&data);
        if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
        QImageReader reader(&buffer);
        reader.setAllocationLimit(decodeAllocationLimitMB);
        QImage image = reader.read();
        if (image.isNull()) return std::nullopt;
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (image.width() != target.width || image.height() != target.height)
            image = image.scaled(target.width, target.height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QByteArray png;
        QBuffer out(&png);
        out.open(QIODevice::WriteOnly);
        if (!image.save(&out, "PNG")) return std::nullopt;
        return Bytes(png.begin(), png.end());
    };
    return codec;
}

std::shared_ptr<const FaviconService> sharedFaviconService() {
    static const std::shared_ptr<const FaviconService> shared = [] {
        FaviconService::Environment environment;
        environment.cacheDirectory = FaviconService::defaultCacheDirectory();
        environment.codec = qtImageCodec();
        return std::make_shared<const FaviconService>(std::move(environment));
    }();
    return shared;
}

}  // namespace tessaly
