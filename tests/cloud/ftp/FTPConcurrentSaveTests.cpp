// Two computers save one database on a real server at once, with the scratch names the
// program really draws.

#include <gtest/gtest.h>

#include "FTPProviderHarness.hpp"
#include "Tessaly/model/HexPairs.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "support/TwoSavesAtOnce.hpp"

namespace tessaly {
namespace {

// A control connection that, once the server has taken an upload scratch file (STOR answered),
// holds the save at the gate before its next command.
class GatedStream final : public FTPByteStream {
public:
    // The gate is kept by reference and must outlive the stream. The last argument says which of
    // the two saves this connection belongs to.
    GatedStream(std::unique_ptr<FTPByteStream> stream, testsupport::SaveGate& gate, std::string save)
        : stream_(std::move(stream)), gate_(gate), save_(std::move(save)) {}

    // The wait comes before the check for STOR. The other way round, a STOR would be held back
    // before it was sent and the server would not yet have the file.
    void send(ByteView bytes) override {
        const std::string line(bytes.begin(), bytes.end());
        // The exchange empties the stored name as it is handed over, so each upload stops at the
        // gate once.
        if (!stored_.empty()) gate_.arrive(save_, std::exchange(stored_, {}));
        if (line.starts_with("STOR ") && line.find(".tessaly-upload") != std::string::npos) {
            // Takes the path between the five characters of "STOR " and the line end. For "STOR
            // .a\r\n" the end is at 7, so two characters, ".a", are kept.
            stored_ = line.substr(5, line.find('\r') - 5);
        }
        stream_->send(bytes);
    }
    std::optional<Bytes> receive() override { return stream_->receive(); }
    void finishSending() override { stream_->finishSending(); }
    void close() noexcept override { stream_->close(); }
    std::string peerHost() const override { return stream_->peerHost(); }

private:
    std::unique_ptr<FTPByteStream> stream_;
    testsupport::SaveGate& gate_;
    std::string save_;
    // The scratch file uploaded last and not yet reported at the gate; empty means that the next
    // command may pass.
    std::string stored_;
};

TEST(FTPConcurrentSaves, TwoSavesAtOnceUseTwoScratchFilesAndEachEndsWithItsOwnBytesOrAConflict) {
    const std::string loaded = "the database both computers opened";
    for (const bool withRevision : {false, true}) {
        SCOPED_TRACE(withRevision ? "with the loaded revision" : "without a revision");
        FTPHarness h;
        h.server.put("db.kdbx", loaded);
        testsupport::SaveGate gate;
        testsupport::TwoSavesAtOnce saves;
        saves.account = h.connect();
        saves.fileId = "/db.kdbx";
        // Each save gets a provider of its own, as two computers would have, on a copy of the
        // harness's environment.
        saves.providerFor = [&](const std::string& save) {
            auto environment = h.environment();
            environment.makeScratchToken = {};  // the program's own tokens
            // The old connector is captured before the new one is assigned, so the wrapper calls
            // the real one and not itself. The save's name is copied because connections are made
            // after this function has returned.
            environment.client.connector = [&gate, save, connect = environment.client.connector](
                                               const std::string& host, std::uint16_t port, double timeout,
                                               std::shared_ptr<net::Cancellation> cancellation) {
                return std::unique_ptr<FTPByteStream>(
                    std::make_unique<GatedStream>(connect(host, port, timeout, std::move(cancellation)), gate, save));
            };
            return std::make_shared<FTPCloudProvider>(environment);
        };
        saves.database = [&] { return h.server.read("db.kdbx"); };
        saves.scratchFiles = [&] {
            std::map<std::string, std::string> files;
            for (const auto& name : h.server.names()) {
                // Names that don't parse as scratch files, such as the database, are left out. A
                // file that vanishes between the listing and the read counts as empty.
                if (FTPScratch::parse(name)) files[name] = h.server.read(name).value_or("");
            }
            return files;
        };
        // With a revision both saves start from the same loaded content, so one that finds the
        // other's bytes in place can end in a conflict.
        saves.run(gate, withRevision ? std::optional("sha256:" + lowercaseHex(crypto::sha256(view(loaded))))
                                     : std::nullopt);
    }
}

}  // namespace
}  // namespace tessaly
