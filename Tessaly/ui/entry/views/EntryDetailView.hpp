#pragma once

// The detail of one entry: the sections the content builder lists, rendered in order, with
// the toolbar (cloud warning, Auto-Type, Edit) and the editor, history and icon picker
// sheets. Rows whose content did not change stay, so a revealed password or a badge in
// flight survives a refresh; another entry means another view.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QWidget>

#include "Tessaly/session/EditorSession.hpp"
#include "Tessaly/ui/entry/EntryDetailActions.hpp"
#include "Tessaly/ui/entry/EntryDetailContent.hpp"

class QAction;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class QHBoxLayout;
class QPushButton;

namespace tessaly {

class EntryDetailView final : public QWidget {
public:
    struct IconPickerRequest {
        std::string entryTitle;
        EntryIconSelection selection;
        std::vector<SessionEditing::CustomIcon> customIcons;
        bool canDownloadFavicon = false;
        std::function<void(const EntryIconSelection&)> onSelect;
        // Closing the picker cancels the token: the download then adds nothing and reports nothing.
        std::function<void(CancellationToken, std::function<void(std::exception_ptr)> done)> onDownloadFavicon;
    };
    // What other areas provide; each has a plain placeholder until they are joined.
    struct Hooks {
        std::function<QWidget*(QWidget* parent, const std::string& message)> cloudWarning;
        std::function<void(QWidget* parent, EditorSession, const Uuid& entryID,
                           std::function<void(EntryDetailActions::EditorCompletion)> completion)>
            openEditor;
        std::function<void(QWidget* parent, std::shared_ptr<SessionEditing>, const Uuid& entryID,
                           std::function<void()> closed)>
            openHistory;
        std::function<void(QWidget* parent, IconPickerRequest request, std::function<void()> closed)> openIconPicker;
    };
    static Hooks& hooks();
    // The toolbar's Auto-Type item; Auto-Type works on the whole session, so the composer,
    // which holds it, binds it in. None: no item.
    using AutoTypeAction = std::function<QAction*(QObject* parent)>;

    // The view keeps the session while it is shown.
    EntryDetailView(EditorSession session, const Uuid& entryID, std::function<void()> onClose,
                    std::function<void(const std::string&)> onSelectTag = {}, QWidget* parent = nullptr);
    ~EntryDetailView() override;

    const EntryDetail::Content& content() const { return content_; }
    bool isShowingPlaceholder() const;
    bool isEditorOpen() const { return editorOpen_; }
    // Ctrl+C: the selected text when there is a selection in the detail, else the password.
    void copyCommand();
    // Ctrl+C as the detail's own shortcut; off where the host gives Ctrl+C and calls
    // copyCommand() (Qt runs neither of two shortcuts with the same keys).
    void setOwnsCopyShortcut(bool owns);
    void setAutoTypeAction(AutoTypeAction action);
    // False while sections below the first screenful wait for the first frame.
    bool hasAllSections() const { return !restPending_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void addRestOfSections();
    QWidget* makeSection(const EntryDetail::Section& section);
    QWidget* makeHeader(const EntryDetail::Section& section);
    QWidget* makeTags(const EntryDetail::Section& section);
    QWidget* makeDetails(const EntryDetail::Section& section);
    QWidget* makeHistory(const EntryDetail::Section& section);
    void selectTag(const std::string& tag);
    void edit();
    void showHistory();
    void showIconPicker();
    void rebuildToolbar();

    EditorSession editor_;
    std::shared_ptr<SessionEditing> session_;
    AutoTypeAction autoTypeAction_;
    Uuid entryID_;
    std::function<void(const std::string&)> onSelectTag_;
    EntryDetailActions::CloseStep closeStep_;
    EntryDetail::Content content_;
    std::vector<std::pair<EntryDetail::Section, QWidget*>> rows_;
    QStackedWidget* stack_;
    QWidget* placeholder_;
    QScrollArea* scroll_;
    QVBoxLayout* list_;
    QHBoxLayout* toolbar_;
    QWidget* toolbarHost_;
    QAction* copyAction_;
    bool editorOpen_ = false;
    bool historyOpen_ = false;
    bool iconPickerOpen_ = false;
    std::optional<bool> toolbarEditable_;
    std::optional<std::string> toolbarCloudText_;
    bool toolbarBuilt_ = false;
    bool restPending_ = false;
    bool restQueued_ = false;
};

}  // namespace tessaly
