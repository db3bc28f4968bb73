#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/model/KPGroup.hpp"
#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/platform/Bytes.hpp"

namespace tessaly {

// Replaces KeePass field references ("{REF:U@I:<id>}") in a text by the values they
// point to, over a snapshot of one database's entries.
class FieldReferenceResolver {
public:
    // Chains and cycles end after this many passes.
    static constexpr int maxPasses = 10;
    // A text that references itself can double with every pass; replacements stop once
    // the text would grow past this size, leaving the remaining references as written.
    static constexpr std::size_t maxResolvedSize = 1 << 20;

    FieldReferenceResolver(std::vector<KPEntry> entries, std::optional<SymmetricKey> sessionKey);
    FieldReferenceResolver(std::vector<KPEntryConstPtr> entries, std::optional<SymmetricKey> sessionKey);
    // Over every entry of a tree, in pre-order; the tree's entries are shared, not copied.
    static FieldReferenceResolver forTree(const KPGroup& root, std::optional<SymmetricKey> sessionKey);
    // Whether `text` holds the start of a reference, in any case.
    static bool holdsReference(std::string_view text);

    // The text with its references replaced; unresolvable references stay as written.
    // The result may hold revealed passwords, so it lives in zeroing storage.
    SecureString resolve(std::string_view text) const;

    const std::vector<KPEntryConstPtr>& entries() const noexcept { return entries_; }

private:
    struct Pass {
        SecureString output;
        bool replaced = false;
        bool capped = false;
    };

    // The entry a reference points to and the field it wants.
    struct Target {
        const KPEntry* entry;
        char32_t wanted;
    };
    // Targets found during one resolve call: a text may repeat one reference many times.
    using Memo = std::map<SecureString, std::optional<Target>, std::less<>>;

    Pass runPass(std::string_view text, Memo& memo) const;
    std::optional<Target> target(std::string_view body) const;
    std::optional<SecureString> valueOf(const Target& target) const;
    const KPEntry* findEntry(char32_t searched, std::string_view searchText) const;
    bool fieldContains(const KPEntry& entry, char32_t field, std::string_view foldedNeedle) const;

    std::vector<KPEntryConstPtr> entries_;
    std::unordered_map<Uuid, std::size_t> entriesByID_;
    std::optional<SymmetricKey> sessionKey_;
};

}  // namespace tessaly
