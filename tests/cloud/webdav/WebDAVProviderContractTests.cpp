// The provider contract against Apache with mod_dav and against `rclone serve webdav`.

#include <fstream>

#include "WebDAVMemoryStores.hpp"
#include "support/ApacheDAVServer.hpp"
#include "support/CloudProviderContract.hpp"
#include "support/RcloneDAVServer.hpp"
#include "support/SabreLikeDAVServer.hpp"

namespace {

using namespace tessaly;

// The provider over one server, its account in memory.
template <class Server>
class WebDAVServerTrait {
public:
    CloudProvider& provider() { return provider_; }
    std::string account() {
        return provider_.connect({server_.davAddress(), user, password, true}).id;
    }
    void put(const std::string& path, std::string_view content) {
        auto file = folder() / path.substr(1);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        settled(file);
        testsupport::giveToServerUser(folder());
    }
    std::optional<std::string> read(const std::string& path) {
        std::ifstream in(folder() / path.substr(1), std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void makeFolder(const std::string& path) {
        std::filesystem::create_directories(folder() / path.substr(1));
        testsupport::giveToServerUser(folder());
    }
    // A provider whose large PUTs are cut off once some of their bytes have reached the
    // server's folder, as a dropped connection would cut them.
    WebDAVCloudProvider& cuttingProvider(std::string_view watchedFile) {
        auto session = std::make_shared<HTTPTransport>();
        const std::filesystem::path root = folder();
        const std::filesystem::path watched = root / watchedFile;
        std::error_code missing;
        const auto sizeBefore = std::filesystem::file_size(watched, missing);  // a file yet to be made too
        WebDAVClient::Transport cutting = [=](const HTTPRequest& request, const CancellationToken& cancel) {
            const bool large = request.method == "PUT" && request.body && request.body->size() > (std::size_t(1) << 20);
            auto arrived = [&] {
                std::error_code error;
                if (std::filesystem::file_size(watched, error) != sizeBefore) return true;
                for (const auto& entry : std::filesystem::directory_iterator(root, error))
                    if (entry.is_regular_file(error) && entry.path() != watched && entry.file_size(error) > 0) return true;
                return false;
            };
            return session->send(request, [&] { return cancel.isCancelled() || (large && arrived()); });
        };
        cutting_.emplace(WebDAVClient(std::move(cutting)), memory_.stores());
        return *cutting_;
    }
    std::vector<std::string> regularFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder()))
            if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
        return names;
    }
    std::optional<std::string> accountWithWrongPassword() {
        const std::string id = "webdav-wrong-password";
        memory_.credentials[id] = WebDAVCredential{server_.davAddress(), user, "not the password"}.encoded();
        return id;
    }

protected:
    static constexpr const char* user = "alice";
    static constexpr const char* password = "wonderland";

    virtual std::filesystem::path folder() const = 0;
    virtual void settled(const std::filesystem::path&) const {}

    Server server_;
    MemoryStores memory_;
    WebDAVCloudProvider provider_{WebDAVClient(WebDAVClient::makeSessionTransport()), memory_.stores()};
    std::optional<WebDAVCloudProvider> cutting_;
};

class Apache : public WebDAVServerTrait<testsupport::ApacheDAVServer> {
public:
    static constexpr const char* name = "Apache";
    // The revision is the entity tag, and the tag of a file written within the last second is weak.
    static constexpr testsupport::ContractRules rules{.uploadRevisionIsFinal = false};

protected:
    std::filesystem::path folder() const override { return server_.davFolder(); }
    // Apache's tag of a file written within the last second is weak, and a weak tag is no
    // condition: the files another device writes here are aged.
    void settled(const std::filesystem::path& file) const override { testsupport::ApacheDAVServer::age(file); }
};

class Rclone : public WebDAVServerTrait<testsupport::RcloneDAVServer> {
public:
    static constexpr const char* name = "Rclone";
    // rclone ignores If-Match and refuses every tagged If; the provider then compares the
    // revision itself before the MOVE, so a stale revision is refused here too.
    static constexpr testsupport::ContractRules rules{};

protected:
    std::filesystem::path folder() const override { return server_.folder(); }
};

