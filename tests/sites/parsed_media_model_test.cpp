// The small records of the parsed media model and of the parse outcome: raw texts of the
// enumerations, the JSON records and the SponsorBlock category labels.
#include "sites/dash_fragment.h"
#include "sites/parse_runtime_metadata.h"
#include "sites/parsed_video_info.h"
#include "sites/site_extraction_result.h"
#include "sites/video_stream_format.h"

#include <QJsonDocument>
#include <QSet>

#include <gtest/gtest.h>

#include <vector>

namespace tarvio {
namespace {

// Checks the small value types of the parsed media model: raw texts of enumerations, JSON decoding
// and encoding, and the helpers that inspect a parse outcome or build a category label. The JSON
// tests hand a table of texts and expected optionals to checkDecodeTable, which parses each text
// with objectOf, decodes it, encodes the result and decodes that again, so one row covers both
// directions. The other tests go through their own lists of cases, and no state passes between
// tests. A malformed row must fail in objectOf, because its empty object could otherwise pass for
// input that the decoder rightly refused.
QJsonObject objectOf(const char *text) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    return document.object();
}

// QJsonObject keeps its keys sorted, so the text is stable enough to compare with a literal. It
// also serves as the failure message for records that gtest would otherwise print as raw bytes.
std::string compact(const QJsonObject &object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// One row of a decode table. An unset expected value means that the decoder must refuse the whole
// object, not return a partly filled record.
template <typename T>
struct DecodeCase {
    const char *json;
    std::optional<T> expected;
};

// Decodes every case; a value that decodes must encode to an object without null that decodes
// to the same value again.
template <typename T>
void checkDecodeTable(const std::vector<DecodeCase<T>> &cases, std::optional<T> (*decode)(const QJsonObject &)) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        const auto got = decode(objectOf(c.json));
        // Fatal, since both optionals are dereferenced below. It leaves only this function, so the
        // remaining rows are skipped while the calling test carries on.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        // Both sides are empty at this point, so the refusal was expected and there is nothing to
        // encode.
        if (!got)
            continue;
        EXPECT_TRUE(*got == *c.expected) << compact(toJson(*got));
        const QJsonObject written = toJson(*got);
        // This is a plain search of the written text, so a row that decodes must not have "null"
        // inside one of its strings.
        EXPECT_FALSE(QJsonDocument(written).toJson().contains("null")) << compact(written);
        // Compares two optionals. A second decode that fails is empty and therefore unequal to
        // got, which holds a value here.
        EXPECT_TRUE(decode(written) == got) << compact(written);
    }
}

