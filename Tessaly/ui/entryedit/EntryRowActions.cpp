/*
 * Decides which actions an entry's context menu offers and carries out the copy ones.
 * canModifyEntry is the common gate for duplicate, merge and move, while the copy items depend on
 * the entry's contents and, for the password, on a session key. Each copy writes through the
 * environment's callback and then records a copy event on the session. Duplicating ends in an
 * editor prefilled from the entry; merge and move appear here only as menu items.
 */
#include "Tessaly/ui/entryedit/EntryRowActions.hpp"

#include <algorithm>

#include "Tessaly/model/TOTPAlgorithm.hpp"
#include "Tessaly/model/TOTPGenerator.hpp"

namespace tessaly::ui {

bool canModifyEntry(const SessionBrowsing& session, const Uuid& entryID) {
    if (session.databaseReference().isReadOnly) return false;
    // A session that reports no format version is not held back by this check.
    const auto& version = session.openedFormatVersion();
    if (version && *version == KDBXParser::FileVersion::kdbx3_1()) return false;
    return !session.recycleBinEntryIDs().contains(entryID);
}

std::vector<EntryRowMenuItem> EntryRowActions::menuItems(const KPEntry& entry, const SessionBrowsing& session) {
    using Action = EntryRowMenuItem::Action;
    std::vector<EntryRowMenuItem> items;
    if (!entry.username.empty()) {
        items.push_back({Action::copyUsername, "Copy Username", "entry-row.copy-username-context"});
    }
    // The conditions are independent. A read-only database with a key still offers both copies,
    // while a modifiable entry without a key offers Copy Username, Merge and Move but not
    // Duplicate.
    if (entry.password.hasValue() && session.sessionKey()) {
        items.push_back({Action::copyPassword, "Copy Password", "entry-row.copy-password-context"});
    }
    if (canDuplicate(session, entry.id)) {
        items.push_back({Action::duplicate, "Duplicate", "entry-row.duplicate-context"});
    }
    if (canModifyEntry(session, entry.id)) {
        items.push_back({Action::merge, "Merge Into Another Entry\u2026", "entry-row.merge-context"});
        items.push_back({Action::move, "Move to Group", "entry-row.move-context"});
    }
    return items;
}

void EntryRowActions::copyUsername(const KPEntry& entry, SessionBrowsing& session, const Environment& environment) {
    if (entry.username.empty() || !environment.copy) return;
    // The stored user name may refer to another field, so the resolved text is what gets copied.
    // It stays in a local because copy receives only a view of it.
    auto resolved = session.resolveReferences(entry.username);
    environment.copy(resolved.view());
    session.setLastEntryCopy(EntryCopyEvent::make(entry.id, CopiedEntryField::username));
}

void EntryRowActions::copyPassword(const KPEntry& entry, const std::shared_ptr<SessionBrowsing>& session,
                                   const Environment& environment) {
    if (!session || !entry.password.hasValue() || !session->sessionKey() || !environment.copy) return;
    // The owner's answer may come much later, so the closure owns what it needs: the entry and the
    // write callback by value, the session weakly, and the lock cycle as it was at the request.
    auto copy = [weak = std::weak_ptr<SessionBrowsing>(session), cycle = session->lockCycleID(), entry,
                 write = environment.copy] {
        auto session = weak.lock();
        // The owner's prompt may have outlived the unlock that asked for it.
        if (!session || session->lockCycleID() != cycle || !session->sessionKey()) return;
        // Resolved only now, after the check, so the closure never carries the resolved password
        // while the prompt is open.
        auto password = session->resolvedPassword(entry);
        if (password.empty()) return;
        write(password.view());
        session->setLastEntryCopy(EntryCopyEvent::make(entry.id, CopiedEntryField::password));
    };
    // Without this callback no check is required. When one is required but there is no way to ask,
    // the next test gives up and copies nothing.
    if (!environment.requiresOwnerCheckToCopy || !environment.requiresOwnerCheckToCopy()) {
        copy();
        return;
    }
    if (!environment.confirmOwnerToCopy) return;
    environment.confirmOwnerToCopy([copy](bool passed) {
        if (passed) copy();
    });
}

void EntryRowActions::copyVerificationCode(const KPEntry& entry, SessionBrowsing& session,
                                           const Environment& environment) {
    if (!entry.totpConfig || !session.sessionKey() || !environment.copy) return;
    const TOTPConfig& config = *entry.totpConfig;
    // The clock can be supplied by the environment, which makes the code reproducible for a given
    // time; otherwise the current time is used.
    const Date now = environment.now ? environment.now() : Date::now();
    auto secret = TOTPGenerator::resolveSecret(config, *session.sessionKey());
    std::string code = secret ? generateCode(ByteView(secret->data.data(), secret->data.size()), config.algorithm,
                                             config.digits, config.period, now)
                              : std::string("------");
    environment.copy(code);
    session.setLastEntryCopy(EntryCopyEvent::make(entry.id, CopiedEntryField::verificationCode));
}

bool EntryRowActions::canDuplicate(const SessionBrowsing& session, const Uuid& entryID) {
    // The key is needed on top of the modify rules because makeDuplicateEditor hands it to the
    // editor and returns null without it.
    return canModifyEntry(session, entryID) && session.sessionKey() != nullptr;
}

std::vector<std::string> EntryRowActions::knownTags(const SessionBrowsing& session) {
    std::vector<std::string> tags;
    tags.reserve(session.tagEntryIDs().size());
    for (const auto& [tag, ids] : session.tagEntryIDs()) tags.push_back(tag);
    // The index's own order doesn't matter here, except that names comparing equal keep it.
    std::ranges::stable_sort(tags, [](const std::string& a, const std::string& b) {
        return SessionBrowsing::localizedTitleOrder(a, b);
    });
    return tags;
}

std::shared_ptr<EntryEditViewModel> EntryRowActions::makeDuplicateEditor(const SessionBrowsing& session,
                                                                         const Uuid& entryID) {
    // Null means no key, no such entry or no parent group. The read-only, format and recycle bin
    // rules are not repeated here, so callers ask canDuplicate first.
    const auto& key = session.sessionKey();
    if (!key) return nullptr;
    const KPEntry* entry = session.entry(entryID);
    if (!entry) return nullptr;
    auto parent = session.parentGroupID(entryID);
    if (!parent) return nullptr;
    return EntryEditViewModel::initDuplicating(*entry, *key, *parent, knownTags(session),
                                               session.inheritedTagsForGroup(*parent));
}

}  // namespace tessaly::ui
