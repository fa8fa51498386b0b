// The JSON export kept in a task row's `parsed_info_json` column.
#include "sites/parsed_info_export.h"

#include "sites/parsed_video_info.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

// Checks the text that toFullJson makes from a ParsedVideoInfo, by exact string for a nearly empty
// page and as a parsed object for a fully filled one. The page builders supply the input, and
// documentOf and exportedObject turn the text back into Qt JSON for comparison. Subtitles,
// captions and chapters of the filled page are also decoded again with the model's own readers, so
// writer and readers must agree on keys and values. A table at the end settles which
// normalizedExtractionJson texts are embedded. No state is shared; each test builds its own page.
QJsonDocument documentOf(const QString &text) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text.toStdString();
    return document;
}

// Goes from page to parsed object in one step for tests that look at single keys and not at the
// text.
QJsonObject exportedObject(const ParsedVideoInfo &info) {
    const auto text = toFullJson(info);
    // This check is non-fatal because gtest's ASSERT macros need a function returning void. On an
    // empty optional the test is marked failed and the empty object returned below keeps the
    // dereference from being reached.
    EXPECT_TRUE(text);
    return text ? documentOf(*text).object() : QJsonObject();
}

// Sets five strings and leaves the rest at the model's defaults. All the tests here build on it,
// directly or through richInfo, so a changed value also has to be changed in the exact text and in
// the large expected object.
ParsedVideoInfo minimalInfo() {
    ParsedVideoInfo info;
    info.videoId = QStringLiteral("v1");
    info.title = QStringLiteral("Title");
    info.author = QStringLiteral("Someone");
    info.siteName = QStringLiteral("vimeo");
    info.pageUrl = QStringLiteral("https://v.example/1");
    return info;
}

// Derives the whole track from its two arguments. For automaticCaptions and "de" the id is
// "automatic_captions:de", the name "DE" and the variant addresses end in "/de.vtt" and "/de.srt";
// the expected JSON spells these out.
SubtitleTrack subtitle(SubtitleCategory category, const QString &code) {
    SubtitleTrack track;
    track.id = rawValue(category) + u':' + code;
    track.languageKey = code;
    track.languageCode = code;
    track.languageName = code.toUpper();
    track.category = category;
    track.baseUrl = QStringLiteral("https://subs.example/") + code;
    // The order vtt, srt matters, since JSON arrays compare element by element. The last member of
    // each variant is exported as isPreferred.
    track.variants = {{QStringLiteral("vtt"), track.baseUrl + QStringLiteral(".vtt"), true},
                      {QStringLiteral("srt"), track.baseUrl + QStringLiteral(".srt"), false}};
    return track;
}

