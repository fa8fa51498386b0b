#pragma once

#include <QWidget>

namespace tarvio::ui {

// A turning arc over a faint ring: progress of unknown length (a parse, a wait for a torrent's
// file list). `size` is its width and height; the line is an eighth of it.
class BusyIndicator final : public QWidget {
public:
    explicit BusyIndicator(int size, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_angle = 0;
};

} // namespace tarvio::ui
