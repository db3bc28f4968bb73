/*
 * Two widgets for a one-time code: a ring of fixed size that draws the progress and seconds it was
 * last given, and a copyable row that holds the view model and feeds the ring from it. The ring
 * has no clock of its own and changes only through setValues.
 */
#pragma once

// The one-time code section with its countdown ring.

#include <cstdint>
#include <memory>
#include <optional>

#include <QLabel>
#include <QWidget>

#include "Tessaly/model/TOTPViewModel.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/ui/entry/views/EntryCopyConfirmation.hpp"

namespace tessaly {

class CountdownRing final : public QWidget {
public:
    explicit CountdownRing(QWidget* parent = nullptr);
    void setValues(double progress, std::int64_t seconds);
    bool isGreen() const;
    QSize sizeHint() const override { return {40, 40}; }
    int paintCount() const { return paints_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double progress_ = 1;
    std::int64_t seconds_ = 0;
    // Goes up by one per paint event, which shows whether a call to setValues led to a repaint.
    int paints_ = 0;
};

class TOTPSection final : public CopyCountingRow {
public:
    TOTPSection(const RowContext& context, const TOTPConfig& config, const SymmetricKey& sessionKey,
                const std::optional<Uuid>& externalCopyID, QWidget* parent = nullptr);
    ~TOTPSection() override;
    TOTPViewModel& model() { return *model_; }
    CountdownRing* ring() const { return ring_; }
    void copy();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    std::shared_ptr<TOTPViewModel> model_;
    QLabel* code_;
    CountdownRing* ring_;
};

}  // namespace tessaly
