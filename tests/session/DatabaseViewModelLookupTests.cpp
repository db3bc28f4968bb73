#include <gtest/gtest.h>

#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly::testing {
namespace {

class DatabaseViewModelLookupTest : public ::testing::Test {
protected:
    SessionHarness harness;
    std::shared_ptr<DatabaseViewModel> session = harness.make();

    // Root(1) holding only Vault(4), which holds Mail(2: Work, Home, subgroup Old Mail 5) and the bin (3).
    void SetUp() override {
        auto vault = KPGroup::make(sessionUuid(4), "Vault");
        auto tree = sessionTree();
        auto mail = tree->groups[0];
        mail->groups.push_back(KPGroup::make(sessionUuid(5), "Old Mail"));
        vault->groups = tree->groups;
        vault->entries = tree->entries;
        tree->entries.clear();
        tree->groups = {vault};
        SessionHarness::installByHand(*session, tree);
    }

    template <class Row>
    static std::vector<std::string> names(const std::vector<Row>& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) {
            if constexpr (requires { row.groupPath; }) {
                out.push_back(row.title + "@" + row.groupPath);
            } else {
                out.push_back(row.name + ":" + std::to_string(row.depth) + (row.isCurrentParent ? "*" : ""));
            }
        }
        return out;
    }
};

TEST_F(DatabaseViewModelLookupTest, MoveAndMergeDestinationsSkipTheBin) {
    EXPECT_EQ(names(session->entryMoveDestinations(sessionUuid(20))),
              (std::vector<std::string>{"Vault:0", "Mail:1*", "Old Mail:2"}));
    EXPECT_EQ(names(session->groupMoveDestinations(sessionUuid(2))), (std::vector<std::string>{"Vault:0*"}));
    EXPECT_TRUE(session->entryMoveDestinations(sessionUuid(77)).empty());
    EXPECT_EQ(names(session->mergeTargetOptions(sessionUuid(20))),
              (std::vector<std::string>{"Bank@Vault", "Home@Vault \u203A Mail"}));
}

TEST_F(DatabaseViewModelLookupTest, HistoryNewestFirstUndatedLast) {
    auto tree = sessionTree();
    auto& entry = tree->entries[0];
    auto version = [](std::optional<double> time) {
        KPEntry v;
        if (time) v.lastModificationTime = Date{*time};
        return v;
    };
    entry.history = {version(100), version(std::nullopt), version(300), version(100)};
    SessionHarness::installByHand(*session, tree);
    std::vector<int> order;
    for (const auto& row : session->historyVersions(sessionUuid(10))) order.push_back(row.index);
    EXPECT_EQ(order, (std::vector<int>{2, 0, 3, 1}));
}

}  // namespace
}  // namespace tessaly::testing
