/*
 * Runs the shared provider contract against the folder-backed server twice, once with revisions
 * and once without. The adapters hand out the provider for calls under test, while put, read and
 * makeFolder reach the server's files directly.
 */
#include "support/CloudProviderContract.hpp"
#include "support/LocalFolderCloudProvider.hpp"

namespace {

using testsupport::LocalFolderCloudProvider;

class LocalFolder {
public:
    static constexpr const char* name = "LocalFolder";
    static constexpr testsupport::ContractRules rules{};

    tessaly::CloudProvider& provider() { return provider_; }
    std::string account() { return LocalFolderCloudProvider::defaultAccountId; }
    void put(const std::string& path, std::string_view content) {
        provider_.putRemote(path, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
    }
    // A missing file gives no value, which keeps it apart from a file that is present but empty.
    std::optional<std::string> read(const std::string& path) {
        auto bytes = provider_.remoteBytes(path);
        if (!bytes) return std::nullopt;
        return std::string(bytes->begin(), bytes->end());
    }
    void makeFolder(const std::string& path) { std::filesystem::create_directories(provider_.localPath(path)); }
    std::optional<std::string> accountWithWrongPassword() { return std::nullopt; }

protected:
    // Must stay declared before the provider, whose initialiser reads this path; members are built
    // in order of declaration and destroyed in reverse.
    TempFolder folder_;
    LocalFolderCloudProvider provider_{folder_.path() / "server"};
};

// Stands for servers that report no revision at all.
class LocalFolderWithoutRevisions : public LocalFolder {
public:
    static constexpr const char* name = "LocalFolderWithoutRevisions";
    // Hides the base's rules when looked up through this type, and must agree with the switch set
    // in the constructor.
    static constexpr testsupport::ContractRules rules{.reportsRevisions = false};

    LocalFolderWithoutRevisions() { provider_.setReportsRevisions(false); }
};

}  // namespace

namespace testsupport {
using LocalFolders = ::testing::Types<LocalFolder, LocalFolderWithoutRevisions>;
INSTANTIATE_TYPED_TEST_SUITE_P(Local, CloudProviderContract, LocalFolders, ContractNames);
}  // namespace testsupport
