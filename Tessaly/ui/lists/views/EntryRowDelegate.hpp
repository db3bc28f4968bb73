#pragma once

// Paints entry rows from model roles: icon, title and user name wrapped to their whole text,
// folder line elided at its head, badges at the trailing edge. Any model that answers these roles (entryRowData fills them
// from an EntryRowContent) gets the same rows; no widget is made per row.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <QFont>
#include <QFontMetrics>
#include <QIcon>
#include <QStyledItemDelegate>

#include "Tessaly/ui/foundation/RowHover.hpp"
#include "Tessaly/ui/lists/EntryRow.hpp"

namespace tessaly {

namespace EntryRowRole {
enum : int {
    EntryID = Qt::UserRole + 300,  // upper-case UUID text
    Username,                      // QString; absent: no second line
    FolderPath,                    // QString; absent: no folder line
    Badges,                        // QVariantList of EntryRowBadge::Kind as int, in order
    BadgeIdentifiers,              // QStringList, in the same order
    Identifier,                    // QString: the row's accessibility identifier
    IconID,                        // qlonglong: the standard icon when no decoration is given
    IsUntitled,                    // bool: Qt::DisplayRole holds the "(untitled)" text
    WebsiteHost,                   // QString: the host whose website icon the row may show
    Lines,                         // EntryRowLines; optional, for a model that answers it cheaper
};
}

// What a row's height depends on besides its badges, as the model holds it: its own texts,
// read at once. The list's layout asks it of every row; a model answers it where that is
// cheaper than making the row, and leaves it out for rows whose texts have to be made (an
// untitled entry, a user name with references).
struct EntryRowLines {
    // Pointers, not views: the whole is held inside a QVariant, not on the heap.
    const std::string* title = nullptr;
    const std::string* username = nullptr;  // empty: no second line
    bool hasFolder = false;
};

// One role of a row made from its content; Qt::DisplayRole is the shown title,
// Qt::AccessibleTextRole the accessible text, both with fixed texts translated.
QVariant entryRowData(const EntryRowContent& content, int role, const QString& rowIdentifier);

class EntryRowWebsiteIcons;

class EntryRowDelegate final : public QStyledItemDelegate {
public:
    explicit EntryRowDelegate(QObject* parent = nullptr, RowHover hover = RowHover::row);
    // Rows without a custom icon show their website's from here (none: never).
    void setWebsiteIcons(EntryRowWebsiteIcons* icons) { websiteIcons_ = icons; }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    static constexpr int iconColumn = 28;
    static constexpr int iconSize = 24;
    static QColor badgeColor(EntryRowBadge::Tint tint);

    // The lines of one font: whether a text fits on one line, its wrapped height, its painting.
    class FontLines {
    public:
        explicit FontLines(const QFont& font);
        const QFont& font() const { return font_; }
        const QFontMetrics& metrics() const { return metrics_; }
        int lineHeight() const { return lineHeight_; }
        bool fitsOneLine(const QString& text, int width) const;
        int height(const QString& text, int width) const;
        void draw(QPainter* painter, const QRect& rect, const QString& text) const;
        // Proves a text of printable ASCII narrower than `width` without shaping it; false
        // says nothing.
        bool surelyFits(QStringView text, int width) const;
        bool surelyFits(std::string_view utf8, int width) const;

    private:
        template <typename Text>
        bool sumFits(const Text& text, int width) const;
        QFont font_;
        QFontMetrics metrics_;
        int lineHeight_;
        std::array<std::uint32_t, 95> advances_{};  // ' ' to '~', in 64ths of a pixel, rounded up
    };

private:
    struct Fonts {
        FontLines body;
        FontLines caption;
    };
    const Fonts& fontsFor(const QFont& body) const;

    RowHover hover_;
    mutable std::optional<Fonts> fonts_;
    EntryRowWebsiteIcons* websiteIcons_ = nullptr;
};

}  // namespace tessaly
