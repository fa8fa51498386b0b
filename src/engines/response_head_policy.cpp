/*
 * Decides from status and headers alone what to do with a response before its body is written.
 * judgeResponseHead() first rejects answers whose byte position cannot be relied on, then hands
 * over to a rule set for the mode: a range must match its request exactly, while a stream may fall
 * back to writing from byte 0. The Content-Range parsers give an empty optional for anything
 * unreadable, and the rules treat that as unknown, not as zero. Nothing is changed here; sizes to
 * adopt or learn travel back in the verdict.
 */
#include "engines/response_head_policy.h"

namespace tarvio {
namespace {

using Action = ResponseHeadVerdict::Action;
using Mode = ResponseHeadQuery::Mode;

ResponseHeadVerdict failWith(DownloadError error, QString note = {}) {
    ResponseHeadVerdict verdict;
    verdict.action = Action::fail;
    verdict.error = std::move(error);
    verdict.note = std::move(note);
    return verdict;
}

// Expects servedStart to hold a value whenever contentRange does; judgeResponseHead() turns away
// the other case before calling, and the dereference below relies on it.
ResponseHeadVerdict judgeRangeBody(const platform::HttpResponseHead &head, const ResponseHeadQuery &query,
                                   const std::optional<QByteArray> &contentRange,
                                   const std::optional<qint64> &servedStart) {
    ResponseHeadVerdict verdict;
    verdict.action = Action::write;
    if (contentRange) {
        if (*servedStart != query.requestedStart)
            return failWith(DownloadError::retryNeeded(QStringLiteral("Content-Range 与请求不一致")),
                            QStringLiteral("并行段 Content-Range \"%1\" ≠ 请求 %2")
                                .arg(QString::fromLatin1(contentRange->left(100)))
                                .arg(query.requestedStart));
        // A total given as "*" parses as empty and is not compared.
        const auto total = contentRangeTotal(*contentRange);
        if (total && *total != query.taskTotal)
            return failWith(DownloadError::sizeChanged(query.taskTotal, *total));
        return verdict;
    }
    if (head.status != 200)
        return verdict;
    // A 200 without Content-Range starts at byte 0, so only the range that begins there can use
    // it. For any other, its bytes would land at the wrong offset.
    if (query.requestedStart > 0) {
        verdict = failWith(DownloadError::retryNeeded(QStringLiteral("服务端忽略 Range（并行需要 206）")));
        verdict.rangesIgnored = true;
        return verdict;
    }
    // A negative length means the size is not known, and the body is then accepted without the
    // comparison.
    const qint64 length = head.contentLength();
    if (length >= 0 && length != query.taskTotal)
        return failWith(DownloadError::sizeChanged(query.taskTotal, length));
    return verdict;
}

// Unlike a range, a stream can accept a start other than the requested one, provided it is byte 0,
// and can take over the server's size while nothing is on disk.
ResponseHeadVerdict judgeStreamBody(const platform::HttpResponseHead &head, const ResponseHeadQuery &query,
                                    const std::optional<QByteArray> &contentRange,
                                    const std::optional<qint64> &servedStart) {
    ResponseHeadVerdict verdict;
    verdict.action = Action::write;
    std::optional<qint64> serverTotal = contentRange ? contentRangeTotal(*contentRange) : std::nullopt;
    // A 200 without Content-Range is the whole resource: its length is the size.
    if (!contentRange && head.status == 200 && head.contentLength() >= 0)
        serverTotal = head.contentLength();
    // With bytes on disk, another size means they belong to different content, so the answer
    // fails. With none, there is nothing to mix up and the new size is adopted.
    if (serverTotal && query.taskTotal > 0 && *serverTotal != query.taskTotal) {
        if (!query.nothingOnDisk)
            return failWith(DownloadError::sizeChanged(query.taskTotal, *serverTotal));
        verdict.adoptTotal = *serverTotal;
    }
    // A task total of 0 or less stands for an unknown size. This excludes the case above, so a
    // verdict carries either an adopted or a learned total, not both.
    if (serverTotal && query.taskTotal <= 0)
        verdict.learnedTotal = *serverTotal;

    // If 500 was requested, an answer starting at 0 is written from the start, while one starting
    // at 300 fails with retryNeeded.
    if (servedStart && *servedStart != query.requestedStart) {
        if (*servedStart != 0) {
            ResponseHeadVerdict failed =
                failWith(DownloadError::retryNeeded(QStringLiteral("Content-Range 与请求不一致")),
                         QStringLiteral("Content-Range start %1 ≠ 请求 %2").arg(*servedStart).arg(query.requestedStart));
            // failWith() builds a fresh verdict, so the totals found above have to be copied or
            // they would be lost.
            failed.adoptTotal = verdict.adoptTotal;
            failed.learnedTotal = verdict.learnedTotal;
            return failed;
        }
        verdict.action = Action::writeFromStart;
        verdict.note =
            QStringLiteral("Content-Range start %1 ≠ 请求 %2，从头下载").arg(*servedStart).arg(query.requestedStart);
    } else if (!contentRange && head.status == 200 && query.prefixOnDisk > 0) {
        verdict.action = Action::writeFromStart;
        verdict.note = QStringLiteral("服务端忽略 Range，从头下载");
    }
    return verdict;
}

ResponseHeadVerdict judgeRangeNotSatisfiable(const ResponseHeadQuery &query, const std::optional<QByteArray> &contentRange) {
    const auto named = contentRange ? contentRangeTotal(*contentRange) : std::nullopt;
    ResponseHeadVerdict verdict;
    if (query.mode == Mode::range) {
        // A range beyond the end of a resource of another size than the task's.
        if (named && *named != query.taskTotal)
            return failWith(DownloadError::sizeChanged(query.taskTotal, *named));
        // The 416 counts as the end only if this range is already on disk; otherwise its bytes are
        // still missing and the status is an error.
        if (!query.rangeOnDisk)
            return failWith(DownloadError::httpError(416));
        verdict.action = Action::atEnd;
        return verdict;
    }
    // The end only when the bytes on disk already reach the end of the resource.
    qint64 known = query.taskTotal > 0 ? query.taskTotal : query.discoveredTotal;
    // The server's figure is the last resort, used when neither the task nor an earlier discovery
    // gives a size.
    if (known <= 0)
        known = named.value_or(0);
    // With a known size of 1000, a prefix of 1000 bytes is at the end, while 999 bytes make the
    // 416 an error. An unknown size proves nothing and fails as well.
    if (known <= 0 || query.prefixOnDisk < known)
        return failWith(DownloadError::httpError(416));
    verdict.action = Action::atEnd;
    if (query.taskTotal <= 0)
        verdict.learnedTotal = known;
    return verdict;
}

} // namespace

ResponseHeadVerdict judgeResponseHead(const platform::HttpResponseHead &head, const ResponseHeadQuery &query) {
    const auto contentRange = head.header("Content-Range");
    switch (head.status) {
    case 200:
    case 206: {
        // Stays empty both for a missing header and for an unreadable one; the checks below tell
        // the two apart through contentRange.
        const auto servedStart = contentRange ? contentRangeStart(*contentRange) : std::nullopt;
        // A part counts only when the answer says where its bytes start: never one without a
        // readable Content-Range (the server may have sent anything from anywhere), nor a
        // multipart one (its framing would end up in the file).
        if (head.status == 206 && (!servedStart || isMultipart(head)))
            return failWith(DownloadError::retryNeeded(QStringLiteral("206 响应没有说明字节范围")),
                            QStringLiteral("206 没有可用的 Content-Range (请求从 %1 起)").arg(query.requestedStart));
        // An unreadable Content-Range on a 200 says nothing of where the bytes start either.
        if (contentRange && !servedStart && query.mode == Mode::range)
            return failWith(DownloadError::retryNeeded(QStringLiteral("Content-Range 与请求不一致")),
                            QStringLiteral("并行段 Content-Range \"%1\" ≠ 请求 %2")
                                .arg(QString::fromLatin1(contentRange->left(100)))
                                .arg(query.requestedStart));
        return query.mode == Mode::range ? judgeRangeBody(head, query, contentRange, servedStart)
                                         : judgeStreamBody(head, query, contentRange, servedStart);
    }
    // Not failed at once: the verdict asks for the body to be read first.
    case 403: {
        ResponseHeadVerdict verdict;
        verdict.action = Action::readErrorBody;
        return verdict;
    }
    case 416:
        return judgeRangeNotSatisfiable(query, contentRange);
    default:
        // Other 2xx statuses such as 204 end here too, since only 200 and 206 are accepted as
        // carrying file data.
        return failWith(DownloadError::httpError(head.status));
    }
}

std::optional<qint64> contentRangeStart(const QByteArray &header) {
    const qsizetype bytesAt = header.indexOf("bytes ");
    if (bytesAt < 0)
        return std::nullopt;
    const qsizetype from = bytesAt + 6;
    const qsizetype dash = header.indexOf('-', from);
    if (dash < 0)
        return std::nullopt;
    const QByteArray number = header.mid(from, dash - from);
    bool ok = false;
    const qint64 value = number.toLongLong(&ok);
    if (number.isEmpty() || !ok)
        return std::nullopt;
    return value;
}

std::optional<qint64> contentRangeTotal(const QByteArray &header) {
    const qsizetype bytesAt = header.indexOf("bytes ");
    const qsizetype slash = header.lastIndexOf('/');
    if (bytesAt < 0 || slash < bytesAt)
        return std::nullopt;
    const QByteArray number = header.mid(slash + 1).trimmed();
    bool ok = false;
    const qint64 value = number.toLongLong(&ok);
    if (number.isEmpty() || !ok || value < 0)
        return std::nullopt;
    return value;
}

// Compares the lowercased beginning only, so letter case and a trailing boundary parameter do not
// matter; a missing header counts as not multipart.
bool isMultipart(const platform::HttpResponseHead &head) {
    return head.header("Content-Type").value_or(QByteArray()).trimmed().toLower().startsWith("multipart/");
}

} // namespace tarvio
