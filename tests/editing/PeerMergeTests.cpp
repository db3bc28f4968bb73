#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string_view>
#include <vector>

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

KDBXMerger::Side sideOf(const KDBXParser::ParsedDatabase& database) {
    return {database.root, database.meta, database.header.innerHeaderBinaryFields};
}

KDBXMerger::Merged mergedSides(const KDBXMerger::Side& local, const KDBXMerger::Side& remote) {
    auto outcome = KDBXMerger::merge(local, remote, kSessionKey);
    if (!outcome.merged()) throw std::runtime_error("the merge was declined");
    return *outcome.merged();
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

    const auto merged = mergedSides(sideOf(local), sideOf(remote));

    EXPECT_EQ(describe(*merged.rootGroup), describe(*peer.root));
    EXPECT_EQ(merged.meta.recycleBinUUID, peer.meta.recycleBinUUID);
    const auto& summary = merged.summary;
    EXPECT_EQ(summary.entriesAdded, 2);    // Gamma, Epsilon
    EXPECT_EQ(summary.groupsAdded, 1);     // RemoteOnly
    EXPECT_EQ(summary.entriesUpdated, 2);  // Alpha's newer remote edit, Beta's new password
    EXPECT_EQ(summary.entriesMoved, 0);    // Delta's local move to the bin is the later one
}

const KPEntry& entryTitled(const KPGroup& group, std::string_view title) {
    for (const auto& entry : group.entries) {
        if (entry.title == title) return entry;
    }
    throw std::runtime_error("no entry " + std::string(title));
}

std::vector<std::string> historyOf(const KPEntry& entry) {
    std::vector<std::string> versions;
    for (const auto& version : entry.history) {
        versions.push_back(version.username + (version.expires ? " (expires)" : ""));
    }
    return versions;
}

// A database we wrote, and a copy whose entries keepassxc-cli edited: the peer saved every history
// version again with its own expiry time, colours, Auto-Type settings, tags element and custom
// data (tests/fixtures/editing/make-merge-fixtures.sh).
TEST(PeerMerge, HistoryVersionsThePeerSavedAgainAreNotCopied) {
    const auto local = open("HistoryLocal.kdbx");
    const auto remote = open("HistoryRemote.kdbx");
    const auto merged = mergedSides(sideOf(local), sideOf(remote));
    const auto again = mergedSides({merged.rootGroup, merged.meta, local.header.innerHeaderBinaryFields}, sideOf(remote));

    const struct {
        std::string_view title;
        std::vector<std::string> history;
    } cases[] = {
        // Every version made here, then rewritten by the peer.
        {"Rewritten", {"alice", "alice2"}},
        // Another expiry time on a version that does not expire: one version.
        {"Expiry", {"bert", "bert2"}},
        // ... and on one that does: two versions.
        {"Expiring", {"cora (expires)", "cora (expires)", "cora2"}},
        // Another user name in the same second: two versions.
        {"Different", {"dave", "dave-elsewhere", "dave2"}},
        // Custom data the peer stamped and reordered.
        {"CustomData", {"erin", "erin2"}},
        // Edited on both sides: the local edit joins the history once.
        {"EditedHere", {"fred", "fred2", "fred3"}},
    };
    for (const auto& c : cases) {
        const KPEntry& entry = entryTitled(*merged.rootGroup->groups.at(0), c.title);
        EXPECT_EQ(entry.notes, "remote") << c.title;
        EXPECT_EQ(historyOf(entry), c.history) << c.title;
        // Where the two copies hold one version, the local one stays as it was.
        for (const auto& version : entryTitled(*local.root->groups.at(0), c.title).history) {
            EXPECT_TRUE(std::ranges::any_of(entry.history, [&](const KPEntry& kept) {
                return kept.username == version.username && kept.lastModificationTime == version.lastModificationTime &&
                       kept.expiryTime == version.expiryTime && kept.unknownXML == version.unknownXML;
            })) << c.title << " " << version.username;
        }
        EXPECT_EQ(historyOf(entryTitled(*again.rootGroup->groups.at(0), c.title)), c.history) << c.title;
    }
    EXPECT_EQ(merged.summary.historyItemsAdded, 8);
    EXPECT_EQ(again.summary.historyItemsAdded, 0);
}

}  // namespace
}  // namespace tessaly
