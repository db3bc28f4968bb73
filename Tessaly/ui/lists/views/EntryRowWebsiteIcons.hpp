#pragma once

// The website icons of one list's rows, decoded at row size once per host; the lookups go
// through the entry detail's loader (none set: rows show no website icons).

#include <functional>
#include <memory>

#include <QPixmap>
#include <QString>

#include "Tessaly/ui/lists/EntryRowIcons.hpp"

namespace tessaly {

class DatabaseViewModel;

class EntryRowWebsiteIcons {
public:
    // Answers that come while the session is not unlocked are dropped.
    explicit EntryRowWebsiteIcons(const DatabaseViewModel& session, EntryRowIcons::Limits limits = {});
    // After a change of the session's state: a locked session's icons go.
    void dropIfLocked();

    // "Download Website Favicons" is on.
    static bool enabled() { return WebsiteIconChoice::websiteIconsOn(); }
    // The website picture a row without a custom icon paints; null: the standard icon.
    QPixmap websiteIcon(const QString& host);
    EntryRowIcons& icons() { return icons_; }

private:
    const DatabaseViewModel& session_;
    EntryRowIcons icons_;
};

}  // namespace tessaly
