#pragma once

#include "engines/external_process_engine.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace tarvio {

// Records media behind a streaming-protocol URL (rtmp, rtmpe, rtsp, mms) into one file by
// running ffmpeg with stream copy; progress is the size of the growing file. ffmpeg is looked up
// through the services' tool locator (the resources' Bin folder first) on every start. A new
// start of a task whose output already holds a recording (paused, or failed on the way) keeps
// it: the run records into a part beside the output, and on completion the parts are joined
// into the output by stream copy (RecordingParts); progress counts what was recorded before.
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

    // The arguments after the ffmpeg executable: the header options, "-y", for rtsp
    // "-rtsp_transport" "tcp", "-i" and the URL, "-c" "copy", the output path. ffmpeg's
    // streaming inputs take no free header list, so of the plan's headers only those with a
    // place in the protocol are passed, in front of everything else: User-Agent as "-user_agent"
    // for rtsp, Referer as "-rtmp_pageurl" for rtmp and rtmpe. A header whose value holds a
    // control character is left out.
    [[nodiscard]] static QStringList buildArguments(const ExternalDownloadPlan &plan);
    // Names of the plan's headers that buildArguments() leaves out.
    [[nodiscard]] static QStringList droppedHeaderNames(const ExternalDownloadPlan &plan);
};

} // namespace tarvio