// Every field of the page filled, including those the export leaves out.
ParsedVideoInfo richInfo() {
    // Keeps the five strings of the minimal page, which reappear unchanged in the expected object.
    ParsedVideoInfo info = minimalInfo();
    info.duration = 754;
    info.thumbnailUrl = QStringLiteral("https://img.example/t.jpg");
    // From here down to the genre no field has a key in the JSON that RichPage expects. That test
    // compares whole objects, so exporting one of these values would make it fail.
    info.isLive = false;
    info.liveStatus = LiveStatus::wasLive;
    info.availability = VideoAvailability::premium;
    info.description = QStringLiteral("A description");
    info.uploadDate = QStringLiteral("20240102");
    info.viewCount = 9000000000LL;
    info.likeCount = 12;
    info.commentCount = 3;
    info.categories = {QStringLiteral("Music")};
    info.tags = {QStringLiteral("a"), QStringLiteral("b")};
    info.channelId = QStringLiteral("ch");
    info.channelUrl = QStringLiteral("https://v.example/ch");
    info.uploaderId = QStringLiteral("up");
    info.uploaderUrl = QStringLiteral("https://v.example/up");
    info.playlistId = QStringLiteral("pl");
    info.playlistTitle = QStringLiteral("List");
    info.playlistIndex = 2;
    info.playlistCount = 9;
    info.thumbnails = {{QStringLiteral("https://img.example/s.jpg"), 120, 90, -1}};
    info.ageLimit = 18;
    info.webpageUrl = QStringLiteral("https://v.example/1?canonical");
    info.originalUrl = QStringLiteral("https://v.example/1?orig");
    info.displayId = QStringLiteral("disp");
    info.fulltitle = QStringLiteral("Full title");
    info.epoch = 1700000000;
    info.location = QStringLiteral("Here");
    info.license = QStringLiteral("CC");
    info.series = QStringLiteral("S");
    info.season = QStringLiteral("Season 1");
    info.seasonNumber = 1;
    info.episodeNumber = 4;
    info.episode = QStringLiteral("Ep 4");
    info.heatmap = {{0, 10, 0.5}, {10, 20, 1}};
    info.releaseTimestamp = 1690000000;
    info.modifiedDate = QStringLiteral("20240103");
    info.creator = QStringLiteral("Creator");
    info.altTitle = QStringLiteral("Alt");
    info.releaseDate = QStringLiteral("20230101");
    info.extractor = QStringLiteral("Vimeo");
    info.extractorKey = QStringLiteral("VimeoIE");
    info.album = QStringLiteral("Album");
    info.artist = QStringLiteral("Artist");
    info.track = QStringLiteral("Track");
    info.trackNumber = 7;
    info.genre = QStringLiteral("Genre");

    // This context is stored only in the runtime metadata of the video stream below, and nothing
    // of it appears in the expected format entry.
    YouTubeRuntimeContext youTube;
    youTube.clientId = QStringLiteral("web");
    youTube.requestedClientId = QStringLiteral("web");
    youTube.baseClientId = QStringLiteral("web");
    youTube.clientName = QStringLiteral("WEB");
    youTube.clientVersion = QStringLiteral("2.0");

    VideoStreamFormat video;
    video.id = QStringLiteral("137");
    video.container = QStringLiteral("mp4");
    video.mimeType = QStringLiteral("video/mp4");
    video.hasVideo = true;
    video.width = 1920;
    video.height = 1080;
    video.codec = QStringLiteral("avc1.640028");
    video.bitrate = 4000000;
    // Too large for 32 bits, so a narrowing anywhere between the field and the JSON would show. It
    // is still far below 2^53, so a JSON number held as a double keeps it exact.
    video.contentLength = 50000000000LL;
    video.url = QStringLiteral("https://cdn.example/v/137");
    // Request headers are left out of the expected entry; the stream address is kept.
    video.httpHeaders = QMap<QString, QString>{{QStringLiteral("Referer"), QStringLiteral("https://v.example/")}};
    video.fps = 30;
    video.hdrType = QStringLiteral("SDR");
    video.qualityNote = QStringLiteral("1080p");
    // The exported codec is the "avc1.640028" set above, not this shorter vcodec. This field and
    // those after it, down to languagePreference, have no key in the expected entry.
    video.vcodec = QStringLiteral("avc1");
    video.acodec = QStringLiteral("none");
    video.vbr = 3900;
    video.language = QStringLiteral("en");
    video.formatNote = QStringLiteral("DASH video");
    video.dynamicRange = QStringLiteral("SDR");
    video.hasDrm = true;
    video.filesizeApprox = 51000000;
    video.quality = 10;
    video.preference = -5;
    video.languagePreference = 1;
    // Exported as the raw text "http_dash_segments". The audio stream below sets no protocol and
    // is expected to show "https".
    video.streamingProtocol = StreamingProtocol::dashSegments;
    video.manifestSource = QStringLiteral("dash");
    video.runtimeMetadata = ParseRuntimeMetadata{
        ParseSourceKind::dashManifest, QStringLiteral("web"), QStringLiteral("web"), QStringLiteral("web"),
        QStringLiteral("v"), QStringLiteral("WEB"), QStringLiteral("2.0"), QStringLiteral("cdn.example"),
        true, true, true, true, true, 1700000100, SiteRuntimeContext{youTube}};
    video.sourcePreference = -1;
    // Only the length of this list is exported, as dashFragmentCount 3. The addresses, paths and
    // durations of the fragments do not appear.
    video.dashFragments = QList<DashFragment>{
        {QStringLiteral("https://cdn.example/init.mp4"), std::nullopt, std::nullopt},
        {std::nullopt, QStringLiteral("seg-1.m4s"), 2.0},
        {std::nullopt, QStringLiteral("seg-2.m4s"), 2.0}};
    video.dashFragmentBaseUrl = QStringLiteral("https://cdn.example/base/");

    // Sets no width, height, frame rate or quality note, and the expected entry has none of these
    // keys. The flags hasVideo and isDrc, also not set, are still written as false.
    VideoStreamFormat audio;
    audio.id = QStringLiteral("140");
    audio.container = QStringLiteral("m4a");
    audio.mimeType = QStringLiteral("audio/mp4");
    audio.hasAudio = true;
    audio.codec = QStringLiteral("mp4a.40.2");
    audio.bitrate = 128000;
    audio.contentLength = 3000000;
    audio.url = QStringLiteral("https://cdn.example/a/140");
    audio.audioTrackId = QStringLiteral("en");
    audio.audioTrackName = QStringLiteral("English");
    audio.isDefault = true;
    audio.abr = 128;
    audio.asr = 44100;
    audio.audioChannels = 2;
    audio.runtimeMetadata = ParseRuntimeMetadata{};
    // The three streams carry three different kinds of site context: YouTube here above, Bilibili
    // for this one and a generic map for the last. The export has to drop each of them.
    audio.runtimeMetadata->siteContext = SiteRuntimeContext{BilibiliRuntimeContext{QStringLiteral("BV1"), 1, 2}};
    // A list that is set but empty is not the same as no list. This stream exports
    // dashFragmentCount 0, while the next one never sets the field and has no such key.
    audio.dashFragments = QList<DashFragment>{};

    // Same id as the audio stream above: the export takes the container of the first one.
    VideoStreamFormat duplicate;
    duplicate.id = QStringLiteral("140");
    duplicate.container = QStringLiteral("webm");
    duplicate.mimeType = QStringLiteral("audio/webm");
    // No bitrate or content length is given for this stream. The export still writes bitrate as 0
    // but omits contentLength.
    duplicate.hasAudio = true;
    duplicate.isDrc = true;
    duplicate.codec = QStringLiteral("opus");
    duplicate.url = QStringLiteral("https://cdn.example/a/140.m3u8");
    duplicate.streamingProtocol = StreamingProtocol::hlsManifest;
    duplicate.hlsMediaPlaylistUrl = QStringLiteral("https://cdn.example/a/media.m3u8");
    duplicate.runtimeMetadata = ParseRuntimeMetadata{};
    duplicate.runtimeMetadata->sourceKind = ParseSourceKind::hlsManifest;
    duplicate.runtimeMetadata->siteContext =
        SiteRuntimeContext{GenericRuntimeContext{{{QStringLiteral("k"), QStringLiteral("v")}}}};

    // The audio stream must stay ahead of the duplicate. Format "140" then resolves to m4a; with
    // the two swapped, the first match would be webm and both audio track sections would change.
    info.formats = {video, audio, duplicate};

    // The total is the sum of the two streams it names: 50000000000 for "137" plus 3000000 for
    // "140" gives 50003000000.
    const VideoQuality hd{QStringLiteral("1080p"), QStringLiteral("1080p"), 1080, QStringLiteral("137"),
                          QStringLiteral("140"), 50003000000LL};
    // With sound alone, the audio stream's id sits in the video slot and the audio slot is empty.
    // The export therefore has videoFormatId "140", no audioFormatId, and a height of 0 that is
    // still written.
    const VideoQuality audioOnly{QStringLiteral("audio"), QStringLiteral("Audio"), 0, QStringLiteral("140"),
                                 std::nullopt, 3000000};
    info.qualities = {hd, audioOnly};
    // No stream above uses the container mkv, so the expected mkv group can come only from this
    // map and not from regrouping the formats.
    info.qualitiesByContainer = {{QStringLiteral("mp4"), {hd}}, {QStringLiteral("mkv"), {hd, audioOnly}}};

    SubtitleTrack translated = subtitle(SubtitleCategory::automaticCaptions, QStringLiteral("de"));
    translated.isTranslated = true;
    translated.originLanguageCode = QStringLiteral("en");
    // The key for this value in the export is sourceClientId, not the field's name.
    translated.extractorSourceId = QStringLiteral("web");
    info.subtitles = {subtitle(SubtitleCategory::subtitles, QStringLiteral("en"))};
    info.automaticCaptions = {translated};

    // The second chapter has no end, so its exported object has no endTimeMs key at all.
    info.chapters = {{QStringLiteral("Intro"), 0, 60000}, {QStringLiteral("Rest"), 60000, std::nullopt}};
    // The first track names format "140" and so gets container "m4a". The second names "missing",
    // which matches no stream: its entry has no container key, and it is filed under "unknown" in
    // audioTracksByContainer.
    info.audioTracks = {
        {QStringLiteral("en"), QStringLiteral("en"), QStringLiteral("English"), true, false, QStringLiteral("140"),
         QStringLiteral("mp4a.40.2"), 128000, 3000000},
        {QStringLiteral("x"), QStringLiteral("__default__"), QStringLiteral("Default"), false, true,
         QStringLiteral("missing"), QStringLiteral("opus"), 64000, std::nullopt},
    };
    info.metaJson = QStringLiteral(R"({"id":"v1"})");
    // The blanks in this text are deliberate input for the blank count in RichPage: they must
    // vanish when the value is embedded as JSON and written compactly.
    info.normalizedExtractionJson = QStringLiteral(R"({"kind": "media", "streams": [1, 2]})");
    info.parseReportText = QStringLiteral("report");
    info.parseReportJson = QStringLiteral("{}");
    // The one exported value that contains blanks. Its slash also has to come out escaped.
    info.warnings = {QStringLiteral("slow / partial")};
    return info;
}