// The loops prove only that each pair of functions agrees with itself; two swapped texts would
// still pass. The literals after them fix the actual spelling. The lists are written by hand, so a
// new enumerator is not covered until it is added.
TEST(MediaModelEnums, RawTextsAreExactAndCaseSensitive) {
    for (const auto p : {StreamingProtocol::progressive, StreamingProtocol::hlsManifest, StreamingProtocol::dashSegments})
        EXPECT_EQ(streamingProtocolFromRaw(rawValue(p)), p);
    for (const auto s : {LiveStatus::notLive, LiveStatus::isLive, LiveStatus::isUpcoming, LiveStatus::wasLive,
                         LiveStatus::postLive})
        EXPECT_EQ(liveStatusFromRaw(rawValue(s)), s);
    for (const auto a : {VideoAvailability::public_, VideoAvailability::unlisted, VideoAvailability::needsAuth,
                         VideoAvailability::premium, VideoAvailability::subscriberOnly,
                         VideoAvailability::needsPayment})
        EXPECT_EQ(videoAvailabilityFromRaw(rawValue(a)), a);
    for (const auto k : {ParseSourceKind::client, ParseSourceKind::dashManifest, ParseSourceKind::hlsManifest})
        EXPECT_EQ(parseSourceKindFromRaw(rawValue(k)), k);

    // The stored texts themselves, where a reader elsewhere depends on them.
    EXPECT_EQ(rawValue(StreamingProtocol::progressive), "https");
    EXPECT_EQ(rawValue(StreamingProtocol::hlsManifest), "m3u8_native");
    EXPECT_EQ(rawValue(StreamingProtocol::dashSegments), "http_dash_segments");
    EXPECT_EQ(rawValue(VideoAvailability::premium), "premium_only");
    EXPECT_EQ(rawValue(VideoAvailability::public_), "public");
    EXPECT_EQ(rawValue(LiveStatus::postLive), "post_live");
    EXPECT_EQ(rawValue(ParseSourceKind::dashManifest), "dash_manifest");
    // Written in camel case, unlike the snake case texts above, which is why "multi_entry" is
    // refused further down.
    EXPECT_EQ(rawValue(SiteCollectionKind::multiEntry), "multiEntry");

    // Case names, other letter cases and non-strings give nothing.
    EXPECT_FALSE(videoAvailabilityFromRaw("premium"));
    EXPECT_FALSE(videoAvailabilityFromRaw("Public"));
    EXPECT_FALSE(streamingProtocolFromRaw("HTTPS"));
    EXPECT_FALSE(streamingProtocolFromRaw("progressive"));
    EXPECT_FALSE(streamingProtocolFromRaw(""));
    EXPECT_FALSE(liveStatusFromJson(QJsonValue(QStringLiteral("Is_Live"))));
    // A JSON number is refused and not taken as the position of an enumerator.
    EXPECT_FALSE(liveStatusFromJson(QJsonValue(1)));
    EXPECT_EQ(liveStatusFromJson(QJsonValue(QStringLiteral("is_live"))), LiveStatus::isLive);
    EXPECT_FALSE(parseSourceKindFromRaw("dashManifest"));
    EXPECT_FALSE(siteCollectionKindFromRaw("multi_entry"));
    EXPECT_FALSE(siteCollectionKindFromJson(QJsonValue(QJsonValue::Null)));
    EXPECT_EQ(siteCollectionKindFromJson(QJsonValue(QStringLiteral("playlist"))), SiteCollectionKind::playlist);
}

// The url and preference are required, while width and height may be absent or null. A present
// size of the wrong type, or a fraction such as 6.5, makes the whole record fail instead of being
// dropped. Unknown keys are ignored.
TEST(MediaModelJson, ThumbnailInfo) {
    checkDecodeTable<ThumbnailInfo>(
        {
            {R"({"url": "https://i.example/a.jpg", "width": 640, "height": 360, "preference": -2})",
             ThumbnailInfo{"https://i.example/a.jpg", 640, 360, -2}},
            {R"({"url": "https://i.example/b.jpg", "preference": 0, "extra": true})",
             ThumbnailInfo{"https://i.example/b.jpg", std::nullopt, std::nullopt, 0}},
            {R"({"url": "u", "width": null, "preference": 1})", ThumbnailInfo{"u", std::nullopt, std::nullopt, 1}},
            {R"({"url": "u"})", std::nullopt},
            {R"({"preference": 1})", std::nullopt},
            {R"({"url": "u", "preference": "1"})", std::nullopt},
            {R"({"url": "u", "width": "640", "preference": 1})", std::nullopt},
            {R"({"url": "u", "width": 6.5, "preference": 1})", std::nullopt},
        },
        thumbnailInfoFromJson);
    // Absent sizes are left out, not written as null.
    EXPECT_EQ(compact(toJson(ThumbnailInfo{"u", std::nullopt, std::nullopt, 3})), R"({"preference":3,"url":"u"})");
}

