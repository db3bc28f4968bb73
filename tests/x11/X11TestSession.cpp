/*
 * Starts the programs a test needs on an X server of its own and exchanges lines and X messages
 * with them. X11TestDisplay must be constructed first: it puts the new display's name into
 * DISPLAY, which the window manager and the field programs inherit. TestField learns its window id
 * from the program's first output line and decodes later "text" lines from hex. Each of these
 * programs runs under a ChildProcess, which keeps unread output between calls and collects the
 * exit status once.
 */
#include "X11TestSession.hpp"

#include "Tessaly/x11/X11Workspace.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessaly::testing {

namespace {

// Each pair of digits gives one byte, so "610a" becomes "a" and a newline; a single digit left at
// the end is ignored and an empty string gives an empty one.
std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, bool captureOutput, int keepDescriptor) {
    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of the executed program; the copy that dup2 makes on
    // standard output does not carry the flag and stays open.
    if (captureOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        if (captureOutput) ::dup2(pipeFds[1], STDOUT_FILENO);
        // Clearing the descriptor flags lets this descriptor stay open across execvp under the
        // same number, which the program may have been given as an argument.
        if (keepDescriptor >= 0) ::fcntl(keepDescriptor, F_SETFD, 0);
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(devnull, STDERR_FILENO);
        if (!captureOutput) ::dup2(devnull, STDOUT_FILENO);
        // The pointers lead into `arguments`, which the forked child has in its own memory until
        // execvp replaces it. execvp needs the closing null pointer; if it fails, the child ends
        // with exit code 127.
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    // With the parent's copy of the write end closed, read reports the end of output once the
    // child's side is gone, instead of blocking.
    if (captureOutput) {
        ::close(pipeFds[1]);
        output_ = pipeFds[0];
    }
}

// The pipe is closed after the process has ended, so output written during its shutdown does not
// hit a pipe without a reader.
ChildProcess::~ChildProcess() {
    stop();
    if (output_ >= 0) ::close(output_);
}

// One read may bring several lines: "text 61\ntext 6162\n" serves two calls, the second from
// buffer_ without polling. A last line without a newline is not returned.
std::optional<std::string> ChildProcess::readLine(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || output_ < 0) return std::nullopt;
        pollfd descriptor{output_, POLLIN, 0};
        int ready = ::poll(&descriptor, 1, static_cast<int>(left.count()));
        // A signal does not extend the wait, because the time left is computed again from the
        // fixed deadline.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[4096];
        ssize_t n = ::read(output_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

// Returns the raw waitpid status, so exit code 3 comes back as 768; -1 means there is no process
// left to wait for.
int ChildProcess::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Forgetting the pid keeps a later stop() from signalling a number the system may have given
    // to another process.
    pid_ = -1;
    return status;
}

std::optional<int> ChildProcess::waitUntil(std::chrono::steady_clock::time_point deadline) {
    if (pid_ <= 0) return -1;
    // The process's descriptor turns readable when it ends: a wait for that, not for time.
    int process = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (process < 0) return wait();
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd descriptor{process, POLLIN, 0};
        // A negative timeout would make poll wait without limit; clamped to 0, a deadline already
        // past still gets one check.
        int ready = ::poll(&descriptor, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        ::close(process);
        if (ready <= 0) return std::nullopt;
        return wait();
    }
}

// The result of waitUntil is tested for presence, not value: a clean exit with status 0 counts as
// ended too.
void ChildProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // A program that ends on SIGTERM has time for its sanitizers' checks; a hung one is killed.
    if (waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30))) return;
    ::kill(pid_, SIGKILL);
    wait();
}

bool bringForward(X11Workspace& workspace, const AutoTypeTarget& target) {
    const auto deadline = std::chrono::steady_clock::now() + windowManagerWait;
    while (std::chrono::steady_clock::now() < deadline) {
        // The outer optional stays empty until the callback runs, which tells "no answer yet" from
        // "answered false". The callback holds its own reference, so it may run after this turn
        // has ended.
        auto answer = std::make_shared<std::optional<bool>>();
        workspace.activate(target, [answer](bool activated) { *answer = activated; });
        // A window just mapped may not be managed yet, and the window manager drops a request
        // for it: ask again once the program's own activation would have given up.
        const auto retry = std::min(deadline, std::chrono::steady_clock::now() + X11Workspace::activationTimeout);
        while (!*answer) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(retry - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            // Events already read wait in the connection's queue, where poll cannot see them:
            // activate and every turn empty it before the next poll.
            pollfd descriptor{workspace.fileDescriptor(), POLLIN, 0};
            ::poll(&descriptor, 1, static_cast<int>(left.count()));
            workspace.processEvents();
        }
        // Either answer ends the search, false included; silence alone leads to another request.
        if (*answer) return **answer;
    }
    return false;
}

