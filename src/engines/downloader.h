#pragma once

#include "engines/download_task_progress.h"
#include "engines/fragment_plan.h"
#include "storage/download_request_profile.h"

#include <QList>
#include <QMap>
#include <QString>

#include <optional>
#include <variant>

namespace tarvio {

// One plain HTTP(S) resource. `totalSize` of 0 or less means unknown; `maxConnections` is what
// the user allows (the chunk strategy decides the count used); `existingProgress` is the stored
// progress record of an earlier run of the same task; `headers` are fallback request headers.
struct ProgressiveDownloadPlan {
    QString url;
    qint64 totalSize = 0;
    QString outputPath;
    int maxConnections = 1;
    std::optional<TaskProgress> existingProgress;
    QMap<QString, QString> headers;
    std::optional<DownloadRequestProfile> requestProfile;
    friend bool operator==(const ProgressiveDownloadPlan &, const ProgressiveDownloadPlan &) = default;
};

// A streaming-protocol URL recorded by ffmpeg.
struct ExternalDownloadPlan {
    enum class ExternalProtocol { rtmp, rtsp, mms, rtmpe };
    QString url;
    QString outputPath;
    std::optional<qint64> totalSize;
    ExternalProtocol protocol_ = ExternalProtocol::rtmp;
    QMap<QString, QString> headers;
    friend bool operator==(const ExternalDownloadPlan &, const ExternalDownloadPlan &) = default;
};

// "rtmp", "rtsp", "mms", "rtmpe".
QString rawValue(ExternalDownloadPlan::ExternalProtocol value);
// Exact, case-sensitive match of the four texts; nothing for any other text.
std::optional<ExternalDownloadPlan::ExternalProtocol> externalProtocolFromRaw(const QString &raw);

// A magnet link for aria2. An empty `outputPath` means aria2's state folder; absent
// `selectedFileIndices` (1-based) means no selection was made yet.
struct MagnetDownloadPlan {
    QString url;
    QString outputPath;
    std::optional<QList<int>> selectedFileIndices;
    friend bool operator==(const MagnetDownloadPlan &, const MagnetDownloadPlan &) = default;
};

// What kind of transfer a task needs; the engine that serves the kind takes it.
using DownloadExecutionPlan =
    std::variant<ProgressiveDownloadPlan, FragmentPlan, ExternalDownloadPlan, MagnetDownloadPlan>;

// The engine interface through which every download is started. Engines report through
// callbacks of their own (progress, completion with path and SHA-256, failure), called on their
// worker threads; a paused or cancelled task gets no callback. An engine that gets a plan it
// does not serve logs it and does nothing else.
class Downloader {
public:
    virtual ~Downloader() = default;

    // Returns at once; the outcome arrives through the callbacks. `speedLimit` is in bytes per
    // second, 0 or less for none.
    virtual void startDownload(qint64 taskId, const DownloadExecutionPlan &execution, qint64 speedLimit) = 0;
    // Both ignore ids the engine does not run and then return false. True when the task was
    // running and is now stopped without a callback.
    virtual bool pauseDownload(qint64 taskId) = 0;
    virtual bool cancelDownload(qint64 taskId) = 0;
};

namespace DownloaderSelector {

// True when the URL's scheme, in any letter case, is rtmp, rtmpe, rtsp or mms: the task is
// recorded by the ffmpeg engine. An absent URL or a text without a scheme gives false.
bool shouldUseExternalDownloader(const std::optional<QString> &mediaUrl);

} // namespace DownloaderSelector
} // namespace tarvio
