#pragma once

// tests/support/servers/sabre_like_dav.py on a free loopback port: a WebDAV server that keeps
// a file's id through a PUT and gives a file moved over another the moved file's id, dropping
// the shares of the one it replaced, as Nextcloud and ownCloud do. Its files live in folder().

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "Tessaly/platform/net/HTTPTransport.hpp"
#include "platform/TempFolder.hpp"
#include "support/ServerProcess.hpp"

namespace testsupport {

class SabreLikeDAVServer {
public:
    // What the server knows of one file: its id and the shares on it.
    struct Node {
        long long id = 0;
        std::vector<std::string> shares;
        bool operator==(const Node&) const = default;
    };

    SabreLikeDAVServer() {
        std::filesystem::create_directories(folder_.path() / "files");
        std::filesystem::create_directories(folder_.path() / "uploads");
        giveToServerUser(folder_.path());
        process_ = std::make_unique<ServerProcess>(std::vector<std::string>{
            "/usr/bin/python3", "-u", std::string(CALVENTO_SOURCE_DIR) + "/tests/support/servers/sabre_like_dav.py",
            (folder_.path() / "files").string(), (folder_.path() / "uploads").string()});
        port_ = std::stoi(process_->readLine());
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // A Nextcloud account's files folder.
    std::string davAddress() const { return origin() + "/remote.php/dav/files/alice/"; }
    // The same files under an address that names no Nextcloud: only oc:fileid tells.
    std::string plainDavAddress() const { return origin() + "/dav/"; }
    std::filesystem::path folder() const { return folder_.path() / "files"; }

    // Shares the file at `path` (relative to folder()) under a name; its node.
    Node share(const std::string& path, const std::string& name) const {
        return control("POST", "/_test/share?path=" + path + "&name=" + name);
    }
    // The file's node; id 0 when there is no file.
    Node node(const std::string& path) const { return control("GET", "/_test/node?path=" + path); }

private:
    Node control(const std::string& method, const std::string& pathAndQuery) const {
        tessaly::HTTPRequest request;
        request.method = method;
        request.url = *tessaly::URL::parse(origin() + pathAndQuery);
        const tessaly::HTTPResponse response = transport_.send(request);
        if (response.statusCode == 404) return {};
        const auto json = nlohmann::json::parse(response.body);
        return {json.at("id").get<long long>(), json.at("shares").get<std::vector<std::string>>()};
    }

    TempFolder folder_;
    std::unique_ptr<ServerProcess> process_;
    int port_ = 0;
    tessaly::HTTPTransport transport_;
};

}  // namespace testsupport
