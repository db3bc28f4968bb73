/*
 * Puts a small frameless window on screen in which the user picks the entry to type.
 * AutoTypePickerPanel::show builds a KeyPanel window with an AutoTypePickerView inside and ties
 * the panel's callbacks to the view model. State lives in the model: typed text, clicks and routed
 * keys go to it through weak pointers, and the view's refresh copies its title, query, rows and
 * selection back into the widgets. Closing has an order to keep: the callbacks are cleared before
 * the window closes, or the loss of the keyboard would report a cancel.
 */
#include "Tessaly/ui/autotype/views/AutoTypePickerPanel.hpp"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Labels.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"

namespace tessaly {

namespace {

// Starts one past Qt::UserRole because that role itself holds the candidate's index in the model's
// rows.
enum Role { usernameRole = Qt::UserRole + 1, databaseRole, reasonRole, headerRole };

// An empty text means no reason line is painted. The window kind is empty here because reasonLabel
// answers it first, with the pattern filled in.
std::string reasonText(const AutoTypeCandidate::Reason& reason) {
    switch (reason.kind) {
        case AutoTypeCandidate::ReasonKind::title: return "Title matches the app";
        case AutoTypeCandidate::ReasonKind::url: return "URL matches the app";
        case AutoTypeCandidate::ReasonKind::window: return {};
        case AutoTypeCandidate::ReasonKind::search: return {};
    }
    return {};
}

QString reasonLabel(const AutoTypeCandidate::Reason& reason) {
    if (reason.kind == AutoTypeCandidate::ReasonKind::window) {
        // The pattern goes in after the translation, so the looked-up text stays the same for all
        // patterns: "Mail*" gives Matches “Mail*”.
        return QCoreApplication::translate("Calvento", "Matches \u201C%1\u201D").arg(qs(reason.pattern));
    }
    auto text = reasonText(reason);
    return text.empty() ? QString() : trText(text);
}

// Paints one candidate: title and user name on the left, database and reason on the right;
// the section label as a caption.
class CandidateDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Has to stay in step with paint, which places the second line at one line height plus 2. With
    // a font 16 pixels high a candidate takes 16 * 2 + 2 + 12 = 46 pixels and the section label 16
    // + 8 = 24.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QFontMetrics metrics(option.font);
        if (index.data(headerRole).toBool()) return {option.rect.width(), metrics.height() + 8};
        return {option.rect.width(), metrics.height() * 2 + 2 + 12};
    }

    // Draws the whole row itself without calling the base class, so the selection has to be
    // painted here too. The painter is shared with the other rows, so each way out must restore
    // what save stored.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        painter->save();
        const QPalette& palette = option.palette;
        QRect area = option.rect.adjusted(0, 1, 0, -1);
        QFont font = option.font;
        if (index.data(headerRole).toBool()) {
            font.setPointSizeF(font.pointSizeF() * 0.85);
            font.setWeight(QFont::DemiBold);
            painter->setFont(font);
            painter->setPen(palette.color(QPalette::PlaceholderText));
            painter->drawText(area.adjusted(8, 0, -8, 0), Qt::AlignLeft | Qt::AlignBottom, index.data().toString());
            // The early exit needs its own restore to balance the save at the top.
            painter->restore();
            return;
        }
        bool selected = option.state & QStyle::State_Selected;
        if (selected) {
            QColor accent = palette.color(QPalette::Highlight);
            // At a quarter of its opacity the highlight lets the background through, so the text
            // can keep the normal text colour instead of HighlightedText.
            accent.setAlphaF(0.25);
            QPainterPath path;
            path.addRoundedRect(QRectF(area), 6, 6);
            painter->setRenderHint(QPainter::Antialiasing);
            painter->fillPath(path, accent);
        }
        QRect inner = area.adjusted(8, 6, -8, -6);
        QFontMetrics metrics(font);
        int line = metrics.height();
        QColor primary = palette.color(QPalette::Text);
        QColor secondary = selected ? primary : palette.color(QPalette::PlaceholderText);

