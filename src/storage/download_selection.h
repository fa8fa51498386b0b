#pragma once

#include "storage/download_request_profile.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace tarvio {

// The chosen subtitle track, inside a selection request, a resolved selection or a
// post-process state. JSON keys equal the member names except `extractorSourceId`, which is
// stored under "sourceClientId".
struct DownloadSubtitleSelectionSnapshot {
    QString id;
    // "subtitles" or "automatic_captions".
    std::optional<QString> categoryRaw;
    QString languageKey;
    QString languageCode;
    // File extension of the track's preferred variant.
    std::optional<QString> preferredExt;
    // The extractor source (client) that listed the track.
    std::optional<QString> extractorSourceId;
    friend bool operator==(const DownloadSubtitleSelectionSnapshot &,
                           const DownloadSubtitleSelectionSnapshot &) = default;
};

// One chosen stream of a resolved selection. Its URL lives in its request profile.
struct DownloadResolvedFormatSnapshot {
    QString formatId;
    QString container;
    QString codec;
    int bitrate = 0;
    std::optional<qint64> contentLength;
    bool hasVideo = false;
    bool hasAudio = false;
    std::optional<SiteRequestContext> siteContext;
    // "https", "m3u8_native" or "http_dash_segments"; any text is kept as it stands.
    QString streamingProtocolRaw;
    std::optional<DownloadRequestProfile> requestProfile;
    friend bool operator==(const DownloadResolvedFormatSnapshot &, const DownloadResolvedFormatSnapshot &) = default;
};

// What the user asked for. Column `selection_request_json`.
struct DownloadSelectionRequest {
    QString container;
    // A quality id such as "1080p"; "audio" asks for audio only.
    QString qualityId;
    std::optional<DownloadSubtitleSelectionSnapshot> subtitle;
    std::optional<QString> audioTrackId;
    QString outputFileName;
    // The quality as the list showed it ("1080p60", "4K HDR"); absent in tasks stored before it
    // was kept.
    std::optional<QString> qualityLabel;
    friend bool operator==(const DownloadSelectionRequest &, const DownloadSelectionRequest &) = default;
};

// Which streams and subtitle were chosen for a request. Column `selection_resolved_json`.
struct DownloadResolvedSelection {
    // The video stream, or the single combined stream.
    std::optional<DownloadResolvedFormatSnapshot> video;
    // A separate audio stream downloaded beside the video.
    std::optional<DownloadResolvedFormatSnapshot> audio;
    std::optional<DownloadSubtitleSelectionSnapshot> subtitle;
    QString finalContainer;
    QString finalFileName;
    friend bool operator==(const DownloadResolvedSelection &, const DownloadResolvedSelection &) = default;
};

QJsonObject toJson(const DownloadSubtitleSelectionSnapshot &snapshot);
QJsonObject toJson(const DownloadResolvedFormatSnapshot &snapshot);
QJsonObject toJson(const DownloadSelectionRequest &request);
QJsonObject toJson(const DownloadResolvedSelection &selection);

// A member named "extractorSourceId" is not read; only "sourceClientId" is.
std::optional<DownloadSubtitleSelectionSnapshot> downloadSubtitleSelectionSnapshotFromJson(const QJsonObject &json);
// Without a "siteContext" member the flat YouTube keys of older snapshots are read, whatever
// site the stream's profile names.
std::optional<DownloadResolvedFormatSnapshot> downloadResolvedFormatSnapshotFromJson(const QJsonObject &json);
std::optional<DownloadSelectionRequest> downloadSelectionRequestFromJson(const QJsonObject &json);
// A nested snapshot that does not decode fails the whole selection.
std::optional<DownloadResolvedSelection> downloadResolvedSelectionFromJson(const QJsonObject &json);

QString toJsonText(const DownloadSubtitleSelectionSnapshot &snapshot);
QString toJsonText(const DownloadResolvedFormatSnapshot &snapshot);
QString toJsonText(const DownloadSelectionRequest &request);
QString toJsonText(const DownloadResolvedSelection &selection);
std::optional<DownloadSubtitleSelectionSnapshot>
downloadSubtitleSelectionSnapshotFromJsonText(const std::optional<QString> &text);
std::optional<DownloadResolvedFormatSnapshot>
downloadResolvedFormatSnapshotFromJsonText(const std::optional<QString> &text);
std::optional<DownloadSelectionRequest> downloadSelectionRequestFromJsonText(const std::optional<QString> &text);
std::optional<DownloadResolvedSelection> downloadResolvedSelectionFromJsonText(const std::optional<QString> &text);

// The task row's `selection_request_json` and `selection_resolved_json` columns; nothing when
// the column is NULL or its text does not decode. Never report an error.
inline std::optional<DownloadSelectionRequest> selectionRequestFromColumn(const std::optional<QString> &text) {
    return downloadSelectionRequestFromJsonText(text);
}
inline std::optional<DownloadResolvedSelection> selectionResolvedFromColumn(const std::optional<QString> &text) {
    return downloadResolvedSelectionFromJsonText(text);
}

} // namespace tarvio
