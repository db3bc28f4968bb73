/*
 * Builds three dialogs over one entry: its earlier versions with restore, an icon picker, and a
 * merge in two stages. Each creates its widgets once, connects them to calls on its model, and
 * then starts a ViewModelBinding whose refresh carries the model's state back into the widgets.
 * User input therefore goes to the model first, and the visible result comes from refresh. The
 * binding has to start after the widgets exist, because refresh uses them without checking. Model
 * callbacks close the history and merge dialogs through accept.
 */
#include "Tessaly/ui/entryedit/views/EntrySheets.hpp"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImageReader>
#include <QBuffer>
#include <QCryptographicHash>
#include <QLabel>
#include <QLineEdit>
#include <QAbstractListModel>
#include <QListView>
#include <QListWidget>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/foundation/Labels.hpp"
#include "Tessaly/ui/foundation/RowHover.hpp"
#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/model/DateText.hpp"
#include "Tessaly/session/SessionEditing.hpp"
#include "Tessaly/ui/common/Alert.hpp"
#include "Tessaly/ui/entry/views/EntryFieldRows.hpp"
#include "Tessaly/ui/entry/views/EntryNotesText.hpp"
#include "Tessaly/ui/entry/views/EntryOneTimeCode.hpp"
#include "Tessaly/ui/entry/views/EntryTagCapsules.hpp"

namespace tessaly {

namespace {

// Formats a stored date for display. A missing date becomes a text of its own, so callers can pass
// optional times straight through without testing them.
QString dateText(const std::optional<Date>& date) {
    if (!date) return QObject::tr("Unknown date");
    return QString::fromStdString(dateTimeText(*date));
}

// A placeholder: symbol, title and description, centred.
QWidget* unavailable(const char* symbol, const QString& title, const QString& description, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    // This stretch and the equal one at the end share the spare height, which keeps the icon and
    // texts in the vertical middle.
    column->addStretch(1);
    auto* icon = new QLabel(box);
    icon->setPixmap(symbolIcon(symbol).pixmap(40, 40));
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    auto* heading = plainLabel(title, box);
    QFont font = heading->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.2);
    heading->setFont(font);
    heading->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);
    auto* text = captionLabel(description, box);
    text->setAlignment(Qt::AlignCenter);
    column->addWidget(text);
    column->addStretch(1);
    return box;
}

// A custom icon decoded once: refused above 1024 × 1024 before decoding, scaled to 30 × 30
// with rounded corners, and kept by its content in the pixmap cache (a picker opened again
// decodes nothing). None when it is not a readable image.
std::optional<QPixmap> customIconPixmap(const Bytes& data) {
    // Wraps the caller's bytes without copying them. The array, the buffer and the reader are used
    // only inside this call, while data is still alive; keeping one of them longer would need a
    // real copy.
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data.data()),
                                               static_cast<qsizetype>(data.size()));
    // The key is a hash of the content, so two icons with the same bytes share one cached pixmap
    // and changed bytes never find the old picture. If the cache has dropped an entry, the icon is
    // decoded again.
    const QString key = QStringLiteral("calvento.custom-icon.") +
                        QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    if (QPixmap cached; QPixmapCache::find(key, &cached)) return cached;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The size is asked for before read, so an oversized picture is turned away without allocating
    // its pixels. A 1024 × 1024 image passes and a 1025 × 10 one does not. A reader that can't
    // tell the size counts as unreadable too.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > 1024 || size.height() > 1024) return std::nullopt;
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    // The aspect ratio is not kept: a 60 × 30 image is squeezed to 30 × 30, so it fills the
    // rounded square without margins.
    QPixmap scaled = QPixmap::fromImage(image.scaled(30, 30, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    QPixmap rounded(30, 30);
    rounded.fill(Qt::transparent);
    QPainter painter(&rounded);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, 30, 30), 4, 4);
    // The clip works only on what is drawn after it. The corners outside the path keep the
    // transparent fill from above.
    painter.setClipPath(path);
    painter.drawPixmap(0, 0, scaled);
    // Painting ends before the pixmap is shared with the cache and the caller.
    painter.end();
    QPixmapCache::insert(key, rounded);
    return rounded;
}

