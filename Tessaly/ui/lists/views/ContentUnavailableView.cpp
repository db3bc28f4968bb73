/*
 * Builds a centred column of symbol, title and description once, in the constructor; setContent
 * then only swaps what the three labels hold, so one view can serve changing placeholders.
 */
#include "Tessaly/ui/lists/views/ContentUnavailableView.hpp"

#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Labels.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/lists/views/ListSymbols.hpp"

namespace tessaly {

ContentUnavailableView::ContentUnavailableView(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->addStretch(1);
    image_ = new QLabel(this);
    image_->setAlignment(Qt::AlignCenter);
    column->addWidget(image_);
    title_ = new QLabel(this);
    title_->setTextFormat(Qt::PlainText);
    title_->setAlignment(Qt::AlignCenter);
    title_->setWordWrap(true);
    QFont font = title_->font();
    // A font sized in pixels reports -1 points and keeps its size; a 10 point font becomes 13.
    if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * 1.3);
    font.setWeight(QFont::DemiBold);
    title_->setFont(font);
    column->addWidget(title_);
    description_ = plainLabel({}, this);
    description_->setAlignment(Qt::AlignCenter);
    description_->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(description_);
    column->addStretch(1);
}

void ContentUnavailableView::setContent(const ContentUnavailable& content) {
    image_->setPixmap(listSymbolIcon(content.symbol).pixmap(44, 44));
    title_->setText(trText(content.title));
    // description() is handed the translation lookup, since it puts the final text together
    // itself.
    description_->setText(qs(content.description([](std::string_view key) { return trText(key).toStdString(); })));
}

}  // namespace tessaly
