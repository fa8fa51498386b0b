/*
 * Checks the bookkeeping that lets a download stop and continue: the stored progress record, the
 * split into ranges, the decision on what to keep of a file on disk, the headers of each request
 * and the pacing of bytes. The range and resume checks share ChunkProgress lists, whose range ends
 * are inclusive: buildParallelChunkList makes them, parallelChunksAreWellFormed judges them and
 * decideResume weighs them against the file size. The header checks first save cookies in the
 * fixture's store, then build a request or follow a redirect and look at what the next request
 * carries. Resume and redirect rules are written as tables of cases, each run under SCOPED_TRACE
 * so that a failure names its row.
 */
#include "engines/download_engine.h"
#include "engines/download_request_headers.h"
#include "engines/download_task_progress.h"
#include "engines/rate_limiter.h"
#include "platform/cancellation_token.h"
#include "storage/cookie_manager.h"
#include "support/test_services.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tarvio {
namespace {

using Decision = DownloadEngine::ResumeDecision;
using FileAction = Decision::FileAction;

TEST(TaskProgressJson, StrictDecodingAndRoundTrip) {
    // One chunk covering bytes 0 to 999 of 1000, with 400 of them downloaded: the end is
    // inclusive, so it is one less than the total.
    const TaskProgress record{{ChunkProgress{0, 0, 999, 400, false}}, 1000};
    const QString text = encodeTaskProgress(record);
    EXPECT_EQ(decodeTaskProgress(text), record);
    // An unknown key is ignored, so a record carrying additional fields still decodes to the same
    // value.
    EXPECT_EQ(decodeTaskProgress(
                  QStringLiteral(R"({"chunks":[{"index":0,"rangeStart":0,"rangeEnd":999,"downloaded":400,"completed":false}],"totalSize":1000,"extra":1})")),
              record);
    // An empty chunk list with total 0 is a valid record equal to a default TaskProgress, which is
    // different from a text that fails to decode.
    EXPECT_EQ(decodeTaskProgress(QStringLiteral(R"({"chunks":[],"totalSize":0})")), TaskProgress{});

    // Decoding does not coerce or fill in values. Both top-level keys must be there, completed
    // must be a JSON boolean and not 1, downloaded must be a whole number and must not be missing,
    // and each chunk must be an object. One bad chunk rejects the whole record.
    const char *rejected[] = {
        "", "null", "[]", R"({"chunks":[]})", R"({"totalSize":5})",
        R"({"chunks":[{"index":0,"rangeStart":0,"rangeEnd":9,"downloaded":4,"completed":1}],"totalSize":10})",
        R"({"chunks":[{"index":0,"rangeStart":0,"rangeEnd":9,"downloaded":4.5,"completed":false}],"totalSize":10})",
        R"({"chunks":[{"index":0,"rangeStart":0,"rangeEnd":9,"completed":false}],"totalSize":10})",
        R"({"chunks":[1],"totalSize":10})",
    };
    for (const char *text : rejected)
        EXPECT_FALSE(decodeTaskProgress(QString::fromUtf8(text))) << text;
}

TEST(ParallelLayout, SplitAndLayoutTest) {
    // 10,000,001 bytes over 4 connections gives 2,500,000 each with 1 left over. The last chunk
    // takes the extra byte, so it runs from 7,500,000 to 10,000,000 inclusive.
    const auto split = DownloadEngine::buildParallelChunkList(10'000'001, 0, 4);
    const QList<std::pair<qint64, qint64>> expected = {
        {0, 2'499'999}, {2'500'000, 4'999'999}, {5'000'000, 7'499'999}, {7'500'000, 10'000'000}};
    // A fatal assertion, because the loop below indexes four entries.
    ASSERT_EQ(split.size(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(split[i].index, i);
        EXPECT_EQ(std::pair(split[i].rangeStart, split[i].rangeEnd), expected[i]);
    }
    EXPECT_TRUE(DownloadEngine::parallelChunksAreWellFormed(split, 10'000'001, 4));
    // The same chunks fail when the connection count or the total differs: four chunks do not fit
    // 3 connections, and with one more byte in the total the last byte belongs to no chunk.
    EXPECT_FALSE(DownloadEngine::parallelChunksAreWellFormed(split, 10'000'001, 3));
    EXPECT_FALSE(DownloadEngine::parallelChunksAreWellFormed(split, 10'000'002, 4));

    // The first 1,000,000 bytes are already there, so they become a completed chunk 0, and the
    // 9,000,001 bytes from offset 1,000,000 on are shared among the four connections. That makes
    // five entries.
    const auto withPrefix = DownloadEngine::buildParallelChunkList(10'000'001, 1'000'000, 4);
    ASSERT_EQ(withPrefix.size(), 5);
    EXPECT_EQ(withPrefix[0], (ChunkProgress{0, 0, 999'999, 1'000'000, true}));
    EXPECT_EQ(withPrefix[1].rangeStart, 1'000'000);
    EXPECT_EQ(withPrefix[4].rangeEnd, 10'000'000);
    EXPECT_TRUE(DownloadEngine::parallelChunksAreWellFormed(withPrefix, 10'000'001, 4));
    // The additional leading chunk is accepted for 4 connections because it is completed. Once it
    // counts as unfinished, the layout no longer fits.
    auto notCompleted = withPrefix;
    notCompleted[0].completed = false;
    EXPECT_FALSE(DownloadEngine::parallelChunksAreWellFormed(notCompleted, 10'000'001, 4));
    auto gap = split;
    // Chunk 2 now starts at 5,000,001 while chunk 1 ends at 4,999,999, so byte 5,000,000 would be
    // missing from the output.
    gap[2].rangeStart += 1;
    EXPECT_FALSE(DownloadEngine::parallelChunksAreWellFormed(gap, 10'000'001, 4));
    // When the prefix already covers the total, just the completed prefix chunk remains and no
    // empty ranges are added.
    EXPECT_EQ(DownloadEngine::buildParallelChunkList(100, 100, 4).size(), 1);
}

TEST(ContentRange, StartAndTotal) {
    EXPECT_EQ(DownloadEngine::parseContentRangeStart("bytes 400-999/1000"), 400);
    EXPECT_EQ(DownloadEngine::parseContentRangeTotal("bytes 400-999/1000"), 1000);
    // The form without a range, as sent with a 416 answer, still gives the total, although it has
    // no start to parse.
    EXPECT_EQ(DownloadEngine::parseContentRangeTotal("bytes */1000"), 1000);
    // A total of * means the server does not know the size, so there is no value, which is not the
    // same as a total of 0.
    EXPECT_FALSE(DownloadEngine::parseContentRangeTotal("bytes 0-9/*"));
    EXPECT_FALSE(DownloadEngine::parseContentRangeStart("bytes */1000"));
    // The unit is matched case-sensitively, so "Bytes" yields no start.
    EXPECT_FALSE(DownloadEngine::parseContentRangeStart("Bytes 0-9/10"));
    EXPECT_FALSE(DownloadEngine::parseContentRangeStart("bytes x-9/10"));
}

TEST(ResumeDecision, StoredRecordAndFileOnDisk) {
    const qint64 total = 10'000'000;
    const auto parallel = DownloadEngine::buildParallelChunkList(total, 0, 4);
    // Each of the four chunks is 2,500,000 bytes long and gets 1,250,000 downloaded, leaving holes
    // between the downloaded parts.
    auto parallelHalf = parallel;
    for (auto &chunk : parallelHalf)
        chunk.downloaded = chunk.length() / 2;
    // The last chunk starts at 7,500,000 and claims 1,250,000 bytes, so the file must reach
    // 8,750,000 for the record to be believable. One byte less makes the record unusable in the
    // "file cut short" row.
    const qint64 parallelClaimEnd = parallelHalf.last().rangeStart + parallelHalf.last().downloaded;
    // Chunk 0 is complete and chunk 1 has 1000 bytes, so the data is contiguous up to 2,501,000.
    // That prefix can be kept even when the chunk layout cannot.
    auto parallelFirstDone = parallel;
    parallelFirstDone[0].downloaded = parallelFirstDone[0].length();
    parallelFirstDone[0].completed = true;
    parallelFirstDone[1].downloaded = 1000;
    const TaskProgress seq400{{ChunkProgress{0, 0, total - 1, 400, false}}, total};

    // An empty stored means there is no record, and an empty fileSize means there is no file. A
    // total of 0 stands for an unknown size, for which the sequential chunk has the range end -1.
    struct Case {
        const char *name;
        std::optional<TaskProgress> stored;
        qint64 total;
        std::optional<qint64> fileSize;
        FileAction action;
        qint64 truncateTo;
        qint64 resumeLen;
        bool parallel;
    };
    // A sequential resume uses the smaller of record and file: 400 recorded with 450 on disk
    // truncates to 400, while 300 on disk resumes at 300. A record with no chunks goes by the file
    // length, unless the file is longer than the total. A record for another total is worth
    // nothing, so the file is cut to 0. Without a record an existing file is recreated, not
    // truncated.
    const Case cases[] = {
        {"no record, no file", std::nullopt, total, std::nullopt, FileAction::keep, 0, 0, false},
        {"no record, file is emptied", std::nullopt, total, 500, FileAction::recreate, 0, 0, false},
        {"sequential record", seq400, total, 400, FileAction::keep, 0, 400, false},
        {"sequential record, file a little ahead", seq400, total, 450, FileAction::truncate, 400, 400, false},
        {"sequential record, file shorter", seq400, total, 300, FileAction::keep, 0, 300, false},
        {"sequential record, preallocated file", TaskProgress{{ChunkProgress{0, 0, total - 1, 0, false}}, total},
         total, total, FileAction::truncate, 0, 0, false},
        {"record for another total", TaskProgress{{ChunkProgress{0, 0, 899, 900, true}}, 900}, total, 900,
         FileAction::truncate, 0, 0, false},
        {"record for an unknown total", TaskProgress{{ChunkProgress{0, 0, -1, 900, false}}, 0}, total, 900,
         FileAction::truncate, 0, 0, false},
        {"parallel record", TaskProgress{parallelHalf, total}, total, total, FileAction::keep, 0,
         TaskProgress{parallelHalf, total}.downloadedBytes(), true},
        {"parallel record, file cut short", TaskProgress{parallelHalf, total}, total, parallelClaimEnd - 1,
         FileAction::truncate, 0, 0, false},
        {"parallel record for 2 connections", TaskProgress{parallelFirstDone, total}, total, total,
         FileAction::truncate, parallel[0].length() + 1000, parallel[0].length() + 1000, false},
        {"empty record, file is a prefix", TaskProgress{{}, total}, total, 5000, FileAction::keep, 0, 5000, false},
        {"empty record, file longer than total", TaskProgress{{}, total}, total, total + 1, FileAction::truncate, 0,
         0, false},
        {"empty record, unknown total", TaskProgress{{}, 0}, 0, 777, FileAction::keep, 0, 777, false},
        {"sequential record of an unknown total", TaskProgress{{ChunkProgress{0, 0, -1, 300, false}}, 0}, 0, 300,
         FileAction::keep, 0, 300, false},
        {"complete sequential record", TaskProgress{{ChunkProgress{0, 0, total - 1, total, true}}, total}, total,
         total, FileAction::keep, 0, total, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The connection count is chosen by the exact row name, so this string and the name in the
        // table have to change together. With 2 connections the four-chunk layout does not fit,
        // which forces the fall back to the contiguous prefix.
        const int connections = std::string_view(c.name) == "parallel record for 2 connections" ? 2 : 4;
        const Decision decision = DownloadEngine::decideResume(c.stored, c.total, connections, c.fileSize);
        EXPECT_EQ(decision.fileAction, c.action);
        // truncateTo has a meaning for a truncate action alone; the other rows hold 0 as a filler
        // that is not compared.
        if (c.action == FileAction::truncate) {
            EXPECT_EQ(decision.truncateTo, c.truncateTo);
        }
        EXPECT_EQ(decision.resumeLen, c.resumeLen);
        EXPECT_EQ(decision.parallelProgress.has_value(), c.parallel);
    }
}

// GoogleTest creates a new fixture object for every TEST_F, so each test has its own services and
// must save the cookies it relies on.
class RequestHeadersTest : public ::testing::Test {
protected:
    // Returns a borrowed pointer; the store stays owned by m_services and must not be deleted or
    // kept beyond the fixture.
    CookieManager *cookies() { return m_services.services().cookieStore.get(); }

    test::TestServices m_services;
};

TEST_F(RequestHeadersTest, CookiesOnlyFromTheStoreAndOnlyForTheSitesHosts) {
    cookies()->saveCookies({{QStringLiteral("sid"), QStringLiteral("abc")}}, QStringLiteral("example.com"));
    DownloadRequestProfile profile;
    profile.sourceSite = QStringLiteral("example.com");
    // The profile brings a lower-case cookie header and the fallback a capitalised one, so both
    // sources and both spellings have to give way to the store.
    profile.httpHeaders = {{QStringLiteral("cookie"), QStringLiteral("stale=1")}, {QStringLiteral("Referer"), QStringLiteral("https://example.com/")}};
    profile.userAgent = QStringLiteral("UA/1");
    const QMap<QString, QString> fallback = {{QStringLiteral("Cookie"), QStringLiteral("old=2")},
                                             {QStringLiteral("Referer"), QStringLiteral("https://fallback/")},
                                             {QStringLiteral("X-Extra"), QStringLiteral("1")}};

    auto headers = DownloadRequestHeaders::build(QUrl(QStringLiteral("https://cdn.example.com/v")), profile, fallback, cookies());
    EXPECT_EQ(headers.value(QStringLiteral("Cookie")), QStringLiteral("sid=abc"));
    // QMap keys are case-sensitive, so a leftover "cookie" entry would sit beside "Cookie" and go
    // out as a second header.
    EXPECT_FALSE(headers.contains(QStringLiteral("cookie")));
    // The profile wins over the fallback for the same header, while X-Extra, which the fallback
    // alone supplies, is kept.
    EXPECT_EQ(headers.value(QStringLiteral("Referer")), QStringLiteral("https://example.com/"));
    EXPECT_EQ(headers.value(QStringLiteral("X-Extra")), QStringLiteral("1"));
    EXPECT_EQ(headers.value(QStringLiteral("User-Agent")), QStringLiteral("UA/1"));
    // Neither input sets this header. Asking for identity keeps the body unencoded, so byte
    // offsets and sizes refer to the file itself.
    EXPECT_EQ(headers.value(QStringLiteral("Accept-Encoding")), QStringLiteral("identity"));

    // Another host, the policy none, no profile: no Cookie at all.
    headers = DownloadRequestHeaders::build(QUrl(QStringLiteral("https://other.net/v")), profile, fallback, cookies());
    EXPECT_FALSE(headers.contains(QStringLiteral("Cookie")));
    // The host is now example.com itself, which the stored cookie matches, so the missing Cookie
    // can be put down to the policy.
    profile.cookiePolicy = DownloadCookiePolicy::none;
    headers = DownloadRequestHeaders::build(QUrl(QStringLiteral("https://example.com/v")), profile, fallback, cookies());
    EXPECT_FALSE(headers.contains(QStringLiteral("Cookie")));
    // Without a profile there is no source site to match cookies against, and the fallback's own
    // "old=2" is dropped as well.
    headers = DownloadRequestHeaders::build(QUrl(QStringLiteral("https://example.com/v")), std::nullopt, fallback, cookies());
    EXPECT_FALSE(headers.contains(QStringLiteral("Cookie")));
    EXPECT_EQ(headers.value(QStringLiteral("User-Agent")), DownloadRequestHeaders::defaultUserAgent());
}

TEST_F(RequestHeadersTest, RedirectRescopesCookiesKeepsRangeAndDropsBodyHeadersOnMethodChange) {
    cookies()->saveCookies({{QStringLiteral("sid"), QStringLiteral("abc")}}, QStringLiteral("example.com"));
    DownloadRequestProfile profile;
    profile.sourceSite = QStringLiteral("example.com");

    platform::HttpRequest from;
    from.url = QUrl(QStringLiteral("https://www.example.com/v"));
    from.headers = {{"Range", "bytes=400-999"}, {"Cookie", "sid=abc"}, {"Content-Type", "x/y"}, {"Content-Length", "3"}};
    platform::HttpResponseHead head{302, from.url, {}};

    // The next request starts as a copy of the previous one, stale Cookie included, so redirected
    // has to remove headers as well as add them.
    platform::HttpRequest to = from;
    to.url = QUrl(QStringLiteral("https://cdn.other.net/v"));
    auto next = DownloadRequestHeaders::redirected(from, to, head, profile, {}, cookies(), from.url);
    EXPECT_FALSE(platform::headerValue(next.headers, "Cookie"));
    // Range must survive the hop; otherwise the new host would send the file from byte 0 while the
    // resume expects byte 400.
    EXPECT_EQ(platform::headerValue(next.headers, "Range"), QByteArray("bytes=400-999"));
    EXPECT_EQ(platform::headerValue(next.headers, "Content-Type"), QByteArray("x/y"));

    to.url = QUrl(QStringLiteral("https://media.example.com/v"));
    // With Cookie taken out of the proposed request, the value expected below has to be put back
    // by redirected for the site's subdomain and cannot be a leftover there.
    platform::removeHeader(to.headers, "Cookie");
    next = DownloadRequestHeaders::redirected(from, to, head, profile, {}, cookies(), from.url);
    EXPECT_EQ(platform::headerValue(next.headers, "Cookie"), QByteArray("sid=abc"));

    // A POST that turns into a GET has no body any more, so the headers describing the body must
    // go. In the hops above the method stayed the same and Content-Type was kept.
    from.method = "POST";
    to.method = "GET";
    next = DownloadRequestHeaders::redirected(from, to, head, profile, {}, cookies(), from.url);
    EXPECT_FALSE(platform::headerValue(next.headers, "Content-Type"));
    EXPECT_FALSE(platform::headerValue(next.headers, "Content-Length"));
}

// The site's headers (a token, an Authorization) were given for the origin of the first request:
// wherever a redirect leads off it, on every later hop too, they stay behind, and only the
// headers every browser sends anywhere go on.
TEST_F(RequestHeadersTest, RedirectOffTheOriginLeavesTheSitesCredentialsBehind) {
    cookies()->saveCookies({{QStringLiteral("sid"), QStringLiteral("abc")}}, QStringLiteral("example.com"));
    // This cookie is stored for cdn.net, but the profile's source site is example.com. The cdn.net
    // rows expect no Cookie at all, so a match between store and target host is not enough.
    cookies()->saveCookies({{QStringLiteral("cdn"), QStringLiteral("1")}}, QStringLiteral("cdn.net"));
    DownloadRequestProfile profile;
    profile.sourceSite = QStringLiteral("example.com");
    profile.userAgent = QStringLiteral("UA/1");
    profile.httpHeaders = {{QStringLiteral("Authorization"), QStringLiteral("Bearer t")},
                           {QStringLiteral("X-Site-Token"), QStringLiteral("s")},
                           {QStringLiteral("Referer"), QStringLiteral("https://example.com/watch")}};
    const QMap<QString, QString> fallback = {{QStringLiteral("proxy-authorization"), QStringLiteral("Basic p")},
                                             {QStringLiteral("X-Fallback"), QStringLiteral("f")},
                                             {QStringLiteral("Origin"), QStringLiteral("https://example.com")}};
    const QUrl first(QStringLiteral("https://example.com/v"));
    // Includes headers with made-up names from both the profile and the fallback: a header need
    // not be a known credential to be held back. Proxy-Authorization was supplied in lower case,
    // so the spelling must not matter.
    const QByteArrayList credentials{"Authorization", "X-Site-Token", "Proxy-Authorization", "X-Fallback"};

    // Credentials and cookie are separate expectations because their scopes differ: credentials
    // follow the exact origin, cookies the site's hosts.
    struct Case {
        const char *name;
        QString previous;  // the URL that answered with the redirect
        QString target;
        bool keepsCredentials;
        std::optional<QByteArray> cookie;
    };
    // The target is compared with the first URL, not with the previous hop. Going from cdn.net
    // back to example.com restores the credentials, while cdn.net to cdn.net still omits them. A
    // subdomain, port 8443 or plain http each makes another origin and loses Authorization, yet
    // still receives sid=abc.
    const Case cases[] = {
        {"same origin", QStringLiteral("https://example.com/v"), QStringLiteral("https://example.com/w"), true,
         QByteArray("sid=abc")},
        {"back on the origin after a hop elsewhere", QStringLiteral("https://cdn.net/a"),
         QStringLiteral("https://example.com/w"), true, QByteArray("sid=abc")},
        {"another host", QStringLiteral("https://example.com/v"), QStringLiteral("https://cdn.net/v"), false,
         std::nullopt},
        {"a subdomain", QStringLiteral("https://example.com/v"), QStringLiteral("https://media.example.com/v"),
         false, QByteArray("sid=abc")},
        {"another port", QStringLiteral("https://example.com/v"), QStringLiteral("https://example.com:8443/v"),
         false, QByteArray("sid=abc")},
        {"down to http", QStringLiteral("https://example.com/v"), QStringLiteral("http://example.com/v"), false,
         QByteArray("sid=abc")},
        {"on within the other origin", QStringLiteral("https://cdn.net/a"), QStringLiteral("https://cdn.net/b"),
         false, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The hop before was sent with everything, as it would be on the origin.
        platform::HttpRequest from;
        from.url = QUrl(c.previous);
        const auto all = DownloadRequestHeaders::build(first, profile, fallback, cookies());
        for (auto it = all.cbegin(); it != all.cend(); ++it)
            from.headers.append({it.key().toUtf8(), it.value().toUtf8()});
        // Range is set on the hop itself, not by the profile or the fallback, so it has to be
        // carried over from the request.
        platform::setHeader(from.headers, "Range", "bytes=5-");
        platform::HttpRequest to = from;
        to.url = QUrl(c.target);
        const auto next = DownloadRequestHeaders::redirected(from, to, {302, from.url, {}}, profile, fallback,
                                                             cookies(), first);
        // Comparing has_value with the flag checks both directions: the headers must be present on
        // the origin and absent elsewhere.
        for (const QByteArray &name : credentials)
            EXPECT_EQ(platform::headerValue(next.headers, name).has_value(), c.keepsCredentials) << name.constData();
        EXPECT_EQ(platform::headerValue(next.headers, "Cookie"), c.cookie);
        EXPECT_EQ(platform::headerValue(next.headers, "User-Agent"), QByteArray("UA/1"));
        EXPECT_EQ(platform::headerValue(next.headers, "Referer"), QByteArray("https://example.com/watch"));
        EXPECT_EQ(platform::headerValue(next.headers, "Origin"), QByteArray("https://example.com"));
        EXPECT_EQ(platform::headerValue(next.headers, "Range"), QByteArray("bytes=5-"));

        // A request sent straight to where a redirect led earlier is built the same way.
        const auto direct = DownloadRequestHeaders::build(to.url, profile, fallback, cookies(), first);
        EXPECT_EQ(direct.contains(QStringLiteral("Authorization")), c.keepsCredentials);
        EXPECT_EQ(direct.contains(QStringLiteral("X-Fallback")), c.keepsCredentials);
        EXPECT_EQ(direct.value(QStringLiteral("Referer")), QStringLiteral("https://example.com/watch"));
    }
}

TEST(RateLimiter, BlocksQueueTheirSlots) {
    // The limit is 100,000 bytes per second, so each 50,000-byte block below occupies a slot of
    // half a second.
    RateLimiter limiter(100'000);
    platform::CancellationToken running;
    const auto start = std::chrono::steady_clock::now();
    // The elapsed time is checked against 450 ms, not 500, which leaves some room for timing. It
    // is a lower bound alone, so a slow machine does not fail it.
    limiter.consume(50'000, running);
    limiter.consume(50'000, running);
    // The second block waits for the end of the first one's half-second slot.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));

    // With a minute of reservations queued, a cancelled token returns without sleeping it.
    platform::CancellationToken cancelled;
    cancelled.cancel();
    const auto cut = std::chrono::steady_clock::now();
    // 6,000,000 bytes at this rate reserve 60 seconds, and the next block queues behind them. The
    // 30-second bound lies well below that wait and far above what a call that returns at once
    // needs.
    limiter.consume(6'000'000, cancelled);
    limiter.consume(1'000, cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - cut, std::chrono::seconds(30));
}

} // namespace
} // namespace tarvio
