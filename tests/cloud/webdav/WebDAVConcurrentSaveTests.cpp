// Two computers save one database on Apache at once, with the scratch names the program
// really draws.

#include <gtest/gtest.h>

#include "Tessaly/cloud/webdav/WebDAVCloudProvider.hpp"
#include "WebDAVMemoryStores.hpp"
#include "support/ApacheDAVServer.hpp"
#include "support/TwoSavesAtOnce.hpp"

using namespace tessaly;

namespace {

TEST(WebDAVConcurrentSaves, TwoSavesAtOnceUseTwoScratchFilesAndEachEndsWithItsOwnBytesOrAConflict) {
    // Each pass builds its own server, stores and gate, so nothing the first pass leaves behind
    // can affect the second.
    for (const bool withRevision : {false, true}) {
        SCOPED_TRACE(withRevision ? "with the loaded revision" : "without a revision");
        testsupport::ApacheDAVServer apache;
        MemoryStores memory;
        HTTPTransport::Options options;
        options.testCertificateAuthorities = apache.caFile();
        WebDAVCloudProvider provider{WebDAVClient(WebDAVClient::makeSessionTransport(options)), memory.stores()};
        apache.put("db.kdbx", "the database both computers opened");

        testsupport::SaveGate gate;
        testsupport::TwoSavesAtOnce saves;
        // The account is connected once, and the providers made below are built over the same
        // stores, so this id serves both saves.
        saves.account = provider.connect({apache.davAddress(), apache.user, apache.password, true}).id;
        saves.fileId = "/db.kdbx";
        // Each computer its own connections; a save is held once the server has stored its
        // scratch file.
        saves.providerFor = [&](const std::string& save) {
            auto transport = WebDAVClient::makeSessionTransport(options);
            // The inner function outlives this call, so it copies save and transport; the gate is
            // held by reference and must last until run returns.
            return std::make_shared<WebDAVCloudProvider>(
                WebDAVClient([&gate, save, transport](const HTTPRequest& request, const CancellationToken& cancel) {
                    // The request goes out before the gate is told, so a held save already has its
                    // server's answer.
                    HTTPResponse response = transport(request, cancel);
                    const std::string name = WebDAVPath::lastComponent(request.url.path);
                    // Only a PUT the server accepted (200 to 299) on a scratch name is held; other
                    // requests pass straight through.
                    if (request.method == "PUT" && name.find(".calvento-scratch-") != std::string::npos &&
                        response.statusCode >= 200 && response.statusCode <= 299)
                        gate.arrive(save, name);
                    return response;
                }),
                memory.stores());
        };
        saves.database = [&] { return std::optional(apache.read("db.kdbx")); };
        saves.scratchFiles = [&] {
            std::map<std::string, std::string> files;
            for (const auto& entry : std::filesystem::directory_iterator(apache.davFolder())) {
                const std::string name = entry.path().filename().string();
                // The leading dot keeps db.kdbx itself out of the map.
                if (name.starts_with(".db.kdbx.")) files[name] = apache.read(name);
            }
            return files;
        };
        // The revision is read while the arguments are evaluated, so it is the one before either
        // save begins.
        saves.run(gate, withRevision ? provider.metadata(saves.account, "/db.kdbx").rev : std::nullopt);
    }
}

}  // namespace
