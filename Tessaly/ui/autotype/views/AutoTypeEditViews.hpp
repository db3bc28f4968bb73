#pragma once

#include <functional>

// The Auto-Type controls of the entry and group editors. Every control writes straight
// into its form; the texts under the sequence fields are the form's own validation.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <QWidget>

class QDrag;

#include "Tessaly/autotype/AutoTypeEditForms.hpp"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QVBoxLayout;

namespace tessaly {

// Nothing while there is no message; the parser's message in red otherwise.
class AutoTypeSequenceErrorText final : public QLabel {
    Q_OBJECT

public:
    AutoTypeSequenceErrorText(const char* identifier, QWidget* parent = nullptr);
    void setMessage(const std::optional<std::string>& message);
};

class AutoTypeSequenceHelpView final : public QWidget {
    Q_OBJECT

public:
    explicit AutoTypeSequenceHelpView(QWidget* parent = nullptr);
};

// Toggles the sequence reference in a popup below itself.
class AutoTypeSequenceHelpButton final : public QToolButton {
    Q_OBJECT

public:
    AutoTypeSequenceHelpButton(const char* identifier, QWidget* parent = nullptr);
    bool isShowingHelp() const { return popup_ != nullptr; }
    QWidget* popup() const { return popup_; }
    void setShowingHelp(bool showing);

private:
    QPointer<QWidget> popup_;
};

class AutoTypeAssociationRow final : public QWidget {
    Q_OBJECT

public:
    AutoTypeAssociationRow(std::shared_ptr<EntryAutoTypeForm> form, const Uuid& id, int index,
                           QWidget* parent = nullptr);
    const Uuid& associationID() const { return id_; }
    void setIndex(int index);
    // Shows the association's current values; a field being typed in keeps its text.
    void refresh();

    static constexpr const char* dragFormat = "application/x-calvento-auto-type-association";
    // Runs a drag the row started (QDrag::exec); tests put their own, which cannot wait for a pointer.
    static std::function<void(QDrag&)>& dragRunner();

protected:
    void mousePressEvent(class QMouseEvent* event) override;
    void mouseMoveEvent(class QMouseEvent* event) override;

private:
    void startDrag();
    std::string field(std::string EntryAutoTypeForm::Association::*member) const;
    void write(std::string EntryAutoTypeForm::Association::*member, std::string text);

    std::shared_ptr<EntryAutoTypeForm> form_;
    Uuid id_;
    QLineEdit* pattern_;
    QLineEdit* sequence_;
    AutoTypeSequenceErrorText* error_;
    QToolButton* delete_;
    int index_ = 0;
    QPoint pressedAt_;
    bool dragQueued_ = false;
};

class EntryAutoTypeSection final : public QWidget {
    Q_OBJECT

public:
    EntryAutoTypeSection(std::shared_ptr<EntryAutoTypeForm> form, std::string inheritedSequence,
                         QWidget* parent = nullptr);
    // The sequence the entry uses without one of its own; written into the form at once.
    void setInheritedSequence(std::string sequence);
    AutoTypeSequenceHelpButton* helpButton() const { return help_; }

    // Where a row dropped at `y` (in the rows' own coordinates) goes: before the row whose
    // upper half holds the point, else at the end; `rowSpans` are the rows' top and bottom edges.
    static std::size_t dropDestination(const std::vector<std::pair<int, int>>& rowSpans, int y);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void rebuildRows();

    std::shared_ptr<EntryAutoTypeForm> form_;
    AutoTypeSequenceHelpButton* help_;
    QCheckBox* enabled_;
    QLabel* preservedNote_;
    QComboBox* mode_;
    QWidget* customColumn_;
    QLineEdit* custom_;
    AutoTypeSequenceErrorText* customError_;
    QLabel* inherited_;
    QWidget* rowsArea_;
    QVBoxLayout* rowsColumn_;
    std::vector<AutoTypeAssociationRow*> rows_;
};

class GroupAutoTypeSection final : public QGroupBox {
    Q_OBJECT

public:
    explicit GroupAutoTypeSection(std::shared_ptr<GroupAutoTypeForm> form, QWidget* parent = nullptr);

private:
    void refresh();

    std::shared_ptr<GroupAutoTypeForm> form_;
    QComboBox* mode_;
    QLineEdit* sequence_;
    AutoTypeSequenceErrorText* error_;
};

}  // namespace tessaly
