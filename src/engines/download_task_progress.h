#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace tarvio {

// A contiguous byte range of one download; `rangeEnd` is inclusive and -1 while the size is
// unknown. The bytes [rangeStart, rangeStart + downloaded) of the range are on disk.
struct ChunkProgress {
    int index = 0;
    qint64 rangeStart = 0;
    qint64 rangeEnd = -1;
    qint64 downloaded = 0;
    bool completed = false;

    // rangeEnd - rangeStart + 1 (0 or less for an open range).
    [[nodiscard]] qint64 length() const { return rangeEnd - rangeStart + 1; }
    friend bool operator==(const ChunkProgress &, const ChunkProgress &) = default;
};

// How far the ranged HTTP engine has come with one task: one chunk for a sequential stream, one
// per range (after an optional completed prefix chunk) for parallel ranges. `totalSize` is the
// size the record was made for, 0 when unknown. Stored as the task's `progress_json` text.
struct TaskProgress {
    QList<ChunkProgress> chunks;
    qint64 totalSize = 0;

    // The sum of the downloaded counts (the task's downloaded size).
    [[nodiscard]] qint64 downloadedBytes() const;
    friend bool operator==(const TaskProgress &, const TaskProgress &) = default;
};

// {"index","rangeStart","rangeEnd","downloaded","completed"}
QJsonObject toJson(const ChunkProgress &chunk);
// {"chunks":[...],"totalSize":n}
QJsonObject toJson(const TaskProgress &progress);
// Every member is required and must have its JSON type (integers as whole numbers, "completed"
// as true or false); unknown members are ignored. Anything else gives nothing.
std::optional<ChunkProgress> chunkProgressFromJson(const QJsonObject &json);
std::optional<TaskProgress> taskProgressFromJson(const QJsonObject &json);

// The compact JSON text of the record, as stored in `progress_json`.
QString encodeTaskProgress(const TaskProgress &progress);
// Nothing for empty text, text that is not a JSON object, or an object that does not decode.
std::optional<TaskProgress> decodeTaskProgress(const QString &text);

} // namespace tarvio
