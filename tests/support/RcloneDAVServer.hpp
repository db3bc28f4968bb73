/*
 * Runs rclone over a temporary folder for the object's lifetime; construction returns only once
 * the server has announced itself, so a test can send requests at once and change served files
 * directly through folder().
 */
#pragma once

// `rclone serve webdav` on loopback: a WebDAV server that ignores If-Match and If-None-Match.

#include <memory>
#include <string>

#include "platform/TempFolder.hpp"
#include "support/ServerProcess.hpp"

namespace testsupport {

class RcloneDAVServer {
public:
    RcloneDAVServer() : port_(freeLoopbackPort()) {
        std::filesystem::create_directories(folder_.path() / "files");
        // Comes after the subfolder is made, because only what already exists is handed over.
        giveToServerUser(folder_.path());
        process_ = std::make_unique<ServerProcess>(
            std::vector<std::string>{"/usr/bin/rclone", "serve", "webdav", (folder_.path() / "files").string(), "--addr",
                                     "127.0.0.1:" + std::to_string(port_), "--user", "alice", "--pass", "wonderland",
                                     // tests write behind its back: no cached listings
                                     "--dir-cache-time", "0s",
                                     "--config", (folder_.path() / "rclone.conf").string()},
            true);
        // rclone's standard error is searched too, as the `true` above joins it to the pipe.
        process_->waitForLine("started on");
    }

    std::string davAddress() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::filesystem::path folder() const { return folder_.path() / "files"; }

private:
    // Declared before process_, so the server is stopped before its folder object is destroyed.
    TempFolder folder_;
    int port_;
    std::unique_ptr<ServerProcess> process_;
};

}  // namespace testsupport
