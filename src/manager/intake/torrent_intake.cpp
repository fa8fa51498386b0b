// Magnets and torrents from the user's input to a stored task (see torrent_intake.h).
#include "manager/intake/torrent_intake.h"

#include "engines/downloader.h"
#include "manager/intake/task_creator.h"
#include "manager/run/task_runner.h"
#include "manager/state/download_manager_options.h"
#include "manager/planners/download_item_builder.h"
#include "manager/planners/task_failure_rules.h"
#include "manager/records/torrent_task.h"
#include "platform/dispatch.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "storage/database_manager.h"
#include "storage/localization.h"
#include "storage/proxy_config.h"
#include "storage/synchronous_data.h"
#include "torrent/aria2c_failure.h"
#include "torrent/aria2c_rpc_downloader.h"
#include "torrent/torrent_files.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>

namespace tarvio {
namespace {

using platform::logLine;

constexpr int kTorrentFetchTimeoutMs = 30'000;
// Far more than the metadata of any real torrent; an answer that grows past it is no torrent,
// and reading stops there.
constexpr qint64 kMaxTorrentFileBytes = qint64(32) << 20;

// The name of a magnet or torrent task: the first offered file's name, else "magnet_" and the
// URL's "xt=urn:" value (up to the next "&"), else "magnet_" and the URL's last 16 characters.
QString defaultMagnetName(const QString &url, const QList<Aria2cRPCClient::FileInfo> &files) {
    if (!files.isEmpty()) {
        const QString name = QFileInfo(files.first().path).fileName();
        if (!name.isEmpty())
            return name;
    }
    const qsizetype start = url.indexOf(QLatin1String("xt=urn:"), 0, Qt::CaseInsensitive);
    if (start < 0)
        return QStringLiteral("magnet_") + url.right(16);
    const qsizetype from = start + 7;
    const qsizetype end = url.indexOf(QLatin1Char('&'), from);
    return QStringLiteral("magnet_") + url.mid(from, end < 0 ? -1 : end - from);
}

// The chosen indexes as a set: a torrent may offer hundreds of thousands of files, and a choice
// may hold nearly as many.
QSet<int> chosenSet(const std::optional<QList<int>> &selection) {
    return selection ? QSet<int>(selection->cbegin(), selection->cend()) : QSet<int>();
}

qint64 totalLength(const QList<Aria2cRPCClient::FileInfo> &files, const std::optional<QList<int>> &selection) {
    const QSet<int> chosen = chosenSet(selection);
    qint64 total = 0;
    for (const auto &file : files) {
        if (!selection || chosen.contains(file.fileIndex()))
            total += file.fileLength();
    }
    return total;
}

// A prompt is often dropped from inside its own answer (a time-out, the sheet's button): it goes
// on a later turn of the event loop.
std::shared_ptr<PendingTorrentSelection> makeSelection(qint64 taskId, const QString &url,
                                                       QList<Aria2cRPCClient::FileInfo> files,
                                                       PendingTorrentSelection::Completion completion,
                                                       std::chrono::milliseconds timeout) {
    return std::shared_ptr<PendingTorrentSelection>(
        new PendingTorrentSelection(taskId, url, std::move(files), std::move(completion), timeout),
        [](PendingTorrentSelection *selection) { selection->deleteLater(); });
}

// The extra JSON of a new torrent task: the chosen files (when a choice was made) and the folder
// its files were added into.
QString torrentTaskExtraJson(const std::optional<QList<int>> &selection, const QString &folder) {
    QJsonObject object;
    if (selection)
        object = QJsonDocument::fromJson(torrentFileSelectionExtraJson(*selection).toUtf8()).object();
    object.insert(QLatin1String(kTorrentFolderKey), folder);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The path of every file of the torrent in aria2's index order (aria2 may write parts of a file
// it was not asked for, where a piece spans two files); a later add of the torrent writes each
// file to the same path.
QStringList torrentFilePaths(const QList<Aria2cRPCClient::FileInfo> &files) {
    QStringList paths;
    paths.reserve(files.size());
    for (const auto &file : files) {
        if (!file.path.isEmpty() && !file.path.startsWith(QLatin1String("[METADATA]")))
            paths.append(file.path);
    }
    return paths;
}

} // namespace

TorrentIntake::TorrentIntake(TaskRunContext &context, Aria2cRPCDownloader &aria2, TaskCreator &creator,
                             TaskRunner &runner, TorrentSelectionPrompt &prompt, QObject *parent)
    : QObject(parent), m_context(context), m_aria2cRPCDownloader(aria2), m_creator(creator), m_runner(runner),
      m_prompt(prompt) {}

TorrentIntake::~TorrentIntake() { m_alive.reset(); }

void TorrentIntake::setTorrentSelection(std::shared_ptr<PendingTorrentSelection> selection) {
    m_prompt.setSelection(std::move(selection));
    m_context.changed();
}

void TorrentIntake::closeTorrentSelectionOf(qint64 taskId) {
    if (m_prompt.selection() && m_prompt.selection()->taskId() == taskId)
        setTorrentSelection(nullptr);
}

void TorrentIntake::handleMagnetLink(const QString &url) {
    const qint64 tempId = --m_pendingMagnetTempIdCounter;
    m_pendingMagnetURLs.insert(tempId, url);
    logLine(QStringLiteral("[Tarvio] 磁力链接预解析 tempId=%1 url=%2 dir=%3")
                .arg(QString::number(tempId), url.left(48), m_context.settings.downloadPath));
    m_aria2cRPCDownloader.addMagnet(tempId, url, m_context.settings.downloadPath);
}

void TorrentIntake::handleTorrentURL(const QString &url) {
    const qint64 tempId = --m_pendingMagnetTempIdCounter;
    m_pendingMagnetURLs.insert(tempId, url);
    logLine(QStringLiteral("[Tarvio] 下载 .torrent 文件 tempId=%1 url=%2").arg(QString::number(tempId), url));
    platform::dispatchGlobal([alive = m_alive.weak(),
                              proxy = ProxyConfig(m_context.services.settings, m_context.services.secrets), tempId,
                              url] {
        platform::HttpRequest request;
        request.url = QUrl(url);
        request.connectTimeoutMs = kTorrentFetchTimeoutMs;
        request.totalTimeoutMs = kTorrentFetchTimeoutMs;
        proxy.apply(request);
        platform::HttpClient client;
        const SynchronousResult result = synchronousData(client, request, kMaxTorrentFileBytes);
        const std::optional<qint64> fileCount =
            result && result->status == 200 ? torrent_files::countTorrentFiles(result->body) : std::nullopt;
        platform::dispatchMain([alive, tempId, result, fileCount] {
            TorrentIntake *const intake = alive.get();
            if (!intake)
                return;
            TorrentIntake &self = *intake;
            if (result && result->status == 200 && fileCount > Aria2cRPCDownloader::kMaxTorrentFiles) {
                logLine(QStringLiteral("[Tarvio] .torrent 文件数超出 aria2c 能力 tempId=%1 files=%2 limit=%3")
                            .arg(QString::number(tempId), QString::number(*fileCount),
                                 QString::number(Aria2cRPCDownloader::kMaxTorrentFiles)));
                self.m_pendingMagnetURLs.remove(tempId);
                emit self.inputRefused(L(QStringLiteral("torrent.tooManyFiles"))
                                           .arg(*fileCount)
                                           .arg(Aria2cRPCDownloader::kMaxTorrentFiles));
                return;
            }
            if (result && result->status == 200) {
                logLine(QStringLiteral("[Tarvio] .torrent 下载成功 tempId=%1 size=%2")
                            .arg(QString::number(tempId), QString::number(result->body.size())));
                self.m_aria2cRPCDownloader.addTorrentFromData(tempId, result->body,
                                                              self.m_context.settings.downloadPath);
                return;
            }
            if (!result && result.error().exceededLimit()) {
                logLine(QStringLiteral("[Tarvio] .torrent 过大，已停止读取 tempId=%1 limit=%2")
                            .arg(QString::number(tempId), QString::number(kMaxTorrentFileBytes)));
                emit self.inputRefused(L(QStringLiteral("torrent.fileTooLarge")).arg(kMaxTorrentFileBytes >> 20));
                return;
            }
            const int status = result ? result->status : (result.error().status > 0 ? result.error().status : -1);
            logLine(QStringLiteral("[Tarvio] .torrent 下载失败 tempId=%1 status=%2 error=%3")
                        .arg(QString::number(tempId), QString::number(status),
                             result ? QStringLiteral("nil") : result.error().description()));
            emit self.inputRefused(L(QStringLiteral("torrent.fileFetchFailed")).arg(status));
        });
    });
}

void TorrentIntake::handleMagnetAdded(qint64 taskId) {
    const QString url = m_pendingMagnetURLs.value(taskId);
    if (m_pendingMagnetMetadataResult && m_pendingMagnetMetadataResult->tempId == taskId) {
        // The file list came first: the prompt opens with it and waits for nothing.
        auto parked = std::move(*m_pendingMagnetMetadataResult);
        m_pendingMagnetMetadataResult.reset();
        auto selection =
            makeSelection(taskId, url, parked.files, parked.completion, m_context.options.torrentSelectionTimeout);
        selection->setIsResolving(false);
        setTorrentSelection(std::move(selection));
        return;
    }
    // Until the file list comes only abandoning means anything.
    auto interim = [alive = m_alive.weak(), taskId](std::optional<QList<int>> answer) {
        TorrentIntake *const intake = alive.get();
        if (!intake || !answer || !answer->isEmpty())
            return;
        TorrentIntake &self = *intake;
        self.m_aria2cRPCDownloader.cancelDownload(taskId);
        self.m_pendingMagnetURLs.remove(taskId);
        self.closeTorrentSelectionOf(taskId);
    };
    setTorrentSelection(makeSelection(taskId, url, {}, std::move(interim), m_context.options.torrentSelectionTimeout));
}

void TorrentIntake::handleMagnetMetadataResolved(qint64 taskId, const QList<TorrentFileInfo> &files,
                                                 const PendingTorrentSelection::Completion &completion) {
    const auto url = m_pendingMagnetURLs.constFind(taskId);
    if (url == m_pendingMagnetURLs.cend()) {
        logLine(QStringLiteral("[Tarvio] onMagnetMetadataResolved: 找不到 tempId=%1").arg(taskId));
        if (completion)
            completion(std::nullopt);
        return;
    }
    const QString magnetUrl = *url;
    const QString fileName = defaultMagnetName(magnetUrl, files);
    PendingTorrentSelection::Completion answer = [alive = m_alive.weak(), taskId, magnetUrl, fileName, files,
                                                  completion](std::optional<QList<int>> selection) {
        TorrentIntake *const intake = alive.get();
        if (!intake) {
            if (completion)
                completion(selection);
            return;
        }
        TorrentIntake &self = *intake;
        if (selection && selection->isEmpty()) {
            self.m_aria2cRPCDownloader.cancelDownload(taskId);
            self.m_pendingMagnetURLs.remove(taskId);
            self.closeTorrentSelectionOf(taskId);
            if (completion)
                completion(selection);
            return;
        }
        self.createMagnetDownloadTask(taskId, magnetUrl, fileName, files, totalLength(files, selection), selection,
                                      completion);
    };

    if (PendingTorrentSelection *shown = m_prompt.selection(); shown && shown->taskId() == taskId) {
        shown->setFiles(files);
        shown->setIsResolving(false);
        shown->setCompletion(std::move(answer));
        m_prompt.selectionFilled();
        m_context.changed();
        return;
    }
    m_pendingMagnetMetadataResult = PendingMagnetMetadataResult{taskId, files, std::move(answer)};
}

void TorrentIntake::createMagnetDownloadTask(qint64 tempId, const QString &url, const QString &fileName,
                                             const QList<TorrentFileInfo> &files, qint64 totalSize,
                                             const std::optional<QList<int>> &selection,
                                             const PendingTorrentSelection::Completion &completion) {
    DownloadTaskRecord values;
    values.rawInput = url;
    values.url = url;
    values.siteName = QStringLiteral("magnet");
    values.title = fileName;
    values.fileName = fileName;
    values.author = QString();
    values.fileSize = totalSize;
    values.selectedFormat = QStringLiteral("torrent");
    values.selectedQuality = QStringLiteral("magnet");
    values.taskStage = rawValue(DownloadTaskStage::downloadingVideo);
    const qint64 taskId = m_creator.insertTaskOrReport(values);
    if (taskId <= 0) {
        // Nothing to download into: the magnet is abandoned (the creator has reported the
        // store's refusal).
        m_aria2cRPCDownloader.cancelDownload(tempId);
        m_pendingMagnetURLs.remove(tempId);
        closeTorrentSelectionOf(tempId);
        if (completion)
            completion(QList<int>{});
        return;
    }
    // The choice goes with the task: a later add of this magnet takes the same files.
    (void)m_context.services.taskStore->updateExtraJson(taskId,
                                                        torrentTaskExtraJson(selection, m_context.settings.downloadPath));

    const QUuid itemId = QUuid::createUuid();
    m_context.tasks.add(taskId, itemId);
    values.id = taskId;
    m_context.items.insertAtTop(DownloadItemBuilder::build(values, std::nullopt, std::nullopt, itemId,
                                                           m_context.services.now(), DownloadState::downloading, 0.0));

    // The task is named after its first chosen file. Its files stay where aria2 lays them out
    // (a multi-file torrent keeps its folder): no final path is recorded, so completion moves
    // nothing.
    const QSet<int> chosenIndexes = chosenSet(selection);
    const auto chosen = std::find_if(files.cbegin(), files.cend(), [&](const Aria2cRPCClient::FileInfo &file) {
        return !selection || chosenIndexes.contains(file.fileIndex());
    });
    if (chosen != files.cend()) {
        const QString firstName = QFileInfo(chosen->path).fileName();
        if (!firstName.isEmpty()) {
            (void)m_context.services.taskStore->updateFileName(taskId, firstName);
            m_context.items.update(itemId, [&](DownloadItem &shown) { shown.fileName = firstName; });
        }
    }

    m_aria2cRPCDownloader.remapTaskId(tempId, taskId);
    m_pendingMagnetURLs.remove(tempId);
    m_context.tasks.of(taskId).transition({.state = DownloadState::downloading, .stateToRow = false});
    // So do the files aria2 lays out for it, which a removal with files deletes: kept beside the
    // row, written on the store's own thread after the task's other writes (a long list takes
    // a while, and nothing here waits for it).
    m_context.services.taskStore->storeTorrentTaskFiles(taskId, torrentFilePaths(files));
    closeTorrentSelectionOf(tempId);
    m_context.changed();
    if (completion)
        completion(selection);
}

bool TorrentIntake::handleMagnetFailure(qint64 taskId, const EngineFailure &failure) {
    logLine(QStringLiteral("[Tarvio] onFailed taskId=%1 errorType=%2 errorDesc=%3")
                .arg(QString::number(taskId), QString::number(int(failure.code)), failure.message));
    if (failure.code == EngineFailure::Code::torrent && taskId > 0) {
        // A stored task whose start meets a duplicate info hash fails with that reason at once:
        // a retry would meet the same download.
        const auto itemId = m_context.tasks.itemIdOf(taskId);
        if (!itemId)
            return false;
        logLine(QStringLiteral("[Tarvio] 已保存的磁力任务与已有下载重复 taskId=%1").arg(taskId));
        m_runner.markItemFailed(taskId, TaskFailureReason{QStringLiteral("magnet.duplicate"), {}}, true);
        return true;
    }
    if (failure.code == EngineFailure::Code::torrent) {
        // A duplicate info hash of a new magnet: a notice, never the retry path.
        logLine(QStringLiteral("[Tarvio] 检测到重复磁力链接 taskId=%1").arg(taskId));
        m_pendingMagnetURLs.remove(taskId);
        closeTorrentSelectionOf(taskId);
        emit inputRefused(L(QStringLiteral("magnet.duplicate")));
        return true;
    }
    if (!m_pendingMagnetURLs.contains(taskId))
        return false;
    logLine(QStringLiteral("[Tarvio] magnet 预解析失败 taskId=%1").arg(taskId));
    m_pendingMagnetURLs.remove(taskId);
    closeTorrentSelectionOf(taskId);
    // A port that another program holds is said as such: the daemon's own words name only the
    // port.
    emit inputRefused(failure.code == EngineFailure::Code::daemonPortTaken
                               ? TaskFailureRules::decide(failure).reason.text()
                               : QStringLiteral("magnet: ") + failure.message);
    return true;
}

} // namespace tarvio
