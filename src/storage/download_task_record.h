#pragma once

#include "storage/download_item.h"
#include "storage/download_parse_policy.h"
#include "storage/download_resume_state.h"
#include "storage/download_selection.h"
#include "storage/task_failure_reason.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QTypeInfo>

#include <optional>

namespace tarvio {

// The member of a task's `extra_json` object that keeps its last failure reason.
inline constexpr char kFailureReasonExtraKey[] = "failureReason";
// The member of a task's `extra_json` object that keeps the download folder the task was made
// for: its working files and its finished file go there, whatever the folder setting says later.
inline constexpr char kDownloadFolderExtraKey[] = "downloadFolder";

// A file the user already had at the name a new task's file takes, as it was when the user
// agreed to have it replaced: the task replaces it only while it is still that file.
struct ReplacedFile {
    QString path;
    qint64 size = 0;
    // Its last modification, in milliseconds since 1970.
    qint64 modifiedMsecs = 0;
    friend bool operator==(const ReplacedFile &, const ReplacedFile &) = default;
};

// One row of the task table, as read. Fields follow the table's columns in order. A column that
// the table lacks (an older layout) reads as the empty text, 0, 0.0 or absent; NULL reads the
// same way. The JSON columns are kept as opaque text here; their typed readers live beside the
// records they decode.
struct DownloadTaskRecord {
    qint64 id = 0;
    QString rawInput;
    QString url;
    QString siteName;
    QString title;
    QString author;
    qint64 duration = 0;
    std::optional<QString> thumbnailUrl;
    std::optional<QString> metaJson;
    std::optional<QString> extraJson;
    QString fileName;
    std::optional<QString> filePath;
    qint64 fileSize = 0;
    qint64 downloadedSize = 0;
    QString status;
    std::optional<QString> progressJson;
    std::optional<QString> mergeInfoJson;
    std::optional<QString> selectedFormat;
    std::optional<QString> selectedQuality;
    std::optional<QString> selectedSubtitle;
    std::optional<QString> selectedAudioTrack;
    std::optional<QString> selectedAudioCodec;
    std::optional<QString> selectedVideoCodec;
    std::optional<QString> videoClientId;
    std::optional<QString> audioClientId;
    std::optional<QString> subtitleJson;
    std::optional<QString> fragmentJson;
    std::optional<QString> thumbnailPath;
    std::optional<QString> parsedInfoJson;
    std::optional<QString> taskStage;
    std::optional<QString> selectionRequestJson;
    std::optional<QString> selectionResolvedJson;
    std::optional<QString> parsePolicyJson;
    std::optional<QString> resumeStateJson;
    std::optional<QString> postprocessStateJson;
    // The lowercase hexadecimal SHA-256 of the finished file (the column keeps its old name).
    std::optional<QString> md5;
    qint64 retryCount = 0;
    double createdAt = 0.0;  // seconds since 1970
    double updatedAt = 0.0;

    // The stored status as a state: unknown, empty and differently cased texts give waiting.
    [[nodiscard]] DownloadState downloadState() const;

    // The JSON columns decoded; each is absent when its text is absent or does not decode
    // (also through an older layout), without affecting the others.
    [[nodiscard]] std::optional<DownloadParsePolicy> parsePolicy() const { return parsePolicyFromColumn(parsePolicyJson); }
    [[nodiscard]] std::optional<DownloadSelectionRequest> selectionRequest() const {
        return selectionRequestFromColumn(selectionRequestJson);
    }
    [[nodiscard]] std::optional<DownloadResolvedSelection> selectionResolved() const {
        return selectionResolvedFromColumn(selectionResolvedJson);
    }
    [[nodiscard]] std::optional<DownloadResumeState> resumeState() const { return resumeStateFromColumn(resumeStateJson); }
    [[nodiscard]] std::optional<DownloadPostprocessState> postprocessState() const {
        return postprocessStateFromColumn(postprocessStateJson);
    }

    // The files of a magnet or torrent task the user chose (aria2's 1-based indices, in the order
    // kept), kept in `extraJson` as {"torrentFileIndices": "1-3,7"} (runs as ranges; rows written
    // by earlier releases keep a list of numbers, [1, 2, 3, 7], which reads the same); absent when
    // the column holds none (every file is wanted) or does not decode.
    [[nodiscard]] std::optional<QList<int>> torrentFileSelection() const;
    // Where each file of a magnet or torrent task is written (aria2's 1-based index to an
    // absolute path), fixed when the task was stored, kept in `extraJson` as
    // {"torrentFileTargets": {"1": path, ...}}; empty when the column holds none. Entries whose
    // index or path is not one aria2 could take are left out.
    [[nodiscard]] QMap<int, QString> torrentFileTargets() const;
    // Why the task last failed, kept in `extraJson` as {"failureReason": {...}}; absent when the
    // column holds none or it does not decode.
    [[nodiscard]] std::optional<TaskFailureReason> failureReason() const;
    // The file the user agreed the task's finished file replaces, kept in `extraJson` as
    // {"replaces": {"path": ..., "size": ..., "modified": ...}}; absent when the user did not (a
    // taken name then gives the new file a free one) or it does not decode.
    [[nodiscard]] std::optional<ReplacedFile> replacedFile() const;
    // The download folder the task was made for, kept in `extraJson` as {"downloadFolder": path};
    // absent for a row stored without one (rows of earlier releases) and for a path that is not
    // absolute.
    [[nodiscard]] std::optional<QString> downloadFolder() const;

    friend bool operator==(const DownloadTaskRecord &, const DownloadTaskRecord &) = default;
};

// The `extra_json` text that keeps a torrent task's chosen file indices (see
// DownloadTaskRecord::torrentFileSelection()).
[[nodiscard]] QString torrentFileSelectionExtraJson(const QList<int> &indices);
// The key and value of a torrent task's file targets in `extra_json` (see
// DownloadTaskRecord::torrentFileTargets()).
inline constexpr char kTorrentFileTargetsKey[] = "torrentFileTargets";
[[nodiscard]] QJsonObject torrentFileTargetsJson(const QMap<int, QString> &targets);
// The `extra_json` text a new task is stored with: its download folder (see
// DownloadTaskRecord::downloadFolder()) and, when the user agreed to it, the file its file
// replaces (see DownloadTaskRecord::replacedFile()).
[[nodiscard]] QString newTaskExtraJson(const QString &downloadFolder, const std::optional<ReplacedFile> &replaced);

// 1-based indexes as text: runs of consecutive indexes as ranges, in the order given
// ("1-3,7,9-10" for 1, 2, 3, 7, 9, 10), so that a choice of most of a large torrent stays a
// short text. Empty for no indexes.
[[nodiscard]] QString indexRangesText(const QList<int> &indexes);
// The indexes of such a text, in its order; nothing for an empty text, an index below 1, a
// range that runs backwards, anything else that is not such a text, or one of more than
// kMaxRangeIndexes indexes.
inline constexpr qsizetype kMaxRangeIndexes = 16'000'000;
[[nodiscard]] std::optional<QList<int>> indexesFromRangesText(const QString &text);

} // namespace tarvio

// Only Qt values, optionals of them and plain numbers: a list of many records grows by moving
// memory instead of moving each member.
Q_DECLARE_TYPEINFO(tarvio::DownloadTaskRecord, Q_RELOCATABLE_TYPE);
