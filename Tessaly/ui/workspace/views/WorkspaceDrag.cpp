/*
 * Packs entry ids into drag data as lines of text, the process's token first and then one id a
 * line, and unpacks them again on the drop.
 */
#include "Tessaly/ui/workspace/views/WorkspaceDrag.hpp"

#include <QMimeData>
#include <QStringList>

#include "Tessaly/app/foundation/Texts.hpp"
#include "Tessaly/ui/workspace/views/WorkspaceSidebar.hpp"

namespace tessaly {

namespace {

// Made on first use and then kept, so both ends of a drag compare the same value.
const QString& processToken() {
    static const QString token = qs(Uuid::random().string());
    return token;
}

}  // namespace

QMimeData* makeEntryDragData(const std::vector<Uuid>& entryIDs) {
    QStringList lines{processToken()};
    for (const auto& id : entryIDs) lines << qs(id.string());
    auto* data = new QMimeData;
    data->setData(entryDragMimeType, lines.join('\n').toUtf8());
    return data;
}

std::vector<Uuid> draggedEntryIDs(const QMimeData* data) {
    if (!data || !data->hasFormat(entryDragMimeType)) return {};
    QStringList lines = QString::fromUtf8(data->data(entryDragMimeType)).split('\n');
    // A drag of no entries is the token alone, one line, and ends here.
    if (lines.size() < 2 || lines.front() != processToken()) return {};
    std::vector<Uuid> ids;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        auto id = Uuid::parse(lines[i].toStdString());
        // One unreadable line drops the whole list, so a drop never moves just some of the
        // entries.
        if (!id) return {};
        ids.push_back(*id);
    }
    return ids;
}

}  // namespace tessaly
