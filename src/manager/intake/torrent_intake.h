#pragma once

#include "manager/common/alive_guard.h"
#include "manager/state/pending_torrent_selection.h"
#include "manager/task/task_run_context.h"
#include "storage/download_task_record.h"
#include "storage/task_failure_reason.h"
#include "storage/torrent_file_info.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace tarvio {

class Aria2cRPCDownloader;
struct EngineFailure;
class TaskCreator;
class TaskRunner;

// Takes magnets and ".torrent" URLs from the user's input to a stored task. Each is handed to the
// aria2 engine under a temporary negative id (-1, -2, ...); its file list is offered in the
// torrent file prompt; only the user's answer stores the task, moves the engine's binding to it
// and lets the chosen files download. The chosen files are stored with the task, so that every
// later add of the same magnet keeps to them.
//
// It opens, fills and closes the torrent file prompt it is handed; the task creator stores an
// answered magnet's task and the runner fails a stored one.
//
// Owned by the manager, which hands the prompt to the window. Main thread only. A
// fetched ".torrent" that arrives after the intake is gone is dropped; a prompt answered after
// then goes to the engine as given.
class TorrentIntake final : public QObject {
    Q_OBJECT

public:
    // `context`, `aria2`, `creator`, `runner` and `prompt` must outlive the intake.
    TorrentIntake(TaskRunContext &context, Aria2cRPCDownloader &aria2, TaskCreator &creator, TaskRunner &runner,
                  TorrentSelectionPrompt &prompt, QObject *parent = nullptr);
    ~TorrentIntake() override;

    // Hands a magnet to the engine under a new temporary id to fetch its file list into the
    // download folder.
    void handleMagnetLink(const QString &url);
    // Fetches the ".torrent" file (through the user's proxy, 30 s at most) and hands it to the
    // engine under a new temporary id; a fetch that fails or answers other than 200 shows
    // "torrent.fileFetchFailed" with the HTTP status (-1 without an answer) as the input's error. An answer larger
    // than any torrent (32 MiB; refused at a Content-Length over it, else reading stops there)
    // shows "torrent.fileTooLarge" instead, and a torrent of more files than aria2c can take
    // (Aria2cRPCDownloader::kMaxTorrentFiles) "torrent.tooManyFiles", before aria2c sees it.
    void handleTorrentURL(const QString &url);
    // The engine took the magnet or torrent: the prompt opens, waiting for the file list unless
    // the list came first. Until the list comes only abandoning the prompt means anything.
    void handleMagnetAdded(qint64 taskId);
    // The file list of a magnet or torrent not stored yet: the prompt (when open) offers it and
    // takes the user's answer; otherwise it is kept until the prompt opens. A list for an id no
    // longer known is answered at once with every file.
    void handleMagnetMetadataResolved(qint64 taskId, const QList<TorrentFileInfo> &files,
                                      const PendingTorrentSelection::Completion &completion);
    // A failure of the aria2 engine that belongs to the magnet flow (a duplicate info hash, or a
    // magnet or torrent not stored yet) is shown here, as "magnet: " and the engine's message, or
    // as "failure.daemonPortTaken" when another program holds the daemon's port; false for every
    // other failure.
    bool handleMagnetFailure(qint64 taskId, const EngineFailure &failure);

signals:
    // A magnet or torrent could not be taken; `message` is the input's error, user-facing.
    void inputRefused(const QString &message);

private:
    // Stores the task of the answered prompt under its chosen files, shows it at the top of the
    // list and moves the engine's binding from `tempId` to it. A task the store refuses abandons
    // the magnet and answers `completion` with an empty list.
    void createMagnetDownloadTask(qint64 tempId, const QString &url, const QString &fileName,
                                  const QList<TorrentFileInfo> &files, qint64 totalSize,
                                  const std::optional<QList<int>> &selection,
                                  const PendingTorrentSelection::Completion &completion);
    void setTorrentSelection(std::shared_ptr<PendingTorrentSelection> selection);
    void closeTorrentSelectionOf(qint64 taskId);

    TaskRunContext &m_context;
    Aria2cRPCDownloader &m_aria2cRPCDownloader;
    TaskCreator &m_creator;
    TaskRunner &m_runner;
    TorrentSelectionPrompt &m_prompt;
    // Prompt answers and background fetches hold it weakly.
    AliveGuard<TorrentIntake> m_alive{this};

    // Magnets and torrents not stored yet, by temporary id (-1, -2, ...).
    qint64 m_pendingMagnetTempIdCounter = 0;
    QHash<qint64, QString> m_pendingMagnetURLs;
    // A file list that came before its prompt existed.
    struct PendingMagnetMetadataResult {
        qint64 tempId = 0;
        QList<TorrentFileInfo> files;
        PendingTorrentSelection::Completion completion;
    };
    std::optional<PendingMagnetMetadataResult> m_pendingMagnetMetadataResult;
};

} // namespace tarvio
