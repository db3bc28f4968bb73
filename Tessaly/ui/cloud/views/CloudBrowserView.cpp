/*
 * Draws a CloudBrowserModel as a dialog: a header above a stack that shows an unavailable page, a
 * signed-out page or the page of the deepest open folder. User actions go to the model, and its
 * changes come back through a ViewModelBinding to refresh(), which reads the state afresh and
 * matches the pages to the model's levels. A level page does the same for its own level, switching
 * between loading, error, list and empty. Pages hold references to levels the model owns, so they
 * ask isCurrent() before using one, and the destructor deletes them ahead of the model.
 */
#include "Tessaly/ui/cloud/views/CloudBrowserView.hpp"

#include <algorithm>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/foundation/Icons.hpp"
#include "Tessaly/ui/foundation/Labels.hpp"
#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/ui/cloud/views/ConnectForms.hpp"

namespace tessaly {
namespace {

// The system symbols the browsers name, from the bundled icon set.
QIcon symbol(std::string_view name) {
    // "doc" is drawn with the "doc.text" picture. A name the bundled set lacks gets the remote
    // folder icon, so a new symbol name still shows a picture.
    if (name == "doc") name = "doc.text";
    if (hasSymbolIcon(name)) return symbolIcon(name);
    return themeIcon("folder-remote", QStyle::SP_DriveNetIcon);
}

// The platform's centred placeholder: a picture, a title, a description and actions.
QWidget* placeholder(QWidget* parent, const QIcon& icon, QLabel** title, QLabel** description) {
    // The layout holds five items: stretch 0, picture 1, title 2, description 3, stretch 4.
    // Callers insert their own widgets at index 4, between the description and the lower stretch,
    // so adding an item here shifts those places. The labels handed out belong to the page.
    auto* page = new QWidget(parent);
    auto* column = new QVBoxLayout(page);
    column->addStretch(1);
    auto* picture = new QLabel(page);
    picture->setObjectName("placeholder.icon");
    picture->setPixmap(icon.pixmap(48, 48));
    picture->setAlignment(Qt::AlignCenter);
    column->addWidget(picture);
    *title = new QLabel(page);
    (*title)->setTextFormat(Qt::PlainText);
    (*title)->setAlignment(Qt::AlignCenter);
    (*title)->setWordWrap(true);
    QFont font = (*title)->font();
    font.setBold(true);
    // Scales the platform's own size, so a 10 point font gives a 12 point title.
    font.setPointSizeF(font.pointSizeF() * 1.2);
    (*title)->setFont(font);
    column->addWidget(*title);
    *description = plainLabel({}, page);
    (*description)->setAlignment(Qt::AlignCenter);
    (*description)->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(*description);
    column->addStretch(1);
    return page;
}

// Both lie above Qt::UserRole, where Qt leaves numbers to applications. The first gives the
// entry's id, the second one name shared by all rows of the list.
constexpr int identifierRole = Qt::UserRole + 1;
constexpr int rowIdentifierRole = Qt::UserRole + 2;

// Every row is as tall as a file's two lines: with one height for all, the view measures
// one row instead of each of a folder's thousands.
class CloudRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // With a font height of 16 a row is 16 * 2 + 8 = 40 high, for a folder's single line too. The
    // width of 200 stands in while the option carries no width yet. The height must not depend on
    // the index, because the list is set to uniform item sizes.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        return QSize(option.rect.width() > 0 ? option.rect.width() : 200, option.fontMetrics.height() * 2 + 8);
    }
};

}  // namespace

// The rows of one level: the entries as the model lists them, the identifier as a role.
class CloudFileListModel final : public QAbstractListModel {
public:
    // The two icons are looked up once here, since data() is asked for them again and again while
    // rows are painted.
    CloudFileListModel(QString rowIdentifier, QObject* parent)
        : QAbstractListModel(parent),
          rowIdentifier_(std::move(rowIdentifier)),
          folderIcon_(symbol("folder")),
          fileIcon_(symbol("doc.text")) {}

