/*
 * Pins down how the extractor's JSON becomes the program's own types: a media item with its
 * formats, qualities, audio tracks and subtitles, or a collection with its entries. Each test
 * parses a JSON text with document() and passes the object to one mapping function; table cases
 * either carry a check for the fields they concern or list the expected values. The inputs mix
 * proper values with missing, wrongly typed and oversized ones, because the fallback for each is
 * part of the contract. The collection tests also cover limits, warnings and the count of entries
 * that could not be shown.
 */
#include "extractor/ytdlp_document_mapping.h"

#include "extractor/ytdlp_collection_mapping.h"
#include "extractor/ytdlp_json_bridge.h"
#include "storage/localization.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>

namespace tarvio {
namespace {

using namespace YTDLPJSONBridge;

// A malformed test text is reported but does not stop the test; the caller then goes on with an
// empty object. The same empty object comes back, without a report, for JSON that is an array.
QJsonObject document(const QByteArray &json) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json.toStdString();
    return doc.object();
}

// UTF-8 decoding lets the Chinese subtitle name be compared as characters.
QString s(const char *text) { return QString::fromUtf8(text); }

// One document that fills nearly every field, with some values deliberately of another type:
// counts as text, a number as an id, a text where a list belongs. The checks show which of these
// are converted and which are dropped.
TEST(ExtractorDocument, MediaItemFromAFullDocument) {
    const QJsonObject info = document(R"({
        "id": "abc", "title": "A title", "uploader": "Someone", "channel": "Chan", "duration": 12.9,
        "thumbnail": "https://i/t.jpg", "webpage_url": "https://site/watch/abc", "is_live": false,
        "live_status": "was_live", "availability": "needs_auth", "description": "D", "upload_date": "20240102",
        "view_count": "12345", "like_count": 7, "comment_count": "1,234", "categories": ["Music", 7, null],
        "tags": "not a list", "channel_id": "C1", "channel_url": "https://c", "uploader_id": 99,
        "uploader_url": "https://u", "playlist_id": "P", "playlist_title": "PT", "playlist_index": 2,
        "playlist_count": "9", "age_limit": 18, "original_url": "https://o", "display_id": "d",
        "fulltitle": "F", "epoch": 1700000000, "location": "L", "license": "CC", "series": "S", "season": "S1",
        "season_number": 1, "episode_number": "3", "episode": "E", "release_timestamp": 1600000000,
        "modified_date": "20240103", "creator": "Cr", "alt_title": "Alt", "release_date": "20240101",
        "extractor": "generic", "extractor_key": "Generic", "album": "Al", "artist": "Ar", "track": "T",
        "track_number": "3", "genre": "G",
        "thumbnails": [{"url": "https://i/1.jpg", "width": 120, "height": 90}, {"url": "", "preference": 5},
                       {"url": "https://i/2.jpg", "preference": -1}],
        "heatmap": [{"start_time": 0, "end_time": 1.5, "value": 0.25}, {"start_time": 1.5, "end_time": 3}],
        "chapters": [{"title": "Intro", "start_time": 12.3456}, {"title": 3, "start_time": 20, "end_time": 30.5},
                     {"start_time": 40}],
        "formats": [{"format_id": "18", "url": "https://v/18.mp4", "vcodec": "avc1", "acodec": "mp4a.40.2"}]
    })");
    const ParsedVideoInfo item = buildParsedVideoInfo(s("vimeo"), s("https://page/arg"), info);
    EXPECT_EQ(item.videoId, s("abc"));
    EXPECT_EQ(item.title, s("A title"));
    EXPECT_EQ(item.author, s("Someone"));
    // Fractions of a second are cut off, not rounded: 12.9 gives 12.
    EXPECT_EQ(item.duration, 12);
    EXPECT_EQ(item.thumbnailUrl, s("https://i/t.jpg"));
    EXPECT_EQ(item.siteName, s("vimeo"));
    // The document's webpage_url wins over the address passed as argument.
    EXPECT_EQ(item.pageUrl, s("https://site/watch/abc"));
    EXPECT_EQ(item.webpageUrl, s("https://site/watch/abc"));
    // live_status decides here although is_live is false in the same document.
    EXPECT_EQ(item.liveStatus, LiveStatus::wasLive);
    EXPECT_EQ(item.availability, VideoAvailability::needsAuth);
    // A count may arrive as text made of digits.
    EXPECT_EQ(item.viewCount, 12345);
    EXPECT_EQ(item.likeCount, 7);
    // "1,234" is no plain number, so the count stays unset instead of becoming 1 or 1234.
    EXPECT_FALSE(item.commentCount.has_value());
    // The number 7 turns into text and null is left out, so three elements give two categories.
    EXPECT_EQ(item.categories, (QStringList{s("Music"), s("7")}));
    // A text in place of a list gives no tags; it is not taken as a single tag.
    EXPECT_TRUE(item.tags.isEmpty());
    EXPECT_EQ(item.uploaderId, s("99"));
    EXPECT_EQ(item.playlistIndex, 2);
    EXPECT_EQ(item.playlistCount, 9);
    EXPECT_EQ(item.episodeNumber, 3);
    EXPECT_EQ(item.epoch, 1700000000);
    EXPECT_EQ(item.releaseTimestamp, 1600000000);
    EXPECT_EQ(item.extractorKey, s("Generic"));
    EXPECT_FALSE(item.trackNumber.has_value());  // a text is not trusted for the track number
    EXPECT_EQ(item.genre, s("G"));
    // The thumbnail with an empty URL is dropped despite its preference of 5. A missing preference
    // becomes 0, while missing sizes stay unset.
    EXPECT_EQ(item.thumbnails, (QList<ThumbnailInfo>{{s("https://i/1.jpg"), 120, 90, 0}, {s("https://i/2.jpg"), {}, {}, -1}}));
    // The second point has no value and is left out; it is not filled in with zero.
    EXPECT_EQ(item.heatmap, (QList<HeatmapPoint>{{0, 1.5, 0.25}}));
    // Chapter times are whole milliseconds with the rest cut off: 12.3456 s gives 12345. A missing
    // end stays unset, the numeric title 3 becomes text, and the third chapter is dropped because
    // it has no title.
    EXPECT_EQ(item.chapters, (QList<VideoChapter>{{s("Intro"), 12345, std::nullopt}, {s("3"), 20000, 30500}}));
    ASSERT_EQ(item.formats.size(), 1);
    EXPECT_EQ(item.formats[0].id, s("18"));
    EXPECT_TRUE(item.warnings.isEmpty());
    EXPECT_FALSE(item.parseReportText.has_value());

