/*
 * Translates D-Bus signals, application state changes and input events into calls on core_, which
 * decides what follows from them. start() hooks up the application at once; the login session's
 * signals come later, because its object path must first be asked of logind. lockedHint_ and
 * sessionActive_ reduce repeated property reports to changes. Alongside runs the sleep delay:
 * setSleepDelayWanted records the wish, takeInhibitor fetches a descriptor asynchronously, and
 * prepareForSleep drops it after the lock trigger and asks again on resume. A missing bus or
 * session leaves fewer triggers and is logged or passed over, not treated as fatal.
 */
#include "Tessaly/app/desktop/LockMonitor.hpp"

#include <cstdlib>

#include <QApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusObjectPath>
#include <QEvent>
#include <QWidget>

#include "Tessaly/platform/log/Log.hpp"

namespace tessaly {

namespace {
const QString login1 = QStringLiteral("org.freedesktop.login1");
const QString login1Path = QStringLiteral("/org/freedesktop/login1");
const QString managerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

const Logger& log() {
    static const Logger logger("LockMonitor");
    return logger;
}
}  // namespace

// With two main windows and a dialog open, excluding one main window gives 1.
int remainingWindowCount(const QWidget* excluding) {
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget == excluding || !widget->isWindow()) continue;
        if (!widget->isVisible() && !widget->isMinimized()) continue;
        // windowType() is compared whole because Qt's dialog, sheet, popup and tool types all
        // contain the Qt::Window bit; testing that flag alone would count them as well.
        switch (widget->windowType()) {
            case Qt::Window:
                ++count;
                break;
            default:
                break;  // dialogs, sheets, popups and tool windows never count
        }
    }
    return count;
}

LockMonitor::LockMonitor(LockMonitorCore::Environment environment, Buses buses, QObject* parent)
    : QObject(parent), core_(std::move(environment)), buses_(std::move(buses)) {}

LockMonitor::~LockMonitor() {
    *alive_ = false;
    // The filter exists only after start(), and qApp is null once the application object is gone.
    if (started_ && qApp) qApp->removeEventFilter(this);
}

void LockMonitor::start() {
    if (started_) return;
    started_ = true;
    qApp->installEventFilter(this);
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (application) {
        connect(application, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) {
                core_.applicationBecameActive();
            } else {
                core_.applicationResignedActive();
            }
        });
        // Qt emits this when no primary window is left open, hence the 0.
        connect(application, &QGuiApplication::lastWindowClosed, this, [this] { core_.windowClosed(0); });
    }

    // The two buses are checked separately: without the session bus only the screensaver signal is
    // lost, and the logind part below still runs.
    if (buses_.session.isConnected()) {
        // Any sender and path: desktops publish the screensaver under more than one path.
        buses_.session.connect(QString(), QString(), QStringLiteral("org.freedesktop.ScreenSaver"),
                               QStringLiteral("ActiveChanged"), this, SLOT(screenSaverActiveChanged(bool)));
    }
    if (!buses_.system.isConnected()) {
        log().info("no system bus: screen lock, sleep and session switches do not lock");
        // No lookup will follow on this path, so whoever waits on onSettled is told now.
        settled();
        return;
    }
    buses_.system.connect(login1, login1Path, managerInterface, QStringLiteral("PrepareForSleep"), this,
                          SLOT(prepareForSleep(bool)));
    followLoginSession();
}

// Picks the session id (given, then environment, then "auto"), asks logind for its object path and
// subscribes only in the reply, since the session's signals are sent from that path. The call does
// not block the event loop.
void LockMonitor::followLoginSession() {
    QString id;
    if (buses_.loginSessionID) {
        id = *buses_.loginSessionID;
    } else if (const char* environmentID = std::getenv("XDG_SESSION_ID"); environmentID && *environmentID) {
        id = QString::fromUtf8(environmentID);
    } else {
        id = QStringLiteral("auto");
    }
    auto call = QDBusMessage::createMethodCall(login1, login1Path, managerInterface, QStringLiteral("GetSession"));
    call << id;
    // Being a child of this object, the watcher goes with it if the monitor is destroyed before
    // logind answers; otherwise the handler deletes it.
    auto* watcher = new QDBusPendingCallWatcher(buses_.system.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        QDBusPendingReply<QDBusObjectPath> reply = *finished;
        if (reply.isError()) {
            log().info("no login session found: screen lock and session switches do not lock");
            settled();
            return;
        }
        // A non-empty path is what followsLoginSession() reports, so it is stored only on success.
        sessionPath_ = reply.value().path();
        buses_.system.connect(login1, sessionPath_, sessionInterface, QStringLiteral("Lock"), this,
                              SLOT(sessionLock()));
        buses_.system.connect(login1, sessionPath_, propertiesInterface, QStringLiteral("PropertiesChanged"), this,
                              SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList)));
        settled();
    });
}

