#pragma once

#include "storage/download_item.h"
#include "storage/download_task_record.h"

#include <QImage>
#include <QLabel>
#include <QWidget>

#include <optional>

class QAbstractButton;

namespace tarvio::ui {

class ActionButton;
class ThumbnailLoader;

// One labelled value of the detail card.
struct DetailRow {
    QString labelKey;
    QString value;
    // Shown in the monospaced font, at most three lines.
    bool mono = false;
    friend bool operator==(const DetailRow &, const DetailRow &) = default;
};

// A value of the detail card: double-click copies it, and so does the right-click menu's copy.
class CopyableValueLabel final : public QLabel {
    Q_OBJECT

public:
    CopyableValueLabel(const QString &value, bool mono, QWidget *parent = nullptr);
    [[nodiscard]] QString value() const { return m_value; }
    // Puts exactly the value on the clipboard.
    void copyValue() const;

protected:
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    QString m_value;
};

// The sheet with everything known about one task: the item as it was when the sheet opened,
// completed by the task's stored record (read once, when the view is made), the thumbnail (its
// cached file, else the remote image through the window's loader, shown when it arrives; a
// failure leaves the sheet without one and logs nothing), and a card of labelled values, each
// of which can be copied.
class TaskDetailView final : public QWidget {
    Q_OBJECT

public:
    // `record` is the task's stored row (nothing when it has none or the read failed);
    // `downloadPath` the manager's download folder; `thumbnails` must outlive the view;
    // `torrentFolder` the folder of a multi-file torrent task (torrentTaskFolder()), where its
    // files are saved.
    TaskDetailView(DownloadItem item, std::optional<DownloadTaskRecord> record, const QString &downloadPath,
                   ThumbnailLoader &thumbnails, const std::optional<QString> &torrentFolder = std::nullopt,
                   QWidget *parent = nullptr);

    // The card's rows, in order, for an item and its record.
    [[nodiscard]] static QList<DetailRow> rows(const DownloadItem &item, const std::optional<DownloadTaskRecord> &record,
                                               const QString &downloadPath,
                                               const std::optional<QString> &torrentFolder = std::nullopt);

    [[nodiscard]] const DownloadItem &item() const { return m_item; }
    [[nodiscard]] QList<CopyableValueLabel *> valueLabels() const { return m_values; }
    [[nodiscard]] ActionButton *closeButton() const { return m_close; }
    // The round icon button of the header, which closes the sheet as well.
    [[nodiscard]] QAbstractButton *closeIconButton() const { return m_closeIcon; }
    // The thumbnail shown; null while there is none.
    [[nodiscard]] QImage thumbnail() const { return m_thumbnailImage; }

signals:
    void closeRequested();

private:
    void showThumbnail(const QImage &image);

    DownloadItem m_item;
    QLabel *m_thumbnail;
    QImage m_thumbnailImage;
    QAbstractButton *m_closeIcon;
    QList<CopyableValueLabel *> m_values;
    ActionButton *m_close;
};

} // namespace tarvio::ui