    // Resets only when the entries changed; the listing no longer shown.
    std::shared_ptr<const std::vector<CloudFile>> setFiles(std::shared_ptr<const std::vector<CloudFile>> files) {
        // The pointer test spares the comparison of entries when the listing is the same object.
        // When a new listing has equal entries, the shown one stays and the new one is handed
        // back, so the view keeps its selection and scroll position. The argument must not be
        // null.
        if (files == files_ || *files == *files_) return files;
        beginResetModel();
        // The swap sits between the two reset calls, so views drop their old indexes before the
        // rows change. Afterwards the argument holds the old listing, which the caller releases.
        std::swap(files_, files);
        endResetModel();
        return files;
    }
    // The reference holds only until the next setFiles(), which may replace the listing.
    const std::vector<CloudFile>& files() const { return *files_; }
    int rowCount(const QModelIndex& parent = {}) const override {
        // A list has no children, so a valid parent has no rows.
        return parent.isValid() ? 0 : static_cast<int>(files_->size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= static_cast<int>(files_->size())) return {};
        const auto& entry = (*files_)[static_cast<std::size_t>(index.row())];
        switch (role) {
        // A file shows its path on a second line and a folder its name alone; CloudRowDelegate
        // leaves room for both lines.
        case Qt::DisplayRole: return entry.isFolder ? qs(entry.name) : qs(entry.name) + "\n" + qs(entry.path);
        case Qt::DecorationRole: return entry.isFolder ? folderIcon_ : fileIcon_;
        case Qt::ToolTipRole: return qs(entry.path);
        case Qt::AccessibleTextRole: return qs(entry.name);
        case identifierRole: return qs(entry.id);
        case rowIdentifierRole: return rowIdentifier_;
        default: return {};
        }
    }

private:
    QString rowIdentifier_;
    QIcon folderIcon_;
    QIcon fileIcon_;
    // Starts as an empty listing and not as null, so rowCount() and the first setFiles() can read
    // it at once.
    std::shared_ptr<const std::vector<CloudFile>> files_ = std::make_shared<const std::vector<CloudFile>>();
};

// MARK: a folder level

