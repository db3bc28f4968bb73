/*
 * Builds the Auto-Type controls of the entry and group editors and keeps them in step with a
 * shared form object. Data runs in a circle: a user's edit goes from a widget's signal into the
 * form, and a binding on the form's observation runs the section's refresh, which reads the form
 * back into the widgets. The entry section also holds a list of association rows, each tied to its
 * association by id, and reconciles that list with the form on refresh. Rows are reordered by a
 * drag that starts in a row and ends in the section's event filter, which asks the form for the
 * move. The error labels and the help popup serve both editors.
 */
#include "Tessaly/ui/autotype/views/AutoTypeEditViews.hpp"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QDrag>
#include <QGuiApplication>
#include <QPointer>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QComboBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Icons.hpp"
#include "Tessaly/ui/foundation/Labels.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"

namespace tessaly {

namespace {

QFont monospaced() { return QFontDatabase::systemFont(QFontDatabase::FixedFont); }

// An empty identifier is allowed for callers that name the field later, as the association row
// does in setIndex.
QLineEdit* sequenceField(const char* identifier, const QString& placeholder, QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(identifier);
    field->setPlaceholderText(placeholder);
    field->setFont(monospaced());
    return field;
}

// Sets the text only when it differs, so a field being typed in keeps its cursor.
void showText(QLineEdit* field, const std::string& text) {
    // Comparing first also means that a refresh set off by the user's own typing normally finds
    // equal text and leaves the field alone.
    QString value = qs(text);
    if (field->text() != value) field->setText(value);
}

QWidget* headerRow(const QString& title, QWidget* trailing, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(title, row);
    QFont font = label->font();
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    layout->addWidget(label);
    // The stretch takes the spare width, so the title stays at the leading edge and the trailing
    // widget is pushed to the far one.
    layout->addStretch(1);
    layout->addWidget(trailing, 0, Qt::AlignVCenter);
    return row;
}

}  // namespace

// MARK: error line, help

AutoTypeSequenceErrorText::AutoTypeSequenceErrorText(const char* identifier, QWidget* parent) : QLabel(parent) {
    setObjectName(identifier);
    // Without this, QLabel guesses the format from the text, and a message that looks like markup
    // would be rendered instead of shown.
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    QFont font = this->font();
    // Scaled from the inherited font rather than set outright, so it follows the surrounding text:
    // a 10 pt font gives 8.5 pt here.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    setFont(font);
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, QColor(Qt::red));
    setPalette(colours);
    // Hidden from the start, so a row or section takes no space for an error until setMessage is
    // given one.
    hide();
}

void AutoTypeSequenceErrorText::setMessage(const std::optional<std::string>& message) {
    // Shown as written: the parser's message quotes the user's own text.
    setText(message ? qs(*message) : QString());
    // Visibility follows the presence of a message, not its length: an empty string that is
    // present would still show the label, while nullopt hides it.
    setVisible(message.has_value());
}

AutoTypeSequenceHelpView::AutoTypeSequenceHelpView(QWidget* parent) : QWidget(parent) {
    setObjectName("auto-type.sequence-reference");
    // The width has to be fixed before the last line of this constructor, which asks for the
    // height that belongs to the current width.
    setFixedWidth(520);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);
    auto* title = new QLabel(tr("Sequence Reference"), this);
    QFont font = title->font();
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    column->addWidget(title);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(6);
    int row = 0;
    for (const auto& item : autoTypeSequenceHelpItems()) {
        auto* code = new QLabel(this);
        code->setTextFormat(Qt::PlainText);
        code->setText(qs(item.code));
        code->setFont(monospaced());
        // Lets the user select a code and copy it from the table.
        code->setTextInteractionFlags(Qt::TextSelectableByMouse);
        auto* meaning = captionLabel(trText(item.meaning), this);
        grid->addWidget(code, row, 0, Qt::AlignLeft | Qt::AlignTop);
        // Filling its cell, so it wraps at the column's width rather than at its own hint.
        grid->addWidget(meaning, row, 1, Qt::AlignTop);
        ++row;
    }
    // The column of meanings takes the width that the codes leave, which gives its text a definite
    // width to wrap at.
    grid->setColumnStretch(1, 1);
    column->addLayout(grid);
    // The meanings wrap within the fixed width; the height follows from the wrapped lines
    // (a top-level popup sizes itself from its size hint, which knows nothing of wrapping).
    setFixedHeight(heightForWidth(width()));
}

