/*
 * Backs the icon picker for an entry, both as a plain model fed by callbacks and, through
 * forEntry, wired to a session. A choice goes out through onSelect and then closes the picker. A
 * download runs under its own cancellation source, and its completion either closes the picker or
 * stores an error message. The session callbacks hold the session weakly and request the save
 * themselves, so the model never touches the database directly.
 */
#include "Tessaly/ui/entryedit/EntryIconPickerModel.hpp"

#include "Tessaly/platform/net/URLError.hpp"
#include "Tessaly/session/DatabaseSaveError.hpp"

namespace tessaly::ui {

std::shared_ptr<EntryIconPickerModel> EntryIconPickerModel::make(std::string entryTitle, EntryIconSelection selection,
                                                                 std::vector<SessionEditing::CustomIcon> customIcons,
                                                                 bool canDownloadFavicon, Environment environment) {
    // The constructor is private, which rules out make_shared. Handing the object to a shared_ptr
    // here also sets up the weak_from_this that download() relies on.
    std::shared_ptr<EntryIconPickerModel> model(new EntryIconPickerModel());
    model->entryTitle_ = std::move(entryTitle);
    model->selection_ = std::move(selection);
    model->customIcons_ = std::move(customIcons);
    model->canDownloadFavicon_ = canDownloadFavicon;
    model->environment_ = std::move(environment);
    return model;
}

std::shared_ptr<EntryIconPickerModel> EntryIconPickerModel::forEntry(const std::shared_ptr<SessionEditing>& session,
                                                                     const Uuid& entryID, std::function<void()> dismiss) {
    const KPEntry* entry = session->entry(entryID);
    // An entry that is no longer there gives an empty title and standard icon 0; a custom icon,
    // when set, takes precedence over iconID.
    std::string title = entry ? entry->title : std::string();
    EntryIconSelection selection = EntryIconSelection::standard(entry ? entry->iconID : 0);
    if (entry && entry->customIconUUID) selection = EntryIconSelection::custom(*entry->customIconUUID);
    std::weak_ptr<SessionEditing> weak = session;
    Environment environment;
    // A failed change becomes the session's save error and requests no save. The picker closes
    // either way, so the error has to live on the session.
    environment.onSelect = [weak, entryID](const EntryIconSelection& icon) {
        auto session = weak.lock();
        if (!session) return;
        try {
            session->setEntryIcon(icon, entryID);
        } catch (const std::exception&) {
            session->setSaveError(DatabaseSaveError::from(std::current_exception()));
            return;
        }
        session->requestSave();
    };
    environment.downloadFavicon = [weak, entryID](CancellationToken token, std::function<void(std::exception_ptr)> done) {
        auto session = weak.lock();
        // Completing with a cancellation, rather than just returning, lets download() clear its
        // busy flag without showing an error.
        if (!session) return done(std::make_exception_ptr(URLError(URLErrorCode::cancelled)));
        session->downloadWebsiteIcon(entryID, token, [weak, done](std::exception_ptr error) {
            auto session = weak.lock();
            if (!error && session) session->requestSave();
            done(error);
        });
    };
    environment.dismiss = std::move(dismiss);
    return make(std::move(title), selection, session->customIcons(), session->canDownloadWebsiteIcon(entryID),
                std::move(environment));
}

EntryIconPickerModel::~EntryIconPickerModel() {
    if (download_) download_->cancel();
}

std::string EntryIconPickerModel::title() const { return entryTitle_.empty() ? "Entry Icon" : entryTitle_; }

const std::vector<std::int64_t>& EntryIconPickerModel::standardIconIDs() {
    // The tessaly:: qualifier picks the free function; the bare name would find this member and
    // call it recursively. The list is built on the first call and then shared.
    static const std::vector<std::int64_t> ids = tessaly::standardIconIDs();
    return ids;
}

std::string EntryIconPickerModel::scrollID(const EntryIconSelection& selection) {
    if (const auto* custom = std::get_if<EntryIconSelection::Custom>(&selection.value)) {
        return "custom." + custom->uuid.string();
    }
    return "standard." + std::to_string(std::get<EntryIconSelection::Standard>(selection.value).iconID);
}

std::string EntryIconPickerModel::identifier(const EntryIconSelection& selection) {
    return "entry-icon-picker." + scrollID(selection);
}

void EntryIconPickerModel::select(const EntryIconSelection& selection) {
    if (environment_.onSelect) environment_.onSelect(selection);
    if (environment_.dismiss) environment_.dismiss();
}

void EntryIconPickerModel::download() {
    if (!isDownloadEnabled() || !environment_.downloadFavicon) return;
    // Set before the callback runs, because the completion can arrive at once, as it does when the
    // session is gone. Setting it afterwards would leave the picker busy for good.
    setIfChanged(isDownloading_, true, registrar_, "isDownloading");
    download_.emplace();
    // The completion keeps its own copy, so it asks about the download it belongs to even after a
    // later download() replaces download_.
    auto source = *download_;
    std::weak_ptr<EntryIconPickerModel> weak = weak_from_this();
    environment_.downloadFavicon(source.token(), [weak, source](std::exception_ptr error) {
        // The lock also keeps the model alive to the end of the completion, since dismiss may
        // release its other owners before isDownloading_ is cleared.
        auto self = weak.lock();
        if (!self) return;
        bool cancelled = source.isCancelled();
        if (error && !cancelled) {
            try {
                std::rethrow_exception(error);
            } catch (const URLError& e) {
                cancelled = e.code() == URLErrorCode::cancelled;
            } catch (...) {
            }
        }
        if (!error) {
            if (self->environment_.dismiss) self->environment_.dismiss();
        } else if (!cancelled) {
            std::string message;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                message = e.what();
            } catch (...) {
            }
            setIfChanged(self->downloadErrorMessage_, std::optional(message), self->registrar_, "downloadErrorMessage");
        }
        setIfChanged(self->isDownloading_, false, self->registrar_, "isDownloading");
    });
}

void EntryIconPickerModel::disappeared() {
    // The busy flag is left to the completion, which still runs after a cancellation and then
    // shows no message.
    if (download_) download_->cancel();
}

}  // namespace tessaly::ui