CloudFolderLevelPage::CloudFolderLevelPage(CloudBrowserModel& browser, CloudBrowserModel::Level& level, QWidget* parent)
    : QWidget(parent), browser_(browser), level_(level), serial_(level.serial) {
    // The mode decides which widgets exist: choosing a file adds the search field and the two ways
    // to show all files, choosing a folder adds Create Here. refresh() therefore tests showAll_
    // and showAllButton_ before using them.
    const bool files = browser.mode() == CloudBrowserModel::Mode::databaseFile;
    setObjectName(QString::fromStdString(browser.identifier("level")));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    if (files) {
        search_ = new QLineEdit(this);
        search_->setObjectName("cloud.browser.search-field");
        search_->setPlaceholderText(tr("Search"));
        search_->setClearButtonEnabled(true);
        search_->setText(qs(level.model->searchText()));
        // textEdited comes only from the user's typing, so the setText() above does not start a
        // search. The level is used only while it is still on the browser's stack.
        QObject::connect(search_, &QLineEdit::textEdited, this, [this](const QString& text) {
            if (isCurrent()) browser_.setSearchText(level_, text.toStdString());
        });
        column->addWidget(search_);
    }
    // The pages are added in the order loading 0, error 1, list 2, empty 3. refresh() casts the
    // level state to this index, so the order here and the values of that enum must change
    // together.
    states_ = new QStackedWidget(this);
    // Loading.
    auto* loading = new QWidget(states_);
    auto* loadingColumn = new QVBoxLayout(loading);
    loadingColumn->addStretch(1);
    auto* bar = new QProgressBar(loading);
    // A range of 0 to 0 makes Qt show a busy bar without a percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setMaximumWidth(160);
    loadingColumn->addWidget(bar, 0, Qt::AlignHCenter);
    auto* loadingText = new QLabel(tr("Loading\u2026"), loading);
    loadingText->setAlignment(Qt::AlignCenter);
    loadingColumn->addWidget(loadingText);
    loadingColumn->addStretch(1);
    states_->addWidget(loading);
    // Error.
    QLabel* errorTitle = nullptr;
    auto* error = placeholder(states_, symbol("exclamationmark.triangle"), &errorTitle, &errorDescription_);
    error->setObjectName(QString::fromStdString(browser.identifier("error")));
    errorTitle->setText(trText(browser.levelErrorTitle()));
    errorDescription_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    states_->addWidget(error);
    // List.
    auto* listPage = new QWidget(states_);
    auto* listColumn = new QVBoxLayout(listPage);
    listColumn->setContentsMargins(0, 0, 0, 0);
    if (files) {
        showAll_ = new QCheckBox(tr("Show All Files"), listPage);
        showAll_->setObjectName("cloud.browser.show-all-files.toggle");
        // No isCurrent() test is needed, as this speaks to the browser and not to level_. The
        // signal also comes from setChecked(), which is why refresh() blocks it.
        QObject::connect(showAll_, &QCheckBox::toggled, this, [this](bool on) { browser_.setShowsAllFiles(on); });
        listColumn->addWidget(showAll_);
    }
    list_ = new QListView(listPage);
    list_->setObjectName(QString::fromStdString(browser.identifier("list")));
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Lets the view measure one row for all, which holds only as long as CloudRowDelegate gives
    // them one height.
    list_->setUniformItemSizes(true);
    list_->setIconSize(QSize(20, 20));
    // setItemDelegate() does not take ownership, so the list is made the delegate's parent.
    list_->setItemDelegate(new CloudRowDelegate(list_));
    rows_ = new CloudFileListModel(QString::fromStdString(browser.identifier(files ? "file.row" : "row")), list_);
    list_->setModel(rows_);
    QObject::connect(list_, &QListView::activated, this, [this](const QModelIndex& index) {
        if (!isCurrent()) return;
        const auto& rows = rows_->files();
        if (index.row() < 0 || index.row() >= static_cast<int>(rows.size())) return;
        // A copy, because opening or picking may lead to a refresh that replaces the listing the
        // row lives in.
        const auto picked = rows[static_cast<std::size_t>(index.row())];
        if (picked.isFolder) {
            browser_.openFolder(picked);
        } else {
            browser_.pick(level_, picked);
        }
    });
    QObject::connect(list_, &QListView::clicked, list_, &QListView::activated);
    listColumn->addWidget(list_);
    states_->addWidget(listPage);
    // Empty.
    QLabel* emptyTitle = nullptr;
    QLabel* emptyDescription = nullptr;
    auto* empty = placeholder(states_, symbol(browser.emptySymbol()), &emptyTitle, &emptyDescription);
    emptyTitle->setText(trText(browser.emptyTitle()));
    emptyDescription->setText(trText(browser.emptyDescription()));
    if (files) {
        showAllButton_ = new QPushButton(tr("Show All Files"), empty);
        showAllButton_->setObjectName("cloud.browser.show-all-files.button");
        QObject::connect(showAllButton_, &QPushButton::clicked, this, [this] { browser_.setShowsAllFiles(true); });
        // Index 4 is placeholder()'s lower stretch, so the button lands just under the
        // description. The cast relies on placeholder() using a QVBoxLayout.
        static_cast<QVBoxLayout*>(empty->layout())->insertWidget(4, showAllButton_, 0, Qt::AlignHCenter);
    }
    states_->addWidget(empty);
    column->addWidget(states_, 1);

    if (!files) {
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        createHere_ = new QPushButton(tr("Create Here"), this);
        createHere_->setObjectName("cloud.folder.create-here");
        createHere_->setDefault(true);
        QObject::connect(createHere_, &QPushButton::clicked, this, [this] {
            if (isCurrent()) browser_.createHere(level_);
        });
        row->addWidget(createHere_);
        column->addLayout(row);
    }
    // Made last, so a refresh() it triggers finds the widgets in place. It follows the whole of
    // the level's model but only "showsAllFiles" of the browser, as changes to other levels do not
    // concern this page.
    auto* binding = new ViewModelBinding(this, [this] { refresh(); });
    binding->watch(level.model->registrar).watch(browser.registrar, {"showsAllFiles"}).start();
}

