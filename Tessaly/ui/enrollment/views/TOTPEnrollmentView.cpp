/*
 * Builds the dialog that decides where a verification code is saved, and keeps it in step with two
 * observed objects. Clicks go to the destination and typed text to the view model; bindings on
 * their registrars then call the refresh methods, which read the new state and update the page,
 * list, alert and editor sheet. The two list models read the view model's fixed vectors, the entry
 * one through a list of filtered positions, and the delegates paint from their custom roles. On a
 * read-only database the first page holds just an explanation, and its list widgets stay null.
 */
#include "Tessaly/ui/enrollment/views/TOTPEnrollmentView.hpp"

#include <QAbstractListModel>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/foundation/Icons.hpp"
#include "Tessaly/ui/foundation/Labels.hpp"
#include "Tessaly/ui/foundation/RowHover.hpp"
#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"

namespace tessaly {

using ui::TOTPEnrollmentDestination;
using ui::TOTPEnrollmentViewModel;

namespace {
// The list models and the delegates must agree on these roles. Qt keeps the numbers below UserRole
// for itself, and data() switches on them, so they must stay distinct. The entry model answers the
// user name and folder roles, the group model the depth role.
constexpr int identifierRole = Qt::UserRole;
constexpr int usernameRole = Qt::UserRole + 1;
constexpr int folderRole = Qt::UserRole + 2;
constexpr int depthRole = Qt::UserRole + 3;
}  // namespace

// The filtered candidates, as positions into the model's fixed list.
class EnrollmentEntryListModel final : public QAbstractListModel {
public:
    EnrollmentEntryListModel(TOTPEnrollmentViewModel& model, QObject* parent)
        : QAbstractListModel(parent), model_(model) {}

    // The positions must be replaced between the begin and end calls. The reset makes the view
    // drop its indexes, and with them the selection; otherwise it would go on using row numbers of
    // the old result, which may lie past the end of the new one.
    void refresh() {
        beginResetModel();
        rows_ = model_.filteredIndexes();
        endResetModel();
    }
    // Maps a visible row to a candidate through rows_: with rows_ holding 4 and 9, row 1 is
    // entryCandidates()[9]. The row is not range-checked, so it must come from the current result.
    // The reference points into the view model's own list and stays valid over a later refresh().
    const TOTPEnrollmentViewModel::EntryCandidate& candidate(int row) const {
        return model_.entryCandidates()[rows_[static_cast<std::size_t>(row)]];
    }
    // The list is flat: rows hang under the invalid root index, and a valid parent has no
    // children.
    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid()) return {};
        const auto& c = candidate(index.row());
        switch (role) {
            // This class has no Q_OBJECT and so no translation context of its own; naming the
            // dialog's context keeps the string with the rest of its texts.
            case Qt::DisplayRole:
                // Exactly empty reads "(untitled)"; a title of blanks stays as it is.
                return c.title.empty() ? QCoreApplication::translate("TOTPEnrollmentView", "(untitled)") : qs(c.title);
            case Qt::AccessibleTextRole: return qs(c.title.empty() ? "(untitled)" : c.title);
            case identifierRole: return qs("totp-enroll.entry." + c.id.string());
            case usernameRole: return qs(c.username);
            // An entry without a folder path gives an empty string, which the delegate takes as
            // the sign to leave that line out.
            case folderRole: return c.folderPath ? qs(*c.folderPath) : QString();
            default: return {};
        }
    }

private:
    TOTPEnrollmentViewModel& model_;
    std::vector<std::size_t> rows_;
};

// Rows match groupOptions() one to one. That vector is filled when the view model is made and
// stays fixed, so this model needs no reset.
class EnrollmentGroupListModel final : public QAbstractListModel {
public:
    EnrollmentGroupListModel(TOTPEnrollmentViewModel& model, QObject* parent)
        : QAbstractListModel(parent), model_(model) {}
    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(model_.groupOptions().size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid()) return {};
        const auto& option = model_.groupOptions()[static_cast<std::size_t>(index.row())];
        switch (role) {
            case Qt::DisplayRole: return qs(option.name);
            case Qt::DecorationRole: return themeIcon("folder", QStyle::SP_DirIcon);
            case identifierRole: return qs("totp-enroll.group." + option.id.string());
            case depthRole: return option.depth;
            default: return {};
        }
    }

private:
    TOTPEnrollmentViewModel& model_;
};

