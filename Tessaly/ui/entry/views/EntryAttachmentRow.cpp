/*
 * Shows one attachment as a row with its name, size and a save button, and previews it in a
 * dialog. A click or key press only tells the model to open; the model's changes come back through
 * the binding to refresh(), which updates the row and opens the dialog once the state is
 * previewing. Closing the dialog tells the model to remove the preview. The row and the dialog
 * share saveCopy() for saving the file elsewhere.
 */
#include "Tessaly/ui/entry/views/EntryAttachmentRow.hpp"

#include <filesystem>
#include <optional>

#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/ui/entry/views/EntryRowParts.hpp"

namespace tessaly {

namespace {

// Tries the file as an image, then as text, and otherwise says that there is no preview. The
// content is read once, in the constructor; the path is kept for the buttons.
class AttachmentPreviewDialog final : public QDialog {
public:
    AttachmentPreviewDialog(const std::filesystem::path& file, const QString& name, QWidget* parent)
        : QDialog(parent), file_(file) {
        setObjectName(QStringLiteral("entry.attachment.preview"));
        setWindowTitle(name);
        setWindowModality(Qt::WindowModal);
        auto* layout = new QVBoxLayout(this);
        const QString path = QString::fromStdString(file.string());
        QImageReader reader(path);
        // The limit is in megabytes and, being a static setting of QImageReader, holds for the
        // whole process. It works beside the side check below: 8192 by 8192 pixels at 4 bytes each
        // would need 256 MB, so such an image passes the side check but is not decoded.
        reader.setAllocationLimit(64);
        // Read without decoding the pixels, so an oversized image is turned away before memory is
        // spent on it. An image whose size cannot be told this way is not decoded either.
        const QSize size = reader.size();
        QImage image;
        if (reader.canRead() && size.isValid() && size.width() <= 8192 && size.height() <= 8192) image = reader.read();
        if (!image.isNull()) {
            auto* picture = new QLabel(this);
            // Bounding the box by the image's own size keeps small pictures from being enlarged. A
            // 3000 by 2000 image gets a 720 by 520 box and becomes 720 by 480; a 100 by 50 image
            // stays as it is.
            picture->setPixmap(QPixmap::fromImage(image.scaled(image.size().boundedTo(QSize(720, 520)),
                                                               Qt::KeepAspectRatio, Qt::SmoothTransformation)));
            picture->setAlignment(Qt::AlignCenter);
            layout->addWidget(picture, 1);
        } else if (auto text = readText(path)) {
            auto* view = new QPlainTextEdit(this);
            view->setReadOnly(true);
            view->setPlainText(*text);
            view->setMinimumSize(560, 360);
            layout->addWidget(view, 1);
        } else {
            layout->addWidget(plainText(tr("No preview is available for this file."), this));
        }
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
        // Buttons with the action role do not close the dialog, so the preview stays up after
        // opening or saving.
        auto* open = buttons->addButton(tr("Open With Default Application"), QDialogButtonBox::ActionRole);
        auto* save = buttons->addButton(tr("Save a Copy\u2026"), QDialogButtonBox::ActionRole);
        connect(open, &QPushButton::clicked, this,
                [this] { externalURLOpener()(QUrl::fromLocalFile(QString::fromStdString(file_.string()))); });
        connect(save, &QPushButton::clicked, this, [this, name] { saveCopy(this, file_, name); });
        // The Close button arrives as rejected. reject() then emits finished, on which the row
        // removes the preview.
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        layout->addWidget(buttons);
    }

