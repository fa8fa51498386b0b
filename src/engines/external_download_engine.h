#pragma once

#include "engines/external_process_engine.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace tarvio {

// Records media behind a streaming-protocol URL (rtmp, rtmpe, rtsp, mms) into one file by
// running ffmpeg with stream copy; progress is the size of the growing file. ffmpeg is looked up
// through the services' tool locator (the resources' Bin folder first) on every start. A new
// start of a task whose output already holds a recording (paused, or failed on the way) keeps
// it: the run records into a part beside the output, and on completion the parts are joined
// into the output by stream copy (RecordingParts); progress counts what was recorded before.
//
// The recording is written in a container that stays playable when cut off at any moment
// (recordingContainer()), named to ffmpeg with "-f", so the output may have any name, and
// every packet reaches the file as it arrives. A recording ends as a completion when the
// stream ends, also when its input sends nothing for Timing::inputStallTimeout (ffmpeg gives
// the input up and closes the file), and with what it recorded when paused. ffmpeg runs with
// SIGKILL as its parent-death signal: one SIGTERM does not break its wait on a stalled input,
// and what it wrote stays playable.
//
// Only URLs that acceptedStreamURL() passes reach ffmpeg, as the one argument after "-i"; a
// "file:" URL, an http(s) URL, a protocol prefix such as "concat:" and a text that ffmpeg could
// take for an option fail the task with unsupportedURL before any process starts. The output
// path must be absolute.
//
// Threads, events, pause (SIGINT: ffmpeg closes the file cleanly) and cancel (SIGTERM): see
// ExternalProcessEngine. A missing ffmpeg, a refused URL or output path end the accepted start
// in a failure event from its work item.
class ExternalDownloadEngine final : public ExternalProcessEngine {
public:
    ExternalDownloadEngine(const CoreServices &services, DownloadEvents &events);
    ~ExternalDownloadEngine() override = default;

    // Takes only the external plan; any other plan is refused with a log line. The speed limit
    // is ignored.
    [[nodiscard]] std::expected<void, StartRefused> startDownload(qint64 taskId, const DownloadExecutionPlan &execution,
                                                                  qint64 speedLimit) override;
    // Returns at once; the outcome arrives as events. Refused while the task is running.
    [[nodiscard]] std::expected<void, StartRefused> startExternalDownload(qint64 taskId,
                                                                          const ExternalDownloadPlan &plan);

    // The URL as ffmpeg gets it, with the scheme in lower case (ffmpeg knows its protocols only
    // so); nothing unless the text is a strict URL of scheme rtmp, rtmpe, rtsp or mms (any
    // letter case) with a host and without white space or control characters.
    [[nodiscard]] static std::optional<QString> acceptedStreamURL(const QString &url);

    // The arguments after the ffmpeg executable: "-hide_banner" "-nostdin" "-nostats"
    // "-loglevel" "error" (so that ffmpeg prints nothing but the error that ends it), the header
    // options, "-y", for rtsp "-rtsp_transport" "tcp", the input time-out ("-timeout" for rtsp,
    // "-rw_timeout" for the others, in microseconds; none when `stallTimeout` is 0), "-i" and
    // the URL, "-c" "copy", "-flush_packets" "1", "-f" and the muxer of the plan's recording
    // container (muxerOf(recordingContainerOf(plan))), the output path. ffmpeg's streaming
    // inputs take no free header list, so of the plan's headers only those with a place in the
    // protocol are passed: User-Agent as "-user_agent" for rtsp, Referer as "-rtmp_pageurl" for
    // rtmp and rtmpe. A header whose value holds a control character is left out.
    [[nodiscard]] static QStringList buildArguments(const ExternalDownloadPlan &plan,
                                                    std::chrono::milliseconds stallTimeout);
    // The container a recording of a stream the page lists as `streamContainer` (a file
    // extension such as "flv", "mp4" or "unknown_video", any letter case) is written in: the
    // stream's own when it stays playable when cut off ("flv", "ts", "mkv", "webm", "mp3"),
    // "mkv" for anything else (an mp4 cut off has no index and plays nowhere).
    [[nodiscard]] static QString recordingContainer(const QString &streamContainer);
    // recordingContainer() of the plan's container, or of its output path's extension.
    [[nodiscard]] static QString recordingContainerOf(const ExternalDownloadPlan &plan);
    // ffmpeg's muxer for a container recordingContainer() gives: "flv", "mpegts", "matroska",
    // "webm", "mp3".
    [[nodiscard]] static QString muxerOf(const QString &recordingContainer);
    // The text of a failed recording: the last line ffmpeg printed (the error that ended it),
    // with `url` shown without user name and password.
    [[nodiscard]] static QString failureText(const QString &outputTail, const QString &url);
    // Names of the plan's headers that buildArguments() leaves out.
    [[nodiscard]] static QStringList droppedHeaderNames(const ExternalDownloadPlan &plan);
};

} // namespace tarvio
