#pragma once

#include "sites/parsed_video_info.h"
#include "sites/subtitle_track.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace tarvio {

// What post-processing needs of the parse result stored with a task (column
// `parsed_info_json`): the page's identity, its subtitles and captions, and its chapters.
// Read-only; the column's other members are ignored.
struct PersistedParsedInfoSnapshot {
    QString videoId;
    QString title;
    QString author;
    // Seconds.
    qint64 duration = 0;
    std::optional<QString> thumbnailUrl;
    QList<SubtitleTrack> subtitles;
    QList<SubtitleTrack> automaticCaptions;
    QList<VideoChapter> chapters;
    friend bool operator==(const PersistedParsedInfoSnapshot &, const PersistedParsedInfoSnapshot &) = default;
};

// A missing or null member takes its empty value (0 for the duration); a member of the wrong
// type (a fractional or text duration, a track or chapter that does not decode, a chapter
// without "title" or "startTimeMs") makes the whole snapshot unreadable.
std::optional<PersistedParsedInfoSnapshot> persistedParsedInfoSnapshotFromJson(const QJsonObject &json);

// The column text as a snapshot; nothing, silently, for NULL, text that is not a JSON object or
// an unreadable snapshot.
std::optional<PersistedParsedInfoSnapshot> decodePersistedParsedInfo(const std::optional<QString> &text);

} // namespace tarvio
