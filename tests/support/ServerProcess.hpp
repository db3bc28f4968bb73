#pragma once

// A server program a test starts on loopback: run as `nobody` when the tests run as root,
// waited for by an event (a line it prints, a file it writes), never by sleeping, and
// stopped by its process id.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

inline bool runningAsRoot() { return ::geteuid() == 0; }

// Hands a folder (and what is in it) to the user the servers run as.
inline void giveToServerUser(const std::filesystem::path& path) {
    if (!runningAsRoot()) return;
    const uid_t nobody = 65534;
    const gid_t nogroup = 65534;
    ::chown(path.c_str(), nobody, nogroup);
    if (std::filesystem::is_directory(path)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
            ::lchown(entry.path().c_str(), nobody, nogroup);
        }
    }
}

// A loopback port that was free a moment ago, for servers that cannot report their own.
inline int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

class ServerProcess {
public:
    // Starts the program; through setpriv as nobody when root. Its standard output (and, with
    // withErrors, its standard error) is a pipe.
    explicit ServerProcess(std::vector<std::string> arguments, bool withErrors = false) {
        if (runningAsRoot()) {
            arguments.insert(arguments.begin(),
                             {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
        }
        int pipeEnds[2];
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        if (withErrors) posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        int failed = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeEnds[1]);
        output_ = pipeEnds[0];
        if (failed != 0) {
            ::close(output_);
            throw std::runtime_error("could not start " + arguments[0]);
        }
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    }

    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next line the server prints; throws when it exits or stays silent for the timeout.
    std::string readLine(int timeoutMilliseconds = 20000) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd descriptor{output_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0)
                throw std::runtime_error("server printed nothing in time");
            char c;
            if (::read(output_, &c, 1) != 1) throw std::runtime_error("server exited: " + line);
            if (c == '\n') return line;
            line += c;
        }
    }

    // Reads lines until one holds the text; throws when the server exits or falls silent.
    std::string waitForLine(std::string_view text, int timeoutMilliseconds = 20000) {
        for (;;) {
            std::string line = readLine(timeoutMilliseconds);
            if (line.find(text) != std::string::npos) return line;
        }
    }

    // Waits until the file exists (a pid file written once the server listens); throws when
    // the server exits first or the timeout passes.
    void waitForFile(const std::filesystem::path& file, int timeoutMilliseconds = 20000) {
        int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ::inotify_add_watch(watch, file.parent_path().c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
        while (!std::filesystem::exists(file)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd descriptors[2] = {{watch, POLLIN, 0}, {pidfd_, POLLIN, 0}};
            if (left.count() <= 0 || ::poll(descriptors, 2, static_cast<int>(left.count())) <= 0) {
                ::close(watch);
                throw std::runtime_error("server did not start in time");
            }
            if (descriptors[1].revents & POLLIN) {
                ::close(watch);
                throw std::runtime_error("server exited while starting");
            }
            char events[4096];
            while (::read(watch, events, sizeof events) > 0) {
            }
        }
        ::close(watch);
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        pollfd descriptor{pidfd_, POLLIN, 0};
        if (pidfd_ < 0 || ::poll(&descriptor, 1, 10000) <= 0) ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        if (pidfd_ >= 0) ::close(pidfd_);
        ::close(output_);
    }

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int output_ = -1;
};

// Runs a helper program to its end; its exit status.
inline int runProgram(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
