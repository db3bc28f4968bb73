#pragma once

// Lays chips out left to right, wrapping to a new line when the next would pass the width;
// hidden chips take no room. Stands until the entry detail's tag flow layout is shared.

#include <vector>

#include <QLayout>

namespace tessaly {

class ChipFlowLayout final : public QLayout {
public:
    explicit ChipFlowLayout(QWidget* parent, int spacing = 6);
    ~ChipFlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;
    void invalidate() override;
    Qt::Orientations expandingDirections() const override { return {}; }

private:
    int arrange(const QRect& rect, bool apply) const;
    std::vector<QLayoutItem*> items_;
    int spacing_;
    // The layout asks for the height of one width several times per pass; with thousands of
    // chips each answer is a walk over all of them.
    mutable int cachedWidth_ = -1;
    mutable int cachedHeight_ = 0;
};

}  // namespace tessaly
