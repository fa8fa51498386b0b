#pragma once

#include "engines/download_error.h"
#include "platform/http_client.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace tarvio {

// What the ranged HTTP engine knows of one of its requests when the head of the answer arrives.
struct ResponseHeadQuery {
    enum class Mode {
        // One range of a parallel run: its bytes must start exactly where they were asked for,
        // and the task's total is fixed (a server that names another fails the range).
        range,
        // The sequential stream: an answer from byte 0 starts the file over, a task of unknown
        // size learns its size, and an estimated total is replaced while nothing is on disk.
        stream,
    };
    Mode mode = Mode::stream;
    qint64 requestedStart = 0;   // the first byte the request asked for
    qint64 taskTotal = 0;        // the run's total; 0 or less while unknown
    qint64 discoveredTotal = 0;  // stream: the total a server named earlier in the run; 0: none
    qint64 prefixOnDisk = 0;     // stream: the contiguous prefix the file holds
    // stream: no byte of the file is kept from an earlier run or written by this one, so the
    // task's total may still be replaced by the server's.
    bool nothingOnDisk = true;
    bool rangeOnDisk = false;  // range: every byte of the range is on disk already
};

// What the engine does with an answer. `adoptTotal` and `learnedTotal` are applied before
// `action`, also when the action fails the request.
struct ResponseHeadVerdict {
    enum class Action {
        write,           // take the body from `requestedStart`
        writeFromStart,  // take the body from byte 0: the file starts over (stream only)
        readErrorBody,   // keep some of the body for the log, then fail as HTTP 403
        atEnd,           // nothing is missing: refuse the body without a failure
        fail,            // refuse the body and fail the request with `error`
    };
    Action action = Action::fail;
    std::optional<DownloadError> error;  // set exactly for `fail`
    // stream: the server's total, which replaces the task's estimate (nothing on disk depends on
    // it).
    std::optional<qint64> adoptTotal;
    // stream: the total the server named for a task that has none.
    std::optional<qint64> learnedTotal;
    // range: a range past byte 0 came back as the whole resource: the server ignores Range, and
    // the run goes on as one stream.
    bool rangesIgnored = false;
    QString note;  // a line for the log; empty when there is nothing to say
    friend bool operator==(const ResponseHeadVerdict &, const ResponseHeadVerdict &) = default;
};

// The engine's one policy for the head of an answer, for parallel ranges and the sequential
// stream alike:
// - 200 and 206 are written. A 206 counts only when a readable Content-Range says where its
//   bytes start and it is not multipart (its framing would end up in the file); otherwise
//   retryNeeded. A Content-Range start other than the one asked for is retryNeeded, except that
//   a stream takes an answer from byte 0 as the file from its beginning. A 200 without
//   Content-Range is the whole resource: for a range past byte 0 the server ignores Range
//   (retryNeeded, `rangesIgnored`); a stream that had a prefix starts over.
// - The server's total (Content-Range's, or a whole 200's Content-Length) against the task's: a
//   range fails as sizeChanged; a stream adopts it while nothing is on disk, else sizeChanged; a
//   stream of unknown size learns it.
// - 416 is the end when nothing is missing (a range wholly on disk; a stream whose prefix
//   reaches the known total), else HTTP 416; a range whose 416 names another total is
//   sizeChanged.
// - 403 keeps its body for the log and fails as HTTP 403; any other status fails as HTTP
//   <status>. Redirects never reach here.
[[nodiscard]] ResponseHeadVerdict judgeResponseHead(const platform::HttpResponseHead &head,
                                                    const ResponseHeadQuery &query);

// "bytes a-b/n": a, and n when it is a number (not "*"). Nothing when unreadable.
[[nodiscard]] std::optional<qint64> contentRangeStart(const QByteArray &header);
[[nodiscard]] std::optional<qint64> contentRangeTotal(const QByteArray &header);

// Whether the answer is multipart (a 206 "multipart/byteranges" holds several parts, each
// with its own framing).
[[nodiscard]] bool isMultipart(const platform::HttpResponseHead &head);

} // namespace tarvio
