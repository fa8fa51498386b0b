#pragma once

#include <QWidget>

namespace tarvio::ui {

// The window of the settings, About, site-data and login windows: Esc closes it, whether it
// stands alone, is modal, or hangs as a sheet on another window. A frameless one draws its own
// edge, one pixel inside its rectangle, so that it stands out from a window of the same colour
// under it.
class EscClosableWindow final : public QWidget {
    Q_OBJECT

public:
    explicit EscClosableWindow(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::Window);

signals:
    void closing();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};

} // namespace tarvio::ui
