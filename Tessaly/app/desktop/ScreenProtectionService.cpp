/*
 * Lays an opaque child widget over each coverable window when the application stops being active
 * and deletes these covers when it is active again. start() connects the state changes to cover()
 * and uncover(), and installs an application-wide filter that resizes covers and catches windows
 * shown in between. covers_ maps windows to guarded pointers, because a cover belongs to its
 * window and can die with it. isCovered_ tells the filter whether new windows need a cover.
 */
#include "Tessaly/app/desktop/ScreenProtectionService.hpp"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <QWindow>

#include "Tessaly/app/shell/ScreenProtection.hpp"
#include "Tessaly/model/SettingsService.hpp"

namespace tessaly {

namespace {
// Opaque, in the window's colour, with the program's name: nothing of the window shows.
class WindowCover final : public QWidget {
public:
    explicit WindowCover(QWidget* window) : QWidget(window) {
        setObjectName("window-cover");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // Tells Qt not to clear the background first, which obliges paintEvent to fill the whole
        // rectangle.
        setAttribute(Qt::WA_OpaquePaintEvent);
        setFocusPolicy(Qt::NoFocus);
        auto* column = new QVBoxLayout(this);
        auto* name = new QLabel(QStringLiteral("Calvento"), this);
        name->setTextFormat(Qt::PlainText);
        name->setAlignment(Qt::AlignCenter);
        name->setForegroundRole(QPalette::PlaceholderText);
        QFont font = name->font();
        font.setPointSizeF(font.pointSizeF() * 1.6);
        font.setWeight(QFont::DemiBold);
        name->setFont(font);
        column->addWidget(name);
        // No layout manages the cover, so this size holds until the service's event filter adjusts
        // it.
        setGeometry(window->rect());
        raise();
        // A child added to a window that is already visible stays hidden until shown explicitly.
        show();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette().color(QPalette::Window));
    }
};

bool isTitled(const QWidget* window) {
    if (!window->isWindow() || window->windowFlags().testFlag(Qt::FramelessWindowHint)) return false;
    auto type = window->windowType();
    return type == Qt::Window || type == Qt::Dialog;
}
}  // namespace

ScreenProtectionService::ScreenProtectionService(std::function<bool()> blurWhenInactive, QObject* parent)
    : QObject(parent), blurWhenInactive_(std::move(blurWhenInactive)) {
    // With a fallback in place, cover() can call the function without testing it.
    if (!blurWhenInactive_) blurWhenInactive_ = [] { return SettingsService::blurWhenInactive(); };
}

ScreenProtectionService::~ScreenProtectionService() {
    if (started_ && qApp) qApp->removeEventFilter(this);
    // The covers are children of windows that may outlive this service, so they would otherwise
    // stay on screen.
    uncover();
}

void ScreenProtectionService::start() {
    if (started_) return;
    started_ = true;
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!application) return;
    connect(application, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) {
            uncover();
        } else {
            cover();
        }
    });
    // A window shown while the application is inactive is covered too.
    qApp->installEventFilter(this);
}

void ScreenProtectionService::cover() {
    // With the setting off isCovered_ is not set either, so windows shown later stay uncovered as
    // well.
    if (!blurWhenInactive_()) return;
    isCovered_ = true;
    for (QWidget* window : QApplication::topLevelWidgets()) coverWindow(window);
}

void ScreenProtectionService::coverWindow(QWidget* window) {
    if (!window || isCoverWindow(window)) return;
    // An entry whose cover died with its window holds null. It is replaced below, which matters
    // when a new window gets the same address.
    if (auto found = covers_.find(window); found != covers_.end() && found->second) return;
    // `identifier` is a view into this string, so `id` has to live until the check is done. An
    // unnamed window is passed as no identifier, not as an empty one.
    std::string id = window->objectName().toStdString();
    std::optional<std::string_view> identifier;
    if (!id.empty()) identifier = id;
    if (!ScreenProtection::isCoverable(window->isVisible(), isTitled(window), identifier)) return;
    covers_[window] = new WindowCover(window);
}

void ScreenProtectionService::uncover() {
    isCovered_ = false;
    // Emptying the member first means events sent during the deletions find no half-deleted
    // covers. Deleting a null pointer, left by a window already gone, does nothing.
    auto covers = std::move(covers_);
    covers_.clear();
    for (auto& [window, cover] : covers) delete cover.data();
}

QWidget* ScreenProtectionService::coverOf(const QWidget* window) const {
    auto found = covers_.find(window);
    return found == covers_.end() ? nullptr : found->second.data();
}

bool ScreenProtectionService::isCoverWindow(const QWidget* widget) const {
    for (const auto& [window, cover] : covers_) {
        if (cover == widget) return true;
    }
    return false;
}

bool ScreenProtectionService::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::Resize:
            if (auto* window = qobject_cast<QWidget*>(watched)) {
                // Qt sends Resize after the widget has its new size, so rect() is already current.
                if (auto* cover = coverOf(window)) cover->setGeometry(window->rect());
            }
            break;
        case QEvent::Show:
            if (isCovered_) {
                // The isWindow() check also skips the cover itself: its constructor calls show(),
                // which passes through here before covers_ has the entry.
                if (auto* window = qobject_cast<QWidget*>(watched); window && window->isWindow()) coverWindow(window);
            }
            break;
        default:
            break;
    }
    return false;
}

}  // namespace tessaly
