/*
 * Checks how a download reacts to a response head before any body is read. Small builders make a
 * head and a query that describes the request and what is already on disk; judgeResponseHead turns
 * the pair into a verdict, which is compared field by field with the table row. The same head can
 * lead to different verdicts, because the mode, the requested start, the known total and the bytes
 * on disk all take part in the decision.
 */
#include "engines/response_head_policy.h"

#include <gtest/gtest.h>

#include <optional>

namespace tarvio {
namespace {

using Action = ResponseHeadVerdict::Action;
using Mode = ResponseHeadQuery::Mode;

// Builds a head from just a status and headers, kept in the order given. An empty list stands for
// a server that sent neither a length nor a range.
platform::HttpResponseHead headOf(int status, std::initializer_list<std::pair<const char *, const char *>> headers) {
    platform::HttpResponseHead head;
    head.status = status;
    for (const auto &[name, value] : headers)
        head.headers.append({QByteArray(name), QByteArray(value)});
    return head;
}

// Describes one of several parallel ranges. The fields that only streamQuery sets keep their
// defaults here, and rangeOnDisk matters for the 416 rows: with the range present the answer means
// the end, without it an HTTP error.
ResponseHeadQuery rangeQuery(qint64 start, qint64 total, bool onDisk = false) {
    ResponseHeadQuery query;
    query.mode = Mode::range;
    query.requestedStart = start;
    query.taskTotal = total;
    query.rangeOnDisk = onDisk;
    return query;
}

// Describes a sequential download that goes on from start. A total of 0 means that the task has
// none yet, and discovered carries a total learnt from an earlier answer.
ResponseHeadQuery streamQuery(qint64 start, qint64 total, qint64 prefix = 0, qint64 discovered = 0) {
    ResponseHeadQuery query;
    query.mode = Mode::stream;
    query.requestedStart = start;
    query.taskTotal = total;
    query.prefixOnDisk = prefix;
    // Derived from the prefix so the two cannot disagree. It decides what a different total means:
    // with nothing on disk 1200 replaces 1000 as a better figure, while with 500 bytes on disk the
    // same change is a failure.
    query.nothingOnDisk = prefix == 0;
    query.discoveredTotal = discovered;
    return query;
}

// Every answer that the parallel ranges and the sequential stream tell apart, and what each does
// with it: written where asked or from byte 0, the end, or refused with the failure that decides
// whether the run is retried, streamed or laid out again.
TEST(ResponseHeadPolicy, DecidesEveryAnswerOfBothPaths) {
    // All three refusals are of the retryNeeded kind and differ in their text, which tells a
    // missing or unusable range from a misplaced one and from a range that was ignored.
    const DownloadError noRange = DownloadError::retryNeeded(QStringLiteral("206 响应没有说明字节范围"));
    const DownloadError misplaced = DownloadError::retryNeeded(QStringLiteral("Content-Range 与请求不一致"));
    const DownloadError ignored = DownloadError::retryNeeded(QStringLiteral("服务端忽略 Range（并行需要 206）"));
    // The rows with this type also carry a Content-Range that fits the request exactly, so the
    // type alone must cause the refusal.
    const char *multipart = "multipart/byteranges; boundary=SEP";
    // The optional expectations come last and have defaults, so a row names only what departs from
    // a plain verdict. A row that needs a later field has to fill the ones before it with
    // std::nullopt.
    const struct {
        const char *name;
        platform::HttpResponseHead head;
        ResponseHeadQuery query;
        // write keeps the requested position, whereas writeFromStart sends the body to byte 0. A
        // resume at 500 that gets a whole 200 needs the latter, or the file's first bytes would
        // land at offset 500.
        Action action;
        std::optional<DownloadError> error = std::nullopt;
        // A total that takes the place of the task's own: 1200 over 1000 while nothing is on disk.
        // It is expected even beside a failure, as in the row where the range starts at 7 instead
        // of 0.
        std::optional<qint64> adoptTotal = std::nullopt;
        std::optional<qint64> learnedTotal = std::nullopt;
        // Expected only where a 200 answers a parallel range that starts at 500. A 200 for the
        // range at byte 0 is still usable, and a stream can start over from byte 0.
        bool rangesIgnored = false;
    } cases[] = {
        // Parallel ranges.
        {"range: 206 where asked", headOf(206, {{"Content-Range", "bytes 500-999/1000"}}), rangeQuery(500, 1000),
         Action::write},
        {"range: 206 elsewhere", headOf(206, {{"Content-Range", "bytes 0-999/1000"}}), rangeQuery(500, 1000),
         Action::fail, misplaced},
        {"range: 206 of another total", headOf(206, {{"Content-Range", "bytes 500-999/2000"}}), rangeQuery(500, 1000),
         Action::fail, DownloadError::sizeChanged(1000, 2000)},
        {"range: 206 of unknown total", headOf(206, {{"Content-Range", "bytes 500-999/*"}}), rangeQuery(500, 1000),
         Action::write},
        {"range: 206 without Content-Range", headOf(206, {}), rangeQuery(500, 1000), Action::fail, noRange},
        {"range: 206 with an unreadable Content-Range", headOf(206, {{"Content-Range", "bytes x-9/1000"}}),
         rangeQuery(500, 1000), Action::fail, noRange},
        {"range: multipart 206", headOf(206, {{"Content-Range", "bytes 500-999/1000"}, {"Content-Type", multipart}}),
         rangeQuery(500, 1000), Action::fail, noRange},
        {"range: 200 with an unreadable Content-Range", headOf(200, {{"Content-Range", "bytes"}}), rangeQuery(0, 1000),
         Action::fail, misplaced},
        {"range: whole 200 for the first range", headOf(200, {{"Content-Length", "1000"}}), rangeQuery(0, 1000),
         Action::write},
        {"range: whole 200 without a length", headOf(200, {}), rangeQuery(0, 1000), Action::write},
        {"range: whole 200 of another length", headOf(200, {{"Content-Length", "1200"}}), rangeQuery(0, 1000),
         Action::fail, DownloadError::sizeChanged(1000, 1200)},
        {"range: whole 200 for a later range", headOf(200, {{"Content-Length", "1000"}}), rangeQuery(500, 1000),
         Action::fail, ignored, std::nullopt, std::nullopt, true},
        {"range: 416 with the range on disk", headOf(416, {{"Content-Range", "bytes */1000"}}),
         rangeQuery(500, 1000, true), Action::atEnd},
        {"range: 416 with bytes missing", headOf(416, {}), rangeQuery(500, 1000), Action::fail,
         DownloadError::httpError(416)},
        {"range: 416 of another total", headOf(416, {{"Content-Range", "bytes */400"}}), rangeQuery(500, 1000, true),
         Action::fail, DownloadError::sizeChanged(1000, 400)},
        {"range: 403", headOf(403, {}), rangeQuery(500, 1000), Action::readErrorBody},
        {"range: 500", headOf(500, {}), rangeQuery(500, 1000), Action::fail, DownloadError::httpError(500)},

        // The sequential stream.
        {"stream: 206 where asked", headOf(206, {{"Content-Range", "bytes 500-999/1000"}}), streamQuery(500, 1000, 500),
         Action::write},
        {"stream: 206 from byte 0 for a resume", headOf(206, {{"Content-Range", "bytes 0-999/1000"}}),
         streamQuery(500, 1000, 500), Action::writeFromStart},
        {"stream: 206 elsewhere", headOf(206, {{"Content-Range", "bytes 300-999/1000"}}), streamQuery(500, 1000, 500),
         Action::fail, misplaced},
        {"stream: 206 without Content-Range", headOf(206, {}), streamQuery(500, 1000, 500), Action::fail, noRange},
        {"stream: multipart 206", headOf(206, {{"Content-Range", "bytes 500-999/1000"}, {"Content-Type", multipart}}),
         streamQuery(500, 1000, 500), Action::fail, noRange},
        {"stream: 200 ignoring the Range of a resume", headOf(200, {{"Content-Length", "1000"}}),
         streamQuery(500, 1000, 500), Action::writeFromStart},
        {"stream: 200 from nothing", headOf(200, {{"Content-Length", "1000"}}), streamQuery(0, 1000), Action::write},
        {"stream: 200 replaces an estimate", headOf(200, {{"Content-Length", "1200"}}), streamQuery(0, 1000),
         Action::write, std::nullopt, 1200},
        {"stream: 206 replaces an estimate", headOf(206, {{"Content-Range", "bytes 0-99/1200"}}), streamQuery(0, 1000),
         Action::write, std::nullopt, 1200},
        {"stream: another total with a prefix on disk", headOf(206, {{"Content-Range", "bytes 500-999/1200"}}),
         streamQuery(500, 1000, 500), Action::fail, DownloadError::sizeChanged(1000, 1200)},
        {"stream: the estimate goes also when the start is wrong", headOf(206, {{"Content-Range", "bytes 7-99/1200"}}),
         streamQuery(0, 1000), Action::fail, misplaced, 1200},
        {"stream: the total of a task without one", headOf(200, {{"Content-Length", "1000"}}), streamQuery(0, 0),
         Action::write, std::nullopt, std::nullopt, 1000},
        {"stream: a 200 of unknown length", headOf(200, {}), streamQuery(0, 0), Action::write},
        {"stream: 416 with the whole file on disk", headOf(416, {}), streamQuery(1000, 1000, 1000), Action::atEnd},
        {"stream: 416 with bytes missing", headOf(416, {}), streamQuery(500, 1000, 500), Action::fail,
         DownloadError::httpError(416)},
        {"stream: 416 naming the total of a task without one", headOf(416, {{"Content-Range", "bytes */800"}}),
         streamQuery(800, 0, 800), Action::atEnd, std::nullopt, std::nullopt, 800},
        {"stream: 416 at the total learnt earlier", headOf(416, {}), streamQuery(800, 0, 800, 800), Action::atEnd,
         std::nullopt, std::nullopt, 800},
        {"stream: 416 and no total known", headOf(416, {}), streamQuery(800, 0, 800), Action::fail,
         DownloadError::httpError(416)},
        {"stream: 403", headOf(403, {}), streamQuery(0, 1000), Action::readErrorBody},
        {"stream: 404", headOf(404, {}), streamQuery(0, 1000), Action::fail, DownloadError::httpError(404)},
    };
    // Each row is judged on its own, with no state carried over, so rows can be added or reordered
    // freely.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ResponseHeadVerdict verdict = judgeResponseHead(c.head, c.query);
        EXPECT_EQ(verdict.action, c.action);
        // Both sides are optional, so rows without an error also check that none is reported.
        EXPECT_EQ(verdict.error, c.error);
        // Stays empty when the answer confirms the known total, so a row with 1000 on both sides
        // fails if the verdict adopts it needlessly.
        EXPECT_EQ(verdict.adoptTotal, c.adoptTotal);
        EXPECT_EQ(verdict.learnedTotal, c.learnedTotal);
        EXPECT_EQ(verdict.rangesIgnored, c.rangesIgnored);
    }
}

} // namespace
} // namespace tarvio
