#include "Tessaly/ui/entry/views/EntryNotesText.hpp"

#include <algorithm>
#include <cmath>

#include <QAbstractTextDocumentLayout>
#include <QKeyEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>

#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/entry/NoteLinks.hpp"
#include "Tessaly/ui/entry/SecretAccess.hpp"
#include "Tessaly/ui/entry/views/EntryRowParts.hpp"

namespace tessaly {

SelectableNotesText::SelectableNotesText(const QString& text, QWidget* parent) : QTextBrowser(parent) {
    setObjectName(QStringLiteral("entry.notes"));
    // A clicked link is handed over, never loaded into the view (a file: link would be).
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::LinksAccessibleByMouse |
                            Qt::LinksAccessibleByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    // Filled before the view owns it: a document without a layout lays nothing out while
    // the runs go in (the view's own would relayout at every insertion, at a width it never
    // shows).
    auto* filled = new QTextDocument(this);
    filled->setDefaultFont(font());
    filled->setDocumentMargin(0);
    filled->setUndoRedoEnabled(false);
    // One pass: plain runs and link runs in order, all inserted as text (markup in notes
    // stays text).
    QTextCursor cursor(filled);
    cursor.beginEditBlock();
    QTextCharFormat plainFormat;
    QTextCharFormat linkFormat;
    linkFormat.setAnchor(true);
    linkFormat.setForeground(palette().color(QPalette::Link));
    linkFormat.setFontUnderline(true);
    int at = 0;
    for (const auto& link : NoteLinks::detect(text.toStdString())) {
        if (link.start < at) continue;
        cursor.insertText(text.mid(at, link.start - at), plainFormat);
        linkFormat.setAnchorHref(qs(link.url));
        cursor.insertText(text.mid(link.start, link.length), linkFormat);
        at = link.start + link.length;
    }
    cursor.insertText(text.mid(at), plainFormat);
    cursor.endEditBlock();
    setDocument(filled);
    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
        openExternalURL(url.toString(QUrl::FullyEncoded).toStdString());
    });
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    measuresExactly_ = text.size() <= exactMeasureLimit;
    if (!measuresExactly_) {
        for (const auto& paragraph : QStringView(text).split(u'\n')) paragraphLengths_.push_back(int(paragraph.size()));
    }
}

std::optional<int> SelectableNotesText::measuredHeight(int width) const {
    for (const auto& [measuredWidth, height] : measured_)
        if (measuredWidth == width) return height;
    return std::nullopt;
}

int SelectableNotesText::exactHeight(int width) const {
    if (auto known = measuredHeight(width)) return *known;
    // Laid out in place: the view keeps this width when it gets it.
    QTextDocument* doc = document();
    if (doc->textWidth() != width) doc->setTextWidth(width);
    const int height = static_cast<int>(std::ceil(doc->size().height()));
    if (measured_.size() >= 4) measured_.erase(measured_.begin());
    measured_.emplace_back(width, height);
    return height;
}

int SelectableNotesText::estimatedHeight(int width) const {
    // Lines of average characters, wrapped at the width; the exact height replaces it.
    const QFontMetrics metrics(document()->defaultFont());
    const double perLine = std::max(1.0, double(width) / std::max(1, metrics.averageCharWidth()));
    int lines = 0;
    for (int length : paragraphLengths_) lines += std::max(1, int(std::ceil(length / perLine)));
    return lines * metrics.lineSpacing();
}

int SelectableNotesText::heightForWidth(int width) const {
    if (width <= 0) return QTextBrowser::sizeHint().height();
    if (measuresExactly_) return exactHeight(width);
    if (auto known = measuredHeight(width)) return *known;
    return estimatedHeight(width);
}

QSize SelectableNotesText::sizeHint() const {
    const int width = std::max(200, this->width());
    return {width, heightForWidth(width)};
}

bool SelectableNotesText::isLaidOut() const { return measuredHeight(viewport()->width()).has_value(); }

void SelectableNotesText::layOutInSteps() {
    // Painting lays out only as far down as it draws; the rest goes a part per turn of the
    // event loop.
    if (!layoutStep_.isActive()) layoutStep_.start(0, this);
}

void SelectableNotesText::timerEvent(QTimerEvent* event) {
    if (event->timerId() != layoutStep_.timerId()) return QTextBrowser::timerEvent(event);
    const int width = viewport()->width();
    if (width <= 0 || measuredHeight(width)) return layoutStep_.stop();
    followWidth();
    // Asking what lies at a height lays the text out down to it, and no further.
    laidOutTo_ += layoutStepPixels;
    if (laidOutTo_ < estimatedHeight(width)) {
        document()->documentLayout()->hitTest(QPointF(0, laidOutTo_), Qt::FuzzyHit);
        return;
    }
    layoutStep_.stop();
    const int height = exactHeight(width);
    if (minimumHeight() != height) setMinimumHeight(height);
    updateGeometry();
}

void SelectableNotesText::followWidth() {
    const int width = viewport()->width();
    if (measuresExactly_ || width <= 0 || document()->textWidth() == width) return;
    // Each new width starts the layout over: the settling scroll area tries several.
    document()->setTextWidth(width);
    laidOutTo_ = 0;
}

void SelectableNotesText::paintEvent(QPaintEvent* event) {
    followWidth();
    QTextBrowser::paintEvent(event);
    // The rest of the text once the frame is out.
    if (!measuresExactly_ && !isLaidOut()) layOutInSteps();
}

void SelectableNotesText::resizeEvent(QResizeEvent* event) {
    if (measuresExactly_) {
        QTextBrowser::resizeEvent(event);
        const int height = heightForWidth(viewport()->width());
        if (minimumHeight() != height) setMinimumHeight(height);
        updateGeometry();
        return;
    }
    // The text editor would lay the whole text out here, down to the bottom of a view as
    // tall as the notes; the document gets the width when it is painted or laid out.
    QAbstractScrollArea::resizeEvent(event);
    const int width = viewport()->width();
    if (width <= 0) return;
    if (auto known = measuredHeight(width)) {
        if (minimumHeight() != *known) setMinimumHeight(*known);
        return;
    }
    const int estimate = estimatedHeight(width);
    if (minimumHeight() != estimate) setMinimumHeight(estimate);
}

void SelectableNotesText::keyPressEvent(QKeyEvent* event) {
    // Copy over a selection copies that selection, as plain text.
    if (event->matches(QKeySequence::Copy) && textCursor().hasSelection()) {
        SecretAccess::copySelection(textCursor().selection().toPlainText().toStdString());
        event->accept();
        return;
    }
    QTextBrowser::keyPressEvent(event);
}

}  // namespace tessaly
