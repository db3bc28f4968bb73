// The FTP provider on real threads: several workers use one provider at once, each on a
// database of its own, against pyftpdlib.

#include <gtest/gtest.h>

#include "FTPProviderHarness.hpp"
#include "platform/TempFolder.hpp"
#include "support/CloudProviderOnThreads.hpp"

namespace tessaly {
namespace {

TEST(FTPThreads, OneProviderServesSeveralThreadsAtOnce) {
    FTPHarness harness;
    auto account = harness.connect();
    TempFolder downloads;
    EXPECT_EQ(testsupport::useProviderOnThreads(*harness.provider, account, downloads.path()),
              std::vector<std::string>{});
    for (int t = 0; t < 4; ++t) {
        const std::string name = "thread" + std::to_string(t) + ".kdbx";
        EXPECT_EQ(harness.server.read(name), name + " 3");
    }
}

}  // namespace
}  // namespace tessaly
