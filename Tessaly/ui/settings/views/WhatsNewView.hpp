#pragma once

// The notes of one release: a header with the version, then one row per feature. Done and
// Return close it; the version was recorded as presented before it opened.

#include <QDialog>

#include "Tessaly/ui/settings/WhatsNew.hpp"

namespace tessaly {

class WhatsNewView final : public QDialog {
    Q_OBJECT

public:
    explicit WhatsNewView(ui::WhatsNewRelease release, QWidget* parent = nullptr);

    const ui::WhatsNewRelease& release() const { return release_; }

private:
    ui::WhatsNewRelease release_;
};

}  // namespace tessaly
