#pragma once

// The sheet with every standard icon in a grid: the selected one accented and scrolled to the
// centre; a click reports the number and closes, Cancel closes without one.

#include <cstdint>
#include <functional>
#include <vector>

#include <QAbstractButton>
#include <QDialog>

class QScrollArea;

namespace tessaly {

class GroupIconCell final : public QAbstractButton {
public:
    GroupIconCell(std::int64_t iconID, bool selected, QWidget* parent);
    std::int64_t iconID() const { return iconID_; }
    bool isSelectedCell() const { return selected_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::int64_t iconID_;
    bool selected_;
};

class GroupIconPickerView final : public QDialog {
public:
    GroupIconPickerView(const QString& groupName, std::int64_t selectedIconID,
                        std::function<void(std::int64_t)> onSelect, QWidget* parent = nullptr);

    const std::vector<GroupIconCell*>& cells() const { return cells_; }
    GroupIconCell* cell(std::int64_t iconID) const;
    QScrollArea* scrollArea() const { return scroll_; }
    // Scrolls the selected cell to the centre of the visible area; nothing without one.
    void scrollToSelected();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void layoutCells();

    std::int64_t selectedIconID_;
    std::function<void(std::int64_t)> onSelect_;
    QScrollArea* scroll_;
    QWidget* grid_;
    std::vector<GroupIconCell*> cells_;
    bool chosen_ = false;
};

}  // namespace tessaly