// Makes a grid of fixed cells that wrap with the width, don't scroll sideways and can't be
// dragged. Both sections of the icon picker use it. The 64 pixel cell height is also a factor in
// the picker's height for the custom icons, so the two have to change together.
QListWidget* iconGrid(QWidget* parent) {
    auto* grid = new QListWidget(parent);
    grid->setViewMode(QListView::IconMode);
    grid->setResizeMode(QListView::Adjust);
    grid->setMovement(QListView::Static);
    grid->setGridSize(QSize(64, 64));
    grid->setIconSize(QSize(30, 30));
    grid->setSpacing(6);
    grid->setUniformItemSizes(true);
    grid->setWrapping(true);
    grid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    grid->setFrameShape(QFrame::NoFrame);
    grid->setStyleSheet("QListWidget::item { border-radius: 10px; background: rgba(128, 128, 128, 20); margin: 4px; }"
                        "QListWidget::item:selected { background: rgba(53, 132, 228, 38); "
                        "border: 2px solid palette(highlight); }");
    return grid;
}


}  // namespace

// EntryHistoryView

EntryHistoryView::EntryHistoryView(std::shared_ptr<SessionEditing> session, const Uuid& entryID, QWidget* parent)
    : QDialog(parent), session_(std::move(session)) {
    // The model gets accept as its way to close the dialog. The Done button calls the model's done
    // instead of closing the dialog itself, so the model takes part in the ending.
    model_ = std::make_unique<ui::EntryHistoryModel>(session_, entryID, [this] { accept(); });
    setObjectName("entry-history");
    setWindowTitle(tr("History"));
    setMinimumSize(760, 520);
    setMaximumHeight(560);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = plainLabel(tr("History"), this);
    QFont bold = header->font();
    bold.setBold(true);
    header->setFont(bold);
    header->setContentsMargins(20, 12, 20, 12);
    column->addWidget(header);
    column->addWidget(divider(this));

    content_ = new QStackedWidget(this);
    // This placeholder is page 0 and the panes added further down are page 1. refresh switches by
    // these numbers, so the order of the two addWidget calls matters.
    content_->addWidget(unavailable("clock.arrow.circlepath", tr("No Earlier Versions"),
                                    tr("Earlier versions appear here after you edit this entry."), content_));
    auto* panes = new QWidget(content_);
    auto* row = new QHBoxLayout(panes);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* versionColumn = new QWidget(panes);
    versionColumn->setFixedWidth(240);
    auto* versionLayout = new QVBoxLayout(versionColumn);
    versionLayout->setContentsMargins(0, 0, 0, 0);
    list_ = new QListWidget(versionColumn);
    list_->setObjectName("entry-history.versions");
    versionLayout->addWidget(list_, 1);
    versionLayout->addWidget(divider(versionColumn));
    auto* footnote = captionLabel(trText(ui::EntryHistoryModel::footnote), versionColumn);
    footnote->setContentsMargins(12, 12, 12, 12);
    versionLayout->addWidget(footnote);
    row->addWidget(versionColumn);
    auto* line = new QFrame(panes);
    line->setFrameShape(QFrame::VLine);
    row->addWidget(line);
    detail_ = new QScrollArea(panes);
    // The page follows the width of the scroll area, and rebuildDetail can replace it as a whole
    // through setWidget.
    detail_->setWidgetResizable(true);
    detail_->setFrameShape(QFrame::NoFrame);
    row->addWidget(detail_, 1);
    content_->addWidget(panes);
    column->addWidget(content_, 1);
    column->addWidget(divider(this));

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(20, 12, 20, 12);
    footer->addStretch(1);
    restore_ = new QPushButton(tr("Restore"), this);
    restore_->setObjectName("entry-history.restore");
    footer->addWidget(restore_);
    auto* done = new QPushButton(tr("Done"), this);
    done->setObjectName("entry-history.done");
    done->setDefault(true);
    footer->addWidget(done);
    column->addLayout(footer);

    // Each row carries its version's index in the history under UserRole, and that index is what
    // the model selects by, not the row number. When no row is current, the selection becomes
    // empty.
    connect(list_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
        model_->setSelection(item ? std::optional(item->data(Qt::UserRole).toInt()) : std::nullopt);
    });
    connect(done, &QPushButton::clicked, this, [this] { model_->done(); });
    connect(restore_, &QPushButton::clicked, this, [this] {
        // The model is told that a confirmation is open before the message is read from it, and
        // the alert's last function takes that back. Only the Restore button calls restore; Cancel
        // has no action of its own.
        model_->setConfirming(true);
        ui::Alert alert{"entry-history.restore-confirmation",
                        std::string(ui::EntryHistoryModel::confirmationTitle),
                        model_->confirmationMessage(),
                        {{"Restore", ui::AlertButton::Role::normal, true, [this] { model_->restore(); },
                          "entry-history.restore.confirm"},
                         {"Cancel", ui::AlertButton::Role::cancel, false, {}}},
                        [this] { model_->setConfirming(false); }};
        presentAlert(this, alert, QMessageBox::Question);
    });

    binding_ = new ViewModelBinding(this, [this] { refresh(); });
    // Of the session only the key is watched here, because its coming or going changes which
    // fields may be shown. Changes of the tree have their own binding below, since they must also
    // force new detail rows.
    binding_->watch(model_->registrar()).watch(model_->session().registrar(), {"sessionKey"});
    binding_->start();
    // The session's tree changed (an edit, a merge, a reload): the list and the shown
    // version are read again.
    auto* tree = new ViewModelBinding(
        this,
        [this] {
            // Set before refresh, which reads the flag to decide on a rebuild and then clears it.
            // Without it, a change that leaves the selection and the lock state alone would keep
            // the old detail rows on screen.
            treeChanged_ = true;
            refresh();
        },
        ViewModelBinding::FirstValue::skip);
    // The first value is skipped: the binding above already does the first fill, and a second one
    // would only build the detail again.
    tree->watch(model_->session().registrar(), {"draft", "rootGroup"}).start();
}

