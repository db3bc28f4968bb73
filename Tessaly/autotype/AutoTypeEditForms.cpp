/*
 * Turns stored Auto-Type settings into editable state and that state back into a payload for
 * saving. Both forms keep what was stored next to what is edited, because the editor's plain
 * strings can't tell an absent sequence from an empty one and the payload must. Row edits copy the
 * list, change the copy and hand it to setAssociations. payload() does not validate, so a caller
 * that cares has to ask for errors first.
 */
#include "Tessaly/autotype/AutoTypeEditForms.hpp"

#include "Tessaly/autotype/AutoTypeSequence.hpp"
#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly {

// Parses only to learn whether parsing throws; the result is dropped. Empty text is valid, and
// exceptions other than AutoTypeSequenceError pass through to the caller.
std::optional<std::string> autoTypeSequenceError(const std::string& sequence) {
    if (sequence.empty()) return std::nullopt;
    try {
        AutoTypeSequence::parse(sequence);
        return std::nullopt;
    } catch (const AutoTypeSequenceError& error) {
        return error.message();
    }
}

EntryAutoTypeForm::EntryAutoTypeForm(const std::optional<KPAutoType>& editable, const std::optional<KPAutoType>& baseline,
                                     bool hasPreservedUnmodeledSettings)
    : hasPreservedUnmodeledSettings_(hasPreservedUnmodeledSettings) {
    if (baseline) {
        baseline_.enabled = baseline->enabled;
        baseline_.dataTransferObfuscation = baseline->dataTransferObfuscation;
        baseline_.defaultSequence = baseline->defaultSequence;
        for (const auto& association : baseline->associations) {
            // A missing keystrokeSequence becomes an empty string, just as in the editable rows
            // below, so an untouched row doesn't differ from its baseline in that respect.
            baseline_.associations.push_back({association.window, association.keystrokeSequence.value_or(std::string())});
        }
    }
    isEnabled_ = editable ? editable->enabled : true;
    customSequence_ = editable && editable->defaultSequence ? *editable->defaultSequence : std::string();
    // A stored empty sequence counts as inherited here; payload() recovers the difference from
    // baseline_.
    usesCustomSequence_ = !customSequence_.empty();
    if (editable) {
        for (const auto& association : editable->associations) {
            associations_.push_back(
                {Uuid::random(), association.window, association.keystrokeSequence.value_or(std::string())});
        }
    }
}

EntryAutoTypeForm EntryAutoTypeForm::fromEntry(const KPEntry& entry) {
    bool preserved = false;
    // Only an entry without a parsed autoType is searched; one AutoType element with an empty path
    // among its unknown XML sets the flag.
    if (!entry.autoType) {
        for (const auto& node : entry.unknownXML) {
            if (node.path.empty() && OpaqueXMLNodes::Node::elementName(node.xml) == "AutoType") {
                preserved = true;
                break;
            }
        }
    }
    return EntryAutoTypeForm(entry.autoType, entry.autoType, preserved);
}

// The flag changes first, then empty custom text is filled from the inherited sequence. Text
// already there survives a switch to inherited and back.
void EntryAutoTypeForm::setSequenceMode(SequenceMode mode) {
    setUsesCustomSequence(mode == SequenceMode::custom);
    if (usesCustomSequence_ && customSequence_.empty()) setCustomSequence(inheritedSequence_);
}

void EntryAutoTypeForm::addAssociation() {
    auto rows = associations_;
    rows.push_back({Uuid::random(), {}, {}});
    setAssociations(std::move(rows));
}

void EntryAutoTypeForm::removeAssociation(const Uuid& id) {
    auto rows = associations_;
    std::erase_if(rows, [&](const Association& row) { return row.id == id; });
    setAssociations(std::move(rows));
}

// destination is an offset in the list before the move, so it is translated to one among the rows
// that stay. With A B C D, sources {0, 2} and destination 3, rest holds only B when i reaches 3,
// so insertAt is 1 and the result is B A C D. A destination past the last row appends.
void EntryAutoTypeForm::moveAssociations(const std::set<std::size_t>& sources, std::size_t destination) {
    std::vector<Association> moved;
    std::vector<Association> rest;
    std::size_t insertAt = 0;
    for (std::size_t i = 0; i < associations_.size(); ++i) {
        if (i == destination) insertAt = rest.size();
        if (sources.contains(i)) {
            moved.push_back(associations_[i]);
        } else {
            rest.push_back(associations_[i]);
        }
    }
    if (destination >= associations_.size()) insertAt = rest.size();
    rest.insert(rest.begin() + static_cast<std::ptrdiff_t>(insertAt), moved.begin(), moved.end());
    setAssociations(std::move(rest));
}

std::optional<std::string> EntryAutoTypeForm::customSequenceError() const {
    if (!usesCustomSequence_) return std::nullopt;
    return autoTypeSequenceError(customSequence_);
}

