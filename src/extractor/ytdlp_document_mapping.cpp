/*
 * Turns one video document of the extractor into a ParsedVideoInfo. buildParsedVideoInfo drives
 * the work: it reads the plain members, has parseFormats map the streams, then lets
 * applyDownloadPlanner derive the quality and audio-track lists, so formats and duration must be
 * filled before that step. Subtitles, chapters, thumbnails and heatmap points each have a builder
 * that drops the entries it cannot use and keeps the rest in order. A missing member becomes an
 * empty optional or a default, not an error, and no state is kept between calls.
 */
#include "extractor/ytdlp_document_mapping.h"

#include "extractor/extractor_value_rules.h"
#include "sites/download_planner.h"
#include "storage/localization.h"

#include <QJsonDocument>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvio::YTDLPJSONBridge {
namespace {

// 2^63 as a double: every double strictly inside (-2^63, 2^63) converts to a qint64.
constexpr double kTwoPow63 = 9223372036854775808.0;

QJsonValue member(const QJsonObject &object, const char *name) { return object.value(QLatin1String(name)); }

std::optional<QString> text(const QJsonObject &object, const char *name) { return stringValue(member(object, name)); }

std::optional<qint64> int64(const QJsonObject &object, const char *name) { return int64Value(member(object, name)); }

std::optional<double> real(const QJsonObject &object, const char *name) { return doubleValue(member(object, name)); }

// The integer rule narrowed to `int`; a value outside its range counts as absent.
std::optional<int> integer(const QJsonObject &object, const char *name) {
    const auto value = intValue(member(object, name));
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
        return std::nullopt;
    // The range check has to come before this cast: 3000000000 is already gone as absent here,
    // where a bare cast would give -1294967296.
    return static_cast<int>(*value);
}

// Seconds (or kilobits) scaled by 1000 and truncated, when the result fits.
std::optional<qint64> timesThousand(double value) {
    // Truncation goes towards zero: 12.3456 becomes 12345, and -0.0015 becomes -1.
    const double scaled = std::trunc(value * 1000.0);
    // NaN needs the isfinite test, because both comparisons are false for it. Converting a double
    // outside the qint64 range is undefined behaviour, so the test must precede the cast; 2^63
    // itself is one more than the largest qint64.
    if (!std::isfinite(scaled) || scaled <= -kTwoPow63 || scaled >= kTwoPow63)
        return std::nullopt;
    return static_cast<qint64>(scaled);
}

// The callback is optional: with an empty one a step passes silently, so the callers need no check
// of their own.
void report(const ProgressCallback &progress, const QString &step) {
    if (progress)
        progress(step);
}

// The extension of the last path segment (after its last dot), or empty.
QString pathExtension(const QString &path) {
    // Without a slash lastIndexOf gives -1, and the segment starts at 0, which is the whole path.
    // The dot is then searched for in that segment alone: "/a.b/clip" has no extension, and
    // "/v/clip.tar.gz" has "gz".
    const QString segment = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = segment.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : segment.mid(dot + 1);
}

// Gives nothing for an invalid URL and for one without a host, such as a relative one, so that the
// caller can try another URL.
std::optional<QString> urlHost(const QString &url) {
    const QUrl parsed(url);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return std::nullopt;
    return parsed.host();
}

// The type written into the data URL of an inline subtitle. Case does not matter, and an extension
// outside the four listed is declared as plain text.
QString subtitleMimeType(const QString &ext) {
    const QString lower = ext.toLower();
    if (lower == QLatin1String("srt"))
        return QStringLiteral("application/x-subrip");
    if (lower == QLatin1String("vtt"))
        return QStringLiteral("text/vtt");
    if (lower == QLatin1String("xml"))
        return QStringLiteral("application/xml");
    if (lower == QLatin1String("json"))
        return QStringLiteral("application/json");
    return QStringLiteral("text/plain");
}

// Members of the document's root that parseFormats reads once and mapFormat copies into the
// metadata of each format; any of them may be absent.
struct BilibiliIds {
    std::optional<QString> bvid;
    std::optional<qint64> aid;
    std::optional<qint64> cid;
    std::optional<QString> webpageUrl;
};

// Maps one element of "formats". Nothing comes back for an entry with neither stream or without a
// URL, and parseFormats leaves that entry out. The protocol chosen near the top also decides the
// metadata's source kind and which manifest fields are filled at the end.
std::optional<VideoStreamFormat> mapFormat(const QJsonObject &entry, bool isBilibili, const BilibiliIds &ids) {
    // A missing codec is an unknown one: direct file links and plain HLS playlists come without
    // codecs, and they do carry their media. Only the text "none" says a stream is absent.
    const std::optional<QString> vcodec = text(entry, "vcodec");
    const std::optional<QString> acodec = text(entry, "acodec");
    // An empty optional compares unequal to any string, so a missing codec sets the flag without a
    // check of its own.
    const bool hasVideo = vcodec != QStringLiteral("none");
    const bool hasAudio = acodec != QStringLiteral("none");
    if (!hasVideo && !hasAudio)
        return std::nullopt;

    const std::optional<QString> url = text(entry, "url");
    if (!url || url->isEmpty())
        return std::nullopt;

    VideoStreamFormat format;
    // Matched by substring, so variants such as "m3u8_native" and "http_dash_segments" are
    // recognised too. A missing protocol matches neither and counts as progressive.
    const QString protocol = text(entry, "protocol").value_or(QString());
    if (protocol.contains(QLatin1String("m3u8")))
        format.streamingProtocol = StreamingProtocol::hlsManifest;
    else if (protocol.contains(QLatin1String("dash")))
        format.streamingProtocol = StreamingProtocol::dashSegments;
    else
        format.streamingProtocol = StreamingProtocol::progressive;

    // The URL stands in for a missing id, so each format has a non-absent one. The container must
    // be settled before the MIME type, which is built from it: a URL path ending in ".webm" with
    // no "ext", "mime_type" or codecs gives "webm" and then "video/webm".
    format.id = text(entry, "format_id").value_or(*url);
    format.container = text(entry, "ext").value_or(inferContainer(*url, hasVideo, hasAudio));
    format.mimeType = text(entry, "mime_type").value_or(inferMimeType(format.container, hasVideo, hasAudio));
    format.hasVideo = hasVideo;
    format.hasAudio = hasAudio;
    format.width = integer(entry, "width");
    format.height = integer(entry, "height");
    // The video codec wins when both are known. With "vcodec" missing and "acodec" set to "opus",
    // the audio codec is taken although hasVideo is true; with neither known the field keeps its
    // default.
    if (hasVideo && vcodec)
        format.codec = *vcodec;
    else if (hasAudio && acodec)
        format.codec = *acodec;
    format.bitrate = bitrateValue(entry);
    format.filesizeApprox = int64(entry, "filesize_approx");
    format.contentLength = int64(entry, "filesize");
    // contentLength can therefore be an estimate: without "filesize" it repeats filesizeApprox.
    // Code that needs the exact size cannot tell the two apart from this field alone.
    if (!format.contentLength)
        format.contentLength = format.filesizeApprox;
    format.url = *url;
    // An empty map leaves httpHeaders as it was, so an entry without headers and one with an empty
    // header object give the same format.
    if (auto headers = dictionaryStringString(member(entry, "http_headers")); !headers.isEmpty())
        format.httpHeaders = std::move(headers);
    format.fps = integer(entry, "fps");

    const std::optional<QString> language = text(entry, "language");
    const std::optional<QString> formatNote = text(entry, "format_note");
    const std::optional<qint64> languagePreference = intValue(member(entry, "language_preference"));
    format.audioTrackId = language;
    // The note is the more specific label and goes first; the language is the fallback.
    format.audioTrackName = formatNote ? formatNote : language;
    // False only when the language is known and its preference is negative: "de" with -1 is not a
    // default, while "de" with 10, or -1 without a language, is.
    format.isDefault = !languagePreference || !language || *languagePreference >= 0;
    format.isDrc = formatNote && formatNote->contains(QLatin1String("drc"), Qt::CaseInsensitive);
    format.dynamicRange = text(entry, "dynamic_range");
    // "SDR" leaves hdrType unset and "HDR10" is copied. A missing range also passes this test, but
    // then an empty optional is copied, so hdrType stays absent.
    if (format.dynamicRange != QStringLiteral("SDR"))
        format.hdrType = format.dynamicRange;
    format.qualityNote = formatNote;
    format.vcodec = vcodec;
    format.acodec = acodec;
    format.abr = integer(entry, "abr");
    format.vbr = integer(entry, "vbr");
    format.asr = integer(entry, "asr");
    format.audioChannels = integer(entry, "audio_channels");
    format.language = language;
    format.formatNote = formatNote;
    format.hasDrm = boolValue(member(entry, "has_drm"));
    format.quality = integer(entry, "quality");
    format.preference = integer(entry, "preference");
    format.languagePreference = integer(entry, "language_preference");
    if (!protocol.isEmpty())
        format.manifestSource = protocol;
    // Unlike the other preferences, which stay absent when missing, this one falls back to -1.
    format.sourcePreference = integer(entry, "source_preference").value_or(-1);

    if (isBilibili) {
        // The source kind follows the protocol chosen above; a progressive stream is recorded as
        // coming from a client, since it has no manifest.
        ParseRuntimeMetadata metadata;
        switch (format.streamingProtocol) {
        case StreamingProtocol::hlsManifest:
            metadata.sourceKind = ParseSourceKind::hlsManifest;
            break;
        case StreamingProtocol::dashSegments:
            metadata.sourceKind = ParseSourceKind::dashManifest;
            break;
        case StreamingProtocol::progressive:
            metadata.sourceKind = ParseSourceKind::client;
            break;
        }
        // The host that serves the stream is preferred; the page's host is used only when the
        // stream's URL yields none. If both fail, remoteHost stays absent.
        metadata.remoteHost = urlHost(*url);
        if (!metadata.remoteHost && ids.webpageUrl)
            metadata.remoteHost = urlHost(*ids.webpageUrl);
        metadata.siteContext = SiteRuntimeContext{BilibiliRuntimeContext{ids.bvid, ids.aid, ids.cid}};
        format.runtimeMetadata = std::move(metadata);
    }

    // Adds what a manifest-based download needs beyond format.url; for a progressive stream that
    // URL is enough.
    switch (format.streamingProtocol) {
    case StreamingProtocol::hlsManifest:
        format.hlsMediaPlaylistUrl = *url;
        break;
    case StreamingProtocol::dashSegments: {
        QList<DashFragment> fragments;
        for (const QJsonObject &fragment : objectList(member(entry, "fragments")))
            fragments.append(DashFragment{text(fragment, "url"), text(fragment, "path"), real(fragment, "duration")});
        // The base URL is read only together with a non-empty fragment list, so without fragments
        // both fields stay unset.
        if (!fragments.isEmpty()) {
            format.dashFragments = std::move(fragments);
            format.dashFragmentBaseUrl = text(entry, "fragment_base_url");
        }
        // The extractor does not tell a live manifest from a finished one; the download looks
        // at the manifest itself.
        format.dashManifestUrl = text(entry, "manifest_url");
        // path() leaves out the query, so "clip.MPD?x=1" still counts as a manifest. A URL with
        // another ending is not taken for one, and dashManifestUrl stays absent.
        if (!format.dashManifestUrl && QUrl(*url).path().endsWith(QLatin1String(".mpd"), Qt::CaseInsensitive))
            format.dashManifestUrl = *url;
        break;
    }
    case StreamingProtocol::progressive:
        break;
    }
    return format;
}

std::optional<SubtitleVariant> mapSubtitleFile(const QJsonObject &file) {
    const std::optional<QString> ext = text(file, "ext");
    // The "vtt" fallback matters only for inline text, where it selects the MIME type of the data
    // URL; a file with its own URL ignores it.
    const std::optional<QString> url = subtitleURL(file, ext.value_or(QStringLiteral("vtt")));
    if (!url)
        return std::nullopt;
    SubtitleVariant variant;
    variant.url = *url;
    // Without "ext" the extension is worked out from the URL, so the URL has to be found first.
    variant.ext = ext ? *ext : subtitleExt(*url);
    variant.isPreferred = !ext || *ext == QLatin1String("srt") || *ext == QLatin1String("vtt");
    return variant;
}

} // namespace

