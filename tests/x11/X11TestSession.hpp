#pragma once

// A private X display for one test: Xvfb started with -displayfd, openbox as its window
// manager (ready once the root window carries _NET_SUPPORTING_WM_CHECK), and text fields
// of our own. Everything is waited for by reading pipes and X events, never by sleeping,
// and stopped by process id.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "Tessaly/x11/X11Connection.hpp"

namespace tessaly {
class X11Workspace;
struct AutoTypeTarget;
}  // namespace tessaly

namespace tessaly::testing {

// The bound on waiting for the window manager to bring a window forward. The wait ends on
// the property change itself; the bound only keeps a broken run from hanging, and is wide
// because a loaded machine can hold the window manager back for seconds.
inline constexpr std::chrono::milliseconds windowManagerWait{20000};

// A child process with its standard output readable line by line.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& arguments, bool captureOutput, int keepDescriptor = -1);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line, waiting at most `timeoutMs`; none on timeout or end of output.
    std::optional<std::string> readLine(int timeoutMs = 30000);
    // Waits for the process to end; its exit status.
    int wait();
    // Waits for the process to end until `deadline`; its exit status, none if it still runs.
    std::optional<int> waitUntil(std::chrono::steady_clock::time_point deadline);
    // Asks the process to end (SIGTERM) and waits for it; one that does not end is killed.
    void stop();
    pid_t pid() const noexcept { return pid_; }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string buffer_;
};

class X11TestDisplay {
public:
    // The screen as Xvfb takes it: width x height x depth; then more of the server's options.
    explicit X11TestDisplay(const std::string& screen = "640x480x24", const std::vector<std::string>& options = {});
    ~X11TestDisplay();

    const std::string& name() const noexcept { return name_; }
    // Runs setxkbmap with the arguments and waits for it.
    void setKeyboardLayout(const std::vector<std::string>& arguments);

private:
    std::optional<ChildProcess> server_;
    std::optional<ChildProcess> windowManager_;
    std::string name_;
};

// The tests' own text field window.
class TestField {
public:
#ifdef AUTOTYPE_TEST_FIELD
    explicit TestField(const std::string& title, const std::string& program = AUTOTYPE_TEST_FIELD);
#else
    TestField(const std::string& title, const std::string& program);
#endif
    std::uint32_t window() const noexcept { return window_; }
    // What the field holds, after everything sent on `connection` before has arrived.
    std::string text(X11Connection& connection);
    // For fields that print every change: the text once it equals `expected`, else the last
    // one printed before the time ran out.
    std::string waitForText(const std::string& expected, int timeoutMs = 30000);
    pid_t pid() const { return process_.pid(); }

private:
    ChildProcess process_;
    std::uint32_t window_ = 0;
};

// Brings the target forward through the workspace's own activation, reading its connection's
// events until the answer, for at most windowManagerWait. A request still waiting then is
// answered later into a value of its own, not into this call's.
bool bringForward(X11Workspace& workspace, const AutoTypeTarget& target);

// Waits until the root window's property is set, for at most `timeoutMs`.
bool waitForRootProperty(X11Connection& connection, const std::string& property, int timeoutMs);

}  // namespace tessaly::testing