// Comparing the raw string pins down what an object comparison cannot see, such as key order,
// spacing and escaping. A key that the export newly writes for every page has to be added here at
// its sorted place.
TEST(ParsedInfoExport, MinimalPageExactText) {
    // Sorted keys, compact, escaped slashes, empty collections present, absent optionals gone.
    EXPECT_EQ(toFullJson(minimalInfo()),
              QStringLiteral(R"({"audioTracks":[],"audioTracksByContainer":{},"author":"Someone",)"
                             R"("automaticCaptions":[],"chapters":[],"duration":0,"formats":[],)"
                             R"("pageUrl":"https:\/\/v.example\/1","qualities":[],"qualitiesByContainer":{},)"
                             R"("siteName":"vimeo","subtitles":[],"title":"Title","videoId":"v1"})"));
}

// Works in three stages: properties of the raw text, the whole parsed object against a handwritten
// one, and then decoding parts of it back into model types.
TEST(ParsedInfoExport, RichPage) {
    const ParsedVideoInfo info = richInfo();
    const auto text = toFullJson(info);
    // Fatal, because the text is dereferenced from here on.
    ASSERT_TRUE(text);
    // Searches the whole text, values included, so no exported string in richInfo may contain
    // these four letters.
    EXPECT_FALSE(text->contains(QLatin1String("null")));
    // Compact: the only blanks are the two inside the warning text.
    EXPECT_EQ(text->count(u' '), 2);
    // Looks for a slash whose preceding character is not a backslash. The text of an object starts
    // with a brace, so no slash can escape the pattern for lack of a preceding character.
    EXPECT_FALSE(text->contains(QRegularExpression(QStringLiteral(R"([^\\]/)")))) << text->toStdString();
    // Both keys begin with "aut" and differ at the fourth letter, where h sorts before o.
    EXPECT_LT(text->indexOf(QLatin1String("\"author\"")), text->indexOf(QLatin1String("\"automaticCaptions\"")));
    EXPECT_LT(text->indexOf(QLatin1String("\"automaticCaptions\"")), text->indexOf(QLatin1String("\"chapters\"")));

    // Parsing the literal removes its layout, so keys may stand in any order here, but array
    // elements must follow the order of richInfo. Tracks inside audioTracksByContainer have no
    // container key of their own, unlike the same tracks in audioTracks.
    const QJsonObject expected = documentOf(QStringLiteral(R"({
        "videoId": "v1", "title": "Title", "author": "Someone", "duration": 754, "siteName": "vimeo",
        "pageUrl": "https://v.example/1", "thumbnailUrl": "https://img.example/t.jpg",
        "formats": [
            {"id": "137", "container": "mp4", "mimeType": "video/mp4", "codec": "avc1.640028",
             "url": "https://cdn.example/v/137", "hasVideo": true, "hasAudio": false, "isDefault": false,
             "isDrc": false, "bitrate": 4000000, "streamingProtocol": "http_dash_segments", "width": 1920,
             "height": 1080, "fps": 30, "contentLength": 50000000000, "hdrType": "SDR", "qualityNote": "1080p",
             "manifestSource": "dash", "dashFragmentBaseUrl": "https://cdn.example/base/", "dashFragmentCount": 3},
            {"id": "140", "container": "m4a", "mimeType": "audio/mp4", "codec": "mp4a.40.2",
             "url": "https://cdn.example/a/140", "hasVideo": false, "hasAudio": true, "isDefault": true,
             "isDrc": false, "bitrate": 128000, "streamingProtocol": "https", "contentLength": 3000000,
             "audioTrackId": "en", "audioTrackName": "English", "dashFragmentCount": 0},
            {"id": "140", "container": "webm", "mimeType": "audio/webm", "codec": "opus",
             "url": "https://cdn.example/a/140.m3u8", "hasVideo": false, "hasAudio": true, "isDefault": false,
             "isDrc": true, "bitrate": 0, "streamingProtocol": "m3u8_native",
             "hlsMediaPlaylistUrl": "https://cdn.example/a/media.m3u8"}
        ],
        "qualities": [
            {"id": "1080p", "label": "1080p", "height": 1080, "videoFormatId": "137", "audioFormatId": "140",
             "totalSize": 50003000000},
            {"id": "audio", "label": "Audio", "height": 0, "videoFormatId": "140", "totalSize": 3000000}
        ],
        "qualitiesByContainer": {
            "mp4": [{"id": "1080p", "label": "1080p", "height": 1080, "videoFormatId": "137",
                     "audioFormatId": "140", "totalSize": 50003000000}],
            "mkv": [{"id": "1080p", "label": "1080p", "height": 1080, "videoFormatId": "137",
                     "audioFormatId": "140", "totalSize": 50003000000},
                    {"id": "audio", "label": "Audio", "height": 0, "videoFormatId": "140", "totalSize": 3000000}]
        },
        "subtitles": [
            {"id": "subtitles:en", "languageKey": "en", "languageCode": "en", "languageName": "EN",
             "baseUrl": "https://subs.example/en", "isAutoGenerated": false, "category": "subtitles",
             "isTranslated": false, "variants": [
                {"ext": "vtt", "url": "https://subs.example/en.vtt", "isPreferred": true},
                {"ext": "srt", "url": "https://subs.example/en.srt", "isPreferred": false}]}
        ],
        "automaticCaptions": [
            {"id": "automatic_captions:de", "languageKey": "de", "languageCode": "de", "languageName": "DE",
             "baseUrl": "https://subs.example/de", "isAutoGenerated": true, "category": "automatic_captions",
             "isTranslated": true, "originLanguageCode": "en", "sourceClientId": "web", "variants": [
                {"ext": "vtt", "url": "https://subs.example/de.vtt", "isPreferred": true},
                {"ext": "srt", "url": "https://subs.example/de.srt", "isPreferred": false}]}
        ],
        "audioTracks": [
            {"id": "en", "trackId": "en", "trackName": "English", "formatId": "140", "codec": "mp4a.40.2",
             "isDefault": true, "isDrc": false, "bitrate": 128000, "contentLength": 3000000, "container": "m4a"},
            {"id": "x", "trackId": "__default__", "trackName": "Default", "formatId": "missing", "codec": "opus",
             "isDefault": false, "isDrc": true, "bitrate": 64000}
        ],
        "audioTracksByContainer": {
            "m4a": [{"id": "en", "trackId": "en", "trackName": "English", "formatId": "140", "codec": "mp4a.40.2",
                     "isDefault": true, "isDrc": false, "bitrate": 128000, "contentLength": 3000000}],
            "unknown": [{"id": "x", "trackId": "__default__", "trackName": "Default", "formatId": "missing",
                         "codec": "opus", "isDefault": false, "isDrc": true, "bitrate": 64000}]
        },
        "chapters": [{"title": "Intro", "startTimeMs": 0, "endTimeMs": 60000}, {"title": "Rest", "startTimeMs": 60000}],
        "normalizedExtraction": {"kind": "media", "streams": [1, 2]},
        "warnings": ["slow / partial"]
    })")).object();
    const QJsonObject actual = documentOf(*text).object();
    // Equality covers every nested key, so an unexpected extra key fails just as a missing one
    // does.
    EXPECT_EQ(actual, expected) << text->toStdString();

    // What post-processing reads back after a restart decodes to the same tracks and chapters.
    const auto decodeTracks = [](const QJsonValue &array) {
        QList<SubtitleTrack> tracks;
        // A track that does not decode becomes a default one instead of being skipped. The list
        // keeps its length and the mismatch shows at the right position.
        for (const QJsonValue &value : array.toArray())
            tracks.append(subtitleTrackFromJson(value.toObject()).value_or(SubtitleTrack{}));
        return tracks;
    };
    EXPECT_EQ(decodeTracks(actual.value(QStringLiteral("subtitles"))), info.subtitles);
    EXPECT_EQ(decodeTracks(actual.value(QStringLiteral("automaticCaptions"))), info.automaticCaptions);
    QList<VideoChapter> chapters;
    for (const QJsonValue &value : actual.value(QStringLiteral("chapters")).toArray())
        chapters.append(videoChapterFromJson(value.toObject()).value_or(VideoChapter{}));
    // Equality here needs the absent endTimeMs of "Rest" to be read back as an unset end, not as
    // 0.
    EXPECT_EQ(chapters, info.chapters);
}

