// Magnet metadata resolution: the file list of the content download, the user's
// choice of files for a new magnet or torrent, and then the move to the ".torrent"
// file aria2 saved for a magnet (Aria2cTorrentSwitch), whose outcome ends here.
#include "torrent/aria2c_rpc_downloader.h"

#include "engines/download_request_headers.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "storage/download_task_record.h"
#include "torrent/aria2c_events.h"
#include "torrent/magnet_metadata_readiness.h"
#include "torrent/torrent_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace tarvio {

using namespace std::chrono_literals;
using platform::logLine;
using Status = Aria2cRPCClient::DownloadStatus;
using FileList = QList<Aria2cRPCClient::FileInfo>;

namespace {

constexpr int kContentStatusQueries = 3;
constexpr auto kContentStatusPause = 300ms;
constexpr int kPlaceholderLimit = 5;
// The wait for the user's answer looks at the engine's lifetime this often.
constexpr auto kAnswerWaitSlice = 250ms;

} // namespace

// The user's answer, written once by the completion handed out and read by the
// wait.
struct Aria2cRPCDownloader::FileSelectionAnswer {
    std::mutex lock;
    bool given = false;  // by the user, or by the time-out (a later answer is not read)
    std::optional<QList<int>> selection;
    // An empty answer, or none in time, cancels the download: asked when it is given, so that
    // an add asked after it waits for it.
    Aria2cCancelOrder::Ticket cancelTicket = 0;
    platform::CancellationToken answered;
};

