/*
 * Turns symbol names and desktop icon names into icons drawn from SVG files in the program's
 * resources. A symbol name goes through a table to a file name; a desktop name goes through a
 * short list of aliases, or stands for the file itself. Both end in an icon engine that holds just
 * the file's path, and that reads the file, puts in a palette colour and caches the picture when
 * one is asked for. The resources must be registered before a file is looked for, so each of the
 * two lookups does that on its first use.
 */
#include "Tessaly/ui/foundation/SymbolIcons.hpp"

#include <utility>

#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPixmapCache>
#include <QSvgRenderer>

#include "Tessaly/model/KPEntry.hpp"

// Outside any namespace, as the resource compiler names it.
static void initialiseSymbolResources() { Q_INIT_RESOURCE(calvento_symbols); }

namespace tessaly {
namespace {

// Symbol name → file in the bundled set (symbols/README.md).
constexpr std::pair<std::string_view, std::string_view> kSymbols[] = {
    {"key.fill", "dialog-password"},
    {"globe", "globe"},
    {"exclamationmark.triangle.fill", "dialog-warning"},
    {"exclamationmark.triangle", "dialog-warning"},
    {"server.rack", "network-server"},
    {"pin.fill", "pin"},
    {"bubble.left.and.bubble.right.fill", "view-conversation-balloon"},
    {"gearshape.2.fill", "configure"},
    {"gearshape.fill", "configure"},
    {"note.text", "note"},
    {"powerplug.fill", "system-shutdown"},
    {"person.text.rectangle.fill", "user-identity"},
    {"doc.text.fill", "document-properties"},
    {"doc.text", "document-properties"},
    {"camera.fill", "camera-photo"},
    {"antenna.radiowaves.left.and.right", "network-wireless"},
    {"key.horizontal.fill", "password-copy"},
    {"key.horizontal", "password-copy"},
    {"bolt.fill", "flash"},
    {"scanner.fill", "document-scan"},
    {"globe.americas.fill", "globe"},
    {"opticaldisc.fill", "media-optical"},
    {"display", "monitor"},
    {"envelope.fill", "mail-message"},
    {"list.clipboard.fill", "edit-paste"},
    {"doc.badge.plus", "document-new"},
    {"desktopcomputer", "computer"},
    {"bolt.circle.fill", "flash"},
    {"tray.full.fill", "mail-folder-inbox"},
    {"internaldrive.fill", "drive-harddisk"},
    {"externaldrive.fill", "drive-removable-media"},
    {"externaldrive.connected.to.line.below", "folder-network"},
    {"externaldrive.badge.plus", "drive-removable-media"},
    {"play.rectangle.fill", "media-playback-start"},
    {"lock.fill", "lock"},
    {"terminal.fill", "utilities-terminal"},
    {"printer.fill", "printer"},
    {"square.grid.3x3.fill", "view-grid"},
    {"play.circle.fill", "media-playback-start"},
    {"slider.horizontal.3", "configure"},
    {"network", "network-wired"},
    {"archivebox.fill", "package"},
    {"building.columns.fill", "view-bank"},
    {"pc", "computer"},
    {"clock.fill", "clock"},
    {"mail.and.text.magnifyingglass", "edit-find-mail"},
    {"flag.fill", "flag"},
    {"memorychip.fill", "preferences-devices-cpu"},
    {"trash.fill", "user-trash"},
    {"trash", "user-trash"},
    {"square.and.pencil", "document-edit"},
    {"xmark.circle.fill", "dialog-cancel"},
    {"info.circle.fill", "dialog-information"},
    {"info.circle", "dialog-information"},
    {"shippingbox.fill", "package"},
    {"folder.fill", "folder"},
    {"folder.fill.badge.gearshape", "folder-development"},
    {"lock.open.fill", "object-unlocked"},
    {"lock.doc.fill", "document-encrypted"},
    {"lock.doc", "document-encrypted"},
    {"checkmark.circle.fill", "dialog-positive"},
    {"checkmark.circle", "dialog-positive"},
    {"pencil", "document-edit"},
    {"photo.fill", "viewimage"},
    {"book.fill", "documentation"},
    {"list.bullet", "format-list-unordered"},
    {"person.badge.key.fill", "user-identity"},
    {"person.badge.key", "user-identity"},
    {"hammer.fill", "tools"},
    {"house.fill", "go-home"},
    {"star.fill", "favorite"},
    {"laptopcomputer", "computer-laptop"},
    {"signature", "document-sign"},
    {"text.book.closed.fill", "documentation"},
    {"banknote.fill", "view-financial-account-cash"},
    {"rosette", "games-achievements"},
    {"iphone", "smartphone"},
    {"magnifyingglass", "edit-find"},
    {"doc.text.magnifyingglass", "edit-find"},
    {"tag", "tag"},
    {"tag.slash", "tag-delete"},
    {"arrow.clockwise", "view-refresh"},
    {"arrow.down.circle", "download"},
    {"arrow.triangle.branch", "vcs-branch"},
    {"arrow.triangle.merge", "merge"},
    {"arrow.up.arrow.down", "view-sort"},
    {"arrow.up.right.square", "document-open-remote"},
    {"chevron.forward", "go-next"},
    {"chevron.right", "go-next"},
    {"chevron.left.forwardslash.chevron.right", "format-text-code"},
    {"clock.arrow.circlepath", "view-history"},
    {"clock.badge.checkmark", "clock"},
    {"clock.badge.questionmark", "clock"},
    {"cylinder.split.1x2", "server-database"},
    {"dice.fill", "password-generate"},
    {"doc.badge.questionmark", "document-properties"},
    {"doc.on.clipboard", "edit-paste"},
    {"doc.on.doc", "edit-copy"},
    {"eye.fill", "password-show-on"},
    {"eye.slash", "password-show-off"},
    {"eye.slash.fill", "password-show-off"},
    {"folder.badge.plus", "folder-new"},
    {"folder.badge.questionmark", "folder"},
    {"icloud.slash", "network-offline"},
    {"icloud", "folder-cloud"},
    {"key.slash", "password-copy"},
    {"lock.shield.fill", "security-high"},
    {"lock.shield", "security-high"},
    {"checkmark.shield", "security-high"},
    {"shield.lefthalf.filled", "security-medium"},
    {"lock.slash", "object-unlocked"},
    {"lock.slash.fill", "object-unlocked"},
    {"lock.rotation", "lock"},
    {"minus.circle.fill", "list-remove"},
    {"pencil.circle.fill", "document-edit"},
    {"person.crop.circle.badge.plus", "list-add-user"},
    {"person.badge.plus", "list-add-user"},
    {"person.fill", "user"},
    {"plus.circle", "list-add"},
    {"plus.square.on.square", "edit-clone"},
    {"questionmark.circle", "dialog-question"},
    {"rectangle.stack", "document-multiple"},
    {"square.and.arrow.down", "document-import"},
    {"square.and.arrow.up", "document-export"},
    {"text.justify.left", "format-justify-left"},
    {"text.cursor", "edit-select-text"},
    {"qrcode.viewfinder", "view-barcode-qr"},
    {"paperclip", "mail-attachment"},
    {"link", "edit-link"},
    {"faceid", "user-identity"},
    {"touchid", "user-identity"},
    {"folder", "folder"},
    {"checkmark", "checkmark"},
    {"xmark", "dialog-close"},
    {"plus", "list-add"},
    {"dice", "password-generate"},
    {"gearshape", "configure"},
    {"key", "dialog-password"},
    {"keyboard", "input-keyboard"},
    {"chevron.left", "go-previous"},
    {"doc", "document-properties"},
    {"eyeglasses", "password-show-on"},
    {"heart", "love"},
    {"macbook", "computer-laptop"},
    {"paintpalette", "draw-brush"},
    {"photo", "viewimage"},
    {"timer", "chronometer"},
};

// Gives the file name for a symbol, or null for a name the table lacks. The match is exact:
// "trash" gives "user-trash", "Trash" gives null. The pointer leads into a static table that is
// not changed after it is built, so callers may keep it without copying.
const char* fileForSymbol(std::string_view name) {
    // Built on the first call; C++ makes other threads that arrive meanwhile wait until it is
    // complete.
    static const QHash<QByteArray, QByteArray> table = [] {
        // symbolIcon() does not register the resources itself; it relies on having come through
        // here.
        initialiseSymbolResources();
        QHash<QByteArray, QByteArray> result;
        // Several symbols may share a file, but a symbol should stand in the list once: a later
        // pair would replace the earlier one.
        for (const auto& [symbol, file] : kSymbols)
            result.insert(QByteArray(symbol.data(), static_cast<qsizetype>(symbol.size())),
                          QByteArray(file.data(), static_cast<qsizetype>(file.size())));
        return result;
    }();
    // Wraps the characters without copying them. That is enough for a lookup, which does not keep
    // the key, and the length is passed because a string_view need not end in a null character.
    auto found = table.constFind(QByteArray::fromRawData(name.data(), static_cast<qsizetype>(name.size())));
    return found == table.constEnd() ? nullptr : found->constData();
}

// The set's monochrome pictures name their text colour once; it is replaced by the
// palette's so that the icons follow a dark appearance too.
constexpr char kSetTextColour[] = "#232629";

// Draws one picture of the set at whatever size and mode Qt asks for. It keeps no pixmap of its
// own, so an icon made before a palette change takes the new colour the next time it is drawn. The
// on or off state makes no difference.
class SymbolIconEngine final : public QIconEngine {
public:
    explicit SymbolIconEngine(QString file) : file_(std::move(file)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        // Renders at the resolution of the target: on a device with ratio 2, a 16 by 16 rectangle
        // gets a picture of 32 by 32 pixels. Without a device the ratio is 1.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const QPixmap picture = render(rect.size(), mode, ratio);
        painter->drawPixmap(rect, picture);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override { return render(size, mode, 1.0); }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override {
        return render(size, mode, scale);
    }

    // A vector picture has no fixed sizes to choose from, so the size asked for is the size given.
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }
    // The path is the engine's whole state, so a new engine on the same path is a full copy.
    QIconEngine* clone() const override { return new SymbolIconEngine(file_); }
    // The same for every file: it tells the kind of engine, not the picture.
    QString key() const override { return QStringLiteral("calvento-symbol"); }
    // An engine is made only once a name has been found in the table or as a file, so the icon
    // counts as present even if its picture later fails to load.
    bool isNull() override { return false; }

private:
    // Chooses the colour, looks in the cache, and only on a miss reads the SVG, recolours its text
    // and draws it. The size is multiplied by the ratio to get pixels. An empty size gives a null
    // pixmap before any work is done.
    QPixmap render(const QSize& size, QIcon::Mode mode, qreal ratio) const {
        if (size.isEmpty()) return {};
        const QPalette palette = QApplication::palette();
        // Read afresh on each call. Normal and active icons share this colour; the two modes below
        // replace it.
        QColor colour = palette.color(QPalette::Active, QPalette::WindowText);
        if (mode == QIcon::Disabled) colour = palette.color(QPalette::Disabled, QPalette::WindowText);
        if (mode == QIcon::Selected) colour = palette.color(QPalette::Active, QPalette::HighlightedText);
        // Rounded to whole pixels: 17 at a ratio of 1.25 is 21.25 and becomes 21.
        const QSize device = (QSizeF(size) * ratio).toSize();
        // The colour is part of the key, so after a palette change the old pictures are no longer
        // found and new ones are drawn. Modes that come out at the same colour share a picture.
        const QString cacheKey = QStringLiteral("calvento-symbol:%1:%2x%3:%4")
                                     .arg(file_)
                                     .arg(device.width())
                                     .arg(device.height())
                                     .arg(colour.rgba());
        QPixmap picture;
        if (QPixmapCache::find(cacheKey, &picture)) return picture;
        QFile source(file_);
        // A failure is not cached, so the next request tries the file again.
        if (!source.open(QIODevice::ReadOnly)) return {};
        QByteArray svg = source.readAll();
        // Done on the text before it is parsed, at each place the colour occurs; with white text,
        // "#232629" becomes "#ffffff". A picture that does not name this colour keeps its own.
        svg.replace(kSetTextColour, colour.name(QColor::HexRgb).toLatin1());
        QSvgRenderer renderer(svg);
        picture = QPixmap(device);
        // A new pixmap's pixels are undefined, and the SVG does not have to cover them all.
        picture.fill(Qt::transparent);
        {
            // The block ends the painter before the pixmap is changed further and copied into the
            // cache.
            QPainter painter(&picture);
            painter.setRenderHint(QPainter::Antialiasing);
            renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(device)));
        }
        // Set after the drawing, which counts in pixels. With a ratio of 2 set earlier, the
        // painter would double its coordinates and a 32 pixel drawing would run past the edge of a
        // 32 pixel picture.
        picture.setDevicePixelRatio(ratio);
        QPixmapCache::insert(cacheKey, picture);
        return picture;
    }

