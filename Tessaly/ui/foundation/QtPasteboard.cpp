/*
 * Puts text on the desktop clipboard, reads it back, and counts the changes. Both writers raise a
 * flag around their call into Qt, so a change signal sent during the call is ignored and the count
 * goes up once, by hand. A signal that comes later is checked against the data object last put
 * there, and counts only if the clipboard holds something else.
 */
#include "Tessaly/ui/foundation/QtPasteboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QStringList>

namespace tessaly {
namespace {

// Qt's name for plain text; types() turns it into plainTextType and data() turns it back, so a
// listed type can be passed to data().
constexpr const char* qtTextType = "text/plain";

// Serves the copied bytes from a buffer that is wiped when the clipboard lets it go; Qt
// asks for them only when a program pastes.
class SecretMimeData final : public QMimeData {
public:
    void put(std::string_view type, SecureBytes bytes) { contents_.emplace(std::string(type), std::move(bytes)); }

    QStringList formats() const override {
        QStringList out;
        for (const auto& [type, _] : contents_) out << QString::fromStdString(type);
        return out;
    }
    bool hasFormat(const QString& type) const override { return contents_.count(type.toStdString()) > 0; }

protected:
    // An absent type gives an invalid QVariant. The QByteArray copies the bytes, so the result
    // does not depend on this object's life.
    QVariant retrieveData(const QString& type, QMetaType) const override {
        auto found = contents_.find(type.toStdString());
        if (found == contents_.end()) return {};
        const auto& bytes = found->second;
        return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    }

private:
    std::map<std::string, SecureBytes, std::less<>> contents_;
};

QClipboard* clipboard() { return QGuiApplication::clipboard(); }

}  // namespace

QtPasteboard::QtPasteboard() {
    connection_ = QObject::connect(clipboard(), &QClipboard::dataChanged, [this] { clipboardChanged(); });
}

// The connected lambda holds this and has no context object, so nothing else would cut the
// connection when the pasteboard goes.
QtPasteboard::~QtPasteboard() { QObject::disconnect(connection_); }

void QtPasteboard::clipboardChanged() {
    if (changingItself_) return;
    // Compared by address; the QPointer turns null when Qt deletes the object, so a stale address
    // is never matched.
    if (own_ && clipboard()->mimeData(QClipboard::Clipboard) == own_.data()) return;
    ++changeCount_;
}

void QtPasteboard::setString(std::string_view text, Marking marking) {
    auto* data = new SecretMimeData;
    data->put(qtTextType, SecureBytes(text.begin(), text.end()));
    if (marking == Marking::concealed) {
        data->put(concealedType, SecureBytes{});
        data->put(kdePasswordHintType, SecureBytes(kdePasswordHintValue.begin(), kdePasswordHintValue.end()));
    }
    // The flag and own_ are both set before the call, since the signal may come within it or after
    // it. The clipboard takes ownership of the data.
    changingItself_ = true;
    own_ = data;
    clipboard()->setMimeData(data, QClipboard::Clipboard);
    changingItself_ = false;
    ++changeCount_;
}

void QtPasteboard::clearContents() {
    changingItself_ = true;
    own_.clear();
    clipboard()->clear(QClipboard::Clipboard);
    changingItself_ = false;
    ++changeCount_;
}

std::optional<SecureString> QtPasteboard::string() const {
    const QMimeData* data = clipboard()->mimeData(QClipboard::Clipboard);
    if (!data || !data->hasText()) return std::nullopt;
    QByteArray utf8 = data->text().toUtf8();
    SecureString out(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    utf8.fill('\0');
    return out;
}

std::vector<std::string> QtPasteboard::types() const {
    std::vector<std::string> out;
    const QMimeData* data = clipboard()->mimeData(QClipboard::Clipboard);
    if (!data) return out;
    for (const QString& type : data->formats()) {
        out.push_back(type == QLatin1String(qtTextType) ? std::string(plainTextType) : type.toStdString());
    }
    return out;
}

std::optional<SecureBytes> QtPasteboard::data(std::string_view type) const {
    const QMimeData* data = clipboard()->mimeData(QClipboard::Clipboard);
    QString qtType = type == plainTextType ? QString(qtTextType) : QString::fromUtf8(type.data(), type.size());
    if (!data || !data->hasFormat(qtType)) return std::nullopt;
    QByteArray bytes = data->data(qtType);
    SecureBytes out(bytes.begin(), bytes.end());
    bytes.fill('\0');
    return out;
}

std::int64_t QtPasteboard::changeCount() const { return changeCount_; }

}  // namespace tessaly