// Rebuilds the version list from shownRows_ and marks the row whose index the model has selected.
// refresh must store the new rows before calling it.
void EntryHistoryView::fillVersions() {
    // The selection is an index into the history and stays what it was, also where no row
    // has it any more.
    const QSignalBlocker quiet(list_);
    // Clearing moves the current item to none. With signals on, that would reach the handler in
    // the constructor and wipe the model's selection before the new rows are in.
    list_->clear();
    for (const auto& version : shownRows_) {
        auto* item = new QListWidgetItem(dateText(version.modified) + "\n" + qs(version.title), list_);
        item->setData(Qt::UserRole, version.index);
        item->setData(Qt::AccessibleDescriptionRole, qs(version.identifier));
        if (version.index == model_->selection()) list_->setCurrentItem(item);
    }
}

// Brings the list, the visible page, the Restore button and the detail in line with the model. It
// runs on every watched change, so it compares with what is already shown and rebuilds only the
// parts that differ.
void EntryHistoryView::refresh() {
    // Rows that are unchanged keep their items, so a mere change of selection does not empty and
    // refill the list.
    if (auto rows = model_->rows(); rows != shownRows_ || list_->count() != static_cast<int>(rows.size())) {
        shownRows_ = std::move(rows);
        fillVersions();
    }
    content_->setCurrentIndex(model_->isEmpty() ? 0 : 1);
    // Follows a selection that the model changed by itself. Signals stay on here, but the handler
    // only writes back the same index the model already holds. If no row has that index, the list
    // is left as it is.
    for (int i = 0; i < list_->count(); ++i) {
        auto* item = list_->item(i);
        if (model_->selection() && item->data(Qt::UserRole).toInt() == *model_->selection()) {
            if (list_->currentItem() != item) list_->setCurrentItem(item);
        }
    }
    restore_->setVisible(model_->showsRestore());
    // A lock takes every field away; a new selection or a changed history starts the rows afresh.
    const bool unlocked = model_->session().sessionKey() != nullptr;
    // Four reasons to rebuild: nothing was built yet, the tree changed, another version is
    // selected, or the session was locked or unlocked. For other changes the rows stay, since a
    // rebuild creates every one of them anew.
    if (!detailBuilt_ || treeChanged_ || shownSelection_ != model_->selection() || shownUnlocked_ != unlocked)
        rebuildDetail();
    // One tree change pays for one rebuild. Left set, the flag would rebuild the rows on every
    // later refresh.
    treeChanged_ = false;
}

