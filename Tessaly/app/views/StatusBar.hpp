#pragma once

// The strip along the bottom of the main window: while a copied value waits to be
// cleared, the time left and a bar that empties at the moment of clearing.

#include <optional>

#include <QWidget>

#include "Tessaly/model/Clipboard.hpp"
#include "Tessaly/platform/runloop/Clock.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"

class QLabel;

namespace tessaly {

// The share of the interval still to run at the moment, from 0 to 1; 0 for an interval
// without duration.
double remainingFraction(const DateInterval& interval, Date now);
// "0:10", or "1:00:00" once hours are left.
std::string countdownText(const DateInterval& interval, Date now);

class CountdownBar final : public QWidget {
public:
    explicit CountdownBar(QWidget* parent = nullptr);
    void setFraction(double fraction);
    double fraction() const { return fraction_; }

protected:
    void paintEvent(class QPaintEvent*) override;

private:
    double fraction_ = 0;
};

class StatusBar final : public QWidget {
public:
    StatusBar(ClipboardCountdown& countdown, Scheduler& scheduler, const Clock& clock, QWidget* parent = nullptr);

    QWidget* countdownGroup() const { return group_; }
    QLabel* timerLabel() const { return timer_; }
    CountdownBar* bar() const { return bar_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void intervalChanged();
    void tick();

    ClipboardCountdown& countdown_;
    Scheduler& scheduler_;
    const Clock& clock_;
    QWidget* group_;
    QLabel* timer_;
    CountdownBar* bar_;
    Timer ticker_;
};

}  // namespace tessaly
