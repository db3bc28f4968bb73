#include "Tessaly/ui/entryedit/EntryEditViewModel.hpp"

#include <algorithm>

#include "Tessaly/model/SearchQuery.hpp"
#include "Tessaly/model/TOTPGenerator.hpp"
#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly::ui {

namespace {

const std::set<std::string, std::less<>>& passkeyFieldNames() { return PasskeyCredential::allFieldNames(); }

std::string_view trimmed(std::string_view text) { return unicode::trimmed(text); }

}  // namespace

std::string EntryEditViewModel::duplicateTitle(const std::string& title) {
    if (title.empty()) return {};
    return title + " copy";
}

void EntryEditViewModel::setAutoType(std::shared_ptr<EntryAutoTypeForm> value) {
    if (value == autoType_) return;
    autoType_ = std::move(value);
    registrar_.notify("autoType");
}

void EntryEditViewModel::seedFromEntry(const KPEntry& entry, const SymmetricKey& sessionKey, bool editing) {
    username_ = entry.username;
    url_ = entry.url;
    notes_ = entry.notes;
    try {
        password_ = entry.password.reveal(sessionKey);
    } catch (const std::exception&) {
        password_ = SecureString();
    }
    const TOTPConfig* config = entry.totpConfig ? &*entry.totpConfig : nullptr;
    if (config) {
        try {
            totpSecret_ = config->secret.reveal(sessionKey);
        } catch (const std::exception&) {
            totpSecret_ = SecureString();
        }
        totpPeriod_ = config->period;
        totpDigits_ = config->digits;
        totpAlgorithm_ = config->algorithm;
        if (editing) {
            if (config->keeOTPSource) {
                try {
                    keeOTPSource_ = config->keeOTPSource->opened(sessionKey);
                } catch (const std::exception&) {
                    keeOTPSource_ = KeeOTPSource{config->keeOTPSource->fieldName, SecureString()};
                }
            }
            if (config->decodedSecret) {
                if (!config->decodedSecret->hasValue()) {
                    decodedTOTPSecret_ = SecureBytes();
                } else {
                    try {
                        decodedTOTPSecret_ = config->decodedSecret->open(sessionKey);
                    } catch (const std::exception&) {
                        decodedTOTPSecret_.reset();
                    }
                }
            }
        }
    }
    tags_ = Tags::normalized(entry.tags);

    // Passkey fields and the KeeOTP field are kept as they are, not shown.
    const std::optional<std::string> keeOTPField =
        config && config->keeOTPSource ? std::optional(config->keeOTPSource->fieldName) : std::nullopt;
    std::vector<CustomField> shown;
    entry.forEachCustomField(sessionKey, [&](const std::string& key, std::string_view value) {
        const bool preserved = passkeyFieldNames().contains(key) || (keeOTPField && key == *keeOTPField);
        if (preserved) {
            if (editing) preservedCustomFields_.emplace(key, value);
            return;
        }
        shown.push_back({Uuid::random(), key, std::string(value)});
    });
    std::stable_sort(shown.begin(), shown.end(), [](const CustomField& a, const CustomField& b) {
        return unicode::localizedCaseInsensitiveCompare(a.key, b.key) < 0;
    });
    customFields_ = std::move(shown);
}

std::shared_ptr<EntryEditViewModel> EntryEditViewModel::initEditing(const KPEntry& entry,
                                                                    const SymmetricKey& sessionKey,
                                                                    std::vector<std::string> knownTags,
                                                                    const std::vector<std::string>& inheritedTags) {
    std::shared_ptr<EntryEditViewModel> model(new EntryEditViewModel());
    model->mode_ = Mode::edit(entry.id);
    std::optional<EncryptedValue> passkeyKey;
    if (entry.passkeyPrivateKey) passkeyKey = *entry.passkeyPrivateKey;
    model->passkeyCredential_ = PasskeyCredential::fromEntry(entry.customFields, passkeyKey);
    model->unknownXMLNodeCount_ = entry.unknownXML.size();
    model->title_ = entry.title;
    model->seedFromEntry(entry, sessionKey, true);
    model->autoType_ = std::make_shared<EntryAutoTypeForm>(EntryAutoTypeForm::fromEntry(entry));
    model->originalSnapshot_ = model->currentSnapshot();
    model->originalSnapshot_.enrolledOTPAuthURI.reset();
    model->knownTags_ = std::move(knownTags);
    model->inheritedTags_ = {inheritedTags.begin(), inheritedTags.end()};
    return model;
}

std::shared_ptr<EntryEditViewModel> EntryEditViewModel::initCreating(const Uuid& parentGroupID,
                                                                     std::vector<std::string> knownTags,
                                                                     const std::vector<std::string>& inheritedTags) {
    std::shared_ptr<EntryEditViewModel> model(new EntryEditViewModel());
    model->mode_ = Mode::create(parentGroupID);
    model->autoType_ = std::make_shared<EntryAutoTypeForm>(std::nullopt, std::nullopt, false);
    model->knownTags_ = std::move(knownTags);
    model->inheritedTags_ = {inheritedTags.begin(), inheritedTags.end()};
    return model;
}

