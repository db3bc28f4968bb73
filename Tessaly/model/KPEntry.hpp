#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tessaly/model/CanonicalKeySet.hpp"
#include "Tessaly/model/EncryptedValue.hpp"
#include "Tessaly/model/HeapOptional.hpp"
#include "Tessaly/model/OpaqueXMLNodes.hpp"
#include "Tessaly/model/TOTPAlgorithm.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/OptionalDate.hpp"
#include "Tessaly/platform/SecureString.hpp"
#include "Tessaly/platform/Uuid.hpp"

namespace tessaly {

// Field names are Unicode texts: canonically equivalent names are one field, and
// iteration runs in the order of the names' scalars.
using StringFieldMap = std::map<std::string, std::string, unicode::CanonicalLess>;
// The same with each value sealed under the session key.
using SealedFieldMap = std::map<std::string, EncryptedValue, unicode::CanonicalLess>;
using StringKeySet = CanonicalKeySet;

// The custom field that holds a KeeOTP-style one-time-code setting, in the clear: the form
// an editor and an edit's payload work with.
struct KeeOTPSource {
    std::string fieldName;
    // "name=value" parameters joined by "&"; it carries the secret.
    SecureString rawQuery;

    // The same field with the query rewritten to carry the new settings; everything
    // else in the query stays as it was. `newSecret` is Base32 text, or none to keep the key.
    KeeOTPSource updatingQuery(const std::optional<std::string_view>& newSecret, std::int64_t period,
                               std::int64_t digits, TOTPAlgorithm algorithm) const;

    // Keyed form: {"fieldName": ..., "rawQuery": ...}.
    nlohmann::json toJSON() const;
    static std::optional<KeeOTPSource> fromJSON(const nlohmann::json& json);

    bool operator==(const KeeOTPSource&) const = default;
};

// The same field as an entry holds it for the whole session: the query sealed under the
// session key, like the other one-time-code secrets.
struct SealedKeeOTPSource {
    std::string fieldName;
    EncryptedValue rawQuery;

    static SealedKeeOTPSource sealing(const KeeOTPSource& source, const SymmetricKey& key);
    KeeOTPSource opened(const SymmetricKey& key) const;

    // Compares the sealed form, as EncryptedValue does.
    bool operator==(const SealedKeeOTPSource&) const = default;
};

struct TOTPConfig {
    // The secret as stored (usually Base32), sealed.
    EncryptedValue secret;
    // Key bytes decoded by the reader; used instead of decoding `secret` when present.
    std::optional<EncryptedValue> decodedSecret;
    std::optional<SealedKeeOTPSource> keeOTPSource;
    std::int64_t period = 30;
    std::int64_t digits = 6;
    TOTPAlgorithm algorithm = TOTPAlgorithm::sha1;

    bool operator==(const TOTPConfig&) const = default;
};

struct KPAutoType {
    struct Association {
        std::string window;
        std::optional<std::string> keystrokeSequence;

        bool operator==(const Association&) const = default;
    };

    bool enabled = true;
    // Thirty-two bits, beside `enabled` in eight bytes: every entry holds these settings.
    // The reader keeps a value outside that range as written, outside the model.
    std::int32_t dataTransferObfuscation = 0;
    std::optional<std::string> defaultSequence;
    std::vector<Association> associations;

    bool operator==(const KPAutoType&) const = default;
};

struct KPAttachment {
    std::string name;
    // Index into BinaryPool::rawFields.
    std::int64_t ref = 0;
    // How many of the entry's known child elements other than "Binary" came before it.
    std::int64_t insertionIndex = 0;

    bool operator==(const KPAttachment&) const = default;
};

// The database's attachment contents: each field is one flag byte (bit 0: protect in
// memory) followed by the content, in inner-header order. Attachments are plaintext:
// their buffers are zeroed when released.
struct BinaryPool {
    std::vector<SecureBytes> rawFields;

