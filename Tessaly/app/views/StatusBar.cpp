/*
 * Turns a time interval and a clock reading into a countdown text and a shrinking bar. A change of
 * the watched interval restarts a one-second ticker, and each tick derives both displays afresh
 * from the interval and the current time, so a late or missed tick causes no drift. The countdown,
 * scheduler and clock are held by reference and must stay alive as long as the strip uses them.
 */
#include "Tessaly/app/views/StatusBar.hpp"

#include <algorithm>
#include <cmath>

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

#include "Tessaly/ui/foundation/Icons.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"

namespace tessaly {

double remainingFraction(const DateInterval& interval, Date now) {
    // Written as a negated comparison so that NaN also ends here, before the division. For a start
    // of 100 and a duration of 10, a reading of 103 gives (110 - 103) / 10 = 0.7; a reading of 95
    // gives 1.5, which is capped to 1.
    if (!(interval.duration > 0)) return 0;
    double end = interval.start.secondsSinceReferenceDate + interval.duration;
    double fraction = (end - now.secondsSinceReferenceDate) / interval.duration;
    if (!(fraction > 0)) return 0;
    return std::min(fraction, 1.0);
}

std::string countdownText(const DateInterval& interval, Date now) {
    double end = interval.start.secondsSinceReferenceDate + interval.duration;
    // Rounds up, so 9.2 seconds left reads 0:10 and 0:00 appears only when the time has run out.
    // The tiny subtraction keeps an excess below a billionth of a second from adding a whole
    // second.
    auto left = static_cast<long long>(std::ceil(std::max(0.0, end - now.secondsSinceReferenceDate) - 1e-9));
    // 3725 seconds split into 1 hour, 62 % 60 = 2 minutes and 5 seconds, shown as 1:02:05.
    long long hours = left / 3600, minutes = (left / 60) % 60, seconds = left % 60;
    char text[32];
    if (hours > 0) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", hours, minutes, seconds);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", minutes, seconds);
    }
    return text;
}

CountdownBar::CountdownBar(QWidget* parent) : QWidget(parent) { setFixedSize(160, 4); }

void CountdownBar::setFraction(double fraction) {
    fraction_ = std::clamp(fraction, 0.0, 1.0);
    update();
}

void CountdownBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF track = rect();
    QPainterPath capsule;
    capsule.addRoundedRect(track, track.height() / 2, track.height() / 2);
    // The clip gives the fill the track's round ends, however narrow it gets.
    painter.setClipPath(capsule);
    QColor trackColor = palette().color(QPalette::WindowText);
    trackColor.setAlphaF(0.12);
    painter.fillRect(track, trackColor);
    // Shrinks towards the leading edge.
    QRectF fill = track;
    fill.setWidth(track.width() * fraction_);
    // In a right-to-left layout the leading edge is the right one, so the fill is moved there with
    // its width kept.
    if (layoutDirection() == Qt::RightToLeft) fill.moveRight(track.right());
    painter.fillRect(fill, palette().color(QPalette::Highlight));
}

StatusBar::StatusBar(ClipboardCountdown& countdown, Scheduler& scheduler, const Clock& clock, QWidget* parent)
    : QWidget(parent), countdown_(countdown), scheduler_(scheduler), clock_(clock) {
    setObjectName("status-bar");
    setFixedHeight(22);
    setAutoFillBackground(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(8);
    row->addStretch(1);

    group_ = new QWidget(this);
    group_->setObjectName("status-bar.clipboard-countdown");
    group_->setToolTip(trText("Time until the copied value is cleared from the clipboard"));
    group_->setAccessibleName(trText("Time until the copied value is cleared from the clipboard"));
    auto* groupRow = new QHBoxLayout(group_);
    groupRow->setContentsMargins(0, 0, 0, 0);
    groupRow->setSpacing(6);
    auto* icon = new QLabel(group_);
    icon->setPixmap(themeIcon("edit-paste", QStyle::SP_FileIcon).pixmap(14, 14));
    timer_ = new QLabel(group_);
    timer_->setObjectName("status-bar.clipboard-countdown.timer");
    // Digits of equal width keep the label from shifting as the time changes.
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(font().pointSizeF() * 0.9);
    timer_->setFont(mono);
    bar_ = new CountdownBar(group_);
    groupRow->addWidget(icon);
    groupRow->addWidget(timer_);
    groupRow->addWidget(bar_);
    row->addWidget(group_);

    (new ViewModelBinding(this, [this] { intervalChanged(); }))->watch(countdown_.registrar, {"interval"}).start();
}

void StatusBar::paintEvent(QPaintEvent*) {
    // A hairline along the top edge sets the strip off from the content above.
    QPainter painter(this);
    QColor line = palette().color(QPalette::WindowText);
    line.setAlphaF(0.15);
    painter.fillRect(QRect(0, 0, width(), 1), line);
}

void StatusBar::intervalChanged() {
    // Cancelled before anything else, so a new interval never runs beside the old ticker and a
    // cleared one leaves none running.
    ticker_.cancel();
    const auto& interval = countdown_.interval();
    group_->setVisible(interval.has_value());
    if (!interval) return;
    // Shows the new interval at once instead of leaving the old text up until the ticker first
    // fires.
    tick();
    // The text changes once a second; nothing is rebuilt meanwhile.
    ticker_ = scheduler_.scheduleRepeating(1.0, [this] { tick(); });
}

void StatusBar::tick() {
    const auto& interval = countdown_.interval();
    if (!interval) return;
    // One reading serves both the text and the bar, so they describe the same moment.
    Date now = clock_.now();
    timer_->setText(qs(countdownText(*interval, now)));
    bar_->setFraction(remainingFraction(*interval, now));
}

}  // namespace tessaly
