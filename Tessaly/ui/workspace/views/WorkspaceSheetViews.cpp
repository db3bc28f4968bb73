/*
 * Builds the workspace's dialogs and its merge banner, and opens the dialogs as sheets. The two
 * dialogs and the banner hold a model each: input goes to the model, and the new-group sheet and
 * the banner redraw from it through a binding. The make functions only build a dialog, while the
 * open functions build one the same way and pass it through opened, which attaches the closing
 * callback. Sheets that belong to other areas come from the factories, with a placeholder standing
 * in where a factory is not set.
 */
#include "Tessaly/ui/workspace/views/WorkspaceSheetViews.hpp"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/foundation/Icons.hpp"
#include "Tessaly/ui/foundation/Labels.hpp"
#include "Tessaly/ui/foundation/RowHover.hpp"
#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/passwords/PasswordGeneratorModel.hpp"
#include "Tessaly/ui/passwords/views/PasswordWidgets.hpp"

namespace tessaly {

// The minimum is also the opening size, and the height is capped. For databaseDetails, 540 by 560,
// the minimum and maximum height meet, so that sheet can only grow wider.
void applySheetSize(QWidget& sheet, SheetSize size) {
    sheet.setMinimumSize(size.minimumWidth, size.minimumHeight);
    sheet.setMaximumHeight(SheetSize::maximumHeight);
    sheet.resize(size.minimumWidth, size.minimumHeight);
}

namespace {

// The symbol's picture from the bundled set, else the theme's.
QIcon symbolOrTheme(std::string_view symbol, const char* themeName, QStyle::StandardPixmap fallback) {
    return hasSymbolIcon(symbol) ? symbolIcon(symbol) : themeIcon(themeName, fallback);
}

QLabel* sheetHeading(const QString& text, QWidget* parent) {
    auto* label = plainLabel(text, parent);
    QFont font = label->font();
    // Scaled from the label's own font, so the heading follows the text size in use: 10 points
    // become 12.
    font.setPointSizeF(font.pointSizeF() * 1.2);
    font.setBold(true);
    label->setFont(font);
    return label;
}

// The dialog's result is dropped, so onClosed is not told whether the sheet was accepted or
// rejected. An empty onClosed is allowed. The dialog is returned so that the openers can pass it
// straight on.
QDialog* opened(QDialog* dialog, std::function<void()> onClosed) {
    openSheet(dialog, [onClosed = std::move(onClosed)](int) {
        if (onClosed) onClosed();
    });
    return dialog;
}

// Where another area's sheet will stand.
QDialog* placeholderSheet(QWidget* parent, const QString& objectName, const QString& title, const QString& detail,
                          SheetSize size) {
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(objectName);
    dialog->setWindowTitle(title);
    applySheetSize(*dialog, size);
    auto* column = new QVBoxLayout(dialog);
    // This stretch and the one after the description share the spare height, which keeps the text
    // in the middle and the button at the bottom.
    column->addStretch(1);
    auto* heading = sheetHeading(title, dialog);
    heading->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);
    auto* description = plainLabel(detail, dialog);
    description->setAlignment(Qt::AlignCenter);
    description->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(description);
    column->addStretch(1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    // A Close button has the reject role, so its click arrives as rejected and not as accepted.
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    column->addWidget(buttons);
    return dialog;
}

// The values start after Qt::UserRole to stay clear of Qt's own roles. MovePickerDialog writes
// them into its items; the delegate reads the indent and the current-parent mark, and the dialog
// reads the id back when a row is chosen.
enum MovePickerRole {
    idRole = Qt::UserRole + 1,
    indentRole,
    currentParentRole,
    identifierRole,
};

// Indents a row by its depth and marks the current parent with a checkmark at the end.
class MovePickerDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Works with two rectangles: the hover takes the full row from the untouched option, while
    // icon and text go into a narrowed copy. A current parent at indent 40 in a row 28 high loses
    // 40 on the left and 28 on the right, where the checkmark goes.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem indented = option;
        const int indent = index.data(indentRole).toInt();
        const bool current = index.data(currentParentRole).toBool();
        const int mark = option.rect.height();
        indented.rect.adjust(indent, 0, current ? -mark : 0, 0);
        paintRowHover(painter, option, RowHover::row);
        // The hover is already painted across the whole row. With this flag left on, the style
        // could paint its own over the indented part as well.
        indented.state &= ~QStyle::State_MouseOver;
        QStyledItemDelegate::paint(painter, indented, index);
        if (!current) return;
        // QRect's right() is the last pixel inside. For a row 300 wide and 28 high starting at 0
        // it is 299, so the mark is a square of 20 starting at x = 275, 4 below the top of the
        // row.
        const QRect markRect(option.rect.right() - mark + 4, option.rect.top() + 4, mark - 8, mark - 8);
        // Drawn in the disabled look, matching the row, which cannot be chosen.
        symbolOrTheme("checkmark", "object-select", QStyle::SP_DialogApplyButton).paint(painter, markRect, Qt::AlignCenter,
                                                                        QIcon::Disabled);
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        // The width is worked out before the height is raised to its minimum: a base hint of 120
        // by 20 at indent 40 becomes 120 + 40 + 20 = 180 wide and 28 high.
        size.setWidth(size.width() + index.data(indentRole).toInt() + size.height());
        size.setHeight(std::max(size.height(), 28));
        return size;
    }
};

}  // namespace