// Builds the right-hand pane for the selected version: one group per section of fields, then a
// group with its dates. The scroll area deletes its former page when setWidget gives it a new one,
// so rows of the previous version or of an unlocked session don't linger.
void EntryHistoryView::rebuildDetail() {
    // What the pane was built for is recorded first, ahead of the early return, so the placeholder
    // is not built again on each refresh either.
    detailBuilt_ = true;
    shownSelection_ = model_->selection();
    shownUnlocked_ = model_->session().sessionKey() != nullptr;
    auto sections = model_->selectedFields();
    if (!sections) {
        detail_->setWidget(unavailable("clock.badge.questionmark", tr("Version Unavailable"),
                                       tr("This version is no longer part of the entry."), detail_));
        return;
    }
    auto* page = new QWidget(detail_);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(16, 12, 16, 12);
    // The entry detail's rows: copy buttons, and a concealed value revealed only after the owner's check.
    const RowContext context{session_, QStringLiteral("entry-history")};
    for (const auto& section : *sections) {
        auto* box = new QGroupBox(trText(section.header), page);
        auto* rows = new QVBoxLayout(box);
        // Declared inside the section loop, so each section has its own flow of tags. The flow
        // stands where the section's first tag came, and later tags join it there even if other
        // fields lie between.
        QWidget* tags = nullptr;
        for (const auto& field : section.fields) {
            using Kind = ui::EntryHistoryModel::Field::Kind;
            const QString label = trText(field.label);
            switch (field.kind) {
            case Kind::password: {
                // Opened with the session's key at the moment of a reveal or copy, after the owner's check.
                auto version = field.version;
                rows->addWidget(new PasswordFieldRow(
                    context, [version](const SessionBrowsing& open) { return open.resolvedPassword(*version); },
                    std::nullopt, box));
                break;
            }
            case Kind::oneTimeCode:
                // The old settings' code, live on the session's clock.
                rows->addWidget(new TOTPSection(context, *field.version->totpConfig, *model_->session().sessionKey(),
                                                std::nullopt, box));
                break;
            case Kind::concealed:
                rows->addWidget(new ProtectedFieldRow(context, label, field.value, true, box));
                break;
            case Kind::notes:
                rows->addWidget(new SelectableNotesText(qs(field.value.view()), box));
                break;
            case Kind::tag:
                // The section's tags wrap in one flow, as in the entry detail.
                if (!tags) {
                    tags = new QWidget(box);
                    // Constructing the layout with tags as its parent installs it, which is why
                    // tags->layout() finds it below.
                    new TagFlowLayout(tags, 6);
                    rows->addWidget(tags);
                }
                tags->layout()->addWidget(new TagCapsule(qs(field.value.view()), false, {}, tags));
                break;
            case Kind::plain: {
                FieldRow::Options options;
                options.label = label;
                options.value = field.value;
                options.symbol = field.symbol;
                // The label stands beside the value only when there is one and the field does not
                // ask for it as a header.
                options.showsInlineLabel = !field.label.empty() && !field.labelAsHeader;
                rows->addWidget(new FieldRow(context, std::move(options), box));
                break;
            }
            }
        }
        column->addWidget(box);
    }
    auto* details = new QGroupBox(tr("Details"), page);
    auto* form = new QFormLayout(details);
    auto version = model_->selectedVersion();
    // The creation row is left out when the time is missing, whereas the modification row below
    // always stays and then reads as an unknown date.
    if (version && version->creationTime) form->addRow(captionLabel(tr("Created"), details), plainLabel(dateText(version->creationTime), details));
    auto* modified = plainLabel(dateText(version ? version->lastModificationTime : std::nullopt), details);
    modified->setObjectName("entry-history.version-detail");
    form->addRow(captionLabel(tr("Last Modified"), details), modified);
    // A version can hold an expiry time while its expiry is switched off, so both are tested
    // before the row is shown.
    if (version && version->expires && version->expiryTime) {
        form->addRow(captionLabel(tr("Expires"), details), plainLabel(dateText(version->expiryTime), details));
    }
    column->addWidget(details);
    column->addStretch(1);
    detail_->setWidget(page);
}

// EntryIconPickerView

