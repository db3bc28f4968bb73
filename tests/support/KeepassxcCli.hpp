#pragma once

// keepassxc-cli, the peer that makes and checks databases in tests, run through the shell.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace tessaly::testing {

inline std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The command's standard output, or none when it failed.
inline std::optional<std::string> runShell(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string output;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    return pclose(pipe) == 0 ? std::optional<std::string>(output) : std::nullopt;
}

inline bool hasKeepassxcCli() { return std::system("command -v keepassxc-cli >/dev/null 2>&1") == 0; }

// keepassxc-cli with the given lines (passwords) on standard input.
inline std::optional<std::string> keepassxcCli(const std::string& input, const std::string& arguments) {
    return runShell("printf '%s' " + shellQuoted(input) + " | keepassxc-cli " + arguments + " 2>/dev/null");
}

}  // namespace tessaly::testing
