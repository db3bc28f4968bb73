/*
 * Turns entry edits into a new group tree and metadata, returned together as a Change; the draft's
 * own root and metadata are only read. An edit of an existing entry first locates it in the
 * current root, builds a full replacement and swaps it in by path and index. New and updated
 * entries share applyPayload, which seals secrets under the session key and rebuilds the custom
 * fields. The names to protect are worked out after that, and placeCustomFields comes last because
 * it needs both. Updates, icon changes and restores push the previous state onto the history;
 * moves do not.
 */
#include <algorithm>
#include <array>

#include "Tessaly/editing/DatabaseDraft.hpp"
#include "Tessaly/editing/EntryHistory.hpp"
#include "Tessaly/kdbx/CustomIconsXML.hpp"
#include "Tessaly/model/PasskeyCredential.hpp"
#include "Tessaly/platform/Base64.hpp"

namespace tessaly {

using DraftError = DatabaseDraft::DraftError;

namespace {

constexpr std::string_view privateKeyField = PasskeyCredential::privateKeyField;

// Names whose protection an update keeps while the entry has it, whatever the payload lists.
constexpr std::array<std::string_view, 8> stickyProtectedNames{
    "Title", "UserName", "URL", "Notes", "otp", "OTP", "Otp", PasskeyCredential::privateKeyField};

// Names that the one-time code or the passkey own, matched by exact case. A payload may list them
// among its custom fields, but they are stored through totpConfig, otpURL or passkeyPrivateKey
// instead.
bool isReservedField(std::string_view name, const EntryDraftPayload& payload) {
    if (name.starts_with("TimeOtp-") || name == "TOTP Settings" || name == "TOTP Seed" || name == privateKeyField) {
        return true;
    }
    const auto& totp = payload.totpConfig;
    // The field a KeeOTP source came from is reserved only while that source is set: with a source
    // from "OTP" the custom field "OTP" is skipped, without one it is stored like any other.
    return totp && totp->keeOTPSource && name == totp->keeOTPSource->fieldName;
}

// Skipping the reserved names also keeps the passkey's private key out of this plain string map;
// passkeyKey seals it from the same payload.
StringFieldMap storedCustomFields(const EntryDraftPayload& payload) {
    StringFieldMap fields;
    for (const auto& [name, value] : payload.customFields) {
        if (!isReservedField(name, payload)) fields.emplace(name, std::string(value));
    }
    return fields;
}

// A payload that doesn't list the private key leaves the existing sealed one in place, so an
// update can replace a passkey key but not remove it by omission. A new entry has none to fall
// back on and gets nothing.
std::optional<EncryptedValue> passkeyKey(const EntryDraftPayload& payload, const std::optional<EncryptedValue>& existing,
                                         const SymmetricKey& key) {
    auto pem = payload.customFields.find(privateKeyField);
    if (pem != payload.customFields.end()) return EncryptedValue::seal(std::string_view(pem->second), key);
    return existing;
}

std::optional<TOTPConfig> totpConfig(const EntryDraftPayload& payload, const SymmetricKey& key) {
    const auto& totp = payload.totpConfig;
    // An empty secret counts as no one-time code at all. On an update this is also what makes
    // updatedEntry drop the leftover code fields.
    if (!totp || totp->secret.empty()) return std::nullopt;
    TOTPConfig config;
    config.secret = EncryptedValue::seal(std::string_view(totp->secret), key);
    if (totp->decodedSecret) config.decodedSecret = EncryptedValue::seal(ByteView(*totp->decodedSecret), key);
    if (totp->keeOTPSource) config.keeOTPSource = SealedKeeOTPSource::sealing(*totp->keeOTPSource, key);
    config.period = totp->period;
    config.digits = totp->digits;
    config.algorithm = totp->algorithm;
    return config;
}

// Absent text stays absent, while a present but empty string is still sealed as a value.
std::optional<EncryptedValue> sealedText(const std::optional<std::string>& text, const SymmetricKey& key) {
    if (!text) return std::nullopt;
    return EncryptedValue::seal(std::string_view(*text), key);
}

// A KeeOTP source takes precedence over a link. Its raw query goes into otpURL only when it came
// from the field "otp"; a source from "OTP", for example, leaves otpURL empty.
HeapOptional<EncryptedValue> newEntryOTPURL(const EntryDraftPayload& payload, const SymmetricKey& key) {
    const auto& totp = payload.totpConfig;
    if (!totp) return std::nullopt;
    if (totp->keeOTPSource) {
        const auto& source = *totp->keeOTPSource;
        if (source.fieldName == "otp") return EncryptedValue::seal(source.rawQuery.view(), key);
        return std::nullopt;
    }
    return sealedText(totp->otpauthURI, key);
}

// A stored secret that can't be opened counts as different, so the caller drops the old link
// instead of failing the whole edit.
bool sameSecret(const EncryptedValue& sealed, const SecureString& plain, const SymmetricKey& key) {
    try {
        return sealed.reveal(key) == plain;
    } catch (const Error&) {
        return false;
    }
}

// Picks the link by precedence: a KeeOTP source, then a link in the payload, then the stored link
// if it still fits. A payload without a one-time code ends with no link.
HeapOptional<EncryptedValue> updatedOTPURL(const EntryDraftPayload& payload, const KPEntry& entry,
                                           const SymmetricKey& key) {
    const auto& totp = payload.totpConfig;
    if (totp && totp->keeOTPSource) {
        const auto& source = *totp->keeOTPSource;
        if (source.fieldName == "otp") return EncryptedValue::seal(source.rawQuery.view(), key);
        // The source lives in another field, so whatever link the entry already had is left alone.
        return entry.otpURL;
    }
    if (totp && totp->otpauthURI) return sealedText(totp->otpauthURI, key);
    const auto& current = entry.totpConfig;
    // Payloads from fromEntry carry no link, so this comparison is what preserves the stored one.
    // It must still describe the same code: stored 30 and 6 against a payload of 30 and 8 fails on
    // the digits, and the link is dropped. The secret is compared last, so it is opened only when
    // the cheaper checks pass.
    if (entry.otpURL && totp && current && totp->period == current->period && totp->digits == current->digits &&
        totp->algorithm == current->algorithm && sameSecret(current->secret, totp->secret, key)) {
        return entry.otpURL;
    }
    return std::nullopt;
}

StringKeySet protectedNames(const EntryDraftPayload& payload, const StringFieldMap& stored,
                            const std::optional<EncryptedValue>& passkey) {
    StringKeySet names;
    for (const auto& name : payload.protectedCustomFieldKeys) {
        // Listed names without a stored field are ignored. The private key is never among the
        // stored fields, so it needs its own test against the sealed passkey value.
        if (stored.contains(name) || (passkey && name == privateKeyField)) names.insert(name);
    }
    // A plain link ends up in otpURL rather than in the custom fields, so the loop above would not
    // find "otp" there.
    if (payload.totpConfig && payload.totpConfig->otpauthURI && !payload.totpConfig->keeOTPSource) names.insert("otp");
    return names;
}

// A removed one-time code takes with it every field a later read would set it up from
// again: the kept "TimeOtp-"/"TOTP" fields and a KeeOTP-style "OTP" query.
void droppingOneTimeCodeFields(KPEntry& entry, const SymmetricKey& key) {
    // applyPayload doesn't touch these, so on an update they still hold what was copied from the
    // current entry.
    entry.retainedOTPFields.reset();
    for (std::string_view name : {"OTP", "Otp"}) {
        const auto field = entry.customFields.find(std::string(name));
        // Only a value in the "key=" form is removed. A field named "OTP" holding other text is
        // the user's own and stays.
        if (field != entry.customFields.end() && std::string_view(field->second).starts_with("key="))
            entry.customFields.erase(field);
        if (!entry.sealedCustomFields) continue;
        const auto sealed = entry.sealedCustomFields->find(name);
        if (sealed != entry.sealedCustomFields->end() && sealed->second.reveal(key).view().starts_with("key="))
            entry.sealedCustomFields->erase(sealed);
    }
}

OpaqueXMLNodes::Node customIconNode(const Uuid& icon, const KPEntry& entry) {
    // Attachments inserted before position 2 each push the icon one place further. With insertion
    // indices 0 and 5 only the first counts, so the node goes to 3. Base64 text has no characters
    // that XML would need escaped.
    const auto before = std::ranges::count_if(entry.attachments, [](const KPAttachment& a) { return a.insertionIndex < 2; });
    return {{}, 2 + before, "<CustomIconUUID>" + base64Encode(icon.bytes) + "</CustomIconUUID>"};
}

}  // namespace

// The version being replaced goes first and the older ones follow in their order, so index 0 of
// the list handed to pruning is the newest. restoreKeepsCurrentContents builds the same list and
// relies on that order.
std::vector<KPEntry> DatabaseDraft::pushingHistory(const KPEntry& version, const std::vector<KPEntry>& history,
                                                   const KPMeta& meta) const {
    std::vector<KPEntry> list;
    list.reserve(history.size() + 1);
    list.push_back(EntryHistory::version(version));
    for (const auto& old : history) list.push_back(EntryHistory::version(old));
    return EntryHistory::pruned(list, meta, sessionKey());
}

namespace {

// The fields a payload sets alike on a new and an updated entry.
void applyPayload(KPEntry& entry, const EntryDraftPayload& payload, const SymmetricKey& key) {
    entry.title = payload.title;
    entry.username = payload.username;
    entry.password = EncryptedValue::seal(std::string_view(payload.password), key);
    entry.url = payload.url;
    entry.notes = payload.notes;
    entry.tags = payload.tags;
    entry.customFields = storedCustomFields(payload);
    // The payload lists the full set of fields. Without the reset, sealed fields copied from the
    // current entry would survive after the payload dropped them.
    entry.sealedCustomFields.reset();
    // Passes the entry's own key as the fallback: empty on a new entry, the current one on an
    // update.
    entry.passkeyPrivateKey = passkeyKey(payload, entry.passkeyPrivateKey, key);
    entry.totpConfig = totpConfig(payload, key);
}

}  // namespace

// Builds from a blank entry, with one time for all three stamps. Without auto-type settings in the
// payload the entry keeps the defaults of KPEntry.
KPEntry DatabaseDraft::makeEntry(const EntryDraftPayload& payload, Date now, const Environment& env) const {
    KPEntry entry;
    entry.id = env.newID();
    applyPayload(entry, payload, sessionKey());
    entry.hasTagsElement = !payload.tags.empty();
    entry.otpURL = newEntryOTPURL(payload, sessionKey());
    entry.creationTime = now;
    entry.lastModificationTime = now;
    entry.locationChanged = now;
    if (payload.autoType) entry.autoType = payload.autoType->toAutoType();
    entry.protectedStringKeys = protectedNames(payload, entry.customFields, entry.passkeyPrivateKey);
    entry.placeCustomFields(sessionKey());
    return entry;
}

// Starts from a copy, so what a payload can't express, such as the identifier, creation time, icon
// and attachments, carries over. The history is built from the untouched current entry, not from
// the copy being changed.
KPEntry DatabaseDraft::updatedEntry(const EntryDraftPayload& payload, const KPEntry& current, Date now) const {
    KPEntry entry = current;
    entry.history = pushingHistory(current, current.history, currentMeta_);
    applyPayload(entry, payload, sessionKey());
    // An entry that already had the tags element keeps it even when its last tag is removed.
    entry.hasTagsElement = current.hasTagsElement || !payload.tags.empty();
    entry.otpURL = updatedOTPURL(payload, current, sessionKey());
    if (current.totpConfig && !entry.totpConfig) droppingOneTimeCodeFields(entry, sessionKey());
    entry.lastModificationTime = now;
    if (payload.autoType) {
        entry.autoType = payload.autoType->toAutoType();
        // The new settings take the place of auto-type XML that was carried along unparsed;
        // leaving it would give the entry two such elements.
        entry.unknownXML.removeTopLevelElements("AutoType");
    }
    entry.protectedStringKeys = protectedNames(payload, entry.customFields, entry.passkeyPrivateKey);
    for (const auto& name : current.protectedStringKeys) {
        const bool sticky = std::ranges::find(stickyProtectedNames, name) != stickyProtectedNames.end();
        // Protection is kept for names still in the payload even if it no longer lists them as
        // protected. A protected "PIN" sent back as a plain field stays protected, and loses that
        // only when the field itself is dropped.
        if (sticky || payload.customFields.contains(name)) entry.protectedStringKeys.insert(name);
    }
    entry.placeCustomFields(sessionKey());
    return entry;
}

// The location must have been taken from currentRoot_, since its path and index are applied to
// that tree.
DatabaseDraft::Change DatabaseDraft::replacingLocatedEntry(const EntryLocation& location, KPEntry entry,
                                                           KPMeta meta) const {
    return {rewriteGroup(currentRoot_, location.path, replacingEntry(location.index, std::move(entry))),
            std::move(meta)};
}

namespace {

DatabaseDraft::EntryLocation requireEntry(const Uuid& entryID, const KPGroupConstPtr& root) {
    auto location = DatabaseDraft::locateEntry(entryID, root);
    if (!location) throw DraftError::entryNotFound(entryID);
    return std::move(*location);
}

}  // namespace

// The parent is checked before the entry is built, so a failed edit uses up no new identifier.
DatabaseDraft::Change DatabaseDraft::createEntry(const EntryEdit::CreateEntry& edit, const Environment& env) const {
    requireInsideTopLevelGroup(edit.parentGroupID, *currentRoot_);
    auto path = pathToGroup(edit.parentGroupID, currentRoot_);
    if (!path) throw DraftError::groupNotFound(edit.parentGroupID);
    auto entry = makeEntry(edit.draft, env.now(), env);
    return {rewriteGroup(currentRoot_, *path, appendingEntry(std::move(entry))), currentMeta_};
}

DatabaseDraft::Change DatabaseDraft::updateEntry(const EntryEdit::UpdateEntry& edit, const Environment& env) const {
    auto location = requireEntry(edit.entryID, currentRoot_);
    auto entry = updatedEntry(edit.draft, location.entry, env.now());
    return replacingLocatedEntry(location, std::move(entry), currentMeta_);
}

DatabaseDraft::Change DatabaseDraft::deleteEntry(const EntryEdit::DeleteEntry& edit, const Environment& env) const {
    auto location = requireEntry(edit.entryID, currentRoot_);
    auto root = rewriteGroup(currentRoot_, location.path, removingEntry(location.index));
    // The bin receives a root from which the entry is already gone, so it can't end up in two
    // places. Without the bin, a deletion record is added to the metadata instead.
    if (edit.sendToRecycleBin) return sendingToRecycleBin(root, std::move(location.entry), nullptr, env);
    KPMeta meta = currentMeta_;
    meta.deletedObjects.push_back({edit.entryID, env.now()});
    return {std::move(root), std::move(meta)};
}

// Removes first, then appends to the resulting root. The destination path stays valid because it
// consists of group identifiers and taking out an entry changes none. Moving into the same group
// puts the entry last. Only locationChanged is stamped.
DatabaseDraft::Change DatabaseDraft::moveEntry(const EntryEdit::MoveEntry& edit, const Environment& env) const {
    auto location = requireEntry(edit.entryID, currentRoot_);
    requireInsideTopLevelGroup(edit.destinationGroupID, *currentRoot_);
    auto destination = pathToGroup(edit.destinationGroupID, currentRoot_);
    if (!destination) throw DraftError::groupNotFound(edit.destinationGroupID);
    auto root = rewriteGroup(currentRoot_, location.path, removingEntry(location.index));
    location.entry.locationChanged = env.now();
    return {rewriteGroup(root, *destination, appendingEntry(std::move(location.entry))), currentMeta_};
}

KPEntry DatabaseDraft::applyingEntryIcon(const EntryIconSelection& selection, const KPEntry& current, Date now) const {
    KPEntry entry = current;
    entry.history = pushingHistory(current, current.history, currentMeta_);
    entry.lastModificationTime = now;
    // Clears the old node for either kind of icon, so the custom branch below can't add a second
    // one.
    entry.unknownXML.removeTopLevelElements("CustomIconUUID");
    if (const auto* standard = std::get_if<EntryIconSelection::Standard>(&selection.value)) {
        entry.iconID = standard->iconID;
        entry.customIconUUID.reset();
    } else {
        const auto& custom = std::get<EntryIconSelection::Custom>(selection.value);
        entry.customIconUUID = custom.uuid;
        // A custom icon is held twice, as a field and as an XML node, and both must name the same
        // identifier. iconID keeps its earlier value.
        entry.unknownXML.append(customIconNode(custom.uuid, entry));
    }
    return entry;
}

DatabaseDraft::Change DatabaseDraft::setEntryIcon(const EntryEdit::SetEntryIcon& edit, const Environment& env) const {
    auto location = requireEntry(edit.entryID, currentRoot_);
    auto entry = applyingEntryIcon(edit.icon, location.entry, env.now());
    return replacingLocatedEntry(location, std::move(entry), currentMeta_);
}

DatabaseDraft::Change DatabaseDraft::addEntryCustomIcon(const EntryEdit::AddEntryCustomIcon& edit,
                                                        const Environment& env) const {
    auto location = requireEntry(edit.entryID, currentRoot_);
    KPMeta meta = currentMeta_;
    // The map is ordered by identifier bytes, which is the order of their text form.
    auto same = std::ranges::find_if(meta.customIcons, [&](const auto& icon) { return icon.second == edit.imageData; });
    Uuid icon = edit.iconUUID;
    // An image already stored is reused: if its bytes sit under A and the edit proposes B, the
    // entry points to A and B goes unused. Otherwise the icon has to go into both the map and the
    // XML nodes, and failing to place the node throws before the map copy is touched.
    if (same != meta.customIcons.end()) {
        icon = same->first;
    } else {
        auto nodes = CustomIconsXML::insertingIcon(edit.iconUUID, edit.imageData, meta.unknownXML);
        if (!nodes) throw DraftError::customIconNotStorable();
        meta.customIcons[edit.iconUUID] = edit.imageData;
        meta.unknownXML = std::move(*nodes);
    }
    auto entry = applyingEntryIcon(EntryIconSelection::custom(icon), location.entry, env.now());
    return replacingLocatedEntry(location, std::move(entry), std::move(meta));
}

DatabaseDraft::Change DatabaseDraft::restoreEntryVersion(const EntryEdit::RestoreEntryVersion& edit,
                                                         const Environment& env) const {
    auto location = requireEntry(edit.entryID, currentRoot_);
    const auto& current = location.entry;
    // With three versions, 0 to 2 are accepted; 3 and -1 throw.
    if (edit.historyIndex < 0 || static_cast<std::uint64_t>(edit.historyIndex) >= current.history.size()) {
        throw DraftError::historyVersionNotFound(edit.entryID, edit.historyIndex);
    }
    const KPEntry& version = current.history[static_cast<std::size_t>(edit.historyIndex)];
    const Date now = env.now();

    // Contents come from the old version, while identity, creation time, location time, custom
    // icon and unparsed XML stay those of the current entry.
    KPEntry restored = version;
    restored.id = current.id;
    restored.customIconUUID = current.customIconUUID;
    restored.creationTime = current.creationTime;
    restored.locationChanged = current.locationChanged;
    restored.lastModificationTime = now;
    restored.unknownXML = current.unknownXML;
    // If the version has auto-type settings they replace the unparsed ones; if not, the current
    // settings stay along with their XML.
    if (version.autoType) {
        restored.unknownXML.removeTopLevelElements("AutoType");
    } else {
        restored.autoType = current.autoType;
    }
    // The state being replaced becomes a history version, so a restore can itself be undone unless
    // pruning drops it.
    restored.history = pushingHistory(current, current.history, currentMeta_);
    return replacingLocatedEntry(location, std::move(restored), currentMeta_);
}

// Tells in advance whether pruning would keep the current contents if a restore pushed them onto
// the history. They sit at index 0, as in pushingHistory. An unknown entry gives false.
bool DatabaseDraft::restoreKeepsCurrentContents(const Uuid& entryID) const {
    auto location = locateEntry(entryID, currentRoot_);
    if (!location) return false;
    std::vector<KPEntry> list{EntryHistory::version(location->entry)};
    for (const auto& version : location->entry.history) list.push_back(EntryHistory::version(version));
    return EntryHistory::keptIndices(list, currentMeta_, sessionKey()).contains(0);
}

}  // namespace tessaly