    // The document written back with its members in name order, whatever order they came in.
    const QJsonObject reordered = document(R"({"b": 1, "a": {"z": true, "y": [2, "x"]}})");
    const ParsedVideoInfo small = buildParsedVideoInfo(s("x"), s("https://p"), reordered);
    // Sorting reaches nested objects as well, so "y" comes before "z", while the array [2,"x"]
    // keeps its order. The output is compact, without spaces.
    EXPECT_EQ(small.metaJson, s(R"({"a":{"y":[2,"x"],"z":true},"b":1})"));
}

// Each case gives a document with few or odd fields and checks only the fields it concerns. Values
// that cannot be used fall back and do not wrap or get guessed: a duration of "15" gives 15, while
// "1:30" and 1e12 both give 0.
TEST(ExtractorDocument, MediaItemDefaultsAndOddValues) {
    using Check = std::function<void(const ParsedVideoInfo &)>;
    const struct {
        const char *json;
        Check check;
    } cases[] = {
        {R"({})",
         [](const ParsedVideoInfo &i) {
             // Static, so the pattern is compiled once. A document without an id gets a generated
             // one in the usual UUID layout, with upper-case digits and no braces.
             static const QRegularExpression uuid(
                 s("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
             EXPECT_TRUE(uuid.match(i.videoId).hasMatch()) << i.videoId.toStdString();
             // Without a title the item is named by its id, here the generated one.
             EXPECT_EQ(i.title, i.videoId);
             EXPECT_EQ(i.author, QString());
             EXPECT_EQ(i.duration, 0);
             EXPECT_EQ(i.pageUrl, s("https://page"));
             // The page argument fills pageUrl but not webpageUrl, which stays a record of what
             // the document itself said.
             EXPECT_FALSE(i.webpageUrl.has_value());
             EXPECT_EQ(i.liveStatus, LiveStatus::notLive);
             EXPECT_EQ(i.availability, VideoAvailability::public_);
             EXPECT_TRUE(i.formats.isEmpty());
             EXPECT_EQ(i.metaJson, s("{}"));
         }},
        {R"({"id": "", "title": ""})",
         [](const ParsedVideoInfo &i) {
             // An id that is present but empty is kept. Only a missing one is replaced by a
             // generated id, and the same goes for the title.
             EXPECT_EQ(i.videoId, QString());
             EXPECT_EQ(i.title, QString());
         }},
        {R"({"channel": "C", "extractor_key": "K"})", [](const ParsedVideoInfo &i) { EXPECT_EQ(i.author, s("C")); }},
        // No uploader and no channel: no author, rather than the extractor's or the site's name.
        {R"({"extractor_key": "HTML5MediaEmbed"})", [](const ParsedVideoInfo &i) { EXPECT_EQ(i.author, QString()); }},
        {R"({"duration": "15"})", [](const ParsedVideoInfo &i) { EXPECT_EQ(i.duration, 15); }},
        {R"({"duration": "1:30"})", [](const ParsedVideoInfo &i) { EXPECT_EQ(i.duration, 0); }},
        {R"({"duration": 1e12})", [](const ParsedVideoInfo &i) { EXPECT_EQ(i.duration, 0); }},
        {R"({"live_status": "live", "availability": "private"})",
         [](const ParsedVideoInfo &i) {
             // "live" and "private" are not among the values recognised here, so both fields take
             // their defaults.
             EXPECT_EQ(i.liveStatus, LiveStatus::notLive);
             EXPECT_EQ(i.availability, VideoAvailability::public_);
         }},
        {R"({"is_live": "true"})", [](const ParsedVideoInfo &i) { EXPECT_FALSE(i.isLive); }},
        {R"({"is_live": 1})", [](const ParsedVideoInfo &i) { EXPECT_TRUE(i.isLive); }},
        {R"({"track_number": 3})", [](const ParsedVideoInfo &i) { EXPECT_EQ(i.trackNumber, 3); }},
        {R"({"track_number": 3.5})", [](const ParsedVideoInfo &i) { EXPECT_FALSE(i.trackNumber.has_value()); }},
        {R"({"title": 42, "id": true, "uploader": null, "channel": ["x"], "thumbnail": {}})",
         [](const ParsedVideoInfo &i) {
             EXPECT_EQ(i.title, s("42"));
             // A boolean is converted to text as a number, so true becomes "1".
             EXPECT_EQ(i.videoId, s("1"));
             // Neither null nor a list can serve as a name, so the uploader and then the channel
             // are both passed over.
             EXPECT_EQ(i.author, QString());
             EXPECT_FALSE(i.thumbnailUrl.has_value());
         }},
        {R"({"formats": {"url": "x"}, "subtitles": [], "chapters": "x", "thumbnails": [1], "heatmap": null})",
         [](const ParsedVideoInfo &i) {
             // A value of the wrong kind where a list or map belongs yields an empty result, never
             // a failed parse. The chapter cases that follow go further: one element that is no
             // object empties the whole list, and times too large to hold drop their chapter.
             EXPECT_TRUE(i.formats.isEmpty());
             EXPECT_TRUE(i.subtitles.isEmpty());
             EXPECT_TRUE(i.chapters.isEmpty());
             EXPECT_TRUE(i.thumbnails.isEmpty());
             EXPECT_TRUE(i.heatmap.isEmpty());
         }},
        {R"({"chapters": [{"title": "a", "start_time": 1}, "b"]})",
         [](const ParsedVideoInfo &i) { EXPECT_TRUE(i.chapters.isEmpty()); }},
        {R"({"chapters": [{"title": "huge", "start_time": 1e300}, {"title": "end", "start_time": 1, "end_time": -1e300}]})",
         [](const ParsedVideoInfo &i) { EXPECT_TRUE(i.chapters.isEmpty()); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        c.check(buildParsedVideoInfo(s("site"), s("https://page"), document(c.json)));
    }
    // A fresh id on every parse.
    EXPECT_NE(buildParsedVideoInfo(s("x"), s("p"), {}).videoId, buildParsedVideoInfo(s("x"), s("p"), {}).videoId);
}

// Progress is reported step by step even for an empty document, so the whole sequence can be
// checked without any input.
TEST(ExtractorDocument, MediaMappingReportsItsSteps) {
    QStringList steps;
    (void)buildParsedVideoInfo(s("x"), s("p"), {}, [&](const QString &t) { steps.append(t); });
    // The list is compared as a whole: adding, removing or moving a step in the mapping has to be
    // matched here.
    EXPECT_EQ(steps, (QStringList{L(QStringLiteral("parse.step.basicInfo")), L(QStringLiteral("parse.step.cover")), L(QStringLiteral("parse.step.formats")),
                                  L(QStringLiteral("parse.step.qualities")), L(QStringLiteral("parse.step.subtitles")), L(QStringLiteral("parse.step.chapters")),
                                  L(QStringLiteral("parse.step.audioTracks")), L(QStringLiteral("parse.step.previewSummary")), L(QStringLiteral("parse.step.coverCandidates")),
                                  L(QStringLiteral("parse.step.buildPreview"))}));
}

// One audio-only format and two video-only ones, to show how the item's selectable qualities are
// put together from separate streams.
TEST(ExtractorDocument, MediaItemOffersQualitiesAndAudioTracksOfItsFormats) {
    const ParsedVideoInfo item = buildParsedVideoInfo(s("x"), s("https://p"), document(R"({"duration": 10, "formats": [
        {"format_id": "a", "url": "https://v/a.m4a", "ext": "m4a", "vcodec": "none", "acodec": "mp4a.40.2",
         "tbr": 128, "filesize": 160000},
        {"format_id": "v720", "url": "https://v/720.mp4", "ext": "mp4", "vcodec": "avc1.64001f", "acodec": "none",
         "height": 720, "width": 1280, "tbr": 2000, "filesize": 2500000},
        {"format_id": "w480", "url": "https://v/480.webm", "ext": "webm", "vcodec": "vp9", "acodec": "none",
         "height": 480, "width": 854, "tbr": 800}]})"));
    QStringList ids;
    for (const VideoQuality &quality : item.qualities)
        ids.append(quality.id);
    // The taller video comes first, and the audio-only format makes no quality of its own.
    EXPECT_EQ(ids, (QStringList{s("720p"), s("480p")}));
    ASSERT_FALSE(item.qualities.isEmpty());
    EXPECT_EQ(item.qualities[0].videoFormatId, s("v720"));
    EXPECT_EQ(item.qualities[0].audioFormatId, s("a"));
    // The size of a pair is the sum of both streams: 2500000 for the video plus 160000 for the
    // audio.
    EXPECT_EQ(item.qualities[0].totalSize, 2660000);
    // The same qualities are also grouped by container, and the m4a audio does not add a group.
    EXPECT_EQ(item.qualitiesByContainer.keys(), (QStringList{s("mp4"), s("webm")}));
    EXPECT_EQ(item.qualitiesByContainer.value(s("webm")).value(0).videoFormatId, s("w480"));
    ASSERT_EQ(item.audioTracks.size(), 1);
    // The audio format names no language, so its track gets this fixed id.
    EXPECT_EQ(item.audioTracks[0].trackId, s("__default__"));
    EXPECT_EQ(item.audioTracks[0].formatId, s("a"));

    // A document without formats offers nothing.
    const ParsedVideoInfo empty = buildParsedVideoInfo(s("x"), s("https://p"), {});
    EXPECT_TRUE(empty.qualities.isEmpty());
    EXPECT_TRUE(empty.qualitiesByContainer.isEmpty());
    EXPECT_TRUE(empty.audioTracks.isEmpty());
}

// Wraps the formats in a document. formatJson may hold several objects separated by commas, and a
// non-empty root must end with a comma because the "formats" member follows it directly.
QList<VideoStreamFormat> formatsOf(const char *formatJson, const char *site = "vimeo", const char *root = "") {
    return parseFormats(s(site), document(QByteArray("{") + root + R"("formats": [)" + formatJson + "]}"));
}

// Each case holds a single format and says whether it survives; formats without a URL, or with
// both codecs "none", do not. Rates are turned from kilobits into bits, with tbr used before abr:
// 1234.5 beside an abr of 128 gives 1234500. A rate of 1e300 gives 0.
TEST(ExtractorDocument, Formats) {
    using Check = std::function<void(const VideoStreamFormat &)>;
    const struct {
        const char *json;
        bool kept;
        Check check;
    } cases[] = {
        {R"({"url": "https://v/a.m4a", "vcodec": "none", "acodec": "mp4a.40.2", "format_id": "140", "abr": 128})",
         true,
         [](const VideoStreamFormat &f) {
             // "none" is the extractor's statement that a stream is absent, unlike a missing
             // codec, which leaves the question open.
             EXPECT_FALSE(f.hasVideo);
             EXPECT_TRUE(f.hasAudio);
             // With no video present the general codec field takes the audio codec.
             EXPECT_EQ(f.codec, s("mp4a.40.2"));
             EXPECT_EQ(f.vcodec, s("none"));
             // No ext is given, so the container comes from the URL's ending, and the MIME type is
             // built from it with "audio" because there is no video.
             EXPECT_EQ(f.container, s("m4a"));
             EXPECT_EQ(f.mimeType, s("audio/m4a"));
             // Neither tbr nor vbr is given, so abr is used: 128 kilobits become 128000 bits.
             EXPECT_EQ(f.bitrate, 128000);
             EXPECT_EQ(f.abr, 128);
         }},
        // Codecs missing (a direct file link, a plain HLS playlist): unknown, so both present.
        {R"({"url": "https://v/clip.mp4", "format_id": "mp4", "vcodec": null})", true,
         [](const VideoStreamFormat &f) {
             EXPECT_TRUE(f.hasVideo);
             EXPECT_TRUE(f.hasAudio);
             EXPECT_EQ(f.codec, QString());
             EXPECT_FALSE(f.vcodec.has_value());
             EXPECT_FALSE(f.acodec.has_value());
             EXPECT_EQ(f.streamingProtocol, StreamingProtocol::progressive);
             EXPECT_EQ(f.mimeType, s("video/mp4"));
         }},
        {R"({"url": "https://v/video-only", "acodec": "none"})", true,
         [](const VideoStreamFormat &f) {
             EXPECT_TRUE(f.hasVideo);
             EXPECT_FALSE(f.hasAudio);
             // Without a format_id the URL itself serves as the id.
             EXPECT_EQ(f.id, s("https://v/video-only"));
             // The URL has no file ending and there is no ext, so the container falls back to mp4.
             EXPECT_EQ(f.container, s("mp4"));
         }},
        {R"({"url": "https://v/x", "vcodec": "none", "acodec": "none"})", false, {}},
        {R"({"url": "", "vcodec": "avc1"})", false, {}},
        {R"({"vcodec": "avc1"})", false, {}},
        {R"({"url": "https://v/i.m3u8", "protocol": "m3u8_native", "vcodec": "avc1", "acodec": "mp4a"})", true,
         [](const VideoStreamFormat &f) {
             EXPECT_EQ(f.streamingProtocol, StreamingProtocol::hlsManifest);
             // For an HLS stream the format's own URL is also recorded as the media playlist.
             EXPECT_EQ(f.hlsMediaPlaylistUrl, s("https://v/i.m3u8"));
             EXPECT_EQ(f.manifestSource, s("m3u8_native"));
             EXPECT_EQ(f.container, s("m3u8"));
         }},
        {R"({"url": "https://v/m.mpd", "protocol": "http_dash_segments", "fragment_base_url": "https://v/",
             "fragments": [{"path": "init.mp4"}, {"path": "1.m4s", "duration": 2.0}, {"url": "https://x/2.m4s"}, {}]})",
         true,
         [](const VideoStreamFormat &f) {
             EXPECT_EQ(f.streamingProtocol, StreamingProtocol::dashSegments);
             EXPECT_EQ(f.dashFragmentBaseUrl, s("https://v/"));
             ASSERT_TRUE(f.dashFragments.has_value());
             // Fragments keep their order, and each keeps the fields it has, either a path or a
             // full URL. The last, empty object still takes a place in the list and does not
             // shorten it.
             EXPECT_EQ(*f.dashFragments, (QList<DashFragment>{{std::nullopt, s("init.mp4"), std::nullopt},
                                                              {std::nullopt, s("1.m4s"), 2.0},
                                                              {s("https://x/2.m4s"), std::nullopt, std::nullopt},
                                                              {}}));
             EXPECT_FALSE(f.hlsMediaPlaylistUrl.has_value());
         }},
        {R"({"url": "https://v/m.mpd", "protocol": "http_dash_segments", "fragment_base_url": "https://v/"})", true,
         [](const VideoStreamFormat &f) {
             EXPECT_EQ(f.streamingProtocol, StreamingProtocol::dashSegments);
             EXPECT_FALSE(f.dashFragments.has_value());
             // The base address is given in this document, but with no fragments to apply it to,
             // it is dropped too.
             EXPECT_FALSE(f.dashFragmentBaseUrl.has_value());
         }},
        {R"({"url": "rtmp://v/live", "protocol": "rtmp"})", true,
         [](const VideoStreamFormat &f) {
             // A protocol the mapping does not single out counts as progressive, while its raw
             // name is kept in manifestSource. The match is case-sensitive: "M3U8" in the next
             // case is progressive too.
             EXPECT_EQ(f.streamingProtocol, StreamingProtocol::progressive);
             EXPECT_EQ(f.manifestSource, s("rtmp"));
         }},
        {R"({"url": "https://v/a", "protocol": "M3U8"})", true,
         [](const VideoStreamFormat &f) { EXPECT_EQ(f.streamingProtocol, StreamingProtocol::progressive); }},
        {R"({"url": "https://v/a", "dynamic_range": "SDR"})", true,
         [](const VideoStreamFormat &f) {
             // SDR is noted as the dynamic range but is not an HDR type, so hdrType stays unset.
             EXPECT_FALSE(f.hdrType.has_value());
             EXPECT_EQ(f.dynamicRange, s("SDR"));
         }},
        {R"({"url": "https://v/a", "dynamic_range": "HDR10"})", true,
         [](const VideoStreamFormat &f) {
             EXPECT_EQ(f.hdrType, s("HDR10"));
             EXPECT_EQ(f.dynamicRange, s("HDR10"));
         }},
        {R"({"url": "https://v/a", "tbr": 1234.5, "abr": 128})", true,
         [](const VideoStreamFormat &f) { EXPECT_EQ(f.bitrate, 1234500); }},
        {R"({"url": "https://v/a", "vbr": "800"})", true, [](const VideoStreamFormat &f) { EXPECT_EQ(f.bitrate, 800000); }},
        {R"({"url": "https://v/a", "tbr": 1e300})", true, [](const VideoStreamFormat &f) { EXPECT_EQ(f.bitrate, 0); }},
        {R"({"url": "https://v/a", "filesize": null, "filesize_approx": 1000})", true,
         [](const VideoStreamFormat &f) {
             // A null filesize counts as missing, so the approximate size stands in. When both are
             // usable, as in the next case, the exact one wins, even if written as text.
             EXPECT_EQ(f.contentLength, 1000);
             EXPECT_EQ(f.filesizeApprox, 1000);
         }},
        {R"({"url": "https://v/a", "filesize": "2048", "filesize_approx": 1000})", true,
         [](const VideoStreamFormat &f) { EXPECT_EQ(f.contentLength, 2048); }},
        {R"({"url": "https://v/a", "http_headers": {"Referer": "", "X": {}}})", true,
         [](const VideoStreamFormat &f) { EXPECT_FALSE(f.httpHeaders.has_value()); }},
        {R"({"url": "https://v/a", "http_headers": {"Referer": "https://r", "X-N": 3}})", true,
         [](const VideoStreamFormat &f) {
             // Headers whose value is a number are turned to text. In the case before this one an
             // empty value and an object are both unusable, and with nothing left the map is
             // absent, not empty.
             EXPECT_EQ(f.httpHeaders, (QMap<QString, QString>{{s("Referer"), s("https://r")}, {s("X-N"), s("3")}}));
         }},
        {R"({"url": "https://v/path/v.webm?sig=a.b", "vcodec": "vp9"})", true,
         [](const VideoStreamFormat &f) {
             // The ending is read from the path alone; the dot in the query's "a.b" must not be
             // taken for one.
             EXPECT_EQ(f.container, s("webm"));
             EXPECT_EQ(f.mimeType, s("video/webm"));
         }},
        {R"({"url": "https://v/a", "ext": "mp4", "mime_type": "video/mp4; codecs=x"})", true,
         [](const VideoStreamFormat &f) { EXPECT_EQ(f.mimeType, s("video/mp4; codecs=x")); }},
        {R"({"url": "https://v/a", "language": "en", "language_preference": -1, "format_note": "English DRC"})", true,
         [](const VideoStreamFormat &f) {
             // A negative language preference marks a track as not the default, but only for a
             // format that names a language: the later case with -1 and no language stays default.
             EXPECT_FALSE(f.isDefault);
             // Recognised from the format note, which also supplies the track's name.
             EXPECT_TRUE(f.isDrc);
             EXPECT_EQ(f.audioTrackId, s("en"));
             EXPECT_EQ(f.audioTrackName, s("English DRC"));
         }},
        {R"({"url": "https://v/a", "language": "en"})", true,
         [](const VideoStreamFormat &f) {
             EXPECT_TRUE(f.isDefault);
             // Without a note the language code doubles as the track's name.
             EXPECT_EQ(f.audioTrackName, s("en"));
         }},
        {R"({"url": "https://v/a", "language_preference": -1})", true,
         [](const VideoStreamFormat &f) { EXPECT_TRUE(f.isDefault); }},
        {R"({"url": "https://v/a", "width": "640", "height": 360.7, "fps": true, "has_drm": 1,
             "source_preference": 3, "quality": "x", "asr": 44100, "audio_channels": 2})",
         true,
         [](const VideoStreamFormat &f) {
             // Shows the number rules side by side: the text "640" is accepted, 360.7 is cut to
             // 360, and true counts as 1. A text that is no number leaves the field unset.
             EXPECT_EQ(f.width, 640);
             EXPECT_EQ(f.height, 360);
             EXPECT_EQ(f.fps, 1);
             EXPECT_TRUE(f.hasDrm);
             EXPECT_EQ(f.sourcePreference, 3);
             EXPECT_FALSE(f.quality.has_value());
             EXPECT_EQ(f.asr, 44100);
             EXPECT_EQ(f.audioChannels, 2);
             // formatsOf uses "vimeo" by default; the Bilibili test below covers a site whose
             // formats do carry this metadata.
             EXPECT_FALSE(f.runtimeMetadata.has_value());
         }},
        {R"({"url": "https://v/a"})", true, [](const VideoStreamFormat &f) { EXPECT_EQ(f.sourcePreference, -1); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        const QList<VideoStreamFormat> formats = formatsOf(c.json);
        ASSERT_EQ(formats.size(), c.kept ? 1 : 0);
        // Dropped formats have no check, and calling an empty std::function would throw.
        if (c.kept)
            c.check(formats[0]);
    }

    // Order kept, dropped entries left out; an element that is no object drops the whole list.
    const QJsonObject root = document(R"({"formats": [{"url": "u1", "format_id": "1"}, {"format_id": "2"},
                                                      {"url": "u3", "format_id": "3"}]})");
    const QList<VideoStreamFormat> formats = parseFormats(s("x"), root);
    ASSERT_EQ(formats.size(), 2);
    EXPECT_EQ(formats[0].id, s("1"));
    EXPECT_EQ(formats[1].id, s("3"));
    // The first format is valid here, yet the bare 5 after it costs the whole list. An object that
    // merely lacks a URL costs just itself.
    EXPECT_TRUE(formatsOf(R"({"url": "u1"}, 5)").isEmpty());
}

// Three formats of one document share the same video ids but differ in protocol and host, which
// decide the source kind and the remote host of each.
TEST(ExtractorDocument, BilibiliFormatsCarryTheirRuntimeContext) {
    const QList<VideoStreamFormat> formats =
        formatsOf(R"({"url": "https://upos.bilivideo.com/a.m4s", "protocol": "http_dash_segments"},
                     {"url": "not a url with host", "protocol": "m3u8"}, {"url": "https://cn/b.flv"})",
                  "bilibili", R"("bvid": "BV1xx", "aid": "170001", "cid": 5.0, "webpage_url": "https://www.bilibili.com/video/BV1xx",)");
    ASSERT_EQ(formats.size(), 3);
    // The ids come from the document root, where aid is the text "170001" and cid is 5.0; both end
    // up as whole numbers.
    const BilibiliRuntimeContext ids{s("BV1xx"), 170001, 5};
    const struct {
        ParseSourceKind kind;
        const char *host;
    } expected[] = {{ParseSourceKind::dashManifest, "upos.bilivideo.com"},
                    {ParseSourceKind::hlsManifest, "www.bilibili.com"},
                    {ParseSourceKind::client, "cn"}};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(formats[i].runtimeMetadata.has_value()) << i;
        const ParseRuntimeMetadata &m = *formats[i].runtimeMetadata;
        EXPECT_EQ(m.sourceKind, expected[i].kind) << i;
        // The second format's URL has no host, so the host of the document's webpage_url is used
        // instead.
        EXPECT_EQ(m.remoteHost, s(expected[i].host)) << i;
        EXPECT_EQ(m.siteContext, SiteRuntimeContext{ids}) << i;
        EXPECT_FALSE(m.clientId.has_value());
        EXPECT_FALSE(m.isAuthenticated);
    }
    // The site key is compared with its case: "Bilibili" gets no metadata, although the document
    // has a bvid.
    EXPECT_FALSE(formatsOf(R"({"url": "https://a/b"})", "Bilibili", R"("bvid": "x",)")[0].runtimeMetadata.has_value());
}

// Each language covers another form of input: addresses with and without an ext, inline text,
// empty values, and lists that are unusable as a whole.
TEST(ExtractorDocument, SubtitleTracks) {
    const QJsonObject raw = document(R"({
        "zh-Hans": [{"url": "https://s/zh.vtt", "ext": "vtt", "name": "中文"}],
        "en": [{"ext": "vtt", "url": "https://s/en.vtt", "language": "en-US", "name": "English"},
               {"ext": "json3", "url": "https://s/en.json3"},
               {"ext": "srt"}],
        "de": [{"url": "https://s/api?lang=de&fmt=srv3"}],
        "fr": [{"data": "1\n00:00:00,000 --> 00:00:01,000\nSalut\n", "ext": "srt"}],
        "it": [{"data": "WEBVTT\n\nCiao"}],
        "es": [{"data": "x", "ext": "SRT"}],
        "ja": [{"url": "", "data": ""}],
        "ko": [],
        "pt": "not a list",
        "ru": [{"url": "https://s/ru.vtt"}, 7]
    })");
    const QList<SubtitleTrack> tracks = buildSubtitleTracks(raw, SubtitleCategory::subtitles);
    QStringList keys;
    for (const SubtitleTrack &t : tracks)
        keys.append(t.languageKey);
    // Tracks come out ordered by language key, whatever the order in the text. "ja" has nothing
    // usable, "ko" is empty, "pt" is no list, and the stray 7 in "ru" discards its valid address
    // too.
    EXPECT_EQ(keys, (QStringList{s("de"), s("en"), s("es"), s("fr"), s("it"), s("zh-Hans")}));

    const SubtitleTrack &de = tracks[0];
    // The id joins the category and the language key, so the same language under automatic
    // captions gets a different id.
    EXPECT_EQ(de.id, s("subtitles:de"));
    EXPECT_EQ(de.languageCode, s("de"));
    EXPECT_EQ(de.languageName, s("de"));
    // No ext is given, so the format is read from the fmt parameter of the address.
    EXPECT_EQ(de.variants, (QList<SubtitleVariant>{{s("srv3"), s("https://s/api?lang=de&fmt=srv3"), true}}));

    const SubtitleTrack &en = tracks[1];
    // The entry's own language overrides the key for the code, while languageKey stays "en".
    EXPECT_EQ(en.languageCode, s("en-US"));
    EXPECT_EQ(en.languageName, s("English"));
    EXPECT_EQ(en.baseUrl, s("https://s/en.vtt"));
    // The srt entry has neither an address nor inline text and is left out, so three entries give
    // two variants.
    EXPECT_EQ(en.variants, (QList<SubtitleVariant>{{s("vtt"), s("https://s/en.vtt"), true},
                                                   {s("json3"), s("https://s/en.json3"), false}}));
    EXPECT_FALSE(en.isTranslated);
    EXPECT_FALSE(en.extractorSourceId.has_value());

    // Inline text becomes a data address, so it can be handled like any other variant; "eA==" is
    // the base64 form of "x". The MIME type is the SubRip one although the ext is in capitals.
    EXPECT_EQ(tracks[2].variants[0].url, s("data:application/x-subrip;charset=utf-8;base64,eA=="));
    EXPECT_FALSE(tracks[2].variants[0].isPreferred);  // "SRT" is not "srt"
    const QByteArray frText = "1\n00:00:00,000 --> 00:00:01,000\nSalut\n";
    EXPECT_EQ(tracks[3].variants[0],
              (SubtitleVariant{s("srt"), s("data:application/x-subrip;charset=utf-8;base64,") + QString::fromLatin1(frText.toBase64()), true}));
    // Without an ext the variant is labelled txt, the same answer subtitleExt gives for a data
    // address below, while the data keeps a WebVTT MIME type.
    EXPECT_EQ(tracks[4].variants[0],
              (SubtitleVariant{s("txt"), s("data:text/vtt;charset=utf-8;base64,") + QString::fromLatin1(QByteArray("WEBVTT\n\nCiao").toBase64()), true}));
    EXPECT_EQ(tracks[5].languageName, s("中文"));

    const QList<SubtitleTrack> automatic = buildSubtitleTracks(raw, SubtitleCategory::automaticCaptions);
    EXPECT_EQ(automatic[1].id, s("automatic_captions:en"));
    EXPECT_EQ(automatic[1].category, SubtitleCategory::automaticCaptions);

    // The order of the rules: a data address is txt, a non-empty fmt parameter beats the path's
    // ending, and an empty one falls back to it. With no ending the answer is vtt, and a dot in a
    // folder name such as dir.v1 does not count as one.
    const struct {
        const char *url;
        const char *ext;
    } exts[] = {{"data:text/plain,x", "txt"}, {"https://s/a.srt?fmt=vtt", "vtt"}, {"https://s/a.srt?fmt=", "srt"},
                {"https://s/a.ttml", "ttml"}, {"https://s/sub", "vtt"}, {"https://s/dir.v1/sub", "vtt"}};
    for (const auto &c : exts)
        EXPECT_EQ(subtitleExt(s(c.url)), s(c.ext)) << c.url;
}

// The table runs buildCollectionDescriptor with different limits and policies; the later parts
// look at single entries, nesting and the fields of the descriptor itself.
TEST(ExtractorDocument, Collections) {
    // Knows a single site, so an entry's siteKey also reveals which of its addresses was chosen.
    const SiteKeyResolver resolver = [](const QString &url) -> std::optional<QString> {
        if (url.contains(QLatin1String("youtube.com")))
            return s("youtube");
        return std::nullopt;
    };
    const QString truncated = L(s("warning.collectionPreviewTruncated"));
    // Without a placeholder the calls to arg() below would leave the text unchanged, and the
    // number of entries in the warning would no longer be checked.
    ASSERT_TRUE(truncated.contains(s("%1")));
    const QString importOff = L(s("error.collectionImportDisabledBySitePolicy"));

    auto options = [](bool flat, bool allow, std::optional<int> limit) {
        YTDLPBridgeSiteParseOptions o;
        o.preferFlatCollectionPreview = flat;
        o.allowCollectionImport = allow;
        o.collectionPreviewEntryLimit = limit;
        return std::optional<YTDLPBridgeSiteParseOptions>(o);
    };
    // Numbers the usable entries from 0 and puts the nulls after them, so a limit cuts usable
    // entries first.
    auto entriesJson = [](int count, int nulls = 0) {
        QJsonArray entries;
        for (int i = 0; i < count; ++i)
            entries.append(QJsonObject{{s("id"), QString::number(i)}, {s("url"), s("https://www.youtube.com/watch?v=%1").arg(i)}});
        for (int i = 0; i < nulls; ++i)
            entries.append(QJsonValue());
        return entries;
    };

    // The limit cases: 5 entries with a limit of 2 keep 2 and warn, while a limit of 0 means no
    // limit and keeps all 5, even with a playlist_count of 200. Getting 50 entries when the count
    // says 200 warns; getting 30 of 30 does not.
    const struct {
        const char *name;
        QJsonObject info;
        std::optional<YTDLPBridgeSiteParseOptions> options;
        qsizetype entries;
        QStringList warnings;
        bool allowsImport;
        // Entries neither kept nor left out by the limit.
        qsizetype notShown = 0;
    } cases[] = {
        {"no options", QJsonObject{{s("entries"), entriesJson(3)}}, std::nullopt, 3, {}, true},
        {"import off", QJsonObject{{s("entries"), entriesJson(2)}}, options(false, false, std::nullopt), 2, {importOff},
         false},
        {"limit 50 of 200", QJsonObject{{s("entries"), entriesJson(50)}, {s("playlist_count"), 200}},
         options(false, true, 50), 50, {truncated.arg(50)}, true},
        {"limit 50, all 30 there", QJsonObject{{s("entries"), entriesJson(30)}, {s("playlist_count"), 30}},
         options(false, true, 50), 30, {}, true},
        {"limit 0", QJsonObject{{s("entries"), entriesJson(5)}, {s("playlist_count"), 200}}, options(false, true, 0), 5,
         {}, true},
        {"limit cuts", QJsonObject{{s("entries"), entriesJson(5)}}, options(false, true, 2), 2, {truncated.arg(2)}, true},
        {"no counts, two null entries", QJsonObject{{s("entries"), entriesJson(8, 2)}}, options(false, true, 50), 8,
         {truncated.arg(50)}, true, 2},
        {"flat without counts never warns", QJsonObject{{s("entries"), entriesJson(8, 2)}}, options(true, true, 50), 8,
         {}, true, 2},
        {"n_entries counts", QJsonObject{{s("entries"), entriesJson(3)}, {s("n_entries"), 10}}, options(true, false, 3),
         3, {importOff, truncated.arg(3)}, false},
        {"entries not a list", QJsonObject{{s("entries"), s("x")}}, std::nullopt, 0, {}, true},
    };
    for (const auto &c : cases) {
        const NormalizedCollectionDescriptor d = buildCollectionDescriptor(
            SiteCollectionKind::playlist, s("youtube"), s("https://page"), std::nullopt, c.info, c.options, resolver);
        EXPECT_EQ(d.entries.size(), c.entries) << c.name;
        // The order counts: where both apply, the notice that import is off comes before the one
        // about truncation.
        EXPECT_EQ(d.warnings, c.warnings) << c.name;
        EXPECT_EQ(d.allowsImport, c.allowsImport) << c.name;
        EXPECT_EQ(d.pageURL, s("https://page")) << c.name;
        // Nulls are counted here, but entries cut by the limit are not: the "limit cuts" case
        // drops three and still expects 0.
        EXPECT_EQ(d.notShownCount, c.notShown) << c.name;
    }

    const QJsonArray raw = document(R"({"e": [
        {"id": "a", "title": "A", "url": "https://www.youtube.com/watch?v=a", "webpage_url": "https://page/a"},
        {"url": "https://other.example/x"},
        {"url": "", "webpage_url": "https://page/empty-url"},
        "text",
        {"title": "nested", "url": "https://page/n", "entries": [{"id": "n1", "url": "https://www.youtube.com/n1"},
                                                                 {"id": "n2", "webpage_url": "https://page/n2"}]},
        {"id": "u", "url": "https://page/unusable-nest", "entries": [{"title": "no url"}]}
    ]})")
                               .value(s("e"))
                               .toArray();
    // With the second argument false, an entry's url is preferred over its webpage_url, and an
    // entry with nested ones is kept as a single item under its own address. An entry without an
    // id takes its address as id.
    const QList<SiteCollectionEntry> deep = buildCollectionEntries(raw, false, std::nullopt, resolver);
    EXPECT_EQ(deep, (QList<SiteCollectionEntry>{
                        {s("a"), s("A"), s("https://www.youtube.com/watch?v=a"), s("youtube")},
                        {s("https://other.example/x"), std::nullopt, s("https://other.example/x"), std::nullopt},
                        {s("https://page/n"), s("nested"), s("https://page/n"), std::nullopt},
                        {s("u"), std::nullopt, s("https://page/unusable-nest"), std::nullopt},
                    }));
    // The text and the entry whose URL is empty cannot be shown, and say so.
    EXPECT_EQ(buildCollectionDescriptor(SiteCollectionKind::playlist, s("youtube"), s("https://page"), std::nullopt,
                                        QJsonObject{{s("entries"), raw}}, std::nullopt, resolver)
                  .notShownCount,
              2);
    // With the second argument true, webpage_url is preferred, so "a" changes its address and
    // loses its site, and the entry with an empty url becomes usable. Nested entries take their
    // parent's place. The limit of 4 counts them as well: it is reached at n1, so n2 is left out.
    const QList<SiteCollectionEntry> flat = buildCollectionEntries(raw, true, 4, resolver);
    EXPECT_EQ(flat, (QList<SiteCollectionEntry>{
                        {s("a"), s("A"), s("https://page/a"), std::nullopt},
                        {s("https://other.example/x"), std::nullopt, s("https://other.example/x"), std::nullopt},
                        {s("https://page/empty-url"), std::nullopt, s("https://page/empty-url"), std::nullopt},
                        {s("n1"), std::nullopt, s("https://www.youtube.com/n1"), s("youtube")},
                    }));

    // Checks the descriptor's own fields: the kind and route are passed through, and the
    // document's webpage_url replaces the page argument, as it does for a media item.
    const NormalizedCollectionDescriptor titled = buildCollectionDescriptor(
        SiteCollectionKind::multiEntry, s("x"), s("https://arg"),
        SiteRouteMatch{s("x"), s("r"), s("https://arg"), std::nullopt},
        document(R"({"title": "T", "webpage_url": "https://real", "entries": [{"url": "https://www.youtube.com/x"}]})"),
        std::nullopt, {});
    EXPECT_EQ(titled.kind, SiteCollectionKind::multiEntry);
    EXPECT_EQ(titled.title, s("T"));
    EXPECT_EQ(titled.pageURL, s("https://real"));
    EXPECT_EQ(titled.route->routeKey, s("r"));
    // Without a resolver no entry has a site.
    ASSERT_EQ(titled.entries.size(), 1);
    EXPECT_EQ(titled.entries[0].siteKey, std::nullopt);
}

