/*
 * Supplies the shared data for the draft tests: numbered identifiers, a repeatable key, a fixed
 * clock and a small group tree. Tests change a SampleTree first and then call draft(), which
 * builds a draft from the root and metadata as they stand. Edits get their time and identifiers
 * from FixedEnvironment.
 */
#pragma once

#include <string>
#include <vector>

#include "Tessaly/editing/DatabaseDraft.hpp"

namespace tessaly::testing {

// Stores the low 16 bits of n in the last two bytes: 1000 gives 3 and 232, since 3 * 256 + 232 =
// 1000. Numbers 65536 apart would collide.
inline Uuid uuidN(int n) {
    Uuid id;
    id.bytes[15] = static_cast<std::uint8_t>(n);
    id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
    id.bytes[0] = 0x10;
    return id;
}

inline SymmetricKey testKey(std::uint8_t fill = 7) {
    Bytes bytes(32, fill);
    return SymmetricKey(bytes);
}

// The entry's "otp" field opened under the test key.
inline std::optional<std::string> otpText(const KPEntry& entry) {
    auto text = entry.otpText(testKey());
    if (!text) return std::nullopt;
    return std::string(text->view());
}

inline EncryptedValue sealedText(std::string_view text) { return EncryptedValue::seal(text, testKey()); }

// A clock fixed at a given time and identifiers counted from 1000.
struct FixedEnvironment {
    Date now{800000000.0};
    int nextID = 1000;

    // Both callbacks point back to this object, so it must outlive the returned environment;
    // environments made from it share one counter.
    DatabaseDraft::Environment make() {
        return {[this] { return now; }, [this] { return uuidN(nextID++); }};
    }
};

inline KPGroupPtr group(int id, std::string name, std::vector<KPGroupPtr> children = {},
                        std::vector<KPEntry> entries = {}) {
    auto g = KPGroup::make(uuidN(id), std::move(name));
    g->groups = std::move(children);
    g->entries = std::move(entries);
    return g;
}

inline KPEntry entry(int id, std::string title = {}) {
    KPEntry e;
    e.id = uuidN(id);
    e.title = std::move(title);
    return e;
}

// Root(1) > Top(2) > {Work(3) > {Deep(4)}, Home(5)}; entries 10 in Top, 11 in Work, 12 in Deep.
struct SampleTree {
    KPGroupPtr root;
    KPMeta meta;

    SampleTree() {
        auto deep = group(4, "Deep", {}, {entry(12, "deep entry")});
        auto work = group(3, "Work", {deep}, {entry(11, "work entry")});
        auto home = group(5, "Home");
        auto top = group(2, "Top", {work, home}, {entry(10, "top entry")});
        root = group(1, "Root", {top});
    }

    DatabaseDraft draft() const { return DatabaseDraft(*root, meta, testKey()); }
};

}  // namespace tessaly::testing
