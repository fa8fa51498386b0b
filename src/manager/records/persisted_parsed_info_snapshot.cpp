/*
 * Turns the stored parse-result text into a snapshot, lenient about what is absent and strict
 * about what is mistyped. The text goes through decodeJsonText to the object decoder, which pulls
 * the members through one JsonObjectReader; the lists are decoded by recordListFromJson with the
 * decoder of their element type. The reader carries the outcome of the reads, so it is asked once,
 * at the end.
 */
#include "manager/records/persisted_parsed_info_snapshot.h"

#include "storage/json_object_reader.h"

#include <QJsonArray>

namespace tarvio {
namespace {

// All or nothing: an element that is not an object, or that `decode` refuses, discards the whole
// list. Three tracks with a bad second one give nullopt, not two tracks; an empty array gives an
// empty list.
template <typename T>
std::optional<QList<T>> recordListFromJson(const QJsonValue &value, std::optional<T> (*decode)(const QJsonObject &)) {
    if (!value.isArray())
        return std::nullopt;
    QList<T> records;
    for (const QJsonValue &element : value.toArray()) {
        if (!element.isObject())
            return std::nullopt;
        auto record = decode(element.toObject());
        if (!record)
            return std::nullopt;
        records.append(*std::move(record));
    }
    return records;
}

std::optional<QList<SubtitleTrack>> subtitleTracksFromJson(const QJsonValue &value) {
    return recordListFromJson(value, &subtitleTrackFromJson);
}

std::optional<QList<VideoChapter>> chaptersFromJson(const QJsonValue &value) {
    return recordListFromJson(value, &videoChapterFromJson);
}

} // namespace

std::optional<PersistedParsedInfoSnapshot> persistedParsedInfoSnapshotFromJson(const QJsonObject &json) {
    JsonObjectReader r(json);
    PersistedParsedInfoSnapshot snapshot;
    // The fallback alone does not tell a missing member from a mistyped one; r.ok() below does.
    snapshot.videoId = r.optionalString(QStringLiteral("videoId")).value_or(QString());
    snapshot.title = r.optionalString(QStringLiteral("title")).value_or(QString());
    snapshot.author = r.optionalString(QStringLiteral("author")).value_or(QString());
    snapshot.duration = r.optionalInt64(QStringLiteral("duration")).value_or(0);
    // Stays optional, so that no thumbnail remains distinct from an empty address.
    snapshot.thumbnailUrl = r.optionalString(QStringLiteral("thumbnailUrl"));
    snapshot.subtitles =
        r.optionalValue(QStringLiteral("subtitles"), &subtitleTracksFromJson).value_or(QList<SubtitleTrack>{});
    snapshot.automaticCaptions =
        r.optionalValue(QStringLiteral("automaticCaptions"), &subtitleTracksFromJson).value_or(QList<SubtitleTrack>{});
    snapshot.chapters = r.optionalValue(QStringLiteral("chapters"), &chaptersFromJson).value_or(QList<VideoChapter>{});
    // Has to follow the last read: the failure of a member read after it would go unnoticed.
    if (!r.ok())
        return std::nullopt;
    return snapshot;
}

std::optional<PersistedParsedInfoSnapshot> decodePersistedParsedInfo(const std::optional<QString> &text) {
    return decodeJsonText(text, &persistedParsedInfoSnapshotFromJson);
}

} // namespace tarvio
