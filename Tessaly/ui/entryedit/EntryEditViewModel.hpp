/*
 * Holds the form's values behind getters and setters. The inline setters pass setIfChanged the
 * field, the new value and a property name along with one shared registrar, so observers can tell
 * by name what moved. The constructor is private and copying is deleted, so a form comes from one
 * of the three static init functions. The values fixed at creation have getters but no setters.
 * EntryEditorModel drives the form: it listens to the registrar, asks hasUnsavedChanges and
 * canSave, and takes the finished payload from makeDraft.
 */
#pragma once

// The editable copy of one entry while an editor is open: every value the editor shows,
// the form as it was opened, whether it may be saved, and the payload of the save. It never
// touches the database; the editor hands the payload to the session. Main thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tessaly/autotype/AutoTypeEditForms.hpp"
#include "Tessaly/editing/EntryEdit.hpp"
#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/model/OTPAuthURI.hpp"
#include "Tessaly/model/PasskeyCredential.hpp"
#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/SecureString.hpp"
#include "Tessaly/platform/Uuid.hpp"

namespace tessaly::ui {

class EntryEditViewModel {
public:
    // One id with two meanings, so kind must be checked before id is used.
    // EntryEditorModel::performDelete, for one, passes id on as an entry and therefore returns
    // early in create mode, where the same field names a group.
    struct Mode {
        enum class Kind { create, edit };
        Kind kind = Kind::create;
        Uuid id;  // the parent group for create, the entry for edit

        static Mode create(const Uuid& parentGroupID) { return {Kind::create, parentGroupID}; }
        static Mode edit(const Uuid& entryID) { return {Kind::edit, entryID}; }
        bool isCreate() const { return kind == Kind::create; }
        // Compares kind and id. Picking another parent group in create mode therefore makes the
        // modes unequal, and EntryEditorModel::formMatchesApplied then sees a changed form even if
        // no text was touched.
        bool operator==(const Mode&) const = default;
    };

    // The id takes part in equality: two rows with the same key and value but different ids are
    // not equal, and neither are two snapshots that differ only in that.
    struct CustomField {
        Uuid id;
        std::string key;
        std::string value;
        bool operator==(const CustomField&) const = default;
    };

    // A value to keep and compare member by member. The mode and the auto-type form are not in it,
    // which is why EntryEditorModel::formMatchesApplied compares those two separately.
    struct Snapshot {
        std::string title;
        std::string username;
        SecureString password;
        std::string url;
        std::string notes;
        std::vector<std::string> tags;
        std::vector<CustomField> customFields;
        SecureString totpSecret;
        // The defaults here and on the next two fields repeat those of totpPeriod_, totpDigits_
        // and totpAlgorithm_. Change them together, or a default-made snapshot no longer agrees
        // with the values a blank form starts with.
        std::int64_t totpPeriod = 30;
        std::int64_t totpDigits = 6;
        TOTPAlgorithm totpAlgorithm = TOTPAlgorithm::sha1;
        // No value and an empty string are different states and compare unequal.
        std::optional<SecureString> enrolledOTPAuthURI;
        bool operator==(const Snapshot&) const = default;
    };

    // The messages are views of string literals, so they stay valid for the whole run and need no
    // copy.
    static constexpr std::string_view keeOTPDigitsMessage =
        "This entry stores its code in the legacy KeeOTP format, which only supports 6- or 8-digit codes.";
    static constexpr std::string_view digitsMessage = "Codes must have 6, 7 or 8 digits.";
    static constexpr std::string_view keeOTPSecretMessage =
        "This entry stores its code in the legacy KeeOTP format, which needs the secret key as Base32 "
        "letters and digits without spaces or \"=\".";

    static std::shared_ptr<EntryEditViewModel> initEditing(const KPEntry& entry, const SymmetricKey& sessionKey,
                                                           std::vector<std::string> knownTags,
                                                           const std::vector<std::string>& inheritedTags);
    static std::shared_ptr<EntryEditViewModel> initCreating(const Uuid& parentGroupID,
                                                            std::vector<std::string> knownTags,
                                                            const std::vector<std::string>& inheritedTags);
    static std::shared_ptr<EntryEditViewModel> initDuplicating(const KPEntry& entry, const SymmetricKey& sessionKey,
                                                               const Uuid& parentGroupID,
                                                               std::vector<std::string> knownTags,
                                                               const std::vector<std::string>& inheritedTags);

