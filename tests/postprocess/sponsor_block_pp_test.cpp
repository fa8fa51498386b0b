/*
 * Checks SponsorBlock support from the inside out: first the arithmetic that turns segments into
 * kept ranges and chapters, then the mark and remove steps on copies of a media fixture, and last
 * the client that fetches segments over HTTP. The media tests judge results by probing the file
 * and listing its folder, not only by the returned value. The client tests talk to a local server
 * that replays prepared answers and records requests, so both directions of the exchange can be
 * checked. Segment times are in seconds, chapter times in milliseconds.
 */
#include "postprocess/sponsor_block_pp.h"

#include "media_fixtures.h"
#include "platform/cancellation_token.h"
#include "platform/crypto.h"
#include "platform/settings_store.h"
#include "postprocess/sponsor_block_client.h"
#include "support/test_http_server.h"
#include "support/test_services.h"

#include <QDir>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarvio {

// Sits outside the unnamed namespace because gtest finds PrintTo through argument-dependent lookup
// in the type's own namespace. With it, a failed comparison shows the bounds as numbers.
void PrintTo(const SponsorBlockKeepRange &range, std::ostream *os) {
    *os << "[" << range.startTime << ", " << range.endTime << "]";
}

namespace {

using DownloadPostprocessPipeline::sponsorBlockChapters;
using DownloadPostprocessPipeline::sponsorBlockKeepRanges;
using DownloadPostprocessPipeline::sponsorBlockRemoveSegments;
using test::copyMediaFixture;
using test::probeMedia;

// A client of the service at `base`, with the proxy settings of `services`.
SponsorBlockClient clientOf(const CoreServices &services, const QUrl &base) {
    // The proxy configuration is built on the settings store itself, so a later settings change
    // reaches a client that already exists.
    return SponsorBlockClient(ProxyConfig(services.settings, services.secrets), base);
}

// uuid and actionType keep their defaults; tests that compare fetched segments fill them in.
SponsorBlockSegment segment(double start, double end, const QString &category = QStringLiteral("sponsor")) {
    SponsorBlockSegment s;
    s.category = category;
    s.startTime = start;
    s.endTime = end;
    return s;
}

// The probe holds the duration as a JSON string, so it is read as text and then converted. A
// missing value becomes 0, which the duration checks reject.
double probedDuration(const QJsonObject &probe) {
    return probe.value(QStringLiteral("format")).toObject().value(QStringLiteral("duration")).toString().toDouble();
}

// A chapter without a title adds an empty string, so the list length still equals the number of
// chapters.
QStringList chapterTitles(const QJsonObject &probe) {
    QStringList titles;
    for (const QJsonValue &chapter : probe.value(QStringLiteral("chapters")).toArray())
        titles << chapter.toObject().value(QStringLiteral("tags")).toObject().value(QStringLiteral("title")).toString();
    return titles;
}

TEST(SponsorBlock, KeptRanges) {
    // NaN compares false with everything, so a plain start < end style of check has to be written
    // so that it rejects such a segment.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Segments are sorted, merged and clamped before the gaps are taken. 10-20 and 15-30 become
    // 10-30, which leaves 0-10 and 30-60 of 60 seconds. In the last row only -5 to 3 is usable; it
    // is cut to 0-3 and leaves 3-60. With duration 0 the end is unknown, so only the part before
    // the first segment is returned.
    const struct {
        const char *label;
        QList<SponsorBlockSegment> segments;
        double duration;
        QList<SponsorBlockKeepRange> kept;
    } cases[] = {
        {"overlapping merge", {segment(10, 20), segment(15, 30)}, 60, {{0, 10}, {30, 60}}},
        {"out of order, nested", {segment(40, 45), segment(5, 50), segment(10, 12)}, 60, {{0, 5}, {50, 60}}},
        {"from the start to past the end", {segment(0, 10), segment(50, 70)}, 60, {{10, 50}}},
        {"whole video", {segment(0, 60)}, 60, {}},
        {"unknown duration keeps no tail", {segment(5, 10)}, 0, {{0, 5}}},
        {"unusable segments are ignored", {segment(nan, 10), segment(20, 10), segment(-5, 3)}, 60, {{3, 60}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(sponsorBlockKeepRanges(c.segments, c.duration), c.kept);
    }
}

TEST(SponsorBlock, MarkChapters) {
    const QList<VideoChapter> existing{{QStringLiteral("Intro"), 0, std::nullopt},
                                       {QStringLiteral("Talk"), 20000, std::nullopt}};
    // Each usable segment yields a start and an end chapter, merged with the existing ones by
    // time. 12.3456 s becomes 12345 ms, so the fraction is cut off, not rounded. An unknown
    // category is shown in title case, and the segment starting at infinity is dropped.
    const QList<VideoChapter> chapters = sponsorBlockChapters(
        {segment(12.3456, 20, QStringLiteral("selfpromo")), segment(0, 1.5, QStringLiteral("custom kind")),
         segment(std::numeric_limits<double>::infinity(), 5)},
        existing);
    const QList<VideoChapter> expected{
        {QStringLiteral("Intro"), 0, std::nullopt},
        {QStringLiteral("[SponsorBlock] Custom Kind"), 0, std::nullopt},
        {QStringLiteral("[SponsorBlock End]"), 1500, std::nullopt},
        {QStringLiteral("[SponsorBlock] Self-Promotion"), 12345, std::nullopt},
        // Existing chapters come first at one instant.
        {QStringLiteral("Talk"), 20000, std::nullopt},
        {QStringLiteral("[SponsorBlock End]"), 20000, std::nullopt},
    };
    EXPECT_EQ(chapters, expected);
}

TEST(SponsorBlock, StepsSkipWithoutSegments) {
    test::TestServices services;
    const auto &tools = services.services().tools;
    PostProcessContext context;
    // The file does not exist, so a step that tried to work on it could not report a plain skip.
    context.filePath = QStringLiteral("/nonexistent/clip.mp4");
    const auto skipped = PostProcessResult::skipped(QStringLiteral("无 SponsorBlock 片段"));
    EXPECT_EQ(SponsorBlockMarkPP(tools, {}).run(context), skipped);
    EXPECT_EQ(SponsorBlockRemovePP(tools, {}, 60).run(context), skipped);
    // A list holding only unusable segments counts as having none, so the outcome is a skip and
    // not a failure.
    EXPECT_EQ(SponsorBlockRemovePP(tools, {segment(std::nan(""), 3)}, 60).run(context), skipped);
}

// Cuts a segment out of a file whose folder name holds a quote (which must not break the join
// list); the file keeps its name, the working folder goes.
TEST(SponsorBlock, RemovesSegmentsByStreamCopy) {
    test::TestServices services;
    QTemporaryDir root;
    const QString dir = root.filePath(QStringLiteral("Bob's clips"));
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString file = copyMediaFixture(QStringLiteral("keyframes.mp4"), dir, QStringLiteral("clip.mp4"));

    PostProcessContext context;
    context.filePath = file;
    // Removing 2-4 from 6 seconds keeps 0-2 and 4-6, hence the 4 seconds expected below.
    const PostProcessResult result = SponsorBlockRemovePP(services.services().tools, {segment(2, 4)}, 6.0).run(context);
    EXPECT_EQ(result, PostProcessResult::success(file));
    EXPECT_EQ(context.filePath, file);
    const QJsonObject probe = probeMedia(file);
    EXPECT_NEAR(probedDuration(probe), 4.0, 0.6);  // cuts land on packets
    // Both streams must survive the cut and the join with their codecs unchanged.
    EXPECT_EQ(test::streamCodecs(probe), (QStringList{"video:h264", "audio:aac"}));
    // AllEntries lists folders as well as files, so a working folder left next to the clip would
    // appear here.
    EXPECT_EQ(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"clip.mp4"});
}

// Without a known duration the end of the file is read from the file, so the stretch after the
// last segment is kept rather than silently dropped.
TEST(SponsorBlock, RemovalReadsAnUnknownDurationFromTheFile) {
    test::TestServices services;
    QTemporaryDir dir;
    const QString file = copyMediaFixture(QStringLiteral("keyframes.mp4"), dir.path(), QStringLiteral("clip.mp4"));
    // Duration 0 means unknown. Passed straight to the range calculation it would keep only 0-1;
    // with the real length of about 6 seconds, 0-1 and 2-6 remain, which makes 5.
    ASSERT_TRUE(sponsorBlockRemoveSegments(*services.services().tools, file, {segment(1, 2)}, 0));
    EXPECT_NEAR(probedDuration(probeMedia(file)), 5.0, 0.6);
}

TEST(SponsorBlock, FailedRemovalLeavesTheFileAlone) {
    test::TestServices services;
    const auto &tools = services.services().tools;
    QTemporaryDir dir;
    const QString file = copyMediaFixture(QStringLiteral("keyframes.mp4"), dir.path(), QStringLiteral("clip.mp4"));
    // Taken before the first attempt, so the comparison at the end covers the failures in between.
    const auto before = platform::sha256File(file);
    PostProcessContext context;
    context.filePath = file;
    // Different causes must all end in this one error. In the first case 0-3 and 2.5-7 merge into
    // 0-7, which covers all 6 seconds.
    const auto failed = PostProcessResult::failure(PostProcessError::sponsorBlockRemoveFailed());

    // Nothing would be kept.
    EXPECT_EQ(SponsorBlockRemovePP(tools, {segment(0, 3), segment(2.5, 7)}, 6.0).run(context), failed);
    {
        // The clip and the segment are usable here, so the tools built from an empty list are what
        // makes the step fail.
        test::TestServices withoutFFmpeg(QStringList{});
        EXPECT_EQ(SponsorBlockRemovePP(withoutFFmpeg.services().tools, {segment(1, 2)}, 6.0).run(context), failed);
    }
    // Not media at all: the cut fails.
    const QString broken = dir.filePath(QStringLiteral("broken.mp4"));
    {
        QFile out(broken);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("not media");
    }
    // From here the step works on the broken file, so the hash below speaks for the two earlier
    // failures on the clip.
    context.filePath = broken;
    EXPECT_EQ(SponsorBlockRemovePP(tools, {segment(1, 2)}, 6.0).run(context), failed);

    EXPECT_EQ(platform::sha256File(file), before);
    // The broken input must still be there too, and no working folder may remain after a failure.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              (QStringList{"broken.mp4", "clip.mp4"}));
}

TEST(SponsorBlock, MarkWritesSegmentsAsChapters) {
    test::TestServices services;
    QTemporaryDir dir;
    PostProcessContext context;
    context.filePath = copyMediaFixture(QStringLiteral("keyframes.mp4"), dir.path(), QStringLiteral("clip.mkv"));
    // The context counts in milliseconds while the segment below uses seconds, so 6000 is the same
    // length as the 6.0 passed to the remove step elsewhere.
    context.durationMs = 6000;
    context.chapters = {{QStringLiteral("Opening"), 0, std::nullopt}};
    EXPECT_EQ(SponsorBlockMarkPP(services.services().tools, {segment(2, 4)}).run(context),
              PostProcessResult::success(context.filePath));
    // The segment chapters go into the file only; the context keeps just the chapter it came with.
    EXPECT_EQ(context.chapters.size(), 1);
    // In time order: the existing chapter at 0, then the segment's start at 2 seconds and its end
    // at 4.
    EXPECT_EQ(chapterTitles(probeMedia(context.filePath)),
              (QStringList{"Opening", "[SponsorBlock] Sponsor", "[SponsorBlock End]"}));
}

TEST(SponsorBlockClient, FetchesSegmentsFromTheService) {
    test::TestServices services;
    test::TestHttpServer server;
    ASSERT_TRUE(server.start());
    test::TestResponse answer;
    answer.contentType = "application/json";
    // The second entry ends before it starts and the third has no pair of numbers. Both must be
    // dropped without failing the whole answer.
    answer.body = R"([{"segment":[1.5,3.25],"UUID":"u1","category":"sponsor","actionType":"skip","videoDuration":60},
                      {"segment":[9,8],"UUID":"backwards","category":"intro"},
                      {"segment":"x","UUID":"bad"},
                      {"segment":[10,12.5],"UUID":"u2","category":"selfpromo"}])";
    server.serve(QStringLiteral("/prefix/api/skipSegments"), answer);

