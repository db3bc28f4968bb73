#pragma once

// The placeholder of an empty list: symbol, title and description, centred.

#include <QLabel>
#include <QWidget>

#include "Tessaly/ui/lists/ContentUnavailable.hpp"

namespace tessaly {

class ContentUnavailableView final : public QWidget {
public:
    explicit ContentUnavailableView(QWidget* parent = nullptr);
    void setContent(const ContentUnavailable& content);

    QString title() const { return title_->text(); }
    QString description() const { return description_->text(); }

private:
    QLabel* image_;
    QLabel* title_;
    QLabel* description_;
};

}  // namespace tessaly