NewGroupSheetDialog::NewGroupSheetDialog(std::shared_ptr<DatabaseViewModel> session, std::optional<Uuid> parentID,
                                         QWidget* parent)
    : QDialog(parent), model_(std::move(session), parentID) {
    setObjectName("group-create");
    setWindowTitle(trText(NewGroupSheetTexts::title));
    applySheetSize(*this, SheetSize::newGroup());

    auto* column = new QVBoxLayout(this);
    column->addWidget(sheetHeading(trText(NewGroupSheetTexts::title), this));
    field_ = new QLineEdit(this);
    field_->setObjectName("group-create.name-field");
    field_->setPlaceholderText(trText(NewGroupSheetTexts::placeholder));
    field_->setAccessibleName(trText(NewGroupSheetTexts::placeholder));
    column->addWidget(field_);
    column->addStretch(1);

    auto* buttons = new QDialogButtonBox(this);
    auto* cancel = buttons->addButton(trText(NewGroupSheetTexts::cancel), QDialogButtonBox::RejectRole);
    cancel->setObjectName("group-create.cancel");
    create_ = buttons->addButton(trText(NewGroupSheetTexts::create), QDialogButtonBox::AcceptRole);
    create_->setObjectName("group-create.confirm");
    create_->setDefault(true);
    column->addWidget(buttons);

    // The dialog box's accept would close the sheet: Create decides itself whether it closes.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { submit(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // textEdited comes from the user's typing and not from setText, so a text written by refresh
    // is not sent back to the model.
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setName(text.toStdString()); });
    connect(field_, &QLineEdit::returnPressed, this, [this] { submit(); });

    // refresh uses field_ and create_, so the binding starts only after both have been made.
    binding_ = new ViewModelBinding(this, [this] { refresh(); });
    binding_->watch(model_.registrar());
    binding_->start();
}

// Brings the widgets in line with the model: the text, whether Create can be pressed, and an error
// that has not been shown yet.
void NewGroupSheetDialog::refresh() {
    const QString name = QString::fromStdString(model_.name());
    // Written only when it differs, because setText moves the cursor to the end and would disturb
    // someone typing in the middle of the name.
    if (field_->text() != name) field_->setText(name);
    create_->setEnabled(model_.canCreate());
    // The flag keeps a refresh from opening a second alert while one is still standing.
    if (model_.errorMessage() && !isShowingError_) showError();
}

void NewGroupSheetDialog::submit() {
    // Return in the field comes here directly, even while the Create button is disabled, so the
    // name has to be checked again.
    if (!model_.canCreate()) return;
    if (model_.create()) {
        accept();
        return;
    }
    if (model_.errorMessage()) showError();
}

void NewGroupSheetDialog::showError() {
    isShowingError_ = true;
    // Closed by OK or any other way, the error is read: the sheet stays with the typed name.
    auto* box = openAlert(this, "group-create.error", trText(NewGroupSheetTexts::errorTitle),
                          QString::fromStdString(model_.errorAlertMessage()),
                          {{trText(NewGroupSheetTexts::ok), QMessageBox::RejectRole, {}}});
    connect(box, &QMessageBox::finished, this, [this] {
        isShowingError_ = false;
        // The message has to go together with the flag: if it stayed, the next refresh would find
        // the flag down and open the same alert again.
        model_.dismissError();
        field_->setFocus();
    });
}