void Aria2cRPCDownloader::handleMagnetMetadataResolved(qint64 taskId, const QString &gid, const Status &status) {
    Aria2cRPCClient &rpc = m_daemon.rpc();
    const QString content = status.followedBy && !status.followedBy->isEmpty() ? status.followedBy->first() : gid;

    FileList files;
    if (content == gid) {
        files = status.files.value_or(FileList());
        logLine(QStringLiteral("[Aria2cRPC] 元数据就绪 taskId=%1 无子GID files=%2").arg(taskId).arg(files.size()));
    } else {
        std::optional<Status> contentStatus;
        for (int attempt = 0; attempt < kContentStatusQueries; ++attempt) {
            if (attempt > 0) {
                if (!m_lifetime.sleepFor(kContentStatusPause))
                    break;
                logLine(
                    QStringLiteral("[Aria2cRPC] 重试查询子GID文件列表 taskId=%1 attempt=%2").arg(taskId).arg(attempt));
            }
            if (auto answer = rpc.tellStatus(content); answer && answer->files && !answer->files->isEmpty()) {
                contentStatus = std::move(*answer);
                break;
            }
        }
        if (contentStatus) {
            files = *contentStatus->files;
            logLine(QStringLiteral("[Aria2cRPC] 元数据就绪 taskId=%1 子GID=%2 "
                                   "实际文件数=%3 totalBytes=%4")
                        .arg(taskId)
                        .arg(content)
                        .arg(files.size())
                        .arg(contentStatus->totalBytes()));
        } else {
            logLine(QStringLiteral("[Aria2cRPC] 元数据就绪但查询子GID失败 taskId=%1 回退父GID文件").arg(taskId));
            files = status.files.value_or(FileList());
        }
    }

    if (MagnetMetadataReadiness::isPlaceholderList(files)) {
        const int count = m_book.countPlaceholder(taskId);
        logLine(QStringLiteral("[Aria2cRPC] 元数据文件仍为占位符 taskId=%1 retries=%2/%3")
                    .arg(taskId)
                    .arg(count)
                    .arg(kPlaceholderLimit));
        if (count >= kPlaceholderLimit) {
            logLine(QStringLiteral("[Aria2cRPC] 占位符重试超限 taskId=%1 强制清理").arg(taskId));
            failMetadataResolution(
                taskId, gid, Aria2cRPCClient::RPCError::rpcError(-1, QStringLiteral("元数据解析异常，请稍后重试")));
        }
        m_book.unmarkResolving(taskId);
        return;
    }

    // Cancelled or failed while the list was read: nothing to bind.
    const auto previous = m_book.resolveMetadataWait(taskId, content);
    m_book.unmarkResolving(taskId);
    if (!previous)
        return;

    if (taskId >= 1) {
        // A stored task goes on without asking, with the files the user chose when it was
        // stored, unless it was paused meanwhile.
        const std::optional<QList<int>> selection = storedFileSelection(taskId);
        if (selection && !selection->isEmpty()) {
            (void)rpc.changeOption(content, {{QStringLiteral("select-file"), indexRangesText(*selection)}});
            logLine(QStringLiteral("[Aria2cRPC] select-file 已应用 taskId=%1 gid=%2 select=%3")
                        .arg(taskId)
                        .arg(content, indexRangesText(*selection)));
        }
        logLine(QStringLiteral("[Aria2cRPC] magnet 续传恢复下载 taskId=%1 gid=%2").arg(taskId).arg(content));
        migrateToTorrentDownload(taskId, content, selection);
        return;
    }

    // aria2 holds the content download from its start (a magnet's since its metadata came), so
    // nothing of it has been written yet: what is on disk now at its paths is not the download's.
    // Each file that would land on one goes to a free name beside it instead, and the file list
    // offered (and stored with the task) names where the files go.
    if (const auto targets = torrent_files::freeTargets(files); !targets.isEmpty()) {
        const QString indexOut = torrent_files::indexOutOption(targets, status.dir.value_or(QString()));
        if (!indexOut.isEmpty() && rpc.changeOption(content, {{QStringLiteral("index-out"), indexOut}})) {
            for (auto &file : files)
                file.path = targets.value(file.fileIndex(), file.path);
            logLine(QStringLiteral("[Aria2cRPC] 目标路径已被占用，改用空闲名称 taskId=%1 gid=%2 index-out=%3")
                        .arg(taskId)
                        .arg(content, QString(indexOut).replace(QLatin1Char('\n'), QLatin1Char(';'))));
        }
    }
    QStringList foundBefore;
    for (const auto &file : files) {
        if (QFileInfo::exists(file.path))
            foundBefore.append(file.path);
    }
    m_book.setFilesFoundBefore(taskId, foundBefore);
    (void)rpc.pause(content);
    logLine(
        QStringLiteral("[Aria2cRPC] magnet 已暂停 taskId=%1 gid=%2（原GID=%3）").arg(taskId).arg(content, *previous));
    auto answer = std::make_shared<FileSelectionAnswer>();
    Aria2cEvents::FileSelection completion = [answer, taskId, cancelOrder = std::weak_ptr(m_cancelOrder)](
                                                 std::optional<QList<int>> selection) {
        {
            std::lock_guard guard(answer->lock);
            if (answer->given)
                return;
            answer->given = true;
            answer->selection = selection;
            if (const auto order = cancelOrder.lock(); order && selection && selection->isEmpty())
                answer->cancelTicket = order->ask();
        }
        QString shown = QStringLiteral("nil");
        if (selection)
            shown = QLatin1Char('[') + indexRangesText(*selection) + QLatin1Char(']');
        logLine(QStringLiteral("[Aria2cRPC] 用户已选择文件 taskId=%1 indices=%2").arg(taskId).arg(shown));
        answer->answered.cancel();
    };
    if (m_aria2Events)
        m_aria2Events->magnetMetadataResolved(taskId, files, completion);
    else
        completion(std::nullopt); // nobody to ask: aria2's own selection stays
    m_table.spawn([this, taskId, content, answer] {
        if (!m_lifetime.isCancelled())
            awaitFileSelection(taskId, content, answer);
    });
}

