/*
 * Turns a stored entry into the ordered list of sections that a view renders. build looks the
 * entry up in the session, checks each condition once and appends the sections that apply, so the
 * order of the blocks is the order on screen. The small functions beside it answer questions about
 * that result or supply parts of it. Nothing is kept between calls, and the current time comes in
 * as an argument.
 */
#include "Tessaly/ui/entry/EntryDetailContent.hpp"

#include <algorithm>

#include "Tessaly/model/PasskeyCredential.hpp"
#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly::EntryDetail {

// A given key is returned verbatim, without lower-casing. Otherwise "Card Number" becomes
// "card_number"; characters other than spaces get no replacement, so "One-Time Code" becomes
// "one-time_code".
std::string fieldKey(std::string_view label, const std::optional<std::string>& accessibilityKey) {
    if (accessibilityKey) return *accessibilityKey;
    std::string key = unicode::lowercased(label);
    std::replace(key.begin(), key.end(), ' ', '_');
    return key;
}

// The pointer refers into sections and is valid until that vector changes or the Content goes
// away. For a kind that can repeat, such as additionalURL, it gives the first one.
const Section* Content::section(SectionKind kind) const {
    for (const auto& s : sections)
        if (s.kind == kind) return &s;
    return nullptr;
}

std::vector<SectionKind> Content::kinds() const {
    std::vector<SectionKind> out;
    for (const auto& s : sections) out.push_back(s.kind);
    return out;
}

// Clearing the copy identifier on two copies and using the defaulted comparison means a field
// added to Section later takes part here without further work.
bool Section::sameRow(const Section& other) const {
    Section a = *this, b = other;
    a.externalCopyID.reset();
    b.externalCopyID.reset();
    return a == b;
}

bool isEditable(const SessionBrowsing& session) {
    if (session.databaseReference().isReadOnly) return false;
    const auto& version = session.openedFormatVersion();
    // An unknown format version counts as editable; only a known 3.1 is refused.
    return !version || !(*version == KDBXParser::FileVersion::kdbx3_1());
}

// Disabled is tested first, so it hides a custom sequence the entry may also have. No value means
// the details section gets no Auto-Type row.
std::optional<std::string> autoTypeSummary(const SessionBrowsing& session, const KPEntry& entry) {
    if (!session.isAutoTypeEnabled(entry.id)) return std::string("Disabled");
    if (entry.autoType && entry.autoType->defaultSequence && !entry.autoType->defaultSequence->empty())
        return std::string("Custom sequence");
    return std::nullopt;
}

namespace {

Section make(SectionKind kind, std::string header = {}) {
    // The braces matter: kind has no default of its own and would otherwise start indeterminate.
    Section section{};
    section.kind = kind;
    section.header = std::move(header);
    return section;
}

}  // namespace