// Objects and arrays are embedded as parsed values. Valid JSON scalars, broken JSON and empty text
// leave the key out, and the export as a whole must still succeed, which exportedObject checks.
TEST(ParsedInfoExport, NormalizedExtractionIsEmbeddedOnlyAsObjectOrArray) {
    const struct {
        const char *text;
        // Unset means that the key must be absent from the export, not that it holds some empty
        // value.
        std::optional<QJsonValue> embedded;
    } cases[] = {
        {R"({"a": {"b": 1}})", QJsonValue(QJsonObject{{QStringLiteral("a"), QJsonObject{{QStringLiteral("b"), 1}}}})},
        {R"([1, "two"])", QJsonValue(QJsonArray{1, QStringLiteral("two")})},
        {"true", std::nullopt},
        {"42", std::nullopt},
        {R"("text")", std::nullopt},
        {"{not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) {
        // Adds the input text to any failure message, since all cases run through the same
        // assertions.
        SCOPED_TRACE(c.text);
        ParsedVideoInfo info = minimalInfo();
        info.normalizedExtractionJson = QString::fromUtf8(c.text);
        const QJsonObject object = exportedObject(info);
        // The rest of the export is unaffected either way.
        EXPECT_EQ(object.value(QStringLiteral("videoId")), QStringLiteral("v1"));
        // Absence is tested with contains, because value returns an undefined QJsonValue for a
        // missing key and would not state the rule as plainly.
        if (c.embedded)
            EXPECT_EQ(object.value(QStringLiteral("normalizedExtraction")), *c.embedded);
        else
            EXPECT_FALSE(object.contains(QStringLiteral("normalizedExtraction")));
    }
}

} // namespace
} // namespace tarvio