// One answer holds more entries than a collection keeps: the first ones are kept in order with
// their sites, and every other one (past the cap, or unusable) is counted, also with a preview
// limit above the cap.
TEST(ExtractorDocument, CollectionsKeepAtMostTheCapAndCountTheRest) {
    // Leaves out every address that ends in 7, so a site attached to the wrong entry would show
    // up.
    const SiteKeyResolver resolver = [](const QString &url) -> std::optional<QString> {
        if (url.endsWith(QLatin1Char('7')))
            return std::nullopt;
        return s("youtube");
    };
    // Usable entries beyond the cap; the two unusable ones around them are counted separately.
    constexpr qsizetype kOver = 3;
    // Written as text and read as the extractor's answer is: far quicker than building it.
    QByteArray json = R"({"entries": ["not an entry")";
    // An entry takes 51 characters plus its index twice, so 70 are enough for indexes of up to
    // nine digits and the buffer does not have to grow in the loop.
    json.reserve((kMaxCollectionEntries + kOver) * 70);
    for (qsizetype i = 0; i < kMaxCollectionEntries + kOver; ++i) {
        const QByteArray n = QByteArray::number(i);
        json += R"(,{"id":")" + n + R"(","url":"https://www.youtube.com/watch?v=)" + n + R"("})";
    }
    json += R"(,{"title": "no address"}]})";
    const QJsonObject info = document(json);
    // Frees the text before the mapping runs; the parsed object no longer needs it.
    json.clear();

    YTDLPBridgeSiteParseOptions options;
    // Set above the number of entries in the document, so the cap alone decides what is kept.
    options.collectionPreviewEntryLimit = int(kMaxCollectionEntries) + 10;
    const NormalizedCollectionDescriptor d = buildCollectionDescriptor(
        SiteCollectionKind::playlist, s("youtube"), s("https://page"), std::nullopt, info, options, resolver);
    // Fatal, since the indexes below rely on the full length.
    ASSERT_EQ(d.entries.size(), kMaxCollectionEntries);
    // Three past the cap, plus the text at the start and the entry without an address at the end,
    // make five. The unusable entry at the start must not use up one of the kept places.
    EXPECT_EQ(d.notShownCount, kOver + 2);
    // Samples both ends, an index ending in 7 and one in the middle, so a shift in order or a site
    // given to the wrong entry would be noticed.
    for (const qsizetype i : {qsizetype(0), qsizetype(7), qsizetype(4321), kMaxCollectionEntries - 1}) {
        EXPECT_EQ(d.entries[i].id, QString::number(i));
        EXPECT_EQ(d.entries[i].url, s("https://www.youtube.com/watch?v=%1").arg(i));
        // The address ends with the index, so the remainder of 7 picks the same entries the
        // resolver refuses.
        EXPECT_EQ(d.entries[i].siteKey, i % 10 == 7 ? std::nullopt : std::optional(s("youtube"))) << i;
    }
}

} // namespace
} // namespace tarvio
