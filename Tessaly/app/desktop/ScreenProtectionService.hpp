#pragma once

// Covers the application's windows while it is not the active application, so that what
// they show does not stay on screen when the user switches away: an opaque child over each
// coverable window, letting clicks through. "Tessaly.blurWhenInactive" (default on) is read
// at every resignation.

#include <functional>
#include <map>

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace tessaly {

class ScreenProtectionService final : public QObject {
public:
    explicit ScreenProtectionService(std::function<bool()> blurWhenInactive = {}, QObject* parent = nullptr);
    ~ScreenProtectionService() override;

    // Follows the application's activation (and windows shown while it is inactive).
    void start();
    void cover();
    void uncover();
    bool isCovered() const { return isCovered_; }
    // The cover of a window, if it has one.
    QWidget* coverOf(const QWidget* window) const;
    bool isCoverWindow(const QWidget* widget) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void coverWindow(QWidget* window);

    std::function<bool()> blurWhenInactive_;
    std::map<const QWidget*, QPointer<QWidget>> covers_;
    bool isCovered_ = false;
    bool started_ = false;
};

}  // namespace tessaly
