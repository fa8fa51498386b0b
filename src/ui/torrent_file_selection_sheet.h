#pragma once

#include "manager/state/pending_torrent_selection.h"

#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace tarvio::ui {

// The sheet of one magnet or torrent that waits for the user's choice of files. While aria2
// resolves the metadata it shows a waiting view, after the manager's time-out a timeout view,
// and once the file list is there every file with a tick box (all ticked whenever resolving
// ends). Its buttons answer the selection (an empty list abandons the download, no list takes
// every file, a list takes those aria2 file indexes) and then ask to be closed. Esc answers "cancel" in every view; Return
// downloads the ticked files in the list view. Main thread only; the selection may go away
// while the sheet is up, after which its buttons do nothing but close.
class TorrentFileSelectionSheet final : public QWidget {
    Q_OBJECT

public:
    enum class View { waiting, timeout, fileList };
    static constexpr int kWidth = 480;
    static constexpr int kHeight = 400;

    explicit TorrentFileSelectionSheet(PendingTorrentSelection &selection, QWidget *parent = nullptr);

    // A byte count in the task rows' units (DownloadItem::formatBytes: "1 KB", "1.4 MB",
    // "2.2 GB"); a count below 1024 in words of the interface language ("0 bytes", "1 byte",
    // "1023 bytes").
    [[nodiscard]] static QString fileSizeText(qint64 bytes);
    // How many of the files are ticked and their size (its number and unit joined by a no-break
    // space), in the interface language.
    [[nodiscard]] static QString summaryText(const QList<TorrentFileInfo> &files, const QSet<int> &selected);

    [[nodiscard]] PendingTorrentSelection *selection() const { return m_selection; }
    [[nodiscard]] View currentView() const;
    [[nodiscard]] const QSet<int> &selectedIndices() const { return m_selected; }
    // Whether one of the sheet's answers has been given (a time-out's own answer is the
    // manager's, not the sheet's).
    [[nodiscard]] bool isAnswered() const { return m_answered; }
    // Ticks or unticks one file (what a click on its row does).
    void toggleFile(int fileIndex);
    // "Select all": all ticked becomes none ticked, anything else all ticked.
    void toggleAll();
    // The buttons' answers; each calls the selection's completion once, then closeRequested().
    void cancel();
    void downloadAll();
    // Nothing while no file is ticked.
    void downloadSelected();

    [[nodiscard]] QToolButton *waitingCloseButton() const { return m_waitingClose; }
    [[nodiscard]] QToolButton *timeoutCloseButton() const { return m_timeoutClose; }
    [[nodiscard]] QPushButton *selectAllButton() const { return m_selectAll; }
    [[nodiscard]] QPushButton *cancelButton() const { return m_cancel; }
    [[nodiscard]] QPushButton *downloadAllButton() const { return m_downloadAll; }
    [[nodiscard]] QPushButton *downloadSelectedButton() const { return m_downloadSelected; }
    [[nodiscard]] QLabel *summaryLabel() const { return m_summary; }
    // One row per offered file, in aria2's order; a row's "fileIndex" property is its index.
    [[nodiscard]] QList<QWidget *> fileRows() const { return m_rows; }

signals:
    void closeRequested();

private:
    QWidget *buildWaitingView();
    QWidget *buildTimeoutView();
    QWidget *buildFileListView();
    QToolButton *closeButton(QWidget *parent);
    QLabel *addressLabel(QWidget *parent, int maxLines, int fontSize, Qt::Alignment alignment, int width);
    void rebuildRows();
    void syncView();
    void syncSelection();
    void answer(std::optional<QList<int>> files);

    QPointer<PendingTorrentSelection> m_selection;
    bool m_answered = false;
    QSet<int> m_selected;
    QStackedWidget *m_views;
    QWidget *m_waiting;
    QWidget *m_timeout;
    QWidget *m_fileList;
    QToolButton *m_waitingClose = nullptr;
    QToolButton *m_timeoutClose = nullptr;
    QPushButton *m_selectAll = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_downloadAll = nullptr;
    QPushButton *m_downloadSelected = nullptr;
    QLabel *m_summary = nullptr;
    QVBoxLayout *m_rowLayout = nullptr;
    QList<QWidget *> m_rows;
};

} // namespace tarvio::ui
