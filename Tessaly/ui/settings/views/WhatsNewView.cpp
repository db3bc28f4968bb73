/*
 * Builds the release notes dialog in one pass: a centred header with the version, one row per
 * feature in the order the release holds them, and a Done button. Header and rows sit in a scroll
 * area, while the button box lies below it and stays in view however long the notes are.
 * Everything is laid out once in the constructor from the dialog's own copy of the release, so a
 * different release needs a new dialog.
 */
#include "Tessaly/ui/settings/views/WhatsNewView.hpp"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Icons.hpp"
#include "Tessaly/ui/foundation/Labels.hpp"
#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"

namespace tessaly {

namespace {
// A theme icon for the symbols the notes name; the generic one otherwise.
QIcon featureIcon(const std::string& symbol) {
    // A dedicated symbol icon wins; the exact matches below are reached only without one. Names
    // are compared whole, so "folder.fill" would not match "folder" and would end at the star.
    if (hasSymbolIcon(symbol)) return symbolIcon(symbol);
    if (symbol == "folder" || symbol == "folder.badge.plus") return themeIcon("folder", QStyle::SP_DirIcon);
    if (symbol == "globe" || symbol == "network") return themeIcon("applications-internet", QStyle::SP_DriveNetIcon);
    if (symbol == "lock.shield" || symbol == "lock.rotation" || symbol == "lock.doc" || symbol == "checkmark.shield")
        return themeIcon("security-high", QStyle::SP_VistaShield);
    if (symbol == "doc.text" || symbol == "doc.on.doc") return themeIcon("text-x-generic", QStyle::SP_FileIcon);
    return themeIcon("starred", QStyle::SP_DialogApplyButton);
}
}  // namespace

// The argument is moved into release_, so the body must read release_ and not the parameter.
WhatsNewView::WhatsNewView(ui::WhatsNewRelease release, QWidget* parent)
    : QDialog(parent), release_(std::move(release)) {
    setObjectName("whats-new");
    setWindowTitle(tr("What's New"));
    setMinimumSize(520, 500);
    setMaximumSize(640, 560);
    // Lies within the limits above (520 to 640 wide, 500 to 560 high), so it is not clamped.
    resize(560, 540);
    auto* column = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    // Lets the content follow the viewport's width, which the word-wrapped labels need to break
    // their lines.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* content = new QWidget(scroll);
    auto* body = new QVBoxLayout(content);
    body->setContentsMargins(24, 28, 24, 36);
    body->setSpacing(32);

    auto* header = new QVBoxLayout;
    header->setSpacing(12);
    auto* sparkles = new QLabel(content);
    sparkles->setPixmap(themeIcon("starred", QStyle::SP_DialogApplyButton).pixmap(48, 48));
    header->addWidget(sparkles, 0, Qt::AlignHCenter);
    auto* title = plainLabel(tr("What's New in Calvento"), content);
    title->setObjectName("whats-new.title");
    QFont large = title->font();
    // Scales the label's own font, so a 10 pt base gives 18 pt.
    large.setPointSizeF(large.pointSizeF() * 1.8);
    large.setWeight(QFont::Bold);
    title->setFont(large);
    title->setAlignment(Qt::AlignHCenter);
    title->setWordWrap(true);
    header->addWidget(title);
    // The version is shown as it stands.
    auto* version = captionLabel(tr("Version") + QStringLiteral(" ") + qs(release_.version), content);
    version->setObjectName("whats-new.version");
    header->addWidget(version, 0, Qt::AlignHCenter);
    body->addLayout(header);

    auto* features = new QVBoxLayout;
    features->setSpacing(24);
    // With no features the loop adds nothing and the header stands alone.
    for (const auto& feature : release_.features) {
        auto* row = new QWidget(content);
        row->setObjectName(qs("whats-new.feature." + feature.id));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(16);
        auto* icon = new QLabel(row);
        icon->setPixmap(featureIcon(feature.systemImage).pixmap(28, 28));
        // The fixed box keeps the text of all rows aligned: a 28-pixel icon is centred with 8
        // pixels on each side.
        icon->setFixedSize(44, 44);
        icon->setAlignment(Qt::AlignCenter);
        layout->addWidget(icon, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(5);
        auto* featureTitle = plainLabel(trText(feature.title), row);
        QFont bold = featureTitle->font();
        bold.setWeight(QFont::DemiBold);
        featureTitle->setFont(bold);
        featureTitle->setWordWrap(true);
        texts->addWidget(featureTitle);
        auto* detail = captionLabel(trText(feature.detail), row);
        detail->setWordWrap(true);
        texts->addWidget(detail);
        layout->addLayout(texts, 1);
        // Read as one element: the title and the detail.
        row->setAccessibleName(featureTitle->text());
        row->setAccessibleDescription(detail->text());
        features->addWidget(row);
    }
    body->addLayout(features);
    // Takes up spare height, so a short list stays at the top instead of spreading out.
    body->addStretch(1);
    // Set once the content has its layout; the scroll area takes ownership of the widget here.
    scroll->setWidget(content);
    column->addWidget(scroll, 1);

    auto* buttons = new QDialogButtonBox(this);
    auto* done = buttons->addButton(tr("Done"), QDialogButtonBox::AcceptRole);
    done->setObjectName("whats-new.done");
    done->setDefault(true);
    // Done has the accept role, so clicking it, or pressing Enter as it is the default, ends the
    // dialog as accepted.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    column->addWidget(buttons);
}

}  // namespace tessaly
