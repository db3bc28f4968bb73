/*
 * Builds a synthetic group tree and wraps it in an unlocked session, and supplies the timing,
 * median and memory helpers to measure work on it. A caller makes a key, passes it to makeTree to
 * seal the passwords, then hands the tree and the same key to unlockedSession, so that the session
 * can open them. Group and entry IDs are random on each run, while titles, user names, addresses
 * and tags depend only on the entry's index. The helpers keep no state between calls.
 */
#pragma once

// The generated database the sheet benchmarks share: folders of 100 entries under one top
// group, every entry carrying two of the tags, user names repeating every 500.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Tessaly/session/DatabaseViewModel.hpp"

namespace benchtree {

inline double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The vector is taken by value, so sorting leaves the caller's order alone. No values give 0, and
// {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Resident memory now, from /proc (the peak from getrusage cannot go down between steps).
inline long residentKB() {
    // Stays 0 when the status file cannot be opened or has no VmRSS line.
    long kb = 0;
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
        std::fclose(status);
    }
    return kb;
}

// tagCount must be above zero because it is a divisor. An entryCount of 250 gives folders of 100,
// 100 and 50; zero gives an empty top group.
inline tessaly::KPGroupPtr makeTree(int entryCount, int tagCount, const tessaly::SymmetricKey& key) {
    using namespace tessaly;
    auto root = KPGroup::make(Uuid::random(), "Root");
    auto top = KPGroup::make(Uuid::random(), "Vault");
    root->groups.push_back(top);
    for (int i = 0; i < entryCount; i += 100) {
        auto folder = KPGroup::make(Uuid::random(), "Folder " + std::to_string(i / 100));
        for (int j = i; j < std::min(entryCount, i + 100); ++j) {
            KPEntry e;
            e.id = Uuid::random();
            e.title = "Account " + std::to_string(j) + " at service";
            e.username = "user" + std::to_string(j % 500) + "@example.com";
            e.password = EncryptedValue::seal(std::string_view("correct horse battery"), key);
            e.url = "https://login.service" + std::to_string(j) + ".example.com/signin";
            // With 40 tags, entry 5 gets "tag 5" and "tag 38". An even tagCount keeps the two
            // different, since their indexes before the modulo differ by 6j + 3, which is odd.
            e.tags = {"tag " + std::to_string(j % tagCount), "tag " + std::to_string((j * 7 + 3) % tagCount)};
            folder->entries.push_back(std::move(e));
        }
        top->groups.push_back(folder);
    }
    return root;
}

// An unlocked session over the tree, on the caller's queues.
inline std::shared_ptr<tessaly::DatabaseViewModel> unlockedSession(
    tessaly::SessionRuntime runtime, tessaly::KPGroupPtr tree, std::shared_ptr<const tessaly::SymmetricKey> sessionKey,
    tessaly::KPMeta meta = {}, tessaly::DatabaseReference reference = {}) {
    using namespace tessaly;
    auto session = DatabaseViewModel::make(std::move(reference), runtime);
    session->setRootGroup(std::move(tree));
    session->setCompositeKey(std::make_shared<const SymmetricKey>(SymmetricKey::random()));
    session->setSessionKey(std::move(sessionKey));
    session->setUnlockedMeta(std::move(meta));
    session->setOpenedFormatVersion(KDBXParser::FileVersion::kdbx4(1));
    session->setState(DatabaseViewModel::State::unlocked());
    // The indexes are rebuilt last, once the tree, the keys and the unlocked state are in place.
    session->rebuildIndexes();
    return session;
}

}  // namespace benchtree
