#pragma once

#include "storage/download_item.h"

#include <QElapsedTimer>
#include <QHash>
#include <QPersistentModelIndex>
#include <QPixmap>
#include <QSet>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QUuid>

#include <functional>
#include <optional>

namespace tarvio::ui {

class ThumbnailLoader;

// What a task row's buttons and context menu do.
enum class RowAction { details, play, start, pause, reveal, remove };

// Paints one task of the list: the progress ring, the thumbnail, the file name, the URL, the
// status line of badges, time, size, state and speed, and the state's icon buttons on the
// right. Rows have one fixed height, so a list of many thousand tasks lays out at once.
//
// The delegate keeps the per-row view state: which row and button the pointer is over, and the
// decoded thumbnails by task identity (decoded once per task, not on every progress tick).
// Main thread only.
class TaskRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT

public:
    static constexpr int kRowHeight = 92;
    static constexpr int kButtonSize = 28;

    // `isSelected` answers whether a task identity is selected (the manager's selection);
    // `thumbnails` (the window's loader of remote thumbnails) must outlive the delegate.
    TaskRowDelegate(ThumbnailLoader &thumbnails, std::function<bool(const QUuid &)> isSelected, QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    [[nodiscard]] QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The buttons of a task, left to right.
    [[nodiscard]] static QList<RowAction> buttons(const DownloadItem &item);
    // The context menu of a task, top to bottom; nothing stands for a separator.
    [[nodiscard]] static QList<std::optional<RowAction>> contextMenu(const DownloadItem &item);
    // Where button `position` of `count` lies in a row drawn in `row`.
    [[nodiscard]] static QRect buttonRect(const QRect &row, int position, int count);
    // The button of `item` under `point` in a row drawn in `row`.
    [[nodiscard]] static std::optional<RowAction> buttonAt(const QRect &row, const DownloadItem &item, const QPoint &point);
    [[nodiscard]] static QString symbol(RowAction action);
    [[nodiscard]] static QColor color(RowAction action);
    // The localised tooltip of a button.
    [[nodiscard]] static QString tooltip(RowAction action);
    // The localised label and symbol of a context menu item.
    [[nodiscard]] static QString menuTitle(RowAction action);
    [[nodiscard]] static QString menuSymbol(RowAction action);
    // The localised state text and its colour in the status line.
    [[nodiscard]] static QString stateText(DownloadState state);
    [[nodiscard]] static QColor stateTextColor(DownloadState state);
    // Why a failed task failed, in the interface language; nothing for any other task.
    [[nodiscard]] static std::optional<QString> failureText(const DownloadItem &item);
    // "Retrying 3 of 10: HTTP 404" in the interface language, while a downloading task waits to
    // try its transfer again; nothing otherwise. It stands in the place of the state and speed.
    [[nodiscard]] static std::optional<QString> retryText(const DownloadItem &item);
    // The size element of the status line: the total ("-" while not known), "downloaded /
    // total" while partly downloaded.
    [[nodiscard]] static QString sizeText(const DownloadItem &item);
    // What the task does beside its state, in the interface language: the transfer's rate
    // ("1.2 MB/s") or the step under way ("Merging video and audio..."); nothing when idle.
    [[nodiscard]] static std::optional<QString> activityText(const DownloadItem &item);
    // The badges of the status line, in order, with their colours.
    struct Badge {
        QString text;
        QColor color;
    };
    [[nodiscard]] static QList<Badge> badges(const DownloadItem &item);

    // One element of the status line: a badge, the duration (drawn after a clock) or a text
    // (date, size, state, speed, each after a separator when something stands before it).
    struct StatusElement {
        enum class Kind { badge, duration, text };
        Kind kind = Kind::text;
        QString text;
        QFont font;
        QColor color;
        bool separated = false;
        // Left edge and width in the line, the separator and the clock included.
        int x = 0;
        int width = 0;
    };
    // The status line of `item` laid out in `width` pixels. When not everything fits, the
    // least useful elements are left out first: the badges (the last one first), then the
    // duration, the date and the size; the state and the speed stay, cut short only when they
    // alone are wider than the line.
    [[nodiscard]] static QList<StatusElement> statusLine(const DownloadItem &item, int width);
    // The width of the name, the address and the status line of `item` in a row drawn in
    // `row`, with or without the thumbnail column.
    [[nodiscard]] static int textWidth(const QRect &row, const DownloadItem &item, bool thumbnailColumn);

    // The pointer is over `index` (invalid: over no row) at `point` in viewport coordinates.
    void setHover(const QModelIndex &index, const QPoint &point);
    [[nodiscard]] QModelIndex hoveredIndex() const { return m_hovered; }
    // The decoded thumbnail of a task: from its cached file once the file exists; until then
    // the remote image through the window's loader, asked for once per task and delegate
    // (thumbnailLoaded() tells when it is there); none yet.
    [[nodiscard]] QPixmap thumbnail(const DownloadItem &item) const;
    // The fraction the ring of a task shows now: a change of the task's progress moves there over
    // kProgressAnimationMs, easing in and out, from where the ring stood.
    [[nodiscard]] double shownProgress(const DownloadItem &item) const;
    static constexpr int kProgressAnimationMs = 300;

signals:
    void thumbnailLoaded(const QUuid &id);
    // A ring is moving: the rows want painting again.
    void animationFrame();

private:
    void paintButtons(QPainter &painter, const QRect &row, const DownloadItem &item, bool rowHovered) const;
    void paintStatusLine(QPainter &painter, const QRect &area, const DownloadItem &item) const;

    ThumbnailLoader &m_loader;
    std::function<bool(const QUuid &)> m_isSelected;
    QPersistentModelIndex m_hovered;
    QPoint m_hoverPoint;
    // Decoded thumbnails by task identity, with the path they came from.
    struct Thumbnail {
        QString path;
        QPixmap pixmap;
    };
    mutable QHash<QUuid, Thumbnail> m_thumbnails;
    // The rings on their way to a new progress, by task identity.
    struct RingMove {
        double from = 0;
        double to = 0;
        QElapsedTimer started;
    };
    mutable QHash<QUuid, RingMove> m_rings;
    QTimer *m_frames;
    // Tasks whose remote thumbnail was asked for.
    mutable QSet<QUuid> m_fetched;
};

} // namespace tarvio::ui

Q_DECLARE_METATYPE(tarvio::ui::RowAction)