    // A copy would carry the same id_, and operator== would call the two equal even after their
    // values had drifted apart.
    EntryEditViewModel(const EntryEditViewModel&) = delete;
    EntryEditViewModel& operator=(const EntryEditViewModel&) = delete;

    ObservationRegistrar& registrar() { return registrar_; }
    const Uuid& id() const { return id_; }
    // Identity, not content: id_ is drawn at random for each object, so two forms opened on one
    // entry are unequal, and typing into a form never changes what it equals.
    bool operator==(const EntryEditViewModel& other) const { return id_ == other.id_; }

    // Observed properties.
    const Mode& mode() const { return mode_; }
    // The mode is replaced whole, so kind and id cannot get out of step.
    // EntryEditorModel::selectGroup uses this to move a new entry to another parent group.
    void setMode(Mode value) { setIfChanged(mode_, value, registrar_, "mode"); }
    const std::string& title() const { return title_; }
    void setTitle(std::string value) { setIfChanged(title_, std::move(value), registrar_, "title"); }
    const std::string& username() const { return username_; }
    void setUsername(std::string value) { setIfChanged(username_, std::move(value), registrar_, "username"); }
    const SecureString& password() const { return password_; }
    void setPassword(SecureString value) { setIfChanged(password_, std::move(value), registrar_, "password"); }
    const std::string& url() const { return url_; }
    void setURL(std::string value) { setIfChanged(url_, std::move(value), registrar_, "url"); }
    const std::string& notes() const { return notes_; }
    void setNotes(std::string value) { setIfChanged(notes_, std::move(value), registrar_, "notes"); }
    const std::vector<std::string>& tags() const { return tags_; }
    void setTags(std::vector<std::string> value) { setIfChanged(tags_, std::move(value), registrar_, "tags"); }
    const std::string& pendingTagText() const { return pendingTagText_; }
    // Text still being typed, kept apart from tags_; Snapshot has no field of its own for it.
    void setPendingTagText(std::string value) {
        setIfChanged(pendingTagText_, std::move(value), registrar_, "pendingTagText");
    }
    const std::vector<CustomField>& customFields() const { return customFields_; }
    void setCustomFields(std::vector<CustomField> value) {
        setIfChanged(customFields_, std::move(value), registrar_, "customFields");
    }
    const SecureString& totpSecret() const { return totpSecret_; }
    void setTOTPSecret(SecureString value) { setIfChanged(totpSecret_, std::move(value), registrar_, "totpSecret"); }
    std::int64_t totpPeriod() const { return totpPeriod_; }
    // EntryEditorModel::formChanged matches this property name as text to refresh the period
    // field. Another spelling here would still compile and leave the shown text stale.
    void setTOTPPeriod(std::int64_t value) { setIfChanged(totpPeriod_, value, registrar_, "totpPeriod"); }
    std::int64_t totpDigits() const { return totpDigits_; }
    void setTOTPDigits(std::int64_t value) { setIfChanged(totpDigits_, value, registrar_, "totpDigits"); }
    TOTPAlgorithm totpAlgorithm() const { return totpAlgorithm_; }
    void setTOTPAlgorithm(TOTPAlgorithm value) { setIfChanged(totpAlgorithm_, value, registrar_, "totpAlgorithm"); }
    const std::optional<SecureString>& enrolledOTPAuthURI() const { return enrolledOTPAuthURI_; }
    void setEnrolledOTPAuthURI(std::optional<SecureString> value) {
        setIfChanged(enrolledOTPAuthURI_, std::move(value), registrar_, "enrolledOTPAuthURI");
    }
    const std::set<std::string>& inheritedTags() const { return inheritedTags_; }
    void setInheritedTags(std::set<std::string> value) {
        setIfChanged(inheritedTags_, std::move(value), registrar_, "inheritedTags");
    }
    const std::shared_ptr<EntryAutoTypeForm>& autoType() const { return autoType_; }
    // A new auto-type form brings its own observation, so EntryEditorModel subscribes again when
    // it hears the name "autoType". Without that notification it would go on listening to the old
    // form.
    void setAutoType(std::shared_ptr<EntryAutoTypeForm> value);