// All three numbers are required, and null counts as missing here because no field is optional.
// Whole numbers are accepted for the floating-point fields.
TEST(MediaModelJson, HeatmapPoint) {
    checkDecodeTable<HeatmapPoint>(
        {
            {R"({"startTime": 0, "endTime": 2.5, "value": 0.75})", HeatmapPoint{0, 2.5, 0.75}},
            {R"({"startTime": 1, "endTime": 2, "value": 1, "other": "x"})", HeatmapPoint{1, 2, 1}},
            {R"({"startTime": 1, "endTime": 2})", std::nullopt},
            {R"({"startTime": 1, "endTime": null, "value": 1})", std::nullopt},
            {R"({"startTime": "1", "endTime": 2, "value": 1})", std::nullopt},
        },
        heatmapPointFromJson);
}

// Every field is optional, so an empty object decodes to an empty fragment. Refusal comes only
// from a field with the wrong type, such as a numeric url or a duration given as a string.
TEST(MediaModelJson, DashFragment) {
    checkDecodeTable<DashFragment>(
        {
            {R"({"url": "https://cdn.example/init.mp4"})",
             DashFragment{QStringLiteral("https://cdn.example/init.mp4"), std::nullopt, std::nullopt}},
            {R"({"path": "seg-1.m4s", "duration": 2.002})", DashFragment{std::nullopt, QStringLiteral("seg-1.m4s"), 2.002}},
            {R"({"path": "seg-2.m4s", "duration": 4})", DashFragment{std::nullopt, QStringLiteral("seg-2.m4s"), 4.0}},
            {R"({"url": null, "path": "p", "duration": null, "unknown": [1]})",
             DashFragment{std::nullopt, QStringLiteral("p"), std::nullopt}},
            {R"({})", DashFragment{}},
            {R"({"url": 5})", std::nullopt},
            {R"({"path": "p", "duration": "2"})", std::nullopt},
        },
        dashFragmentFromJson);
    // The slash stays plain here, unlike in the full export, because QJsonDocument does not escape
    // it.
    EXPECT_EQ(compact(toJson(DashFragment{std::nullopt, QStringLiteral("s/1.m4s"), 1.5})),
              R"({"duration":1.5,"path":"s/1.m4s"})");
}

// Only the end may be missing. The start of 7200000000 ms, which is 2000 hours, does not fit in 32
// bits, so the times must be read as 64-bit integers; a fractional start is refused.
TEST(MediaModelJson, VideoChapter) {
    checkDecodeTable<VideoChapter>(
        {
            {R"({"title": "Intro", "startTimeMs": 0, "endTimeMs": 61500})", VideoChapter{"Intro", 0, 61500}},
            {R"({"title": "Open end", "startTimeMs": 7200000000})", VideoChapter{"Open end", 7200000000, std::nullopt}},
            {R"({"title": "x", "startTimeMs": 1, "endTimeMs": null})", VideoChapter{"x", 1, std::nullopt}},
            {R"({"startTimeMs": 1})", std::nullopt},
            {R"({"title": "x", "startTimeMs": 1.5})", std::nullopt},
        },
        videoChapterFromJson);
}

// An entry needs id and url. Title and siteKey may be absent or null, but a title that is a number
// refuses the entry.
TEST(ParseOutcome, SiteCollectionEntryJson) {
    checkDecodeTable<SiteCollectionEntry>(
        {
            {R"({"id": "e1", "url": "https://v.example/1"})",
             SiteCollectionEntry{"e1", std::nullopt, "https://v.example/1", std::nullopt}},
            {R"({"id": "e2", "title": "Second", "url": "https://v.example/2", "siteKey": "vimeo", "x": 1})",
             SiteCollectionEntry{"e2", QStringLiteral("Second"), "https://v.example/2", QStringLiteral("vimeo")}},
            {R"({"id": "e3", "title": null, "url": "u"})", SiteCollectionEntry{"e3", std::nullopt, "u", std::nullopt}},
            {R"({"url": "u"})", std::nullopt},
            {R"({"id": "e", "url": 4})", std::nullopt},
            {R"({"id": "e", "url": "u", "title": 4})", std::nullopt},
        },
        siteCollectionEntryFromJson);
    EXPECT_EQ(compact(toJson(SiteCollectionEntry{"e1", std::nullopt, "u", std::nullopt})), R"({"id":"e1","url":"u"})");

    // Equal entries collapse in a set; any differing field keeps them apart.
    const SiteCollectionEntry a{"e", QStringLiteral("t"), "u", std::nullopt};
    // The copy differs only in having a siteKey set at all, so equality must tell a set key from
    // an unset one.
    SiteCollectionEntry b = a;
    b.siteKey = QStringLiteral("");
    // The extra parentheses keep the commas of the braced list from being read as macro arguments.
    EXPECT_EQ((QSet<SiteCollectionEntry>{a, a, b}.size()), 2);
}