// Reads only formats and duration and replaces all three lists, so it can be run again after
// either input has changed.
void applyDownloadPlanner(ParsedVideoInfo &info) {
    info.qualities = DownloadPlanner::buildQualities(info.formats, info.duration, std::nullopt);
    info.qualitiesByContainer = DownloadPlanner::buildQualitiesByContainer(info.formats, info.duration);
    info.audioTracks = DownloadPlanner::buildAudioTrackOptions(info.formats, info.duration);
}

ParsedVideoInfo buildParsedVideoInfo(const QString &siteName, const QString &pageUrl, const QJsonObject &info,
                                     const ProgressCallback &progress) {
    ParsedVideoInfo item;

    report(progress, L(QStringLiteral("parse.step.basicInfo")));
    const std::optional<QString> id = text(info, "id");
    // Without an id each parse makes up a new UUID, so two parses of the same document get
    // different ids. It must be set before the title, which falls back to it.
    item.videoId = id ? *id : QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    item.title = text(info, "title").value_or(item.videoId);
    // Who made it, as far as the page says; no one else stands in (the extractor's or the site's
    // name would be shown and written into the file as its artist).
    std::optional<QString> author = text(info, "uploader");
    if (!author)
        author = text(info, "channel");
    item.author = author.value_or(QString());
    // Zero stands for an unknown duration, and applyDownloadPlanner receives that same zero.
    item.duration = integer(info, "duration").value_or(0);

    report(progress, L(QStringLiteral("parse.step.cover")));
    item.thumbnailUrl = text(info, "thumbnail");
    item.siteName = siteName;
    item.pageUrl = text(info, "webpage_url").value_or(pageUrl);

    report(progress, L(QStringLiteral("parse.step.formats")));
    item.formats = parseFormats(siteName, info);

    report(progress, L(QStringLiteral("parse.step.qualities")));
    applyDownloadPlanner(item);

    report(progress, L(QStringLiteral("parse.step.subtitles")));
    item.subtitles = buildSubtitleTracks(objectValue(member(info, "subtitles")), SubtitleCategory::subtitles);
    item.automaticCaptions =
        buildSubtitleTracks(objectValue(member(info, "automatic_captions")), SubtitleCategory::automaticCaptions);

    report(progress, L(QStringLiteral("parse.step.chapters")));
    item.chapters = buildChapters(objectList(member(info, "chapters")));

    // The audio-track list was filled with the quality lists above.
    report(progress, L(QStringLiteral("parse.step.audioTracks")));

    report(progress, L(QStringLiteral("parse.step.previewSummary")));
    // QJsonObject keeps its members sorted by name, so the text does not depend on the order
    // in which the extractor wrote them.
    item.metaJson = QString::fromUtf8(QJsonDocument(info).toJson(QJsonDocument::Compact));
    item.isLive = boolValue(member(info, "is_live"));
    // An absent text and one the converter has no value for both end at the default after
    // value_or. Live status and the is_live flag are read from separate members, and neither is
    // derived from the other.
    item.liveStatus = liveStatusFromRaw(text(info, "live_status").value_or(QString())).value_or(LiveStatus::notLive);
    item.availability = videoAvailabilityFromRaw(text(info, "availability").value_or(QString()))
                            .value_or(VideoAvailability::public_);
    item.description = text(info, "description");
    item.uploadDate = text(info, "upload_date");
    item.viewCount = int64(info, "view_count");
    item.likeCount = int64(info, "like_count");
    item.commentCount = int64(info, "comment_count");
    item.categories = stringList(member(info, "categories"));
    item.tags = stringList(member(info, "tags"));
    item.channelId = text(info, "channel_id");
    item.channelUrl = text(info, "channel_url");
    item.uploaderId = text(info, "uploader_id");
    item.uploaderUrl = text(info, "uploader_url");
    item.playlistId = text(info, "playlist_id");
    item.playlistTitle = text(info, "playlist_title");
    item.playlistIndex = integer(info, "playlist_index");
    item.playlistCount = integer(info, "playlist_count");

    report(progress, L(QStringLiteral("parse.step.coverCandidates")));
    item.thumbnails = buildThumbnailInfos(member(info, "thumbnails"));
    item.ageLimit = integer(info, "age_limit");
    // Stays absent when the document lacks it, unlike pageUrl above, which falls back to the
    // address given by the caller.
    item.webpageUrl = text(info, "webpage_url");
    item.originalUrl = text(info, "original_url");
    item.displayId = text(info, "display_id");
    item.fulltitle = text(info, "fulltitle");
    item.epoch = int64(info, "epoch");
    item.location = text(info, "location");
    item.license = text(info, "license");
    item.series = text(info, "series");
    item.season = text(info, "season");
    item.seasonNumber = integer(info, "season_number");
    item.episodeNumber = integer(info, "episode_number");
    item.episode = text(info, "episode");
    item.heatmap = buildHeatmap(objectList(member(info, "heatmap")));
    item.releaseTimestamp = int64(info, "release_timestamp");
    item.modifiedDate = text(info, "modified_date");
    item.creator = text(info, "creator");
    item.altTitle = text(info, "alt_title");
    item.releaseDate = text(info, "release_date");
    item.extractor = text(info, "extractor");
    item.extractorKey = text(info, "extractor_key");
    item.album = text(info, "album");
    item.artist = text(info, "artist");
    item.track = text(info, "track");
    // Only a whole JSON number: a track "number" written as text is not trusted here.
    if (const QJsonValue trackNumber = member(info, "track_number"); trackNumber.isDouble()) {
        const double value = trackNumber.toDouble();
        // Both int limits are exact as doubles, so the comparison is reliable and the cast stays
        // in range. 7 and 7.0 give track 7, while 7.5 and 3000000000 leave trackNumber unset.
        if (value == std::trunc(value) && value >= std::numeric_limits<int>::min() &&
            value <= std::numeric_limits<int>::max())
            item.trackNumber = static_cast<int>(value);
    }
    item.genre = text(info, "genre");

    report(progress, L(QStringLiteral("parse.step.buildPreview")));
    return item;
}

