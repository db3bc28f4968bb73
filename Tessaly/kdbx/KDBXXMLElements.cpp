// End-of-element steps for metadata, groups and deleted objects, and the rule that files
// each finished element on its parent as a known child or as a preserved fragment.

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <new>

#include "Tessaly/kdbx/KDBXXMLParser.hpp"
#include "Tessaly/kdbx/XMLReaderTags.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/Base64.hpp"

namespace tessaly {

using xmlreader::Tag;

namespace {

// The parents that keep fragments, with their owner open.
enum class Row { none, root, meta, group, entry, history, entryTimes, groupTimes };

bool isOneOf(Tag tag, std::initializer_list<Tag> tags) { return std::find(tags.begin(), tags.end(), tag) != tags.end(); }

// Children that count as known whatever their content; never filed, so never captured.
bool alwaysKnown(Row row, Tag tag) {
    switch (row) {
    case Row::root: return isOneOf(tag, {Tag::Entry, Tag::Group, Tag::DeletedObjects});
    // CustomIcons is not listed, so it is filed as a fragment although endDispatch also decodes
    // its icons.
    case Row::meta:
        return isOneOf(tag, {Tag::RecycleBinUUID, Tag::MaintenanceHistoryDays, Tag::HistoryMaxItems, Tag::HistoryMaxSize});
    case Row::group:
        // Tags and Notes are missing because they count as known only in some places, which
        // recordChildElement decides. CustomIconUUID is missing too, so its element is filed even
        // though its value is read.
        return isOneOf(tag, {Tag::UUID, Tag::Name, Tag::IconID, Tag::IsExpanded, Tag::Times, Tag::Entry, Tag::Group});
    case Row::entry:
        return isOneOf(tag, {Tag::UUID, Tag::IconID, Tag::Tags, Tag::Times, Tag::String, Tag::History});
    case Row::history: return tag == Tag::Entry;
    case Row::entryTimes:
    // LocationChanged depends on whether its date could be read. Expires and ExpiryTime are filed
    // as fragments even where an entry takes their values.
    case Row::groupTimes: return isOneOf(tag, {Tag::CreationTime, Tag::LastModificationTime});
    // Elements outside the kept parents are answered as known, so that nothing is captured for
    // them.
    case Row::none: return true;
    }
    return true;
}

Row rowFor(std::optional<Tag> parent, std::optional<Tag> grandparent, bool entryOpen, bool groupOpen) {
    // A row for a group, an entry or their parts is given only while such an owner is open,
    // because recordChildElement goes on to use the back of the matching stack without a check.
    if (!parent) return Row::none;
    switch (*parent) {
    case Tag::Root: return Row::root;
    case Tag::Meta: return Row::meta;
    case Tag::Group: return groupOpen ? Row::group : Row::none;
    case Tag::Entry: return entryOpen ? Row::entry : Row::none;
    case Tag::History: return entryOpen ? Row::history : Row::none;
    case Tag::Times:
        // Times counts only directly below its owner; deeper ones, as inside custom data, get no
        // row.
        if (grandparent == Tag::Entry && entryOpen) return Row::entryTimes;
        if (grandparent == Tag::Group && groupOpen) return Row::groupTimes;
        return Row::none;
    default: return Row::none;
    }
}

// Custom icon data: line breaks and other characters outside the alphabet are skipped.
std::optional<Bytes> decodeLenientBase64(std::string_view text) {
    std::string filtered;
    filtered.reserve(text.size());
    for (char c : text) {
        // "TWFu", a line break and "TWFu" become "TWFuTWFu" before decoding. Padding signs are
        // kept for the decoder to judge.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
            c == '=')
            filtered += c;
    }
    return base64Decode(filtered);
}

}  // namespace

bool KDBXXMLParser::mayBeFiled(Tag tag, std::optional<Tag> parent, std::optional<Tag> grandparent) const {
    // Uses the same two tables as recordChildElement. True means no more than possible: a Binary
    // or LocationChanged may still turn out known once its content has been read.
    Row row = rowFor(parent, grandparent, !entryStack_.empty(), !groupStack_.empty());
    return row != Row::none && !alwaysKnown(row, tag);
}

