/*
 * Declares a focusable-looking row widget for one attachment, holding three labels, a share button
 * and the shared model they are filled from.
 */
#pragma once

#include <memory>

#include <QLabel>
#include <QToolButton>
#include <QWidget>

#include "Tessaly/ui/entry/AttachmentRowModel.hpp"

namespace tessaly {

class AttachmentRowWidget final : public QWidget {
public:
    AttachmentRowWidget(std::shared_ptr<AttachmentRowModel> model, QWidget* parent = nullptr);
    // Dereferenced without a check, so the constructor must be given a non-null model.
    AttachmentRowModel& model() { return *model_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void refresh();
    void openPreviewDialog();
    std::shared_ptr<AttachmentRowModel> model_;
    QLabel* name_;
    QLabel* size_;
    QLabel* progress_;
    QToolButton* share_;
    bool dialogOpen_ = false;
};

}  // namespace tessaly