void Aria2cRPCDownloader::awaitFileSelection(qint64 taskId, const QString &contentGid,
                                             const std::shared_ptr<FileSelectionAnswer> &answer) {
    const auto deadline = std::chrono::steady_clock::now() + m_limits.fileSelectionTimeout;
    while (!answer->answered.isCancelled() && !m_lifetime.isCancelled()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            break;
        answer->answered.sleepFor(std::min<std::chrono::milliseconds>(left, kAnswerWaitSlice));
    }
    if (m_lifetime.isCancelled())
        return;
    bool answered = true;
    std::optional<QList<int>> selection;
    Aria2cCancelOrder::Ticket cancelTicket = 0;
    {
        std::lock_guard guard(answer->lock);
        if (!answer->given) {
            answer->given = true;
            answered = false;
            answer->cancelTicket = m_cancelOrder->ask();
        }
        selection = answer->selection;
        cancelTicket = answer->cancelTicket;
    }
    logLine(QStringLiteral("[Aria2cRPC] 信号量返回 taskId=%1 result=%2").arg(taskId).arg(answered ? 1 : 0));

    Aria2cRPCClient &rpc = m_daemon.rpc();
    if (!answered || (selection && selection->isEmpty())) {
        // No answer in time, or the download was abandoned: it goes, and the task with it,
        // without a report, as a cancel does. A task the manager has cancelled itself is no
        // longer bound: its own cancel does all of it (and must find the download as it was).
        if (const auto owner = m_book.ownerOf(contentGid)) {
            releaseTask(*owner);
            cancelInAria2(*owner);
        }
        m_cancelOrder->carriedOut(cancelTicket);
        if (!answered)
            logLine(QStringLiteral("[Aria2cRPC] 文件选择超时，已取消 taskId=%1 gid=%2").arg(taskId).arg(contentGid));
        else
            logLine(QStringLiteral("[Aria2cRPC] 用户取消下载 taskId=%1 gid=%2").arg(taskId).arg(contentGid));
        return;
    }
    if (selection) {
        const QString selectFile = indexRangesText(*selection);
        (void)rpc.changeOption(contentGid, {{QStringLiteral("select-file"), selectFile}});
        logLine(QStringLiteral("[Aria2cRPC] select-file 已应用 taskId=%1 gid=%2 select=%3")
                    .arg(taskId)
                    .arg(contentGid, selectFile));
    }
    // The manager has moved the task to its stored id before it answered.
    const qint64 owner = m_book.ownerOf(contentGid).value_or(taskId);
    migrateToTorrentDownload(owner, contentGid, selection);
    logLine(QStringLiteral("[Aria2cRPC] magnet 已恢复下载 taskId=%1 gid=%2").arg(taskId).arg(contentGid));
}

void Aria2cRPCDownloader::migrateToTorrentDownload(qint64 taskId, const QString &contentGid,
                                                   const std::optional<QList<int>> &selection, bool waiting) {
    if (m_lifetime.isCancelled())
        return;
    QString fallbackFolder = userDownloadPath();
    if (fallbackFolder.isEmpty())
        fallbackFolder = stateDirectory();
    const auto result = m_torrentSwitch.switchToSavedTorrent(taskId, contentGid, selection, fallbackFolder, waiting);
    switch (result.kind) {
    case Aria2cTorrentSwitch::Result::Kind::awaitingTorrent:
        m_table.spawn([this, taskId, contentGid, selection] {
            if (m_lifetime.sleepFor(Aria2cTorrentSwitch::kRetryInterval))
                migrateToTorrentDownload(taskId, contentGid, selection, true);
        });
        return;
    case Aria2cTorrentSwitch::Result::Kind::failed:
        failTask(taskId, result.failure);
        return;
    case Aria2cTorrentSwitch::Result::Kind::switched:
        if (result.finished) {
            const QString path = completedFilePath(*result.finished);
            const QString digest = path.isEmpty() ? QString() : platform::sha256File(path).value_or(QString());
            tidyFinishedDownload(taskId, *result.finished);
            if (m_book.unbindIfBoundTo(taskId, result.gid)) {
                logLine(QStringLiteral("[Aria2cRPC] torrent 已秒完成 taskId=%1 newGID=%2").arg(taskId).arg(result.gid));
                completeTask(taskId, path, digest);
            }
        }
        return;
    case Aria2cTorrentSwitch::Result::Kind::notTheTasks:
    case Aria2cTorrentSwitch::Result::Kind::stopped:
        return;
    }
}

} // namespace tarvio
