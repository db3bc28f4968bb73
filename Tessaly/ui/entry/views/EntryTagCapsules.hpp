#pragma once

// The entry's tags: a capsule per tag and the flow layout they wrap in.

#include <QString>
#include <QWidget>

#include "Tessaly/ui/foundation/FlowLayout.hpp"

namespace tessaly {

class TagCapsule final : public QWidget {
public:
    TagCapsule(const QString& tag, bool outlined, const QString& symbol = {}, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    QString tag() const { return tag_; }
    bool isOutlined() const { return outlined_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString tag_;
    bool outlined_;
    QString symbol_;
};

// Tag chips left to right, wrapping, 6 points apart; the size hint is one line of them.
class TagFlowLayout final : public FlowLayout {
public:
    explicit TagFlowLayout(QWidget* parent = nullptr, int spacing = 6)
        : FlowLayout(parent, {.spacing = spacing, .oneLineHint = true}) {}
};

}  // namespace tessaly