void KDBXXMLParser::recordChildElement(Tag tag, std::optional<Tag> parent, std::optional<Tag> grandparent,
                                       const CaptureElement& element) {
    // The WasParsable flags read below are set by endDispatch for the same element, so that step
    // has to come first; otherwise the outcome of an earlier element would decide.
    Row row = rowFor(parent, grandparent, !entryStack_.empty(), !groupStack_.empty());
    bool known = alwaysKnown(row, tag);
    switch (row) {
    case Row::none:
        return;
    case Row::root:
        // The count doubles as a position: a fragment met after three known children is filed with
        // 3, which places it between the third and the fourth.
        if (known)
            ++rootKnownChildCount_;
        else
            file(rootUnknownXML_, nullptr, rootKnownChildCount_, element);
        return;
    case Row::meta:
        if (known)
            ++currentMeta_.knownChildCount;
        else
            file(currentMeta_.unknownXML, nullptr, currentMeta_.knownChildCount, element);
        return;
    case Row::group: {
        GroupBuilder& group = groupStack_.back();
        if (!known) {
            // The same condition under which endDispatch stores a group's tags and notes.
            // Elsewhere their text has not been kept, so they have to be filed.
            bool plainGroupChild = !inMeta_ && entryStack_.empty();
            known = (plainGroupChild && (tag == Tag::Tags || tag == Tag::Notes)) ||
                    (tag == Tag::EnableSearching && currentEnableSearchingWasParsable_) ||
                    (tag == Tag::EnableAutoType && currentEnableAutoTypeWasParsable_) ||
                    (tag == Tag::DefaultAutoTypeSequence && currentDefaultAutoTypeSequenceWasParsable_);
        }
        if (known)
            ++group.knownChildCount;
        else
            file(group.unknownXML, nullptr, group.knownChildCount, element);
        return;
    }
    case Row::entry: {
        EntryBuilder& entry = entryStack_.back();
        if (known || (tag == Tag::AutoType && currentAutoTypeWasParsable_)) {
            ++entry.knownChildCount;
            // Attachments are left out of this second count. String, Binary, String give a
            // knownChildCount of 3 and an attachmentAnchorChildCount of 2.
            ++entry.attachmentAnchorChildCount;
        } else if (tag == Tag::Binary && currentBinaryRefWasParsable_) {
            ++entry.knownChildCount;
        } else {
            file(entry.unknownXML, nullptr, entry.knownChildCount, element);
        }
        return;
    }
    case Row::history: {
        // History has no list of its own for fragments: they go to the entry's list, marked with
        // the name "History" and placed by a separate counter.
        EntryBuilder& entry = entryStack_.back();
        if (known)
            ++entry.historyKnownChildCount;
        else
            file(entry.unknownXML, "History", entry.historyKnownChildCount, element);
        return;
    }
    case Row::entryTimes:
    case Row::groupTimes: {
        // The counter belongs to Times alone, while its fragments share the owner's list under the
        // name "Times". Mixing this counter with knownChildCount would shift the positions of both
        // kinds.
        std::int64_t& counter = row == Row::entryTimes ? entryStack_.back().timesKnownChildCount
                                                       : groupStack_.back().timesKnownChildCount;
        OpaqueXMLNodes& owner =
            row == Row::entryTimes ? entryStack_.back().unknownXML : groupStack_.back().unknownXML;
        if (known || (tag == Tag::LocationChanged && currentLocationChangedWasParsable_))
            ++counter;
        else
            file(owner, "Times", counter, element);
        return;
    }
    }
}

