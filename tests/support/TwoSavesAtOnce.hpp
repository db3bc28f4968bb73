#pragma once

// Two computers save one database at once: each its own provider on a thread of its own,
// both held by a gate once their scratch file is written, so that each has written before
// either goes on. The one that wrote first is let go first: had the two shared a scratch
// file, it would now hold the other's bytes.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Tessaly/sync/CloudProvider.hpp"
#include "support/SaveGate.hpp"

namespace testsupport {

struct TwoSavesAtOnce {
    // A provider of its own for the save named "A" or "B", which arrives at the gate once
    // its scratch file is written, with that file's name.
    std::function<std::shared_ptr<tessaly::CloudProvider>(const std::string& save)> providerFor;
    // What the server holds at the database's name, and in each of its scratch files by name.
    std::function<std::optional<std::string>()> database;
    std::function<std::map<std::string, std::string>()> scratchFiles;
    std::string account, fileId;

    // Each save either puts its own bytes in place or, when both name the revision they
    // loaded, the later one meets a conflict; no scratch file stays.
    void run(SaveGate& gate, const std::optional<std::string>& loadedRevision) {
        const std::map<std::string, std::string> bytes = {{"A", "saved on computer A"},
                                                          {"B", "saved on computer B, longer"}};
        // Each thread writes only its own slot (at() leaves the maps as they are), read once
        // the gate has seen it end.
        std::map<std::string, std::optional<tessaly::CloudProviderError>> failures = {{"A", {}}, {"B", {}}};
        std::map<std::string, bool> saved = {{"A", false}, {"B", false}};
        std::vector<std::jthread> saves;
        struct Opener {
            SaveGate& gate;
            ~Opener() { gate.open(); }  // before the threads are joined, whatever failed
        };
        Opener opener{gate};
        for (const auto& [name, content] : bytes) {
            saves.emplace_back([&, name = name, content = content, provider = providerFor(name)] {
                try {
                    provider->upload(account, fileId, tessaly::view(content), loadedRevision, {});
                    saved.at(name) = true;
                } catch (const tessaly::CloudProviderError& error) {
                    failures.at(name) = error;
                } catch (const std::exception& error) {
                    failures.at(name) = tessaly::CloudProviderError::unknown(error.what());
                }
                gate.ended(name);
            });
        }

        const auto arrivals = gate.waitForArrivals({"A", "B"});
        ASSERT_EQ(arrivals.size(), 2u) << "a save ended before it wrote its scratch file";
        EXPECT_NE(arrivals[0].detail, arrivals[1].detail) << "both saves wrote one scratch file";
        std::multiset<std::string> held;
        for (const auto& [name, content] : scratchFiles()) held.insert(content);
        EXPECT_EQ(held, (std::multiset<std::string>{bytes.at("A"), bytes.at("B")}));

        const std::string first = arrivals[0].save, second = arrivals[1].save;
        gate.releaseAndWait(first);
        EXPECT_TRUE(saved.at(first)) << first << ": " << (failures.at(first) ? failures.at(first)->what() : "");
        EXPECT_EQ(database(), bytes.at(first)) << first << " reported its bytes saved";
        gate.releaseAndWait(second);
        if (loadedRevision) {
            EXPECT_FALSE(saved.at(second)) << second << " overwrote what " << first << " saved";
            EXPECT_EQ(failures.at(second) ? failures.at(second)->code() : tessaly::CloudProviderErrorCode::unknown,
                      tessaly::CloudProviderErrorCode::conflict)
                << second << ": " << (failures.at(second) ? failures.at(second)->what() : "saved");
            EXPECT_EQ(database(), bytes.at(first));
        } else {
            EXPECT_TRUE(saved.at(second)) << second << ": " << (failures.at(second) ? failures.at(second)->what() : "");
            EXPECT_EQ(database(), bytes.at(second)) << second << " reported its bytes saved";
        }
        EXPECT_EQ(scratchFiles(), (std::map<std::string, std::string>{}));
    }
};

}  // namespace testsupport