// Reads the "formats" list alone: a media URL at the document's root does not become a format
// here. The kept formats stay in the document's order.
QList<VideoStreamFormat> parseFormats(const QString &siteName, const QJsonObject &rootInfo) {
    const bool isBilibili = siteName == QLatin1String("bilibili");
    BilibiliIds ids;
    // The ids sit at the root and not in the entries, so they are read once here and handed down;
    // for other sites they stay empty and mapFormat attaches no metadata.
    if (isBilibili) {
        ids.bvid = text(rootInfo, "bvid");
        ids.aid = intValue(member(rootInfo, "aid"));
        ids.cid = intValue(member(rootInfo, "cid"));
        ids.webpageUrl = text(rootInfo, "webpage_url");
    }
    QList<VideoStreamFormat> formats;
    for (const QJsonObject &entry : objectList(member(rootInfo, "formats"))) {
        if (auto format = mapFormat(entry, isBilibili, ids))
            formats.append(std::move(*format));
    }
    return formats;
}

// Kilobits per second turned into bits: 128.5 gives 128500. The first rate present out of "tbr",
// "abr" and "vbr" is used alone; audio and video rates are not added up. Zero means that no usable
// rate was found.
int bitrateValue(const QJsonObject &format) {
    std::optional<double> rate = real(format, "tbr");
    if (!rate)
        rate = real(format, "abr");
    if (!rate)
        rate = real(format, "vbr");
    if (!rate)
        return 0;
    const auto bits = timesThousand(*rate);
    // The limit is reached at about 2147483 kilobits. A larger rate gives 0, and the remaining
    // members are not tried after it.
    if (!bits || *bits < std::numeric_limits<int>::min() || *bits > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(*bits);
}

QString inferContainer(const QString &url, bool hasVideo, bool hasAudio) {
    const QUrl parsed(url);
    if (parsed.isValid()) {
        // Only the path is looked at, so "/media/clip.webm?x=1" gives "webm", and a dot in the
        // query has no effect.
        const QString ext = pathExtension(parsed.path());
        if (!ext.isEmpty())
            return ext;
    }
    // Reached when the path has no extension: audio alone is taken as "m4a", anything with video
    // as "mp4".
    return hasAudio && !hasVideo ? QStringLiteral("m4a") : QStringLiteral("mp4");
}

// Video decides when both streams are present: "mp4" with sound is "video/mp4", and "m4a" without
// a picture is "audio/m4a".
QString inferMimeType(const QString &container, bool hasVideo, bool hasAudio) {
    if (hasVideo)
        return QStringLiteral("video/") + container;
    if (hasAudio)
        return QStringLiteral("audio/") + container;
    return QStringLiteral("application/octet-stream");
}

QList<SubtitleTrack> buildSubtitleTracks(const QJsonObject &raw, SubtitleCategory category) {
    QStringList keys = raw.keys();
    // The track order depends on the language keys alone: "de", "en", "en-US".
    std::sort(keys.begin(), keys.end());
    QList<SubtitleTrack> tracks;
    for (const QString &key : keys) {
        const QList<QJsonObject> files = objectList(raw.value(key));
        if (files.isEmpty())
            continue;
        QList<SubtitleVariant> variants;
        for (const QJsonObject &file : files) {
            if (auto variant = mapSubtitleFile(file))
                variants.append(std::move(*variant));
        }
        // A language without a usable file gets no track, so each track returned has at least one
        // variant, and first() below is valid.
        if (variants.isEmpty())
            continue;
        SubtitleTrack track;
        // The category prefix keeps the ids apart when a language, say "en", has both subtitles
        // and automatic captions.
        track.id = rawValue(category) + QLatin1Char(':') + key;
        track.languageKey = key;
        // Language and name are taken from the first file listed, even when that file gave no
        // variant; the key fills in for either.
        track.languageCode = text(files.first(), "language").value_or(key);
        track.languageName = text(files.first(), "name").value_or(key);
        track.category = category;
        track.isTranslated = false;
        // Must come before the move on the next line, which takes the variants out of this list.
        track.baseUrl = variants.first().url;
        track.variants = std::move(variants);
        tracks.append(std::move(track));
    }
    return tracks;
}

// A real URL wins over inline text; with neither, the result is empty and mapSubtitleFile drops
// the file.
std::optional<QString> subtitleURL(const QJsonObject &file, const QString &fallbackExt) {
    if (const auto url = text(file, "url"); url && !url->isEmpty())
        return url;
    if (const auto data = text(file, "data"); data && !data->isEmpty()) {
        // Base64 over the UTF-8 bytes keeps line breaks and reserved characters out of the URL.
        // The text "Hi" with "vtt" becomes "data:text/vtt;charset=utf-8;base64,SGk=".
        return QStringLiteral("data:") + subtitleMimeType(fallbackExt) + QStringLiteral(";charset=utf-8;base64,") +
               QString::fromLatin1(data->toUtf8().toBase64());
    }
    return std::nullopt;
}

QString subtitleExt(const QString &url) {
    // Tested first because what follows the scheme is encoded content, not a path to take an
    // extension from.
    if (url.startsWith(QLatin1String("data:")))
        return QStringLiteral("txt");
    const QUrl parsed(url);
    if (parsed.isValid()) {
        // The query's "fmt" goes before the path's extension: "/captions.php?fmt=srv3" gives
        // "srv3", while "/subs/en.srt" without a query gives "srt".
        const QString fmt = QUrlQuery(parsed).queryItemValue(QStringLiteral("fmt"), QUrl::FullyDecoded);
        if (!fmt.isEmpty())
            return fmt;
        const QString ext = pathExtension(parsed.path());
        if (!ext.isEmpty())
            return ext;
    }
    return QStringLiteral("vtt");
}

QList<VideoChapter> buildChapters(const QList<QJsonObject> &chapters) {
    QList<VideoChapter> result;
    for (const QJsonObject &chapter : chapters) {
        const std::optional<QString> title = text(chapter, "title");
        const std::optional<double> start = real(chapter, "start_time");
        if (!title || !start)
            continue;
        // Chapter times are whole milliseconds: a start of 83.5 seconds becomes 83500. A time too
        // large to convert drops the chapter.
        const std::optional<qint64> startMs = timesThousand(*start);
        if (!startMs)
            continue;
        std::optional<qint64> endMs;
        // A missing end is allowed and leaves the chapter open-ended, but an end that is present
        // and cannot be converted drops the whole chapter.
        if (const auto end = real(chapter, "end_time")) {
            endMs = timesThousand(*end);
            if (!endMs)
                continue;
        }
        result.append(VideoChapter{*title, *startMs, endMs});
    }
    return result;
}

QList<ThumbnailInfo> buildThumbnailInfos(const QJsonValue &raw) {
    QList<ThumbnailInfo> thumbnails;
    for (const QJsonObject &object : objectList(raw)) {
        const std::optional<QString> url = text(object, "url");
        if (!url || url->isEmpty())
            continue;
        // Unknown sizes stay absent, while a missing preference becomes 0. Duplicates are kept,
        // and the list is not sorted by preference.
        thumbnails.append(
            ThumbnailInfo{*url, integer(object, "width"), integer(object, "height"), integer(object, "preference").value_or(0)});
    }
    return thumbnails;
}

QList<HeatmapPoint> buildHeatmap(const QList<QJsonObject> &points) {
    QList<HeatmapPoint> heatmap;
    for (const QJsonObject &point : points) {
        const auto start = real(point, "start_time");
        const auto end = real(point, "end_time");
        const auto value = real(point, "value");
        // A point needs all three numbers; one with a gap is left out, not filled with zero. The
        // times stay in seconds here, unlike those of the chapters.
        if (start && end && value)
            heatmap.append(HeatmapPoint{*start, *end, *value});
    }
    return heatmap;
}

} // namespace tarvio::YTDLPJSONBridge