void KDBXXMLParser::endDispatch(Tag tag, const CaptureElement& element, std::optional<Tag> parent) {
    // Many tags occur under several parents, so each case picks its target from what is open, and
    // an open entry goes before a group. Values meant for neither are dropped here, and
    // recordChildElement decides whether their text is preserved.
    EntryBuilder* entry = innermostEntry();
    GroupBuilder* group = innermostGroup();
    // A group's own child, not one inside an entry or the metadata.
    GroupBuilder* plainGroup = (!entry && !inMeta_) ? group : nullptr;

    switch (tag) {
    case Tag::Meta:
        inMeta_ = false;
        // Starts from a fresh KPMeta, so fields not copied below keep their defaults.
        meta_ = KPMeta{};
        meta_.recycleBinUUID = currentMeta_.recycleBinUUID;
        meta_.hasRecycleBinUUIDElement = currentMeta_.hasRecycleBinUUIDElement;
        meta_.maintenanceHistoryDays = currentMeta_.maintenanceHistoryDays;
        meta_.historyMaxItems = currentMeta_.historyMaxItems;
        meta_.historyMaxSize = currentMeta_.historyMaxSize;
        // Spare capacity is given up before the move, which would otherwise carry it into the
        // finished metadata.
        currentMeta_.unknownXML.shrinkToFit();
        meta_.unknownXML = std::move(currentMeta_.unknownXML);
        meta_.customIcons = std::move(currentMeta_.customIcons);
        return;
    case Tag::RecycleBinUUID:
        if (inMeta_) {
            // Set even if the UUID cannot be read, so that an unreadable element can be told from
            // an absent one.
            currentMeta_.hasRecycleBinUUIDElement = true;
            currentMeta_.recycleBinUUID = parseUUID(currentText_);
            return;
        }
        break;
    case Tag::MaintenanceHistoryDays:
        if (inMeta_) currentMeta_.maintenanceHistoryDays = parseInteger(trimmedText());
        return;
    case Tag::HistoryMaxItems:
        if (inMeta_) currentMeta_.historyMaxItems = parseInteger(trimmedText());
        return;
    case Tag::HistoryMaxSize:
        if (inMeta_) currentMeta_.historyMaxSize = parseInteger(trimmedText());
        return;
    case Tag::CustomIcons:
        inCustomIcons_ = false;
        return;
    case Tag::Icon:
        if (inCustomIcons_) {
            // An icon needs both its UUID and decodable data. If two icons share a UUID, the later
            // data replaces the earlier.
            if (currentCustomIconUUID_ && currentCustomIconData_)
                currentMeta_.customIcons[*currentCustomIconUUID_] = std::move(*currentCustomIconData_);
            // Cleared even for an incomplete icon, so that its half is not paired with the next
            // icon's.
            currentCustomIconUUID_.reset();
            currentCustomIconData_.reset();
        }
        return;
    case Tag::Data:
        if (inCustomIcons_ && parent == Tag::Icon) currentCustomIconData_ = decodeLenientBase64(trimmedText());
        return;
    case Tag::CustomIconUUID:
        if (entry)
            entry->customIconUUID = parseUUID(currentText_);
        else if (plainGroup)
            plainGroup->customIconUUID = parseUUID(currentText_);
        return;
    case Tag::Group:
        endGroup();
        return;
    case Tag::DeletedObjects:
        inDeletedObjects_ = false;
        return;
    case Tag::DeletedObject:
        if (inDeletedObjects_) {
            if (currentDeletedObjectUUID_ && currentDeletedObjectTime_) {
                parsedDeletedObjects_.push_back({*currentDeletedObjectUUID_, *currentDeletedObjectTime_});
                currentDeletedObjectUUID_.reset();
                currentDeletedObjectTime_.reset();
            }
            inDeletedObject_ = false;
        }
        return;
    case Tag::DeletionTime:
        if (inDeletedObject_) currentDeletedObjectTime_ = parseDate(trimmedText());
        return;
    case Tag::History:
        // The guard keeps the depth from falling below zero on a History that was not counted when
        // it opened.
        if (historyDepth_ > 0) --historyDepth_;
        return;
    case Tag::Entry:
        endEntry();
        return;
    case Tag::Name:
        if (plainGroup) plainGroup->name = trimmedText();
        return;
    case Tag::Notes:
        // The direct parent is checked so that a Notes element deeper in the group cannot
        // overwrite the group's own. The text is kept untrimmed, unlike the name.
        if (parent == Tag::Group && plainGroup) {
            plainGroup->hasNotesElement = true;
            plainGroup->notes = currentText_;
        }
        return;
    case Tag::IconID:
        // A number that cannot be read becomes icon 0.
        if (entry)
            entry->iconID = parseInteger(trimmedText()).value_or(0);
        else if (group)
            group->iconID = parseInteger(trimmedText()).value_or(0);
        return;
    case Tag::Key:
        if (inKey_) {
            currentKey_ = trimmedText();
            inKey_ = false;
        }
        return;
    case Tag::Value:
        endValue();
        return;
    case Tag::String:
        if (entry) endString();
        return;
    case Tag::Binary:
        endBinary();
        return;
    case Tag::CreationTime:
    case Tag::LastModificationTime: {
        // Wherever they stand below the entry or group, custom data included.
        bool creation = tag == Tag::CreationTime;
        // The result is stored even when the date is unreadable, so a later bad element clears an
        // earlier good value.
        if (entry)
            (creation ? entry->creationTime : entry->lastModificationTime) = parseDate(trimmedText());
        else if (group)
            (creation ? group->creationTime : group->lastModificationTime) = parseDate(trimmedText());
        return;
    }
    case Tag::ExpiryTime:
        // Unlike the two times above, this one counts only directly inside Times.
        if (parent == Tag::Times && entry) entry->expiryTime = parseDate(trimmedText());
        return;
    case Tag::Expires:
        // "True" and "TRUE" count as well; other text means that the entry does not expire.
        if (parent == Tag::Times && entry) entry->expires = xmlreader::equalsLowercased(trimmedText(), "true");
        return;
    case Tag::LocationChanged:
        if (parent == Tag::Times) {
            // Cleared before the attempt, so that success with an earlier element does not mark
            // this one as known. An unreadable date leaves the old value alone and gets the
            // element filed.
            currentLocationChangedWasParsable_ = false;
            if (auto date = parseDate(trimmedText())) {
                if (entry) {
                    entry->locationChanged = date;
                    currentLocationChangedWasParsable_ = true;
                } else if (!inMeta_ && group) {
                    group->locationChanged = date;
                    currentLocationChangedWasParsable_ = true;
                }
            }
        }
        return;
    case Tag::Tags: {
        std::vector<std::string>* tags = nullptr;
        bool* hasTags = nullptr;
        // An entry takes Tags at whatever depth they occur, a group only as its direct child.
        if (entry) {
            tags = &entry->tags;
            hasTags = &entry->hasTagsElement;
        } else if (parent == Tag::Group && plainGroup) {
            tags = &plainGroup->tags;
            hasTags = &plainGroup->hasTagsElement;
        }
        if (tags) {
            *hasTags = true;
            // An empty element still sets the flag above but leaves the list as it was.
            if (auto text = trimmedText(); !text.empty()) *tags = parseTags(text);
        }
        return;
    }
    case Tag::UUID:
        // One tag serves icons, deleted objects, entries and groups, so the narrowest context is
        // tested first.
        if (inCustomIcons_) {
            currentCustomIconUUID_ = parseUUID(currentText_);
        } else if (inDeletedObject_) {
            currentDeletedObjectUUID_ = parseUUID(currentText_);
        } else if (!inMeta_ && entry) {
            // An unreadable UUID keeps the one already there, in contrast to the two cases above,
            // which store the failure and so leave the icon or object without one.
            if (auto uuid = parseUUID(currentText_)) entry->uuid = uuid;
        } else if (plainGroup) {
            if (auto uuid = parseUUID(currentText_)) plainGroup->id = *uuid;
        }
        return;
    case Tag::IsExpanded:
        // Anything but "false", empty text included, means expanded.
        if (group) group->isExpanded = !xmlreader::equalsLowercased(trimmedText(), "false");
        return;
    case Tag::EnableSearching:
    case Tag::EnableAutoType:
        if (parent == Tag::Group) {
            bool& parsable = tag == Tag::EnableSearching ? currentEnableSearchingWasParsable_
                                                         : currentEnableAutoTypeWasParsable_;
            // Stays false unless the value is both understood and stored on the group;
            // recordChildElement then preserves the element's text.
            parsable = false;
            if (plainGroup) {
                if (auto setting = parseInheritableBool(currentText_)) {
                    (tag == Tag::EnableSearching ? plainGroup->searchingEnabled : plainGroup->autoTypeEnabled) = setting;
                    parsable = true;
                }
            }
        }
        return;
    case Tag::DefaultAutoTypeSequence:
        if (parent == Tag::Group) {
            currentDefaultAutoTypeSequenceWasParsable_ = false;
            // A plain string cannot hold attributes or child elements, so an element with either
            // is left to be filed whole.
            if (plainGroup && !element.hasAttributes && !element.hasChildElements) {
                plainGroup->defaultAutoTypeSequence = std::string(currentText_);
                currentDefaultAutoTypeSequenceWasParsable_ = true;
            }
        }
        return;
    case Tag::AutoType:
        if (parent == Tag::Entry) endAutoType();
        return;
    default:
        return;
    }
}

