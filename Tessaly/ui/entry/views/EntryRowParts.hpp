#pragma once

// What the entry detail's rows share, also used by the entry history with the prefix
// "entry-history": the row context, the symbol icons, the external URL opener, and the
// labels, buttons and section header the rows are built from.

#include <functional>
#include <memory>
#include <string_view>

#include <QIcon>
#include <QString>
#include <QUrl>

#include "Tessaly/session/SessionBrowsing.hpp"

class QLabel;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace tessaly {

// Hands a database's address to the desktop: only http, https and mailto, as an argument
// (never through a shell). Tests replace the opener.
bool openExternalURL(std::string_view text);
std::function<void(const QUrl&)>& externalURLOpener();

// A theme icon for one of the system's symbol names.
QIcon entrySymbolIcon(std::string_view symbol);

// What every row needs: the session and the screen part of its identifiers.
struct RowContext {
    std::shared_ptr<SessionBrowsing> session;
    QString prefix = QStringLiteral("entry");
};

// The pieces of a row.
QLabel* plainText(const QString& text, QWidget* parent);
QLabel* symbolLabel(std::string_view symbol, QWidget* parent);
QToolButton* squareButton(std::string_view symbol, const QString& identifier, QWidget* parent);
QLabel* captionText(const QString& text, QWidget* parent);
// A section's header above the row's line, or the label inline above it.
QVBoxLayout* sectionFrame(QWidget* row, const QString& label, bool inlineLabel);

}  // namespace tessaly