    // The base has a path of its own, so the API path must be added after "/prefix/" and not
    // replace it.
    const SponsorBlockClient client = clientOf(services, server.url(QStringLiteral("/prefix/")));
    // The ampersand would split the query if it were not percent-encoded, which the decoded
    // videoID check below would reveal.
    const SponsorBlockSegmentsResult segments =
        client.fetchSegments(QStringLiteral("abc&d"), {QStringLiteral("sponsor"), QStringLiteral("selfpromo")});
    ASSERT_TRUE(segments) << segments.error().description().toStdString();
    SponsorBlockSegment first = segment(1.5, 3.25);
    first.uuid = QStringLiteral("u1");
    first.actionType = QStringLiteral("skip");
    SponsorBlockSegment second = segment(10, 12.5, QStringLiteral("selfpromo"));
    second.uuid = QStringLiteral("u2");
    // The answer gives no actionType for u2, so "skip" is the value filled in for a missing one.
    second.actionType = QStringLiteral("skip");
    EXPECT_EQ(*segments, (QList<SponsorBlockSegment>{first, second}));

    const auto requests = server.requestsTo(QStringLiteral("/prefix/api/skipSegments"));
    // Both categories travel in one request, as a JSON array in a single query item.
    ASSERT_EQ(requests.size(), 1u);
    const QUrlQuery query(requests[0].query);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("videoID"), QUrl::FullyDecoded), QStringLiteral("abc&d"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("categories"), QUrl::FullyDecoded),
              QStringLiteral(R"(["sponsor","selfpromo"])"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("actionTypes"), QUrl::FullyDecoded), QStringLiteral(R"(["skip"])"));
}

