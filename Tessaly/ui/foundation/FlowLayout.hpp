#pragma once

// A layout that wraps its items into lines (FlowArrangement.hpp places them) and answers its
// height for a width.

#include <vector>

#include <QLayout>

namespace tessaly {

class FlowLayout : public QLayout {
public:
    struct Style {
        int spacing = 6;
        // The size hint: every item on one line at its ideal size; otherwise the widest item's
        // minimum, for a layout that is only asked its height for a width.
        bool oneLineHint = false;
        // Hidden items take no room.
        bool skipsHidden = false;
    };

    FlowLayout(QWidget* parent, Style style);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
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
    std::vector<QLayoutItem*> placed() const;
    // Places the items in the rectangle when apply is set; the size they take either way.
    QSize arrange(const QRect* rect, bool apply) const;
    std::vector<QLayoutItem*> items_;
    Style style_;
    // The layout asks for the height of one width several times per pass; with thousands of
    // chips each answer is a walk over all of them.
    mutable int cachedWidth_ = -1;
    mutable int cachedHeight_ = 0;
};

}  // namespace tessaly
