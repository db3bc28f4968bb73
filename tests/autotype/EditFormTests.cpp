/*
 * Checks the edit forms for the Auto-Type settings of entries and groups without any user
 * interface. A form is built from stored settings, changed through its setters and turned into a
 * payload. Entry forms are compared with their baseline to see whether anything changed, while a
 * group form returns no payload when nothing did. Much of this is about telling an absent value
 * from an empty one.
 */
#include <gtest/gtest.h>

#include "Tessaly/autotype/AutoTypeEditForms.hpp"

namespace tessaly {
namespace {

TEST(EntryAutoTypeForm, UntouchedFormsEqualTheirBaseline) {
    EntryAutoTypeForm fresh(std::nullopt, std::nullopt, false);
    EXPECT_TRUE(fresh.isEnabled());
    EXPECT_EQ(fresh.sequenceMode(), EntryAutoTypeForm::SequenceMode::inherited);
    // Equal payload and baseline mean there is nothing to save.
    EXPECT_EQ(fresh.payload(), fresh.baseline());
    EXPECT_EQ(fresh.payload().dataTransferObfuscation, 0);

    KPAutoType stored;
    stored.enabled = false;
    stored.dataTransferObfuscation = 1;
    stored.defaultSequence = "{USERNAME}{ENTER}";
    stored.associations = {{"Firefox", std::nullopt}};
    KPEntry entry;
    entry.autoType = stored;
    auto form = EntryAutoTypeForm::fromEntry(entry);
    EXPECT_FALSE(form.isEnabled());
    EXPECT_EQ(form.sequenceMode(), EntryAutoTypeForm::SequenceMode::custom);
    // An association without a sequence shows as empty text, and this alone does not make the form
    // differ from its baseline.
    EXPECT_EQ(form.associations().at(0).sequence, "");
    EXPECT_EQ(form.payload(), form.baseline());

    // Present but empty survives, also after typing and clearing a sequence.
    stored.defaultSequence = "";
    entry.autoType = stored;
    auto emptyForm = EntryAutoTypeForm::fromEntry(entry);
    // An empty stored sequence counts as inherited for the mode, although the payload keeps it
    // apart from an absent one.
    EXPECT_EQ(emptyForm.sequenceMode(), EntryAutoTypeForm::SequenceMode::inherited);
    emptyForm.setSequenceMode(EntryAutoTypeForm::SequenceMode::custom);
    emptyForm.setCustomSequence("");
    EXPECT_EQ(emptyForm.payload().defaultSequence, std::string());
    EXPECT_EQ(emptyForm.payload(), emptyForm.baseline());

    // A blank pattern drops out of the payload, so such an entry differs at once.
    stored.associations = {{"  ", std::string("{PASSWORD}")}, {" Mail ", std::nullopt}};
    entry.autoType = stored;
    auto blank = EntryAutoTypeForm::fromEntry(entry);
    EXPECT_NE(blank.payload(), blank.baseline());
    // Blank patterns are dropped, but the spaces around "Mail" stay: the check for blank does not
    // trim what is kept.
    EXPECT_EQ(blank.payload().associations, (std::vector<EntryAutoTypePayload::Association>{{" Mail ", ""}}));
}

TEST(EntryAutoTypeForm, ModesRowsAndValidation) {
    EntryAutoTypeForm form(std::nullopt, std::nullopt, false);
    form.setInheritedSequence("{TITLE}");
    form.setSequenceMode(EntryAutoTypeForm::SequenceMode::custom);
    // Switching to custom starts from the inherited sequence when no custom text exists yet.
    EXPECT_EQ(form.customSequence(), "{TITLE}");
    form.setCustomSequence("{TAB");
    EXPECT_EQ(form.customSequenceError(), "Unmatched \u201C{\u201D at position 1.");
    EXPECT_TRUE(form.hasValidationErrors());
    form.setSequenceMode(EntryAutoTypeForm::SequenceMode::inherited);
    // The faulty text is kept for a switch back, but it neither blocks saving nor enters the
    // payload while the mode is inherited.
    EXPECT_FALSE(form.hasValidationErrors());
    EXPECT_EQ(form.customSequence(), "{TAB");
    EXPECT_EQ(form.payload().defaultSequence, std::nullopt);

    form.addAssociation();
    form.addAssociation();
    form.addAssociation();
    auto rows = form.associations();
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].pattern = std::string(1, static_cast<char>('a' + i));
    // An unknown placeholder in a single row is enough to make the whole form invalid.
    rows[1].sequence = "{X}";
    form.setAssociations(rows);
    EXPECT_TRUE(form.hasValidationErrors());
    // The destination counts positions before the rows are taken out: moving 0 and 1 to 3 turns a,
    // b, c into c, a, b. Moving 2 to 0 then gives b, c, a.
    form.moveAssociations({0, 1}, 3);
    EXPECT_EQ(form.associations()[0].pattern, "c");
    form.moveAssociations({2}, 0);
    EXPECT_EQ(form.associations()[0].pattern, "b");
    // This is row "b" with the faulty sequence, so the form becomes valid again. The unknown id
    // below removes nothing, which leaves c and a.
    form.removeAssociation(form.associations()[0].id);
    form.removeAssociation(Uuid::random());
    EXPECT_EQ(form.associations().size(), 2u);
    EXPECT_FALSE(form.hasValidationErrors());
}

TEST(EntryAutoTypeForm, PreservedXMLIsOnlyATopLevelAutoTypeElement) {
    KPEntry entry;
    // An empty path means directly under the entry. The same element below "Other" does not count,
    // nor does one whose name differs in case.
    entry.unknownXML = OpaqueXMLNodes{{{}, 0, "<AutoType><Enabled>False</Enabled></AutoType>"}};
    EXPECT_TRUE(EntryAutoTypeForm::fromEntry(entry).hasPreservedUnmodeledSettings());
    entry.unknownXML = OpaqueXMLNodes{{{"Other"}, 0, "<AutoType/>"}};
    EXPECT_FALSE(EntryAutoTypeForm::fromEntry(entry).hasPreservedUnmodeledSettings());
    entry.unknownXML = OpaqueXMLNodes{{{}, 0, "<autotype/>"}};
    EXPECT_FALSE(EntryAutoTypeForm::fromEntry(entry).hasPreservedUnmodeledSettings());
}

TEST(GroupAutoTypeForm, PayloadKeepsWhatWasNotChanged) {
    KPGroup group;
    GroupAutoTypeForm plain(group);
    EXPECT_EQ(plain.mode(), GroupAutoTypeForm::Mode::inherit);
    plain.setDefaultSequence("{USERNAME}");
    // The payload holds both settings as they will be stored; the switch stays absent because it
    // was absent and untouched.
    EXPECT_EQ(plain.payload(), (GroupAutoTypePayload{std::string("{USERNAME}"), std::nullopt}));
    plain.setDefaultSequence("");
    EXPECT_EQ(plain.payload(), std::nullopt);

    group.autoTypeEnabled = KPInheritableBool::enabled;
    GroupAutoTypeForm on(group);
    on.setMode(GroupAutoTypeForm::Mode::inherit);
    // The stored value was enabled, so going back to inherit is a change and is written out,
    // unlike the untouched case above.
    EXPECT_EQ(on.payload(), (GroupAutoTypePayload{std::nullopt, InheritableBoolPayload::inherit}));
    on.setMode(GroupAutoTypeForm::Mode::on);
    EXPECT_EQ(on.payload(), std::nullopt);

    group.defaultAutoTypeSequence = "";
    GroupAutoTypeForm empty(group);
    empty.setMode(GroupAutoTypeForm::Mode::off);
    // The stored empty sequence stays empty and does not become absent when just the mode changes.
    EXPECT_EQ(empty.payload(), (GroupAutoTypePayload{std::string(), InheritableBoolPayload::disabled}));
    empty.setDefaultSequence("{X}");
    EXPECT_EQ(empty.sequenceError(), "Unknown placeholder \u201C{X}\u201D at position 1.");
}

}  // namespace
}  // namespace tessaly