TEST(SponsorBlockClient, AnswersWithoutSegments) {
    test::TestServices services;
    test::TestHttpServer server;
    ASSERT_TRUE(server.start());
    const SponsorBlockClient client = clientOf(services, server.url(QStringLiteral("/")));
    // Paths not set up answer 404: the service's way of saying "no segments".
    const SponsorBlockSegmentsResult none = client.fetchSegments(QStringLiteral("nothing"));
    // No segments is a success with an empty list, which callers can tell apart from a failed
    // fetch.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->isEmpty());

    // Each row pairs an answer with the error kind it must produce. The oversized body is one byte
    // over the limit and is not valid JSON either, so the network kind shows that the size limit
    // takes effect before parsing is judged.
    const struct {
        const char *label;
        int status;
        QByteArray body;
        SponsorBlockFetchError::Kind kind;
    } failures[] = {
        {"server error", 500, "oops", SponsorBlockFetchError::Kind::http},
        {"not a list", 200, R"({"segment":[1,2]})", SponsorBlockFetchError::Kind::invalidAnswer},
        {"not JSON", 200, "<html>", SponsorBlockFetchError::Kind::invalidAnswer},
        {"too large", 200, QByteArray(SponsorBlockClient::kMaxAnswerBytes + 1, '['),
         SponsorBlockFetchError::Kind::network},
    };
    for (const auto &failure : failures) {
        SCOPED_TRACE(failure.label);
        test::TestResponse answer;
        answer.status = failure.status;
        answer.body = failure.body;
        // The same path gets a new answer on each pass, so one client and one URL serve every row.
        server.serve(QStringLiteral("/api/skipSegments"), answer);
        const SponsorBlockSegmentsResult result = client.fetchSegments(QStringLiteral("v"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, failure.kind);
    }
    // An empty video id and a base that is not an HTTP address are both reported as
    // invalidRequest, separate from the network kind used for failed transfers.
    EXPECT_EQ(client.fetchSegments(QString()).error().kind, SponsorBlockFetchError::Kind::invalidRequest);
    EXPECT_EQ(clientOf(services, QUrl(QStringLiteral("file:///tmp"))).fetchSegments(QStringLiteral("v")).error().kind,
              SponsorBlockFetchError::Kind::invalidRequest);
}

// The request goes out with the token it was given and the proxy settings as they stand.
TEST(SponsorBlockClient, CancellationAndProxy) {
    test::TestServices services;
    test::TestHttpServer server;
    ASSERT_TRUE(server.start());
    test::TestResponse answer;
    answer.body = R"([{"segment":[1,2],"UUID":"u","category":"sponsor"}])";
    server.serve(QStringLiteral("/api/skipSegments"), answer);
    const SponsorBlockClient client = clientOf(services, server.url(QStringLiteral("/")));
    // This fetch proves that the setup works and is the one request counted at the end.
    ASSERT_TRUE(client.fetchSegments(QStringLiteral("v")));

    platform::CancellationToken cancelled;
    cancelled.cancel();
    const SponsorBlockSegmentsResult stopped =
        client.fetchSegments(QStringLiteral("v"), SponsorBlockClient::defaultCategories(), &cancelled);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, SponsorBlockFetchError::Kind::network);

    // The settings change after the client was built and used, so the next fetch must read them
    // afresh. The proxy points to a local port where no proxy is expected to answer.
    platform::SettingsStore &settings = *services.services().settings;
    settings.setValue(QStringLiteral("useProxy"), true);
    settings.setValue(QStringLiteral("proxyServer"), QStringLiteral("127.0.0.1"));
    settings.setValue(QStringLiteral("proxyPort"), QStringLiteral("1"));
    const SponsorBlockSegmentsResult refused = client.fetchSegments(QStringLiteral("v"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SponsorBlockFetchError::Kind::network);
    // Still one: neither the cancelled nor the proxied fetch reached the server. A client that
    // ignored the proxy would have succeeded and raised the count to two.
    EXPECT_EQ(server.requestsTo(QStringLiteral("/api/skipSegments")).size(), 1u);
}

} // namespace
} // namespace tarvio
