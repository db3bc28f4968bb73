#pragma once

// The values the whole FTP client shares: replies, the client's error, the byte stream
// through which control and data connections are used, and the client (connector and
// time limit).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Error.hpp"
#include "Tessaly/platform/net/Tcp.hpp"

namespace tessaly {

struct FTPReply {
    int code = 0;  // 100..599
    // Single-line: the line without its first four characters. Multi-line: the opening
    // line without them, the middle lines whole, the closing line without them.
    std::vector<std::string> lines;

    std::string joinedLines() const;  // joined with LF
    bool operator==(const FTPReply&) const = default;
};

enum class FTPClientErrorCode {
    unexpectedReply,
    renameRefused,
    accessDenied,
    malformedReply,
    connectionClosed,
    timedOut,
    illegalArgument,
};

class FTPClientError : public TypedError<FTPClientErrorCode> {
public:
    static FTPClientError unexpectedReply(FTPReply reply) { return {FTPClientErrorCode::unexpectedReply, std::move(reply)}; }
    static FTPClientError renameRefused(FTPReply reply) { return {FTPClientErrorCode::renameRefused, std::move(reply)}; }
    static FTPClientError accessDenied(FTPReply reply) { return {FTPClientErrorCode::accessDenied, std::move(reply)}; }
    static FTPClientError malformedReply(std::string text) { return {FTPClientErrorCode::malformedReply, {}, std::move(text)}; }
    static FTPClientError connectionClosed() { return {FTPClientErrorCode::connectionClosed}; }
    static FTPClientError timedOut() { return {FTPClientErrorCode::timedOut}; }
    static FTPClientError illegalArgument() { return {FTPClientErrorCode::illegalArgument}; }

    // The reply of unexpectedReply, renameRefused and accessDenied.
    const std::optional<FTPReply>& reply() const noexcept { return reply_; }
    // The text of malformedReply.
    const std::string& text() const noexcept { return text_; }

    bool operator==(const FTPClientError& o) const {
        return code() == o.code() && reply_ == o.reply_ && text_ == o.text_;
    }

private:
    FTPClientError(FTPClientErrorCode code, std::optional<FTPReply> reply = std::nullopt, std::string text = {});
    std::optional<FTPReply> reply_;
    std::string text_;
};

// A connection as the client uses it. Implementations report a step that outlasts the time
// limit as FTPClientError::timedOut and other transport failures as URLError.
class FTPByteStream {
public:
    virtual ~FTPByteStream() = default;
    virtual void send(ByteView bytes) = 0;
    // Up to 65536 bytes; none once the peer has ended the stream.
    virtual std::optional<Bytes> receive() = 0;
    // Ends the sending direction; receiving goes on.
    virtual void finishSending() = 0;
    // Abandons the connection at once; harmless twice.
    virtual void close() noexcept = 0;
    // The address literal of the peer ("127.0.0.1"), where data connections go; empty when
    // the stream has none.
    virtual std::string peerHost() const = 0;
};

// The one implementation, over a TCP stream.
class FTPNetworkStream final : public FTPByteStream {
public:
    explicit FTPNetworkStream(std::unique_ptr<net::TcpStream> stream) : stream_(std::move(stream)) {}
    ~FTPNetworkStream() override { close(); }

    // Resolution and connection within one time limit.
    static std::unique_ptr<FTPByteStream> connect(const std::string& host, std::uint16_t port, double timeoutSeconds,
                                                  std::shared_ptr<net::Cancellation> cancellation = nullptr);

    void send(ByteView bytes) override;
    std::optional<Bytes> receive() override;
    void finishSending() override;
    void close() noexcept override { stream_->close(); }
    std::string peerHost() const override { return stream_->peer().host(); }

private:
    std::unique_ptr<net::TcpStream> stream_;
};

struct FTPClient {
    // Opens control and data connections; each connect is one step within `timeout`, and
    // every step of the stream it opens ends early when the cancellation fires.
    using Connector = std::function<std::unique_ptr<FTPByteStream>(
        const std::string& host, std::uint16_t port, double timeout, std::shared_ptr<net::Cancellation> cancellation)>;

    // Bounds that keep a hostile server from making memory grow without limit; past one
    // the operation fails with malformedReply.
    struct Limits {
        std::size_t downloadBytes = std::size_t{512} << 20;
        std::size_t listingBytes = std::size_t{64} << 20;
        std::size_t replyBytes = std::size_t{1} << 20;  // all lines of one reply
        int preliminaryGreetings = 10;                  // replies 120 before the 220
    };

    Connector connector;
    double timeout = 30;  // seconds, for every single network step
    Limits limits;
    std::shared_ptr<net::Cancellation> cancellation;  // none: never cancelled

    // The system's client: TCP streams, 30 seconds.
    static FTPClient standard();
};

// A control line without its end is refused past this many buffered bytes.
inline constexpr std::size_t ftpMaxLineBytes = 65536;

}  // namespace tessaly
