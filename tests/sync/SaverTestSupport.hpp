#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Tessaly/editing/DatabaseDraft.hpp"
#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/kdbx/KDBXCiphers.hpp"
#include "Tessaly/kdbx/KDBXDatabaseReader.hpp"
#include "Tessaly/kdbx/KDBXWriter.hpp"
#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "storage/StorageTestSupport.hpp"

namespace tessaly::testing {

// Argon2id at its smallest, so that a test derives keys in milliseconds.
inline KDBXParser::VariantMap quickArgon2() {
    const auto& id = KDBXIdentifiers::argon2id;
    return {{"$UUID", Bytes(id.begin(), id.end())},
            {"I", std::uint64_t{1}},
            {"M", std::uint64_t{8192}},
            {"P", std::uint32_t{1}},
            {"V", std::uint32_t{0x13}},
            {"S", Bytes(32, 0x3C)}};
}

inline SymmetricKey keyOf(std::string_view password) { return KDBXCrypto::compositeKey(password, std::nullopt); }

// A tree with one top group holding an entry per title, in order.
inline KPGroupPtr treeWith(const std::vector<std::string>& titles) {
    auto root = KPGroup::make(Uuid::random(), "Root");
    auto top = KPGroup::make(Uuid::random(), "Top");
    for (const auto& title : titles) {
        KPEntry entry;
        entry.id = Uuid::random();
        entry.title = title;
        top->entries.push_back(entry);
    }
    root->groups.push_back(top);
    return root;
}

// A tree whose only entry is titled `title`, below a top group.
inline KPGroupPtr treeTitled(const std::string& title) { return treeWith({title}); }

inline Bytes databaseTitled(const std::string& title, const SymmetricKey& key,
                            const KDBXIdentifiers::UUIDBytes& cipher = KDBXIdentifiers::aes256) {
    KDBXWriter::NewDatabase settings{Bytes(cipher.begin(), cipher.end()), quickArgon2(), 3, {}};
    return KDBXWriter::write(*treeTitled(title), KPMeta{}, key.bytes(), SymmetricKey::random(), settings,
                             KDFExecutionPolicy::application());
}

inline DatabaseDraft draftTitled(const std::string& title) {
    return DatabaseDraft(*treeTitled(title), KPMeta{}, SymmetricKey::random());
}

// The title of the first entry of the first group, opening the file in full.
inline std::string titleIn(ByteView file, const SymmetricKey& key) {
    const auto parsed = KDBXParser::parseKDBX4(file, key.bytes(), SymmetricKey::random(), KDFExecutionPolicy::application());
    return parsed.root->groups.at(0)->entries.at(0).title;
}

inline Bytes sha512Of(ByteView bytes) { return crypto::sha512<Bytes>(bytes); }

inline bool haveKeepassxcCli() { return std::system("command -v keepassxc-cli >/dev/null 2>&1") == 0; }

// Whether keepassxc-cli lists the database's entries with the password.
inline bool keepassxcOpens(const std::filesystem::path& file, const std::string& password,
                           const std::string& keyFile = {}) {
    std::string command = "printf '%s\\n' '" + password + "' | keepassxc-cli ls -q -R ";
    if (!keyFile.empty()) command += "-k '" + keyFile + "' ";
    if (password.empty()) command = "keepassxc-cli ls -q -R --no-password -k '" + keyFile + "' ";
    command += "'" + file.string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

}  // namespace tessaly::testing
