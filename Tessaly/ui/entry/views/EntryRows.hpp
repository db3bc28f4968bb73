#pragma once

// The rows of the entry detail, also used by the entry history with the prefix
// "entry-history": field rows with their copy button and badge, the protected and password
// rows with their reveal button, the URL row, the one-time code, tag chips and their flow
// layout, the notes, attachment rows and the entry's icon.

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>
#include <string>

#include <QBasicTimer>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QPropertyAnimation>
#include <QTextBrowser>
#include <QToolButton>
#include <QUrl>
#include <QWidget>

#include "Tessaly/model/TOTPViewModel.hpp"
#include "Tessaly/platform/SecureString.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/session/DatabaseViewModel.hpp"
#include "Tessaly/ui/entry/AttachmentRowModel.hpp"
#include "Tessaly/ui/entry/CopyConfirmation.hpp"
#include "Tessaly/ui/entry/SecretAccess.hpp"
#include "Tessaly/ui/entry/WebsiteIconLookup.hpp"

class QHBoxLayout;
class QPushButton;

namespace tessaly {

class PasswordDisplayRow;
class ViewModelBinding;

// Hands a database's address to the desktop: only http, https and mailto, as an argument
// (never through a shell). Tests replace the opener.
bool openExternalURL(std::string_view text);
std::function<void(const QUrl&)>& externalURLOpener();

// A theme icon for one of the system's symbol names.
QIcon entrySymbolIcon(std::string_view symbol);

// What every row needs: the session and the screen part of its identifiers.
struct RowContext {
    std::shared_ptr<DatabaseViewModel> session;
    QString prefix = QStringLiteral("entry");
};

// The green "Copied to Clipboard" badge over a row; it lets every click through.
class CopyConfirmationOverlay final : public QLabel {
public:
    CopyConfirmationOverlay(QWidget* row, Scheduler& scheduler);
    // The row's copy counter.
    void setTrigger(std::int64_t trigger);
    CopyConfirmation& model() { return model_; }
    // Jumps a running fade to its end (a picture of the settled state).
    void settle();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void follow();
    // The row, less its Copy button.
    QRect coveredArea() const;
    static constexpr int buttonGap = 4;
    CopyConfirmation model_;
    QWidget* row_;
    ViewModelBinding* binding_;
    QPointer<QPropertyAnimation> animation_;
};

class CopyButton final : public QToolButton {
public:
    // `field` is the copied field's name ("Username"), shown as "Copy Username".
    CopyButton(const QString& identifier, const QString& field, QWidget* parent);
};

// Shared by the rows: a copy counter with its badge and the external copy signal.
class CopyCountingRow : public QWidget {
public:
    std::int64_t copyCount() const { return copyCount_; }
    // None until the row's first copy.
    CopyConfirmationOverlay* confirmation() const { return overlay_; }
    // A copy made elsewhere (menu, list): confirms without copying. The first value and
    // a change to none show nothing.
    void setExternalCopyID(const std::optional<Uuid>& id);

protected:
    CopyCountingRow(const RowContext& context, const std::optional<Uuid>& externalCopyID, QWidget* parent);
    void countCopy();
    RowContext context_;

private:
    std::int64_t copyCount_ = 0;
    std::optional<Uuid> externalCopyID_;
    CopyConfirmationOverlay* overlay_ = nullptr;
};

class FieldRow final : public CopyCountingRow {
public:
    struct Options {
        QString label;
        SecureString value;
        std::string symbol;
        std::optional<std::string> accessibilityKey;
        bool showsInlineLabel = false;
        bool copiesOnTap = false;
        std::optional<Uuid> externalCopyID;
    };
    FieldRow(const RowContext& context, Options options, QWidget* parent = nullptr);
    QString key() const { return key_; }
    void copy();

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    Options options_;
    QString key_;
};

class ProtectedFieldRow final : public CopyCountingRow {
public:
    ProtectedFieldRow(const RowContext& context, const QString& label, SecureString value, bool showsInlineLabel,
                      QWidget* parent = nullptr);
    bool isRevealed() const { return reveal_->isRevealed(); }
    QToolButton* revealButton() const { return revealButton_; }

private:
    void refresh();
    QString label_;
    SecureString value_;
    std::shared_ptr<RevealState> reveal_ = std::make_shared<RevealState>();
    QToolButton* revealButton_;
    QLabel* valueLabel_;
    QLabel* concealed_;
};

// A password, opened from the session only while shown and at the moment of a copy: the
// entry's, or a sealed one the source opens (a history version's).
class PasswordFieldRow final : public CopyCountingRow {
public:
    using Source = std::function<SecureString(const DatabaseViewModel&)>;
    PasswordFieldRow(const RowContext& context, const Uuid& entryID, const std::optional<Uuid>& externalCopyID,
                     QWidget* parent = nullptr);
    PasswordFieldRow(const RowContext& context, Source source, const std::optional<Uuid>& externalCopyID,
                     QWidget* parent = nullptr);
    bool isRevealed() const { return reveal_->isRevealed(); }
    QToolButton* revealButton() const { return revealButton_; }
    void copy();
    // The entry changed: a revealed password shows the new value.
    void passwordChanged();

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void refresh();
    Source source_;
    std::shared_ptr<RevealState> reveal_ = std::make_shared<RevealState>();
    PasswordDisplayRow* display_;
    QToolButton* revealButton_;
};

class URLFieldRow final : public CopyCountingRow {
public:
    URLFieldRow(const RowContext& context, const QString& label, SecureString url,
                const std::optional<Uuid>& externalCopyID, bool isMain, QWidget* parent = nullptr);
    QToolButton* openButton() const { return open_; }

private:
    SecureString url_;
    QToolButton* open_ = nullptr;
};

class CountdownRing final : public QWidget {
public:
    explicit CountdownRing(QWidget* parent = nullptr);
    void setValues(double progress, std::int64_t seconds);
    bool isGreen() const;
    QSize sizeHint() const override { return {40, 40}; }
    int paintCount() const { return paints_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double progress_ = 1;
    std::int64_t seconds_ = 0;
    int paints_ = 0;
};

class TOTPSection final : public CopyCountingRow {
public:
    TOTPSection(const RowContext& context, const TOTPConfig& config, const SymmetricKey& sessionKey,
                const std::optional<Uuid>& externalCopyID, QWidget* parent = nullptr);
    ~TOTPSection() override;
    TOTPViewModel& model() { return *model_; }
    CountdownRing* ring() const { return ring_; }
    void copy();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    std::shared_ptr<TOTPViewModel> model_;
    QLabel* code_;
    CountdownRing* ring_;
};

class TagCapsule final : public QWidget {
public:
    TagCapsule(const QString& tag, bool outlined, const QString& symbol = {}, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    QString tag() const { return tag_; }
    bool isOutlined() const { return outlined_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString tag_;
    bool outlined_;
    QString symbol_;
};

// Tag chips left to right, wrapping, 6 points apart.
class TagFlowLayout final : public QLayout {
public:
    explicit TagFlowLayout(QWidget* parent = nullptr, int spacing = 6);
    ~TagFlowLayout() override;
    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;
    Qt::Orientations expandingDirections() const override { return {}; }

private:
    QSize arrange(std::optional<int> width, const QRect* place) const;
    std::vector<QLayoutItem*> items_;
    int gap_;
};

// Read-only, selectable notes filled as plain text; detected links open through the
// desktop only for http, https and mailto, never inside the view.
//
// Long notes are laid out once, at the width the view gets, and never all before the first
// frame: until the view has its width they answer the height question with an estimate
// from their paragraph lengths; painting lays out what it draws, and the rest follows a
// part per turn of the event loop, after which the exact height replaces the estimate.
class SelectableNotesText final : public QTextBrowser {
public:
    explicit SelectableNotesText(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    // Notes of up to this many characters are measured exactly at once.
    static constexpr int exactMeasureLimit = 4096;
    // How far down long notes are laid out in one turn of the event loop.
    static constexpr int layoutStepPixels = 2048;
    // The exact height at this width, when measured; tests and the benchmark.
    std::optional<int> measuredHeight(int width) const;
    // The whole text laid out at the view's width and its exact height known.
    bool isLaidOut() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    void followWidth();
    int exactHeight(int width) const;
    int estimatedHeight(int width) const;
    void layOutInSteps();
    bool measuresExactly_;
    std::vector<int> paragraphLengths_;
    // Exact heights of the few widths the view has had.
    mutable std::vector<std::pair<int, int>> measured_;
    QBasicTimer layoutStep_;
    int laidOutTo_ = 0;  // the height laid out so far
};

class AttachmentRowWidget final : public QWidget {
public:
    AttachmentRowWidget(std::shared_ptr<AttachmentRowModel> model, QWidget* parent = nullptr);
    AttachmentRowModel& model() { return *model_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void refresh();
    void openPreviewDialog();
    std::shared_ptr<AttachmentRowModel> model_;
    QLabel* name_;
    QLabel* size_;
    QLabel* progress_;
    QToolButton* share_;
    bool dialogOpen_ = false;
};

// The entry's icon: its custom image, else its website's when the setting is on, else the
// standard icon. One lookup per view, off the main thread.
class FaviconView final : public QLabel {
public:
    FaviconView(const std::string& url, std::int64_t iconID, int size, std::optional<Bytes> customIconData,
                QWidget* parent = nullptr);
    WebsiteIconChoice::Content content() const { return content_; }
    // The loader the views share; the application sets it (none: no website icons).
    static std::shared_ptr<WebsiteIconLoader>& sharedLoader();

private:
    void render();
    std::optional<std::string> host_;
    std::int64_t iconID_;
    int size_;
    QPixmap custom_;
    bool hasCustomData_;
    QPixmap website_;
    bool didAttemptFetch_ = false;
    WebsiteIconChoice::Content content_ = WebsiteIconChoice::Content::standard;
    std::shared_ptr<WebsiteIconLoader::Request> request_;
};

}  // namespace tessaly
