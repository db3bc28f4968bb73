#pragma once

// User texts: the English text is the key and the fallback. The Qt-free core hands its
// English texts over; views pass them through here.

#include <string>
#include <string_view>

#include <QCoreApplication>
#include <QString>

namespace tessaly {

inline QString trText(std::string_view english) {
    std::string key(english);
    return QCoreApplication::translate("Calvento", key.c_str());
}

inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace tessaly