std::shared_ptr<EntryEditViewModel> EntryEditViewModel::initDuplicating(
    const KPEntry& entry, const SymmetricKey& sessionKey, const Uuid& parentGroupID,
    std::vector<std::string> knownTags, const std::vector<std::string>& inheritedTags) {
    std::shared_ptr<EntryEditViewModel> model(new EntryEditViewModel());
    model->mode_ = Mode::create(parentGroupID);
    model->isSeededFromExistingEntry_ = true;
    model->title_ = duplicateTitle(entry.title);
    model->seedFromEntry(entry, sessionKey, false);
    for (const auto& key : entry.protectedStringKeys) {
        const bool isRow = std::ranges::any_of(model->customFields_, [&](const CustomField& row) { return row.key == key; });
        if (isRow) model->seededProtectedCustomFieldKeys_.insert(key);
    }
    model->autoType_ = std::make_shared<EntryAutoTypeForm>(entry.autoType, std::nullopt, false);
    model->knownTags_ = std::move(knownTags);
    model->inheritedTags_ = {inheritedTags.begin(), inheritedTags.end()};
    return model;
}

std::vector<std::string> EntryEditViewModel::normalizedTags() const {
    auto all = tags_;
    all.push_back(pendingTagText_);
    return Tags::normalized(all);
}

EntryEditViewModel::Snapshot EntryEditViewModel::currentSnapshot() const {
    return {title_,      username_,    password_,      url_,          notes_,        normalizedTags(),
            customFields_, totpSecret_, totpPeriod_,  totpDigits_,   totpAlgorithm_, enrolledOTPAuthURI_};
}

bool EntryEditViewModel::hasUnsavedChanges() const {
    if (autoType_ && !(autoType_->payload() == autoType_->baseline())) return true;
    return !(currentSnapshot() == originalSnapshot_);
}

bool EntryEditViewModel::canSave() const {
    if (totpDigitsValidationMessage()) return false;
    if (totpSecretValidationMessage()) return false;
    if (autoType_ && autoType_->hasValidationErrors()) return false;
    if (autoType_ && !(autoType_->payload() == autoType_->baseline())) return true;
    return !(currentSnapshot() == originalSnapshot_);
}

std::optional<std::string> EntryEditViewModel::totpDigitsValidationMessage() const {
    if (keeOTPSource_) {
        if (totpDigits_ == 6 || totpDigits_ == 8) return std::nullopt;
        return std::string(keeOTPDigitsMessage);
    }
    if (totpDigits_ >= 6 && totpDigits_ <= 8) return std::nullopt;
    return std::string(digitsMessage);
}

bool EntryEditViewModel::secretChanged() const {
    return trimmed(totpSecret_.view()) != trimmed(originalSnapshot_.totpSecret.view());
}

std::optional<std::string> EntryEditViewModel::totpSecretValidationMessage() const {
    if (!keeOTPSource_) return std::nullopt;
    const auto secret = trimmed(totpSecret_.view());
    // An empty secret removes the code: nothing to check.
    if (secret.empty() || !secretChanged()) return std::nullopt;
    if (TOTPGenerator::normalizedBase32Secret(secret)) return std::nullopt;
    return std::string(keeOTPSecretMessage);
}

