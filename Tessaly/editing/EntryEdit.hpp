/*
 * Defines the values that describe a change to the tree before it is made. An EntryEdit holds one
 * case out of a variant, and each case carries identifiers plus the new contents, with no pointers
 * into the tree. Payloads hold clear text and are sealed only when the edit is applied. Optional
 * members matter: for several of them "absent" and "empty" or "inherit" lead to different results.
 * Equality covers the whole value, so two edits can be compared directly.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/model/KPGroup.hpp"
#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/model/TOTPAlgorithm.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/Uuid.hpp"

namespace tessaly {

// Custom field values of a payload may be passkey keys: held in zeroing storage.
using SecretFieldMap = std::map<std::string, SecureString, unicode::CanonicalLess>;

// Moves plain fields into the payload's form; nothing has to be opened, so no key is needed.
SecretFieldMap secretFields(const StringFieldMap& fields);
// Every custom field of the entry, the sealed ones opened.
SecretFieldMap secretFields(const KPEntry& entry, const SymmetricKey& key);

// Where this is wrapped in an optional, absent is a fourth state: no value is set, which differs
// from an explicit inherit.
enum class InheritableBoolPayload { inherit, enabled, disabled };

// Gives the enumerator's own name in lower case, and "inherit" for a value outside the
// enumeration.
std::string_view textForm(InheritableBoolPayload value);
KPInheritableBool toInheritableBool(InheritableBoolPayload value);
InheritableBoolPayload toInheritableBoolPayload(KPInheritableBool value);

// Clear form of an entry's auto-type settings. An update that carries one replaces the entry's
// settings as a whole, so associations left out here are gone afterwards.
struct EntryAutoTypePayload {
    struct Association {
        std::string window;
        std::string keystrokeSequence;

        bool operator==(const Association& other) const;
    };

    bool enabled = true;
    std::int64_t dataTransferObfuscation = 0;
    std::optional<std::string> defaultSequence;
    // Order is kept on conversion and counts for equality.
    std::vector<Association> associations;

    KPAutoType toAutoType() const;
    bool operator==(const EntryAutoTypePayload& other) const;
};

// An entry's whole editable contents, secrets in the clear until the edit seals them.
struct EntryDraftPayload {
    // One-time-code settings in the clear. An empty secret makes the edit treat them as no code at
    // all, whatever the other members say.
    struct TOTPConfiguration {
        SecureString secret;
        // Kept next to the text form and sealed separately; absent bytes are stored as absent and
        // are not derived from the secret.
        std::optional<SecureBytes> decodedSecret;
        // While set, it decides what is stored in otpURL and otpauthURI is ignored. Its field name
        // also becomes reserved among the custom fields.
        std::optional<KeeOTPSource> keeOTPSource;
        // Thirty seconds, six digits and SHA-1 are the usual defaults for time-based codes.
        std::int64_t period = 30;
        std::int64_t digits = 6;
        TOTPAlgorithm algorithm = TOTPAlgorithm::sha1;
        // Given, it replaces the stored link and marks "otp" as protected. Absent on an update,
        // the stored link survives only if the secret and the other settings are unchanged.
        std::optional<std::string> otpauthURI;

        // Opened from an entry's settings; the link is kept only without a KeeOTP source.
        static TOTPConfiguration opened(const TOTPConfig& config, const std::optional<SecureString>& otpURL,
                                        const SymmetricKey& key);

        bool operator==(const TOTPConfiguration& other) const;
    };

    std::string title;
    std::string username;
    SecureString password;
    std::string url;
    std::string notes;
    // The complete set, not a list of changes: an update removes stored fields that are missing
    // here. The passkey's private key is the exception and stays.
    SecretFieldMap customFields;
    // Can add protection but not take it away from a field the payload still carries. Names
    // without a matching field are ignored.
    StringKeySet protectedCustomFieldKeys;
    std::vector<std::string> tags;
    // Absent on an update means removal: the code, its link and the fields it could be set up from
    // again all go.
    std::optional<TOTPConfiguration> totpConfig;
    // Absent means unchanged on an update and default settings on a new entry.
    std::optional<EntryAutoTypePayload> autoType;
    // Never read: an edit stamps its own time.
    std::optional<Date> lastModificationTime;

    // An existing entry's contents, to stay as they are except for what a producer adds.
    // Throws the error of opening a sealed value.
    static EntryDraftPayload fromEntry(const KPEntry& entry, const SymmetricKey& key);

    bool operator==(const EntryDraftPayload& other) const;
};

// A group's editable contents, applied as a whole. The name is trimmed when the edit is applied
// and must not be empty then.
struct GroupDraftPayload {
    std::string name;
    std::vector<std::string> tags;
    std::string notes;
    // A number other than the group's current one also removes its custom icon; the same number
    // leaves that icon alone.
    std::int64_t iconID = 0;
    std::optional<InheritableBoolPayload> searchingEnabled;

    bool operator==(const GroupDraftPayload& other) const;
};

// Both settings are written on each edit, so an absent member clears the group's typed value.
struct GroupAutoTypePayload {
    std::optional<std::string> defaultSequence;
    std::optional<InheritableBoolPayload> enabled;

    bool operator==(const GroupAutoTypePayload& other) const;
};

// Either a standard icon by number or a custom one by identifier. A default-constructed selection
// is standard icon 0, as the first alternative of the variant.
struct EntryIconSelection {
    struct Standard {
        std::int64_t iconID = 0;
        bool operator==(const Standard&) const = default;
    };
    struct Custom {
        Uuid uuid;
        bool operator==(const Custom&) const = default;
    };
    // Applying a selection treats whatever isn't Standard as Custom, so a third alternative here
    // would make std::get throw there.
    std::variant<Standard, Custom> value;

    static EntryIconSelection standard(std::int64_t iconID) { return {Standard{iconID}}; }
    static EntryIconSelection custom(const Uuid& uuid) { return {Custom{uuid}}; }
    bool operator==(const EntryIconSelection&) const = default;
};

// One change to the tree, naming existing objects by identifier only.
struct EntryEdit {
    struct CreateEntry {
        Uuid parentGroupID;
        EntryDraftPayload draft;
        // The default works member by member and so uses the draft's own operator with its text
        // rules.
        bool operator==(const CreateEntry&) const = default;
    };
    struct CreateGroup {
        Uuid parentGroupID;
        std::string name;
        // Declared by hand because the plain string name would otherwise be compared without those
        // text rules.
        bool operator==(const CreateGroup& other) const;
    };
    struct UpdateEntry {
        Uuid entryID;
        EntryDraftPayload draft;
        bool operator==(const UpdateEntry&) const = default;
    };
    struct DeleteEntry {
        Uuid entryID;
        // Left false, the entry is taken out of the tree and a deletion record is added.
        bool sendToRecycleBin = false;
        bool operator==(const DeleteEntry&) const = default;
    };
    struct DeleteGroup {
        Uuid groupID;
        bool sendToRecycleBin = false;
        bool operator==(const DeleteGroup&) const = default;
    };
    struct SetGroupSearchingEnabled {
        Uuid groupID;
        InheritableBoolPayload value = InheritableBoolPayload::inherit;
        bool operator==(const SetGroupSearchingEnabled&) const = default;
    };
    struct SetGroupIcon {
        Uuid groupID;
        std::int64_t iconID = 0;
        bool operator==(const SetGroupIcon&) const = default;
    };
    struct SetEntryIcon {
        Uuid entryID;
        EntryIconSelection icon;
        bool operator==(const SetEntryIcon&) const = default;
    };
    struct AddEntryCustomIcon {
        Uuid entryID;
        // Proposed identifier, used only if no stored icon has the same image bytes; otherwise the
        // entry gets the existing icon's identifier.
        Uuid iconUUID;
        Bytes imageData;
        bool operator==(const AddEntryCustomIcon&) const = default;
    };
    struct UpdateGroup {
        Uuid groupID;
        GroupDraftPayload draft;
        bool operator==(const UpdateGroup&) const = default;
    };
    struct RestoreEntryVersion {
        Uuid entryID;
        // Position in the entry's history list, starting at 0. It is signed, so a negative value
        // can arrive and is rejected when the edit is applied.
        std::int64_t historyIndex = 0;
        bool operator==(const RestoreEntryVersion&) const = default;
    };
    struct MoveEntry {
        Uuid entryID;
        Uuid destinationGroupID;
        bool operator==(const MoveEntry&) const = default;
    };
    struct MoveGroup {
        Uuid groupID;
        // Must not lie inside the group being moved, or the edit fails.
        Uuid destinationGroupID;
        bool operator==(const MoveGroup&) const = default;
    };
    struct SetGroupAutoType {
        Uuid groupID;
        GroupAutoTypePayload settings;
        bool operator==(const SetGroupAutoType&) const = default;
    };

    using Case = std::variant<CreateEntry, CreateGroup, UpdateEntry, DeleteEntry, DeleteGroup,
                              SetGroupSearchingEnabled, SetGroupIcon, SetEntryIcon, AddEntryCustomIcon,
                              UpdateGroup, RestoreEntryVersion, MoveEntry, MoveGroup, SetGroupAutoType>;
    // A new kind of edit needs its struct listed in Case as well. A default-constructed edit holds
    // CreateEntry, the first alternative.
    Case value;

    // The factories take large arguments by value and move them in, so a caller passing a
    // temporary avoids a second copy of the draft.
    static EntryEdit createEntry(const Uuid& parentGroupID, EntryDraftPayload draft) {
        return {CreateEntry{parentGroupID, std::move(draft)}};
    }
    static EntryEdit createGroup(const Uuid& parentGroupID, std::string name) {
        return {CreateGroup{parentGroupID, std::move(name)}};
    }
    static EntryEdit updateEntry(const Uuid& entryID, EntryDraftPayload draft) {
        return {UpdateEntry{entryID, std::move(draft)}};
    }
    static EntryEdit deleteEntry(const Uuid& entryID, bool sendToRecycleBin) {
        return {DeleteEntry{entryID, sendToRecycleBin}};
    }
    static EntryEdit deleteGroup(const Uuid& groupID, bool sendToRecycleBin) {
        return {DeleteGroup{groupID, sendToRecycleBin}};
    }
    static EntryEdit setGroupSearchingEnabled(const Uuid& groupID, InheritableBoolPayload value) {
        return {SetGroupSearchingEnabled{groupID, value}};
    }
    static EntryEdit setGroupIcon(const Uuid& groupID, std::int64_t iconID) { return {SetGroupIcon{groupID, iconID}}; }
    static EntryEdit setEntryIcon(const Uuid& entryID, EntryIconSelection icon) {
        return {SetEntryIcon{entryID, std::move(icon)}};
    }
    // The image is moved as well, so a caller that still needs the bytes should pass a copy.
    static EntryEdit addEntryCustomIcon(const Uuid& entryID, const Uuid& iconUUID, Bytes imageData) {
        return {AddEntryCustomIcon{entryID, iconUUID, std::move(imageData)}};
    }
    static EntryEdit updateGroup(const Uuid& groupID, GroupDraftPayload draft) {
        return {UpdateGroup{groupID, std::move(draft)}};
    }
    static EntryEdit restoreEntryVersion(const Uuid& entryID, std::int64_t historyIndex) {
        return {RestoreEntryVersion{entryID, historyIndex}};
    }
    static EntryEdit moveEntry(const Uuid& entryID, const Uuid& destinationGroupID) {
        return {MoveEntry{entryID, destinationGroupID}};
    }
    static EntryEdit moveGroup(const Uuid& groupID, const Uuid& destinationGroupID) {
        return {MoveGroup{groupID, destinationGroupID}};
    }
    static EntryEdit setGroupAutoType(const Uuid& groupID, GroupAutoTypePayload settings) {
        return {SetGroupAutoType{groupID, std::move(settings)}};
    }

    // Equal only if both hold the same kind of edit and its members match; deleting and moving the
    // same entry are different edits.
    bool operator==(const EntryEdit&) const = default;
};

}  // namespace tessaly
