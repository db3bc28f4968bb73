/*
 * Shows a one-time code beside a countdown ring and copies the code on a left click. The view
 * model holds the code, the progress and the seconds; a binding watches it and runs refresh, which
 * passes them on to the label and the ring. The model is kept refreshing from the show event to
 * the hide event, and the destructor stops it as well.
 */
#include "Tessaly/ui/entry/views/EntryOneTimeCode.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/ui/entry/EntryDetailContent.hpp"
#include "Tessaly/ui/entry/SecretAccess.hpp"

namespace tessaly {

CountdownRing::CountdownRing(QWidget* parent) : QWidget(parent) {
    setFixedSize(40, 40);
    setObjectName(QStringLiteral("entry.totp.ring"));
}

// An unchanged pair returns before update(), so a refresh with the same values costs no repaint.
void CountdownRing::setValues(double progress, std::int64_t seconds) {
    if (progress == progress_ && seconds == seconds_) return;
    progress_ = progress;
    seconds_ = seconds;
    setAccessibleName(QString::number(seconds));
    update();
}

bool CountdownRing::isGreen() const { return EntryDetail::countdownRingIsGreen(progress_); }

void CountdownRing::paintEvent(QPaintEvent*) {
    ++paints_;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
    QPen track(palette().color(QPalette::Mid), 3, Qt::SolidLine, Qt::FlatCap);
    painter.setPen(track);
    painter.drawEllipse(box);
    QPen arc(isGreen() ? QColor(0x34, 0xc7, 0x59) : QColor(0xff, 0x95, 0x00), 3, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(arc);
    // Qt counts angles in sixteenths of a degree, counter-clockwise from three o'clock. So 90 * 16
    // starts at the top, and a negative span runs clockwise: a progress of 0.25 gives -1440, a
    // quarter turn.
    painter.drawArc(box, 90 * 16, -static_cast<int>(progress_ * 360 * 16));
    QFont font = painter.font();
    font.setPointSizeF(font.pointSizeF() * 0.8);
    painter.setFont(font);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(rect(), Qt::AlignCenter, QLocale().toString(static_cast<qlonglong>(seconds_)));
}

TOTPSection::TOTPSection(const RowContext& context, const TOTPConfig& config, const SymmetricKey& sessionKey,
                         const std::optional<Uuid>& externalCopyID, QWidget* parent)
    : CopyCountingRow(context, externalCopyID, parent),
      model_(std::make_shared<TOTPViewModel>(config, sessionKey, context.session->runtime().clock)) {
    QVBoxLayout* outer = sectionFrame(this, tr("One-Time Password"), false);
    auto* line = new QHBoxLayout;
    ring_ = new CountdownRing(this);
    line->addWidget(ring_);
    code_ = plainText({}, this);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(font.pointSizeF() * 1.6);
    font.setBold(true);
    code_->setFont(font);
    code_->setObjectName(context_.prefix + ".totp.code");
    line->addWidget(code_);
    line->addStretch(1);
    auto* copyButton = new CopyButton(context_.prefix + ".copy.totp", tr("One-Time Password"), this);
    connect(copyButton, &QToolButton::clicked, this, [this] { copy(); });
    line->addWidget(copyButton);
    outer->addLayout(line);
    // Set up after the label and the ring, because refresh writes to both.
    auto* binding = new ViewModelBinding(this, [this] { refresh(); });
    binding->watch(model_->observation());
    binding->start();
    setCursor(Qt::PointingHandCursor);
}

// When QWidget's destructor hides a visible section, this class's hideEvent can no longer be
// reached, so the refreshing is stopped here too.
TOTPSection::~TOTPSection() { model_->stopRefreshing(); }

void TOTPSection::refresh() {
    code_->setText(qs(model_->code()));
    ring_->setValues(model_->progress(), model_->secondsRemaining());
}

void TOTPSection::copy() {
    // The code on screen, as shown; never reported to the session.
    SecretAccess::copyField(model_->code());
    countCopy();
}

// The copy button takes its own left press, so one click on it doesn't copy twice.
void TOTPSection::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) copy();
    CopyCountingRow::mousePressEvent(event);
}

void TOTPSection::showEvent(QShowEvent* event) {
    CopyCountingRow::showEvent(event);
    TOTPViewModel::startRefreshing(model_, context_.session->runtime().scheduler);
}

void TOTPSection::hideEvent(QHideEvent* event) {
    model_->stopRefreshing();
    CopyCountingRow::hideEvent(event);
}

}  // namespace tessaly