        QString database = index.data(databaseRole).toString();
        QString reason = index.data(reasonRole).toString();
        QFont caption = font;
        caption.setPointSizeF(font.pointSizeF() * 0.85);
        QFontMetrics captionMetrics(caption);
        // The right column is as wide as the longer of its two texts plus 2, but at most half the
        // row, so a long database name cannot push out the title. For an inner width of 480 and
        // texts of 90 and 150, it takes 152 and leaves 480 - 152 - 12 = 316 on the left; a text of
        // 300 is cut to 240 and leaves 228.
        int trailing = std::max(captionMetrics.horizontalAdvance(database), captionMetrics.horizontalAdvance(reason));
        trailing = std::min(trailing + 2, inner.width() / 2);
        QRect left(inner.left(), inner.top(), inner.width() - trailing - 12, inner.height());
        QRect right(inner.right() - trailing, inner.top(), trailing, inner.height());

        QFont title = font;
        title.setWeight(QFont::Medium);
        painter->setFont(title);
        painter->setPen(primary);
        // Elided with the metrics of the medium weight it is drawn in; measured with the regular
        // weight, a long title could come out wider than its rectangle.
        painter->drawText(QRect(left.left(), left.top(), left.width(), line), Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(title).elidedText(index.data().toString(), Qt::ElideRight, left.width()));
        QString username = index.data(usernameRole).toString();
        // Without a user name the second line stays blank; the title does not move and the row
        // keeps its height.
        if (!username.isEmpty()) {
            painter->setFont(font);
            painter->setPen(secondary);
            painter->drawText(QRect(left.left(), left.top() + line + 2, left.width(), line),
                              Qt::AlignLeft | Qt::AlignVCenter, metrics.elidedText(username, Qt::ElideRight, left.width()));
        }
        // The smaller font is still centred in rectangles of the full line height, which keeps the
        // right texts level with the title and user name.
        painter->setFont(caption);
        painter->setPen(primary);
        painter->drawText(QRect(right.left(), right.top(), right.width(), line), Qt::AlignRight | Qt::AlignVCenter,
                          captionMetrics.elidedText(database, Qt::ElideRight, right.width()));
        if (!reason.isEmpty()) {
            painter->setPen(secondary);
            painter->drawText(QRect(right.left(), right.top() + line + 2, right.width(), line),
                              Qt::AlignRight | Qt::AlignVCenter,
                              captionMetrics.elidedText(reason, Qt::ElideRight, right.width()));
        }
        painter->restore();
    }
};

}  // namespace

// MARK: KeyPanel

KeyPanel::KeyPanel() : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint) {
    setObjectName("auto-type-picker");
    // The window owns itself: closing it deletes it together with the view, its child. Holders
    // need a QPointer, as AutoTypePickerPanel has.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QCoreApplication::translate("Calvento", "Auto-Type"));
}

std::optional<KeyPanel::Key> KeyPanel::keyFor(int qtKey, Qt::KeyboardModifiers modifiers) {
    // The keypad's own flag is not a modifier the user holds.
    auto held = modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    // Enter on the keypad carries only the keypad flag, so nothing is held and it maps to return_.
    // Shift+Up keeps Shift in `held`, gives none and stays with the search field.
    if (held) return std::nullopt;
    switch (qtKey) {
        case Qt::Key_Return:
        case Qt::Key_Enter: return Key::return_;
        case Qt::Key_Escape: return Key::escape;
        case Qt::Key_Up: return Key::up;
        case Qt::Key_Down: return Key::down;
        default: return std::nullopt;
    }
}

void KeyPanel::interceptKeysOf(QWidget* child) { child->installEventFilter(this); }