// Copies the model's rows into list items once. There is no binding, since the rows do not change
// after the model is built; only the choice goes back to it, and the sheet closes when choose
// answers true.
MovePickerDialog::MovePickerDialog(MovePickerModel model, QWidget* parent) : QDialog(parent), model_(std::move(model)) {
    setObjectName("move-picker");
    setWindowTitle(trText(MovePickerTexts::title));
    applySheetSize(*this, SheetSize::movePicker());

    auto* column = new QVBoxLayout(this);
    column->addWidget(sheetHeading(trText(MovePickerTexts::title), this));
    list_ = new QListWidget(this);
    list_->setObjectName("move-picker.list");
    list_->setItemDelegate(new MovePickerDelegate(list_));
    list_->setUniformItemSizes(true);
    // Nothing stays highlighted, as a choice is taken from the click and activation signals below
    // and not from a selection.
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    // Lets mouse moves arrive with no button held, for rows that react to the pointer.
    list_->setMouseTracking(true);
    const QIcon folder = symbolOrTheme("folder", "folder", QStyle::SP_DirIcon);
    for (const auto& row : model_.rows()) {
        auto* item = new QListWidgetItem(folder, QString::fromStdString(row.name), list_);
        item->setData(idRole, QString::fromStdString(row.id.string()));
        item->setData(indentRole, row.indent);
        item->setData(currentParentRole, row.isCurrentParent);
        item->setData(identifierRole, QString::fromStdString(row.identifier));
        item->setData(Qt::AccessibleTextRole, QString::fromStdString(row.name));
        item->setToolTip(QString::fromStdString(row.name).toHtmlEscaped());
        // Greys out the current parent. The model's choose refuses that row too, so the rule does
        // not rest on the widget alone.
        if (!row.isEnabled) item->setFlags(item->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable));
    }
    column->addWidget(list_, 1);

    auto* buttons = new QDialogButtonBox(this);
    auto* cancel = buttons->addButton(trText(MovePickerTexts::cancel), QDialogButtonBox::RejectRole);
    cancel->setObjectName("move-picker.cancel");
    column->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // A click anywhere in the row, or Return on it, chooses it.
    auto choose = [this](QListWidgetItem* item) {
        if (!item) return;
        // The id was stored in the item as text, so it is parsed back here; text that is no id
        // chooses nothing.
        auto id = Uuid::parse(item->data(idRole).toString().toStdString());
        if (id && model_.choose(*id)) accept();
    };
    connect(list_, &QListWidget::itemClicked, this, choose);
    // Where the platform activates items on a single click, one click can send both signals. The
    // model takes only the first choice, so the move is performed and the sheet accepted once.
    connect(list_, &QListWidget::itemActivated, this, choose);
}

// Lays out the fixed parts once: the symbol, an empty message area and the dismiss button. The
// text lines are left to refresh, which fills lines_ again whenever the model reports a change.
PendingUploadMergeBannerView::PendingUploadMergeBannerView(std::shared_ptr<PendingUploadMergeBannerModel> model,
                                                           QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName("pending-merge-banner");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(10);

    auto* symbol = new QLabel(this);
    // The symbol is as high as one line of text, so it grows with the font.
    const int side = fontMetrics().height();
    symbol->setPixmap(symbolOrTheme("arrow.triangle.merge", "merge", QStyle::SP_ArrowRight).pixmap(side, side));
    symbol->setAccessibleName({});
    row->addWidget(symbol, 0, Qt::AlignTop);

    auto* message = new QWidget(this);
    message->setObjectName("pending-merge-banner.message");
    lines_ = new QVBoxLayout(message);
    lines_->setContentsMargins(0, 0, 0, 0);
    lines_->setSpacing(2);
    row->addWidget(message, 1, Qt::AlignTop);
    row->addSpacing(8);

    auto* dismiss = new QToolButton(this);
    dismiss->setObjectName("pending-merge-banner.dismiss");
    dismiss->setAutoRaise(true);
    dismiss->setIcon(symbolOrTheme("xmark", "window-close", QStyle::SP_TitleBarCloseButton));
    dismiss->setAccessibleName(trText(PendingUploadMergeBannerTexts::dismiss));
    dismiss->setToolTip(trText(PendingUploadMergeBannerTexts::dismiss));
    row->addWidget(dismiss, 0, Qt::AlignTop);
    connect(dismiss, &QToolButton::clicked, this, [this] {
        // The banner on screen now; one that replaced it a moment ago is not this click's.
        if (const auto& banner = model_->banner()) model_->dismiss(banner->id);
    });

    // Started last, because refresh reaches the message area through lines_.
    binding_ = new ViewModelBinding(this, [this] { refresh(); });
    binding_->watch(model_->registrar());
    binding_->start();
}

