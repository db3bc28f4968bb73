// The provider contract against pyftpdlib, as it comes and in the variants that lack what
// older servers lack.

#include "FTPProviderHarness.hpp"
#include "support/CloudProviderContract.hpp"
#include "support/ServerProcess.hpp"

namespace {

using namespace tessaly;

template <class Variant>
class PyFTP {
public:
    static constexpr const char* name = Variant::name;
    // The revision is the SHA-256 of the content, so the probe fetches the whole file.
    static constexpr testsupport::ContractRules rules{.metadataProbeTransfersContent = true,
                                                      .listsModificationDates = Variant::machineListings};

    CloudProvider& provider() { return *harness_.provider; }
    std::string account() { return harness_.connect(); }
    void put(const std::string& path, std::string_view content) { harness_.server.put(path.substr(1), content); }
    std::optional<std::string> read(const std::string& path) { return harness_.server.read(path.substr(1)); }
    void makeFolder(const std::string& path) {
        std::filesystem::create_directories(harness_.server.root() / path.substr(1));
        testsupport::giveToServerUser(harness_.server.root());
    }
    std::optional<std::string> accountWithWrongPassword() {
        const std::string id = "ftp-wrong-password";
        auto json = FTPCredential{harness_.server.url(), harness_.server.user(), "not the password"}.encodedJSON();
        std::lock_guard lock(harness_.mutex);
        harness_.keychain[id] = SecureBytes(json.begin(), json.end());
        return id;
    }

private:
    FTPHarness harness_{Variant::variants()};
};

struct Modern {
    static constexpr const char* name = "PyFTP";
    static constexpr bool machineListings = true;
    static std::vector<std::string> variants() { return {}; }
};
// LIST instead of MLSD/MLST, PASV instead of EPSV, no SIZE or MDTM.
struct Bare {
    static constexpr const char* name = "PyFTPBare";
    // LIST lines give no date that can be trusted.
    static constexpr bool machineListings = false;
    static std::vector<std::string> variants() { return {"no-mlsd", "no-size", "no-epsv"}; }
};
// Uploads go through the backup road.
struct NoRenameOver {
    static constexpr const char* name = "PyFTPNoRenameOver";
    static constexpr bool machineListings = true;
    static std::vector<std::string> variants() { return {"no-rename-over"}; }
};

}  // namespace

namespace testsupport {
using FTPServers = ::testing::Types<PyFTP<Modern>, PyFTP<Bare>, PyFTP<NoRenameOver>>;
INSTANTIATE_TYPED_TEST_SUITE_P(FTP, CloudProviderContract, FTPServers, ContractNames);
}  // namespace testsupport