// Shared by the event filter and keyPressEvent. The result says whether the key belongs to the
// panel, not whether a handler ran.
bool KeyPanel::handleKey(QKeyEvent* event) {
    auto key = keyFor(event->key(), event->modifiers());
    if (!key) return false;
    // Consumed even without a handler: these keys never reach the search field.
    // A copy: the handler may close the panel, which clears onKey.
    if (auto handler = onKey) handler(*key);
    return true;
}

// Returning true ends the event here, so the watched child never gets a key the panel has taken.
bool KeyPanel::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && handleKey(static_cast<QKeyEvent*>(event))) return true;
    // Keep Qt from using these keys as shortcuts of the field before the key press arrives.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (keyFor(key->key(), key->modifiers())) {
            // Accepting makes Qt send the key as an ordinary key press instead of looking for a
            // shortcut; that press comes through this filter again and is taken by the first test.
            event->accept();
            return false;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Takes the keys that arrive while the panel itself has the focus, or that a child passed up
// unhandled.
void KeyPanel::keyPressEvent(QKeyEvent* event) {
    if (!handleKey(event)) QWidget::keyPressEvent(event);
}

bool KeyPanel::event(QEvent* event) {
    // Remembered so that a deactivation counts only after the window has had the keyboard; one
    // that comes while it is still opening ends nothing.
    if (event->type() == QEvent::WindowActivate) wasActive_ = true;
    bool handled = QWidget::event(event);
    // Losing the keyboard to another window or program ends the picker.
    if (event->type() == QEvent::WindowDeactivate && wasActive_) {
        // Reset before the call, so one loss of the keyboard is reported once until the window is
        // active again.
        wasActive_ = false;
        // Called through a copy, because the handler may lead to close, which clears onResignKey
        // while it runs.
        if (auto resign = onResignKey) resign();
    }
    return handled;
}

void KeyPanel::mousePressEvent(QMouseEvent* event) {
    // Keeps the distance from the window's corner to the pointer. With the window at (100, 100)
    // and a press at (130, 110) it is (30, 10); moving the pointer to (150, 140) then puts the
    // window at (120, 130).
    if (event->button() == Qt::LeftButton) dragOffset_ = event->globalPosition().toPoint() - pos();
    QWidget::mousePressEvent(event);
}

void KeyPanel::mouseMoveEvent(QMouseEvent* event) {
    // The offset stays set after the release, so the button test is what ends a drag.
    if (dragOffset_ && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPosition().toPoint() - *dragOffset_);
        return;
    }
    QWidget::mouseMoveEvent(event);
}

// MARK: the view

int AutoTypePickerView::listRow(std::int64_t index, std::int64_t matchRowCount, std::size_t rowCount) {
    // The label stands before the first row that is not a match, the same rule refresh inserts it
    // by; the two must change together. With 2 matches in 5 rows, index 1 stays at list row 1 and
    // index 2 goes to 3. With 5 matches in 5 rows there is no label and nothing shifts.
    bool hasSection = matchRowCount < static_cast<std::int64_t>(rowCount);
    return static_cast<int>(index + ((hasSection && index >= matchRowCount) ? 1 : 0));
}

