/*
 * Lays out a fixed-size window from top to bottom: icon, name, version and credits, all built in
 * the constructor and centred. The version text has two forms, with the build in parentheses when
 * panelVersion supplies one and without it otherwise. The version and credits labels are kept as
 * members for the accessors in the header.
 */
#include "Tessaly/ui/settings/views/AboutPanel.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Labels.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/settings/FeedbackMail.hpp"

namespace tessaly {

AboutPanel::AboutPanel(const std::optional<std::string>& version, const std::optional<std::string>& revision,
                       const QIcon& icon, QWidget* parent)
    : QWidget(parent, Qt::Window) {
    setObjectName("about-panel");
    setWindowTitle(tr("About Calvento"));
    // Closing the window deletes it, so it has to be created with new, and a plain pointer kept
    // elsewhere dangles after the close.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(8);

    auto* picture = new QLabel(this);
    picture->setObjectName("about-panel.icon");
    picture->setPixmap(icon.pixmap(64, 64));
    column->addWidget(picture, 0, Qt::AlignHCenter);

    auto* name = new QLabel(QStringLiteral("Calvento"), this);
    name->setObjectName("about-panel.name");
    QFont nameFont = name->font();
    nameFont.setPointSizeF(nameFont.pointSizeF() * 1.3);
    nameFont.setWeight(QFont::DemiBold);
    name->setFont(nameFont);
    column->addWidget(name, 0, Qt::AlignHCenter);

    const auto shown = ui::About::panelVersion(version, revision);
    const QString versionText = shown.build ? tr("Version %1 (%2)").arg(qs(shown.version), qs(*shown.build))
                                            : tr("Version %1").arg(qs(shown.version));
    version_ = captionLabel(versionText, this);
    version_->setObjectName("about-panel.version");
    version_->setAlignment(Qt::AlignHCenter);
    version_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(version_);

    credits_ = captionLabel(qs(ui::About::credits(tr(ui::About::acknowledgmentsSentence.data()).toStdString())), this);
    credits_->setObjectName("about-panel.credits");
    credits_->setForegroundRole(QPalette::WindowText);
    credits_->setAlignment(Qt::AlignHCenter);
    credits_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addSpacing(6);
    column->addWidget(credits_);
    // A fixed width, and the height the wrapped credits need at it.
    constexpr int width = 380;
    // The height comes from the layout, margins and spacing included, so this has to follow the
    // last addWidget; a row added later would not be counted.
    setFixedSize(width, column->totalHeightForWidth(width));
}

}  // namespace tessaly