    // Returns at once, and the copy is made when a target is chosen, so the source file must still
    // exist then. The path is captured by value and does not depend on the caller's object.
    static void saveCopy(QWidget* parent, const std::filesystem::path& file, const QString& name) {
        auto* chooser = new QFileDialog(parent, tr("Save a Copy"));
        chooser->setAcceptMode(QFileDialog::AcceptSave);
        startInFolder(chooser, FileDialogKind::attachmentCopy);
        // The name comes from the database: only its last part, so it names no other folder.
        chooser->selectFile(QFileInfo(name).fileName());
        chooser->setAttribute(Qt::WA_DeleteOnClose);
        chooser->setWindowModality(Qt::WindowModal);
        QObject::connect(chooser, &QFileDialog::fileSelected, chooser, [file](const QString& target) {
            // QFile::copy does not overwrite, so a file already at the target has to go first.
            QFile::remove(target);
            QFile::copy(QString::fromStdString(file.string()), target);
        });
        chooser->open();
    }

private:
    // Text is what holds no NUL byte and decodes as UTF-8 without a replacement character, so
    // UTF-16 text with Latin letters is refused for its NUL bytes. At most 262144 bytes are read.
    // An empty file counts as text and shows an empty view.
    static std::optional<QString> readText(const QString& path) {
        constexpr qint64 cap = 256 * 1024;
        QFile source(path);
        if (!source.open(QIODevice::ReadOnly)) return std::nullopt;
        const QByteArray bytes = source.read(cap);
        if (bytes.contains('\0')) return std::nullopt;
        auto decoded = QString::fromUtf8(bytes);
        if (decoded.contains(QChar::ReplacementCharacter)) return std::nullopt;
        return decoded;
    }
    std::filesystem::path file_;
};

}  // namespace

AttachmentRowWidget::AttachmentRowWidget(std::shared_ptr<AttachmentRowModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName(qs(model_->identifier()));
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(qs(model_->displayName()));
    setCursor(Qt::PointingHandCursor);
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 2, 0, 2);
    line->addWidget(symbolLabel("paperclip", this));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    name_ = plainText(qs(model_->displayName()), this);
    size_ = captionText({}, this);
    texts->addWidget(name_);
    texts->addWidget(size_);
    line->addLayout(texts, 1);
    progress_ = captionText(tr("Opening\u2026"), this);
    line->addWidget(progress_);
    share_ = squareButton("square.and.arrow.up", QStringLiteral("entry.attachment.share"), this);
    share_->setToolTip(tr("Save a Copy\u2026"));
    share_->setAccessibleName(tr("Save a Copy\u2026"));
    connect(share_, &QToolButton::clicked, this, [this] {
        // The path is looked up at the click, not when the row is built, because the model gains
        // and loses it over time.
        if (model_->previewPath()) AttachmentPreviewDialog::saveCopy(this, *model_->previewPath(), qs(model_->displayName()));
    });
    line->addWidget(share_);
    // Comes last because refresh() uses the labels and the button made above.
    auto* binding = new ViewModelBinding(this, [this] { refresh(); });
    binding->watch(model_->registrar());
    binding->start();
}

// Brings the whole row in line with the model's current state, so it can run any number of times
// and after any change.
void AttachmentRowWidget::refresh() {
    using State = AttachmentRowModel::State;
    const State state = model_->state();
    // A disabled widget gets no mouse or key input, so a dangling attachment cannot be opened from
    // the row.
    setEnabled(state != State::dangling);
    name_->setEnabled(state != State::dangling);
    if (auto count = model_->byteCount()) {
        // SI units count in thousands with one decimal: 1500000 bytes read as 1.5 MB in an English
        // locale.
        size_->setText(QLocale().formattedDataSize(static_cast<qint64>(*count), 1, QLocale::DataSizeSIFormat));
        size_->show();
    } else if (state == State::dangling) {
        size_->setText(tr("Unavailable"));
        size_->show();
    } else {
        size_->hide();
    }
    progress_->setVisible(state == State::resolving);
    share_->setVisible(state != State::resolving && model_->previewPath().has_value());
    // The flag keeps further refreshes in the previewing state from opening a second dialog.
    if (state == State::previewing && !dialogOpen_) openPreviewDialog();
}

// Needs a preview path in the model, since it is dereferenced without a test.
void AttachmentRowWidget::openPreviewDialog() {
    dialogOpen_ = true;
    // A child of the row: a lock that takes the detail away takes the preview with it.
    auto* dialog = new AttachmentPreviewDialog(*model_->previewPath(), qs(model_->displayName()), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<AttachmentRowWidget> self(this);
    // Runs however the dialog is closed. Clearing the flag lets the next preview open.
    connect(dialog, &QDialog::finished, this, [self] {
        if (!self) return;
        self->dialogOpen_ = false;
        self->model_->removePreview();
    });
    dialog->open();
}

void AttachmentRowWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) model_->open();
    QWidget::mousePressEvent(event);
}

void AttachmentRowWidget::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        model_->open();
        // Returning without the base class keeps the event accepted, so the key does not travel on
        // to the parent widget.
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace tessaly
