// Saves on servers that keep a file's identity through a PUT, as Nextcloud and ownCloud do:
// there a MOVE onto the database would delete it, and the shares on its id with it.

#include <gtest/gtest.h>

#include <fstream>

#include "WebDAVMemoryStores.hpp"
#include "support/SabreLikeDAVServer.hpp"

using namespace tessaly;

namespace {

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// A Nextcloud files folder is known by its address; another server by the file id it reports.
TEST(WebDAVFileIdentity, SavesKeepTheFileAndItsSharesAndStillMeetConflicts) {
    testsupport::SabreLikeDAVServer server;
    const std::pair<std::string, std::string> accounts[] = {{server.davAddress(), "Family.kdbx"},
                                                            {server.plainDavAddress(), "Team.kdbx"}};
    for (const auto& [address, name] : accounts) {
        SCOPED_TRACE(address);
        const std::string path = "/" + name;
        MemoryStores memory;
        WebDAVCloudProvider provider{WebDAVClient(WebDAVClient::makeSessionTransport()), memory.stores()};
        const std::string account = provider.connect({address, "alice", "wonderland", true}).id;
        std::optional<std::string> rev = provider.createFile(account, path, view("version 0"), {}).metadata.rev;
        const auto shared = server.share(name, "family");
        ASSERT_NE(shared.id, 0);

        for (int save = 1; save <= 3; ++save) {
            rev = provider.upload(account, path, view("version " + std::to_string(save)), rev, {}).rev;
            ASSERT_TRUE(rev);
        }
        EXPECT_EQ(server.node(name), shared);
        EXPECT_EQ(contents(server.folder() / name), "version 3");

        // Another device saves meanwhile: a save from the older version is refused.
        provider.upload(account, path, view("another device's version"), std::nullopt, {});
        const auto current = provider.metadata(account, path).rev;
        try {
            provider.upload(account, path, view("lost"), rev, {});
            ADD_FAILURE() << "no conflict";
        } catch (const CloudProviderError& error) {
            EXPECT_EQ(error, CloudProviderError::conflict(current));
        }
        EXPECT_EQ(contents(server.folder() / name), "another device's version");
        EXPECT_EQ(server.node(name), shared);
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(server.folder()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Family.kdbx", "Team.kdbx"})) << "a scratch file stayed";
}
