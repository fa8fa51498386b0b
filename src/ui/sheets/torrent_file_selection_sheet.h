#pragma once

#include "manager/download_manager.h"

#include <QModelIndex>

#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QTreeView;

namespace tarvio::ui {

class TorrentFileTree;
class TorrentFileTreeModel;

// The sheet of one magnet or torrent that waits for the user's choice of files. While aria2
// resolves the metadata it shows a waiting view, after the manager's time-out a timeout view,
// and once the file list is there every file with a tick box (all ticked whenever resolving
// ends). Its buttons answer the selection (an empty list abandons the download, no list takes
// every file, a list takes those aria2 file indexes) and then ask to be closed. Esc answers
// "cancel" in every view; Return downloads the ticked files in the list view.
//
// The files are shown as a tree by folder in a view over a model, so only the rows on screen
// cost anything; ticking a folder ticks its files, and a folder with some of them ticked shows
// so. The arrow keys move through the rows (left and right close and open a folder) and Space
// ticks or unticks the current one. A long list is put into its tree off the main thread and
// handed over whole; until then the list shows that it is being read and only "Download All"
// and "Cancel" answer.
//
// Main thread only; the selection may go away while the sheet is up, after which its buttons do
// nothing but close.
class TorrentFileSelectionSheet final : public QWidget {
    Q_OBJECT

public:
    enum class View { waiting, timeout, fileList };
    static constexpr int kWidth = 480;
    static constexpr int kHeight = 400;

    explicit TorrentFileSelectionSheet(PendingTorrentSelection &selection, QWidget *parent = nullptr);

    // A byte count in the task rows' units (ByteText::bytes: "1 KB", "1.4 MB",
    // "2.2 GB"); a count below 1024 in words of the interface language ("0 bytes", "1 byte",
    // "1023 bytes").
    [[nodiscard]] static QString fileSizeText(qint64 bytes);
    // How many of the files are ticked and their size (its number and unit joined by a no-break
    // space), in the interface language.
    [[nodiscard]] static QString summaryText(const QList<TorrentFileInfo> &files, const QSet<int> &selected);
    [[nodiscard]] static QString summaryText(int selectedCount, int fileCount, qint64 selectedBytes);
    // The line under a folder's name: how many files it holds and their size ("1 file, 2.0 kB").
    [[nodiscard]] static QString folderDetailText(int fileCount, qint64 bytes);
    // Lists of more files than this are put into their tree off the main thread.
    static constexpr int kSynchronousFiles = 2000;

    [[nodiscard]] PendingTorrentSelection *selection() const { return m_selection; }
    [[nodiscard]] View currentView() const;
    // The aria2 indices of the ticked files; empty while a long list is still being read.
    [[nodiscard]] QSet<int> selectedIndices() const;
    // Whether the file list has been put into its tree (always, once resolving ends, for a
    // short list).
    [[nodiscard]] bool isListReady() const { return m_listReady; }
    // Whether one of the sheet's answers has been given (a time-out's own answer is the
    // manager's, not the sheet's).
    [[nodiscard]] bool isAnswered() const { return m_answered; }
    // Ticks or unticks one file (what a click on its row does).
    void toggleFile(int fileIndex);
    // Ticks or unticks a row of the list: a file, or a folder's files.
    void toggleRow(const QModelIndex &row);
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
    // The file list ("fileList"): its model is a TorrentFileTreeModel.
    [[nodiscard]] QTreeView *fileView() const { return m_fileView; }
    [[nodiscard]] TorrentFileTreeModel *fileModel() const { return m_model; }

signals:
    void closeRequested();

private:
    QWidget *buildWaitingView();
    QWidget *buildTimeoutView();
    QWidget *buildFileListView();
    QToolButton *closeButton(QWidget *parent);
    QLabel *addressLabel(QWidget *parent, int maxLines, int fontSize, Qt::Alignment alignment, int width);
    // Puts the selection's files into the tree: at once for a short list, else off the main
    // thread (a later list replaces one still being read).
    void rebuildTree();
    void takeTree(TorrentFileTree tree);
    void syncView();
    void syncSelection();
    void answer(std::optional<QList<int>> files);

    QPointer<PendingTorrentSelection> m_selection;
    bool m_answered = false;
    bool m_listReady = false;
    quint64 m_treeGeneration = 0;
    TorrentFileTreeModel *m_model = nullptr;
    QTreeView *m_fileView = nullptr;
    QStackedWidget *m_listArea = nullptr;
    QWidget *m_listing = nullptr;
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
};

} // namespace tarvio::ui