AutoTypeSequenceHelpButton::AutoTypeSequenceHelpButton(const char* identifier, QWidget* parent) : QToolButton(parent) {
    setObjectName(identifier);
    setAutoRaise(true);
    setIcon(themeIcon("help-contents", QStyle::SP_MessageBoxQuestion));
    setToolTip(tr("Sequence Reference"));
    setAccessibleName(tr("Sequence Reference"));
    // The state is read at the time of the click, so the same button opens the popup and closes
    // it.
    connect(this, &QToolButton::clicked, this, [this] { setShowingHelp(!isShowingHelp()); });
}

// popup_ is the whole state of the button: it is set while a popup exists and null otherwise.
// Asking to hide with no popup, or to show with one already there, does nothing, so a button has
// one popup at a time.
void AutoTypeSequenceHelpButton::setShowingHelp(bool showing) {
    if (!showing) {
        if (popup_) popup_->close();
        return;
    }
    if (popup_) return;
    auto* popup = new QWidget(this, Qt::Popup);
    // Closing deletes the popup as well, and that is what empties the guarded pointer. Without it
    // a closed popup would live on as a hidden child, and the next request to show help would
    // return early.
    popup->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(popup);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new AutoTypeSequenceHelpView(popup));
    // Sized before it is shown, from the fixed size of the help view; the layout has no margins,
    // so the popup is as wide as the view, 520.
    popup->adjustSize();
    // A popup is a top-level window and is placed in screen coordinates; (0, height()) is the
    // button's lower left corner.
    popup->move(mapToGlobal(QPoint(0, height())));
    popup_ = popup;  // cleared when the popup goes, however it closes
    popup->show();
}

// MARK: association row

AutoTypeAssociationRow::AutoTypeAssociationRow(std::shared_ptr<EntryAutoTypeForm> form, const Uuid& id, int index,
                                               QWidget* parent)
    : QWidget(parent), form_(std::move(form)), id_(id) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(8);
    auto* fields = new QVBoxLayout;
    fields->setSpacing(6);
    pattern_ = new QLineEdit(this);
    pattern_->setPlaceholderText(tr("App name or pattern, e.g. *Remote Desktop*"));
    pattern_->setAccessibleName(tr("App Name or Pattern"));
    fields->addWidget(pattern_);
    // No name yet: the object names of the row and its parts depend on the position and are given
    // by setIndex below.
    sequence_ = sequenceField("", tr("Sequence (optional)"), this);
    sequence_->setAccessibleName(tr("Sequence"));
    fields->addWidget(sequence_);
    error_ = new AutoTypeSequenceErrorText("", this);
    fields->addWidget(error_);
    row->addLayout(fields, 1);
    delete_ = new QToolButton(this);
    delete_->setAutoRaise(true);
    delete_->setIcon(themeIcon("list-remove", QStyle::SP_DialogDiscardButton));
    delete_->setToolTip(tr("Delete Association"));
    delete_->setAccessibleName(tr("Delete Association"));
    row->addWidget(delete_, 0, Qt::AlignTop);
    // Must come after the four child widgets exist, since setIndex names each of them through its
    // pointer.
    setIndex(index);

    using A = EntryAutoTypeForm::Association;
    // textEdited is emitted for the user's edits and not for setText, so a refresh that fills the
    // field does not write back into the form.
    connect(pattern_, &QLineEdit::textEdited, this, [this](const QString& text) { write(&A::pattern, text.toStdString()); });
    connect(sequence_, &QLineEdit::textEdited, this,
            [this](const QString& text) { write(&A::sequence, text.toStdString()); });
    connect(delete_, &QToolButton::clicked, this, [this] { form_->removeAssociation(id_); });
    refresh();
}

void AutoTypeAssociationRow::mousePressEvent(QMouseEvent* event) {
    // The starting point from which mouseMoveEvent measures. The line edits and the delete button
    // take their own presses, so a drag begins on the parts of the row around them.
    pressedAt_ = event->position().toPoint();
    QWidget::mousePressEvent(event);
}