    bool operator==(const BinaryPool&) const = default;
};

struct KPEntry;

// An entry's fields; KPEntry adds the wiping of their plaintext when it is released.
struct KPEntryFields {
    // Members are ordered to leave little padding, and the rarely set ones are boxed:
    // a database holds the hundred thousand of these, counting history versions. The
    // byte-aligned members fill the tail of `password`.
    Uuid id;
    std::string title;
    std::string username;
    [[no_unique_address]] EncryptedValue password;
    std::optional<Uuid> customIconUUID;
    bool hasTagsElement = false;
    bool expires = false;
    std::string url;
    std::string notes;
    std::int64_t iconID = 0;
    std::vector<std::string> tags;
    // String fields other than the standard five and "otp" that the file stores in the clear.
    StringFieldMap customFields;
    // Those the file stores protected (their names are in `protectedStringKeys`), sealed;
    // a name is in one map or the other. Passkey identifiers stay in `customFields`.
    HeapOptional<SealedFieldMap> sealedCustomFields;
    HeapOptional<EncryptedValue> passkeyPrivateKey;
    HeapOptional<TOTPConfig> totpConfig;
    // The "otp" string field, sealed: it carries the one-time-code secret.
    HeapOptional<EncryptedValue> otpURL;
    OptionalDate creationTime;
    OptionalDate lastModificationTime;
    OptionalDate expiryTime;
    OptionalDate locationChanged;
    std::optional<KPAutoType> autoType;
    std::vector<KPEntry> history;
    OpaqueXMLNodes unknownXML;
    // Names of string fields, standard or custom, that the file stores protected.
    StringKeySet protectedStringKeys;
    std::vector<KPAttachment> attachments;
    // One-time-code fields ("TimeOtp-...", "TOTP Seed", "TOTP Settings") that the
    // one-time-code configuration does not stand for: a secret in another encoding, or a
    // second setup beside the one in use. They are written back as they were read, so a
    // save never drops them. Sealed, as they may hold a secret. None when there are none.
    HeapOptional<SealedFieldMap> retainedOTPFields;
};

// One entry; a value. Entries are equal exactly when their identifiers are equal.
// The texts it holds (notes, user names, custom fields, Auto-Type settings) are
// plaintext: their buffers are zeroed when the entry is released or assigned over, so
// that a tree let go at lock or after a merge leaves none of it on the heap.
struct KPEntry : KPEntryFields {
    KPEntry() = default;
    KPEntry(const KPEntry&) = default;
    KPEntry(KPEntry&&) noexcept = default;
    KPEntry& operator=(const KPEntry& other);
    KPEntry& operator=(KPEntry&& other) noexcept;
    ~KPEntry();

    bool operator==(const KPEntry& other) const noexcept { return id == other.id; }

    // Expired when it expires and its expiry time is at or before `now`.
    bool isExpired(Date now) const noexcept;
    // Non-empty values of the "KP2A_URL_" fields, ordered by field name.
    std::vector<std::string> additionalURLs() const;
    // Whether the views list this custom field among the entry's ordinary fields.
    bool isDisplayableCustomField(std::string_view name) const;

    // Whether a custom field of that name is held, plain or sealed.
    bool hasCustomField(std::string_view name) const;
    // A custom field's value, opened when sealed; none when the entry has no such field.
    std::optional<SecureString> customFieldValue(std::string_view name, const SymmetricKey& key) const;
    // Every custom field, plain and sealed, in name order; a sealed value is open only while
    // `visit(name, value)` runs. `key` is the session key or an opener made with it.
    template <class Key, class Visit>
    void forEachCustomField(Key& key, Visit&& visit) const;
    // Moves each custom field to where its protection says: sealed when its name is in
    // `protectedStringKeys` (passkey identifiers aside), plain otherwise. A plain buffer that
    // held a now-sealed value is zeroed.
    void placeCustomFields(const SymmetricKey& key);
    // Whether a custom field is kept sealed when the file stores it protected.
    static bool sealsProtectedField(std::string_view name);
    // The "otp" field's text, opened; none without one.
    std::optional<SecureString> otpText(const SymmetricKey& key) const;
};

template <class Key, class Visit>
void KPEntry::forEachCustomField(Key& key, Visit&& visit) const {
    if (!sealedCustomFields || sealedCustomFields->empty()) {
        for (const auto& [name, value] : customFields) visit(name, std::string_view(value));
        return;
    }
    const unicode::CanonicalLess less;
    auto plain = customFields.begin();
    auto sealed = sealedCustomFields->begin();
    while (plain != customFields.end() || sealed != sealedCustomFields->end()) {
        if (sealed == sealedCustomFields->end() || (plain != customFields.end() && less(plain->first, sealed->first))) {
            visit(plain->first, std::string_view(plain->second));
            ++plain;
        } else {
            const SecureString value = sealed->second.reveal(key);
            visit(sealed->first, value.view());
            ++sealed;
        }
    }
}

// The symbol name for a standard icon number 0...68; none otherwise.
std::optional<std::string_view> standardIconSymbols(std::int64_t iconID);
// Every standard icon number, ascending.
std::vector<std::int64_t> standardIconIDs();

}  // namespace tessaly

template <>
struct std::hash<tessaly::KPEntry> {
    std::size_t operator()(const tessaly::KPEntry& entry) const noexcept {
        return std::hash<tessaly::Uuid>{}(entry.id);
    }
};
template <>
struct std::hash<tessaly::KeeOTPSource> {
    std::size_t operator()(const tessaly::KeeOTPSource& source) const noexcept;
};
template <>
struct std::hash<tessaly::SealedKeeOTPSource> {
    std::size_t operator()(const tessaly::SealedKeeOTPSource& source) const noexcept;
};
template <>
struct std::hash<tessaly::TOTPConfig> {
    std::size_t operator()(const tessaly::TOTPConfig& config) const noexcept;
};
template <>
struct std::hash<tessaly::KPAutoType::Association> {
    std::size_t operator()(const tessaly::KPAutoType::Association& association) const noexcept;
};
template <>
struct std::hash<tessaly::KPAutoType> {
    std::size_t operator()(const tessaly::KPAutoType& autoType) const noexcept;
};
template <>
struct std::hash<tessaly::KPAttachment> {
    std::size_t operator()(const tessaly::KPAttachment& attachment) const noexcept;
};
