// Entry elements: fields, attachments, Auto-Type settings, history and the finished entry.

#include "Tessaly/kdbx/KDBXXMLParser.hpp"
#include "Tessaly/kdbx/XMLReaderTags.hpp"

#include <utility>

namespace tessaly {

namespace {

// build seals the value under this name into passkeyPrivateKey, and keepsCustomField then refuses
// the name, so the key does not stay among the custom fields.
constexpr std::string_view passkeyPrivateKeyField = "KPEX_PASSKEY_PRIVATE_KEY_PEM";

}  // namespace

// Files the finished key and value into the innermost open entry, so entryStack_ must not be
// empty. A repeated key overwrites the earlier value, and a value whose key is empty is dropped.
void KDBXXMLParser::endString() {
    EntryBuilder& entry = entryStack_.back();
    // Protection is recorded by name, apart from the value, and build hands these names to the
    // finished entry.
    if (currentStringWasProtected_ && !currentKey_.empty()) entry.protectedStringKeys.push_back(currentKey_);
    if (currentKey_ == "Title")
        entry.title = currentValue_;
    else if (currentKey_ == "UserName")
        entry.username = currentValue_;
    else if (currentKey_ == "Password")
        // Sealed at once: the clear text never gets a buffer of its own. A sealing failure
        // propagates: an empty password here would be written by the next save.
        entry.password = sealer_.seal(std::string_view(currentValue_));
    else if (currentKey_ == "URL")
        entry.url = currentValue_;
    else if (currentKey_ == "Notes")
        entry.notes = currentValue_;
    else if (currentKey_ == "otp")
        entry.otpURL = std::string(currentValue_);
    else if (!currentKey_.empty())
        entry.customFields.insert_or_assign(currentKey_, std::string(currentValue_));
}

// currentBinaryRefWasParsable_ stays true only if the attachment was stored. The child count saved
// with it fixes where the attachment stood among the entry's children at that moment.
void KDBXXMLParser::endBinary() {
    EntryBuilder* entry = innermostEntry();
    if (entry && currentBinaryRefWasParsable_ && currentBinaryRef_) {
        entry->attachments.push_back({currentKey_, *currentBinaryRef_, entry->attachmentAnchorChildCount});
    } else {
        currentBinaryRefWasParsable_ = false;
    }
}

// The first block that builds wins; a later one in the same entry leaves autoType as it is and the
// flag false. The working builder is dropped either way, so no state leaks into the next block.
void KDBXXMLParser::endAutoType() {
    currentAutoTypeWasParsable_ = false;
    EntryBuilder* entry = innermostEntry();
    if (entry && !entry->autoType && autoTypeBuilder_) {
        if (auto settings = AutoTypeBuilder::build(*autoTypeBuilder_)) {
            entry->autoType = std::move(settings);
            currentAutoTypeWasParsable_ = true;
        }
    }
    autoTypeBuilder_.reset();
}

// Takes the entry off the stack before choosing where it goes, so that entryStack_.back() then
// means the enclosing entry. Inside a history that entry receives the finished one; otherwise it
// goes to the innermost group, or to rootEntries_ when no group is open.
void KDBXXMLParser::endEntry() {
    EntryBuilder builder = std::move(entryStack_.back());
    entryStack_.pop_back();
    KPEntry entry = EntryBuilder::build(std::move(builder), sessionKey_, sealer_);
    if (historyDepth_ > 0 && !entryStack_.empty())
        entryStack_.back().history.push_back(std::move(entry));
    else if (auto* group = innermostGroup())
        group->entries.push_back(std::move(entry));
    else
        rootEntries_.push_back(std::move(entry));
    // With a history entry the outer entry is still on the stack, so the shared key and value
    // buffers are emptied only after the outermost entry closes.
    if (entryStack_.empty()) {
        currentKey_.clear();
        currentValue_.clear();
    }
}

// Tells build which string fields stay as ordinary custom fields. The refused ones live elsewhere
// in the entry: an "Otp" field that was parsed as the one-time-code source, for example, is held
// sealed in keeOTPSource.
bool KDBXXMLParser::EntryBuilder::keepsCustomField(std::string_view name,
                                                   const std::optional<std::string>& keeOTPFieldName) {
    if (isOTPFamilyField(name) || name == passkeyPrivateKeyField) return false;
    return !(keeOTPFieldName && name == *keeOTPFieldName);
}

// Matches by prefix, so it covers more than the four names in isWrittenTimeOtpField.
// "TimeOtp-Secret-Hex" is in the family but not among the written four, so build retains it
// sealed.
bool KDBXXMLParser::EntryBuilder::isOTPFamilyField(std::string_view name) {
    return name.starts_with("TimeOtp-") || name == "TOTP Settings" || name == "TOTP Seed";
}

bool KDBXXMLParser::EntryBuilder::isWrittenTimeOtpField(std::string_view name) {
    return name == "TimeOtp-Secret-Base32" || name == "TimeOtp-Period" || name == "TimeOtp-Length" ||
           name == "TimeOtp-Algorithm";
}

// Whether a save that writes the configuration as "TimeOtp-" strings carries this field's
// content again: the four strings it writes, and the seed fields when the configuration
// was read from them (no "TimeOtp-" secret came before them).
bool KDBXXMLParser::EntryBuilder::standsForConfiguration(std::string_view name, const StringFieldMap& fields) {
    if (isWrittenTimeOtpField(name)) return true;
    if (name != "TOTP Seed" && name != "TOTP Settings") return false;
    // An empty secret counts as absent, the same test makeTOTPConfig uses before it turns to the
    // seed. build calls this while erasing from the same map, so the seed fields must be visited
    // before the secret is erased; in byte order "TOTP Seed" does come before
    // "TimeOtp-Secret-Base32".
    const auto secret = fields.find("TimeOtp-Secret-Base32");
    return secret == fields.end() || secret->second.empty();
}

// Empty text gives a default EncryptedValue and needs no key work. The inner sealer is created at
// the first non-empty value and reused for the later ones.
EncryptedValue KDBXXMLParser::ValueSealer::seal(std::string_view text) {
    if (text.empty()) return {};
    if (!sealer_) sealer_.emplace(key_.bytes());
    return EncryptedValue(sealer_->seal(view(text)), true);
}

// Turns the collected parts into the finished entry and consumes the builder. The plain fields are
// moved first; the secrets follow in a fixed order, because later steps wipe or erase text that
// earlier ones read.
KPEntry KDBXXMLParser::EntryBuilder::build(EntryBuilder&& builder, const SymmetricKey& sessionKey,
                                           ValueSealer& sealer) {
    KPEntry entry;
    // An entry that came without an identifier gets a random one, so it differs from one parse to
    // the next.
    entry.id = builder.uuid ? *builder.uuid : Uuid::random();
    entry.title = std::move(builder.title);
    entry.username = std::move(builder.username);
    entry.url = std::move(builder.url);
    entry.notes = std::move(builder.notes);
    entry.iconID = builder.iconID;
    entry.customIconUUID = builder.customIconUUID;
    entry.tags = std::move(builder.tags);
    entry.hasTagsElement = builder.hasTagsElement;
    entry.creationTime = builder.creationTime;
    entry.lastModificationTime = builder.lastModificationTime;
    entry.expires = builder.expires;
    entry.expiryTime = builder.expiryTime;
    entry.locationChanged = builder.locationChanged;
    entry.autoType = std::move(builder.autoType);
    entry.history = std::move(builder.history);
    builder.unknownXML.shrinkToFit();
    entry.unknownXML = std::move(builder.unknownXML);
    entry.protectedStringKeys = StringKeySet::fromNames(std::move(builder.protectedStringKeys));
    entry.attachments = std::move(builder.attachments);

    entry.password = std::move(builder.password);
    // Has to run before the steps below: it reads otpURL and the custom fields in the clear, and
    // those are wiped or erased from here on.
    entry.totpConfig = makeTOTPConfig(builder, sessionKey);
    if (builder.otpURL) {
        entry.otpURL = sealer.seal(std::string_view(*builder.otpURL));
        wipeBuffer(*builder.otpURL);
    }
    if (auto pem = builder.customFields.find(passkeyPrivateKeyField); pem != builder.customFields.end()) {
        entry.passkeyPrivateKey = sealer.seal(std::string_view(pem->second));
        // Only the text is wiped here; the map node itself goes in the loop below, since
        // keepsCustomField returns false for this name.
        wipe(pem->second);
    }

    std::optional<std::string> keeOTPField;
    if (entry.totpConfig && entry.totpConfig->keeOTPSource) {
        auto& source = *entry.totpConfig->keeOTPSource;
        // makeTOTPConfig left rawQuery empty and recorded just the field name. The name leads back
        // to the text to seal, and also makes the loop below take that field out of the custom
        // fields.
        keeOTPField = source.fieldName;
        // The "otp" field holds the same text: one sealed box serves both.
        if (source.fieldName == "otp" && entry.otpURL) {
            source.rawQuery = *entry.otpURL;
        } else if (auto field = builder.customFields.find(source.fieldName); field != builder.customFields.end()) {
            source.rawQuery = sealer.seal(std::string_view(field->second));
        }
    }
    // True when the configuration came from the "TimeOtp-" or seed fields and no "otp" text
    // exists. If an "otp" value is present, even one that gave no configuration, those fields are
    // retained instead of dropped.
    const bool writerRegeneratesTimeOtp = entry.totpConfig && !keeOTPField && !entry.otpURL;
    for (auto it = builder.customFields.begin(); it != builder.customFields.end();) {
        if (keepsCustomField(it->first, keeOTPField)) {
            ++it;
            continue;
        }
        // With a "TimeOtp-Secret-Base32" of "ABC" and a "TOTP Seed" of "XYZ", the first is dropped
        // because the configuration carries it, while the seed is retained because it was not the
        // source.
        if (isOTPFamilyField(it->first) &&
            !(writerRegeneratesTimeOtp && standsForConfiguration(it->first, builder.customFields))) {
            if (!entry.retainedOTPFields) entry.retainedOTPFields.emplace();
            entry.retainedOTPFields->emplace(it->first, sealer.seal(std::string_view(it->second)));
        }
        // Wiping must come before erase, which frees the string. erase returns the next position,
        // so this path does not advance the iterator itself.
        wipeBuffer(it->second);
        it = builder.customFields.erase(it);
    }
    entry.customFields = std::move(builder.customFields);
    // Protected values are sealed here: only the parser's buffers, zeroed, held them in the clear.
    entry.placeCustomFields(sessionKey);
    return entry;
}

// Accepts one finished element at a time and is strict about shape and order. Once isModelable
// turns false it stays so, later calls return at once, and build yields nothing. An Association is
// handled after its children, whose texts wait in openAssociation.
void KDBXXMLParser::AutoTypeBuilder::consume(std::string_view name, std::optional<std::string_view> parent,
                                             std::optional<std::string_view> grandparent, std::string_view text,
                                             bool hasAttributes, bool hasChildElements) {
    if (!isModelable) return;
    if (hasAttributes || (hasChildElements && name != "Association") || !parent) {
        isModelable = false;
        return;
    }
    if (*parent == "AutoType") {
        if (name == "Enabled") {
            // Each stage test demands the exact predecessor, which rules out repeats as well as
            // wrong order: a second Enabled finds the stage already moved on.
            if (stage != Stage::start) {
                isModelable = false;
                return;
            }
            if (text == "True")
                enabled = true;
            else if (text == "False")
                enabled = false;
            else
                isModelable = false;
            stage = Stage::enabled;
        } else if (name == "DataTransferObfuscation") {
            if (stage != Stage::enabled) {
                isModelable = false;
                return;
            }
            auto value = parseInteger(text);
            // The number must print back as the same text, so "1" passes but "01" does not. It
            // must also fit 32 bits.
            if (value && std::to_string(*value) == text && std::in_range<std::int32_t>(*value))
                dataTransferObfuscation = value;
            else
                isModelable = false;
            stage = Stage::obfuscation;
        } else if (name == "DefaultSequence") {
            if (stage != Stage::obfuscation) {
                isModelable = false;
                return;
            }
            defaultSequence = std::string(text);
            stage = Stage::defaultSequence;
        } else if (name == "Association") {
            // A window is required, a keystroke sequence is not.
            if (openAssociation && openAssociation->window)
                associations.push_back({std::move(*openAssociation->window), std::move(openAssociation->keystrokeSequence)});
            else
                isModelable = false;
            openAssociation.reset();
            stage = Stage::associations;
        } else {
            isModelable = false;
        }
        return;
    }
    if (*parent == "Association" && grandparent == "AutoType") {
        // Window must come first and once, then at most one KeystrokeSequence. Neither branch
        // creates openAssociation, so it has to exist before the children arrive.
        if (name == "Window" && openAssociation && !openAssociation->window) {
            openAssociation->window = std::string(text);
            openAssociation->keystrokeSequence.reset();
        } else if (name == "KeystrokeSequence" && openAssociation && openAssociation->window &&
                   !openAssociation->keystrokeSequence) {
            openAssociation->keystrokeSequence = std::string(text);
        } else {
            isModelable = false;
        }
        return;
    }
    isModelable = false;
}

// Wipes whatever text is left, including that of a block that was refused halfway. After build has
// moved the default sequence out, the optional still tests true and its moved-from string is
// wiped.
KDBXXMLParser::AutoTypeBuilder::~AutoTypeBuilder() {
    if (defaultSequence) wipeBuffer(*defaultSequence);
    for (auto& association : associations) {
        wipeBuffer(association.window);
        if (association.keystrokeSequence) wipeBuffer(*association.keystrokeSequence);
    }
    if (openAssociation) {
        if (openAssociation->window) wipeBuffer(*openAssociation->window);
        if (openAssociation->keystrokeSequence) wipeBuffer(*openAssociation->keystrokeSequence);
    }
}

std::optional<KPAutoType> KDBXXMLParser::AutoTypeBuilder::build(AutoTypeBuilder& builder) {
    if (!builder.isModelable || builder.openAssociation || !builder.enabled || !builder.dataTransferObfuscation)
        return std::nullopt;
    KPAutoType settings;
    settings.enabled = *builder.enabled;
    settings.dataTransferObfuscation = *builder.dataTransferObfuscation;
    settings.defaultSequence = std::move(builder.defaultSequence);
    settings.associations = std::move(builder.associations);
    return settings;
}

}  // namespace tessaly
