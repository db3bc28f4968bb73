#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "Tessaly/editing/KDBXMerger.hpp"
#include "Tessaly/kdbx/KDBXDatabaseReader.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly {
namespace {

// Two copies diverged and merged by keepassxc-cli (tests/fixtures/editing/make-merge-fixtures.sh):
// where the two programs' rules agree, our merge must give the same tree.
const SymmetricKey kSessionKey(Bytes(32, 0x42));

KDBXParser::ParsedDatabase open(const std::string& name) {
    const auto path = std::filesystem::path(CALVENTO_FIXTURES_DIR) / "editing" / name;
    std::ifstream in(path, std::ios::binary);
    const Bytes file{std::istreambuf_iterator<char>(in), {}};
    const auto compositeKey = crypto::sha256<SecureBytes>(crypto::sha256<SecureBytes>(view("merge")));
    // The peer writes KDBX 3.1 or 4 depending on what the database uses.
    const bool kdbx4 = file.size() > 10 && file[10] == 4;
    if (kdbx4) return KDBXParser::parseKDBX4(file, compositeKey, kSessionKey, KDFExecutionPolicy::application());
    return KDBXParser::parseKDBX3(file, compositeKey, kSessionKey);
}

// Every current entry by identifier: where it lies and what a user sees of it.
std::map<std::string, std::string> describe(const KPGroup& group, const std::string& path = "") {
    std::map<std::string, std::string> result;
    for (const auto& entry : group.entries) {
        result[entry.id.string()] = path + " | " + entry.title + " | " + entry.username + " | " + entry.url + " | " +
                                    std::string(entry.password.reveal(kSessionKey));
    }
    for (const auto& child : group.groups) {
        result["group " + child->id.string()] = path + "/" + child->name;
        result.merge(describe(*child, path + "/" + child->name));
    }
    return result;
}

TEST(PeerMerge, OurMergeOfTwoDivergedCopiesMatchesKeePassXCs) {
    auto local = open("MergeLocal.kdbx");
    auto remote = open("MergeRemote.kdbx");
    auto peer = open("MergePeerMerged.kdbx");

    KDBXMerger::Side localSide{local.root, local.meta, local.header.innerHeaderBinaryFields};
    KDBXMerger::Side remoteSide{remote.root, remote.meta, remote.header.innerHeaderBinaryFields};
    auto outcome = KDBXMerger::merge(localSide, remoteSide, kSessionKey);
    ASSERT_TRUE(outcome.merged());
    const auto& merged = *outcome.merged();

    EXPECT_EQ(describe(*merged.rootGroup), describe(*peer.root));
    EXPECT_EQ(merged.meta.recycleBinUUID, peer.meta.recycleBinUUID);
    const auto& summary = merged.summary;
    EXPECT_EQ(summary.entriesAdded, 2);    // Gamma, Epsilon
    EXPECT_EQ(summary.groupsAdded, 1);     // RemoteOnly
    EXPECT_EQ(summary.entriesUpdated, 2);  // Alpha's newer remote edit, Beta's new password
    EXPECT_EQ(summary.entriesMoved, 0);    // Delta's local move to the bin is the later one
}

}  // namespace
}  // namespace tessaly