    // Fixed at creation.
    const std::optional<PasskeyCredential>& passkeyCredential() const { return passkeyCredential_; }
    // Create mode alone does not tell whether the secrets came from a stored entry.
    // EntryEditorModel asks for this flag as well before it shows a secret without asking the
    // owner.
    bool isSeededFromExistingEntry() const { return isSeededFromExistingEntry_; }
    std::size_t unknownXMLNodeCount() const { return unknownXMLNodeCount_; }
    const StringFieldMap& preservedCustomFields() const { return preservedCustomFields_; }
    const std::set<std::string>& seededProtectedCustomFieldKeys() const { return seededProtectedCustomFieldKeys_; }
    const Snapshot& originalSnapshot() const { return originalSnapshot_; }
    const std::optional<SecureBytes>& decodedTOTPSecret() const { return decodedTOTPSecret_; }
    // When this holds a value, EntryEditorModel::totpDigitOptions offers 6 and 8 digits and leaves
    // out 7, unless 7 is the current setting.
    const std::optional<KeeOTPSource>& keeOTPSource() const { return keeOTPSource_; }
    const std::vector<std::string>& knownTags() const { return knownTags_; }

    std::vector<std::string> normalizedTags() const;
    // Returned by value, so a caller can keep it while the form moves on. EntryEditorModel::submit
    // stores one to recognise an unchanged form on the next attempt.
    Snapshot currentSnapshot() const;
    // Asked on form notifications, so usually more than once per keystroke while the editor is on
    // screen. It has to stay cheap.
    bool hasUnsavedChanges() const;
    bool canSave() const;
    std::optional<std::string> totpDigitsValidationMessage() const;
    // A changed KeeOTP secret must be canonical Base32: the old secret is kept otherwise, so
    // the form says so and cannot be saved.
    std::optional<std::string> totpSecretValidationMessage() const;
    EntryDraftPayload makeDraft() const;

    void appendTags(const std::vector<std::string>& newTags);
    void addTag(const std::string& tag);
    void removeTag(const std::string& tag);
    void commitPendingTag();
    std::vector<std::string> availableTagSuggestions() const;

    // The result reads the other way round from a bool: an empty optional means the link was
    // applied, a code says why it was not.
    std::optional<OTPAuthURIError::Code> applySetupLink(std::string_view text);
    void applyOTPAuthURI(const OTPAuthURI& uri);
    void removeTOTP();

    // The localized "%1 copy".
    static std::string duplicateTitle(const std::string& title);

private:
    // Private, so std::make_shared cannot reach it; the object has to be created inside a member
    // and then wrapped.
    EntryEditViewModel() = default;
    void seedFromEntry(const KPEntry& entry, const SymmetricKey& sessionKey, bool editing);
    std::optional<SecureString> retainedOTPAuthURI(std::string_view trimmedSecret) const;
    bool secretChanged() const;

    ObservationRegistrar registrar_;
    Uuid id_ = Uuid::random();
    Mode mode_;
    std::optional<PasskeyCredential> passkeyCredential_;
    bool isSeededFromExistingEntry_ = false;
    std::size_t unknownXMLNodeCount_ = 0;
    std::string title_;
    std::string username_;
    SecureString password_;
    std::string url_;
    std::string notes_;
    std::vector<std::string> tags_;
    std::string pendingTagText_;
    std::vector<CustomField> customFields_;
    SecureString totpSecret_;
    std::int64_t totpPeriod_ = 30;
    std::int64_t totpDigits_ = 6;
    TOTPAlgorithm totpAlgorithm_ = TOTPAlgorithm::sha1;
    std::optional<SecureString> enrolledOTPAuthURI_;
    StringFieldMap preservedCustomFields_;
    std::set<std::string> seededProtectedCustomFieldKeys_;
    // There is no setter, so the baseline stays the same while the form is edited.
    Snapshot originalSnapshot_;
    std::optional<SecureBytes> decodedTOTPSecret_;
    std::optional<KeeOTPSource> keeOTPSource_;
    std::vector<std::string> knownTags_;
    // A set, so tags that occur twice in a group's inherited list collapse into one.
    std::set<std::string> inheritedTags_;
    std::shared_ptr<EntryAutoTypeForm> autoType_;
};

}  // namespace tessaly::ui