EntryIconPickerView::EntryIconPickerView(std::shared_ptr<ui::EntryIconPickerModel> model, QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {
    setObjectName("entry-icon-picker");
    setWindowTitle(qs(model_->title()));
    setMinimumWidth(620);
    setFixedHeight(560);
    auto* column = new QVBoxLayout(this);
    // The download button and both grids sit in this one widget, so refresh can disable them
    // together. The Cancel button is added outside it and stays usable during a download.
    content_ = new QWidget(this);
    auto* stack = new QVBoxLayout(content_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(24);
    download_ = new QPushButton(symbolIcon("arrow.down.circle"), tr("Download Website Icon"), content_);
    download_->setObjectName("entry-icon-picker.download-favicon");
    stack->addWidget(download_);
    connect(download_, &QPushButton::clicked, this, [this] { model_->download(); });

    // The current choice as a scroll ID. Comparing these IDs lets the standard and custom loops
    // find the cell to mark in the same way.
    const auto selected = ui::EntryIconPickerModel::scrollID(model_->selection());
    auto addSection = [&](const QString& heading) {
        auto* section = new QWidget(content_);
        auto* sectionColumn = new QVBoxLayout(section);
        sectionColumn->setContentsMargins(0, 0, 0, 0);
        sectionColumn->setSpacing(8);
        auto* label = captionLabel(heading, section);
        QFont font = label->font();
        font.setBold(true);
        label->setFont(font);
        sectionColumn->addWidget(label);
        auto* grid = iconGrid(section);
        sectionColumn->addWidget(grid, 1);
        // The standard icons take the spare height. The custom section gets none, because its grid
        // has a fixed height that is set further down.
        stack->addWidget(section, heading == tr("Standard Icons") ? 1 : 0);
        return grid;
    };
    std::vector<QListWidgetItem*> customItems;
    for (const auto& icon : model_->customIcons()) {
        auto pixmap = customIconPixmap(icon.data);
        if (!pixmap) continue;  // not an image: no cell
        // The section is made at the first custom icon that decodes. With no icons, or only
        // unreadable ones, custom_ is never filled here and no empty heading appears, so later
        // uses of custom_ test it first.
        if (!custom_) custom_ = addSection(tr("Custom Icons"));
        const auto value = EntryIconSelection::custom(icon.id);
        auto* item = new QListWidgetItem(QIcon(*pixmap), QString(), custom_);
        item->setData(Qt::UserRole, qs(ui::EntryIconPickerModel::identifier(value)));
        // UserRole holds the cell's identifier, while the next role holds the plain icon ID that
        // the click handler reads back. The standard cells use the same two roles with a number as
        // the ID.
        item->setData(Qt::UserRole + 1, qs(icon.id.string()));
        item->setData(Qt::AccessibleTextRole, tr("Custom icon"));
        if (ui::EntryIconPickerModel::scrollID(value) == selected) custom_->setCurrentItem(item);
    }
    standard_ = addSection(tr("Standard Icons"));
    for (auto number : ui::EntryIconPickerModel::standardIconIDs()) {
        const auto value = EntryIconSelection::standard(number);
        // One picture for every state: the selection is drawn by the cell, not by a white glyph.
        auto* item = new QListWidgetItem(QIcon(standardEntryIcon(number).pixmap(30, 30)), QString(), standard_);
        item->setData(Qt::UserRole, qs(ui::EntryIconPickerModel::identifier(value)));
        item->setData(Qt::UserRole + 1, QVariant::fromValue<qlonglong>(number));
        if (ui::EntryIconPickerModel::scrollID(value) == selected) standard_->setCurrentItem(item);
    }
    // Rows are counted at eight icons each, rounded up, and at most two are shown: 8 icons give (8
    // + 7) / 8 = 1 row and 72 pixels, 9 give 2 rows and 136, and 17 would need 3 but stay at 136
    // and scroll.
    if (custom_) custom_->setFixedHeight(std::min(2, (custom_->count() + 7) / 8) * 64 + 8);
    column->addWidget(content_, 1);
    // Brings the marked cell into view in whichever grid has it. The custom grid may not exist,
    // and a grid without the selection has no current item.
    for (auto* grid : {custom_, standard_}) {
        if (grid && grid->currentItem()) grid->scrollToItem(grid->currentItem(), QAbstractItemView::PositionAtCenter);
    }

    auto* buttons = new QDialogButtonBox(this);
    auto* cancel = buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName("entry-icon-picker.cancel");
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    column->addWidget(buttons);

    if (custom_) {
        // Selecting hangs on a click and not on the current item, so marking the present icon
        // while filling the grids picks nothing, and a click on the icon already marked still
        // counts.
        connect(custom_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
            if (auto id = Uuid::parse(item->data(Qt::UserRole + 1).toString().toStdString()))
                model_->select(EntryIconSelection::custom(*id));
        });
    }
    connect(standard_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        model_->select(EntryIconSelection::standard(item->data(Qt::UserRole + 1).toLongLong()));
    });
    binding_ = new ViewModelBinding(this, [this] { refresh(); });
    binding_->watch(model_->registrar());
    binding_->start();
}

