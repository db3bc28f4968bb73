/*
 * Builds the small pieces that rows are put together from and hands addresses to the desktop. An
 * address must pass NoteLinks, strict parsing and a scheme check before it reaches the opener. The
 * labels and buttons are made with the caller's parent, which then owns them, and sectionFrame
 * installs its layout on the row itself.
 */
#include "Tessaly/ui/entry/views/EntryRowParts.hpp"

#include <string>
#include <unordered_map>

#include <QDesktopServices>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Icons.hpp"
#include "Tessaly/ui/foundation/Labels.hpp"
#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/entry/NoteLinks.hpp"

namespace tessaly {

// Returns a reference to a function-local static, so assigning to the result replaces the opener
// for later calls in the whole process.
std::function<void(const QUrl&)>& externalURLOpener() {
    static std::function<void(const QUrl&)> opener = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    return opener;
}

// True means that the opener was called, not that the desktop managed to open the address; false
// means that nothing was handed over.
bool openExternalURL(std::string_view text) {
    auto url = NoteLinks::openableURL(text);
    if (!url) return false;
    QUrl parsed(qs(*url), QUrl::StrictMode);
    if (!parsed.isValid()) return false;
    const QString scheme = parsed.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("mailto"))
        return false;
    externalURLOpener()(parsed);
    return true;
}

QIcon entrySymbolIcon(std::string_view symbol) {
    static const std::unordered_map<std::string_view, const char*> names = {
        {"doc.on.doc", "edit-copy"},
        {"eye.fill", "view-visible"},
        {"eye.slash.fill", "view-hidden"},
        {"lock.fill", "object-locked"},
        {"person.fill", "user-identity"},
        {"person.badge.key.fill", "dialog-password"},
        {"globe", "applications-internet"},
        {"arrow.up.right.square", "document-open-remote"},
        {"text.justify.left", "format-justify-left"},
        {"paperclip", "mail-attachment"},
        {"square.and.arrow.up", "document-save-as"},
        {"exclamationmark.triangle.fill", "dialog-warning"},
        {"clock.arrow.circlepath", "document-open-recent"},
        {"checkmark.circle.fill", "emblem-default"},
        {"folder", "folder"},
        {"folder.fill", "folder"},
        {"key.fill", "dialog-password"},
        {"pencil.circle.fill", "document-edit"},
        {"doc.badge.questionmark", "dialog-question"},
        {"trash", "user-trash"},
        {"server.rack", "network-server"},
    };
    // The bundled set first; the desktop's theme for what it lacks.
    if (hasSymbolIcon(symbol)) return symbolIcon(symbol);
    // Some symbols may be bundled only in their filled form: "trash" is looked up a second time as
    // "trash.fill".
    if (const std::string filled = std::string(symbol) + ".fill"; hasSymbolIcon(filled)) return symbolIcon(filled);
    auto found = names.find(symbol);
    return themeIcon(found == names.end() ? "dialog-password" : found->second, QStyle::SP_FileIcon);
}

QLabel* plainText(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Without this QLabel guesses the format, and a value that looks like HTML would be rendered
    // as markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QLabel* symbolLabel(std::string_view symbol, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(entrySymbolIcon(symbol).pixmap(16, 16));
    label->setFixedWidth(24);
    label->setAlignment(Qt::AlignCenter);
    label->setEnabled(false);  // the secondary colour
    return label;
}

QToolButton* squareButton(std::string_view symbol, const QString& identifier, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setIcon(entrySymbolIcon(symbol));
    button->setAutoRaise(true);
    button->setFixedSize(44, 44);
    button->setObjectName(identifier);
    // Reached with Tab but not by a click, so clicking the button leaves the focus where it was.
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

QLabel* captionText(const QString& text, QWidget* parent) {
    // A caption on one line: sizes and section names do not wrap.
    auto* label = captionLabel(text, parent);
    label->setWordWrap(false);
    return label;
}

// Installs the layout on the row and puts the header in first; the caller adds its own line to the
// returned layout, below the header.
QVBoxLayout* sectionFrame(QWidget* row, const QString& label, bool inlineLabel) {
    auto* outer = new QVBoxLayout(row);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(inlineLabel ? 6 : 4);
    QLabel* header = captionText(label, row);
    if (!inlineLabel) {
        QFont font = header->font();
        font.setBold(true);
        header->setFont(font);
    }
    outer->addWidget(header);
    return outer;
}

}  // namespace tessaly
