#pragma once

#include <string>
#include <vector>

#include "Tessaly/kdbx/ByteReader.hpp"
#include "Tessaly/kdbx/KDBXHeader.hpp"
#include "sync/SaverTestSupport.hpp"

namespace tessaly::testing {

inline Bytes databaseWith(const std::vector<std::string>& titles, const SymmetricKey& key) {
    const auto& cipher = KDBXIdentifiers::aes256;
    KDBXWriter::NewDatabase settings{Bytes(cipher.begin(), cipher.end()), quickArgon2(), 3, {}};
    return KDBXWriter::write(*treeWith(titles), KPMeta{}, key.bytes(), SymmetricKey::random(), settings,
                             KDFExecutionPolicy::application());
}

inline DatabaseDraft draftWith(const std::vector<std::string>& titles) {
    return DatabaseDraft(*treeWith(titles), KPMeta{}, SymmetricKey::random());
}

// The titles of the first group's entries, opening the file in full.
inline std::vector<std::string> titlesIn(ByteView file, const SymmetricKey& key) {
    const auto parsed =
        KDBXParser::parseKDBX4(file, key.bytes(), SymmetricKey::random(), KDFExecutionPolicy::application());
    std::vector<std::string> out;
    for (const auto& e : parsed.root->groups.at(0)->entries) out.push_back(e.title);
    return out;
}

// The file with its Argon2 memory parameter raised and its header hash made to match, so
// that only the key (which nobody derives at that size in a test) could reveal the change.
inline Bytes withArgon2Memory(Bytes file, std::uint64_t memory) {
    KDBXParser::ByteReader reader(file);
    KDBXParser::readSignatureAndVersion(reader);
    KDBXParser::readOuterHeader(reader);
    const std::size_t headerEnd = reader.offset();
    const std::uint8_t field[] = {0x05, 0x01, 0x00, 0x00, 0x00, 'M', 0x08, 0x00, 0x00, 0x00};
    const auto at = std::search(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(headerEnd),
                                std::begin(field), std::end(field));
    EXPECT_NE(at, file.begin() + static_cast<std::ptrdiff_t>(headerEnd));
    for (int i = 0; i < 8; ++i) at[10 + i] = static_cast<std::uint8_t>(memory >> (8 * i));
    const auto hash = crypto::sha256<Bytes>(ByteView(file.data(), headerEnd));
    std::copy(hash.begin(), hash.end(), file.begin() + static_cast<std::ptrdiff_t>(headerEnd));
    return file;
}

}  // namespace tessaly::testing