// A Nextcloud files folder on a server that treats files as sabre/dav does.
class SabreLike : public WebDAVServerTrait<testsupport::SabreLikeDAVServer> {
public:
    static constexpr const char* name = "SabreLike";
    static constexpr testsupport::ContractRules rules{};

protected:
    std::filesystem::path folder() const override { return server_.folder(); }
};

}  // namespace

namespace {

template <class Server>
class InterruptedUpload : public ::testing::Test, public Server {};
TYPED_TEST_SUITE_P(InterruptedUpload);

// Apache keeps a cut-off request's body in a file of its own until it notices the cut, a
// moment after the client has gone: the server's, not a file of ours.
bool serversOwnBody(const std::string& name) {
    return name.starts_with(".davfs.tmp");
}

// An upload cut off midway leaves the remote database as it was or as it was to become,
// never a mixture; the next upload goes through. The scratch file's removal races the
// server's own handling of the cut request (rclone may still be writing it), so at most a
// hidden scratch file of ours is left beside the database.
TYPED_TEST_P(InterruptedUpload, LeavesTheOldOrTheNewFileWhole) {
    const std::string account = this->account();
    const std::string old(300000, 'o');
    const std::string replacement(16 << 20, 'n');
    this->put("/db.kdbx", old);
    auto& cutting = this->cuttingProvider("db.kdbx");
    try {
        cutting.upload(account, "/db.kdbx", view(replacement), std::nullopt, {});
    } catch (const URLError& error) {
        EXPECT_EQ(error.code(), URLErrorCode::cancelled);
    }
    const auto now = this->read("/db.kdbx");
    ASSERT_TRUE(now);
    EXPECT_TRUE(*now == old || *now == replacement) << "torn: " << now->size() << " bytes";
    const auto onlyOurs = [this] {
        for (const auto& name : this->regularFiles())
            EXPECT_TRUE(name == "db.kdbx" || name.starts_with(".db.kdbx.calvento-scratch-") || serversOwnBody(name)) << name;
    };
    onlyOurs();

    this->provider().upload(account, "/db.kdbx", view(replacement), std::nullopt, {});
    EXPECT_EQ(this->read("/db.kdbx"), replacement);
    onlyOurs();
}

// A create cut off midway leaves no database under the new name, or the whole one; never a
// torn file that a later open would fail on.
TYPED_TEST_P(InterruptedUpload, ACreateLeavesNoTornDatabase) {
    const std::string account = this->account();
    const std::string content(16 << 20, 'c');
    auto& cutting = this->cuttingProvider("new.kdbx");
    try {
        cutting.createFile(account, "/new.kdbx", view(content), {});
    } catch (const URLError& error) {
        EXPECT_EQ(error.code(), URLErrorCode::cancelled);
    }
    if (const auto now = this->read("/new.kdbx")) {
        EXPECT_EQ(*now, content) << "torn: " << now->size() << " bytes";
    }
    for (const auto& name : this->regularFiles())
        EXPECT_TRUE(name == "new.kdbx" || name.starts_with(".new.kdbx.calvento-scratch-") || serversOwnBody(name)) << name;
}

REGISTER_TYPED_TEST_SUITE_P(InterruptedUpload, LeavesTheOldOrTheNewFileWhole, ACreateLeavesNoTornDatabase);
using BothServers = ::testing::Types<Apache, Rclone>;
INSTANTIATE_TYPED_TEST_SUITE_P(WebDAV, InterruptedUpload, BothServers);

}  // namespace

namespace testsupport {
using WebDAVServers = ::testing::Types<Apache, Rclone, SabreLike>;
INSTANTIATE_TYPED_TEST_SUITE_P(WebDAV, CloudProviderContract, WebDAVServers, ContractNames);
}  // namespace testsupport
