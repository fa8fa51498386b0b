// Stored snapshots made from a chosen subtitle track and a chosen stream.
#include "sites/selection_snapshots.h"

#include "sites/subtitle_track.h"
#include "sites/video_stream_format.h"

#include <gtest/gtest.h>

namespace tarvio {
namespace {

// A snapshot keeps one file extension out of the track's variants: that of the first preferred
// variant, else of the first variant, else none. The language name and the addresses aren't part
// of it.
TEST(SelectionSnapshots, SubtitleSnapshotFromTrack) {
    SubtitleTrack base;
    base.id = QStringLiteral("subtitles:en-orig");
    base.languageKey = QStringLiteral("en-orig");
    base.languageCode = QStringLiteral("en");
    base.languageName = QStringLiteral("English");
    base.baseUrl = QStringLiteral("https://subs.example/en");

    // The one track with a category of its own. The others keep the default, which is stored as
    // "subtitles".
    SubtitleTrack noVariants = base;
    noVariants.category = SubtitleCategory::automaticCaptions;
    // Preference beats position, so json3 is passed over although it comes first. Between the two
    // preferred variants position decides, and vtt wins over srt.
    SubtitleTrack secondPreferred = base;
    secondPreferred.variants = {{QStringLiteral("json3"), QStringLiteral("a"), false},
                                {QStringLiteral("vtt"), QStringLiteral("b"), true},
                                {QStringLiteral("srt"), QStringLiteral("c"), true}};
    secondPreferred.extractorSourceId = QStringLiteral("web_safari");
    // Without any preferred variant the list order alone counts, which gives ttml.
    SubtitleTrack nonePreferred = base;
    nonePreferred.variants = {{QStringLiteral("ttml"), QStringLiteral("a"), false},
                              {QStringLiteral("vtt"), QStringLiteral("b"), false}};

    const struct {
        const char *name;
        SubtitleTrack track;
        DownloadSubtitleSelectionSnapshot expected;
    } cases[] = {
        {"captions without variants", noVariants,
         {base.id, QStringLiteral("automatic_captions"), "en-orig", "en", std::nullopt, std::nullopt}},
        {"first preferred variant", secondPreferred,
         {base.id, QStringLiteral("subtitles"), "en-orig", "en", QStringLiteral("vtt"), QStringLiteral("web_safari")}},
        {"first variant when none is preferred", nonePreferred,
         {base.id, QStringLiteral("subtitles"), "en-orig", "en", QStringLiteral("ttml"), std::nullopt}},
    };
    for (const auto &c : cases) {
        const auto snapshot = makeSubtitleSelectionSnapshot(c.track);
        // The JSON text shows which member differs when the comparison fails.
        EXPECT_EQ(snapshot, c.expected) << c.name << ": " << toJsonText(snapshot).toStdString();
    }
}

// Checks which parts of a stream are stored, and under which protocol name: DASH segments become
// "http_dash_segments", an HLS manifest "m3u8_native", and this https stream without a set
// protocol "https".
TEST(SelectionSnapshots, FormatSnapshotFromStream) {
    VideoStreamFormat format;
    format.id = QStringLiteral("137");
    format.container = QStringLiteral("mp4");
    format.codec = QStringLiteral("avc1");
    format.bitrate = 2500000;
    // Larger than 32 bits can hold, so the length must stay a 64-bit value both in the snapshot
    // and through its JSON text.
    format.contentLength = 7000000000LL;
    // Audio is left at its default, which the expected snapshots give as false.
    format.hasVideo = true;
    format.url = QStringLiteral("https://cdn.example/137");

    BilibiliRuntimeContext bilibili{QStringLiteral("BV1xx"), 10, 20};
    DownloadRequestProfile profile;
    profile.url = format.url;
    profile.sourceSite = QStringLiteral("bilibili");
    profile.streamingProtocolRaw = QStringLiteral("http_dash_segments");

    VideoStreamFormat withContext = format;
    withContext.streamingProtocol = StreamingProtocol::dashSegments;
    // The metadata is optional and has to exist before the next line writes through it.
    withContext.runtimeMetadata = ParseRuntimeMetadata{};
    withContext.runtimeMetadata->siteContext = SiteRuntimeContext{bilibili};
    // Metadata is present here but names no site. The snapshot's context must then be absent, not
    // an empty context.
    VideoStreamFormat metadataWithoutContext = format;
    metadataWithoutContext.streamingProtocol = StreamingProtocol::hlsManifest;
    metadataWithoutContext.runtimeMetadata = ParseRuntimeMetadata{};

    // Builds the expected snapshot from the values that all the streams share; only the context,
    // the protocol name and the request profile differ between the cases. The two optionals are
    // taken by value so that they can be moved into the result.
    const auto snapshotOf = [&](std::optional<SiteRequestContext> context, const char *protocol,
                                std::optional<DownloadRequestProfile> requestProfile) {
        return DownloadResolvedFormatSnapshot{"137", "mp4", "avc1", 2500000, 7000000000LL, true, false,
                                              std::move(context), QString::fromLatin1(protocol),
                                              std::move(requestProfile)};
    };
    const struct {
        const char *name;
        VideoStreamFormat format;
        std::optional<DownloadRequestProfile> profile;
        DownloadResolvedFormatSnapshot expected;
    } cases[] = {
        {"plain progressive stream", format, std::nullopt, snapshotOf(std::nullopt, "https", std::nullopt)},
        {"site context of the runtime metadata", withContext, profile,
         snapshotOf(SiteRequestContext{SiteRuntimeContext{bilibili}}, "http_dash_segments", profile)},
        {"runtime metadata without site context", metadataWithoutContext, std::nullopt,
         snapshotOf(std::nullopt, "m3u8_native", std::nullopt)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The request profile comes from the caller and is stored as given. Without one the
        // snapshot has none; it isn't made up from the stream.
        const auto snapshot = makeResolvedFormatSnapshot(c.format, c.profile);
        EXPECT_EQ(snapshot, c.expected) << toJsonText(snapshot).toStdString();
        // The stored form reads back unchanged.
        EXPECT_EQ(downloadResolvedFormatSnapshotFromJsonText(toJsonText(snapshot)), snapshot);
    }
}

} // namespace
} // namespace tarvio
