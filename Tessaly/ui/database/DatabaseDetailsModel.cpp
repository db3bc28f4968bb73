/*
 * Holds the state behind one database's details view: it edits the settings kept for that database
 * and builds the titled rows that describe it. Settings are read through currentReference, so the
 * shared list stays the authority and the fields here are copies that syncFromReference refreshes.
 * Name and read-only changes go through the open session if there is one and otherwise through the
 * list; the other settings go straight to the list. Observers are then told by key what to read
 * again. appear must run first, because it fills the fields and starts the load whose results
 * informationSections shows.
 */
#include "Tessaly/ui/database/DatabaseDetailsModel.hpp"

#include <cmath>
#include <cstdio>

#include "Tessaly/model/DateText.hpp"
#include "Tessaly/storage/FileLock.hpp"
#include "Tessaly/storage/Text.hpp"

namespace tessaly {

namespace {

// An absent result means no custom name, which lets the caller compare it directly with a
// reference's optional nickname. For example "  Work " gives "Work", while "   " gives nullopt.
std::optional<std::string> trimmedName(std::string_view text) {
    std::string trimmed = storage::trimmedWhitespace(text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

}  // namespace

std::shared_ptr<DatabaseDetailsModel> DatabaseDetailsModel::make(DatabaseReference reference,
                                                                 std::shared_ptr<SessionEditing> session,
                                                                 DatabaseListViewModel& list, bool ownsList,
                                                                 Environment environment) {
    // The private constructor rules out std::make_shared. The object must be owned by a
    // shared_ptr, since the callbacks rely on weak_from_this and would find no model to update
    // without one.
    return std::shared_ptr<DatabaseDetailsModel>(
        new DatabaseDetailsModel(std::move(reference), std::move(session), list, ownsList, std::move(environment)));
}

// The list is kept by reference and must outlive the model. A null session is allowed and means
// the database is not open, which sends name and read-only changes through the list.
DatabaseDetailsModel::DatabaseDetailsModel(DatabaseReference reference, std::shared_ptr<SessionEditing> session,
                                           DatabaseListViewModel& list, bool ownsList, Environment environment)
    : environment_(std::move(environment)),
      reference_(std::move(reference)),
      session_(std::move(session)),
      list_(list),
      ownsList_(ownsList) {}

// The list entry wins over the reference given at construction, which goes stale after the first
// change and serves only when the list has no such id. A copy is returned, so a caller can keep it
// while the list's databases are replaced.
DatabaseReference DatabaseDetailsModel::currentReference() const {
    if (const auto* listed = list_.reference(reference_.id)) return *listed;
    return reference_;
}

std::string DatabaseDetailsModel::displayedName() const {
    // Text still being typed counts here before it is committed; a blank field falls back to the
    // name from the reference.
    if (auto name = trimmedName(nickname_)) return *name;
    return currentReference().displayName();
}

bool DatabaseDetailsModel::isLegacyFormat() const {
    using Kind = KDBXParser::FileVersion::Kind;
    // An open session decides alone, even when it reports no version, and the file details are
    // then ignored. Without a session the answer is false until loadDetails has delivered a
    // summary.
    if (session_) {
        const auto& version = session_->openedFormatVersion();
        return version && version->kind() == Kind::kdbx3_1;
    }
    return fileInfo_ && fileInfo_->summary && fileInfo_->summary->formatVersion.kind() == Kind::kdbx3_1;
}

void DatabaseDetailsModel::reload() {
    // A list another program keeps locked keeps what is shown.
    if (auto list = storage::unlessStoreLocked(environment_.loadList)) {
        // The list has to be replaced before syncFromReference runs, because that method reads the
        // database back through list_.
        list_.setDatabases(std::move(*list));
        list_.refreshRowStatuses();
    }
    syncFromReference();
    registrar.notify("list");
}

void DatabaseDetailsModel::syncFromReference() {
    const auto current = currentReference();
    // The field follows the stored name only when that changed, so typing is never undone.
    if (current.nickname != storedNickname_ || !storedNickname_) {
        storedNickname_ = current.nickname;
        setIfChanged(nickname_, current.nickname.value_or(""), registrar, "nickname");
    }
    setIfChanged(isQuickLaunch_, current.isQuickLaunch, registrar, "isQuickLaunch");
}

void DatabaseDetailsModel::setNickname(std::string text) { setIfChanged(nickname_, std::move(text), registrar, "nickname"); }

void DatabaseDetailsModel::commitNickname() {
    // Both sides are optional names, so clearing the field of a named database is a change to
    // nullopt, while clearing an unnamed one ends at the next line without a write.
    const auto name = trimmedName(nickname_);
    if (name == currentReference().nickname) return;
    // A change the list cannot take is reported as the list's own changes are.
    if (session_) {
        // The session writes the store itself, so the list in memory is behind afterwards and
        // reload fetches it. If stored returns false there is nothing new to fetch, and control
        // falls through to the sync at the end.
        if (list_.stored([&] { session_->renameDatabase(name); })) return reload();
    } else {
        // This path finishes later: the completion from listChanged does the sync and the
        // notification, so neither is done here.
        list_.setNickname(reference_.id, name, listChanged());
        return;
    }
    syncFromReference();
    registrar.notify("list");
}

DatabaseListViewModel::StoredCompletion DatabaseDetailsModel::listChanged() {
    // The completion holds the model weakly, so a pending store neither keeps a closed view's
    // model alive nor touches a destroyed one. Its bool is ignored because the fields follow the
    // list whether or not the change was stored.
    std::weak_ptr<DatabaseDetailsModel> weak = weak_from_this();
    return [weak](bool) {
        if (auto self = weak.lock()) {
            self->syncFromReference();
            self->registrar.notify("list");
        }
    };
}

void DatabaseDetailsModel::applyQuickLaunch(bool on) {
    // The list call receives no on or off value, so it is made only when the wanted state differs
    // from the stored one.
    if (on != currentReference().isQuickLaunch) list_.setQuickLaunch(currentReference());
    isQuickLaunch_ = !on;  // so that the stored state is announced even when it equals the toggle
    // The state is read again after the list call. With on true and the change stored, the field
    // goes to false above and to true here, which counts as a change and notifies.
    setIfChanged(isQuickLaunch_, currentReference().isQuickLaunch, registrar, "isQuickLaunch");
    registrar.notify("list");
}

std::string DatabaseDetailsModel::editingFooter() const {
    return std::string(isLegacyFormat() ? legacyFooter : readOnlyFooter);
}

void DatabaseDetailsModel::applyReadOnly(bool on) {
    if (isLegacyFormat()) return;  // a legacy database stays read-only
    if (session_) {
        // The session path needs a reload for the same reason as in commitNickname. When the write
        // fails, the closing notification makes observers read the unchanged setting again.
        if (list_.stored([&] { session_->setReadOnly(on); })) return reload();
    } else {
        return list_.setReadOnly(reference_.id, on, listChanged());
    }
    registrar.notify("list");
}

void DatabaseDetailsModel::setAutoFillEnabled(bool on) {
    list_.setAutoFillEnabled(on, reference_.id);
    registrar.notify("list");
}

std::string DatabaseDetailsModel::keyFileName() const { return currentReference().keyFileFilename.value_or("None"); }

void DatabaseDetailsModel::selectKeyFile(const std::filesystem::path& url) {
    try {
        list_.updateReference(reference_.id, [&](DatabaseReference& r) { DatabaseListViewModel::setKeyFile(r, url); });
    } catch (...) {
        return;  // no bookmark: the reference stays as it was
    }
    registrar.notify("list");
}

void DatabaseDetailsModel::clearKeyFile() {
    try {
        list_.updateReference(reference_.id,
                              [](DatabaseReference& r) { DatabaseListViewModel::setKeyFile(r, std::nullopt); });
    } catch (...) {
    }
    registrar.notify("list");
}

void DatabaseDetailsModel::setExportRequest(std::optional<DatabaseExportRequest> request) {
    setIfChanged(exportRequest_, std::move(request), registrar, "exportRequest");
}

void DatabaseDetailsModel::installAutoFillRefreshHandler() {
    // A list that was not made for this view, or that already has a handler, is left as it is.
    // Repeated calls to appear therefore install the handler once.
    if (!ownsList_ || list_.autoFillEnabledRefreshHandler) return;
    // The list can outlive this model, so its handler holds the session weakly and does not keep
    // the database open. With no session the pointer is empty and the handler returns at once.
    std::weak_ptr<SessionEditing> weak = session_;
    list_.autoFillEnabledRefreshHandler = [weak](const Uuid& id) {
        auto session = weak.lock();
        // The handler is given the id of the database concerned, while the session holds the
        // contents of just one, so other ids are ignored.
        if (!session || session->databaseReference().id != id) return;
        if (const auto& tree = session->rootGroup()) session->refreshAutoFillIdentities(*tree);
    };
}

void DatabaseDetailsModel::appear() {
    installAutoFillRefreshHandler();
    // Forgetting the stored name forces the next sync to fill the field, so a view that appears
    // again starts from the stored name and not from text left uncommitted.
    storedNickname_.reset();
    syncFromReference();
    loadDetails();
}

void DatabaseDetailsModel::loadDetails() {
    const auto reference = currentReference();
    // Backups are listed right here on the calling thread, before the file read starts, so their
    // rows do not wait for it.
    backups_ = environment_.backups(reference);
    registrar.notify("backups");
    // Each load takes a new number and only the newest may deliver. If the view appears twice, the
    // first load carries 1 while the counter stands at 2, and its result is dropped.
    const std::uint64_t generation = ++loadGeneration_;
    std::weak_ptr<DatabaseDetailsModel> weak = weak_from_this();
    using Info = std::optional<DatabaseFileInfo>;
    // The loader and the reference are copied into the read, which may still be running after the
    // model is gone and so must not reach into it.
    auto load = environment_.loadFileInfo;
    CoordinatedFileReader::withTimeout<Info>(
        environment_.limit, [load, reference]() -> Info { return load(reference); }, *environment_.mainQueue,
        *environment_.scheduler,
        [weak, generation](Outcome<Info> outcome) {
            auto self = weak.lock();
            if (!self || self->loadGeneration_ != generation) return;
            Info info;
            // An error leaves info empty, so a failed read also clears earlier details and the
            // section shows its unavailable note.
            if (auto* value = std::get_if<Info>(&outcome)) info = std::move(*value);
            self->fileInfo_ = std::move(info);
            // Set here once and not raised again by later loads, so a repeated load keeps the
            // current rows on screen until its result arrives.
            self->isLoadingFileInfo_ = false;
            self->registrar.notify("fileInfo");
        },
        environment_.startFileRead);
}

// ---- Information sections

std::string DatabaseDetailsModel::cipherName(const std::optional<KDBXOuterCipher>& cipher) {
    if (!cipher) return "Unknown";
    switch (*cipher) {
        case KDBXOuterCipher::aes256CBC: return "AES-256";
        case KDBXOuterCipher::chacha20: return "ChaCha20";
        case KDBXOuterCipher::twofish256CBC: return "Twofish-256-CBC";
    }
    // Reached only by a value outside the listed enumerators. With no default case, compilers can
    // warn when a new cipher is added without a name.
    return "Unknown";
}

std::string DatabaseDetailsModel::keyDerivationName(KDBXFileSummary::KeyDerivation::Kind kind) {
    using Kind = KDBXFileSummary::KeyDerivation::Kind;
    switch (kind) {
        case Kind::aesKDF: return "AES-KDF";
        case Kind::argon2d: return "Argon2d";
        case Kind::argon2id: return "Argon2id";
        case Kind::unknown: return "Unknown";
    }
    return "Unknown";
}

// Decimal units, as file managers show sizes.
std::string DatabaseDetailsModel::fileSizeText(std::int64_t bytes) {
    if (bytes == 0) return "Zero KB";
    // Zero has already returned above, so a negative size is shown as "0 bytes".
    if (bytes < 0) bytes = 0;
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // The limit is 999.95 and not 1000 because one decimal would round such a value up to 1000.0.
    // For example 999950 bytes is 999.95 KB, which becomes 0.99995 and prints as "1.0 MB". The
    // second condition stops at the last unit.
    while (value >= 999.95 && unit + 1 < std::size(units)) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    // Kilobytes are shown whole, with halves rounded away from zero: 2500 bytes gives "3 KB".
    // Larger units keep one decimal, so 2500000 bytes gives "2.5 MB".
    if (unit == 0) std::snprintf(text, sizeof text, "%.0f %s", std::round(value), units[unit]);
    else std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string DatabaseDetailsModel::dateText(Date date) const { return dateTimeText(date, environment_.locale); }

std::vector<DatabaseDetailsModel::Section> DatabaseDetailsModel::informationSections() const {
    const auto current = currentReference();
    // Refers into the local copy above, which must stay alive for the whole method.
    const auto& cloud = current.source.cloud;
    std::vector<Section> sections;

    Section metadata{"metadata", "Metadata", std::nullopt, {}, std::nullopt, {}, false};
    metadata.rows.push_back({"Added", dateText(current.addedAt), std::nullopt, {}, {}, {}, {}});
    if (current.lastOpenedAt)
        metadata.rows.push_back({"Last Opened", dateText(*current.lastOpenedAt), std::nullopt, {}, {}, {}, {}});
    sections.push_back(std::move(metadata));

    Section file{"file", "Database File", std::nullopt, {}, std::nullopt, {}, false};
    if (cloud) file.footer = "Values reflect the locally cached copy of this database.";
    // Details already present are shown even if the loading flag is set; the flag only separates
    // not read yet from could not be read.
    if (!fileInfo_ && isLoadingFileInfo_) {
        file.placeholder = "Reading database file\u2026";
        file.isLoading = true;
    } else if (!fileInfo_) {
        file.placeholder = "File details are unavailable.";
    } else {
        const auto& info = *fileInfo_;
        if (info.summary)
            file.rows.push_back({"Format", info.summary->formatVersionText(), std::nullopt,
                                 "database-details.file-format", {}, {}, {}});
        if (info.fileSizeBytes)
            file.rows.push_back({"Size", fileSizeText(*info.fileSizeBytes), std::nullopt, "database-details.file-size",
                                 {}, {}, {}});
        if (info.modifiedAt) file.rows.push_back({"Modified", dateText(*info.modifiedAt), std::nullopt, {}, {}, {}, {}});
        // The summary is tested a second time to keep the row order: format, size and modified
        // date come before the encryption rows. Without a summary only size and date can appear.
        if (info.summary) {
            const auto& s = *info.summary;
            file.rows.push_back({"Encryption", cipherName(s.cipher), std::nullopt, "database-details.encryption", {}, {}, {}});
            file.rows.push_back({"Key Derivation", keyDerivationName(s.keyDerivation.kind), s.keyDerivationText(),
                                 "database-details.key-derivation", {}, {}, {}});
            file.rows.push_back({"Compression", s.isCompressed ? "GZip" : "None", std::nullopt,
                                 "database-details.compression", {}, {}, {}});
        }
    }
    sections.push_back(std::move(file));

    Section exportSection{"export", "Export", std::nullopt, {}, std::nullopt, {}, false};
    exportSection.footer =
        cloud ? "Saves the locally cached copy of the database as Calvento currently has it. Use it to merge changes "
                "into your main file with another KeePass app when a cloud upload is stuck."
              : "Saves a copy of the database as Calvento currently has it. Use it to merge changes into your main file "
                "with another KeePass app when a cloud upload is stuck.";
    exportSection.rows.push_back({"Export Copy\u2026", {}, std::nullopt, "database-details.export-copy",
                                  DatabaseExportRequest::currentCopy(current), {}, {}});
    sections.push_back(std::move(exportSection));

    Section backups{"backups", "Backups",
                    "Calvento keeps the last five backups it made before saving or replacing this database on this "
                    "device.",
                    {}, std::nullopt, {}, false};
    if (backups_.empty()) {
        backups.placeholder = "No backups on this device.";
        backups.placeholderIdentifier = "database-details.backups-empty";
    }
    for (const auto& backup : backups_) {
        // A backup without a known creation time is labelled with its file name, so the row still
        // tells it apart.
        const std::string label = backup.createdAt ? dateText(*backup.createdAt) : backup.url.filename().string();
        backups.rows.push_back({label, {}, std::nullopt, "database-details.backup-row",
                                DatabaseExportRequest::ofBackup(backup, current), {}, {}});
    }
    sections.push_back(std::move(backups));

    const auto status = list_.rowStatus(reference_.id);
    // Both halves are needed: the reference supplies path and sync times, the row status supplies
    // account and connection. If either is absent the section is left out.
    if (cloud && status.cloudState) {
        const auto& state = *status.cloudState;
        Section sync{"cloud", "Cloud Sync", std::nullopt, {}, std::nullopt, {}, false};
        sync.footer = state.isConnected
                          ? "Cloud databases are cached locally and refreshed whenever you open them in the main app. "
                            "AutoFill uses the cached copy only."
                          : "This account is disconnected. Calvento keeps the cached copy until you remove the "
                            "database.";
        Row provider{"Provider", state.providerName, std::nullopt, {}, {}, std::nullopt, cloudProviderKind(cloud->provider)};
        // A provider that maps to no known kind still gets an icon through this symbol name;
        // otherwise the kind decides and the symbol stays unset.
        if (!provider.providerKind) provider.providerSymbol = "icloud";
        sync.rows.push_back(std::move(provider));
        sync.rows.push_back({"Account", state.accountLabel, std::nullopt, {}, {}, {}, {}});
        sync.rows.push_back({"Path", cloud->displayPath, std::nullopt, {}, {}, {}, {}});
        if (cloud->remoteModifiedAt)
            sync.rows.push_back({"Remote Modified", dateText(*cloud->remoteModifiedAt), std::nullopt, {}, {}, {}, {}});
        if (cloud->lastSyncedAt)
            sync.rows.push_back({"Last Sync", dateText(*cloud->lastSyncedAt), std::nullopt, {}, {}, {}, {}});
        sync.rows.push_back({"Status", state.warningText.value_or("Healthy"), std::nullopt, {}, {}, {}, {}});
        sections.push_back(std::move(sync));
    }
    return sections;
}

}  // namespace tessaly
