/*
 * Builds ParsedVideoInfo values by hand, with no parser or network involved. Small helpers make
 * single streams, qualities and subtitle tracks, and the page functions combine them into whole
 * pages. hlsPage() starts from combinedPage() and dashPage() from splitPage(), so a change to
 * either base also reaches the page derived from it. Qualities and audio tracks refer to streams
 * by format id, so those ids must agree with the ones in `formats`. SigningSiteHandler stands
 * beside the pages as a site whose stream addresses a test can replace by format id.
 */
#pragma once

// Parsed pages as the extractor bridge hands them to the manager, for planner tests: streams,
// qualities, audio tracks and subtitles of a few typical sites.

#include "extractor/ytdlp_bridge_backed_site_handler.h"
#include "sites/parsed_video_info.h"

#include <QMap>

#include <memory>

namespace tarvio::test {

// Sets nothing about audio: a caller that wants a stream with sound sets hasAudio itself, as
// combinedPage() and hlsPage() do.
inline VideoStreamFormat videoStream(const QString &id, const QString &container, int height, const QString &codec,
                                     int bitrate, std::optional<qint64> length = std::nullopt) {
    VideoStreamFormat f;
    f.id = id;
    f.container = container;
    f.hasVideo = true;
    f.height = height;
    // Assumes a 16:9 picture in whole pixels: 1080 gives 1920 and 360 gives 640.
    f.width = height * 16 / 9;
    f.codec = codec;
    f.vcodec = codec;
    f.bitrate = bitrate;
    f.contentLength = length;
    f.url = QStringLiteral("https://media.test/") + id;
    return f;
}

inline VideoStreamFormat audioStream(const QString &id, const QString &container, const QString &codec, int bitrate,
                                     std::optional<QString> track, std::optional<qint64> length = std::nullopt) {
    VideoStreamFormat f;
    f.id = id;
    f.container = container;
    f.hasAudio = true;
    f.codec = codec;
    f.acodec = codec;
    f.bitrate = bitrate;
    // A thousandth of `bitrate`, so 128000 gives 128; both fields must describe the same rate.
    f.abr = bitrate / 1000;
    f.contentLength = length;
    f.audioTrackId = std::move(track);
    f.url = QStringLiteral("https://media.test/") + id;
    return f;
}

// `id` fills the first two fields. `audioFormatId` stays empty when the video format already
// carries the sound. `totalSize` is not summed from the streams, so callers keep it in step with
// their lengths.
inline VideoQuality qualityOf(const QString &id, int height, const QString &videoFormatId,
                              std::optional<QString> audioFormatId, qint64 totalSize) {
    return VideoQuality{id, id, height, videoFormatId, std::move(audioFormatId), totalSize};
}

inline SubtitleTrack subtitle(const QString &code, SubtitleCategory category, bool translated = false) {
    SubtitleTrack t;
    // The category is part of the id, so subtitles and automatic captions in one language keep
    // different ids.
    t.id = rawValue(category) + QLatin1Char(':') + code;
    t.languageKey = code;
    t.languageCode = code;
    t.languageName = QStringLiteral("name-") + code;
    t.category = category;
    t.isTranslated = translated;
    t.baseUrl = QStringLiteral("https://subs.test/") + code;
    t.variants = {SubtitleVariant{QStringLiteral("vtt"), t.baseUrl + QStringLiteral(".vtt"), true}};
    return t;
}

// A page whose video and audio come as separate streams: video-only MP4 and WebM at 1080p,
// AAC and Opus audio of an English track (plus a DRC copy) and an AAC dub in Japanese.
inline ParsedVideoInfo splitPage() {
    ParsedVideoInfo info;
    info.videoId = QStringLiteral("vid1");
    info.title = QStringLiteral("Split clip");
    info.author = QStringLiteral("Someone");
    info.duration = 212;
    info.siteName = QStringLiteral("splitsite");
    info.pageUrl = QStringLiteral("https://split.test/watch?v=vid1");
    auto video = videoStream("137", "mp4", 1080, "avc1.640028", 4500000, 10000000);
    // The video and the English audio carry different client ids, so a test can tell which
    // stream's metadata was used.
    video.runtimeMetadata = ParseRuntimeMetadata{.clientId = QStringLiteral("web")};
    auto english = audioStream("140", "m4a", "mp4a.40.2", 128000, "en", 3000000);
    english.runtimeMetadata = ParseRuntimeMetadata{.clientId = QStringLiteral("android")};
    // Same track and codec as "140" but twice its bitrate: a choice by bitrate alone would take
    // this copy, and isDrc is what marks it.
    auto drc = audioStream("140-drc", "m4a", "mp4a.40.2", 256000, "en", 3000000);
    drc.isDrc = true;
    info.formats = {video,
                    videoStream("248", "webm", 1080, "vp09.00.40.08", 3000000, 8000000),
                    english,
                    drc,
                    audioStream("251", "webm", "opus", 160000, "en", 3500000),
                    audioStream("140-ja", "m4a", "mp4a.40.2", 96000, "ja", 2000000)};
    info.qualities = {qualityOf("1080p", 1080, "137", "140", 13000000)};
    // Both containers use the quality id "1080p", so the id alone does not settle the streams. The
    // totals are sums: 10000000 + 3000000 for MP4, 8000000 + 3500000 for WebM.
    info.qualitiesByContainer = {{"mp4", {qualityOf("1080p", 1080, "137", "140", 13000000)}},
                                 {"webm", {qualityOf("1080p", 1080, "248", "251", 11500000)}}};
    // One option per language, each naming its AAC format; the Opus and DRC streams appear in
    // `formats` only.
    info.audioTracks = {AudioTrackOption{.id = "en", .trackId = "en", .trackName = "English", .isDefault = true,
                                         .formatId = "140", .codec = "mp4a.40.2", .bitrate = 128000},
                        AudioTrackOption{.id = "ja", .trackId = "ja", .trackName = "日本語",
                                         .formatId = "140-ja", .codec = "mp4a.40.2", .bitrate = 96000}};
    info.subtitles = {subtitle("en", SubtitleCategory::subtitles)};
    info.automaticCaptions = {subtitle("de", SubtitleCategory::automaticCaptions)};
    info.chapters = {VideoChapter{QStringLiteral("Intro"), 0, 30000}, VideoChapter{QStringLiteral("Rest"), 30000, {}}};
    return info;
}

// One progressive MP4 with video and audio together.
inline ParsedVideoInfo combinedPage() {
    ParsedVideoInfo info;
    info.title = QStringLiteral("Combined");
    info.siteName = QStringLiteral("combined");
    info.pageUrl = QStringLiteral("https://combined.test/v/1");
    auto both = videoStream("18", "mp4", 360, "avc1.42001E", 600000, 4000000);
    both.hasAudio = true;
    both.acodec = QStringLiteral("mp4a.40.2");
    info.formats = {both};
    info.qualities = {qualityOf("360p", 360, "18", std::nullopt, 4000000)};
    return info;
}

// HLS variants with muxed audio, fetched playlist by playlist.
inline ParsedVideoInfo hlsPage() {
    // The site name and page address stay those of the combined page; formats and qualities are
    // both replaced below, or a quality would still name format "18".
    ParsedVideoInfo info = combinedPage();
    info.title = QStringLiteral("Live-ish");
    info.isLive = true;
    auto hls = videoStream("hls-720", "mp4", 720, "avc1.4d401f", 2500000);
    hls.hasAudio = true;
    hls.streamingProtocol = StreamingProtocol::hlsManifest;
    hls.url = QStringLiteral("https://cdn.test/master.m3u8");
    hls.hlsMediaPlaylistUrl = QStringLiteral("https://cdn.test/720/index.m3u8");
    info.formats = {hls};
    // The total is 0 because the HLS stream has no known length.
    info.qualities = {qualityOf("720p", 720, "hls-720", std::nullopt, 0)};
    return info;
}

// DASH video and audio representations listed segment by segment.
inline ParsedVideoInfo dashPage() {
    ParsedVideoInfo info = splitPage();
    info.title = QStringLiteral("Dash");
    auto video = videoStream("v-dash", "mp4", 720, "avc1.4d401f", 2000000, 6000000);
    video.streamingProtocol = StreamingProtocol::dashSegments;
    video.dashFragmentBaseUrl = QStringLiteral("https://dash.test/v/");
    // Two ways to give a fragment: the first two have a name to go with the base URL, the third a
    // full address. The opening "init.mp4" has no duration.
    video.dashFragments = QList<DashFragment>{{std::nullopt, QStringLiteral("init.mp4"), std::nullopt},
                                              {std::nullopt, QStringLiteral("seg-1.m4s"), 4.0},
                                              {QStringLiteral("https://dash.test/v/seg-2.m4s"), std::nullopt, 4.0}};
    auto audio = audioStream("a-dash", "m4a", "mp4a.40.5", 64000, "en", 1000000);
    audio.streamingProtocol = StreamingProtocol::dashSegments;
    audio.dashFragmentBaseUrl = QStringLiteral("https://dash.test/a/");
    audio.dashFragments = QList<DashFragment>{{std::nullopt, QStringLiteral("seg-1.m4s"), 4.0}};
    info.formats = {video, audio};
    info.qualities = {qualityOf("720p", 720, "v-dash", "a-dash", 7000000)};
    // The lists copied from splitPage() name formats such as "137" and "140", which are gone from
    // `formats`, so they are emptied.
    info.qualitiesByContainer.clear();
    info.audioTracks.clear();
    return info;
}

// Audio only: an M4A and an MP3 container, offered as the single "audio" quality.
inline ParsedVideoInfo audioOnlyPage() {
    ParsedVideoInfo info;
    info.title = QStringLiteral("Podcast");
    info.siteName = QStringLiteral("audio");
    info.pageUrl = QStringLiteral("https://audio.test/ep/7");
    info.formats = {audioStream("m4a", "m4a", "mp4a.40.2", 128000, std::nullopt, 5000000),
                    audioStream("mp3", "mp3", "mp3", 192000, std::nullopt, 7000000)};
    // Height 0 means no picture, yet the video slot is filled, with "mp3". The size is that of the
    // M4A alone, not the sum of both.
    info.qualities = {qualityOf("audio", 0, "mp3", "m4a", 5000000)};
    return info;
}

// A bridge-backed site whose stream URLs must be signed: decryptStreamUrl() gives the URL
// listed in `playable` for a format id, and the format's own URL otherwise.
class SigningSiteHandler final : public YTDLPBridgeBackedSiteHandler {
public:
    SigningSiteHandler(const QString &siteKey, bool separateAudioVideo)
        // Planner tests never parse its pages: it needs no bridge environment.
        : YTDLPBridgeBackedSiteHandler(descriptorFor(siteKey, separateAudioVideo), YTDLPBridgeEnvironment{}) {}

    // Filled by the test and read at each call, so entries may change after construction.
    QMap<QString, QString> playable;

    std::optional<QString> decryptStreamUrl(const VideoStreamFormat &format) const override {
        if (playable.contains(format.id))
            return playable.value(format.id);
        // The qualified name calls the VideoSiteHandler version directly, without virtual dispatch
        // that would lead back here.
        return VideoSiteHandler::decryptStreamUrl(format);
    }

private:
    // Static because it runs while the base class is being constructed, before this object's
    // members exist.
    static SiteDescriptor descriptorFor(const QString &siteKey, bool separateAudioVideo) {
        SiteDescriptor facts;
        facts.siteKey = siteKey;
        facts.displayName = siteKey;
        facts.capabilities.supportsSeparateAudioVideo = separateAudioVideo;
        return facts;
    }
};

} // namespace tarvio::test
