/*
 * Describes a database file from its plain header alone, without deriving a key or decrypting
 * anything. read() detects the version first, because 3.1 and 4 files need different header
 * readers, and fills one summary from either. The text methods then format that summary for
 * display and never go back to the file.
 */
#include "Tessaly/kdbx/KDBXFileSummary.hpp"

#include <limits>

#include "Tessaly/kdbx/KDBXPayload.hpp"

namespace tessaly {

namespace {

using Kind = KDBXFileSummary::KeyDerivation::Kind;

// An entry stored under another type counts as missing, so a caller gets the fallback in both
// cases and never an exception.
template <class T>
T entryOr(const KDBXParser::VariantMap& map, const char* key, T fallback) {
    auto it = map.find(key);
    if (it == map.end()) return fallback;
    const T* value = std::get_if<T>(&it->second);
    return value ? *value : fallback;
}

KDBXFileSummary::KeyDerivation keyDerivationOf(const KDBXParser::VariantMap& map) {
    KDBXFileSummary::KeyDerivation kd;
    auto it = map.find("$UUID");
    const Bytes* uuid = it == map.end() ? nullptr : std::get_if<Bytes>(&it->second);
    // Without a UUID held as bytes the kind stays unknown and the numbers stay zero.
    if (!uuid) return kd;
    if (KDBXIdentifiers::matches(*uuid, KDBXIdentifiers::aesKDF)) {
        kd.kind = Kind::aesKDF;
        kd.rounds = entryOr<std::uint64_t>(map, "R", 0);
        return kd;
    }
    if (KDBXIdentifiers::matches(*uuid, KDBXIdentifiers::argon2d)) {
        kd.kind = Kind::argon2d;
    } else if (KDBXIdentifiers::matches(*uuid, KDBXIdentifiers::argon2id)) {
        kd.kind = Kind::argon2id;
    } else {
        return kd;
    }
    // An absent entry shows as 3 iterations, 67108864 bytes (64 MB) or 1 thread.
    kd.iterations = entryOr<std::uint64_t>(map, "I", 3);
    kd.memoryBytes = entryOr<std::uint64_t>(map, "M", 67108864);
    kd.parallelism = entryOr<std::uint32_t>(map, "P", 1);
    return kd;
}

// Decimal with thousands separators, as the English locale writes it.
std::string grouped(std::uint64_t value) {
    std::string digits = std::to_string(value);
    // Commas go in from the right, so the positions still to come are not shifted: 1234567 becomes
    // 1234,567 and then 1,234,567. Stopping at zero keeps "100" from gaining a leading comma.
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), ",");
    return digits;
}

}  // namespace

KDBXFileSummary KDBXFileSummary::read(ByteView file) {
    KDBXFileSummary summary;
    summary.formatVersion = KDBXParser::detectVersion(file);
    if (summary.formatVersion.kind() == KDBXParser::FileVersion::Kind::kdbx3_1) {
        const auto legacy = KDBXParser::readLegacyHeader(file);
        summary.cipher = outerCipherFromID(legacy.cipherID);
        summary.isCompressed = legacy.compressionFlags == 1;
        // The 3.1 branch sets this kind outright, with the rounds taken from a header field
        // instead of a parameter map.
        summary.keyDerivation.kind = Kind::aesKDF;
        summary.keyDerivation.rounds = legacy.transformRounds;
        return summary;
    }
    // detectVersion used a reader of its own, so this one starts at the first byte and has to pass
    // the signature and version before the fields.
    KDBXParser::ByteReader reader(file);
    KDBXParser::readSignatureAndVersion(reader);
    const auto header = KDBXParser::readOuterHeader(reader);
    summary.cipher = outerCipherFromID(header.cipherID);
    summary.isCompressed = header.compressionFlags == 1;
    summary.keyDerivation = keyDerivationOf(header.kdfParameters);
    return summary;
}

std::string KDBXFileSummary::formatVersionText() const {
    if (formatVersion.kind() == KDBXParser::FileVersion::Kind::kdbx3_1) return "KDBX 3.1";
    return "KDBX 4." + std::to_string(formatVersion.minor());
}

std::optional<std::string> KDBXFileSummary::keyDerivationText() const {
    switch (keyDerivation.kind) {
        case Kind::aesKDF: return grouped(keyDerivation.rounds) + " rounds";
        case Kind::argon2d:
        case Kind::argon2id: {
            // Limits only the displayed memory; the summary keeps the number from the header.
            const auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            const std::uint64_t memory = keyDerivation.memoryBytes > cap ? cap : keyDerivation.memoryBytes;
            return memoryByteCountText(memory) + " \u00B7 " + grouped(keyDerivation.iterations) +
                   " iterations \u00B7 " + grouped(keyDerivation.parallelism) + " threads";
        }
        case Kind::unknown: break;
    }
    return std::nullopt;
}

}  // namespace tessaly
