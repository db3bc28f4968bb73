#pragma once

// The desktop's signals of the user stepping away, fed to the lock rules: logind's session
// Lock signal and LockedHint (screen locked), org.freedesktop.ScreenSaver's ActiveChanged
// (screensaver started), logind's PrepareForSleep (sleep; a "delay" inhibitor is held while
// a database is unlocked so the lock runs before the machine sleeps), the session's Active
// turning false (session switched away), the application becoming inactive and its last
// window closing. Input events reach the rules unchanged and unconsumed.

#include <functional>
#include <memory>
#include <optional>

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include "Tessaly/app/shell/LockMonitorCore.hpp"

class QWidget;

namespace tessaly {

// The application's windows other than `excluding` that are visible or minimised, are
// top-level windows and not dialogs, sheets, popups or tool windows.
int remainingWindowCount(const QWidget* excluding);

class LockMonitor final : public QObject {
    Q_OBJECT
public:
    struct Buses {
        // logind lives on the system bus, the screensaver on the session bus.
        QDBusConnection system = QDBusConnection::systemBus();
        QDBusConnection session = QDBusConnection::sessionBus();
        // The logind session to follow: XDG_SESSION_ID when set, else logind's "auto".
        std::optional<QString> loginSessionID;
    };

    LockMonitor(LockMonitorCore::Environment environment, Buses buses, QObject* parent = nullptr);
    ~LockMonitor() override;

    LockMonitorCore& core() { return core_; }

    // Registers every observer once; a second call does nothing.
    void start();
    bool isStarted() const { return started_; }

    // Whether sleep should wait for the lock: true while a database is unlocked.
    void setSleepDelayWanted(bool wanted);
    bool holdsSleepDelay() const { return inhibitor_.isValid(); }
    // Set once the logind session was found and its signals are followed.
    bool followsLoginSession() const { return !sessionPath_.isEmpty(); }
    // Tests: runs when the asynchronous steps (session lookup, inhibitor) finished.
    std::function<void()> onSettled;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private Q_SLOTS:
    void prepareForSleep(bool starting);
    void sessionLock();
    void sessionPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);
    void screenSaverActiveChanged(bool active);

private:
    void followLoginSession();
    void takeInhibitor();
    void releaseInhibitor();
    void settled();

    LockMonitorCore core_;
    Buses buses_;
    bool started_ = false;
    bool sleepDelayWanted_ = false;
    bool inhibitorRequested_ = false;
    QDBusUnixFileDescriptor inhibitor_;
    QString sessionPath_;
    bool lockedHint_ = false;
    bool sessionActive_ = true;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessaly
