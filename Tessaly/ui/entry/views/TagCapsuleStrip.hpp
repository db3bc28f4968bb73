#pragma once

// Many capsules drawn by one widget (a database may have thousands of tags to suggest): laid
// out by tessaly::flowArrangement, painted, and clicked by position. Each capsule is measured
// once; typing only shows or hides capsules, and a hidden one takes no room. Keyboard: Tab
// focuses the strip, arrows move between shown capsules, Space or Return presses one.

#include <functional>
#include <vector>

#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

namespace tessaly {

// Fixed sizes through the one flow arrangement; an item wider than the width gets the width.
struct PlacedFlow {
    std::vector<QRect> rects;
    int height = 0;
};
PlacedFlow placeFlow(const std::vector<QSize>& sizes, int width, int spacing);

class TagCapsuleStrip final : public QWidget {
public:
    explicit TagCapsuleStrip(QWidget* parent = nullptr);
    // Texts as shown, identifiers for tests and accessibility. Every capsule starts shown.
    void setItems(std::vector<QString> texts, std::vector<QString> identifiers);
    // Which capsules show; nothing is measured again.
    void setShown(const std::vector<bool>& shown);
    void setIdentifier(int index, const QString& identifier) { identifiers_[static_cast<std::size_t>(index)] = identifier; }
    int count() const { return static_cast<int>(texts_.size()); }
    bool isShown(int index) const { return shown_[static_cast<std::size_t>(index)]; }
    QString identifier(int index) const { return identifiers_[static_cast<std::size_t>(index)]; }
    int indexOf(const QString& identifier) const;
    // Empty for a hidden capsule.
    QRect itemRect(int index) const;
    std::function<void(int index)> onActivate;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {0, 0}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void relayout(int width) const;
    void moveFocus(int step);
    std::vector<QString> texts_;
    std::vector<QString> identifiers_;
    std::vector<QSize> sizes_;
    std::vector<bool> shown_;
    mutable std::vector<QRect> rects_;
    mutable int laidOutWidth_ = -1;
    mutable int height_ = 0;
    int focused_ = 0;
};

}  // namespace tessaly
