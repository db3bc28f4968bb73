/*
 * Maps an icon number to a symbol name by using the number as an index into a fixed table, and
 * lists the numbers the table covers. Both functions take their range from the table's size, so
 * rows added at the end extend lookup and list together, while a row inserted or moved changes
 * what existing numbers show.
 */
#include <array>

#include "Tessaly/model/KPEntry.hpp"

namespace tessaly {

namespace {

// KeePass standard icon numbers 0...68; 48/49 and 62/64 share a symbol.
constexpr std::array<std::string_view, 69> symbols = {
    "key.fill", "globe", "exclamationmark.triangle.fill", "server.rack", "pin.fill",
    "bubble.left.and.bubble.right.fill", "gearshape.2.fill", "note.text", "powerplug.fill",
    "person.text.rectangle.fill", "doc.text.fill", "camera.fill", "antenna.radiowaves.left.and.right",
    "key.horizontal.fill", "bolt.fill", "scanner.fill", "globe.americas.fill", "opticaldisc.fill",
    "display", "envelope.fill", "gearshape.fill", "list.clipboard.fill", "doc.badge.plus",
    "desktopcomputer", "bolt.circle.fill", "tray.full.fill", "internaldrive.fill",
    "externaldrive.fill", "play.rectangle.fill", "lock.fill", "terminal.fill", "printer.fill",
    "square.grid.3x3.fill", "play.circle.fill", "slider.horizontal.3", "network",
    "archivebox.fill", "building.columns.fill", "pc", "clock.fill",
    "mail.and.text.magnifyingglass", "flag.fill", "memorychip.fill", "trash.fill",
    "square.and.pencil", "xmark.circle.fill", "info.circle.fill", "shippingbox.fill",
    "folder.fill", "folder.fill", "folder.fill.badge.gearshape", "lock.open.fill",
    "lock.doc.fill", "checkmark.circle.fill", "pencil", "photo.fill", "book.fill", "list.bullet",
    "person.badge.key.fill", "hammer.fill", "house.fill", "star.fill", "laptopcomputer",
    "signature", "laptopcomputer", "text.book.closed.fill", "banknote.fill", "rosette", "iphone",
};

}  // namespace

std::optional<std::string_view> standardIconSymbols(std::int64_t iconID) {
    // The sign is tested before the cast, since -1 turned into a size would be a huge index. 68 is
    // the last number accepted; 69 gives none.
    if (iconID < 0 || iconID >= static_cast<std::int64_t>(symbols.size())) return std::nullopt;
    return symbols[static_cast<std::size_t>(iconID)];
}

// Ascending and without merging: 48 and 49 are both listed although they show the same symbol.
std::vector<std::int64_t> standardIconIDs() {
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < symbols.size(); ++i) ids.push_back(static_cast<std::int64_t>(i));
    return ids;
}

}  // namespace tessaly
