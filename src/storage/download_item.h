#pragma once

#include "storage/task_failure_reason.h"

#include <QDateTime>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QTypeInfo>
#include <QUuid>

#include <optional>

namespace tarvio {

// The user-visible state of a task; also the text kept in the task row's `status` column.
enum class DownloadState { downloading, paused, completed, waiting, failed };

// The stored pipeline stage of a task (`task_stage` column).
enum class DownloadTaskStage {
    waiting,
    downloadingVideo,
    downloadingAudio,
    merging,
    subtitleDownloading,
    subtitleEmbedding,
    postProcessing,
    completed,
    failed,
};

// How far subtitle post-processing got.
enum class DownloadPostprocessStage {
    none,
    pending,
    downloadingSubtitle,
    embeddingSubtitle,
    completed,
    failed,
};

enum class DownloadParseMode { standard };

// Whether stored site cookies go with a media request.
enum class DownloadCookiePolicy { none, siteScoped };

// Raw texts, as stored. `...FromRaw` compares exactly (case-sensitive) and gives nothing for
// any other text; `...FromJson` accepts only a JSON string holding a raw value.
QString rawValue(DownloadState value);
QString rawValue(DownloadTaskStage value);
QString rawValue(DownloadPostprocessStage value);
QString rawValue(DownloadParseMode value);
QString rawValue(DownloadCookiePolicy value);

std::optional<DownloadState> downloadStateFromRaw(const QString &raw);
std::optional<DownloadTaskStage> downloadTaskStageFromRaw(const QString &raw);
std::optional<DownloadPostprocessStage> downloadPostprocessStageFromRaw(const QString &raw);
std::optional<DownloadParseMode> downloadParseModeFromRaw(const QString &raw);
std::optional<DownloadCookiePolicy> downloadCookiePolicyFromRaw(const QString &raw);

std::optional<DownloadState> downloadStateFromJson(const QJsonValue &json);
std::optional<DownloadTaskStage> downloadTaskStageFromJson(const QJsonValue &json);
std::optional<DownloadPostprocessStage> downloadPostprocessStageFromJson(const QJsonValue &json);
std::optional<DownloadParseMode> downloadParseModeFromJson(const QJsonValue &json);
std::optional<DownloadCookiePolicy> downloadCookiePolicyFromJson(const QJsonValue &json);

inline QJsonValue toJson(DownloadState v) { return rawValue(v); }
inline QJsonValue toJson(DownloadTaskStage v) { return rawValue(v); }
inline QJsonValue toJson(DownloadPostprocessStage v) { return rawValue(v); }
inline QJsonValue toJson(DownloadParseMode v) { return rawValue(v); }
inline QJsonValue toJson(DownloadCookiePolicy v) { return rawValue(v); }

// A stored status text as a state: "downloading", "paused", "completed" and "failed" give their
// cases; anything else (also "waiting", empty and unknown texts) gives waiting.
DownloadState downloadStateFromStatus(const QString &status);

// True for subtitleDownloading and subtitleEmbedding only.
bool isSubtitleStage(DownloadTaskStage stage);

// The stage a reader assumes when none (or no known one) is stored: from the status.
DownloadTaskStage taskStageFromStatusFallback(const QString &status);

// A task whose transfer failed and that waits to try again: the retry about to be made (from 1)
// of the retries allowed, and why the attempt failed, told short ("HTTP 404") as a string-table
// key with its values, so that it reads in the interface language of the moment. `fromBytes` is
// the engine's count of the task's bytes at the failure: a report of more ends the wait.
struct TaskRetry {
    int attempt = 0;
    int attempts = 0;
    TaskFailureReason reason;
    qint64 fromBytes = 0;
    friend bool operator==(const TaskRetry &, const TaskRetry &) = default;
};

// What a row's status line tells beside the state while the task works: the transfer's rate,
// or the step under way. A code: the window picks the text in the interface language.
enum class RowActivity : quint8 {
    none,
    transfer,
    refreshingLink,
    merging,
    postProcessing,
    subtitleProcessing,
};

// The in-memory row of the task list. `id` identifies the row (not the database id).
struct DownloadItem {
    DownloadItem() = default;
    // A row given its identity and creation time (a stored task's): it takes neither a new
    // identity nor the clock.
    DownloadItem(const QUuid &rowId, const QDateTime &created) : id(rowId), createdAt(created) {}

    QUuid id = QUuid::createUuid();
    QString fileName;
    QString url;
    double progress = 0.0;
    DownloadState state = DownloadState::waiting;
    RowActivity activity = RowActivity::none;
    // The transfer's rate, read while the activity is `transfer`.
    qint64 bytesPerSecond = 0;
    // What the transfer still needs at its rate; absent while unknown or nothing moves.
    std::optional<qint64> secondsLeft;
    std::optional<qint64> dbId;
    std::optional<QString> videoFormat;
    std::optional<QString> qualityLabel;
    // The string-table key of `qualityLabel` when the label is one of the system's own texts
    // (a direct file's, a page's stream of unknown height with a picture): the row shows the
    // key's text in the interface language of the moment instead of the stored label.
    std::optional<QString> qualityLabelKey;
    std::optional<int> durationSeconds;
    std::optional<QString> siteName;
    std::optional<QString> videoCodec;
    std::optional<QString> audioCodec;
    std::optional<QString> thumbnailUrl;
    std::optional<QString> thumbnailPath;
    qint64 downloadedBytes = 0;
    // The task's size as far as it is known (0: not known); the row shows it.
    qint64 totalBytes = 0;
    std::optional<QString> videoClientId;
    std::optional<QString> audioClientId;
    QDateTime createdAt = QDateTime::currentDateTimeUtc();
    std::optional<QString> title;
    std::optional<QString> author;
    // Why the task failed the last time it ran; absent while it has not failed since its last
    // start.
    std::optional<TaskFailureReason> failureReason;
    // While the downloading task waits to try its transfer again; gone once bytes arrive again,
    // the transfer finishes or the state changes. Never stored.
    std::optional<TaskRetry> retry;

    // "m:ss" below an hour, "h:mm:ss" from an hour on; nothing for an absent or non-positive
    // duration.
    [[nodiscard]] std::optional<QString> durationText() const;
    // `count` new row identities, random (version 4) as QUuid::createUuid() makes them, from one
    // read of the system's random source instead of one each.
    static QList<QUuid> newIds(qsizetype count);

    friend bool operator==(const DownloadItem &, const DownloadItem &) = default;
};

} // namespace tarvio

// Only Qt values, optionals of them and plain numbers: a list of many items grows by moving
// memory instead of moving each member.
Q_DECLARE_TYPEINFO(tarvio::DownloadItem, Q_RELOCATABLE_TYPE);
