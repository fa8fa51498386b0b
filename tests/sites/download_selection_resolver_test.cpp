// A stored selection found again in a fresh parse of its page.
#include "sites/download_selection_resolver.h"

#include <gtest/gtest.h>

namespace tarvio {
namespace {

// "video|audio|subtitle|size|audioOnly", or "none".
std::string describe(const std::optional<DownloadResolvedMatch> &match) {
    if (!match)
        return "none";
    // The pointer to member lets one lambda read the id of both a VideoStreamFormat and a
    // SubtitleTrack. An absent part becomes "-", so a match without video differs visibly from a
    // missing match, which is "none" as a whole.
    const auto id = [](const auto &value, auto member) {
        return value ? (*value).*member : QStringLiteral("-");
    };
    return QStringLiteral("%1|%2|%3|%4|%5")
        .arg(id(match->videoFormat, &VideoStreamFormat::id), id(match->audioFormat, &VideoStreamFormat::id),
             id(match->subtitleTrack, &SubtitleTrack::id))
        .arg(match->totalSize)
        .arg(int(match->isAudioOnly))
        .toStdString();
}

// The key and the code are separate because they can differ, as in "de-orig" and "de", and the
// resolver's language lookup tries both.
SubtitleTrack track(const char *id, SubtitleCategory category, const char *key, const char *code) {
    SubtitleTrack t;
    t.id = QString::fromLatin1(id);
    t.category = category;
    t.languageKey = QString::fromLatin1(key);
    t.languageCode = QString::fromLatin1(code);
    return t;
}

// The category is text here but an enum in a parsed track, so the resolver has to translate
// "subtitles" and "automatic_captions". Unset or unrecognized text leaves the id as the one way to
// find the track.
DownloadSubtitleSelectionSnapshot subtitle(const char *id, std::optional<QString> category, const char *key = "",
                                           const char *code = "") {
    return {QString::fromLatin1(id), std::move(category), QString::fromLatin1(key), QString::fromLatin1(code), {}, {}};
}

// Just the id is filled in, so a stored stream is found again in these cases by its id alone.
DownloadResolvedFormatSnapshot stored(const char *formatId) { return {.formatId = QString::fromLatin1(formatId)}; }

// A fresh parse: MP4 and WebM video, AAC audio in three tracks (one of DRC streams only), Opus
// audio, uploaded subtitles and automatic captions. Quality "360p" names a video stream that
// the parse no longer has.
ParsedVideoInfo freshParse() {
    ParsedVideoInfo info;
    info.formats = {
        {.id = "137", .container = "mp4", .hasVideo = true, .height = 1080, .contentLength = 700},
        {.id = "248", .container = "webm", .hasVideo = true, .height = 1080, .contentLength = 900},
        {.id = "136", .container = "mp4", .hasVideo = true, .height = 720, .contentLength = 400},
        {.id = "135", .container = "mp4", .hasVideo = true, .height = 480},
        {.id = "140", .container = "m4a", .mimeType = "audio/mp4", .hasAudio = true, .codec = "mp4a.40.2",
         .bitrate = 128000, .contentLength = 100, .audioTrackId = "en", .isDefault = true},
        {.id = "141", .container = "m4a", .mimeType = "audio/mp4", .hasAudio = true, .codec = "mp4a.40.2",
         .bitrate = 256000, .contentLength = 500, .audioTrackId = "en"},
        {.id = "142", .container = "m4a", .mimeType = "audio/mp4", .hasAudio = true, .codec = "mp4a.40.2",
         .bitrate = 64000, .contentLength = 60, .audioTrackId = "ja"},
        {.id = "143", .container = "m4a", .mimeType = "audio/mp4", .hasAudio = true, .codec = "mp4a.40.2",
         .bitrate = 32000, .audioTrackId = "ko", .isDrc = true},
        {.id = "251", .container = "webm", .mimeType = "audio/webm", .hasAudio = true, .codec = "opus",
         .bitrate = 300000, .contentLength = 300, .audioTrackId = "en"},
    };
    // The total of 1000 is deliberately more than the 700 + 100 = 800 of streams 137 and 140. A
    // result of 1000 thus shows that the quality's own total was used and not the sum. q480 names
    // no audio and has a total of 0, so its audio comes from the resolver's own choice and its
    // expected size from that stream alone.
    const VideoQuality q1080{"1080p", "1080p", 1080, "137", QStringLiteral("140"), 1000};
    const VideoQuality q720{"720p", "720p", 720, "136", QStringLiteral("140"), 500};
    const VideoQuality q480{"480p", "480p", 480, "135", std::nullopt, 0};
    // The list for all containers. "360p" and "audio" appear here and not in the lists per
    // container, so a case that asks for them with "mp4" shows the fallback to this list.
    info.qualities = {q1080, q720, q480, {"360p", "360p", 360, "gone", std::nullopt, 0},
                      {"audio", "Audio", 0, "", QStringLiteral("140"), 100}};
    // The webm list has a single quality, with its own pair of streams: 900 + 300 = 1200.
    info.qualitiesByContainer = {{"mp4", {q1080, q720, q480}},
                                 {"webm", {{"1080p", "1080p", 1080, "248", QStringLiteral("251"), 1200}}}};
    info.subtitles = {track("subtitles:en", SubtitleCategory::subtitles, "en", "en"),
                      track("subtitles:fr", SubtitleCategory::subtitles, "fr", "fr")};
    // English exists both as uploaded subtitles and as captions, with the same key and code, so a
    // lookup that ignored the category could return the wrong one. German exists just as a
    // caption, and its key "de-orig" differs from its code "de".
    info.automaticCaptions = {track("automatic_captions:en", SubtitleCategory::automaticCaptions, "en", "en"),
                              track("automatic_captions:de-orig", SubtitleCategory::automaticCaptions, "de-orig", "de")};
    return info;
}

TEST(DownloadSelectionResolver, StoredSelectionInAFreshParse) {
    const QString mp4 = QStringLiteral("mp4");
    const auto captions = QStringLiteral("automatic_captions");
    const auto subtitles = QStringLiteral("subtitles");
    // Wraps the parts in an optional because resolve() takes the stored selection as one, and
    // std::nullopt there means that nothing was stored. The final container defaults to "mp4"
    // since few cases depend on it.
    const auto selection = [](std::optional<DownloadResolvedFormatSnapshot> video,
                              std::optional<DownloadResolvedFormatSnapshot> audio,
                              std::optional<DownloadSubtitleSelectionSnapshot> sub = {},
                              const char *finalContainer = "mp4") {
        return std::optional<DownloadResolvedSelection>(
            DownloadResolvedSelection{std::move(video), std::move(audio), std::move(sub),
                                      QString::fromLatin1(finalContainer), QString()});
    };

    // Sizes are the larger of the streams' sum and the quality's total. Streams 136 and 251 add up
    // to 700, but 1080p says 1000, so 1000 is expected; for 480p the total is 0 and the 500 bytes
    // of stream 141 remain. Stream 141 is picked over the default stream 140 by bitrate, and over
    // Opus 251 because AAC goes first.
    const struct {
        const char *name;
        // In order: container, quality id, subtitle and audio track id; parts left out keep their
        // defaults. The quality must still exist in the fresh parse, since "2160p" yields nothing
        // although both stored streams are present.
        DownloadSelectionRequest request;
        // Stored streams go before those of the quality, and a stored selection without video
        // turns even a "1080p" request into audio-only. The stored subtitle is likewise tried
        // before the requested one.
        std::optional<DownloadResolvedSelection> resolved;
        const char *expected;
    } cases[] = {
        {"same streams, subtitle kept", {mp4, "1080p"},
         selection(stored("137"), stored("140"), subtitle("subtitles:en", subtitles, "en", "en")),
         "137|140|subtitles:en|1000|0"},
        {"stored streams win over the current quality list", {mp4, "1080p"}, selection(stored("136"), stored("251")),
         "136|251|-|1000|0"},
        {"stored streams gone: the quality's current streams", {mp4, "1080p"},
         selection(stored("old-v"), stored("old-a")), "137|140|-|1000|0"},
        {"stored audio gone: a better AAC stream of the requested track", {mp4, "480p", {}, QStringLiteral("en")},
         selection(stored("135"), stored("old-a")), "135|141|-|500|0"},
        {"the requested track narrows the audio", {mp4, "480p", {}, QStringLiteral("ja")}, std::nullopt,
         "135|142|-|60|0"},
        {"a track of DRC streams only does not narrow", {mp4, "480p", {}, QStringLiteral("ko")}, std::nullopt,
         "135|141|-|500|0"},
        {"quality gone: nothing, though the stored streams are there", {mp4, "2160p"},
         selection(stored("137"), stored("140")), "none"},
        {"quality from the all-containers list, its video gone", {mp4, "360p"}, std::nullopt, "none"},
        {"quality audio drops the stored video", {mp4, "audio"}, selection(stored("137"), stored("140")),
         "-|140|-|100|1"},
        {"a stored selection without video is audio-only", {mp4, "1080p"}, selection(std::nullopt, stored("251")),
         "-|251|-|300|1"},
        {"audio-only prefers the audio quality's stream", {QStringLiteral("webm"), "audio"}, std::nullopt,
         "-|140|-|100|1"},
        {"no container and no stored selection: mp4 list, AAC audio", {"", "480p"}, std::nullopt,
         "135|141|-|500|0"},
        {"no container and an empty final container: all-containers list, any codec", {"", "480p"},
         selection(stored("135"), std::nullopt, {}, ""), "135|251|-|300|0"},
        {"container in capitals: all-containers list, AAC preference", {QStringLiteral("MP4"), "480p"}, std::nullopt,
         "135|141|-|500|0"},
        {"webm list", {QStringLiteral("webm"), "1080p"}, std::nullopt, "248|251|-|1200|0"},
        {"caption with a changed id found by key among captions only", {mp4, "1080p"},
         selection(stored("137"), stored("140"), subtitle("automatic_captions:en-x", captions, "en", "en")),
         "137|140|automatic_captions:en|1000|0"},
        {"caption found by language code within its category", {mp4, "1080p"},
         selection(stored("137"), stored("140"), subtitle("gone", captions, "de", "de")),
         "137|140|automatic_captions:de-orig|1000|0"},
        {"stored subtitle before the requested one",
         {mp4, "1080p", subtitle("subtitles:en", subtitles)},
         selection(stored("137"), stored("140"), subtitle("subtitles:fr", std::nullopt)),
         "137|140|subtitles:fr|1000|0"},
        {"requested subtitle when the stored one is gone",
         {mp4, "1080p", subtitle("gone-too", subtitles, "en-GB", "en")},
         selection(stored("137"), stored("140"), subtitle("gone", std::nullopt, "en", "en")),
         "137|140|subtitles:en|1000|0"},
        {"a snapshot of unknown category matches by id only", {mp4, "1080p", subtitle("x", "captions", "en", "en")},
         std::nullopt, "137|140|-|1000|0"},
    };
    const ParsedVideoInfo info = freshParse();
    for (const auto &c : cases)
        EXPECT_EQ(describe(DownloadSelectionResolver::resolve(info, c.request, c.resolved)), c.expected) << c.name;

    // Removes the audio streams from a copy, while the quality lists still name audio 140. That
    // stale id must not produce a match.
    ParsedVideoInfo videoOnly = info;
    videoOnly.formats.erase(std::remove_if(videoOnly.formats.begin(), videoOnly.formats.end(),
                                           [](const VideoStreamFormat &f) { return !f.hasVideo; }),
                            videoOnly.formats.end());
    // An audio-only request has nothing to deliver without an audio stream, so there is no match.
    EXPECT_EQ(describe(DownloadSelectionResolver::resolve(videoOnly, {mp4, "audio"}, std::nullopt)), "none");
    // A video quality still resolves when its audio is gone: the video comes back alone, with the
    // quality's total of 1000.
    EXPECT_EQ(describe(DownloadSelectionResolver::resolve(videoOnly, {mp4, "1080p"}, std::nullopt)), "137|-|-|1000|0");
}

// Checks how known lengths and the quality's total of 1000 combine. An unknown audio length is the
// total minus the video, but not below 0: 1000 - 700 = 300, and 1000 - 1200 counts as 0, which
// leaves 1200. The sum is then raised to the total if it is smaller, as for 700 + 100.
TEST(DownloadSelectionResolver, ExpectedSize) {
    const struct {
        std::optional<qint64> video;
        std::optional<qint64> audio;
        bool audioPresent;
        qint64 expected;
    } cases[] = {
        {700, std::nullopt, true, 1000},   // audio estimated at 300
        {1200, std::nullopt, true, 1200},  // audio estimated at 0
        {700, 500, true, 1200},            // above the quality's total
        {700, 100, true, 1000},            // the quality's total
        {std::nullopt, std::nullopt, true, 1000},
        {700, std::nullopt, false, 1000},  // no audio stream at all
    };
    for (const auto &c : cases) {
        ParsedVideoInfo info;
        info.formats = {{.id = "v", .hasVideo = true, .height = 1080, .contentLength = c.video}};
        if (c.audioPresent)
            info.formats.append({.id = "a", .hasAudio = true, .contentLength = c.audio});
        // The quality names audio "a" even when that stream was not added, which is the last case
        // of the table.
        info.qualities = {{"1080p", "1080p", 1080, "v", QStringLiteral("a"), 1000}};
        // There are no lists per container here, so the "mp4" request is served from the general
        // list.
        const auto match = DownloadSelectionResolver::resolve(info, {"mp4", "1080p"}, std::nullopt);
        ASSERT_TRUE(match);
        // In the failure message -1 stands for an unknown length.
        EXPECT_EQ(match->totalSize, c.expected) << c.video.value_or(-1) << " + " << c.audio.value_or(-1);
        EXPECT_EQ(match->audioFormat.has_value(), c.audioPresent);

        // Audio only: the audio stream's own size, 0 when unknown.
        if (c.audioPresent) {
            // No quality with the id "audio" is listed here, yet the request still resolves to the
            // audio stream. The quality's total of 1000 plays no part in the size.
            const auto audioOnly = DownloadSelectionResolver::resolve(info, {"mp4", "audio"}, std::nullopt);
            ASSERT_TRUE(audioOnly);
            EXPECT_EQ(audioOnly->totalSize, c.audio.value_or(0));
        }
    }
}

} // namespace
} // namespace tarvio
