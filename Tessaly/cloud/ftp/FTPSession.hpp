#pragma once

// One FTP control connection: reading lines and replies, sending commands, and the
// operations built on them (login, folders, passive transfers, renames, listings, facts).
// Commands are strictly sequential; a session is used by one thread at a time.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/cloud/ftp/FTPParsers.hpp"
#include "Tessaly/cloud/ftp/FTPTypes.hpp"

namespace tessaly {

class FTPSession {
public:
    static constexpr std::size_t maxListingEntries = 100'000;
    // `host` is where data connections go: the control connection's peer address.
    FTPSession(std::string host, std::unique_ptr<FTPByteStream> control, FTPClient client);
    // Opens the control connection and takes its peer address as the session's host.
    static std::unique_ptr<FTPSession> open(const FTPClient& client, const std::string& host, std::uint16_t port);
    ~FTPSession() { close(); }
    FTPSession(const FTPSession&) = delete;
    FTPSession& operator=(const FTPSession&) = delete;

    const std::string& host() const noexcept { return host_; }

    std::string readLine();
    FTPReply readReply();
    // Sends the verb (and argument) and returns the reply, whatever its code.
    FTPReply command(std::string_view verb, std::optional<std::string_view> argument = std::nullopt);

    void login(std::string_view user, std::string_view password);
    void changeDirectory(std::string_view path);
    std::unique_ptr<FTPByteStream> openDataStream();
    Bytes retrieve(std::string_view path);
    // The same transfer handed to `sink` piece by piece as it arrives, so that a large file
    // never has to be whole in memory. A sink that throws ends the transfer.
    void retrieve(std::string_view path, const std::function<void(ByteView)>& sink);
    void store(std::string_view path, ByteView bytes);
    void rename(std::string_view from, std::string_view to);

    struct Listing {
        std::vector<FTPListEntry> entries;
        bool fromMLSD = false;
    };
    // The decoded text of a listing transfer (splitListingLines gives its lines); none when
    // the server lacks the command.
    std::optional<std::string> transferListing(std::string_view verb, std::optional<std::string_view> argument,
                                               bool lenient);
    Listing list(std::string_view path, bool strict);
    // The facts of one file; none when it does not exist.
    std::optional<FTPListEntry> facts(std::string_view path);
    std::optional<std::string> modificationStamp(std::string_view path);
    std::optional<FTPListEntry> factsFromParentListing(std::string_view path, const FTPReply& toReport);

    // QUIT with its reply and failure ignored, then close.
    void quit() noexcept;
    void close() noexcept;

private:
    // Every byte of a data connection until the server ends it, within `limit`.
    Bytes receiveAll(FTPByteStream& data, std::size_t limit, const char* what);
    void receiveEach(FTPByteStream& data, std::size_t limit, const char* what,
                     const std::function<void(ByteView)>& sink);
    // Opens the data connection and sends RETR; throws unless the server starts the transfer.
    std::unique_ptr<FTPByteStream> startRetrieve(std::string_view path);
    void finishTransfer(FTPByteStream& data);

    std::string host_;
    std::unique_ptr<FTPByteStream> control_;
    FTPClient client_;
    Bytes buffer_;
    std::size_t consumed_ = 0;  // bytes of buffer_ already returned as lines
    std::size_t scanned_ = 0;   // bytes after consumed_ known to hold no LF
};

}  // namespace tessaly