void AutoTypeAssociationRow::mouseMoveEvent(QMouseEvent* event) {
    // A drag starts once the pointer has gone the platform's start distance with the left button
    // held. From (10, 10) to (14, 17) is 4 + 7 = 11, which is enough for a distance of 10; to (13,
    // 14) is 7, which is not.
    if (!(event->buttons() & Qt::LeftButton) ||
        (event->position().toPoint() - pressedAt_).manhattanLength() < QApplication::startDragDistance()) {
        return QWidget::mouseMoveEvent(event);
    }
    // The flag stays set from the queued call until the drag has ended, so the further move events
    // of the same gesture do not queue a second drag.
    if (dragQueued_) return;
    // QDrag::exec runs a nested event loop, in which a lock or a closing sheet may delete
    // this row and its section. Started from a queued call, nothing of ours is on the stack
    // beneath that loop; after it only a guarded pointer is touched.
    dragQueued_ = true;
    QMetaObject::invokeMethod(this, &AutoTypeAssociationRow::startDrag, Qt::QueuedConnection);
}

// Returned by reference to one static function, so assigning to the result replaces the runner for
// all rows until it is assigned again.
std::function<void(QDrag&)>& AutoTypeAssociationRow::dragRunner() {
    static std::function<void(QDrag&)> runner = [](QDrag& drag) { drag.exec(Qt::MoveAction); };
    return runner;
}

void AutoTypeAssociationRow::startDrag() {
    // The button may be up by now, or the association deleted while the call waited (the row
    // goes later, with deleteLater).
    const auto& associations = form_->associations();
    // Looked up by id_, since the row's own index says nothing about whether its association still
    // exists.
    const bool exists = std::any_of(associations.begin(), associations.end(),
                                    [&](const auto& association) { return association.id == id_; });
    if (!exists || !(QGuiApplication::mouseButtons() & Qt::LeftButton)) {
        // Cleared on this early exit too; otherwise the row would ignore later drags.
        dragQueued_ = false;
        return;
    }
    // Taken before the drag runs, because this may dangle afterwards; the flag is reset through
    // the guarded pointer and only if the row survived.
    QPointer<AutoTypeAssociationRow> self(this);
    auto* drag = new QDrag(this);
    auto* data = new QMimeData;
    // The association's id, not its place: rows may move or go while the drag is under way.
    data->setData(dragFormat, QByteArray::fromStdString(id_.string()));
    drag->setMimeData(data);
    // The picture under the pointer is the row itself as it looks now, with its fields.
    drag->setPixmap(grab());
    dragRunner()(*drag);
    if (self) self->dragQueued_ = false;
}

void AutoTypeAssociationRow::setIndex(int index) {
    // The position serves for naming and can change during the row's life; id_ is what ties the
    // row to its association. At index 2 the pattern field is called
    // "entry-edit.auto-type.association.2.pattern".
    index_ = index;
    QString identifier = QStringLiteral("entry-edit.auto-type.association.%1").arg(index);
    setObjectName(identifier);
    pattern_->setObjectName(identifier + ".pattern");
    sequence_->setObjectName(identifier + ".sequence");
    error_->setObjectName(identifier + ".sequence-error");
    delete_->setObjectName(identifier + ".delete");
}

// Reads one text of this row's association, the pattern or the sequence, chosen by a pointer to
// member. If the association is gone the result is an empty string, so a row waiting for its
// deletion can still be refreshed.
std::string AutoTypeAssociationRow::field(std::string EntryAutoTypeForm::Association::*member) const {
    for (const auto& association : form_->associations()) {
        if (association.id == id_) return association.*member;
    }
    return {};
}

void AutoTypeAssociationRow::write(std::string EntryAutoTypeForm::Association::*member, std::string text) {
    // Found by id every time: after a move or a deletion the row still writes its own.
    auto associations = form_->associations();
    // Works on a copy of the list and hands the whole copy back to the form. The return right
    // after that is needed, because the vector being looped over has been moved from. If the id is
    // not found, nothing is written.
    for (auto& association : associations) {
        if (association.id != id_) continue;
        association.*member = std::move(text);
        form_->setAssociations(std::move(associations));
        return;
    }
}

void AutoTypeAssociationRow::refresh() {
    using A = EntryAutoTypeForm::Association;
    showText(pattern_, field(&A::pattern));
    showText(sequence_, field(&A::sequence));
    // Checked against the form's text rather than the field's, so the message belongs to the value
    // that is actually held.
    error_->setMessage(autoTypeSequenceError(field(&A::sequence)));
}

// MARK: entry section

