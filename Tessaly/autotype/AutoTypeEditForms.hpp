/*
 * Holds the editable copy of an entry's or a group's Auto-Type settings together with the values
 * it started from. A view reads through the getters and writes through the setters, which go
 * through setIfChanged with the form's registrar and a property name. When the user saves,
 * payload() combines the edited fields with the remembered originals. The two forms differ there:
 * the entry form returns a payload every time, the group form only after a change.
 */
#pragma once

// The Auto-Type settings of one entry and one group while an editor is open. Opening an
// editor and saving without touching them changes nothing stored. Main thread only.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/editing/EntryEdit.hpp"
#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/model/KPGroup.hpp"
#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/Uuid.hpp"

namespace tessaly {

// The parse message of a non-empty sequence, or none.
std::optional<std::string> autoTypeSequenceError(const std::string& sequence);

class EntryAutoTypeForm {
public:
    // The id tells apart rows with equal text. The defaulted comparison includes it, so two rows
    // that look the same but have different ids are unequal.
    struct Association {
        Uuid id;
        std::string pattern;
        std::string sequence;

        std::optional<std::string> sequenceError() const { return autoTypeSequenceError(sequence); }
        bool operator==(const Association&) const = default;
    };
    enum class SequenceMode { inherited, custom };

    static constexpr std::string_view defaultInheritedSequence = "{USERNAME}{TAB}{PASSWORD}{ENTER}";

    // editable fills the fields to edit and baseline fills baseline(); they may differ, while
    // fromEntry passes the entry's settings for both. Without editable the form starts enabled,
    // inherited and with no rows.
    EntryAutoTypeForm(const std::optional<KPAutoType>& editable, const std::optional<KPAutoType>& baseline,
                      bool hasPreservedUnmodeledSettings);
    static EntryAutoTypeForm fromEntry(const KPEntry& entry);

    bool isEnabled() const noexcept { return isEnabled_; }
    void setEnabled(bool value) { setIfChanged(isEnabled_, value, registrar_, "isEnabled"); }
    bool usesCustomSequence() const noexcept { return usesCustomSequence_; }
    // Changes the flag alone. setSequenceMode also fills empty custom text, so use that when the
    // user picks a mode.
    void setUsesCustomSequence(bool value) { setIfChanged(usesCustomSequence_, value, registrar_, "usesCustomSequence"); }
    const std::string& customSequence() const noexcept { return customSequence_; }
    void setCustomSequence(std::string value) {
        setIfChanged(customSequence_, std::move(value), registrar_, "customSequence");
    }
    const std::vector<Association>& associations() const noexcept { return associations_; }
    void setAssociations(std::vector<Association> value) {
        setIfChanged(associations_, std::move(value), registrar_, "associations");
    }
    const std::string& inheritedSequence() const noexcept { return inheritedSequence_; }
    // The inherited sequence is only a starting text for setSequenceMode and never reaches
    // payload(). Setting it later does not alter custom text already filled in from it.
    void setInheritedSequence(std::string value) {
        setIfChanged(inheritedSequence_, std::move(value), registrar_, "inheritedSequence");
    }
    bool hasPreservedUnmodeledSettings() const noexcept { return hasPreservedUnmodeledSettings_; }
    const EntryAutoTypePayload& baseline() const noexcept { return baseline_; }

    SequenceMode sequenceMode() const noexcept { return usesCustomSequence_ ? SequenceMode::custom : SequenceMode::inherited; }
    void setSequenceMode(SequenceMode mode);

    void addAssociation();
    void removeAssociation(const Uuid& id);
    // Moves the rows at the offsets, in their order, to before the row that stood at `destination`.
    void moveAssociations(const std::set<std::size_t>& sources, std::size_t destination);

    // None while the inherited sequence is in use, even if custom text kept from before would not
    // parse.
    std::optional<std::string> customSequenceError() const;
    // Checks the custom sequence if it is in use, then the rows up to the first bad one.
    bool hasValidationErrors() const;
    EntryAutoTypePayload payload() const;

    ObservationRegistrar& observation() noexcept { return registrar_; }

private:
    bool isEnabled_ = true;
    bool usesCustomSequence_ = false;
    std::string customSequence_;
    std::vector<Association> associations_;
    std::string inheritedSequence_{defaultInheritedSequence};
    bool hasPreservedUnmodeledSettings_ = false;
    EntryAutoTypePayload baseline_;
    ObservationRegistrar registrar_;
};

class GroupAutoTypeForm {
public:
    enum class Mode { inherit, on, off };

    explicit GroupAutoTypeForm(const KPGroup& group);

    Mode mode() const noexcept { return mode_; }
    void setMode(Mode value) { setIfChanged(mode_, value, registrar_, "mode"); }
    const std::string& defaultSequence() const noexcept { return defaultSequence_; }
    void setDefaultSequence(std::string value) {
        setIfChanged(defaultSequence_, std::move(value), registrar_, "defaultSequence");
    }
    Mode originalMode() const noexcept { return originalMode_; }
    const std::optional<InheritableBoolPayload>& originalEnabled() const noexcept { return originalEnabled_; }
    const std::optional<std::string>& originalSequence() const noexcept { return originalSequence_; }

    std::optional<std::string> sequenceError() const { return autoTypeSequenceError(defaultSequence_); }
    bool isModified() const;
    // None means there is nothing to write, which is different from a payload whose fields are
    // unset.
    std::optional<GroupAutoTypePayload> payload() const;

    ObservationRegistrar& observation() noexcept { return registrar_; }

private:
    Mode mode_ = Mode::inherit;
    std::string defaultSequence_;
    // Initialized from mode_, so it must stay declared after it: members are initialized in
    // declaration order.
    Mode originalMode_ = Mode::inherit;
    // Empty if the group stored no setting. originalMode_ is inherit in that case too, so it can't
    // replace this member.
    std::optional<InheritableBoolPayload> originalEnabled_;
    std::optional<std::string> originalSequence_;
    ObservationRegistrar registrar_;
};

// One row of the sequence reference: the code as written, what it does.
struct AutoTypeSequenceHelpItem {
    // Views do not own their text; whatever they point at has to outlive the item.
    std::string_view code;
    std::string_view meaning;
};
const std::vector<AutoTypeSequenceHelpItem>& autoTypeSequenceHelpItems();

}  // namespace tessaly
