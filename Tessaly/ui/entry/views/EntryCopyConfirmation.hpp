#pragma once

// The copy confirmation badge, the Copy button and the copy counter every copying row is made of.

#include <cstdint>
#include <optional>

#include <QLabel>
#include <QPointer>
#include <QPropertyAnimation>
#include <QToolButton>
#include <QWidget>

#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/ui/entry/CopyConfirmation.hpp"
#include "Tessaly/ui/entry/views/EntryRowParts.hpp"

namespace tessaly {

class ViewModelBinding;

// The green "Copied to Clipboard" badge over a row; it lets every click through.
class CopyConfirmationOverlay final : public QLabel {
public:
    CopyConfirmationOverlay(QWidget* row, Scheduler& scheduler);
    // The row's copy counter.
    void setTrigger(std::int64_t trigger);
    CopyConfirmation& model() { return model_; }
    // Jumps a running fade to its end (a picture of the settled state).
    void settle();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void follow();
    // The row, less its Copy button.
    QRect coveredArea() const;
    static constexpr int buttonGap = 4;
    CopyConfirmation model_;
    QWidget* row_;
    ViewModelBinding* binding_;
    QPointer<QPropertyAnimation> animation_;
};

class CopyButton final : public QToolButton {
public:
    // `field` is the copied field's name ("Username"), shown as "Copy Username".
    CopyButton(const QString& identifier, const QString& field, QWidget* parent);
};

// Shared by the rows: a copy counter with its badge and the external copy signal.
class CopyCountingRow : public QWidget {
public:
    std::int64_t copyCount() const { return copyCount_; }
    // None until the row's first copy.
    CopyConfirmationOverlay* confirmation() const { return overlay_; }
    // A copy made elsewhere (menu, list): confirms without copying. The first value and
    // a change to none show nothing.
    void setExternalCopyID(const std::optional<Uuid>& id);

protected:
    CopyCountingRow(const RowContext& context, const std::optional<Uuid>& externalCopyID, QWidget* parent);
    void countCopy();
    RowContext context_;

private:
    std::int64_t copyCount_ = 0;
    std::optional<Uuid> externalCopyID_;
    CopyConfirmationOverlay* overlay_ = nullptr;
};

}  // namespace tessaly
