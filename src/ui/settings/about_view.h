#pragma once

#include <QPixmap>
#include <QWidget>

namespace tarvio::ui {

// The About tab of the settings window: the application icon, name and version above a card
// with a description, the feature list, the system requirements and the copyright. No actions
// and no state; the settings window makes a new one when the interface language changes.
class AboutView final : public QWidget {
    Q_OBJECT

public:
    explicit AboutView(QWidget *parent = nullptr);

    // The version line: L("about.versionFormat") filled with the display version.
    [[nodiscard]] static QString versionText();
    // The application's icon at `size` pixels square: the window icon when the application has
    // one, else the icon installed beside the resources, else a generic download symbol.
    [[nodiscard]] static QPixmap applicationIcon(int size, qreal devicePixelRatio);
};

} // namespace tarvio::ui