EntryAutoTypeSection::EntryAutoTypeSection(std::shared_ptr<EntryAutoTypeForm> form, std::string inheritedSequence,
                                           QWidget* parent)
    : QWidget(parent), form_(std::move(form)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);

    auto* main = new QGroupBox(this);
    auto* content = new QVBoxLayout(main);
    help_ = new AutoTypeSequenceHelpButton("entry-edit.auto-type.help", main);
    content->addWidget(headerRow(tr("Auto-Type"), help_, main));
    enabled_ = new QCheckBox(tr("Enable Auto-Type"), main);
    enabled_->setObjectName("entry-edit.auto-type.enabled");
    content->addWidget(enabled_);
    preservedNote_ = captionLabel(tr("This entry's Auto-Type settings include options Calvento can't edit. They're kept "
                                "unless you change something here."),
                             main);
    preservedNote_->setObjectName("entry-edit.auto-type.preserved-note");
    content->addWidget(preservedNote_);
    mode_ = new QComboBox(main);
    mode_->setObjectName("entry-edit.auto-type.mode");
    mode_->setAccessibleName(tr("Sequence"));
    mode_->addItem(tr("Use group default"));
    mode_->addItem(tr("Custom sequence"));
    content->addWidget(labelledControl(tr("Sequence"), mode_, main));
    // The custom field and its error line share one container, so refresh can show or hide them
    // together without touching the error line's own visibility.
    customColumn_ = new QWidget(main);
    auto* customLayout = new QVBoxLayout(customColumn_);
    customLayout->setContentsMargins(0, 0, 0, 0);
    customLayout->setSpacing(6);
    custom_ = sequenceField("entry-edit.auto-type.sequence", {}, customColumn_);
    custom_->setAccessibleName(tr("Sequence"));
    customLayout->addWidget(custom_);
    customError_ = new AutoTypeSequenceErrorText("entry-edit.auto-type.sequence-error", customColumn_);
    customLayout->addWidget(customError_);
    content->addWidget(customColumn_);
    inherited_ = new QLabel(main);
    inherited_->setObjectName("entry-edit.auto-type.inherited-sequence");
    inherited_->setTextFormat(Qt::PlainText);
    inherited_->setFont(monospaced());
    inherited_->setForegroundRole(QPalette::PlaceholderText);
    inherited_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    content->addWidget(inherited_);
    column->addWidget(main);

    auto* associations = new QGroupBox(tr("Associations"), this);
    auto* associationColumn = new QVBoxLayout(associations);
    rowsArea_ = new QWidget(associations);
    rowsArea_->setObjectName("entry-edit.auto-type.associations");
    // Qt delivers drag events only to a widget that accepts drops. The rows' container is a plain
    // QWidget, so eventFilter handles those events on its behalf.
    rowsArea_->setAcceptDrops(true);
    rowsArea_->installEventFilter(this);
    rowsColumn_ = new QVBoxLayout(rowsArea_);
    rowsColumn_->setContentsMargins(0, 0, 0, 0);
    associationColumn->addWidget(rowsArea_);
    auto* add = new QPushButton(themeIcon("list-add", QStyle::SP_FileDialogNewFolder), tr("Add Association"), associations);
    add->setObjectName("entry-edit.auto-type.association-add");
    add->setFlat(true);
    associationColumn->addWidget(add, 0, Qt::AlignLeft);
    associationColumn->addWidget(captionLabel(tr("Calvento matches these patterns against app names, not window titles. "
                                            "Patterns from other KeePass apps are kept as they are. An empty sequence "
                                            "uses the entry's sequence."),
                                         associations));
    column->addWidget(associations);

    // Unlike textEdited and activated, toggled also fires when refresh changes the box. The value
    // passed on is then the one just read from the form, so it changes nothing there.
    connect(enabled_, &QCheckBox::toggled, this, [this](bool on) { form_->setEnabled(on); });
    connect(mode_, &QComboBox::activated, this, [this](int index) {
        // The index follows the order in which the items were added: 1 is the custom sequence, and
        // anything else counts as the group default. refresh uses the same numbering.
        form_->setSequenceMode(index == 1 ? EntryAutoTypeForm::SequenceMode::custom
                                          : EntryAutoTypeForm::SequenceMode::inherited);
    });
    connect(custom_, &QLineEdit::textEdited, this, [this](const QString& text) {
        form_->setCustomSequence(text.toStdString());
    });
    connect(add, &QPushButton::clicked, this, [this] { form_->addAssociation(); });

    // Stored in the form before the binding is started, so that a refresh made by the binding
    // already finds the inherited sequence.
    setInheritedSequence(std::move(inheritedSequence));
    (new ViewModelBinding(this, [this] { refresh(); }))->watch(form_->observation()).start();
}