// Playlist and multi-entry results share one descriptor type, so the result kind cannot come from
// the held type alone and must also follow the descriptor's own kind field.
TEST(ParseOutcome, KindAndAccessorsFollowTheDescriptor) {
    NormalizedCollectionDescriptor multi;
    multi.kind = SiteCollectionKind::multiEntry;
    multi.siteKey = QStringLiteral("weibo");
    // The kind is left at its default, and the table expects playlist for it.
    NormalizedCollectionDescriptor playlist;
    playlist.siteKey = QStringLiteral("youtube");
    NormalizedMediaDescriptor media;
    media.siteKey = QStringLiteral("vimeo");
    NormalizedRedirectDescriptor redirect{QStringLiteral("generic"), std::nullopt, QStringLiteral("https://s.example/x"),
                                          QStringLiteral("https://v.example/1"), std::nullopt};

    const struct {
        SiteExtractionResult result;
        SiteExtractionResultKind kind;
        const char *siteKey;
    } cases[] = {
        {media, SiteExtractionResultKind::media, "vimeo"},
        {playlist, SiteExtractionResultKind::playlist, "youtube"},
        {multi, SiteExtractionResultKind::multiEntry, "weibo"},
        {redirect, SiteExtractionResultKind::redirect, "generic"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.siteKey);
        EXPECT_EQ(siteExtractionResultKind(c.result), c.kind);
        EXPECT_EQ(siteKeyOf(c.result), c.siteKey);
        // The accessors return a pointer that is null for another descriptor type. Checking all
        // three for each case shows that exactly one of them answers.
        EXPECT_EQ(mediaDescriptor(c.result) != nullptr, c.kind == SiteExtractionResultKind::media);
        EXPECT_EQ(redirectDescriptor(c.result) != nullptr, c.kind == SiteExtractionResultKind::redirect);
        EXPECT_EQ(collectionDescriptor(c.result) != nullptr, c.kind == SiteExtractionResultKind::playlist ||
                                                                 c.kind == SiteExtractionResultKind::multiEntry);
    }
}

// A few exact category names have fixed labels, such as "selfpromo" giving "Self-Promotion". Other
// names get a capital at the start of each whitespace-separated word and lower case after it, so
// "SELFPROMO" becomes "Selfpromo". Runs of blanks, tabs and line breaks are kept as they are.
TEST(SponsorBlockSegment, CategoryLabel) {
    const struct {
        const char *category;
        const char *label;
    } cases[] = {
        {"selfpromo", "Self-Promotion"},
        {"music_offtopic", "Non-Music"},
        {"poi_highlight", "Highlight"},
        {"sponsor", "Sponsor"},
        // Matching is case-sensitive: capitals fall through to plain capitalisation.
        {"SELFPROMO", "Selfpromo"},
        {"Music_Offtopic", "Music_offtopic"},
        // An underscore does not start a word.
        {"exclusive_access", "Exclusive_access"},
        {"", ""},
        {"intro  outro\tfiller\nlast", "Intro  Outro\tFiller\nLast"},
        {" lead", " Lead"},
    };
    for (const auto &c : cases) {
        SponsorBlockSegment segment;
        segment.category = QString::fromUtf8(c.category);
        EXPECT_EQ(segment.categoryLabel(), QString::fromUtf8(c.label)) << c.category;
    }
}

} // namespace
} // namespace tarvio