// Runs after the session lookup and again after each Inhibit reply, so onSettled may be called
// several times.
void LockMonitor::settled() {
    if (onSettled) onSettled();
}

// MARK: signals

void LockMonitor::sessionLock() { core_.systemTrigger(LockMonitorCore::Trigger::screenLocked); }

// PropertiesChanged is shared by all interfaces of the session object, hence the first check. A
// property absent from `changed` leaves its remembered state alone.
void LockMonitor::sessionPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&) {
    if (interface != sessionInterface) return;
    if (auto found = changed.find(QStringLiteral("LockedHint")); found != changed.end()) {
        bool locked = found->toBool();
        // Only the step from false to true triggers: the reports true, true, false, true give two
        // triggers, at the first and the last.
        bool became = locked && !lockedHint_;
        lockedHint_ = locked;
        if (became) core_.systemTrigger(LockMonitorCore::Trigger::screenLocked);
    }
    if (auto found = changed.find(QStringLiteral("Active")); found != changed.end()) {
        bool active = found->toBool();
        // sessionActive_ starts as true, so a first report of false already counts as switching
        // away.
        bool resigned = !active && sessionActive_;
        sessionActive_ = active;
        if (resigned) core_.systemTrigger(LockMonitorCore::Trigger::sessionResignedActive);
    }
}

void LockMonitor::screenSaverActiveChanged(bool active) {
    if (active) core_.systemTrigger(LockMonitorCore::Trigger::screensaverStarted);
}

void LockMonitor::prepareForSleep(bool starting) {
    // logind sends this signal twice per sleep: with true before it and with false after resume.
    if (!starting) {
        // Back from sleep: hold the delay again for the next time.
        if (sleepDelayWanted_) takeInhibitor();
        return;
    }
    // Has to come before the release: once the descriptor is dropped, logind is free to suspend,
    // and the lock might run only after resume.
    core_.systemTrigger(LockMonitorCore::Trigger::systemWillSleep);
    // The lock ran (or became the user's decision): sleep waits no longer.
    releaseInhibitor();
}

// MARK: sleep delay

void LockMonitor::setSleepDelayWanted(bool wanted) {
    // Recorded even when nothing can be requested yet, because the Inhibit reply and the return
    // from sleep both consult it. Before start() the wish is only stored; start() itself makes no
    // request.
    sleepDelayWanted_ = wanted;
    if (wanted) {
        takeInhibitor();
    } else {
        releaseInhibitor();
    }
}

void LockMonitor::takeInhibitor() {
    // At most one delay is held or under way. Without the inhibitorRequested_ check, two quick
    // calls would send two requests before the first reply arrived.
    if (!started_ || inhibitor_.isValid() || inhibitorRequested_ || !buses_.system.isConnected()) return;
    inhibitorRequested_ = true;
    auto call = QDBusMessage::createMethodCall(login1, login1Path, managerInterface, QStringLiteral("Inhibit"));
    // The arguments are what, who, why and mode. "delay" postpones sleep up to logind's own time
    // limit, where "block" would forbid it.
    call << QStringLiteral("sleep") << QStringLiteral("Calvento") << QStringLiteral("Locking the open database")
         << QStringLiteral("delay");
    auto* watcher = new QDBusPendingCallWatcher(buses_.system.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        // Cleared on failure too, so that a later call can try again.
        inhibitorRequested_ = false;
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
        if (reply.isError()) {
            // The wish may have been withdrawn while the request was under way; the descriptor is
            // then not stored.
            log().info("sleep cannot be delayed: a sleep may lock only after resume");
        } else if (sleepDelayWanted_) {
            inhibitor_ = reply.value();
        }
        // A descriptor not kept is closed here, which ends the delay at once.
        settled();
    });
}

void LockMonitor::releaseInhibitor() {
    // Dropping our copy of the descriptor ends the delay.
    inhibitor_ = QDBusUnixFileDescriptor();
}

// MARK: activity

bool LockMonitor::eventFilter(QObject*, QEvent* event) {
    // Presses and wheel turns count as activity; mouse movement does not. The filter sits on the
    // application, so it sees events for all its objects.
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::KeyPress:
        case QEvent::Wheel:
            core_.userActivity();
            break;
        default:
            break;
    }
    return false;
}

}  // namespace tessaly