// Leaves the label alone; refresh reads the text back from the form.
void EntryAutoTypeSection::setInheritedSequence(std::string sequence) { form_->setInheritedSequence(std::move(sequence)); }

void EntryAutoTypeSection::refresh() {
    enabled_->setChecked(form_->isEnabled());
    preservedNote_->setVisible(form_->hasPreservedUnmodeledSettings());
    mode_->setCurrentIndex(form_->usesCustomSequence() ? 1 : 0);
    // The custom column and the inherited label are shown by opposite conditions, so exactly one
    // of them is meant to be visible at a time.
    customColumn_->setVisible(form_->usesCustomSequence());
    inherited_->setVisible(!form_->usesCustomSequence());
    showText(custom_, form_->customSequence());
    customError_->setMessage(form_->customSequenceError());
    inherited_->setText(qs(form_->inheritedSequence()));
    // Last, and done on each refresh: it also passes new texts to rows that stay as they are.
    rebuildRows();
}

// Brings the row widgets into line with the form's associations while reusing those whose
// association still exists, so that a field keeps its focus and cursor where possible. Afterwards
// rows_ matches the associations in number and order, which the drop handling relies on.
void EntryAutoTypeSection::rebuildRows() {
    const auto& associations = form_->associations();
    bool sameRows = rows_.size() == associations.size();
    // The sizes are compared first and sameRows is tested before each step, so neither list is
    // indexed past its end.
    for (std::size_t i = 0; sameRows && i < rows_.size(); ++i) sameRows = rows_[i]->associationID() == associations[i].id;
    if (!sameRows) {
        // Rows follow their association by id; only their position is renumbered.
        std::map<Uuid, AutoTypeAssociationRow*> kept;
        // What is still in this map after the loop has no association any more. With rows A, B, C
        // and associations C, A, the loop takes out C and A, gives them the indexes 0 and 1, and
        // leaves B to be removed.
        for (auto* row : rows_) kept[row->associationID()] = row;
        std::vector<AutoTypeAssociationRow*> rows;
        for (std::size_t i = 0; i < associations.size(); ++i) {
            auto found = kept.find(associations[i].id);
            AutoTypeAssociationRow* row = nullptr;
            if (found != kept.end()) {
                row = found->second;
                kept.erase(found);
                // Taken out and appended again, so that the layout ends up in the order of the
                // associations: A, B, C becomes A, B, C after C is moved, then B, C, A, and
                // finally C, A once B is gone.
                rowsColumn_->removeWidget(row);
                row->setIndex(static_cast<int>(i));
            } else {
                row = new AutoTypeAssociationRow(form_, associations[i].id, static_cast<int>(i), rowsArea_);
            }
            rowsColumn_->addWidget(row);
            rows.push_back(row);
        }
        for (auto& [id, row] : kept) {
            rowsColumn_->removeWidget(row);
            // Deferred, since the removal can start from the row's own delete button, which must
            // not be destroyed while its click is still being handled.
            row->deleteLater();
        }
        rows_ = std::move(rows);
    }
    // Needed even when no row came or went, because a pattern or sequence may have changed.
    for (auto* row : rows_) row->refresh();
}

// Compares the point with the middle of each row from the top down. With rows at 0–40 and 46–86
// the middles are 20 and 66: y = 10 gives 0, y = 30 gives 1 and y = 70 gives 2, the end. With no
// rows the result is 0.
std::size_t EntryAutoTypeSection::dropDestination(const std::vector<std::pair<int, int>>& rowSpans, int y) {
    for (std::size_t i = 0; i < rowSpans.size(); ++i) {
        const auto& [top, bottom] = rowSpans[i];
        if (y < (top + bottom) / 2) return i;
    }
    return rowSpans.size();
}

