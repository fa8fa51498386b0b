#pragma once

#include <QWidget>

namespace tarvio::ui {

// The small About window opened from the application menu: icon, name, version and copyright,
// centred in a column 300 wide. No actions.
class AboutWindowContent final : public QWidget {
    Q_OBJECT

public:
    explicit AboutWindowContent(QWidget *parent = nullptr);
};

} // namespace tarvio::ui