// Shows the state of the download: the content is locked while it runs, the button changes its
// text, and a failure opens an alert.
void EntryIconPickerView::refresh() {
    content_->setEnabled(!model_->isDownloading());
    // The button also sits inside content_, so it can be used only when both the content is
    // enabled and the model allows a download.
    download_->setEnabled(model_->isDownloadEnabled());
    download_->setText(model_->isDownloading() ? tr("Downloading Website Icon\u2026") : tr("Download Website Icon"));
    // refresh can run again while the error still stands, and the pointer to the open alert keeps
    // it from opening a second one.
    if (model_->downloadErrorMessage() && !errorAlert_) {
        ui::Alert alert{"entry-icon-picker.error",
                        std::string(ui::EntryIconPickerModel::downloadErrorTitle),
                        *model_->downloadErrorMessage(),
                        {{"OK", ui::AlertButton::Role::cancel, true, {}}},
                        [this] {
                            // Forgotten before the model is told, so that a refresh during
                            // dismissError no longer takes the closed alert for an open one.
                            errorAlert_ = nullptr;
                            model_->dismissError();
                        }};
        errorAlert_ = presentAlert(this, alert);
    }
}

// Tells the model that the picker is gone. Hooking into hiding covers Cancel and every other way
// the dialog closes with one call.
void EntryIconPickerView::hideEvent(QHideEvent* event) {
    QDialog::hideEvent(event);
    model_->disappeared();
}

// EntryMergeSheet

// The candidates as rows of one list: each section's header, then its entries. Texts are
// made only for the rows the view asks about, so a search over many entries costs its
// filtering and not an item per entry.
class EntryMergeSheet::CandidateList final : public QAbstractListModel {
public:
    // The row height is handed in because the model has no font metrics of its own.
    CandidateList(int rowHeight, QObject* parent) : QAbstractListModel(parent), rowHeight_(rowHeight) {}

    // Takes new sections and flattens them into rows, a header followed by its candidates.
    // Sections with 2 and 1 candidates give 5 rows: header, 0, 1, header, 0. The rows hold
    // positions in sections_, so both are replaced inside one model reset and the view never sees
    // rows that point into the old sections.
    void reset(std::vector<ui::EntryMergeModel::Section> sections) {
        beginResetModel();
        sections_ = std::move(sections);
        rows_.clear();
        for (std::size_t s = 0; s < sections_.size(); ++s) {
            rows_.push_back({s, std::nullopt});
            for (std::size_t c = 0; c < sections_[s].candidates.size(); ++c) rows_.push_back({s, c});
        }
        endResetModel();
    }

    int rowCount(const QModelIndex& parent = {}) const override {
        // A flat list has rows only under the invalid root index. Answering with 0 for a real row
        // keeps it from having children.
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override {
        // A header gets no flags at all, so it can be neither selected nor made current with the
        // keyboard.
        if (!index.isValid() || !rows_[static_cast<std::size_t>(index.row())].candidate) return Qt::NoItemFlags;
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= rowCount()) return {};
        // Answered before the row is looked up, since headers and entries have the same height.
        if (role == Qt::SizeHintRole) return QSize(1, rowHeight_);
        const auto& row = rows_[static_cast<std::size_t>(index.row())];
        const auto& section = sections_[row.section];
        if (!row.candidate) {
            if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return qs(section.groupPath);
            if (role == Qt::FontRole) {
                QFont font;
                font.setBold(true);
                return font;
            }
            // Rows share one height: the header sits on its entries.
            if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::AlignLeft | Qt::AlignBottom);
            return {};
        }
        const auto& option = *section.candidates[*row.candidate];
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: {
            QString text = qs(ui::EntryMergeModel::candidateTitle(option));
            // The user name goes on a second line. An entry without one has a single line of text
            // but keeps the height of two.
            if (!option.username.empty()) text += "\n" + qs(option.username);
            return text;
        }
        // The ID that the sheet's click handler parses. Headers return nothing for this role.
        case Qt::UserRole: return qs(option.id.string());
        case Qt::AccessibleDescriptionRole: return qs(ui::EntryMergeModel::candidateIdentifier(option));
        default: return {};
        }
    }