bool waitForRootProperty(X11Connection& connection, const std::string& property, int timeoutMs) {
    xcb_atom_t atom = connection.atom(property);
    // This replaces the events the connection had selected on the root window, and the loop below
    // discards whatever events it reads. Use a connection whose events nobody else needs.
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection.get(), connection.root(), XCB_CW_EVENT_MASK, &mask);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Events serve as wake-ups and their contents are not looked at; the property itself is read
    // again on each turn.
    while (!connection.property(connection.root(), atom, XCB_ATOM_ANY)) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection.get())) std::free(event);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd descriptor{connection.fileDescriptor(), POLLIN, 0};
        ::poll(&descriptor, 1, static_cast<int>(left.count()));
    }
    return true;
}

X11TestDisplay::X11TestDisplay(const std::string& screen, const std::vector<std::string>& options) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    // With -displayfd the server picks a free display number and writes it to the pipe, so
    // parallel runs need not agree on one. -noreset keeps the server from resetting when its last
    // client leaves.
    std::vector<std::string> arguments{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                       "-nolisten", "tcp", "-noreset"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    server_.emplace(arguments, false, fds[1]);
    ::close(fds[1]);
    // The number arrives as digits ended by a newline: "99\n" gives the name ":99". The 20 seconds
    // apply to each character, not to the whole number.
    std::string number;
    char c;
    pollfd descriptor{fds[0], POLLIN, 0};
    while (::poll(&descriptor, 1, 20000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    // The environment is changed for the whole test process and is not restored by the destructor.
    name_ = ":" + number;
    ::setenv("DISPLAY", name_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
    // openbox gets no display argument and finds the server through DISPLAY, so it has to start
    // after the variable is set.
    windowManager_.emplace(std::vector<std::string>{"openbox", "--sm-disable"}, false);
    X11Connection connection(name_);
    if (!waitForRootProperty(connection, "_NET_SUPPORTING_WM_CHECK", 20000)) {
        throw std::runtime_error("openbox did not start");
    }
}

// The window manager is a client of the server and is stopped while its display still exists.
X11TestDisplay::~X11TestDisplay() {
    windowManager_.reset();
    server_.reset();
}

void X11TestDisplay::setKeyboardLayout(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"setxkbmap", "-display", name_};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ChildProcess process(command, false);
    if (process.wait() != 0) throw std::runtime_error("setxkbmap failed");
}

// process_ is initialised first, and the window id comes from its first line: "window 4194305"
// gives 4194305 from the seventh character on.
TestField::TestField(const std::string& title, const std::string& program) : process_({program, title}, true) {
    auto line = process_.readLine();
    if (!line || !line->starts_with("window ")) {
        throw std::runtime_error("the field did not start: status " + std::to_string(process_.wait()));
    }
    window_ = static_cast<std::uint32_t>(std::stoul(line->substr(7)));
}

// The message is sent behind the earlier input, and the field handles its events in order, so the
// answer includes those keys. The next output line is taken as that answer.
std::string TestField::text(X11Connection& connection) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window_;
    message.type = connection.atom("AUTOTYPE_DONE");
    connection.sync();
    // An empty event mask makes the server deliver the message to the client that created the
    // window, whatever events it selected.
    xcb_send_event(connection.get(), 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    connection.sync();
    auto line = process_.readLine();
    if (!line || !line->starts_with("text ")) throw std::runtime_error("the field did not answer");
    return fromHex(line->substr(5));
}

// Sends no request, so the field's program has to print by itself. Lines of another kind are
// skipped, and the comparison happens after a line has arrived, even when `expected` is empty.
std::string TestField::waitForText(const std::string& expected, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string last;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return last;
        auto line = process_.readLine(static_cast<int>(left.count()));
        if (!line) return last;
        if (line->starts_with("text ")) last = fromHex(line->substr(5));
        if (last == expected) return last;
    }
}

}  // namespace tessaly::testing
