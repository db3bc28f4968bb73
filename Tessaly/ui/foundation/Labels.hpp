#pragma once

// Labels that show their text as plain text (names from a file must never render as HTML), and
// the line between parts of a window.

#include <QFrame>
#include <QLabel>

namespace tessaly {

// Wrapping plain text.
QLabel* plainLabel(const QString& text, QWidget* parent);
// A smaller, secondary line under a control: notes, footers.
QLabel* captionLabel(const QString& text, QWidget* parent);

// A thin sunken line across.
QFrame* divider(QWidget* parent);

// A label naming a control: its buddy is the control, so a screen reader finds the
// labelled-by relation (a combo box is otherwise spoken by its value alone). Put it beside
// the control, under the same parent: Qt looks for the label among the control's siblings.
QLabel* controlLabel(const QString& text, QWidget* control, QWidget* parent);
// The control under its name as a caption, in a box of their own.
QWidget* labelledControl(const QString& caption, QWidget* control, QWidget* parent);

// One line of plain text shortened with "…" to the width it is given (a name without
// spaces cannot wrap); the whole text is its tooltip.
class ElidedLabel final : public QLabel {
public:
    ElidedLabel(const QString& text, Qt::TextElideMode mode, QWidget* parent);
    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void elide();

    QString full_;
    Qt::TextElideMode mode_;
};

}  // namespace tessaly
