/*
 * Shows one entry as a scrolling list of section widgets under a toolbar, or a placeholder once
 * the entry is unavailable. The binding calls refresh when the session changes; refresh builds new
 * content, reuses the row widgets that still fit, makes others through makeSection and updates the
 * toolbar. rows_ follows the order of content_.sections and may hold just its beginning until the
 * first frame is painted, when addRestOfSections completes it. The editor, history and icon picker
 * open through shared hooks, with a placeholder dialog where no hook is set, and a flag for each
 * stops a second opening.
 */
#include "Tessaly/ui/entry/views/EntryDetailView.hpp"

#include "Tessaly/ui/common/RowSlug.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QPointer>
#include <QTextDocumentFragment>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/model/DateText.hpp"
#include "Tessaly/ui/entry/views/EntryAttachmentRow.hpp"
#include "Tessaly/ui/entry/views/EntryCopyConfirmation.hpp"
#include "Tessaly/ui/entry/views/EntryFieldRows.hpp"
#include "Tessaly/ui/entry/views/EntryIconView.hpp"
#include "Tessaly/ui/entry/views/EntryNotesText.hpp"
#include "Tessaly/ui/entry/views/EntryOneTimeCode.hpp"
#include "Tessaly/ui/entry/views/EntryRowParts.hpp"
#include "Tessaly/ui/entry/views/EntryTagCapsules.hpp"

