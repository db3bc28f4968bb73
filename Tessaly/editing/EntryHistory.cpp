/*
 * Limits an entry's history to the number and size of versions the metadata allows. keptIndices
 * ranks the versions with newerFirst, cuts the ranking at the item limit, then adds up
 * estimatedSize until the size limit is passed; pruned copies out the versions it names. The
 * functions hold no state and leave their arguments unchanged, so a caller that must know which
 * versions stay can call keptIndices itself and work on the positions.
 */
#include "Tessaly/editing/EntryHistory.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include "Tessaly/platform/Error.hpp"

namespace tessaly::EntryHistory {
namespace {

// Falls back to the sealed length when the key does not open the value, so one unreadable value
// does not stop the sizing. A missing value counts 0.
std::uint64_t openedLength(const EncryptedValue& value, const SymmetricKey& key) {
    if (!value.hasValue()) return 0;
    try {
        return value.reveal(key).size();
    } catch (const Error&) {
        return value.sealedData().size();
    }
}

std::uint64_t decimalLength(std::int64_t value) { return std::to_string(value).size(); }

std::uint64_t algorithmNameLength(TOTPAlgorithm algorithm) { return algorithm == TOTPAlgorithm::sha1 ? 4 : 6; }

}  // namespace

KPEntry version(const KPEntry& entry) {
    KPEntry copy = entry;
    copy.history.clear();
    return copy;
}

// Two different positions never tie, so the unstable sort in keptIndices still gives one fixed
// ranking for the same input.
bool newerFirst(const std::vector<KPEntry>& versions, std::size_t i, std::size_t j) {
    const auto& a = versions[i].lastModificationTime;
    const auto& b = versions[j].lastModificationTime;
    if (a && b) return *a > *b || (*a == *b && i < j);
    if (a) return true;
    if (b) return false;
    return i < j;
}

std::set<std::size_t> keptIndices(const std::vector<KPEntry>& versions, const KPMeta& meta, const SymmetricKey& key) {
    const std::size_t count = versions.size();
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::sort(order, [&](std::size_t i, std::size_t j) { return newerFirst(versions, i, j); });

    const std::int64_t itemLimit = meta.historyMaxItems.value_or(defaultMaxItems);
    std::size_t candidates = count;
    // A negative limit leaves every version a candidate and 0 leaves none. With 12 versions and a
    // limit of 10, ranks 0 to 9 go on to the size check.
    if (itemLimit >= 0 && static_cast<std::uint64_t>(itemLimit) < count) candidates = static_cast<std::size_t>(itemLimit);

    const std::int64_t sizeLimit = meta.historyMaxSize.value_or(defaultMaxSize);
    std::set<std::size_t> kept;
    std::uint64_t total = 0;
    for (std::size_t rank = 0; rank < candidates; ++rank) {
        const std::size_t position = order[rank];
        // A negative size limit skips the sizing, and with it the opening of sealed values.
        if (sizeLimit >= 0) {
            total += estimatedSize(versions[position], key);
            // With sizes 300, 400, 500 and 260 from newest to oldest and a limit of 1000, the
            // totals run 300, 700, 1200: the third version ends the loop, and the fourth goes too
            // although it would still fit.
            if (total > static_cast<std::uint64_t>(sizeLimit)) break;
        }
        kept.insert(position);
    }
    return kept;
}

std::vector<KPEntry> pruned(const std::vector<KPEntry>& versions, const KPMeta& meta, const SymmetricKey& key) {
    const auto kept = keptIndices(versions, meta, key);
    std::vector<KPEntry> result;
    result.reserve(kept.size());
    // The set iterates by rising position, not by rank, which is what keeps the given order.
    for (std::size_t position : kept) result.push_back(versions[position]);
    return result;
}

std::uint64_t estimatedSize(const KPEntry& version, const SymmetricKey& key) {
    std::uint64_t size = 256;
    size += version.title.size() + version.username.size() + version.url.size() + version.notes.size();
    if (!version.tags.empty()) {
        for (const auto& tag : version.tags) size += tag.size();
        size += version.tags.size() - 1;  // the commas between them
    }
    if (version.otpURL) size += openedLength(*version.otpURL, key);
    size += openedLength(version.password, key);
    for (const auto& [name, value] : version.customFields) size += name.size() + value.size();
    if (version.sealedCustomFields) {
        for (const auto& [name, value] : *version.sealedCustomFields) size += name.size() + openedLength(value, key);
    }
    // Counted by its sealed size without being opened, unlike the password.
    if (version.passkeyPrivateKey) size += version.passkeyPrivateKey->sealedData().size();
    if (const auto& totp = version.totpConfig) {
        size += openedLength(totp->secret, key) + decimalLength(totp->period) + decimalLength(totp->digits) +
                algorithmNameLength(totp->algorithm);
    }
    for (const auto& node : version.unknownXML) {
        size += node.xml.size();
        for (std::string_view component : node.path) size += component.size();
        if (!node.path.empty()) size += node.path.size() - 1;  // the separators between components
    }
    for (const auto& name : version.protectedStringKeys) size += name.size();
    return size;
}

}  // namespace tessaly::EntryHistory