    QString file_;
};

}  // namespace

// Answers from the table alone; it does not look for the file.
bool hasSymbolIcon(std::string_view symbolName) { return fileForSymbol(symbolName) != nullptr; }

QIcon symbolIcon(std::string_view symbolName) {
    const char* file = fileForSymbol(symbolName);
    if (!file) return {};
    // "key.fill" becomes ":/calvento/symbols/dialog-password.svg".
    return QIcon(new SymbolIconEngine(QStringLiteral(":/calvento/symbols/%1.svg").arg(QLatin1String(file))));
}

// Unlike symbolIcon(), this needs no table entry: a file of the right name is enough.
// "view-visible" is led to "password-show-on", while "view-refresh" has no alias and is tried as
// it stands.
QIcon bundledIcon(std::string_view freedesktopName) {
    // Names the set holds under another name of the same meaning.
    static const QHash<QByteArray, QByteArray> aliases{
        {"view-visible", "password-show-on"},       {"view-hidden", "password-show-off"},
        {"roll", "password-generate"},              {"object-locked", "lock"},
        {"preferences-system", "configure"},        {"folder-remote", "folder-network"},
        {"applications-internet", "globe"},         {"text-x-generic", "document-properties"},
        {"starred", "favorite"},                    {"help-contents", "dialog-question"},
        {"edit-clear", "dialog-close"},             {"document-save-as", "document-export"},
        {"document-open-recent", "view-history"},   {"emblem-default", "dialog-positive"},
        {"fingerprint", "user-identity"},
        {"help-about", "dialog-information"},       {"mail-send", "mail-message"},
        {"mail-message-new", "mail-message"},       {"preferences-desktop-display", "monitor"},
    };
    // This path does not pass through fileForSymbol(), so it registers the resources itself, once,
    // before the file check below can find anything.
    static const bool registered = (initialiseSymbolResources(), true);
    (void)registered;
    QByteArray name(freedesktopName.data(), static_cast<qsizetype>(freedesktopName.size()));
    // A name without an alias falls back to itself. The list is consulted once, so an alias must
    // name a file and not another alias.
    name = aliases.value(name, name);
    const QString file = QStringLiteral(":/calvento/symbols/%1.svg").arg(QString::fromLatin1(name));
    // An engine on a missing file would still make an icon that is not null but draws nothing, and
    // the caller could not tell that it needs another source.
    if (!QFile::exists(file)) return {};
    return QIcon(new SymbolIconEngine(file));
}

QIcon standardEntryIcon(std::int64_t iconID) {
    const auto symbol = standardIconSymbols(iconID);
    // The key stands in only when the number has no symbol; a symbol that the table lacks still
    // gives a null icon.
    return symbolIcon(symbol ? *symbol : std::string_view("key.fill"));
}

}  // namespace tessaly
