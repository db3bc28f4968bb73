#pragma once

// The desktop session ends its programs with SIGTERM (SIGHUP when the terminal goes, SIGINT
// from Ctrl+C). Each ends the event loop as a quit does, so the open database is locked and
// its keys wiped on the way out, and the program exits with status 0. The handler only writes
// to a pipe; the event loop reads it.

#include <QObject>

class QSocketNotifier;

namespace tessaly {

class SessionEndSignals final : public QObject {
public:
    // Installs the handlers; the event loop they end is the application's.
    explicit SessionEndSignals(QObject* parent = nullptr);
    ~SessionEndSignals() override;
    SessionEndSignals(const SessionEndSignals&) = delete;
    SessionEndSignals& operator=(const SessionEndSignals&) = delete;

private:
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace tessaly