namespace {
// Title, then the user name and the folder path (its start elided, so the innermost groups
// stay visible) in the secondary style.
class EntryRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The height must follow the same empty checks as paint(), or lines would be cut off or leave
    // gaps. The 10 is the 5 pixel margin above and below. With a 16 pixel title font and a 13
    // pixel small font, an entry with user name and folder needs 16 + 2 * 13 + 10 = 52 pixels.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        int lines = 1 + (index.data(usernameRole).toString().isEmpty() ? 0 : 1) +
                    (index.data(folderRole).toString().isEmpty() ? 0 : 1);
        QFontMetrics small(smallFont(option.font));
        return {option.rect.width(), option.fontMetrics.height() + (lines - 1) * small.height() + 10};
    }

    // Paints in layers: the style draws background and selection, then comes the hover, then the
    // text lines from top to bottom.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem base = option;
        initStyleOption(&base, index);
        // initStyleOption() has just filled in the title, so it is cleared after that call;
        // otherwise the style would draw it a second time under the lines below.
        base.text.clear();
        // The hover is painted by paintRowHover(), so the style must not add its own.
        base.state &= ~QStyle::State_MouseOver;
        QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &base, painter, option.widget);
        paintRowHover(painter, option, RowHover::row);
        painter->save();
        bool selected = option.state & QStyle::State_Selected;
        QColor primary = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
        // On a selected row the highlight's text colour serves all lines, as the placeholder
        // colour is meant for the normal background.
        QColor secondary = selected ? primary : option.palette.color(QPalette::PlaceholderText);
        QRect line = option.rect.adjusted(8, 5, -8, 0);
        painter->setFont(option.font);
        painter->setPen(primary);
        QString title = option.fontMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, line.width());
        painter->drawText(line, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, title);
        // From here the top of the rectangle is the next free line. The user name moves it on only
        // when drawn, so a folder path without a user name takes the second line.
        line.setTop(line.top() + option.fontMetrics.height());
        QFont small = smallFont(option.font);
        QFontMetrics metrics(small);
        painter->setFont(small);
        painter->setPen(secondary);
        QString username = index.data(usernameRole).toString();
        if (!username.isEmpty()) {
            painter->drawText(line, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                              metrics.elidedText(username, Qt::ElideRight, line.width()));
            line.setTop(line.top() + metrics.height());
        }
        QString folder = index.data(folderRole).toString();
        if (!folder.isEmpty()) {
            QIcon icon = themeIcon("folder", QStyle::SP_DirIcon);
            // The icon is a little smaller than the line: with a height of 13 it is 11 pixels
            // square, set one pixel down, and the path starts 15 pixels in. The path is therefore
            // elided to the narrower rectangle, not to the whole line.
            int size = metrics.height() - 2;
            icon.paint(painter, QRect(line.left(), line.top() + 1, size, size));
            QRect text = line.adjusted(size + 4, 0, 0, 0);
            painter->drawText(text, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                              metrics.elidedText(folder, Qt::ElideLeft, text.width()));
        }
        painter->restore();
    }

private:
    // Takes the font by value, so the caller's stays unchanged; a 10 point font becomes 8.5
    // points. Both sizeHint() and paint() use it, which keeps measured and drawn lines equal.
    static QFont smallFont(QFont font) {
        font.setPointSizeF(font.pointSizeF() * 0.85);
        return font;
    }
};

// Group names indented by their depth.
class GroupRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The hover is painted with the original option and so covers the full row, while the content
    // is drawn in the indented one: depth 2 starts 40 pixels further right.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        paintRowHover(painter, option, RowHover::row);
        QStyleOptionViewItem indented = option;
        indented.rect.adjust(20 * index.data(depthRole).toInt(), 0, 0, 0);
        indented.state &= ~QStyle::State_MouseOver;
        QStyledItemDelegate::paint(painter, indented, index);
    }
};
}  // namespace