AutoTypePickerView::AutoTypePickerView(std::weak_ptr<AutoTypePickerViewModel> viewModel, KeyPanel* panel)
    : QWidget(panel), viewModel_(std::move(viewModel)) {
    setFixedSize(AutoTypePickerPanel::width, AutoTypePickerPanel::height);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QVBoxLayout;
    header->setContentsMargins(12, 12, 12, 12);
    header->setSpacing(8);
    title_ = new QLabel(this);
    title_->setObjectName("auto-type-picker.title");
    // The title contains the target application's name; as plain text, angle brackets in it are
    // shown and not read as markup.
    title_->setTextFormat(Qt::PlainText);
    QFont font = title_->font();
    font.setWeight(QFont::DemiBold);
    title_->setFont(font);
    header->addWidget(title_);
    search_ = new QLineEdit(this);
    search_->setObjectName("auto-type-picker.search");
    search_->setPlaceholderText(tr("Search Entries"));
    search_->setClearButtonEnabled(false);
    header->addWidget(search_);
    column->addLayout(header);
    column->addWidget(divider(this));

    // The order of the pages matters: refresh selects 0 for the list and 1 for the empty message.
    content_ = new QStackedWidget(this);
    list_ = new QListWidget(content_);
    list_->setObjectName("auto-type-picker.rows");
    list_->setFrameShape(QFrame::NoFrame);
    list_->setItemDelegate(new CandidateDelegate(list_));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Clicking a row leaves the focus in the search field, so typing can go on.
    list_->setFocusPolicy(Qt::NoFocus);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setSpacing(1);
    content_->addWidget(list_);
    auto* empty = new QWidget(content_);
    auto* emptyColumn = new QVBoxLayout(empty);
    emptyColumn->setSpacing(6);
    emptyColumn->addStretch(1);
    emptyTitle_ = new QLabel(empty);
    emptyTitle_->setObjectName("auto-type-picker.empty");
    emptyTitle_->setAlignment(Qt::AlignCenter);
    emptyTitle_->setFont(font);
    emptyColumn->addWidget(emptyTitle_);
    emptyDetail_ = new QLabel(tr("Search to choose any entry."), empty);
    emptyDetail_->setAlignment(Qt::AlignCenter);
    emptyDetail_->setForegroundRole(QPalette::PlaceholderText);
    emptyColumn->addWidget(emptyDetail_);
    emptyColumn->addStretch(1);
    content_->addWidget(empty);
    column->addWidget(content_, 1);
    column->addWidget(divider(this));

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(10, 10, 10, 10);
    auto* hint = new QLabel(tr("Return types the selected entry."), this);
    QFont caption = hint->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    hint->setFont(caption);
    hint->setForegroundRole(QPalette::PlaceholderText);
    footer->addWidget(hint);
    footer->addStretch(1);
    auto* cancel = new QPushButton(tr("Cancel"), this);
    cancel->setObjectName("auto-type-picker.cancel");
    cancel->setAutoDefault(false);
    cancel->setFocusPolicy(Qt::NoFocus);
    footer->addWidget(cancel);
    column->addLayout(footer);

    panel->interceptKeysOf(search_);
    panel->interceptKeysOf(list_);
    auto weak = viewModel_;
    // textEdited fires for the user's edits but not for setText, so refresh can write the query
    // into the field without sending it back to the model.
    connect(search_, &QLineEdit::textEdited, this, [weak](const QString& text) {
        if (auto model = weak.lock()) model->setQuery(text.toStdString());
    });
    connect(cancel, &QPushButton::clicked, this, [weak] {
        if (auto model = weak.lock()) model->cancel();
    });
    connect(list_, &QListWidget::itemClicked, this, [weak](QListWidgetItem* item) {
        auto model = weak.lock();
        // The label has no index of its own: its unset value would read as 0 and choose the first
        // candidate.
        if (!model || item->data(headerRole).toBool()) return;
        model->choose(item->data(Qt::UserRole).toLongLong());
    });
    // refresh has no other caller, so the first fill and later updates both depend on this
    // binding.
    auto* binding = new ViewModelBinding(this, [this] { refresh(); });
    if (auto model = viewModel_.lock()) binding->watch(model->observation());
    binding->start();
    search_->setFocus();
}

