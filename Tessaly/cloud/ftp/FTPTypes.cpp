/*
 * Turns failures into the FTP client's error type and binds its byte stream to TCP. The standard
 * client's connector leads to the stream's connect, and connecting, sending, receiving and ending
 * the sending direction all pass through one wrapper that changes a URLError time-out into
 * FTPClientError::timedOut. Other exceptions reach the caller unchanged, so callers must expect
 * both error types.
 */
#include "Tessaly/cloud/ftp/FTPTypes.hpp"

#include "Tessaly/platform/net/URLError.hpp"

namespace tessaly {

namespace {

std::string userText(FTPClientErrorCode code, const std::optional<FTPReply>& reply, const std::string& text) {
    auto withReply = [&](const char* what) {
        std::string s = what;
        // Code 550 with the line "No such file" appends " (550 No such file)"; without a reply the
        // sentence stands alone.
        if (reply) s += " (" + std::to_string(reply->code) + " " + reply->joinedLines() + ")";
        return s;
    };
    switch (code) {
    case FTPClientErrorCode::unexpectedReply: return withReply("The FTP server gave an unexpected reply.");
    case FTPClientErrorCode::renameRefused: return withReply("The FTP server refused to rename the file.");
    case FTPClientErrorCode::accessDenied: return withReply("The FTP server denied access to the file.");
    case FTPClientErrorCode::malformedReply: return "The FTP server sent a malformed reply: " + text;
    case FTPClientErrorCode::connectionClosed: return "The FTP server closed the connection.";
    case FTPClientErrorCode::timedOut: return "The FTP server did not answer in time.";
    case FTPClientErrorCode::illegalArgument: return "The FTP command holds a line break or a NUL character.";
    }
    // Reached only by a value outside the enumeration, since each enumerator returns above.
    return "FTP error";
}

// The stream layer's time-out is the client's own error; everything else passes as it is.
template <class F>
auto translatingTimeout(F&& step) {
    try {
        return step();
    } catch (const URLError& error) {
        if (error.code() == URLErrorCode::timedOut) throw FTPClientError::timedOut();
        // Rethrows the caught object itself, so its code and details survive.
        throw;
    }
}

}  // namespace

std::string FTPReply::joinedLines() const {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // LF goes between lines only: none leads or trails, and an empty list gives an empty
        // string.
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// The base is initialised before the members, so userText reads reply and text before they are
// moved from.
FTPClientError::FTPClientError(FTPClientErrorCode code, std::optional<FTPReply> reply, std::string text)
    : TypedError(code, userText(code, reply, text)), reply_(std::move(reply)), text_(std::move(text)) {}

std::unique_ptr<FTPByteStream> FTPNetworkStream::connect(const std::string& host, std::uint16_t port,
                                                         double timeoutSeconds,
                                                         std::shared_ptr<net::Cancellation> cancellation) {
    // The stated return type lets the derived pointer convert to the interface pointer.
    return translatingTimeout([&]() -> std::unique_ptr<FTPByteStream> {
        return std::make_unique<FTPNetworkStream>(
            net::TcpStream::connect(host, port, timeoutSeconds, std::move(cancellation)));
    });
}

void FTPNetworkStream::send(ByteView bytes) {
    translatingTimeout([&] { stream_->send(bytes); });
}

std::optional<Bytes> FTPNetworkStream::receive() {
    return translatingTimeout([&] { return stream_->receive(); });
}

void FTPNetworkStream::finishSending() {
    translatingTimeout([&] { stream_->finishSending(); });
}

FTPClient FTPClient::standard() {
    FTPClient client;
    client.connector = [](const std::string& host, std::uint16_t port, double timeout,
                          std::shared_ptr<net::Cancellation> cancellation) {
        return FTPNetworkStream::connect(host, port, timeout, std::move(cancellation));
    };
    client.timeout = 30;
    return client;
}

}  // namespace tessaly