// The model must not be null, as it is dereferenced while the dialog is built. An empty editor
// factory is allowed and leads to the placeholder sheet.
TOTPEnrollmentView::TOTPEnrollmentView(std::unique_ptr<TOTPEnrollmentViewModel> model,
                                       TOTPEnrollmentDestination::Environment environment, EditorFactory editor,
                                       QWidget* parent)
    : QDialog(parent), model_(std::move(model)), editorFactory_(std::move(editor)) {
    setObjectName("totp-enroll");
    setWindowTitle(tr("Add Verification Code"));
    setWindowModality(Qt::WindowModal);
    resize(540, 560);
    setMinimumSize(540, 560);
    // The destination has to exist before the pages are built, because its read-only state chooses
    // what the first page holds.
    destination_ = std::make_unique<TOTPEnrollmentDestination>(*model_, std::move(environment));

    auto* column = new QVBoxLayout(this);
    auto* header = new QHBoxLayout;
    back_ = new QToolButton(this);
    back_->setObjectName("totp-enroll.back");
    back_->setIcon(themeIcon("go-previous", QStyle::SP_ArrowBack));
    back_->setText(tr("Back"));
    back_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    back_->setAutoRaise(true);
    header->addWidget(back_);
    title_ = new QLabel(this);
    QFont titleFont = title_->font();
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    header->addWidget(title_, 1, Qt::AlignCenter);
    auto* cancel = new QPushButton(tr("Cancel"), this);
    cancel->setObjectName("totp-enroll.cancel");
    // Push buttons in a QDialog are auto-default, so Enter in the search field could press this
    // one. Turning that off here and on New Entry keeps Enter from cancelling or leaving the page.
    cancel->setAutoDefault(false);
    header->addWidget(cancel);
    column->addLayout(header);
    connect(back_, &QToolButton::clicked, this, [this] { destination_->back(); });
    connect(cancel, &QPushButton::clicked, this, [this] { destination_->cancel(); });

    stack_ = new QStackedWidget(this);
    column->addWidget(stack_, 1);

    // The entry list, or the read-only explanation.
    auto* root = new QWidget(stack_);
    auto* rootColumn = new QVBoxLayout(root);
    rootColumn->setContentsMargins(0, 0, 0, 0);
    // This branch leaves search_, entries_, entryModel_ and the two empty-state labels null, so
    // code that uses them must run only for a writable database.
    if (destination_->isReadOnly()) {
        auto* icon = new QLabel(root);
        icon->setPixmap(symbolIcon("lock.fill").pixmap(48, 48));
        rootColumn->addStretch(1);
        rootColumn->addWidget(icon, 0, Qt::AlignHCenter);
        auto* label = plainLabel(tr("Read-Only Database"), root);
        label->setObjectName("totp-enroll.read-only");
        QFont bold = label->font();
        bold.setWeight(QFont::DemiBold);
        label->setFont(bold);
        // Centred as text: a wrapping label placed by alignment gets a width too narrow for it.
        label->setAlignment(Qt::AlignHCenter);
        rootColumn->addWidget(label);
        auto* description = captionLabel(tr("This database is read-only, so the verification code can\u2019t be added to it."), root);
        description->setWordWrap(true);
        description->setAlignment(Qt::AlignHCenter);
        rootColumn->addWidget(description);
        rootColumn->addStretch(2);
    } else {
        auto* summary = new QWidget(root);
        summary->setObjectName("totp-enroll.summary");
        auto* summaryRow = new QHBoxLayout(summary);
        auto* clock = new QLabel(summary);
        clock->setPixmap(symbolIcon("clock.badge.checkmark").pixmap(32, 32));
        summaryRow->addWidget(clock, 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        // The fallback is this program's own text; issuer and account are shown as they stand.
        bool named = model_->uri().issuer || model_->uri().accountName;
        auto* heading = plainLabel(named ? qs(model_->summaryTitle()) : tr("Verification code"), summary);
        QFont headingFont = heading->font();
        headingFont.setWeight(QFont::DemiBold);
        heading->setFont(headingFont);
        texts->addWidget(heading);
        // The account gets a line of its own only beside an issuer. With issuer "Mail" and account
        // "user1" the heading reads "Mail" and this line "user1"; with the account alone it is
        // already the heading.
        if (model_->uri().issuer && model_->uri().accountName) texts->addWidget(captionLabel(qs(*model_->uri().accountName), summary));
        texts->addWidget(captionLabel(tr("Choose where to save this verification code."), summary));
        summaryRow->addLayout(texts, 1);
        summary->setAccessibleName(heading->text());
        rootColumn->addWidget(summary);

        auto* newEntry = new QPushButton(symbolIcon("doc.badge.plus"), tr("New Entry"), root);
        newEntry->setObjectName("totp-enroll.new-entry");
        newEntry->setAutoDefault(false);
        newEntry->setFlat(true);
        newEntry->setStyleSheet(QStringLiteral("text-align: left; padding: 6px;"));
        installRowHover(newEntry);
        rootColumn->addWidget(newEntry);
        connect(newEntry, &QPushButton::clicked, this, [this] { destination_->showGroupPicker(); });

        auto* entriesHeader = plainLabel(tr("Entries"), root);
        QFont sectionFont = entriesHeader->font();
        sectionFont.setWeight(QFont::DemiBold);
        entriesHeader->setFont(sectionFont);
        rootColumn->addWidget(entriesHeader);
        search_ = new QLineEdit(root);
        search_->setObjectName("totp-enroll.search-field");
        search_->setPlaceholderText(tr("Search entries"));
        search_->setClearButtonEnabled(true);
        rootColumn->addWidget(search_);
        // textEdited reports the user's edits but not setText(), so code that fills the field
        // itself must also call setSearchText(). The list is not refreshed here but by the binding
        // on the view model's registrar.
        connect(search_, &QLineEdit::textEdited, this,
                [this](const QString& text) { model_->setSearchText(text.toStdString()); });

        entries_ = new QListView(root);
        entries_->setObjectName("totp-enroll.entry-list");
        // Rows are one to three lines high, so the view must ask the delegate for each row's size
        // instead of reusing the first.
        entries_->setUniformItemSizes(false);
        entries_->setItemDelegate(new EntryRowDelegate(entries_));
        trackRowHover(entries_);
        entryModel_ = new EnrollmentEntryListModel(*model_, entries_);
        entries_->setModel(entryModel_);
        rootColumn->addWidget(entries_, 1);
        // The index counts rows of the filtered list, so the entry has to be looked up through
        // entryModel_, not directly in entryCandidates().
        connect(entries_, &QListView::activated, this, [this](const QModelIndex& index) {
            destination_->chooseEntry(entryModel_->candidate(index.row()));
        });
        connect(entries_, &QListView::clicked, this, [this](const QModelIndex& index) {
            destination_->chooseEntry(entryModel_->candidate(index.row()));
        });
        emptyTitle_ = plainLabel({}, root);
        emptyTitle_->setObjectName("totp-enroll.empty");
        emptyTitle_->setAlignment(Qt::AlignHCenter);
        emptyDetail_ = captionLabel({}, root);
        emptyDetail_->setAlignment(Qt::AlignHCenter);
        emptyDetail_->setWordWrap(true);
        rootColumn->addWidget(emptyTitle_);
        rootColumn->addWidget(emptyDetail_);
    }
    // The order of the two addWidget() calls on the stack matters: refreshScreen() selects this
    // page as index 0 and the group list as index 1.
    stack_->addWidget(root);

    groups_ = new QListView(stack_);
    groups_->setObjectName("totp-enroll.group-list");
    groups_->setItemDelegate(new GroupRowDelegate(groups_));
    trackRowHover(groups_);
    groupModel_ = new EnrollmentGroupListModel(*model_, groups_);
    groups_->setModel(groupModel_);
    stack_->addWidget(groups_);
    // The group list is unfiltered, so its row is directly a position in groupOptions().
    auto pickGroup = [this](const QModelIndex& index) {
        destination_->startNewEntry(model_->groupOptions()[static_cast<std::size_t>(index.row())].id);
    };
    connect(groups_, &QListView::activated, this, pickGroup);
    connect(groups_, &QListView::clicked, this, pickGroup);

    (new ViewModelBinding(this, [this] { refreshScreen(); }))->watch(destination_->registrar, {"screen"}).start();
    (new ViewModelBinding(this, [this] { refreshEditor(); }, ViewModelBinding::FirstValue::skip))
        ->watch(destination_->registrar, {"editor"})
        .start();
    (new ViewModelBinding(this, [this] { refreshReplace(); }, ViewModelBinding::FirstValue::skip))
        ->watch(destination_->registrar, {"replaceCandidate"})
        .start();
    // entries_ is null for a read-only database, and refreshEntries() uses the list and its labels
    // unchecked, so the binding is made only when they exist.
    if (entries_) (new ViewModelBinding(this, [this] { refreshEntries(); }))->watch(model_->registrar).start();
}

// Members go in reverse order of declaration, so the destination is destroyed before the view
// model it was made with.
TOTPEnrollmentView::~TOTPEnrollmentView() = default;

// Brings the page, the Back button and the title in line with the destination's screen. The
// constructor leaves the title blank, so its text comes from here.
void TOTPEnrollmentView::refreshScreen() {
    bool picker = destination_->screen() == TOTPEnrollmentDestination::Screen::groupPicker;
    stack_->setCurrentIndex(picker ? 1 : 0);
    back_->setVisible(picker);
    title_->setText(picker ? tr("Choose Group") : tr("Add Verification Code"));
}

// The row model is refreshed first, since the emptiness test reads its new row count. An empty
// result has two texts: one for a search that matched nothing, one for a database with no entries
// to offer. With rows present the old texts stay in the hidden labels.
void TOTPEnrollmentView::refreshEntries() {
    entryModel_->refresh();
    bool empty = entryModel_->rowCount() == 0;
    entries_->setVisible(!empty);
    if (empty && model_->hasSearchQuery()) {
        emptyTitle_->setText(tr("No Results"));
        emptyDetail_->setText(tr("Check the spelling or try a new search."));
    } else if (empty) {
        emptyTitle_->setText(tr("No Entries"));
        emptyDetail_->setText(tr("Choose New Entry above to save this verification code."));
    }
    emptyTitle_->setVisible(empty);
    emptyDetail_->setVisible(empty);
}

// Shows the alert for a pending replacement at most once at a time. The flag is set before the
// alert is presented, so a further notification does not stack a second one, and it falls back
// when the box is destroyed, not merely hidden.
void TOTPEnrollmentView::refreshReplace() {
    if (!destination_->replaceCandidate() || replaceShown_) return;
    replaceShown_ = true;
    auto* box = presentAlert(this, destination_->replaceAlert());
    for (auto* button : box->buttons()) {
        if (box->buttonRole(button) == QMessageBox::DestructiveRole) button->setObjectName("totp-enroll.replace-confirm");
    }
    connect(box, &QObject::destroyed, this, [this] { replaceShown_ = false; });
}

// Makes the sheet follow the destination's request: a request without a sheet opens one, a sheet
// without a request is closed. A request that changes while a sheet is open does not replace that
// sheet.
void TOTPEnrollmentView::refreshEditor() {
    const auto& request = destination_->editor();
    if (!request) {
        if (editorSheet_) {
            // The member is cleared before done(), because ending the sheet can run the handler
            // given to openSheet() below, and a further refresh must no longer find this sheet.
            auto* sheet = editorSheet_;
            editorSheet_ = nullptr;
            // Not close(): the editor would take it for Cancel and ask again.
            sheet->done(QDialog::Accepted);
        }
        return;
    }
    if (editorSheet_) return;
    // One completion per editor; closing the sheet without one only drops it.
    auto done = std::make_shared<bool>(false);
    // The completion may be held by the editor for longer than this dialog lives; the QPointer
    // turns null then and the call does nothing.
    QPointer<TOTPEnrollmentView> self(this);
    auto completion = [self, done](ui::EntryEditCompletion result) {
        if (*done || !self) return;
        *done = true;
        self->destination_->handleEditorCompletion(result);
    };
    // Calling an empty std::function would throw, hence the test. A factory that returns null ends
    // in the placeholder too.
    QDialog* sheet = editorFactory_ ? editorFactory_(*request, model_->uri(), completion, this) : nullptr;
    if (!sheet) {
        // The entry editor is joined here when it lands.
        sheet = new QDialog(this);
        sheet->setObjectName("totp-enroll.editor");
        sheet->setMinimumSize(540, 560);
        auto* column = new QVBoxLayout(sheet);
        auto* placeholder = plainLabel(tr("The entry editor opens here."), sheet);
        placeholder->setObjectName("totp-enroll.editor-placeholder");
        placeholder->setAlignment(Qt::AlignCenter);
        column->addWidget(placeholder, 1);
        auto* close = new QPushButton(tr("Cancel"), sheet);
        close->setObjectName("totp-enroll.editor-cancel");
        column->addWidget(close, 0, Qt::AlignRight);
        // Only the completion is called here; the sheet itself is closed by refreshEditor() once
        // the destination has no request left.
        connect(close, &QPushButton::clicked, sheet, [completion] { completion(ui::EntryEditCompletion::cancelled()); });
    }
    editorSheet_ = sheet;
    openSheet(sheet, [self, done, sheet](int) {
        if (!self) return;
        // The member is cleared only if it still names this sheet, so the late end of an old sheet
        // does not lose track of a newer one.
        if (self->editorSheet_ == sheet) self->editorSheet_ = nullptr;
        // Closed without a completion: only the sheet goes.
        if (!*done) {
            *done = true;
            // A sheet that ends without calling the completion is reported as cancelled. The
            // shared flag is set first, so a later call from the editor is ignored, and a sheet
            // that has already reported is not reported twice.
            self->destination_->handleEditorCompletion(ui::EntryEditCompletion::cancelled());
        }
    });
}

}  // namespace tessaly
