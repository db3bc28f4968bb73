#pragma once

// The entry's tags: a capsule per tag and the flow layout they wrap in.

#include <optional>
#include <vector>

#include <QLayout>
#include <QString>
#include <QWidget>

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

// Tag chips left to right, wrapping, 6 points apart.
class TagFlowLayout final : public QLayout {
public:
    explicit TagFlowLayout(QWidget* parent = nullptr, int spacing = 6);
    ~TagFlowLayout() override;
    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;
    Qt::Orientations expandingDirections() const override { return {}; }

private:
    QSize arrange(std::optional<int> width, const QRect* place) const;
    std::vector<QLayoutItem*> items_;
    int gap_;
};

}  // namespace tessaly