private:
    struct Row {
        std::size_t section;
        std::optional<std::size_t> candidate;  // none: the section's header
    };
    int rowHeight_;
    std::vector<ui::EntryMergeModel::Section> sections_;
    std::vector<Row> rows_;
};

// Sets up both stages and the button bar. The model receives the source entry, accept as the way
// to close the sheet, and the caller's onMerged.
EntryMergeSheet::EntryMergeSheet(std::shared_ptr<SessionEditing> session, const Uuid& sourceEntryID,
                                 QWidget* parent, std::function<void(const Uuid&)> onMerged)
    : QDialog(parent) {
    model_ = std::make_unique<ui::EntryMergeModel>(std::move(session), sourceEntryID, [this] { accept(); },
                                                   std::move(onMerged));
    setObjectName("entry-merge");
    setWindowTitle(trText(ui::EntryMergeModel::title));
    setMinimumSize(520, 520);
    setMaximumHeight(560);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    stages_ = new QStackedWidget(this);

    auto* choosing = new QWidget(stages_);
    auto* choosingColumn = new QVBoxLayout(choosing);
    search_ = new QLineEdit(choosing);
    search_->setObjectName("entry-merge.search");
    search_->setPlaceholderText(tr("Search Entries"));
    search_->setClearButtonEnabled(true);
    choosingColumn->addWidget(search_);
    candidates_ = new QListView(choosing);
    candidates_->setObjectName("entry-merge.candidates");
    // Every row as tall as a two-line entry: the view lays out many rows without measuring each.
    candidates_->setUniformItemSizes(true);
    // setItemDelegate takes no ownership, and neither does setModel below. The delegate and the
    // candidate list are given the view as parent so that they are deleted with it.
    candidates_->setItemDelegate(new RowHoverDelegate(RowHover::row, candidates_));
    trackRowHover(candidates_);
    // Two lines of text plus 8 pixels: with a line spacing of 17 a row is 42 pixels tall. It is
    // measured once, here.
    candidateList_ = new CandidateList(candidates_->fontMetrics().lineSpacing() * 2 + 8, candidates_);
    candidates_->setModel(candidateList_);
    choosingColumn->addWidget(candidates_, 1);
    noResults_ = plainLabel(QString(), choosing);
    noResults_->setAlignment(Qt::AlignCenter);
    choosingColumn->addWidget(noResults_, 1);
    // The choosing stage is page 0 and the preview added next is page 1, the numbers refresh uses.
    stages_->addWidget(choosing);

    auto* previewScroll = new QScrollArea(stages_);
    previewScroll->setWidgetResizable(true);
    previewScroll->setFrameShape(QFrame::NoFrame);
    preview_ = new QWidget(previewScroll);
    // An empty column that stays for the sheet's lifetime. refresh takes its contents out and
    // fills it again for each preview.
    previewColumn_ = new QVBoxLayout(preview_);
    previewScroll->setWidget(preview_);
    stages_->addWidget(previewScroll);
    column->addWidget(stages_, 1);
    column->addWidget(divider(this));

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(12, 12, 12, 12);
    back_ = new QPushButton(tr("Back"), this);
    back_->setObjectName("entry-merge.back");
    bar->addWidget(back_);
    bar->addStretch(1);
    auto* cancel = new QPushButton(tr("Cancel"), this);
    cancel->setObjectName("entry-merge.cancel");
    bar->addWidget(cancel);
    merge_ = new QPushButton(tr("Merge"), this);
    merge_->setObjectName("entry-merge.confirm");
    merge_->setDefault(true);
    bar->addWidget(merge_);
    column->addLayout(bar);

    // textEdited reports what the user types and not text set by code. The filtering is the
    // model's work, and its result comes back through refresh.
    connect(search_, &QLineEdit::textEdited, this, [this](const QString& text) { model_->setSearchText(text.toStdString()); });
    // A click only names the target to the model. The change to the preview follows in refresh,
    // once the model has a target ID.
    connect(candidates_, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (auto id = Uuid::parse(index.data(Qt::UserRole).toString().toStdString())) model_->choose(*id);
    });
    connect(back_, &QPushButton::clicked, this, [this] { model_->back(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(merge_, &QPushButton::clicked, this, [this] { model_->merge(); });

    binding_ = new ViewModelBinding(this, [this] { refresh(); });
    binding_->watch(model_->registrar());
    binding_->start();
}

// Shows the stage that fits the model: without a target the search and its candidates, with one
// the preview of the merge. Back and Merge belong to the preview only.
void EntryMergeSheet::refresh() {
    const bool previewing = model_->targetID().has_value();
    stages_->setCurrentIndex(previewing ? 1 : 0);
    back_->setVisible(previewing);
    merge_->setVisible(previewing);
    if (!previewing) {
        auto sections = model_->sections();
        const bool empty = sections.empty();
        // sections is moved away here, so whether it was empty had to be noted before.
        candidateList_->reset(std::move(sections));
        candidates_->setVisible(!empty);
        // The notice and the list are never visible together, and the notice takes the list's
        // place. Its text quotes the search field as it stands.
        noResults_->setVisible(empty);
        noResults_->setText(tr("No Results for \u201c%1\u201d").arg(search_->text()));
    } else {
        // takeAt hands over the layout item but leaves its widget a child of preview_, so both are
        // deleted. The stretch at the end has no widget, and deleting null does nothing. Without
        // this loop each refresh would add another preview below the last.
        while (auto* item = previewColumn_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        auto* first = new QGroupBox(preview_);
        auto* firstForm = new QFormLayout(first);
        firstForm->addRow(captionLabel(tr("Merge"), first), plainLabel(qs(model_->sourceTitle()), first));
        auto* into = plainLabel(qs(model_->targetTitle()), first);
        into->setObjectName("entry-merge.preview.target");
        firstForm->addRow(captionLabel(tr("Into"), first), into);
        previewColumn_->addWidget(first);
        const auto preview = model_->preview();
        // A merge that can't be done shows its reason instead of the gains, and Merge is disabled
        // at the end of this branch.
        if (!preview.succeeded) {
            auto* blocked = new QWidget(preview_);
            auto* row = new QHBoxLayout(blocked);
            auto* icon = new QLabel(blocked);
            icon->setPixmap(symbolIcon("exclamationmark.triangle").pixmap(18, 18));
            row->addWidget(icon);
            auto* text = plainLabel(trText(preview.failure), blocked);
            text->setObjectName("entry-merge.preview.blocked");
            text->setStyleSheet("QLabel { color: #c56a00; }");
            row->addWidget(text, 1);
            previewColumn_->addWidget(blocked);
        } else {
            auto* gains = new QGroupBox(qs(model_->gainsHeader()), preview_);
            auto* gainsColumn = new QVBoxLayout(gains);
            // Having nothing to add is not a failure: the group says so, and Merge stays enabled.
            if (preview.additions.empty()) gainsColumn->addWidget(plainLabel(qs(model_->nothingToAddText()), gains));
            for (const auto& addition : preview.additions) {
                auto* row = new QWidget(gains);
                auto* line = new QHBoxLayout(row);
                line->setContentsMargins(0, 0, 0, 0);
                auto* icon = new QLabel(row);
                icon->setPixmap(symbolIcon("plus.circle").pixmap(16, 16));
                line->addWidget(icon);
                line->addWidget(plainLabel(qs(addition), row), 1);
                gainsColumn->addWidget(row);
            }
            previewColumn_->addWidget(gains);
            for (const auto& text : model_->footerTexts()) previewColumn_->addWidget(captionLabel(qs(text), preview_));
        }
        // Takes up the spare height so that the groups stay at the top. It is removed and added
        // again with the rest on each pass.
        previewColumn_->addStretch(1);
        // Set on each pass, so a target that can't be merged does not leave the button disabled
        // for the next one.
        merge_->setEnabled(preview.succeeded);
    }
    // Checked in both stages. While an alert is open, further refreshes leave it alone instead of
    // stacking another on top.
    if (model_->errorMessage() && !errorAlert_) {
        ui::Alert alert{"entry-merge.error",
                        std::string(ui::EntryMergeModel::errorTitle),
                        *model_->errorMessage(),
                        {{"OK", ui::AlertButton::Role::cancel, true, {}}},
                        [this] {
                            // Cleared ahead of dismissError, so that an error reported from then
                            // on can open an alert of its own.
                            errorAlert_ = nullptr;
                            model_->dismissError();
                        }};
        errorAlert_ = presentAlert(this, alert);
    }
}

}  // namespace tessaly
