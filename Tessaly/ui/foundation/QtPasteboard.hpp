#pragma once

#include <QMetaObject>
#include <QPointer>

#include "Tessaly/platform/pasteboard/Pasteboard.hpp"

class QMimeData;

namespace tessaly {

// The desktop clipboard through Qt. Qt reports this program's own copies as changes too;
// they must not count, or the timed clear would always think another program copied
// meanwhile and never clear a copied secret. Main thread only.
class QtPasteboard final : public Pasteboard {
public:
    QtPasteboard();
    ~QtPasteboard() override;

    void setString(std::string_view text, Marking marking) override;
    void clearContents() override;
    std::optional<SecureString> string() const override;
    std::vector<std::string> types() const override;
    std::optional<SecureBytes> data(std::string_view type) const override;
    std::int64_t changeCount() const override;

private:
    void clipboardChanged();

    std::int64_t changeCount_ = 0;
    bool changingItself_ = false;
    // The data this program put there, while the clipboard still holds it.
    QPointer<QMimeData> own_;
    QMetaObject::Connection connection_;
};

}  // namespace tessaly