bool EntryAutoTypeSection::eventFilter(QObject* watched, QEvent* event) {
    // Events of other objects go to the base class. For the rows' container, returning true ends
    // the handling here and false lets the event go on to the widget.
    if (watched != rowsArea_) return QWidget::eventFilter(watched, event);
    if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
        // The enter and move events of a drag both derive from QDropEvent, so one cast serves for
        // reading the data and accepting.
        auto* drag = static_cast<QDropEvent*>(event);
        // Drags of other kinds, such as plain text, are not accepted here.
        if (!drag->mimeData()->hasFormat(AutoTypeAssociationRow::dragFormat)) return false;
        drag->acceptProposedAction();
        return true;
    }
    if (event->type() == QEvent::Drop) {
        auto* drop = static_cast<QDropEvent*>(event);
        if (!drop->mimeData()->hasFormat(AutoTypeAssociationRow::dragFormat)) return false;
        // An association deleted meanwhile, or one from another form, moves nothing.
        auto id = Uuid::parse(drop->mimeData()->data(AutoTypeAssociationRow::dragFormat).toStdString());
        const auto& associations = form_->associations();
        auto found = std::find_if(associations.begin(), associations.end(),
                                  [&](const auto& association) { return id && association.id == *id; });
        // The data had our format, so the event ends here, but the form is left untouched.
        if (found == associations.end()) return true;
        auto source = static_cast<std::size_t>(found - associations.begin());
        std::vector<std::pair<int, int>> spans;
        // A row's geometry is relative to the container, and so is the position of a drop on it,
        // so the two can be compared without mapping.
        for (auto* row : rows_) spans.emplace_back(row->geometry().top(), row->geometry().bottom());
        // The destination is counted with the dragged row still in its old place: dropping the
        // first of three rows below the middle of the last passes source 0 and destination 3.
        form_->moveAssociations({source}, dropDestination(spans, drop->position().toPoint().y()));
        drop->acceptProposedAction();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// MARK: group section

GroupAutoTypeSection::GroupAutoTypeSection(std::shared_ptr<GroupAutoTypeForm> form, QWidget* parent)
    : QGroupBox(parent), form_(std::move(form)) {
    auto* content = new QVBoxLayout(this);
    content->addWidget(headerRow(tr("Auto-Type"), new AutoTypeSequenceHelpButton("group-edit.auto-type.help", this), this));
    auto* modeRow = new QHBoxLayout;
    mode_ = new QComboBox(this);
    modeRow->addWidget(controlLabel(tr("Auto-Type"), mode_, this));
    mode_->setObjectName("group-edit.auto-type.mode");
    // The order matters: the handler below and refresh both take index 0 as inherit, 1 as on and 2
    // as off.
    mode_->addItem(tr("Inherit"));
    mode_->addItem(tr("On"));
    mode_->addItem(tr("Off"));
    modeRow->addWidget(mode_, 1);
    content->addLayout(modeRow);
    auto* column = new QVBoxLayout;
    column->setSpacing(6);
    column->setContentsMargins(0, 2, 0, 2);
    column->addWidget(captionLabel(tr("Default Sequence"), this));
    sequence_ = sequenceField("group-edit.auto-type.sequence", tr("Inherited from the parent group"), this);
    sequence_->setAccessibleName(tr("Default Sequence"));
    column->addWidget(sequence_);
    error_ = new AutoTypeSequenceErrorText("group-edit.auto-type.sequence-error", this);
    column->addWidget(error_);
    content->addLayout(column);

    // activated reports a choice made by the user and not setCurrentIndex, so refresh can set the
    // box without writing to the form.
    connect(mode_, &QComboBox::activated, this, [this](int index) {
        using M = GroupAutoTypeForm::Mode;
        form_->setMode(index == 1 ? M::on : index == 2 ? M::off : M::inherit);
    });
    connect(sequence_, &QLineEdit::textEdited, this, [this](const QString& text) {
        form_->setDefaultSequence(text.toStdString());
    });
    (new ViewModelBinding(this, [this] { refresh(); }))->watch(form_->observation()).start();
}

void GroupAutoTypeSection::refresh() {
    using M = GroupAutoTypeForm::Mode;
    // The reverse of the mapping in the constructor's handler; a new mode has to be added in both
    // places and in the list of items.
    mode_->setCurrentIndex(form_->mode() == M::on ? 1 : form_->mode() == M::off ? 2 : 0);
    showText(sequence_, form_->defaultSequence());
    error_->setMessage(form_->sequenceError());
}

}  // namespace tessaly