Content build(const SessionBrowsing& session, const Uuid& entryID, Date now) {
    Content content;
    const KPEntry* entry = session.entry(entryID);
    // The session key test also guards the custom fields block below, which dereferences the key
    // without asking again. The content returned here keeps isAvailable false and has no sections.
    if (!entry || !session.sessionKey()) return content;
    content.isAvailable = true;
    content.isEditable = isEditable(session);
    auto& sections = content.sections;
    auto resolve = [&](std::string_view text) { return session.resolveReferences(text); };

    {
        Section header = make(SectionKind::header);
        // The title is taken as stored, without resolving references as the username, URL and
        // notes do.
        header.text = SecureString(entry->title.empty() ? untitled : std::string_view(entry->title));
        header.iconURL = entry->url;
        header.iconID = entry->iconID;
        header.customIconUUID = entry->customIconUUID;
        sections.push_back(std::move(header));
    }
    if (entry->isExpired(now)) sections.push_back(make(SectionKind::expiryWarning));
    if (!entry->username.empty()) {
        Section row = make(SectionKind::username, "Username");
        row.text = resolve(entry->username);
        row.externalCopyID = session.copyEventID(entryID, CopiedEntryField::username);
        sections.push_back(std::move(row));
    }
    // The row carries no text, so the password itself does not enter the content; its presence is
    // all that is recorded. The one-time code row works the same way.
    if (entry->password.hasValue()) {
        Section row = make(SectionKind::password, "Password");
        row.externalCopyID = session.copyEventID(entryID, CopiedEntryField::password);
        sections.push_back(std::move(row));
    }
    if (!entry->url.empty()) {
        Section row = make(SectionKind::url, "URL");
        row.label = "URL";
        row.text = resolve(entry->url);
        row.externalCopyID = session.copyEventID(entryID, CopiedEntryField::url);
        sections.push_back(std::move(row));
    }
    {
        auto urls = entry->additionalURLs();
        for (std::size_t i = 0; i < urls.size(); ++i) {
            Section row = make(SectionKind::additionalURL);
            // The main URL is number one, so index 0 becomes "URL 2" and index 1 "URL 3". The
            // numbering is the same when the main URL is empty and has no row.
            row.label = "URL " + std::to_string(i + 2);
            row.header = row.label;
            row.text = resolve(urls[i]);
            sections.push_back(std::move(row));
        }
    }
    if (entry->totpConfig) {
        Section row = make(SectionKind::oneTimeCode, "One-Time Password");
        row.externalCopyID = session.copyEventID(entryID, CopiedEntryField::verificationCode);
        sections.push_back(std::move(row));
    }
    if (!entry->notes.empty()) {
        Section row = make(SectionKind::notes, "Notes");
        row.text = resolve(entry->notes);
        sections.push_back(std::move(row));
    }
    {
        std::optional<EncryptedValue> key;
        if (entry->passkeyPrivateKey) key = *entry->passkeyPrivateKey;
        // The passkey is assembled from custom fields plus the separately held private key, which
        // may be absent. When fromEntry yields nothing, no section appears.
        if (auto passkey = PasskeyCredential::fromEntry(entry->customFields, key)) {
            Section row = make(SectionKind::passkey, "Passkey");
            row.text = SecureString(passkey->relyingParty);
            row.secondText = passkey->username;
            sections.push_back(std::move(row));
        }
    }
    {
        std::vector<CustomFieldItem> shown;
        // Values are resolved inside the callback and stored as the result, so the view of the
        // value is not kept past the call. The protected flag is looked up by field name.
        entry->forEachCustomField(*session.sessionKey(), [&](const std::string& name, std::string_view value) {
            if (entry->isDisplayableCustomField(name))
                shown.push_back({name, resolve(value), entry->protectedStringKeys.contains(name)});
        });
        // Plain code-point order: "B" before "a" before "b".
        std::sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
        if (!shown.empty()) {
            Section row = make(SectionKind::customFields, "Custom Fields");
            row.customFields = std::move(shown);
            sections.push_back(std::move(row));
        }
    }
    if (!entry->attachments.empty()) sections.push_back(make(SectionKind::attachments, "Attachments"));
    {
        auto tags = session.additionalInheritedTags(entryID);
        // One non-empty list is enough; own and inherited tags stay apart so the view can tell
        // them from each other.
        if (!tags.own.empty() || !tags.inherited.empty()) {
            Section row = make(SectionKind::tags, "Tags");
            row.ownTags = std::move(tags.own);
            row.inheritedTags = std::move(tags.inherited);
            sections.push_back(std::move(row));
        }
    }
    {
        Section row = make(SectionKind::details, "Details");
        using Kind = DetailItem::Kind;
        if (auto summary = autoTypeSummary(session, *entry))
            row.details.push_back({Kind::autoType, "Auto-Type", summary, std::nullopt, "entry-detail.auto-type-summary"});
        if (entry->creationTime)
            row.details.push_back({Kind::created, "Created", std::nullopt, entry->creationTime, ""});
        if (entry->lastModificationTime)
            row.details.push_back({Kind::modified, "Modified", std::nullopt, entry->lastModificationTime, ""});
        // The date alone is not enough: an entry with a stored expiry time but the expires flag
        // off gets no row.
        if (entry->expires && entry->expiryTime)
            row.details.push_back({Kind::expires, "Expires", std::nullopt, entry->expiryTime, "entry-detail.expiry"});
        // Each row above is conditional, so the section can end up empty and is then left out.
        if (!row.details.empty()) sections.push_back(std::move(row));
    }
    if (!entry->history.empty()) {
        Section row = make(SectionKind::history);
        // Only the number of older versions is passed on, not their contents.
        row.historyCount = entry->history.size();
        sections.push_back(std::move(row));
    }
    return content;
}

}  // namespace tessaly::EntryDetail
