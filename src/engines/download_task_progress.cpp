/*
 * Converts progress records to JSON text and back, so that a later run can resume from them.
 * Writing nests chunk objects inside the task object; reading goes the same way down and is all or
 * nothing, with a failure at any level making the whole decode return nothing. The two directions
 * share their key names only by spelling, so a renamed key has to change in both.
 */
#include "engines/download_task_progress.h"

#include "storage/json_object_reader.h"

#include <QJsonArray>

namespace tarvio {

qint64 TaskProgress::downloadedBytes() const {
    // Completed and partial chunks count alike: 100 bytes of a finished chunk and 40 of a running
    // one give 140. No chunks give 0.
    qint64 sum = 0;
    for (const ChunkProgress &chunk : chunks)
        sum += chunk.downloaded;
    return sum;
}

QJsonObject toJson(const ChunkProgress &chunk) {
    return QJsonObject{
        {QStringLiteral("index"), chunk.index},
        {QStringLiteral("rangeStart"), chunk.rangeStart},
        {QStringLiteral("rangeEnd"), chunk.rangeEnd},
        {QStringLiteral("downloaded"), chunk.downloaded},
        {QStringLiteral("completed"), chunk.completed},
    };
}

QJsonObject toJson(const TaskProgress &progress) {
    QJsonArray chunks;
    for (const ChunkProgress &chunk : progress.chunks)
        chunks.append(toJson(chunk));
    return QJsonObject{
        {QStringLiteral("chunks"), chunks},
        {QStringLiteral("totalSize"), progress.totalSize},
    };
}

std::optional<ChunkProgress> chunkProgressFromJson(const QJsonObject &json) {
    JsonObjectReader reader(json);
    ChunkProgress chunk;
    // The reads are not checked one by one; the reader is asked once at the end, and the
    // half-filled chunk is dropped if any of them failed. Only presence and type are tested, so a
    // rangeEnd of -1 passes.
    chunk.index = reader.requiredInt(QStringLiteral("index"));
    chunk.rangeStart = reader.requiredInt64(QStringLiteral("rangeStart"));
    chunk.rangeEnd = reader.requiredInt64(QStringLiteral("rangeEnd"));
    chunk.downloaded = reader.requiredInt64(QStringLiteral("downloaded"));
    chunk.completed = reader.requiredBool(QStringLiteral("completed"));
    if (!reader.ok())
        return std::nullopt;
    return chunk;
}

std::optional<TaskProgress> taskProgressFromJson(const QJsonObject &json) {
    // A missing key yields an undefined value, which is no array either, so one test covers both
    // cases. An empty array is accepted and gives a record without chunks.
    const QJsonValue chunks = json.value(QStringLiteral("chunks"));
    if (!chunks.isArray())
        return std::nullopt;
    JsonObjectReader reader(json);
    TaskProgress progress;
    progress.totalSize = reader.requiredInt64(QStringLiteral("totalSize"));
    if (!reader.ok())
        return std::nullopt;
    for (const QJsonValue &element : chunks.toArray()) {
        if (!element.isObject())
            return std::nullopt;
        // One bad chunk rejects the record, since skipping it would leave a range unaccounted for
        // and make downloadedBytes() too small.
        auto chunk = chunkProgressFromJson(element.toObject());
        if (!chunk)
            return std::nullopt;
        progress.chunks.append(*chunk);
    }
    return progress;
}

QString encodeTaskProgress(const TaskProgress &progress) {
    return compactJsonText(toJson(progress));
}

std::optional<TaskProgress> decodeTaskProgress(const QString &text) {
    const auto object = jsonObjectFromText(text);
    if (!object)
        return std::nullopt;
    return taskProgressFromJson(*object);
}

} // namespace tarvio
