#pragma once

// The field rows: a field with its copy button and badge, the protected and password rows
// with their reveal button, and the URL row.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QLabel>
#include <QToolButton>

#include "Tessaly/platform/SecureString.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/ui/entry/SecretAccess.hpp"
#include "Tessaly/ui/entry/views/EntryCopyConfirmation.hpp"

namespace tessaly {

class PasswordDisplayRow;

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
    using Source = std::function<SecureString(const SessionBrowsing&)>;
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

}  // namespace tessaly
