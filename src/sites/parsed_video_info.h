#pragma once

#include "sites/subtitle_track.h"
#include "sites/video_stream_format.h"

#include <QHashFunctions>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarvio {

// Live state of a page's media: "not_live", "is_live", "is_upcoming", "was_live", "post_live".
enum class LiveStatus { notLive, isLive, isUpcoming, wasLive, postLive };

// Who may watch the media. `public_` ("public"; the trailing underscore only dodges the C++
// keyword), "unlisted", "needs_auth", `premium` ("premium_only"), "subscriber_only",
// "needs_payment".
enum class VideoAvailability { public_, unlisted, needsAuth, premium, subscriberOnly, needsPayment };

// Raw texts. `...FromRaw` matches exactly (case-sensitive; a case name such as "premium" is no
// raw text) and gives nothing otherwise; `...FromJson` accepts only a JSON string holding a raw
// text.
QString rawValue(LiveStatus value);
QString rawValue(VideoAvailability value);
std::optional<LiveStatus> liveStatusFromRaw(const QString &raw);
std::optional<VideoAvailability> videoAvailabilityFromRaw(const QString &raw);
std::optional<LiveStatus> liveStatusFromJson(const QJsonValue &json);
std::optional<VideoAvailability> videoAvailabilityFromJson(const QJsonValue &json);
inline QJsonValue toJson(LiveStatus value) { return rawValue(value); }
inline QJsonValue toJson(VideoAvailability value) { return rawValue(value); }

// One thumbnail candidate. JSON: "url" and "preference" required; "width" and "height" written
// only when present.
struct ThumbnailInfo {
    QString url;
    std::optional<int> width;
    std::optional<int> height;
    int preference = 0;
    friend bool operator==(const ThumbnailInfo &, const ThumbnailInfo &) = default;
};

// One point of the viewer-interest curve; times in seconds. JSON: "startTime", "endTime" and
// "value", all required numbers.
struct HeatmapPoint {
    double startTime = 0;
    double endTime = 0;
    double value = 0;
    friend bool operator==(const HeatmapPoint &, const HeatmapPoint &) = default;
};

// Both decoders give nothing when a required member is missing, null or of the wrong type;
// unknown members are ignored.
QJsonObject toJson(const ThumbnailInfo &thumbnail);
std::optional<ThumbnailInfo> thumbnailInfoFromJson(const QJsonObject &json);
QJsonObject toJson(const HeatmapPoint &point);
std::optional<HeatmapPoint> heatmapPointFromJson(const QJsonObject &json);

// One quality choice of the preview. `id` is what a task stores as its quality choice (the
// height followed by "p", or "audio" for audio only).
struct VideoQuality {
    QString id;
    QString label;
    int height = 0;
    QString videoFormatId;
    // The separate audio format downloaded and merged with the video, when there is one.
    std::optional<QString> audioFormatId;
    // Expected bytes of the download for this choice.
    qint64 totalSize = 0;
    friend bool operator==(const VideoQuality &, const VideoQuality &) = default;
};

// One audio-track choice of the preview; `trackId` is "__default__" for the unnamed default
// track, `formatId` names the track's representative audio format.
struct AudioTrackOption {
    QString id;
    QString trackId;
    QString trackName;
    bool isDefault = false;
    bool isDrc = false;
    QString formatId;
    QString codec;
    // Bits per second.
    int bitrate = 0;
    std::optional<qint64> contentLength;
    friend bool operator==(const AudioTrackOption &, const AudioTrackOption &) = default;
};

size_t qHash(const VideoQuality &quality, size_t seed = 0) noexcept;
size_t qHash(const AudioTrackOption &option, size_t seed = 0) noexcept;

// A chapter; times in milliseconds from the beginning, no end for an open end.
struct VideoChapter {
    QString title;
    qint64 startTimeMs = 0;
    std::optional<qint64> endTimeMs;
    friend bool operator==(const VideoChapter &, const VideoChapter &) = default;
};

// {"title", "startTimeMs", "endTimeMs" (only when present)}. Decoding requires "title" and
// "startTimeMs" and accepts a missing or null "endTimeMs"; a wrong type gives nothing.
QJsonObject toJson(const VideoChapter &chapter);
std::optional<VideoChapter> videoChapterFromJson(const QJsonObject &json);

