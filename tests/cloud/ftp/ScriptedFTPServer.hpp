#pragma once

// A tiny loopback FTP peer that plays a script, for replies a real server never sends.
// The script runs on its own thread against one control connection; gtest assertions in it
// are reported as usual. Every step has a time limit, so a script that waits for a command
// the client never sends ends instead of hanging.

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <thread>

#include "Tessaly/cloud/ftp/FTPSession.hpp"
#include "Tessaly/platform/net/Tcp.hpp"

namespace tessaly::testing {

class ScriptedPeer {
public:
    explicit ScriptedPeer(std::unique_ptr<net::TcpStream> control, net::TcpListener* listener = nullptr)
        : control_(std::move(control)), listener_(listener) {}

    // The client's next control connection (a fresh session of the same operation).
    ScriptedPeer next() { return ScriptedPeer(listener_->accept(10, nullptr, 5), listener_); }

    void send(std::string_view raw) { control_->send(view(raw)); }
    void reply(std::string_view line) { send(std::string(line) + "\r\n"); }

    // The next command line without CR LF; "<end>" when the client closed.
    std::string command() {
        for (;;) {
            auto lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            auto piece = control_->receive();
            if (!piece) return "<end>";
            buffer_.append(piece->begin(), piece->end());
        }
    }
    void expect(std::string_view line, std::string_view answer) {
        EXPECT_EQ(command(), line);
        if (!answer.empty()) reply(answer);
    }

    // Greeting and a plain login of user "u" with password "p".
    void login() {
        reply("220 scripted");
        expect("USER u", "331 password please");
        expect("PASS p", "230 in");
        expect("OPTS UTF8 ON", "200 ok");
        expect("TYPE I", "200 binary");
    }

    // Answers EPSV with a fresh data port and returns the accepted data connection.
    std::unique_ptr<net::TcpStream> passive() {
        auto listener = net::TcpListener::bind("127.0.0.1", 0);
        expect("EPSV", "229 Entering Extended Passive Mode (|||" + std::to_string(listener->port()) + "|)");
        return listener->accept(5);
    }

    // A whole download or listing: the data connection, the command answered 150, the
    // content, the end of the data, and the final reply.
    void transfer(std::string_view command, std::string_view content) {
        auto data = passive();
        expect(command, "150 here it comes");
        data->send(view(content));
        data.reset();
        reply("226 done");
    }

    net::TcpStream& control() { return *control_; }

private:
    std::unique_ptr<net::TcpStream> control_;
    net::TcpListener* listener_;
    std::string buffer_;
};

class ScriptedFTPServer {
public:
    explicit ScriptedFTPServer(std::function<void(ScriptedPeer&)> script)
        : listener_(net::TcpListener::bind("127.0.0.1", 0)) {
        thread_ = std::thread([this, script = std::move(script)] {
            try {
                ScriptedPeer peer(listener_->accept(10, nullptr, 5), listener_.get());
                script(peer);
            } catch (const std::exception& error) {
                failure_ = error.what();
            }
        });
    }
    ~ScriptedFTPServer() { finish(); }

    std::uint16_t port() const { return listener_->port(); }

    // Waits for the script to end; returns what stopped it early, if anything.
    std::string finish() {
        if (thread_.joinable()) {
            listener_->shutdown();
            thread_.join();
        }
        return failure_;
    }

    // A session logged in or not, connected to this server with a short step limit.
    std::unique_ptr<FTPSession> connect(double timeout = 5) {
        FTPClient client = FTPClient::standard();
        client.timeout = timeout;
        return FTPSession::open(client, "127.0.0.1", port());
    }

private:
    std::unique_ptr<net::TcpListener> listener_;
    std::thread thread_;
    std::string failure_;
};

}  // namespace tessaly::testing
