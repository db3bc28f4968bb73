#pragma once

// The icon picker of one entry: the standard and custom icons, the current one, the
// website-icon download. It changes nothing itself; its caller applies the choice.
// Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/editing/EntryEdit.hpp"
#include "Tessaly/platform/Cancellation.hpp"
#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/session/SessionEditing.hpp"

namespace tessaly::ui {

class EntryIconPickerModel : public std::enable_shared_from_this<EntryIconPickerModel> {
public:
    struct Environment {
        std::function<void(const EntryIconSelection&)> onSelect;
        // Fetches and applies the website icon; the completion runs once on the main queue,
        // with none for success.
        std::function<void(CancellationToken, std::function<void(std::exception_ptr)>)> downloadFavicon;
        std::function<void()> dismiss;
    };

    static constexpr std::string_view downloadErrorTitle = "Couldn\u2019t Download Icon";

    static std::shared_ptr<EntryIconPickerModel> make(std::string entryTitle, EntryIconSelection selection,
                                                      std::vector<SessionEditing::CustomIcon> customIcons,
                                                      bool canDownloadFavicon, Environment environment);
    // The entry detail's picker for one entry of the session.
    static std::shared_ptr<EntryIconPickerModel> forEntry(const std::shared_ptr<SessionEditing>& session,
                                                          const Uuid& entryID, std::function<void()> dismiss);
    ~EntryIconPickerModel();

    ObservationRegistrar& registrar() { return registrar_; }
    std::string title() const;
    const EntryIconSelection& selection() const { return selection_; }
    const std::vector<SessionEditing::CustomIcon>& customIcons() const { return customIcons_; }
    static const std::vector<std::int64_t>& standardIconIDs();
    static std::string scrollID(const EntryIconSelection& selection);
    static std::string identifier(const EntryIconSelection& selection);

    bool isDownloading() const { return isDownloading_; }
    bool isDownloadEnabled() const { return canDownloadFavicon_ && !isDownloading_; }
    const std::optional<std::string>& downloadErrorMessage() const { return downloadErrorMessage_; }
    void dismissError() { setIfChanged(downloadErrorMessage_, std::optional<std::string>(), registrar_, "downloadErrorMessage"); }

    void select(const EntryIconSelection& selection);
    void download();
    // The sheet went away: a running download is cancelled and reports nothing.
    void disappeared();

private:
    EntryIconPickerModel() = default;
    std::string entryTitle_;
    EntryIconSelection selection_ = EntryIconSelection::standard(0);
    std::vector<SessionEditing::CustomIcon> customIcons_;
    bool canDownloadFavicon_ = false;
    Environment environment_;
    bool isDownloading_ = false;
    std::optional<std::string> downloadErrorMessage_;
    std::optional<CancellationSource> download_;
    ObservationRegistrar registrar_;
};

}  // namespace tessaly::ui