// Rebuilds the list from the model on each call, so nothing kept in an item survives a change; the
// selection is restored at the end from the model's index.
void AutoTypePickerView::refresh() {
    auto model = viewModel_.lock();
    if (!model) return;
    const auto& target = model->target();
    if (target && target->name) {
        title_->setText(tr("Auto-Type into ") + qs(*target->name));
    } else {
        title_->setText(tr("Auto-Type"));
    }
    QString query = qs(model->query());
    // Written only when it differs, since setText moves the cursor to the end and would disturb an
    // edit in the middle of the text.
    if (search_->text() != query) search_->setText(query);

    const auto& rows = model->rows();
    list_->clear();
    std::int64_t matchCount = model->matchRowCount();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // With no matches the label comes first; when all rows are matches the count is never
        // reached and there is no label.
        if (static_cast<std::int64_t>(i) == matchCount) {
            auto* section = new QListWidgetItem(tr("All Entries"), list_);
            // Without flags the label can be neither selected nor made active like a candidate.
            section->setFlags(Qt::NoItemFlags);
            section->setData(headerRole, true);
        }
        const auto& row = rows[i];
        auto* item = new QListWidgetItem(row.title.empty() ? tr("Untitled") : qs(row.title), list_);
        // The index in the model's rows, not the list row: the two differ by one below the label.
        item->setData(Qt::UserRole, static_cast<qlonglong>(i));
        item->setData(usernameRole, qs(row.username));
        item->setData(databaseRole, qs(row.databaseName));
        item->setData(reasonRole, reasonLabel(row.reason));
        // Painted rows have no objects of their own: the identifier goes to the accessibility tree.
        item->setData(Qt::AccessibleDescriptionRole, QStringLiteral("auto-type-picker.row.%1").arg(i));
    }
    content_->setCurrentIndex(rows.empty() ? 1 : 0);
    emptyTitle_->setText(query.isEmpty() ? tr("No entries match this app.") : tr("No Results"));
    emptyDetail_->setVisible(query.isEmpty());

    auto selected = model->selectedIndex();
    // An index outside the rows, such as -1 or any index into an empty list, leaves nothing
    // selected.
    if (selected >= 0 && selected < static_cast<std::int64_t>(rows.size())) {
        auto* item = list_->item(listRow(selected, matchCount, rows.size()));
        list_->setCurrentItem(item);
        // The first fill, where the shown selection is still -1, does not scroll, nor does a
        // refresh that leaves the selection where it was.
        if (shownSelection_ != -1 && shownSelection_ != selected) list_->scrollToItem(item);
    }
    shownSelection_ = selected;
}

// MARK: the panel

void AutoTypePickerPanel::show() {
    if (viewModel_.expired()) return;
    // The old panel loses its callbacks here, so its closing does not cancel the model the new
    // panel is about to show.
    close();
    auto* panel = new KeyPanel;
    auto* view = new AutoTypePickerView(viewModel_, panel);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    std::weak_ptr<AutoTypePickerViewModel> weak = viewModel_;
    // The weak pointer keeps the window from holding the model alive; keys that come after the
    // model is gone do nothing.
    panel->onKey = [weak](KeyPanel::Key key) {
        auto model = weak.lock();
        if (!model) return;
        switch (key) {
            case KeyPanel::Key::up: model->moveSelection(-1); break;
            case KeyPanel::Key::down: model->moveSelection(1); break;
            case KeyPanel::Key::return_: model->choose(model->selectedIndex()); break;
            case KeyPanel::Key::escape: model->cancel(); break;
        }
    };
    // Clicking into another window has the same effect as Escape.
    panel->onResignKey = [weak] {
        if (auto model = weak.lock()) model->cancel();
    };
    panel->adjustSize();
    if (auto* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        // On an available area of 1920 by 1040 at the origin the centre is (959, 519), which puts
        // the corner at (699, 329). Without a primary screen the position is left to the system.
        panel->move(area.center() - QPoint(width / 2, height / 2));
    }
    panel_ = panel;
    panel->show();
    panel->raise();
    // Asks for the keyboard. Until the window is activated, wasActive_ stays false and losing the
    // focus cannot end the picker.
    panel->activateWindow();
    view->searchField()->setFocus();
}

void AutoTypePickerPanel::close() {
    QPointer<KeyPanel> panel = panel_;
    // Cleared first, so a nested call to close finds no panel and returns.
    panel_.clear();
    if (!panel) return;
    // Closing must not cancel again through the loss of the keyboard.
    panel->onResignKey = nullptr;
    panel->onKey = nullptr;
    panel->close();
}

}  // namespace tessaly
