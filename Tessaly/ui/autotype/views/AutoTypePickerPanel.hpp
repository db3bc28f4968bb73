#pragma once

// The hotkey's picker: a small window over the application the user works in, with a
// search field and the candidate rows. Every decision is the view model's; the panel routes
// keys to it and closes when it loses the keyboard.

#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QWidget>

#include "Tessaly/autotype/AutoTypePickerViewModel.hpp"

class QLabel;
class QLineEdit;
class QListWidget;
class QStackedWidget;

namespace tessaly {

class KeyPanel final : public QWidget {
    Q_OBJECT

public:
    enum class Key { up, down, return_, escape };

    KeyPanel();

    std::function<void(Key)> onKey;
    std::function<void()> onResignKey;

    // Unmodified Up, Down, Return, Enter and Escape; none for anything else.
    static std::optional<Key> keyFor(int qtKey, Qt::KeyboardModifiers modifiers);

    // Routes the keys of a child (the search field, the list) before the child sees them.
    void interceptKeysOf(QWidget* child);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(class QKeyEvent* event) override;
    bool event(QEvent* event) override;
    // Moved by dragging its background.
    void mousePressEvent(class QMouseEvent* event) override;
    void mouseMoveEvent(class QMouseEvent* event) override;

private:
    bool handleKey(class QKeyEvent* event);
    bool wasActive_ = false;
    std::optional<QPoint> dragOffset_;
};

class AutoTypePickerView final : public QWidget {
    Q_OBJECT

public:
    AutoTypePickerView(std::weak_ptr<AutoTypePickerViewModel> viewModel, KeyPanel* panel);

    QLineEdit* searchField() const { return search_; }
    QListWidget* rowList() const { return list_; }
    // The list row of a candidate row; the section label takes a list row of its own.
    static int listRow(std::int64_t index, std::int64_t matchRowCount, std::size_t rowCount);

private:
    void refresh();

    std::weak_ptr<AutoTypePickerViewModel> viewModel_;
    QLabel* title_;
    QLineEdit* search_;
    QStackedWidget* content_;
    QListWidget* list_;
    QLabel* emptyTitle_;
    QLabel* emptyDetail_;
    std::int64_t shownSelection_ = -1;
};

class AutoTypePickerPanel {
public:
    static constexpr int width = 520;
    static constexpr int height = 380;

    void setViewModel(std::weak_ptr<AutoTypePickerViewModel> viewModel) { viewModel_ = std::move(viewModel); }
    // A fresh panel each time; one on screen is closed first.
    void show();
    void close();
    KeyPanel* panel() const { return panel_; }

private:
    std::weak_ptr<AutoTypePickerViewModel> viewModel_;
    QPointer<KeyPanel> panel_;
};

}  // namespace tessaly