// Asked by refresh() and by the handlers that pass level_ on; those that call the browser without
// a level skip it.
bool CloudFolderLevelPage::isCurrent() const {
    // A page outlives its level by at most one turn of the event loop (the browser removes
    // it at its next refresh); in between it must not read the level, nor take a new level
    // made at the old one's address for its own.
    const auto& levels = browser_.levels();
    return std::any_of(levels.begin(), levels.end(), [this](const auto& level) { return shows(*level); });
}

void CloudFolderLevelPage::refresh() {
    if (!isCurrent()) return;
    const auto state = browser_.levelState(level_);
    // The state is used directly as the index of the page in states_.
    states_->setCurrentIndex(static_cast<int>(state));
    errorDescription_->setText(qs(level_.model->errorMessage().value_or("")));
    if (showAll_ && showAll_->isChecked() != browser_.showsAllFiles()) {
        // Without the blocker setChecked() would emit toggled and send the value just read back to
        // the browser as if the user had clicked.
        QSignalBlocker blocker(showAll_);
        showAll_->setChecked(browser_.showsAllFiles());
    }
    if (showAllButton_) showAllButton_->setVisible(browser_.showsAllFilesButton());
    // A keystroke changes the level twice (loading, then the answer): the rows are taken
    // again only when the listing itself changed.
    if (shownFilesVersion_ != level_.model->filesVersion()) {
        // The rows come from the browser as a shared pointer, setFiles() returns the listing it
        // has no use for, and releaseListing() gets rid of that one. When the entries turn out
        // equal, that is the new listing and the rows stay as they are.
        shownFilesVersion_ = level_.model->filesVersion();
        level_.model->releaseListing(rows_->setFiles(browser_.sharedRows(level_)));
    }
}

// MARK: the browser

CloudBrowserView::CloudBrowserView(CloudBrowserModel::Mode mode, const std::string& providerID,
                                   CloudBrowserEnvironment environment, CloudBrowserModel::Callbacks callbacks,
                                   QWidget* parent)
    : QDialog(parent), environment_(std::move(environment)) {
    // The browser closes itself after a pick, a failed sign-in and Cancel.
    auto close = std::move(callbacks.close);
    // The model may call close more than once, and the caller's own close may already delete the
    // dialog, so the pointer is tested after it ran. closing_ lets done() run once. The result is
    // Rejected even after a pick: the outcome travels through the callbacks, not the dialog's
    // result code.
    QPointer<CloudBrowserView> self(this);
    callbacks.close = [self, close] {
        if (close) close();
        if (self && !self->closing_) {
            self->closing_ = true;
            self->QDialog::done(QDialog::Rejected);
        }
    };
    // Comes before the widgets, because they take their object names and symbols from the model,
    // and after the close callback was wrapped, because the callbacks are moved in here.
    model_ = std::make_unique<CloudBrowserModel>(mode, providerID, environment_.browser, std::move(callbacks));
    const bool files = mode == CloudBrowserModel::Mode::databaseFile;
    setObjectName(files ? "cloud.browser" : "cloud.folder");
    setMinimumSize(files ? 540 : 520, files ? 560 : 460);
    setMaximumHeight(720);

    auto* column = new QVBoxLayout(this);
    auto* header = new QHBoxLayout;
    back_ = new QToolButton(this);
    back_->setObjectName(QString::fromStdString(model_->identifier("back.button")));
    back_->setIcon(themeIcon("go-previous", QStyle::SP_ArrowBack));
    back_->setAccessibleName(tr("Back"));
    QObject::connect(back_, &QToolButton::clicked, this, [this] { model_->goBack(); });
    header->addWidget(back_);
    title_ = new QLabel(this);
    title_->setObjectName(QString::fromStdString(model_->identifier("title")));
    title_->setTextFormat(Qt::PlainText);
    QFont font = title_->font();
    font.setBold(true);
    title_->setFont(font);
    header->addWidget(title_, 1);
    account_ = new QToolButton(this);
    account_->setObjectName(QString::fromStdString(model_->identifier("account.menu")));
    account_->setIcon(symbol("person.crop.circle.badge.plus"));
    account_->setAccessibleName(tr("Accounts"));
    account_->setPopupMode(QToolButton::InstantPopup);
    menu_ = new QMenu(account_);
    account_->setMenu(menu_);
    header->addWidget(account_);
    cancel_ = new QPushButton(tr("Cancel"), this);
    cancel_->setObjectName(QString::fromStdString(model_->identifier("cancel.button")));
    // Push buttons in a dialog are auto-default, so without this Enter could press Cancel.
    cancel_->setAutoDefault(false);
    // Goes through reject(), the way Escape and the window's close button also take.
    QObject::connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    header->addWidget(cancel_);
    column->addLayout(header);

    stack_ = new QStackedWidget(this);
    QLabel* unavailableTitle = nullptr;
    QLabel* unavailableDescription = nullptr;
    unavailable_ = placeholder(stack_, symbol("icloud.slash"), &unavailableTitle, &unavailableDescription);
    unavailable_->setObjectName(QString::fromStdString(model_->identifier("unavailable")));
    unavailableTitle->setText(trText(CloudBrowserModel::unavailableTitle()));
    unavailableDescription->setText(trText(CloudBrowserModel::unavailableDescription()));
    stack_->addWidget(unavailable_);
    signedOut_ = placeholder(stack_, symbol(model_->signedOutSymbol()), &signedOutTitle_, &signedOutDescription_);
    signedOut_->setObjectName(QString::fromStdString(model_->identifier("signed-out")));
    signedOutIcon_ = signedOut_->findChild<QLabel*>("placeholder.icon");
    dropboxNote_ = captionLabel(qs(dropboxLowUserWarningNote(providerID)), signedOut_);
    dropboxNote_->setAlignment(Qt::AlignCenter);
    // The text depends on the provider; an empty note is hidden so that it takes no space.
    dropboxNote_->setVisible(!dropboxNote_->text().isEmpty());
    auto* signedOutColumn = static_cast<QVBoxLayout*>(signedOut_->layout());
    signedOutColumn->insertWidget(4, dropboxNote_);
    connect_ = new QPushButton(tr("Connect"), signedOut_);
    connect_->setObjectName(QString::fromStdString(model_->identifier("connect.button")));
    connect_->setDefault(true);
    QObject::connect(connect_, &QPushButton::clicked, this, [this] { model_->connect(); });
    // The note took index 4 and pushed the lower stretch to 5, so inserting here keeps the button
    // between the two.
    signedOutColumn->insertWidget(5, connect_, 0, Qt::AlignHCenter);
    stack_->addWidget(signedOut_);
    column->addWidget(stack_, 1);

    auto* binding = new ViewModelBinding(this, [this] { refresh(); });
    binding->watch(model_->registrar).start();
}

