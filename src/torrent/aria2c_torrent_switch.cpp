#include "torrent/aria2c_torrent_switch.h"

#include "engines/engine_task_table.h"
#include "platform/cancellation_token.h"
#include "platform/log.h"
#include "storage/download_task_record.h"
#include "torrent/aria2c_daemon.h"
#include "torrent/aria2c_failure.h"
#include "torrent/aria2c_task_book.h"
#include "torrent/torrent_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>

namespace tarvio {

using namespace std::chrono_literals;
using platform::logLine;
using FileList = QList<Aria2cRPCClient::FileInfo>;
using Kind = Aria2cTorrentSwitch::Result::Kind;

namespace {

constexpr auto kAfterRemovePause = 500ms;
constexpr auto kAfterAddPause = 300ms;
constexpr int kTorrentAddAttempts = 5;
constexpr auto kTorrentAddPause = 1s;

Aria2cTorrentSwitch::Result resultOf(Kind kind) {
    Aria2cTorrentSwitch::Result result;
    result.kind = kind;
    return result;
}

} // namespace

Aria2cTorrentSwitch::Aria2cTorrentSwitch(Aria2cDaemon &daemon, Aria2cTaskBook &book, const EngineTaskTable &runs,
                                         const platform::CancellationToken &lifetime)
    : m_daemon(daemon), m_book(book), m_runs(runs), m_lifetime(lifetime) {}

Aria2cTorrentSwitch::Result Aria2cTorrentSwitch::switchToSavedTorrent(qint64 taskId, const QString &contentGid,
                                                                      const std::optional<QList<int>> &selection,
                                                                      const QString &fallbackFolder, bool quiet) {
    if (m_lifetime.isCancelled())
        return resultOf(Kind::stopped);
    Aria2cRPCClient &rpc = m_daemon.rpc();
    // Asked again every 2 s while there is no saved ".torrent": the file list only once there is.
    const auto status = rpc.tellStatus(contentGid, Aria2cRPCClient::statusKeys());
    // Gone from aria2, no torrent, or no longer the task's download (finished, cancelled).
    if (!status || !status->infoHash || status->infoHash->isEmpty() || m_book.gidOf(taskId) != contentGid)
        return resultOf(Kind::notTheTasks);

    const QString folder = status->dir.value_or(fallbackFolder);
    const QString torrentPath = folder + QLatin1Char('/') + status->infoHash->toLower() + QStringLiteral(".torrent");
    if (!QFileInfo::exists(torrentPath)) {
        // Said once: the wait goes on quietly for as long as the download runs.
        if (!quiet)
            logLine(QStringLiteral("[Aria2cRPC] .torrent 文件尚不存在，下载在原处继续，每 %1 秒再查 taskId=%2 path=%3")
                        .arg(kRetryInterval.count())
                        .arg(taskId)
                        .arg(torrentPath));
        // Meanwhile the content download runs where it is (a torrent handed over as data has no
        // saved file and always does).
        if ((taskId < 1 || m_runs.contains(taskId)) && status->is(Aria2cRPCClient::State::paused))
            (void)rpc.unpause(contentGid);
        return resultOf(Kind::awaitingTorrent);
    }

    Aria2cRPCClient::Options options{
        {QStringLiteral("dir"), folder},
        // Held until it is bound to the task, and then only run when the task runs here.
        {QStringLiteral("pause"), QStringLiteral("true")},
        {QStringLiteral("bt-hash-check-seed"), QStringLiteral("true")},
        {QStringLiteral("bt-save-metadata"), QStringLiteral("true")},
        // Over nothing but its own files, which it finds with their control file.
        {QStringLiteral("allow-overwrite"), QStringLiteral("false")},
        {QStringLiteral("continue"), QStringLiteral("true")},
        {QStringLiteral("check-integrity"), QStringLiteral("true")},
    };
    const auto listed = rpc.tellStatus(contentGid, Aria2cRPCClient::statusKeysWithFiles());
    const FileList files = listed ? listed->files.value_or(FileList()) : FileList();
    QList<int> indexes = selection.value_or(QList<int>());
    if (!selection) {
        for (const auto &file : files) {
            if (file.selected == QStringLiteral("true"))
                indexes.append(file.fileIndex());
        }
        if (indexes.size() == files.size())
            indexes.clear();
    }
    if (!indexes.isEmpty())
        options.insert(QStringLiteral("select-file"), indexRangesText(indexes));
    // The files stay where the content download put them (a free name where the torrent's own
    // was taken).
    {
        QMap<int, QString> targets;
        for (const auto &file : files)
            targets.insert(file.fileIndex(), file.path);
        if (const QString indexOut = torrent_files::indexOutOption(targets, folder); !indexOut.isEmpty())
            options.insert(QStringLiteral("index-out"), indexOut);
    }

    QString controlFile;
    if (!files.isEmpty()) {
        const QString firstPath = files.first().path;
        if (QFileInfo::exists(firstPath + QStringLiteral(".aria2"))) {
            QFile::remove(firstPath + QStringLiteral(".aria2.bak"));
            if (QFile::copy(firstPath + QStringLiteral(".aria2"), firstPath + QStringLiteral(".aria2.bak"))) {
                controlFile = firstPath + QStringLiteral(".aria2");
                logLine(QStringLiteral("[Aria2cRPC] 备份 .aria2 文件 taskId=%1 path=%2").arg(taskId).arg(firstPath));
            }
        }
    }

    // The poll must not take the removal for one made behind the engine's back: the task leaves
    // the content download before it goes.
    m_book.unbind(taskId, contentGid);
    (void)rpc.forceRemove(contentGid);
    m_lifetime.sleepFor(kAfterRemovePause);
    if (!controlFile.isEmpty() && QFileInfo::exists(controlFile + QStringLiteral(".bak"))) {
        QFile::remove(controlFile);
        QFile::rename(controlFile + QStringLiteral(".bak"), controlFile);
        logLine(QStringLiteral("[Aria2cRPC] 恢复 .aria2 文件 taskId=%1 path=%2")
                    .arg(taskId)
                    .arg(controlFile.left(controlFile.size() - 6)));
    }

    // The session keeps the added torrent only when aria2 could store it in the folder.
    QDir().mkpath(folder);
    std::optional<QString> added;
    QByteArray addedData;
    Aria2cFailure lastError =
        Aria2cRPCClient::RPCError::rpcError(-1, QStringLiteral("torrent file unreadable: ") + torrentPath);
    for (int attempt = 1; attempt <= kTorrentAddAttempts && !m_lifetime.isCancelled(); ++attempt) {
        QFile torrent(torrentPath);
        if (torrent.open(QIODevice::ReadOnly)) {
            const QByteArray data = torrent.readAll();
            if (auto gid = rpc.addTorrent(data, options)) {
                added = *gid;
                addedData = data;
                break;
            } else {
                lastError = toAria2cFailure(gid.error());
            }
        }
        if (attempt == kTorrentAddAttempts) {
            logLine(QStringLiteral("[Aria2cRPC] 添加 .torrent 下载失败（已重试 %1 次）taskId=%2")
                        .arg(kTorrentAddAttempts)
                        .arg(taskId));
            break;
        }
        logLine(QStringLiteral("[Aria2cRPC] 添加 .torrent 下载失败，即将重试（第 %1 次）taskId=%2")
                    .arg(attempt)
                    .arg(taskId));
        m_lifetime.sleepFor(kTorrentAddPause);
    }
    if (!added) {
        // The content download is gone and nothing replaced it: the task cannot go on.
        if (m_lifetime.isCancelled())
            return resultOf(Kind::stopped);
        Result result = resultOf(Kind::failed);
        result.failure = toEngineFailure(lastError, QStringLiteral("aria2.addTorrent %1").arg(torrentPath));
        return result;
    }

    // The torrent aria2 saved for the magnet, and the copy it keeps of the one just handed to it,
    // go to our own folder: the download folder holds only the download's files.
    const QString keptFolder = torrent_files::keptTorrentsFolder(m_daemon.stateDirectory());
    (void)torrent_files::keepAside(torrentPath, keptFolder);
    (void)torrent_files::keepAside(folder + QLatin1Char('/') + torrent_files::uploadedTorrentName(addedData), keptFolder);

    m_lifetime.sleepFor(kAfterAddPause);
    const bool running = taskId < 1 || m_runs.contains(taskId);
    if (const auto fresh = rpc.tellStatus(*added, Aria2cRPCClient::statusKeys()); running && fresh && fresh->isHeld())
        (void)rpc.unpause(*added);
    m_book.bind(taskId, *added);

    Result result = resultOf(Kind::switched);
    result.gid = *added;
    if (const auto fresh = rpc.tellStatus(*added, Aria2cRPCClient::statusKeys());
        fresh && fresh->is(Aria2cRPCClient::State::complete))
        result.finished = rpc.tellStatus(*added, Aria2cRPCClient::statusKeysWithFiles()).value_or(*fresh);
    (void)rpc.saveSession();
    logLine(QStringLiteral("[Aria2cRPC] magnet → torrent 切换完成 taskId=%1 newGID=%2 torrent=%3")
                .arg(taskId)
                .arg(*added, torrentPath));
    return result;
}

} // namespace tarvio