namespace tessaly {

using EntryDetail::Section;
using EntryDetail::SectionKind;

namespace {

// Entry text goes through here because a QLabel left at its default format would render text that
// looks like markup.
QLabel* plain(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QLabel* sectionHeader(const QString& text, QWidget* parent) {
    QLabel* label = plain(text, parent);
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    // A palette role rather than a fixed colour, so the header follows a change of theme.
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QString formatDate(Date date) { return QString::fromStdString(dateTimeText(date)); }

// A tag chip that answers clicks.
class TagButton final : public QAbstractButton {
public:
    TagButton(const QString& tag, bool inherited, QWidget* parent) : QAbstractButton(parent) {
        capsule_ = new TagCapsule(tag, inherited, inherited ? QStringLiteral("folder") : QString(), this);
        // The capsule fills the button, so without this it would take the clicks meant for the
        // button below it.
        capsule_->setAttribute(Qt::WA_TransparentForMouseEvents);
        setText(tag);
        setAccessibleName(inherited ? tr("%1, from a group").arg(tag) : tag);
        setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        setCursor(Qt::PointingHandCursor);
    }
    // The button has no layout, so it borrows the capsule's size here and passes its own size back
    // in resizeEvent.
    QSize sizeHint() const override { return capsule_->sizeHint(); }
    QSize minimumSizeHint() const override { return capsule_->minimumSizeHint(); }

protected:
    void resizeEvent(QResizeEvent*) override { capsule_->setGeometry(rect()); }
    // Must exist, since QAbstractButton leaves it pure virtual; it is empty because the capsule
    // does the drawing.
    void paintEvent(QPaintEvent*) override {}

private:
    TagCapsule* capsule_;
};

// The sheet another area will provide, until it is joined.
void openPlaceholderSheet(QWidget* parent, const QString& name, QSize size, std::function<void()> closed) {
    auto* dialog = new QDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(name);
    dialog->setObjectName(QStringLiteral("entry-detail.placeholder-sheet"));
    dialog->resize(size);
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(plain(QObject::tr("%1 opens here.").arg(name), dialog), 1, Qt::AlignCenter);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    // finished comes for the Close button, Escape and the window's own close alike, so callers can
    // rely on it to clear their open flags.
    QObject::connect(dialog, &QDialog::finished, dialog, [closed] {
        if (closed) closed();
    });
    dialog->open();
}

}  // namespace

// One set of hooks serves every detail view in the process, built at first use. The reference is
// mutable, so a hook assigned here applies to views that already exist as well.
EntryDetailView::Hooks& EntryDetailView::hooks() {
    static Hooks shared;
    return shared;
}

// session_ points at the editing object but shares ownership with whatever lifetime refers to, so
// holding it keeps that owner alive. The lifetime must not have expired at this point: a failed
// lock would leave the pointer set but owning nothing.
EntryDetailView::EntryDetailView(EditorSession session, const Uuid& entryID, std::function<void()> onClose,
                                 std::function<void(const std::string&)> onSelectTag, QWidget* parent)
    : QWidget(parent),
      editor_(session),
      session_(session.lifetime.lock(), &session.editing),
      entryID_(entryID), onSelectTag_(std::move(onSelectTag)),
      closeStep_(std::move(onClose)) {
    setObjectName(QStringLiteral("entry-detail"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    toolbarHost_ = new QWidget(this);
    toolbar_ = new QHBoxLayout(toolbarHost_);
    toolbar_->setContentsMargins(12, 6, 12, 6);
    toolbar_->setSpacing(12);
    outer->addWidget(toolbarHost_);
    stack_ = new QStackedWidget(this);
    outer->addWidget(stack_, 1);

    placeholder_ = new QWidget(stack_);
    placeholder_->setObjectName(QStringLiteral("entry-detail.unavailable"));
    {
        auto* layout = new QVBoxLayout(placeholder_);
        layout->addStretch(1);
        auto* symbol = new QLabel(placeholder_);
        symbol->setPixmap(entrySymbolIcon(EntryDetail::unavailableSymbol).pixmap(48, 48));
        symbol->setAlignment(Qt::AlignCenter);
        layout->addWidget(symbol);
        QLabel* title = plain(trText(EntryDetail::unavailableTitle), placeholder_);
        QFont font = title->font();
        font.setBold(true);
        font.setPointSizeF(font.pointSizeF() * 1.3);
        title->setFont(font);
        title->setAlignment(Qt::AlignCenter);
        layout->addWidget(title);
        QLabel* description = plain(trText(EntryDetail::unavailableDescription), placeholder_);
        description->setAlignment(Qt::AlignCenter);
        description->setWordWrap(true);
        description->setForegroundRole(QPalette::PlaceholderText);
        layout->addWidget(description);
        layout->addStretch(1);
    }
    stack_->addWidget(placeholder_);

    scroll_ = new QScrollArea(stack_);
    // The host takes the viewport's width, which lets wrapped text reflow instead of scrolling
    // sideways.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The page scrolls for the fields it holds; it is no Tab stop of its own.
    scroll_->setFocusPolicy(Qt::NoFocus);
    auto* listHost = new QWidget(scroll_);
    listHost->setObjectName(QStringLiteral("entry-detail.list"));
    list_ = new QVBoxLayout(listHost);
    list_->setContentsMargins(16, 8, 16, 16);
    list_->setSpacing(14);
    // The trailing stretch keeps a short list at the top. refresh and addRestOfSections both take
    // it out and put it back after the last row.
    list_->addStretch(1);
    scroll_->setWidget(listHost);
    // Watches for the host's first paint, which eventFilter uses as the signal to make the
    // remaining sections.
    listHost->installEventFilter(this);
    stack_->addWidget(scroll_);

    copyAction_ = new QAction(this);
    copyAction_->setObjectName(QStringLiteral("entry-detail.copy"));
    // Limits the shortcut to times when the focus is in this view or one of its children, so
    // copying elsewhere in the window is unaffected.
    copyAction_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    setOwnsCopyShortcut(true);
    connect(copyAction_, &QAction::triggered, this, [this] { copyCommand(); });
    addAction(copyAction_);

    // Comes last because refresh uses the stack, the list and the toolbar made above.
    auto* binding = new ViewModelBinding(this, [this] { refresh(); });
    binding->watch(session_->registrar());
    binding->start();
}

EntryDetailView::~EntryDetailView() = default;

bool EntryDetailView::eventFilter(QObject* watched, QEvent* event) {
    // The sections' host is painted (it fills its background): the first frame is out.
    if (event->type() == QEvent::Paint && watched == list_->parentWidget() && restPending_ && !restQueued_) {
        // Several paints can arrive before the timer fires; this flag lets them queue a single
        // call.
        restQueued_ = true;
        // A zero timer runs after the current paint event has returned, so no widgets are added to
        // the host while it is painting. With this as context, the call is dropped if the view is
        // destroyed first.
        QTimer::singleShot(0, this, [this] {
            restQueued_ = false;
            // Checked again because a refresh in between may already have made the full list and
            // cleared the flag.
            if (restPending_) addRestOfSections();
        });
    }
    return QWidget::eventFilter(watched, event);
}

void EntryDetailView::setOwnsCopyShortcut(bool owns) {
    // An empty sequence frees the key but keeps the action. When two shortcuts in scope share a
    // key, Qt calls it ambiguous and triggers neither action, so another widget that wants Copy
    // needs this one to let go.
    copyAction_->setShortcut(owns ? QKeySequence(QKeySequence::Copy) : QKeySequence());
}

bool EntryDetailView::isShowingPlaceholder() const { return stack_->currentWidget() == placeholder_; }

// Picks the most specific source: selected text in a focused text edit, then selected text in a
// focused label, then the password. The isAncestorOf checks ignore a selection outside this view.
// With no selection and no password row, nothing is copied.
void EntryDetailView::copyCommand() {
    QWidget* focused = QApplication::focusWidget();
    if (auto* text = qobject_cast<QTextEdit*>(focused); text && isAncestorOf(text) && text->textCursor().hasSelection()) {
        // The fragment's plain text has ordinary newlines, where QTextCursor::selectedText would
        // give Unicode paragraph separators.
        SecretAccess::copySelection(text->textCursor().selection().toPlainText().toStdString());
        return;
    }
    if (auto* label = qobject_cast<QLabel*>(focused); label && isAncestorOf(label) && label->hasSelectedText()) {
        SecretAccess::copySelection(label->selectedText().toStdString());
        return;
    }
    for (auto& [section, widget] : rows_) {
        // The cast holds because makeSection answers the password kind with a PasswordFieldRow;
        // changing that widget's type means changing this line.
        if (section.kind == SectionKind::password) static_cast<PasswordFieldRow*>(widget)->copy();
    }
}

// Brings the widgets in line with the session. Rows are matched by position, reused where they
// still describe the same section and remade elsewhere; the layout is then filled again in section
// order.
void EntryDetailView::refresh() {
    EntryDetail::Content next = EntryDetail::build(*session_, entryID_, Date::now());
    if (!next.isAvailable) {
        // The old rows stay as they are behind the placeholder. Storing the unavailable content
        // makes the next available one rebuild them all.
        content_ = std::move(next);
        stack_->setCurrentWidget(placeholder_);
        toolbarHost_->hide();
        // While the editor is open, closing is left to its completion in edit, which checks
        // whether the entry is still there.
        if (!editorOpen_) closeStep_.run();
        return;
    }
    // Also true when the entry comes back after the placeholder. Rows can't be reused then, or
    // after a change of editability, because some are built differently for the two cases: the
    // header has an icon button only when editable.
    const bool editableChanged = next.isEditable != content_.isEditable || !content_.isAvailable;
    stack_->setCurrentWidget(scroll_);
    toolbarHost_->show();

    std::vector<std::pair<Section, QWidget*>> kept;
    std::vector<QWidget*> unused;
    // Starts with every old widget, at the same index as in rows_. A reused one is set to null
    // below, and what remains at the end is deleted.
    for (auto& [section, widget] : rows_) unused.push_back(widget);
    // The first time, sections below the first screenful wait for the first frame (long
    // notes alone can be many screens tall); they are made right after it is painted.
    const bool firstBuild = rows_.empty() && !restPending_;
    int shownHeight = 0;
    // Before its first layout the view's own height says little, so the screen's height sets a
    // floor. With 1040 available and sections 300 high plus 14 spacing, the sum runs 314, 628,
    // 942, 1256: four sections are made, and the fifth waits because 1256 exceeds 1040.
    const int screenful = std::max(height(), screen() ? screen()->availableGeometry().height() : 0);
    // Whatever an earlier build left waiting is covered by this pass; the flag is set again only
    // if this one stops early.
    restPending_ = false;
    for (std::size_t i = 0; i < next.sections.size(); ++i) {
        const Section& section = next.sections[i];
        QWidget* widget = nullptr;
        // Only the same index is compared, so a section inserted near the top shifts those below
        // it. If username moves from index 1 to 2, its old widget is not searched for and a new
        // one is made.
        if (!editableChanged && i < rows_.size() && rows_[i].first.sameRow(section)) {
            widget = rows_[i].second;
            unused[i] = nullptr;
            // The row compares ids itself, so passing an unchanged one shows no badge. Widgets
            // that are not copying rows fail the cast and are passed over.
            if (auto* row = dynamic_cast<CopyCountingRow*>(widget)) row->setExternalCopyID(section.externalCopyID);
            // A password row is built from the entry id, not from text in the section, so a kept
            // row has to be told on each refresh to look again.
            if (auto* password = dynamic_cast<PasswordFieldRow*>(widget)) password->passwordChanged();
        } else if (firstBuild && shownHeight > screenful) {
            restPending_ = true;
            break;
        } else {
            widget = makeSection(section);
        }
        // The widget has not been laid out yet, so its size hint stands in for its height.
        if (firstBuild) shownHeight += widget->sizeHint().height() + list_->spacing();
        kept.emplace_back(section, widget);
    }
    for (QWidget* widget : unused) {
        // Deferred because refresh may have been set off by a click inside one of these rows,
        // whose handler must return before the widget goes.
        if (widget) widget->deleteLater();
    }
    while (list_->count() > 0) delete list_->takeAt(0);  // the widgets stay; only their places go
    for (auto& [section, widget] : kept) list_->addWidget(widget);
    list_->addStretch(1);
    // After an early stop rows_ holds fewer items than the content's sections; addRestOfSections
    // goes on from that difference.
    rows_ = std::move(kept);
    content_ = std::move(next);
    // Reads content_, so it has to follow the assignment above.
    rebuildToolbar();
}

// The sections the first build left for after the first frame, from the content it made:
// a change since then has refreshed the whole view instead.
void EntryDetailView::addRestOfSections() {
    // If the entry became unavailable before the timer fired, there are no sections to add; the
    // next available content goes through refresh.
    if (!content_.isAvailable) return;
    restPending_ = false;
    if (list_->count() > 0) delete list_->takeAt(list_->count() - 1);  // the stretch
    // rows_.size() is the index of the first section without a widget: with 4 rows made out of 9
    // sections, this makes those at 4 to 8.
    for (std::size_t i = rows_.size(); i < content_.sections.size(); ++i) {
        QWidget* widget = makeSection(content_.sections[i]);
        list_->addWidget(widget);
        rows_.emplace_back(content_.sections[i], widget);
    }
    list_->addStretch(1);
}

void EntryDetailView::setAutoTypeAction(AutoTypeAction action) {
    autoTypeAction_ = std::move(action);
    // The check in rebuildToolbar does not compare the action, so without this reset a new one
    // would not appear until something else changed.
    toolbarBuilt_ = false;
    rebuildToolbar();
}

// Refreshes are frequent, so the buttons are remade only when editability or the cloud text
// differs from what they were built for. Leaving them alone otherwise keeps their focus and
// pressed state. A new input to the toolbar must join this comparison.
void EntryDetailView::rebuildToolbar() {
    const auto& cloud = session_->cloudSyncBannerText();
    if (toolbarBuilt_ && toolbarEditable_ == content_.isEditable && toolbarCloudText_ == cloud) return;
    toolbarBuilt_ = true;
    toolbarEditable_ = content_.isEditable;
    toolbarCloudText_ = cloud;
    while (QLayoutItem* item = toolbar_->takeAt(0)) {
        // takeAt gives up the layout item but not its widget, so the two are disposed of
        // separately. The widget goes later, in case one of its own signals led here.
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    // The action factory below receives this host and may have added its action to it; leftovers
    // would pile up with each rebuild.
    for (QAction* action : toolbarHost_->actions()) toolbarHost_->removeAction(action);
    toolbar_->addStretch(1);
    if (cloud) {
        if (hooks().cloudWarning) {
            toolbar_->addWidget(hooks().cloudWarning(toolbarHost_, *cloud));
        } else {
            auto* warning = new QToolButton(toolbarHost_);
            warning->setText(tr("Cloud Sync Needs Attention"));
            warning->setToolTip(qs(*cloud));
            toolbar_->addWidget(warning);
        }
    }
    if (autoTypeAction_) {
        // The factory may return null, and then no button is shown.
        if (QAction* action = autoTypeAction_(toolbarHost_)) {
            auto* button = new QToolButton(toolbarHost_);
            button->setDefaultAction(action);
            button->setObjectName(QStringLiteral("entry-detail.auto-type"));
            button->setToolButtonStyle(Qt::ToolButtonTextOnly);
            toolbar_->addWidget(button);
        }
    }
    if (content_.isEditable) {
        auto* edit = new QPushButton(tr("Edit"), toolbarHost_);
        edit->setObjectName(QStringLiteral("entry-detail.edit"));
        // The local variable edit hides the method of that name, hence the explicit this.
        connect(edit, &QPushButton::clicked, this, [this] { this->edit(); });
        toolbar_->addWidget(edit);
    }
}

// Makes the one widget that stands for a section, as a child of the list's host; the caller places
// it and records it in rows_. The result must not be null, since refresh asks it for its size
// hint. A kind whose widget has to react to external copies must return a CopyCountingRow
// directly, not inside a box.
QWidget* EntryDetailView::makeSection(const Section& section) {
    RowContext context{session_, QStringLiteral("entry")};
    auto* host = list_->parentWidget();
    switch (section.kind) {
        case SectionKind::header: return makeHeader(section);
        case SectionKind::expiryWarning: {
            auto* row = new QWidget(host);
            row->setObjectName(QStringLiteral("entry-detail.expired-warning"));
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 4, 0, 4);
            auto* symbol = new QLabel(row);
            symbol->setPixmap(entrySymbolIcon("exclamationmark.triangle.fill").pixmap(16, 16));
            line->addWidget(symbol);
            QLabel* text = plain(tr("This entry has expired"), row);
            QFont font = text->font();
            font.setWeight(QFont::DemiBold);
            text->setFont(font);
            QPalette palette = text->palette();
            palette.setColor(QPalette::WindowText, QColor(0xd7, 0x00, 0x15));
            text->setPalette(palette);
            line->addWidget(text, 1);
            row->setAccessibleName(tr("This entry has expired"));
            return row;
        }
        case SectionKind::username: {
            FieldRow::Options options{tr("Username"), section.text, "person.fill", std::string("username"), false,
                                      true, section.externalCopyID};
            return new FieldRow(context, std::move(options), host);
        }
        case SectionKind::password: return new PasswordFieldRow(context, entryID_, section.externalCopyID, host);
        case SectionKind::url:
            return new URLFieldRow(context, tr("URL"), section.text, section.externalCopyID, true, host);
        case SectionKind::additionalURL: {
            // Drops the first four characters of the label and puts the rest into the translated
            // pattern: "URL 2" leaves "2". A label shorter than four characters would make substr
            // throw.
            const QString label = tr("URL %1").arg(QString::fromStdString(section.label.substr(4)));
            return new URLFieldRow(context, label, section.text, std::nullopt, false, host);
        }
        case SectionKind::oneTimeCode: {
            const KPEntry* entry = session_->entry(entryID_);
            // Needs the entry, its configuration and the session key to be present, as all three
            // are dereferenced here. Content that lists this section must therefore match the
            // session's current state.
            return new TOTPSection(context, *entry->totpConfig, *session_->sessionKey(), section.externalCopyID, host);
        }
        case SectionKind::notes: {
            auto* box = new QWidget(host);
            auto* layout = new QVBoxLayout(box);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(sectionHeader(tr("Notes"), box));
            layout->addWidget(new SelectableNotesText(qs(section.text.view()), box));
            return box;
        }
        case SectionKind::passkey: {
            auto* box = new QWidget(host);
            auto* layout = new QVBoxLayout(box);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(sectionHeader(tr("Passkey"), box));
            // Refresh sees only the surrounding box, so these two rows get no external copy id,
            // neither now nor later.
            layout->addWidget(new FieldRow(context,
                                           {tr("Relying Party"), section.text, "person.badge.key.fill",
                                            std::string("relying_party"), false, false, std::nullopt},
                                           box));
            layout->addWidget(new FieldRow(context,
                                           {tr("Username"), SecureString(section.secondText), "person.fill",
                                            std::string("username"), false, false, std::nullopt},
                                           box));
            return box;
        }
        case SectionKind::customFields: {
            auto* box = new QWidget(host);
            auto* layout = new QVBoxLayout(box);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(10);
            layout->addWidget(sectionHeader(tr("Custom Fields"), box));
            for (const auto& field : section.customFields) {
                // Protected fields get their own row type; the others share FieldRow, with no
                // identifier and no external copy id.
                if (field.isProtected) {
                    layout->addWidget(new ProtectedFieldRow(context, qs(field.key), field.value, true, box));
                } else {
                    layout->addWidget(new FieldRow(
                        context, {qs(field.key), field.value, "text.justify.left", std::nullopt, true, false, std::nullopt},
                        box));
                }
            }
            return box;
        }
        case SectionKind::attachments: {
            auto* box = new QWidget(host);
            auto* layout = new QVBoxLayout(box);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(sectionHeader(tr("Attachments"), box));
            const KPEntry* entry = session_->entry(entryID_);
            int index = 0;
            for (const auto& attachment : entry->attachments) {
                // The attachments come from the session's entry rather than from the section,
                // numbered from 0 in the entry's order.
                layout->addWidget(new AttachmentRowWidget(AttachmentRowModel::make(session_, attachment, index++), box));
            }
            return box;
        }
        case SectionKind::tags: return makeTags(section);
        case SectionKind::details: return makeDetails(section);
        case SectionKind::history: return makeHistory(section);
    }
    // Reached only by a value outside the listed kinds; an empty widget keeps the promise of a
    // non-null result.
    return new QWidget(host);
}

QWidget* EntryDetailView::makeHeader(const Section& section) {
    auto* row = new QWidget(list_->parentWidget());
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    const KPEntry* entry = session_->entry(entryID_);
    // Unlike some sections, the header copes with a missing entry: the icon is then built without
    // custom image data.
    auto icon = new FaviconView(section.iconURL, section.iconID, 40,
                                entry ? session_->entryCustomIconData(*entry) : std::nullopt, row);
    // Decided once, when the row is made. This stays right because refresh remakes the rows when
    // editability changes.
    if (EntryDetail::isEditable(*session_)) {
        auto* button = new QToolButton(row);
        button->setObjectName(QStringLiteral("entry-detail.icon-button"));
        button->setAccessibleName(tr("Icon"));
        button->setAccessibleDescription(tr("Changes the entry icon"));
        button->setToolTip(tr("Changes the entry icon"));
        button->setAutoRaise(true);
        button->setFixedSize(54, 50);
        // Moves the icon out of the row and into the button, where it is placed by hand. An icon
        // 40 wide at (2, 2) ends at 42, and the badge of 18 at (30, 28) reaches 48 by 46, so it
        // overlaps the icon's lower right corner and fits in 54 by 50.
        icon->setParent(button);
        icon->move(2, 2);
        auto* badge = new QLabel(button);
        badge->setPixmap(entrySymbolIcon("pencil.circle.fill").pixmap(18, 18));
        badge->move(30, 28);
        badge->setAttribute(Qt::WA_TransparentForMouseEvents);
        // Lets clicks on the picture through to the button that carries it.
        icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        connect(button, &QToolButton::clicked, this, [this] { showIconPicker(); });
        line->addWidget(button);
    } else {
        line->addWidget(icon);
    }
    QLabel* title = plain(qs(section.text.view()), row);
    title->setObjectName(QStringLiteral("entry-detail.title"));
    title->setWordWrap(true);
    // Selectable text also lets the label take focus by click, which is how copyCommand finds a
    // selection in the title.
    title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont font = title->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.5);
    title->setFont(font);
    line->addWidget(title, 1);
    return row;
}

QWidget* EntryDetailView::makeTags(const Section& section) {
    auto* box = new QWidget(list_->parentWidget());
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(sectionHeader(tr("Tags"), box));
    // An empty group gets no widget at all, so it leaves no gap in the box.
    if (!section.ownTags.empty()) {
        auto* own = new QWidget(box);
        auto* flow = new TagFlowLayout(own, 6);
        for (std::size_t i = 0; i < section.ownTags.size(); ++i) {
            // Copied because the click handler outlives this call, while the section belongs to
            // content that a later refresh replaces.
            const std::string tag = section.ownTags[i];
            auto* button = new TagButton(qs(tag), false, own);
            button->setObjectName(qs("entry-detail.tag." + rowSlug(tag, i)));
            connect(button, &QAbstractButton::clicked, this, [this, tag] { selectTag(tag); });
            flow->addWidget(button);
        }
        layout->addWidget(own);
    }
    if (!section.inheritedTags.empty()) {
        auto* inherited = new QWidget(box);
        inherited->setObjectName(QStringLiteral("entry-detail.inherited-tags"));
        auto* flow = new TagFlowLayout(inherited, 6);
        for (std::size_t i = 0; i < section.inheritedTags.size(); ++i) {
            const std::string tag = section.inheritedTags[i];
            // Inherited tags answer clicks like the entry's own; the flag changes their symbol and
            // their accessible name.
            auto* button = new TagButton(qs(tag), true, inherited);
            button->setObjectName(qs("entry-detail.inherited-tag." + rowSlug(tag, i)));
            connect(button, &QAbstractButton::clicked, this, [this, tag] { selectTag(tag); });
            flow->addWidget(button);
        }
        layout->addWidget(inherited);
    }
    return box;
}

QWidget* EntryDetailView::makeDetails(const Section& section) {
    auto* box = new QWidget(list_->parentWidget());
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(sectionHeader(tr("Details"), box));
    for (const auto& item : section.details) {
        auto* row = new QWidget(box);
        if (!item.identifier.empty()) row->setObjectName(qs(item.identifier));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(plain(trText(item.label), row));
        line->addStretch(1);
        // Each item must carry a text or a date: the date is dereferenced as soon as the text is
        // missing.
        const QString value = item.text ? trText(*item.text) : formatDate(*item.date);
        QLabel* shown = plain(value, row);
        shown->setForegroundRole(QPalette::PlaceholderText);
        line->addWidget(shown);
        // Joins label and value on the row, so that a screen reader can give them as one phrase.
        row->setAccessibleName(trText(item.label) + QStringLiteral(": ") + value);
        layout->addWidget(row);
    }
    return box;
}

QWidget* EntryDetailView::makeHistory(const Section& section) {
    auto* button = new QPushButton(list_->parentWidget());
    button->setObjectName(QStringLiteral("entry-detail.history"));
    button->setFlat(true);
    auto* line = new QHBoxLayout(button);
    line->setContentsMargins(8, 0, 8, 0);
    auto* symbol = new QLabel(button);
    symbol->setPixmap(entrySymbolIcon("clock.arrow.circlepath").pixmap(16, 16));
    line->addWidget(symbol);
    line->addWidget(plain(tr("History"), button));
    line->addStretch(1);
    // The visible count uses the locale's digits and grouping, so 1234 reads "1,234" in US
    // English.
    QLabel* count = plain(QLocale().toString(static_cast<qulonglong>(section.historyCount)), button);
    count->setForegroundRole(QPalette::PlaceholderText);
    line->addWidget(count);
    // The labels cover the button and would otherwise take its clicks. This has to come after the
    // last label is made, as it reaches only those that exist by now.
    for (auto* child : button->findChildren<QLabel*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A QPushButton takes its size hint from its own text and icon, here none, and not from the
    // layout inside it, so the height is set by hand.
    button->setMinimumHeight(32);
    button->setAccessibleName(tr("History"));
    button->setAccessibleDescription(QString::number(section.historyCount));
    connect(button, &QPushButton::clicked, this, [this] { showHistory(); });
    return button;
}

void EntryDetailView::selectTag(const std::string& tag) {
    // A callback given to the constructor replaces the default entirely: the session's selected
    // tag and the inactivity timer are then left to it.
    if (onSelectTag_) return onSelectTag_(tag);
    session_->setSelectedTag(tag);
    editor_.locking.resetInactivityTimer();
}

void EntryDetailView::edit() {
    // Does nothing while an editor is open, when the entry is gone or when there is no session
    // key.
    if (editorOpen_ || !session_->entry(entryID_) || !session_->sessionKey()) return;
    // Set before the editor opens, so a refresh during editing does not close the view underneath
    // it.
    editorOpen_ = true;
    // The completion may arrive after the view has been destroyed; the QPointer is null by then
    // and the call ends at once.
    QPointer<EntryDetailView> self(this);
    auto completion = [self](EntryDetailActions::EditorCompletion how) {
        if (!self) return;
        self->editorOpen_ = false;
        // The second test covers an entry that vanished by other means during editing, when
        // refresh held back the close.
        if (how == EntryDetailActions::EditorCompletion::deleted || !self->session_->entry(self->entryID_))
            self->closeStep_.run();
    };
    if (hooks().openEditor) return hooks().openEditor(this, editor_, entryID_, completion);
    openPlaceholderSheet(this, tr("The entry editor"), QSize(540, 560),
                         [completion] { completion(EntryDetailActions::EditorCompletion::cancelled); });
}

// The flag is cleared only by the closed callback, so a hook that never calls it would keep the
// history from opening again.
void EntryDetailView::showHistory() {
    if (historyOpen_) return;
    historyOpen_ = true;
    QPointer<EntryDetailView> self(this);
    auto closed = [self] {
        if (self) self->historyOpen_ = false;
    };
    if (hooks().openHistory) return hooks().openHistory(this, session_, entryID_, closed);
    openPlaceholderSheet(this, tr("The entry history"), QSize(760, 540), closed);
}

void EntryDetailView::showIconPicker() {
    const KPEntry* entry = session_->entry(entryID_);
    if (iconPickerOpen_ || !entry) return;
    iconPickerOpen_ = true;
    // Filled by position, so the order must match the struct; the empty places are set below.
    IconPickerRequest request{entry->title, EntryDetailActions::currentIcon(*entry), {}, false, {}, {}};
    request.customIcons = session_->customIcons();
    request.canDownloadFavicon = session_->canDownloadWebsiteIcon(entryID_);
    // The picker's callbacks hold the session weakly and the entry by id, so an open picker
    // neither keeps the session alive nor depends on this view.
    std::weak_ptr<SessionEditing> weak = session_;
    const Uuid id = entryID_;
    request.onSelect = [weak, id](const EntryIconSelection& selection) {
        if (auto session = weak.lock()) EntryDetailActions::chooseIcon(session, id, selection);
    };
    request.onDownloadFavicon = [weak, id](CancellationToken cancellation,
                                           std::function<void(std::exception_ptr)> done) {
        auto session = weak.lock();
        // Reports completion without an error when the session is gone, so the picker is not left
        // waiting for an answer.
        if (!session) return done(nullptr);
        EntryDetailActions::downloadWebsiteIcon(session, id, std::move(cancellation), std::move(done));
    };
    QPointer<EntryDetailView> self(this);
    auto closed = [self] {
        if (self) self->iconPickerOpen_ = false;
    };
    // The request is moved into the hook, so nothing may read it afterwards; the placeholder path
    // does not need it.
    if (hooks().openIconPicker) return hooks().openIconPicker(this, std::move(request), closed);
    openPlaceholderSheet(this, tr("The icon picker"), QSize(520, 480), closed);
}

}  // namespace tessaly
