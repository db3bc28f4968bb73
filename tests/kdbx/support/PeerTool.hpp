#pragma once

// Runs KeePassXC's command-line tool, the peer program, on files written by tests.

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace tessaly::testing {

inline bool peerToolInstalled() { return ::access("/usr/bin/keepassxc-cli", X_OK) == 0; }

struct PeerResult {
    int status = -1;
    std::string output;
};

// `keepassxc-cli ARGS`, the password given on standard input; standard error is dropped.
inline PeerResult runPeerTool(const std::string& arguments, const std::string& password) {
    const auto passwordFile =
        std::filesystem::temp_directory_path() / ("peer-password-" + std::to_string(::getpid()));
    std::ofstream(passwordFile) << password << "\n";
    const std::string command =
        "keepassxc-cli " + arguments + " < '" + passwordFile.string() + "' 2>/dev/null";
    PeerResult result;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 65536> buffer;
        while (const std::size_t read = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
            result.output.append(buffer.data(), read);
        }
        result.status = ::pclose(pipe);
    }
    std::filesystem::remove(passwordFile);
    return result;
}

}  // namespace tessaly::testing