// A SponsorBlock segment; times in seconds.
struct SponsorBlockSegment {
    // The SponsorBlock category key ("sponsor", "selfpromo" ...).
    QString category;
    double startTime = 0;
    double endTime = 0;
    QString uuid;
    QString actionType;

    // "Self-Promotion", "Non-Music" and "Highlight" for exactly "selfpromo", "music_offtopic"
    // and "poi_highlight"; any other category with the first character of every space-, tab-
    // or newline-separated word upper-cased and the rest lower-cased (an underscore does not
    // start a word).
    [[nodiscard]] QString categoryLabel() const;

    friend bool operator==(const SponsorBlockSegment &, const SponsorBlockSegment &) = default;
};

// The normalised description of one media page, whatever produced it (the extractor's JSON
// document, the share-page scraper, a DASH manifest). Its stored form is toFullJson()
// (parsed_info_export.h). `qualities`, `qualitiesByContainer` and `audioTracks` refer to
// `formats` of the same record by format id.
struct ParsedVideoInfo {
    QString videoId;
    QString title;
    QString author;
    // Seconds; 0 when unknown.
    int duration = 0;
    std::optional<QString> thumbnailUrl;
    // Site key of the handler that parsed the page.
    QString siteName;
    QString pageUrl;
    bool isLive = false;
    LiveStatus liveStatus = LiveStatus::notLive;
    VideoAvailability availability = VideoAvailability::public_;
    std::optional<QString> description;
    // Dates as the source writes them.
    std::optional<QString> uploadDate;
    std::optional<qint64> viewCount;
    std::optional<qint64> likeCount;
    std::optional<qint64> commentCount;
    QStringList categories;
    QStringList tags;
    std::optional<QString> channelId;
    std::optional<QString> channelUrl;
    std::optional<QString> uploaderId;
    std::optional<QString> uploaderUrl;
    // The playlist the media was reached through; the index is 1-based.
    std::optional<QString> playlistId;
    std::optional<QString> playlistTitle;
    std::optional<int> playlistIndex;
    std::optional<int> playlistCount;
    QList<ThumbnailInfo> thumbnails;
    std::optional<int> ageLimit;
    std::optional<QString> webpageUrl;
    std::optional<QString> originalUrl;
    std::optional<QString> displayId;
    std::optional<QString> fulltitle;
    // Time of extraction, seconds since 1970.
    std::optional<qint64> epoch;
    std::optional<QString> location;
    std::optional<QString> license;
    std::optional<QString> series;
    std::optional<QString> season;
    std::optional<int> seasonNumber;
    std::optional<int> episodeNumber;
    std::optional<QString> episode;
    QList<HeatmapPoint> heatmap;
    // Seconds since 1970.
    std::optional<qint64> releaseTimestamp;
    std::optional<QString> modifiedDate;
    std::optional<QString> creator;
    std::optional<QString> altTitle;
    std::optional<QString> releaseDate;
    std::optional<QString> extractor;
    std::optional<QString> extractorKey;
    std::optional<QString> album;
    std::optional<QString> artist;
    std::optional<QString> track;
    std::optional<int> trackNumber;
    std::optional<QString> genre;
    // In the producer's order.
    QList<VideoStreamFormat> formats;
    // Quality choices without a container preference, and per output container.
    QList<VideoQuality> qualities;
    QMap<QString, QList<VideoQuality>> qualitiesByContainer;
    QList<SubtitleTrack> subtitles;
    QList<SubtitleTrack> automaticCaptions;
    QList<VideoChapter> chapters;
    QList<AudioTrackOption> audioTracks;
    // The source document as compact JSON text with sorted keys.
    QString metaJson = QStringLiteral("{}");
    std::optional<QString> normalizedExtractionJson;
    // A human-readable parse report and the same report as JSON text.
    std::optional<QString> parseReportText;
    std::optional<QString> parseReportJson;
    // Warnings for the user about this page.
    QStringList warnings;
    friend bool operator==(const ParsedVideoInfo &, const ParsedVideoInfo &) = default;
};

} // namespace tarvio