std::optional<SecureString> EntryEditViewModel::retainedOTPAuthURI(std::string_view trimmedSecret) const {
    if (keeOTPSource_ || !enrolledOTPAuthURI_) return std::nullopt;
    OTPAuthURI link;
    try {
        link = OTPAuthURI::parse(enrolledOTPAuthURI_->view());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto decoded = TOTPGenerator::decodeBase32(trimmedSecret);
    if (!decoded || decoded->empty()) return std::nullopt;
    auto encoded = TOTPGenerator::encodeBase32(ByteView(decoded->data(), decoded->size()));
    if (!(encoded == link.secret) || link.period != totpPeriod_ || link.digits != totpDigits_ ||
        link.algorithm != totpAlgorithm_) {
        return std::nullopt;
    }
    return enrolledOTPAuthURI_;
}

EntryDraftPayload EntryEditViewModel::makeDraft() const {
    EntryDraftPayload payload;
    payload.title = title_;
    payload.username = username_;
    payload.password = password_;
    payload.url = url_;
    payload.notes = notes_;

    const auto secret = trimmed(totpSecret_.view());
    for (const auto& [key, value] : preservedCustomFields_) {
        // Without a code the KeeOTP field goes too: a reader would set the code up from it again.
        if (secret.empty() && keeOTPSource_ && key == keeOTPSource_->fieldName) continue;
        payload.customFields.insert_or_assign(key, SecureString(std::string_view(value)));
    }
    for (const auto& row : customFields_) {
        const auto key = trimmed(row.key);
        if (key.empty()) continue;
        payload.customFields.insert_or_assign(std::string(key), SecureString(std::string_view(row.value)));
    }
    for (const auto& key : seededProtectedCustomFieldKeys_) payload.protectedCustomFieldKeys.insert(key);
    payload.tags = normalizedTags();
    if (autoType_) {
        auto autoTypePayload = autoType_->payload();
        if (!(autoTypePayload == autoType_->baseline())) payload.autoType = std::move(autoTypePayload);
    }

    if (secret.empty()) return payload;
    const bool sameSecret = secret == trimmed(originalSnapshot_.totpSecret.view());
    const auto& original = originalSnapshot_;
    EntryDraftPayload::TOTPConfiguration config;
    auto restored = [&] {
        config.secret = original.totpSecret;
        config.decodedSecret = decodedTOTPSecret_;
        config.keeOTPSource = keeOTPSource_;
        config.period = original.totpPeriod;
        config.digits = original.totpDigits;
        config.algorithm = original.totpAlgorithm;
    };
    if (keeOTPSource_ &&
        ((!sameSecret && !TOTPGenerator::normalizedBase32Secret(secret)) || (totpDigits_ != 6 && totpDigits_ != 8))) {
        restored();
    } else if (sameSecret && totpPeriod_ == original.totpPeriod && totpDigits_ == original.totpDigits &&
               totpAlgorithm_ == original.totpAlgorithm) {
        config.secret = original.totpSecret;
        config.decodedSecret = decodedTOTPSecret_;
        config.keeOTPSource = keeOTPSource_;
        config.period = totpPeriod_;
        config.digits = totpDigits_;
        config.algorithm = totpAlgorithm_;
        if (auto link = retainedOTPAuthURI(secret)) config.otpauthURI = std::string(link->view());
    } else {
        if (keeOTPSource_) {
            std::optional<SecureString> canonical;
            if (!sameSecret) canonical = TOTPGenerator::normalizedBase32Secret(secret);
            std::optional<std::string_view> newSecret;
            if (canonical) newSecret = canonical->view();
            config.keeOTPSource = keeOTPSource_->updatingQuery(newSecret, totpPeriod_, totpDigits_, totpAlgorithm_);
        }
        if (sameSecret) {
            config.secret = original.totpSecret;
            config.decodedSecret = decodedTOTPSecret_;
        } else {
            config.secret = SecureString(secret);
        }
        config.period = totpPeriod_;
        config.digits = totpDigits_;
        config.algorithm = totpAlgorithm_;
        if (auto link = retainedOTPAuthURI(secret)) config.otpauthURI = std::string(link->view());
    }
    payload.totpConfig = std::move(config);
    return payload;
}

void EntryEditViewModel::appendTags(const std::vector<std::string>& newTags) {
    auto next = tags_;
    for (const auto& tag : newTags) {
        if (std::ranges::find(next, tag) == next.end()) next.push_back(tag);
    }
    setTags(std::move(next));
}

void EntryEditViewModel::commitPendingTag() {
    appendTags(Tags::normalized({pendingTagText_}));
    setPendingTagText(std::string());
}

void EntryEditViewModel::addTag(const std::string& tag) {
    commitPendingTag();
    appendTags({tag});
}

void EntryEditViewModel::removeTag(const std::string& tag) {
    auto next = tags_;
    std::erase(next, tag);
    setTags(std::move(next));
}

std::vector<std::string> EntryEditViewModel::availableTagSuggestions() const {
    const auto current = normalizedTags();
    std::vector<std::string> suggestions;
    for (const auto& tag : knownTags_) {
        if (inheritedTags_.contains(tag)) continue;
        if (std::ranges::find(current, tag) != current.end()) continue;
        suggestions.push_back(tag);
    }
    return suggestions;
}

std::optional<OTPAuthURIError::Code> EntryEditViewModel::applySetupLink(std::string_view text) {
    OTPAuthURI link;
    try {
        link = OTPAuthURI::parse(text);
    } catch (const OTPAuthURIError& error) {
        return error.code();
    } catch (const std::exception&) {
        return OTPAuthURIError::Code::notAnOTPAuthURI;
    }
    applyOTPAuthURI(link);
    return std::nullopt;
}

void EntryEditViewModel::applyOTPAuthURI(const OTPAuthURI& uri) {
    setTOTPSecret(uri.secret);
    setTOTPPeriod(uri.period);
    setTOTPDigits(uri.digits);
    setTOTPAlgorithm(uri.algorithm);
    setEnrolledOTPAuthURI(keeOTPSource_ ? std::nullopt : std::optional(uri.rawURI));
}

void EntryEditViewModel::removeTOTP() {
    setTOTPSecret(SecureString());
    setEnrolledOTPAuthURI(std::nullopt);
    setTOTPPeriod(30);
    setTOTPDigits(6);
    setTOTPAlgorithm(TOTPAlgorithm::sha1);
}

}  // namespace tessaly::ui
