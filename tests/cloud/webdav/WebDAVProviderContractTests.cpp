// The provider contract against Apache with mod_dav and against `rclone serve webdav`.

#include <fstream>

#include "WebDAVMemoryStores.hpp"
#include "support/ApacheDAVServer.hpp"
#include "support/CloudProviderContract.hpp"
#include "support/RcloneDAVServer.hpp"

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
    // rclone ignores If-Match, so a stale revision still replaces the file.
    static constexpr testsupport::ContractRules rules{.honoursExpectedRevision = false};

protected:
    std::filesystem::path folder() const override { return server_.folder(); }
};

}  // namespace

namespace testsupport {
using WebDAVServers = ::testing::Types<Apache, Rclone>;
INSTANTIATE_TYPED_TEST_SUITE_P(WebDAV, CloudProviderContract, WebDAVServers, ContractNames);
}  // namespace testsupport