CloudBrowserView::~CloudBrowserView() {
    // Set first, so that a close callback fired by disappear() does not call done() on a dialog
    // being destroyed. Left to Qt, the pages would go with the base class, after model_ is already
    // gone.
    closing_ = true;
    model_->disappear();
    // The pages refer to levels the model owns: they go first.
    for (auto* page : pages_) delete page;
    pages_.clear();
}

// A dialog can be shown more than once, for instance after being hidden, but the model is told to
// appear only the first time.
void CloudBrowserView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!appeared_) {
        appeared_ = true;
        model_->appear();
    }
}

// The first request goes to the model, which closes the dialog through the wrapped close callback.
// Once closing_ is set, the base class handles it, so the model is not asked to cancel again.
void CloudBrowserView::reject() {
    if (closing_) return QDialog::reject();
    model_->cancel();
}

// The static cast holds because presentManualConnect() is where sheet_ is set, to a
// ManualConnectSheet. The result is null while there is no sheet.
ManualConnectSheet* CloudBrowserView::manualConnectSheet() const {
    return static_cast<ManualConnectSheet*>(sheet_.data());
}

// Null while the unavailable or signed-out page is in front, as those are plain widgets.
CloudFolderLevelPage* CloudBrowserView::currentLevelPage() const {
    return dynamic_cast<CloudFolderLevelPage*>(stack_->currentWidget());
}

