/*
 * Runs the script as a child process for the object's lifetime and builds addresses from the port
 * number it prints as its first line.
 */
#pragma once

// tests/support/servers/scripted_http.py on a free loopback port.

#include <string>
#include <vector>

#include "Tessaly/platform/net/URL.hpp"
#include "support/ServerProcess.hpp"

namespace testsupport {

class ScriptedHTTPServer {
public:
    explicit ScriptedHTTPServer(std::vector<std::string> extraArguments = {})
        : process_(arguments(std::move(extraArguments))), port_(std::stoi(process_.readLine())) {}

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    tessaly::URL url(const std::string& pathAndQuery) const { return *tessaly::URL::parse(origin() + pathAndQuery); }

private:
    static std::vector<std::string> arguments(std::vector<std::string> extra) {
        // Without -u Python block-buffers output to a pipe, and the port line could stay unsent
        // while readLine() waits.
        std::vector<std::string> all = {"/usr/bin/python3", "-u",
                                        std::string(CALVENTO_SOURCE_DIR) + "/tests/support/servers/scripted_http.py"};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
    // Must stay declared before port_, whose initialiser reads from the running process.
    ServerProcess process_;
    int port_;
};

}  // namespace testsupport
