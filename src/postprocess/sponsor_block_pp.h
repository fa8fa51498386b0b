#pragma once

#include "postprocess/ffmpeg_execution.h"
#include "postprocess/post_processor.h"
#include "sites/parsed_video_info.h"

#include <QList>
#include <QString>

#include <memory>

namespace tarvio {

namespace platform {
class ToolLocator;
}

// A stretch of the media that removing SponsorBlock segments keeps, in seconds.
struct SponsorBlockKeepRange {
    double startTime = 0;
    double endTime = 0;
    friend bool operator==(const SponsorBlockKeepRange &, const SponsorBlockKeepRange &) = default;
};

namespace DownloadPostprocessPipeline {

// The segments that can be acted on, in their given order: both times finite, the end not
// before the start and at most 10^9 s (so that milliseconds always fit); a negative start counts
// from 0. Segments from outside that fail this are dropped, never turned into odd chapters or
// cuts.
QList<SponsorBlockSegment> usableSponsorBlockSegments(const QList<SponsorBlockSegment> &segments);

// The existing chapters plus, for each usable segment in order, "[SponsorBlock] <label>" at its
// start and "[SponsorBlock End]" at its end (milliseconds truncated toward zero, no chapter
// end), stably sorted by start: at one instant the existing chapters come first.
QList<VideoChapter> sponsorBlockChapters(const QList<SponsorBlockSegment> &segments,
                                         const QList<VideoChapter> &existingChapters);

// The stretches that are not covered by any segment, in time order: segments are stably sorted
// by start and overlapping or nested ones merge; a trailing stretch is kept only up to a
// positive `durationSec` (so callers must know the duration). Never a range of zero length.
QList<SponsorBlockKeepRange> sponsorBlockKeepRanges(const QList<SponsorBlockSegment> &segments, double durationSec);

// Cuts the segments out of the file by stream copy: each kept range (every video, audio and
// subtitle stream) becomes a part file in a working folder "sb_tmp_<UUID>" beside the file, the
// parts are joined into "<file>.sb_merged.<ext>" together with the file's own tags, cover
// pictures and attachments, and that replaces the file in one rename. Chapters are not kept
// (their times no longer hold). A `durationSec` of 0 or
// less is read from the file itself. True when the file was replaced. False, with the file left
// as it was, when ffmpeg is missing, no segment is usable, the duration stays unknown, nothing
// would be kept, or a cut, the join or the replacement fails. The working folder is removed on
// every path. Runs the ffmpeg `tools` finds and blocks while it runs (each run has the runner's
// time limit).
bool sponsorBlockRemoveSegments(const platform::ToolLocator &tools, const QString &filePath,
                                const QList<SponsorBlockSegment> &segments, double durationSec,
                                const FFmpegExecution::RunControl &control = {});

} // namespace DownloadPostprocessPipeline

// Writes the segments into the file as chapters, beside the context's own chapters (the context's
// chapter list itself is not changed), through embedChapters (so an unknown duration is taken
// from the file). Skipped "无 SponsorBlock 片段" without usable segments and
// "未找到 FFmpeg，跳过 SponsorBlock 标记" without ffmpeg; fails with embedChapters' error when the
// chapters could not be written (the file stays as it was). Runs the ffmpeg `tools` finds (never
// null).
class SponsorBlockMarkPP final : public PostProcessor {
public:
    SponsorBlockMarkPP(std::shared_ptr<const platform::ToolLocator> tools, QList<SponsorBlockSegment> segments,
                       QString name = QStringLiteral("SponsorBlockMark"))
        : m_name(std::move(name)), m_segments(std::move(segments)), m_tools(std::move(tools)) {}
    [[nodiscard]] QString name() const override { return m_name; }
    [[nodiscard]] const QList<SponsorBlockSegment> &segments() const { return m_segments; }
    PostProcessResult run(PostProcessContext &context) const override;

private:
    QString m_name;
    QList<SponsorBlockSegment> m_segments;
    std::shared_ptr<const platform::ToolLocator> m_tools;
};

// Cuts the segments out of the context's file, which keeps its path. Skipped
// "无 SponsorBlock 片段" without usable segments; fails with sponsorBlockRemoveFailed whenever
// the removal did not replace the file (which then is unchanged). Runs the ffmpeg `tools` finds
// (never null).
class SponsorBlockRemovePP final : public PostProcessor {
public:
    SponsorBlockRemovePP(std::shared_ptr<const platform::ToolLocator> tools, QList<SponsorBlockSegment> segments,
                         double durationSec, QString name = QStringLiteral("SponsorBlockRemove"))
        : m_name(std::move(name)), m_segments(std::move(segments)), m_durationSec(durationSec),
          m_tools(std::move(tools)) {}
    [[nodiscard]] QString name() const override { return m_name; }
    [[nodiscard]] const QList<SponsorBlockSegment> &segments() const { return m_segments; }
    [[nodiscard]] double durationSec() const { return m_durationSec; }
    PostProcessResult run(PostProcessContext &context) const override;

private:
    QString m_name;
    QList<SponsorBlockSegment> m_segments;
    double m_durationSec = 0;
    std::shared_ptr<const platform::ToolLocator> m_tools;
};

} // namespace tarvio