void CloudBrowserView::rebuildLevels() {
    const auto& levels = model_->levels();
    bool same = pages_.size() == levels.size();
    for (std::size_t i = 0; same && i < levels.size(); ++i) same = pages_[i]->shows(*levels[i]);
    if (same) return;
    // Pages of levels still on the stack stay; the rest go and new ones come.
    std::size_t keep = 0;
    while (keep < pages_.size() && keep < levels.size() && pages_[keep]->shows(*levels[keep])) ++keep;
    // Going from levels A, B, C to A, D keeps one page, deletes C and then B, and adds D.
    // removeWidget() does not delete, hence the explicit delete. It takes effect at once, so this
    // must not run inside a signal handler of one of these pages.
    for (std::size_t i = pages_.size(); i > keep; --i) {
        stack_->removeWidget(pages_[i - 1]);
        delete pages_[i - 1];
    }
    pages_.resize(keep);
    for (std::size_t i = keep; i < levels.size(); ++i) {
        auto* page = new CloudFolderLevelPage(*model_, *levels[i], stack_);
        stack_->addWidget(page);
        pages_.push_back(page);
    }
}

void CloudBrowserView::refresh() {
    // Comes first, because the code below may bring pages_.back() to the front, and that has to be
    // the page of a level the model still has.
    rebuildLevels();
    const auto state = model_->rootState();
    setWindowTitle(qs(model_->rootTitle()));
    title_->setText(qs(model_->title()));
    back_->setVisible(state == CloudBrowserModel::RootState::browsing && model_->canGoBack());
    account_->setVisible(model_->showsAccountMenu());
    account_->setEnabled(model_->isAccountMenuEnabled());
    connect_->setEnabled(model_->isConnectEnabled());
    switch (state) {
    case CloudBrowserModel::RootState::unavailable: stack_->setCurrentWidget(unavailable_); break;
    case CloudBrowserModel::RootState::signedOut:
        signedOutTitle_->setText(tr("Connect %1").arg(qs(model_->rootTitle())));
        signedOutDescription_->setText(model_->mode() == CloudBrowserModel::Mode::databaseFile
                                           ? tr("Sign in to browse your %1 databases.").arg(qs(model_->rootTitle()))
                                           : tr("Sign in to browse your %1 folders.").arg(qs(model_->rootTitle())));
        stack_->setCurrentWidget(signedOut_);
        break;
    case CloudBrowserModel::RootState::browsing:
        // The last page belongs to the deepest open folder. With no level yet the page in front
        // stays.
        if (!pages_.empty()) stack_->setCurrentWidget(pages_.back());
        break;
    }

    // The menu is filled anew at each refresh; clear() deletes the actions the menu owns, and
    // their connections go with them.
    menu_->clear();
    for (const auto& item : model_->accountMenu()) {
        if (item.separatorBefore) menu_->addSeparator();
        auto* action = menu_->addAction(item.accountID ? qs(item.title) : tr("Connect Another Account"));
        if (item.accountID) {
            action->setObjectName(QString::fromStdString(model_->identifier("account." + *item.accountID)));
            // The id is captured by value, since the item does not outlive the loop.
            QObject::connect(action, &QAction::triggered, this, [this, id = *item.accountID] { model_->chooseAccount(id); });
        } else {
            action->setObjectName(QString::fromStdString(model_->identifier("account.connect-another")));
            QObject::connect(action, &QAction::triggered, this, [this] { model_->connect(); });
        }
    }
    // refresh() runs many times while the model wants the sheet, so the test of sheet_ keeps a
    // second one from opening.
    if (model_->isManualConnectPresented() && !sheet_) presentManualConnect();
}

void CloudBrowserView::presentManualConnect() {
    auto* sheet = new ManualConnectSheet(model_->provider(), environment_.connect, this);
    // Stored before the sheet opens, so that a refresh() during the opening already finds it.
    sheet_ = sheet;
    QPointer<CloudBrowserView> self(this);
    sheet->onConnected = [self](const CloudAccount& account) {
        if (self) self->model_->manualConnectSucceeded(account);
    };
    sheet->onCancel = [self] {
        if (self) self->model_->manualConnectCancelled();
    };
    // This also runs after a successful connect, so the model gets manualConnectCancelled() after
    // manualConnectSucceeded() and has to accept that order.
    openSheet(sheet, [self](int) {
        // However the sheet ended, the browser no longer waits for it.
        if (self) self->model_->manualConnectCancelled();
    });
}

}  // namespace tessaly