// Rebuilds the text from nothing instead of updating labels, since the number of lines can differ
// from banner to banner. Without a banner the view hides and its message area stays empty.
void PendingUploadMergeBannerView::refresh() {
    const auto& banner = model_->banner();
    setVisible(banner.has_value());
    auto* message = lines_->parentWidget();
    // takeAt gives up the layout item but leaves its label a child of the message widget. Both are
    // deleted here, or the old lines would stay on screen under the new ones.
    while (auto* item = lines_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (!banner) return;
    auto* title = captionLabel(trText(PendingUploadMergeBannerTexts::title), message);
    title->setForegroundRole(QPalette::WindowText);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    lines_->addWidget(title);
    QStringList spoken{title->text()};
    const auto texts = PendingUploadMergeBannerModel::lines(*banner);
    for (const auto& text : texts) {
        // Lines from the database are shown as they are, at most two rows each.
        const QString line = banner->entries.empty() ? trText(text) : QString::fromStdString(text);
        auto* label = captionLabel(line, message);
        label->setForegroundRole(QPalette::WindowText);
        // At a line spacing of 16 pixels the label gets no higher than 32, and text beyond that is
        // cut off.
        label->setMaximumHeight(label->fontMetrics().lineSpacing() * 2);
        lines_->addWidget(label);
        spoken << line;
    }
    // The title and the lines are joined into one name, so a screen reader can read the message as
    // a whole.
    message->setAccessibleName(spoken.join('\n'));
}

// A plain QWidget subclass gets no tint by itself, so it is filled in here: the palette's
// highlight colour at an alpha of 0.12, which follows the theme and lets the background show
// through. The child labels are painted afterwards, on top of it.
void PendingUploadMergeBannerView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor accent = palette().color(QPalette::Highlight);
    accent.setAlphaF(0.12f);
    painter.fillRect(rect(), accent);
}

// With no parentID the group's place is not settled here: the model works it out when Create is
// pressed, from the selection at that moment.
QDialog* makeNewGroupSheet(const std::shared_ptr<DatabaseViewModel>& session, std::optional<Uuid> parentID,
                           QWidget* parent) {
    return new NewGroupSheetDialog(session, parentID, parent);
}

// The destinations are read now, so the picker shows the groups as they stood when it was built.
// The session must not be null, as forMove dereferences it to get them.
QDialog* makeMovePicker(const std::shared_ptr<DatabaseViewModel>& session, const PendingMove& move, QWidget* parent) {
    return new MovePickerDialog(MovePickerModel::forMove(move, session), parent);
}

QDialog* makePasswordGeneratorSheet(MainQueue* mainQueue, QWidget* parent) {
    // From the workspace the generator suggests and copies; nothing takes its password.
    auto* sheet = new PasswordGeneratorSheet(
        PasswordGeneratorModel::make(PasswordGeneratorModel::Environment::standard(mainQueue)), parent);
    applySheetSize(*sheet, SheetSize::passwordGenerator());
    return sheet;
}

QDialog* makeGroupEditorSheet(const WorkspaceSheetFactories& factories,
                              const std::shared_ptr<DatabaseViewModel>& session, const Uuid& groupID, QWidget* parent) {
    const auto* group = session->group(groupID);
    // The id may name a group the session no longer has. There is nothing to edit then, and
    // callers must be ready for a null result.
    if (!group) return nullptr;
    QDialog* dialog = factories.groupEditor
                          ? factories.groupEditor(parent, session, groupID)
                          : placeholderSheet(parent, "group-editor", QObject::tr("Edit Group"),
                                             QObject::tr("The editor of the group %1 stands here.")
                                                 .arg(QString::fromStdString(group->name)),
                                             SheetSize::groupEditor());
    // Applied to both kinds of dialog, so one from the factory gets the same limits. For the
    // placeholder it sets the same size a second time.
    applySheetSize(*dialog, SheetSize::groupEditor());
    return dialog;
}

