#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QLabel>
#include <QPixmap>

#include "Tessaly/ui/entry/WebsiteIconLookup.hpp"

namespace tessaly {

// The entry's icon: its custom image, else its website's when the setting is on, else the
// standard icon. One lookup per view, off the main thread.
class FaviconView final : public QLabel {
public:
    FaviconView(const std::string& url, std::int64_t iconID, int size, std::optional<Bytes> customIconData,
                QWidget* parent = nullptr);
    WebsiteIconChoice::Content content() const { return content_; }
    // The loader the views share; the application sets it (none: no website icons).
    static std::shared_ptr<WebsiteIconLoader>& sharedLoader();

private:
    void render();
    std::optional<std::string> host_;
    std::int64_t iconID_;
    int size_;
    QPixmap custom_;
    bool hasCustomData_;
    QPixmap website_;
    bool didAttemptFetch_ = false;
    WebsiteIconChoice::Content content_ = WebsiteIconChoice::Content::standard;
    std::shared_ptr<WebsiteIconLoader::Request> request_;
};

}  // namespace tessaly
