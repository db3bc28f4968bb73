#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QBasicTimer>
#include <QString>
#include <QTextBrowser>

namespace tessaly {

// Read-only, selectable notes filled as plain text; detected links open through the
// desktop only for http, https and mailto, never inside the view.
//
// Long notes are laid out once, at the width the view gets, and never all before the first
// frame: until the view has its width they answer the height question with an estimate
// from their paragraph lengths; painting lays out what it draws, and the rest follows a
// part per turn of the event loop, after which the exact height replaces the estimate.
class SelectableNotesText final : public QTextBrowser {
public:
    explicit SelectableNotesText(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    // Notes of up to this many characters are measured exactly at once.
    static constexpr int exactMeasureLimit = 4096;
    // How far down long notes are laid out in one turn of the event loop.
    static constexpr int layoutStepPixels = 2048;
    // The exact height at this width, when measured; tests and the benchmark.
    std::optional<int> measuredHeight(int width) const;
    // The whole text laid out at the view's width and its exact height known.
    bool isLaidOut() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    void followWidth();
    int exactHeight(int width) const;
    int estimatedHeight(int width) const;
    void layOutInSteps();
    bool measuresExactly_;
    std::vector<int> paragraphLengths_;
    // Exact heights of the few widths the view has had.
    mutable std::vector<std::pair<int, int>> measured_;
    QBasicTimer layoutStep_;
    int laidOutTo_ = 0;  // the height laid out so far
};

}  // namespace tessaly
