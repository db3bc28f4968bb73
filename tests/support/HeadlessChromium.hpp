#pragma once

// Debian's Chromium, headless, with one unpacked extension and a profile folder of the test's
// own, run as the test's user. Stopped with its helper processes when it goes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace tessaly::testing {

class HeadlessChromium {
public:
    static constexpr const char* program = "/usr/bin/chromium";

    // Its standard output and error go to `log`; it inherits the caller's environment.
    HeadlessChromium(const std::filesystem::path& extension, const std::filesystem::path& profile,
                     const std::filesystem::path& log) {
        std::vector<std::string> arguments{program, "--headless=new", "--disable-gpu", "--no-first-run",
                                           "--no-default-browser-check", "--user-data-dir=" + profile.string(),
                                           "--load-extension=" + extension.string(),
                                           "--disable-extensions-except=" + extension.string(), "about:blank"};
        if (::geteuid() == 0) arguments.insert(arguments.begin() + 1, "--no-sandbox");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        // Its own process group, so that stopping it reaches its helper processes too.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    ~HeadlessChromium() {
        if (pid_ <= 0) return;
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        ::kill(-pid_, SIGTERM);
        pollfd exited{pidfd, POLLIN, 0};
        if (pidfd < 0 || ::poll(&exited, 1, 10000) <= 0) ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        if (pidfd >= 0) ::close(pidfd);
    }
    HeadlessChromium(const HeadlessChromium&) = delete;
    HeadlessChromium& operator=(const HeadlessChromium&) = delete;

    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace tessaly::testing
