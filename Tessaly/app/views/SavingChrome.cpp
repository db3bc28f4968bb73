/*
 * Draws what the user sees of saving and cloud sync: a dimming overlay, a banner for unsaved
 * changes, a banner for reconnecting an account and a warning button. The SavingChrome functions
 * decide what applies, and the widgets here only show the answer. Overlay host, unsaved banner and
 * banner column hold the session weakly and refresh through a binding on its registrar, so a
 * closed session reads as nothing to show. The banner column stacks the two banners and hides
 * itself when neither is needed.
 */
#include "Tessaly/app/views/SavingChrome.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/foundation/Icons.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/app/shell/SavingChrome.hpp"

namespace tessaly {

namespace {
const QColor orange(255, 149, 0);

QLabel* textLabel(const QString& text, QWidget* parent, double scale, QFont::Weight weight) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setWeight(weight);
    label->setFont(font);
    return label;
}

// Paints directly on the widget, so it may be called only from that widget's paintEvent.
void roundedCard(QWidget& widget, double radius, const QColor& fill, const QColor& stroke) {
    QPainter painter(&widget);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // A one-pixel pen is centred on its path. The half-pixel inset makes the line cover whole
    // pixels at the edge: on a card 280 wide the path runs from 0.5 to 279.5 and the border stays
    // inside.
    path.addRoundedRect(QRectF(widget.rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    painter.fillPath(path, fill);
    // An invalid colour, which is what a default QColor is, means a card without a border.
    if (stroke.isValid()) {
        painter.setPen(QPen(stroke, 1));
        painter.drawPath(path);
    }
}

// The card of the overlay: a rounded panel in the window's colour.
class SavingCard final : public QWidget {
public:
    explicit SavingCard(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        roundedCard(*this, 24, palette().color(QPalette::Window), palette().color(QPalette::Mid));
    }
};
}  // namespace

// MARK: overlay

DatabaseSavingOverlay::DatabaseSavingOverlay(QWidget* parent) : QWidget(parent) {
    setObjectName("database.saving-overlay");
    setAccessibleName(trText(SavingChrome::savingAccessibilityLabel));
    // No background is filled in, so the content under the overlay shows through the dark tint.
    setAttribute(Qt::WA_NoSystemBackground);
    auto* outer = new QVBoxLayout(this);
    auto* card = new SavingCard(this);
    card->setFixedWidth(280);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 22, 24, 22);
    column->setSpacing(14);
    auto* progress = new QProgressBar(card);
    // An empty range gives a moving busy bar, as no share of the work is shown.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    column->addWidget(progress);
    auto* title = textLabel(trText(SavingChrome::savingTitle), card, 1.15, QFont::DemiBold);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    auto* detail = textLabel(trText(SavingChrome::savingDetail), card, 0.92, QFont::Normal);
    detail->setAlignment(Qt::AlignCenter);
    detail->setWordWrap(true);
    detail->setForegroundRole(QPalette::PlaceholderText);
    // A wrapped label in a fixed column: give it the height of its wrapped lines.
    detail->setMinimumHeight(detail->heightForWidth(280 - 48));
    column->addWidget(detail);
    outer->addStretch(1);
    outer->addWidget(card, 0, Qt::AlignHCenter);
    outer->addStretch(1);
}

void DatabaseSavingOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 41));  // black at 16%
}

SavingOverlayHost::SavingOverlayHost(std::shared_ptr<DatabaseViewModel> session, QWidget* content, QWidget* parent)
    : QWidget(parent), session_(session), content_(content) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The host takes over the content, so the two share one coordinate space and the overlay can
    // lie exactly above it.
    content_->setParent(this);
    layout->addWidget(content_);
    // The overlay stays out of the layout: as a layout item it would stand below the content and
    // not cover it.
    overlay_ = new DatabaseSavingOverlay(this);
    overlay_->hide();
    auto* binding = new ViewModelBinding(this, [this] { refresh(); });
    if (session) binding->watch(session->registrar(), {"isSaving"});
    binding->start();
}

// Run on each change of the saving state. When the session is gone, the overlay hides and the
// content is usable again.
void SavingOverlayHost::refresh() {
    auto session = session_.lock();
    bool saving = session && SavingChrome::showsSavingOverlay(*session);
    // The overlay only covers the content from the mouse. Disabling it also keeps keyboard input
    // out while the save runs.
    content_->setEnabled(!saving);
    // No layout sizes the overlay, so it gets the host's rectangle here and again on each resize.
    overlay_->setGeometry(rect());
    overlay_->setVisible(saving);
    if (saving) overlay_->raise();
}

void SavingOverlayHost::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    overlay_->setGeometry(rect());
}

// MARK: unsaved banner

UnsavedChangesBanner::UnsavedChangesBanner(std::shared_ptr<DatabaseViewModel> session, QWidget* parent)
    : QWidget(parent), session_(session) {
    setObjectName("database.unsaved-indicator");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(8);
    auto* dot = new QWidget(this);
    dot->setFixedSize(8, 8);
    dot->setObjectName("database.unsaved-indicator.dot");
    // A radius of 4 on a square of 8 makes a circle. The colour is written out as #ff9500, from
    // 255, 149 and 0.
    dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;").arg(orange.name()));
    row->addWidget(dot);
    auto* title = textLabel(trText(SavingChrome::unsavedTitle), this, 0.92, QFont::Medium);
    row->addWidget(title);
    row->addSpacing(12);
    row->addStretch(1);
    retry_ = new QPushButton(trText(SavingChrome::retrySaveTitle), this);
    retry_->setObjectName("database.unsaved-indicator.retry");
    QFont font = retry_->font();
    font.setPointSizeF(font.pointSizeF() * 0.92);
    font.setWeight(QFont::DemiBold);
    retry_->setFont(font);
    row->addWidget(retry_);
    setAccessibleName(title->text());
    QObject::connect(retry_, &QPushButton::clicked, this, [this] {
        // The click may come after the session has closed, and then there is nothing left to save.
        if (auto s = session_.lock()) SavingChrome::retrySave(*s);
    });
    auto* binding = new ViewModelBinding(this, [this] {
        auto s = session_.lock();
        // The button is off while a save runs, so a second one cannot be started on top of it, and
        // off when there is no session.
        retry_->setEnabled(s && !s->isSaving());
    });
    if (session) binding->watch(session->registrar(), {"isSaving"});
    binding->start();
}

void UnsavedChangesBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor fill = orange;
    fill.setAlphaF(0.12);
    painter.fillRect(rect(), fill);
}

// MARK: reconnect banner

CloudReauthBanner::CloudReauthBanner(const std::string& providerName, std::function<void()> onReconnect,
                                     QWidget* parent)
    : QWidget(parent) {
    setObjectName("cloud-reauth-banner");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);
    // Created empty: setProviderName at the end of the constructor fills both this text and the
    // button's.
    message_ = textLabel({}, this, 0.95, QFont::DemiBold);
    message_->setWordWrap(true);
    column->addWidget(message_);
    reconnect_ = new QPushButton(this);
    reconnect_->setObjectName("cloud-reauth-banner.reconnect");
    reconnect_->setDefault(true);
    column->addWidget(reconnect_, 0, Qt::AlignLeft);
    QObject::connect(reconnect_, &QPushButton::clicked, this, [onReconnect = std::move(onReconnect)] {
        if (onReconnect) onReconnect();
    });
    setProviderName(providerName);
}

// Message and button are set together so that they name the same provider. The banner column calls
// this on its refreshes, as the database's reference can change.
void CloudReauthBanner::setProviderName(const std::string& providerName) {
    message_->setText(tr("Reconnect %1 to save changes.").arg(qs(providerName)));
    reconnect_->setText(tr("Reconnect %1").arg(qs(providerName)));
}

void CloudReauthBanner::setReconnectInFlight(bool inFlight) { reconnect_->setEnabled(!inFlight); }

void CloudReauthBanner::paintEvent(QPaintEvent*) {
    roundedCard(*this, 16, palette().color(QPalette::AlternateBase), palette().color(QPalette::Mid));
}

// MARK: warning button

CloudSyncWarningButton::CloudSyncWarningButton(const std::string& message, QWidget* parent) : QToolButton(parent) {
    setObjectName("database.cloud-sync-warning");
    setAutoRaise(true);
    setIcon(themeIcon("dialog-warning", QStyle::SP_MessageBoxWarning));
    setIconSize(QSize(22, 22));
    setFixedSize(34, 34);
    setAccessibleName(trText(SavingChrome::warningLabel));
    setToolTip(trText(SavingChrome::warningHint));
    setMessage(message);
    QObject::connect(this, &QToolButton::clicked, this, [this] {
        // The message is read at the click, so the alert shows the text last given to setMessage.
        openAlert(window(), QStringLiteral("cloud-sync-warning-alert"), trText(SavingChrome::warningAlertTitle),
                  qs(message_) + QStringLiteral("\n\n") + trText(SavingChrome::warningAlertExplanation),
                  {{tr("OK"), QMessageBox::RejectRole, {}}});
    });
}

void CloudSyncWarningButton::setMessage(const std::string& message) {
    message_ = message;
    // The warning text is what assistive technologies read as the button's value.
    setAccessibleDescription(qs(message));
}

// MARK: banner column

DatabaseBannerColumn::DatabaseBannerColumn(std::shared_ptr<DatabaseViewModel> session, Reconnect reconnect,
                                           QWidget* parent)
    : QWidget(parent), session_(session), reconnect_(std::move(reconnect)) {
    setObjectName("database.banners");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    // The reconnect banner stands above the unsaved-changes banner.
    auto* reauthRow = new QHBoxLayout;
    reauthRow->setContentsMargins(12, 0, 12, 0);
    // The name is only a stand-by: refresh sets the provider's real name whenever the banner is to
    // be shown.
    reauth_ = new CloudReauthBanner("cloud", [this] {
        if (reconnect_.action) reconnect_.action();
        // The reconnect flag may have changed within the action, so the button is brought up to
        // date without waiting for a notification.
        refresh();
    }, this);
    reauthRow->addWidget(reauth_);
    column->addLayout(reauthRow);
    unsaved_ = new UnsavedChangesBanner(session, this);
    column->addWidget(unsaved_);
    auto* binding = new ViewModelBinding(this, [this] { refresh(); });
    if (session) binding->watch(session->registrar(), {"isSaving", "draft", "saveError", "databaseReference"});
    binding->start();
}

// Works out both banners from the session and then the column itself. The locked pointer keeps the
// session alive until the end of the method.
void DatabaseBannerColumn::refresh() {
    auto session = session_.lock();
    unsaved_->setVisible(session && SavingChrome::showsUnsavedBanner(*session));
    bool reauth = session && SavingChrome::showsReauthBanner(*session);
    reauth_->setVisible(reauth);
    if (reauth) {
        reauth_->setProviderName(SavingChrome::providerName(session->databaseReference()));
        // Without an isInFlight function the reconnect counts as not running and the button stays
        // enabled.
        reauth_->setReconnectInFlight(reconnect_.isInFlight && reconnect_.isInFlight());
    }
    // isVisibleTo asks whether the banner would show if the column did. isVisible would be false
    // while the column is hidden, so an unsaved banner could not bring a hidden column back.
    setVisible(unsaved_->isVisibleTo(this) || reauth);
}

}  // namespace tessaly
