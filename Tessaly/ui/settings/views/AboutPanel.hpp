#pragma once

// "About Calvento": a small window of its own with the program's icon and name, its version
// (with the build version when the build knows its revision) and the credits.

#include <optional>
#include <string>

#include <QIcon>
#include <QWidget>

class QLabel;

namespace tessaly {

class AboutPanel final : public QWidget {
    Q_OBJECT

public:
    AboutPanel(const std::optional<std::string>& version, const std::optional<std::string>& revision,
               const QIcon& icon, QWidget* parent = nullptr);

    QLabel* versionLabel() const { return version_; }
    QLabel* creditsLabel() const { return credits_; }

private:
    QLabel* version_;
    QLabel* credits_;
};

}  // namespace tessaly
