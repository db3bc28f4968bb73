// Feeds one input to the FTP reply reader and to every listing and reply parser. Only the
// client's typed errors may come out; anything else is a finding.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Tessaly/cloud/ftp/FTPConfiguration.hpp"
#include "Tessaly/cloud/ftp/FTPScratchFiles.hpp"
#include "Tessaly/cloud/ftp/FTPSession.hpp"

using namespace tessaly;

namespace {

// Hands the input out in pieces whose sizes come from the input itself, so that lines
// split across receives are explored too.
class ScriptedStream final : public FTPByteStream {
public:
    explicit ScriptedStream(std::string_view bytes) : bytes_(bytes) {}
    void send(ByteView) override {}
    std::optional<Bytes> receive() override {
        if (bytes_.empty()) return std::nullopt;
        std::size_t n = 1 + static_cast<unsigned char>(bytes_[0]) * 37 % 4096;
        n = std::min(n, bytes_.size());
        Bytes piece(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
        bytes_.remove_prefix(n);
        return piece;
    }
    void finishSending() override {}
    void close() noexcept override {}
    std::string peerHost() const override { return "127.0.0.1"; }

private:
    std::string_view bytes_;
};

void parseLines(std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
        FTPListEntry::parseFacts(line);
        FTPListEntry::parseUnixListLine(line);
        FTPListEntry::parseDOSListLine(line);
        FTPPassiveReply::epsvPort(line);
        FTPPassiveReply::pasvPort(line);
        FTPModifyStamp::date(line);
        FTPScratch::parse(line);
        FTPPath::normalized(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    FTPClient client;
    client.limits.replyBytes = 64 * 1024;  // keeps each run small; the check is the same
    FTPSession session("127.0.0.1", std::make_unique<ScriptedStream>(input), client);
    try {
        for (;;) session.readReply();
    } catch (const FTPClientError&) {
    }
    std::string decoded = decodeUTF8OrLatin1(input);
    parseLines(decoded);
    try {
        FTPConnectionConfiguration::normalizedServerURL(decoded, true);
    } catch (const FTPURLError&) {
    }
    FTPServerLocation::from(decoded);
    return 0;
}