bool EntryAutoTypeForm::hasValidationErrors() const {
    if (customSequenceError()) return true;
    for (const auto& row : associations_) {
        if (row.sequenceError()) return true;
    }
    return false;
}

EntryAutoTypePayload EntryAutoTypeForm::payload() const {
    EntryAutoTypePayload payload;
    payload.enabled = isEnabled_;
    payload.dataTransferObfuscation = baseline_.dataTransferObfuscation;
    // Without usable custom text the sequence stays unset, except that a stored empty string is
    // written back as one, so that saving doesn't turn it into an absent value.
    if (usesCustomSequence_ && !customSequence_.empty()) {
        payload.defaultSequence = customSequence_;
    } else if (baseline_.defaultSequence && baseline_.defaultSequence->empty()) {
        payload.defaultSequence = std::string();
    }
    for (const auto& row : associations_) {
        // Blank patterns are dropped; a kept row stores its pattern untrimmed.
        if (unicode::trimmed(row.pattern).empty()) continue;
        payload.associations.push_back({row.pattern, row.sequence});
    }
    return payload;
}

namespace {

// An empty optional equals neither value, so a missing setting reads as inherit. originalEnabled_
// remembers that nothing was stored.
GroupAutoTypeForm::Mode modeFor(const std::optional<KPInheritableBool>& stored) {
    if (stored == KPInheritableBool::enabled) return GroupAutoTypeForm::Mode::on;
    if (stored == KPInheritableBool::disabled) return GroupAutoTypeForm::Mode::off;
    return GroupAutoTypeForm::Mode::inherit;
}

InheritableBoolPayload payloadFor(GroupAutoTypeForm::Mode mode) {
    switch (mode) {
        case GroupAutoTypeForm::Mode::on: return InheritableBoolPayload::enabled;
        case GroupAutoTypeForm::Mode::off: return InheritableBoolPayload::disabled;
        case GroupAutoTypeForm::Mode::inherit: break;
    }
    return InheritableBoolPayload::inherit;
}

}  // namespace

GroupAutoTypeForm::GroupAutoTypeForm(const KPGroup& group)
    : mode_(modeFor(group.autoTypeEnabled)),
      defaultSequence_(group.defaultAutoTypeSequence.value_or(std::string())),
      originalMode_(mode_),
      originalSequence_(group.defaultAutoTypeSequence) {
    if (group.autoTypeEnabled) originalEnabled_ = toInheritableBoolPayload(*group.autoTypeEnabled);
}

// Compares values, not edits: switching from on to off and back leaves the group unmodified.
bool GroupAutoTypeForm::isModified() const {
    return mode_ != originalMode_ || defaultSequence_ != originalSequence_.value_or(std::string());
}

std::optional<GroupAutoTypePayload> GroupAutoTypeForm::payload() const {
    if (!isModified()) return std::nullopt;
    GroupAutoTypePayload payload;
    // An unchanged mode writes back the stored optional, which may be empty; a mode changed to
    // inherit writes an explicit inherit.
    payload.enabled = mode_ == originalMode_ ? originalEnabled_ : std::optional(payloadFor(mode_));
    // Unchanged text restores the stored optional, and cleared text leaves the field unset:
    // emptying a stored {TAB} gives no sequence, not an empty one.
    if (defaultSequence_ == originalSequence_.value_or(std::string())) {
        payload.defaultSequence = originalSequence_;
    } else if (!defaultSequence_.empty()) {
        payload.defaultSequence = defaultSequence_;
    }
    return payload;
}

// Built on the first call; the views point at literals, so the returned reference stays usable.
const std::vector<AutoTypeSequenceHelpItem>& autoTypeSequenceHelpItems() {
    static const std::vector<AutoTypeSequenceHelpItem> items{
        {"{USERNAME}", "Username"},
        {"{PASSWORD}", "Password"},
        {"{TITLE}", "Title"},
        {"{URL}", "URL"},
        {"{NOTES}", "Notes"},
        {"{TOTP}", "Verification code"},
        {"{S:Name}", "The custom field \u201CName\u201D"},
        {"{TAB} {ENTER} {SPACE}", "Tab, Return, and Space"},
        {"{BS} {DEL} {INS} {ESC}", "Backspace, Delete, Insert, and Escape"},
        {"{UP} {DOWN} {LEFT} {RIGHT}", "Arrow keys"},
        {"{HOME} {END} {PGUP} {PGDN}", "Navigation keys"},
        {"{F1} \u2026 {F16}", "Function keys"},
        {"{TAB 3}", "Press a key several times"},
        {"{DELAY 500}", "Wait, in milliseconds"},
        {"{DELAY=50}", "Time between keys, in milliseconds"},
        {"{CLEARFIELD}", "Clear the field"},
        {"~", "Return"},
        {"+ ^ % #", "Hold Shift, Control, Alt, or Super (#) for the next key"},
        {"{+} {^} {%} {~} {#} {{} {}}", "Type the symbol itself"},
    };
    return items;
}

}  // namespace tessaly