void KDBXXMLParser::endGroup() {
    // Needs an open group. The builder leaves the stack before innermostGroup() is asked, since
    // that call would otherwise return this group as its own parent.
    GroupBuilder builder = std::move(groupStack_.back());
    groupStack_.pop_back();
    // Must come before build, which takes the entry list as it stands; this may wait for workers
    // still reading the group's runs.
    if (!builder.entryBatches.empty()) placeBatches(builder);
    auto group = GroupBuilder::build(std::move(builder), std::nullopt);
    if (auto* parent = innermostGroup())
        parent->groups.push_back(std::move(group));
    else
        rootGroups_.push_back(std::move(group));
}

KPGroupPtr KDBXXMLParser::GroupBuilder::build(GroupBuilder&& builder, const std::optional<Uuid>& recycleBinUUID) {
    // Strings, lists and fragments are moved out, so the builder must not be used afterwards. Its
    // child counters are not copied: they served to place fragments while the group was being
    // read.
    auto group = std::make_shared<KPGroup>(builder.id, std::move(builder.name));
    group->notes = std::move(builder.notes);
    group->hasNotesElement = builder.hasNotesElement;
    group->iconID = builder.iconID;
    group->customIconUUID = builder.customIconUUID;
    group->tags = std::move(builder.tags);
    group->hasTagsElement = builder.hasTagsElement;
    group->entries = std::move(builder.entries);
    group->groups = std::move(builder.groups);
    group->isExpanded = builder.isExpanded;
    group->defaultAutoTypeSequence = std::move(builder.defaultAutoTypeSequence);
    group->autoTypeEnabled = builder.autoTypeEnabled;
    group->searchingEnabled = builder.searchingEnabled;
    group->creationTime = builder.creationTime;
    group->lastModificationTime = builder.lastModificationTime;
    group->locationChanged = builder.locationChanged;
    group->recycleBinUUID = recycleBinUUID;
    builder.unknownXML.shrinkToFit();
    group->unknownXML = std::move(builder.unknownXML);
    return group;
}

}  // namespace tessaly
