#pragma once

// The website icons of one list's rows, decoded at row size once per host; the lookups go
// through the entry detail's loader (none set: rows show no website icons).

#include <functional>
#include <memory>

#include <QPixmap>
#include <QPointer>
#include <QString>

class QWidget;

#include "Tessaly/ui/lists/EntryRowIcons.hpp"

namespace tessaly {

class SessionBrowsing;

class EntryRowWebsiteIcons {
public:
    // Answers that come while the session is not unlocked are dropped.
    explicit EntryRowWebsiteIcons(const SessionBrowsing& session, EntryRowIcons::Limits limits = {});
    ~EntryRowWebsiteIcons();
    EntryRowWebsiteIcons(const EntryRowWebsiteIcons&) = delete;
    EntryRowWebsiteIcons& operator=(const EntryRowWebsiteIcons&) = delete;
    // After a change of the session's state: a locked session's icons go.
    void dropIfLocked();

    // The setting is read again at each paint of `viewport` (the settings file is not read
    // for every row painted).
    void followPaintsOf(QWidget* viewport);
    // "Download Website Favicons" was on at the start of this paint.
    bool enabled() const { return on_; }
    // The website picture a row without a custom icon paints; null: the standard icon.
    QPixmap websiteIcon(const QString& host);
    EntryRowIcons& icons() { return icons_; }

private:
    const SessionBrowsing& session_;
    bool on_;
    QPointer<QObject> paintWatcher_;
    EntryRowIcons icons_;
};

}  // namespace tessaly
