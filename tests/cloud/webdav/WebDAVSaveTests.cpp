// Saves of a cloud database through the WebDAV provider against Apache, with the program's
// own list, cached copy and backups in a private container.

#include <gtest/gtest.h>

#include <map>

#include "Tessaly/cloud/webdav/WebDAVCloudProvider.hpp"
#include "Tessaly/sync/CloudDatabaseSaver.hpp"
#include "support/ApacheDAVServer.hpp"
#include "sync/SaverTestSupport.hpp"
#include "WebDAVMemoryStores.hpp"

namespace tessaly {
namespace {

using namespace tessaly::testing;

class WebDAVSaveTest : public StorageTest {
protected:
    testsupport::ApacheDAVServer apache;
    MemoryStores memory;
    std::map<std::string, int> requests;  // by method
    std::shared_ptr<WebDAVCloudProvider> provider;
    SymmetricKey key = keyOf("pass");
    Bytes opened;
    Bytes openedSHA512;

    void SetUp() override {
        StorageTest::SetUp();
        const auto session = WebDAVClient::makeSessionTransport();
        provider = std::make_shared<WebDAVCloudProvider>(
            WebDAVClient([this, session](const HTTPRequest& request, const CancellationToken& cancel) {
                ++requests[request.method];
                return session(request, cancel);
            }),
            memory.stores());
        CloudProviderRegistry::resetForTesting();
        CloudProviderRegistry::install(CloudProviderKind::webDAV, [p = provider] { return p; });
        const auto account = provider->connect({apache.davAddress(), apache.user, apache.password, true}).id;

        opened = databaseTitled("first", key);
        const std::string text(opened.begin(), opened.end());
        apache.put("Vault.kdbx", text);
        auto reference = makeCloudReference("Vault.kdbx", "webdav", account, "/Vault.kdbx");
        reference.source.cloud->remoteRev = provider->metadata(account, "/Vault.kdbx").rev;
        DatabaseListStore::update(reference);
        writeFile(DatabaseListStore::cloudCacheURL(*reference.source.cloud), text);
        openedSHA512 = sha512Of(opened);
    }

    void TearDown() override {
        CloudProviderRegistry::resetForTesting();
        StorageTest::TearDown();
    }

    // A save from the session, with what it holds after the last one.
    SaveResult save(const std::string& title) {
        const auto reference = DatabaseListStore::load().at(0);
        const auto draft = draftTitled(title);
        auto result = CloudDatabaseSaver::save(
            {draft, reference, key, openedSHA512, std::nullopt, nullptr, KDFExecutionPolicy::application()},
            reference.source.cloud->remoteRev);
        if (result.ifSaved()) openedSHA512 = result.ifSaved()->newSHA512;
        return result;
    }

    // Apache makes a file's entity tag strong once its last write is about a second old.
    void untilTheTagIsStrong() {
        const auto cloud = *DatabaseListStore::load().at(0).source.cloud;
        for (;;) {
            const auto rev = provider->metadata(cloud.accountId, cloud.fileId).rev;
            ASSERT_TRUE(rev);
            if (!rev->starts_with("W/")) return;
        }
    }
};

}  // namespace

// After our own save Apache reports the file's tag weak, and strong a second later: the next
// save knows the file as its own, moves it up once and fetches nothing, under a condition.
TEST_F(WebDAVSaveTest, TheSaveAfterASaveDownloadsNothing) {
    ASSERT_TRUE(save("second").ifSaved());
    EXPECT_TRUE(DatabaseListStore::load().at(0).source.cloud->remoteRev->starts_with("W/\""));
    untilTheTagIsStrong();

    requests.clear();
    ASSERT_TRUE(save("third").ifSaved());
    EXPECT_EQ(requests["GET"], 0);
    EXPECT_EQ(requests["PUT"], 1);
    EXPECT_EQ(requests["MOVE"], 1);
    const std::string stored = apache.read("Vault.kdbx");
    EXPECT_EQ(sha512Of(view(stored)), openedSHA512);
}

// Another computer's save after ours, once the tags are strong, is still a conflict: its file
// is fetched and the server keeps it.
TEST_F(WebDAVSaveTest, AnotherComputersSaveAfterOursIsAConflict) {
    ASSERT_TRUE(save("second").ifSaved());
    const Bytes theirs = databaseTitled("theirs", key);
    apache.put("Vault.kdbx", std::string(theirs.begin(), theirs.end()));
    untilTheTagIsStrong();

    requests.clear();
    const auto result = save("third");
    ASSERT_TRUE(result.ifConflict());
    EXPECT_EQ(result.ifConflict()->remoteData, theirs);
    EXPECT_EQ(requests["GET"], 1);
    EXPECT_EQ(requests["MOVE"], 0);
    EXPECT_EQ(apache.read("Vault.kdbx"), std::string(theirs.begin(), theirs.end()));
}

}  // namespace tessaly
