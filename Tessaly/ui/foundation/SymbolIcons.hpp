#pragma once

#include <cstdint>
#include <string_view>

#include <QIcon>

namespace tessaly {

// The picture for a symbol name the program's texts use ("key.fill", "server.rack",
// "trash", ...), drawn from the bundled icon set in the palette's text colour (the
// highlighted text colour when selected, the disabled one when disabled). A name without
// a picture gives a null icon.
QIcon symbolIcon(std::string_view symbolName);
bool hasSymbolIcon(std::string_view symbolName);

// The bundled picture for a freedesktop icon name ("view-refresh", "view-visible", ...), by
// the file of that name or of the same meaning; a null icon where the set has none.
QIcon bundledIcon(std::string_view freedesktopName);

// The picture of a standard entry or group icon number 0...68; numbers outside the
// table get the key, as an entry without a usable icon shows.
QIcon standardEntryIcon(std::int64_t iconID);

}  // namespace tessaly