// A dialog from the factory keeps the size it came with; only the placeholder is sized here. The
// factory is given the pending merge's id and not the whole merge.
QDialog* makeEntryMergeSheet(const WorkspaceSheetFactories& factories, const std::shared_ptr<DatabaseViewModel>& session,
                             const PendingMerge& merge, QWidget* parent) {
    return factories.entryMerge ? factories.entryMerge(parent, session, merge.id)
                                : placeholderSheet(parent, "entry-merge", QObject::tr("Merge Into Another Entry"),
                                                   QObject::tr("Choosing the entry to merge into stands here."),
                                                   SheetSize::newGroup());
}

QDialog* makeDatabaseDetailsSheet(const WorkspaceSheetFactories& factories,
                                  const std::shared_ptr<DatabaseViewModel>& session, DatabaseListViewModel* list,
                                  QWidget* parent) {
    QDialog* dialog = factories.databaseDetails
                          ? factories.databaseDetails(parent, session, list)
                          : placeholderSheet(parent, "database.details", QObject::tr("Database Details"),
                                             QObject::tr("The details of %1 stand here: its name, file, key file, "
                                                         "AutoFill and backups.")
                                                 .arg(QString::fromStdString(
                                                     session->databaseReference().displayName())),
                                             SheetSize::databaseDetails());
    // Sizes the factory's dialog too and dereferences it to do so, so a factory that is set has to
    // return a dialog and not null.
    applySheetSize(*dialog, SheetSize::databaseDetails());
    return dialog;
}

// As with the entry merge, a factory's dialog keeps its own size. The placeholder borrows the
// password generator's, 540 by 420.
QDialog* makeExportCopySheet(const WorkspaceSheetFactories& factories,
                             const DatabaseListScreenModel::ExportRequest& request, QWidget* parent) {
    return factories.exportCopy ? factories.exportCopy(parent, request)
                                : placeholderSheet(parent, "database.export", QObject::tr("Export Copy"),
                                                   QObject::tr("Saving a copy of %1 stands here.")
                                                       .arg(QString::fromStdString(request.reference.displayName())),
                                                   SheetSize::passwordGenerator());
}

// Builds the sheet and then attaches the callback, in the same two steps as the openers below.
QDialog* openNewGroupSheet(QWidget* parent, std::shared_ptr<DatabaseViewModel> session, std::optional<Uuid> parentID,
                           std::function<void()> onClosed) {
    return opened(makeNewGroupSheet(session, parentID, parent), std::move(onClosed));
}

QDialog* openMovePicker(QWidget* parent, const std::shared_ptr<DatabaseViewModel>& session, const PendingMove& move,
                        std::function<void()> onClosed) {
    return opened(makeMovePicker(session, move, parent), std::move(onClosed));
}

QDialog* openPasswordGenerator(QWidget* parent, MainQueue* mainQueue, std::function<void()> onClosed) {
    return opened(makePasswordGeneratorSheet(mainQueue, parent), std::move(onClosed));
}

QDialog* openGroupEditor(QWidget* parent, const WorkspaceSheetFactories& factories,
                         const std::shared_ptr<DatabaseViewModel>& session, const Uuid& groupID,
                         std::function<void()> onClosed) {
    auto* dialog = makeGroupEditorSheet(factories, session, groupID, parent);
    // For an unknown group nothing opens and onClosed is not called, so a caller that waits for it
    // has to look at the null result instead.
    return dialog ? opened(dialog, std::move(onClosed)) : nullptr;
}

QDialog* openEntryMerge(QWidget* parent, const WorkspaceSheetFactories& factories,
                        const std::shared_ptr<DatabaseViewModel>& session, const PendingMerge& merge,
                        std::function<void()> onClosed) {
    return opened(makeEntryMergeSheet(factories, session, merge, parent), std::move(onClosed));
}

QDialog* openDatabaseDetails(QWidget* parent, const WorkspaceSheetFactories& factories,
                             const std::shared_ptr<DatabaseViewModel>& session, DatabaseListViewModel* list,
                             std::function<void()> onClosed) {
    // The dialog goes to opened unchecked, unlike the group editor's, because
    // makeDatabaseDetailsSheet has no branch that returns null.
    return opened(makeDatabaseDetailsSheet(factories, session, list, parent), std::move(onClosed));
}

QDialog* openExportCopy(QWidget* parent, const WorkspaceSheetFactories& factories,
                        const DatabaseListScreenModel::ExportRequest& request, std::function<void()> onClosed) {
    return opened(makeExportCopySheet(factories, request, parent), std::move(onClosed));
}

}  // namespace tessaly
