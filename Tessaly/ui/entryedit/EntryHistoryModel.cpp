/*
 * Backs a list of an entry's earlier versions: it names them as rows, opens the chosen one into
 * sections of fields, and puts it back as the current entry. The versions are read from the
 * session again on each call; the shared state is the selected index, which the rows, the opened
 * fields and the restore all refer to. A restore edits the session first, then reports done, then
 * saves, and failures at either step end up as the session's save error.
 */
#include "Tessaly/ui/entryedit/EntryHistoryModel.hpp"

#include <algorithm>

#include "Tessaly/session/DatabaseSaveError.hpp"

namespace tessaly::ui {

EntryHistoryModel::EntryHistoryModel(std::shared_ptr<SessionEditing> session, const Uuid& entryID,
                                     std::function<void()> onDone)
    : session_(std::move(session)), entryID_(entryID), onDone_(std::move(onDone)) {
    auto versions = session_->historyVersions(entryID_);
    // With no history the selection stays empty, so no version opens and restore() returns early.
    if (!versions.empty()) selection_ = versions.front().index;
}

std::vector<EntryHistoryModel::Row> EntryHistoryModel::rows() const {
    std::vector<Row> rows;
    auto versions = session_->historyVersions(entryID_);
    for (std::size_t position = 0; position < versions.size(); ++position) {
        const auto& version = versions[position];
        // A row carries the version's own index for selecting, but its identifier counts list
        // places: the first row ends in ".0" even if its index is 4.
        rows.push_back({version.index, "entry-history.version." + std::to_string(position),
                        version.entry.lastModificationTime,
                        version.entry.title.empty() ? std::string("(untitled)") : version.entry.title});
    }
    return rows;
}

bool EntryHistoryModel::isEmpty() const { return session_->historyVersions(entryID_).empty(); }

// Looks the selection up by index in a fresh list, so an index that is no longer there gives none
// rather than another version.
std::optional<KPEntry> EntryHistoryModel::selectedVersion() const {
    if (!selection_) return std::nullopt;
    for (auto& version : session_->historyVersions(entryID_)) {
        if (version.index == *selection_) return std::move(version.entry);
    }
    return std::nullopt;
}

// None means no version could be opened, for lack of a selection or of the session key; an empty
// list means a version with nothing to show.
std::optional<std::vector<EntryHistoryModel::Section>> EntryHistoryModel::selectedFields() const {
    auto selected = selectedVersion();
    const auto& key = session_->sessionKey();
    if (!selected || !key) return std::nullopt;
    // Shared, because the password and one-time-code fields each hold the whole version and may
    // outlive this call.
    auto version = std::make_shared<const KPEntry>(std::move(*selected));
    auto resolved = [this](std::string_view text) { return session_->resolveReferences(text); };
    auto headed = [](std::string label, SecureString value, std::string symbol) {
        return Field{std::move(label), std::move(value), Field::Kind::plain, std::move(symbol), true, nullptr};
    };
    std::vector<Section> sections;
    Section standard;
    if (!version->title.empty()) standard.fields.push_back(headed("Title", SecureString(version->title), "textformat"));
    if (!version->username.empty()) standard.fields.push_back(headed("Username", resolved(version->username), "person"));
    // The password stays sealed here; the row opens it for a reveal or a copy only.
    if (version->password.hasValue())
        standard.fields.push_back({"Password", SecureString(), Field::Kind::password, "", true, version});
    if (!version->url.empty()) standard.fields.push_back(headed("URL", resolved(version->url), "link"));
    if (version->totpConfig)
        standard.fields.push_back({"One-Time Password", SecureString(), Field::Kind::oneTimeCode, "", true, version});
    if (!standard.fields.empty()) sections.push_back(std::move(standard));
    if (!version->notes.empty())
        sections.push_back({"Notes", {{"", resolved(version->notes), Field::Kind::notes}}});
    Section custom{"Custom Fields", {}};
    // Plain and sealed fields alike; sealed ones opened here, as the entry detail does.
    version->forEachCustomField(*key, [&](const std::string& name, std::string_view value) {
        if (!version->isDisplayableCustomField(name)) return;
        const bool isProtected = version->protectedStringKeys.contains(name);
        // A concealed field already holds its opened value; only its kind tells it from a plain
        // one.
        custom.fields.push_back({name, resolved(value), isProtected ? Field::Kind::concealed : Field::Kind::plain,
                                 "text.justify.left", false, nullptr});
    });
    // Plain character order: "Zeta" before "alpha".
    std::ranges::sort(custom.fields, [](const Field& a, const Field& b) { return a.label < b.label; });
    if (!custom.fields.empty()) sections.push_back(std::move(custom));
    if (!version->tags.empty()) {
        Section tags{"Tags", {}};
        for (const auto& tag : version->tags) tags.fields.push_back({"", SecureString(tag), Field::Kind::tag});
        sections.push_back(std::move(tags));
    }
    return sections;
}

bool EntryHistoryModel::showsRestore() const {
    if (session_->databaseReference().isReadOnly) return false;
    // An unknown format version does not block the restore; only a known 3.1 does.
    const auto& version = session_->openedFormatVersion();
    if (version && *version == KDBXParser::FileVersion::kdbx3_1()) return false;
    return selection_.has_value() && selectedVersion().has_value();
}

std::string EntryHistoryModel::confirmationMessage() const {
    return session_->restoreKeepsCurrentVersion(entryID_)
               ? "The entry's current contents are kept as a new history version, so you can undo this."
               : "This database keeps no earlier versions, so the entry's current contents will be lost. This "
                 "cannot be undone.";
}

void EntryHistoryModel::restore() {
    setConfirming(false);
    if (!selection_) return;
    try {
        session_->applyEdit({EntryEdit::restoreEntryVersion(entryID_, *selection_)});
    } catch (const std::exception&) {
        // The exception must be taken inside the handler. Returning here skips done(), so onDone_
        // does not run after a failed edit.
        session_->setSaveError(DatabaseSaveError::from(std::current_exception()));
        return;
    }
    // onDone_ may destroy this model, so the session is held locally and no member is touched
    // after done().
    auto session = session_;
    done();
    std::weak_ptr<SessionEditing> weak = session;
    // The weak pointer keeps a pending save from prolonging the session's life; if the session is
    // gone, the error is dropped.
    session->save([weak](std::exception_ptr error) {
        auto session = weak.lock();
        if (session && error) session->setSaveError(DatabaseSaveError::from(error));
    });
}

void EntryHistoryModel::done() {
    if (onDone_) onDone_();
}

}  // namespace tessaly::ui
