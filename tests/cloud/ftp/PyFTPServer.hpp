/*
 * Starts an FTP server as a child process, waits until it reports its port, and gives tests direct
 * access to the files it serves. The constructor does all the starting, so a constructed object
 * has a listening server behind it. Tests then put files straight into the served folder and read
 * back what a client changed there, without going through FTP. The destructor ends the child
 * before it deletes the folder.
 */
#pragma once

// A real FTP server (pyftpdlib under Debian's python) on loopback, serving a fresh folder.
// It runs as nobody when the tests run as root, announces its port on standard output once
// it listens, and is stopped by its process id.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Tessaly/platform/Bytes.hpp"

extern char** environ;

namespace tessaly::testing {

class PyFTPServer {
public:
    explicit PyFTPServer(std::vector<std::string> variants = {}, std::string user = "alice",
                         std::string password = "s3cret pass")
        : user_(std::move(user)), password_(std::move(password)) {
        // mkdtemp writes the chosen name over the X characters, so it needs a string it may
        // modify.
        std::string pattern = (std::filesystem::temp_directory_path() / "calvento-ftp-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        // The served folder lies one level down, which keeps the script and the log out of the
        // listings.
        root_ = folder_ / "root";
        std::filesystem::create_directory(root_);
        bool asRoot = ::geteuid() == 0;
        if (asRoot) {
            // mkdtemp makes a folder only its owner can enter, so a server that has given up root
            // could not reach its files without this change of owner.
            [[maybe_unused]] int a = ::chown(folder_.c_str(), 65534, 65534);
            [[maybe_unused]] int b = ::chown(root_.c_str(), 65534, 65534);
        }
        // A copy nobody can read wherever the source tree lies.
        std::filesystem::copy_file(CALVENTO_FTP_SERVER_SCRIPT, folder_ / "ftp_server.py");

        std::vector<std::string> args;
        if (asRoot) args = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        args.insert(args.end(), {"/usr/bin/python3", (folder_ / "ftp_server.py").string(), root_.string(), user_, password_});
        args.insert(args.end(), variants.begin(), variants.end());
        std::vector<char*> argv;
        // These pointers lead into the strings of args, which must stay unchanged until the spawn;
        // the null pointer ends the list.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the pipe the port is read from, and its standard
        // error goes to server.log for readLog().
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string log = (folder_ / "server.log").string();
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The parent must close its own write end right after this, or the read loop below would
        // never see end of file when the child dies.
        int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            throw std::runtime_error("could not start the FTP server");
        }
        // The port arrives once the server listens; end of file means it died first.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        if (line.empty()) {
            // The destructor does not run when a constructor throws, so the child is ended here,
            // and the log is read only after it has gone.
            stop();
            throw std::runtime_error("the FTP server did not start: " + readLog());
        }
        port_ = static_cast<std::uint16_t>(std::stoi(line));
    }

    ~PyFTPServer() {
        // The server has to be gone first, so that it writes nothing into the folder while it is
        // being removed.
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::uint16_t port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    std::string url(const std::string& path = "/") const { return "ftp://127.0.0.1:" + std::to_string(port_) + path; }
    // The folder the server serves as the login folder.
    const std::filesystem::path& root() const { return root_; }

    void put(const std::string& relative, std::string_view content) {
        auto file = root_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        if (::geteuid() == 0) {
            // Folders made on the way need the new owner too: for "Vaults/Sub/x.txt" the loop
            // handles x.txt, Sub and Vaults, then stops at the root.
            for (auto p = file; p != root_; p = p.parent_path()) {
                [[maybe_unused]] int r = ::chown(p.c_str(), 65534, 65534);
            }
        }
    }
    // The file as last written that many seconds before this machine's now.
    void age(const std::string& relative, double seconds) const {
        std::filesystem::last_write_time(
            root_ / relative, std::filesystem::file_time_type::clock::now() -
                                  std::chrono::duration_cast<std::filesystem::file_time_type::duration>(
                                      std::chrono::duration<double>(seconds)));
    }
    // Gives nullopt when the file cannot be opened and an empty string when it is empty.
    std::optional<std::string> read(const std::string& relative) const {
        std::ifstream in(root_ / relative, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Lists files and folders of one level, sorted because directory_iterator promises no order.
    std::vector<std::string> names(const std::string& folder = "") const {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(root_ / folder)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string readLog() const {
        std::ifstream in(folder_ / "server.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    void stop() {
        // A second call does nothing. The check also matters because kill with -1 would signal
        // every process the user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    std::string user_, password_;
    std::filesystem::path folder_, root_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tessaly::testing
