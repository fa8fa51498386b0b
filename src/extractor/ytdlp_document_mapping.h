#pragma once

#include "extractor/ytdlp_process_runner.h"
#include "sites/parsed_video_info.h"
#include "sites/subtitle_track.h"
#include "sites/video_stream_format.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

// The extractor's JSON document (the yt-dlp info-dictionary layout) mapped onto the media
// model. Every member is read with the value rules of extractor_value_rules.h: nothing here
// fails because a member is missing or has the wrong type; it takes its default instead.
namespace tarvio::YTDLPJSONBridge {

// The whole media item of a document. `pageUrl` is the fallback when the document has no
// "webpage_url"; a document without "id" gets a random upper-case UUID. Reports its steps to
// `progress` (may be empty). `metaJson` is the document as compact JSON with sorted keys.
ParsedVideoInfo buildParsedVideoInfo(const QString &siteName, const QString &pageUrl, const QJsonObject &info,
                                     const ProgressCallback &progress = {});

// Fills the quality lists (`qualities` without a container, `qualitiesByContainer`) and the
// audio-track list of a mapped item from its formats and duration, through DownloadPlanner.
void applyDownloadPlanner(ParsedVideoInfo &info);

// --- Formats ---

// The "formats" list of the root object, in order; entries without a URL, or whose "vcodec"
// and "acodec" are both exactly "none", are dropped. A missing or null codec member means the
// codec is unknown, and the stream counts as present. For "bilibili" every format carries the
// root's "bvid", "aid" and "cid" as runtime metadata.
QList<VideoStreamFormat> parseFormats(const QString &siteName, const QJsonObject &rootInfo);

// "tbr", else "abr", else "vbr" (kilobits per second) times 1000, truncated; 0 when none is
// present or the value does not fit.
int bitrateValue(const QJsonObject &format);

// The extension of the URL's last path segment, letter case kept; otherwise "m4a" for audio
// without video and "mp4" for everything else.
QString inferContainer(const QString &url, bool hasVideo, bool hasAudio);

// "video/<container>", "audio/<container>" or "application/octet-stream".
QString inferMimeType(const QString &container, bool hasVideo, bool hasAudio);

// --- Subtitles, chapters, thumbnails, heatmap ---

// One track per language key (keys in plain sorted order) with at least one usable file; a
// file is usable with a non-empty "url" or inline "data" (turned into a base64 data URL).
QList<SubtitleTrack> buildSubtitleTracks(const QJsonObject &raw, SubtitleCategory category);
// The file's URL, or a data URL of its inline text; nothing without either.
std::optional<QString> subtitleURL(const QJsonObject &file, const QString &fallbackExt);
// "txt" for a data URL; else the first "fmt" query value; else the path's extension; else "vtt".
QString subtitleExt(const QString &url);

// Chapters with a title and a start time, in document order; times in milliseconds. A time
// that does not fit in 64 bits as milliseconds drops the chapter.
QList<VideoChapter> buildChapters(const QList<QJsonObject> &chapters);
// Thumbnails with a non-empty "url", in document order; empty when `raw` is no list of objects.
QList<ThumbnailInfo> buildThumbnailInfos(const QJsonValue &raw);
// Points with "start_time", "end_time" and "value" all present.
QList<HeatmapPoint> buildHeatmap(const QList<QJsonObject> &points);

} // namespace tarvio::YTDLPJSONBridge
