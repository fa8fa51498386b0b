/*
 * Applies SponsorBlock segments to a media file, either as chapter marks or by cutting them out.
 * Both steps first pass their segments through usableSponsorBlockSegments and are skipped when
 * nothing is left. Marking turns the segments into chapters and gives them to embedChapters.
 * Removing inverts them into the ranges to keep, copies each range into a part file with ffmpeg,
 * joins the parts and swaps the result in for the source. Segment times refer to the uncut file
 * throughout, and the source is not touched until that final swap.
 */
#include "postprocess/sponsor_block_pp.h"

#include "platform/log.h"
#include "postprocess/embed_chapters_pp.h"
#include "postprocess/ffmpeg_execution.h"
#include "postprocess/media_file_paths.h"
#include "postprocess/media_stream_info.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QUuid>

#include <algorithm>
#include <cmath>

namespace tarvio {
namespace {

// In seconds. Multiplied by 1000 this is 10^12, far inside the range of qint64, so the casts in
// sponsorBlockChapters cannot overflow.
constexpr double kLatestUsableTime = 1e9;
// Kept stretches shorter than this cannot be cut by time stamps with millisecond precision.
constexpr double kShortestCut = 0.001;

// Fixed notation keeps large values free of an exponent. It rounds, so 12.3456 becomes "12.346",
// whereas the chapter times are truncated.
QString seconds3(double value) {
    return QString::asprintf("%.3f", value);
}

// A name inside single quotes of an ffmpeg concat list: a quote closes the quoted text, is
// written escaped and the quoting reopens.
QString quotedConcatName(const QString &name) {
    QString quoted = name;
    // Inner quotes are escaped before the outer ones are added, or the outer ones would be escaped
    // too. The name a'b ends up as 'a'\''b'.
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// Removes the working folder and everything in it when it goes out of scope.
class WorkingFolder {
public:
    // The result of mkpath is not kept: without the folder the first ffmpeg cut has nowhere to
    // write, and the removal ends there as a failed cut.
    explicit WorkingFolder(QString path) : m_path(std::move(path)) { (void)QDir().mkpath(m_path); }
    ~WorkingFolder() { (void)QDir(m_path).removeRecursively(); }
    // Copying is ruled out because the first copy to be destroyed would delete the folder under
    // the other.
    WorkingFolder(const WorkingFolder &) = delete;
    WorkingFolder &operator=(const WorkingFolder &) = delete;
    [[nodiscard]] const QString &path() const { return m_path; }

private:
    QString m_path;
};

} // namespace

namespace DownloadPostprocessPipeline {

QList<SponsorBlockSegment> usableSponsorBlockSegments(const QList<SponsorBlockSegment> &segments) {
    QList<SponsorBlockSegment> usable;
    for (SponsorBlockSegment segment : segments) {
        // This comes first because comparisons with NaN are false, so the range test below would
        // let such a time through.
        if (!std::isfinite(segment.startTime) || !std::isfinite(segment.endTime))
            continue;
        // The start is raised before the order is tested: -5 to 10 becomes 0 to 10, while -5 to -1
        // becomes 0 to -1 and is dropped. An upper limit on the end alone is enough, since the
        // start may not exceed it.
        segment.startTime = std::max(segment.startTime, 0.0);
        if (segment.endTime < segment.startTime || segment.endTime > kLatestUsableTime)
            continue;
        usable.append(segment);
    }
    return usable;
}

QList<VideoChapter> sponsorBlockChapters(const QList<SponsorBlockSegment> &segments,
                                         const QList<VideoChapter> &existingChapters) {
    QList<VideoChapter> chapters = existingChapters;
    // Filtering again costs little and changes nothing for a list that is already filtered, so
    // callers may pass either kind.
    for (const SponsorBlockSegment &segment : usableSponsorBlockSegments(segments)) {
        chapters.append({QStringLiteral("[SponsorBlock] ") + segment.categoryLabel(),
                         static_cast<qint64>(segment.startTime * 1000), std::nullopt});
        chapters.append(
            {QStringLiteral("[SponsorBlock End]"), static_cast<qint64>(segment.endTime * 1000), std::nullopt});
    }
    // Stability matters at equal times. A zero-length segment keeps its start mark before its end
    // mark, and where one listed segment ends as the next begins, the end mark stays first.
    std::stable_sort(chapters.begin(), chapters.end(),
                     [](const VideoChapter &a, const VideoChapter &b) { return a.startTimeMs < b.startTimeMs; });
    return chapters;
}

// Sweeps a cursor over the sorted segments; it marks the end of the time covered so far. Segments
// 10-20, 15-30 and 40-50 with a duration of 60 give the ranges 0-10, 30-40 and 50-60.
QList<SponsorBlockKeepRange> sponsorBlockKeepRanges(const QList<SponsorBlockSegment> &segments, double durationSec) {
    QList<SponsorBlockSegment> sorted = usableSponsorBlockSegments(segments);
    std::stable_sort(sorted.begin(), sorted.end(), [](const SponsorBlockSegment &a, const SponsorBlockSegment &b) {
        return a.startTime < b.startTime;
    });
    QList<SponsorBlockKeepRange> ranges;
    double cursor = 0;
    for (const SponsorBlockSegment &segment : std::as_const(sorted)) {
        if (cursor < segment.startTime)
            ranges.append({cursor, segment.startTime});
        // The cursor must not move back: after 10-50, a nested 20-30 leaves it at 50, or the time
        // from 30 to 50 would be kept again.
        if (segment.endTime >= cursor)
            cursor = segment.endTime;
    }
    // A duration that is not finite or lies at or before the cursor adds no last range, so
    // everything after the last segment is left out.
    if (std::isfinite(durationSec) && durationSec > cursor)
        ranges.append({cursor, durationSec});
    return ranges;
}

bool sponsorBlockRemoveSegments(const platform::ToolLocator &tools, const QString &filePath,
                                const QList<SponsorBlockSegment> &segments, double durationSec,
                                const FFmpegExecution::RunControl &control) {
    const std::optional<QString> ffmpeg = findFFmpeg(tools);
    const QList<SponsorBlockSegment> usable = usableSponsorBlockSegments(segments);
    if (!ffmpeg || usable.isEmpty())
        return false;

    // One probe serves three purposes: a fallback for the duration, the stream indexes of the
    // cover pictures, and the number of other video streams. A failed probe is acceptable while
    // the caller knows the duration; the join then restores no cover.
    const std::optional<MediaStreamInfo> info = probeMediaStreams(tools, filePath);
    // Without a known end the stretch after the last segment would be lost: read it from the
    // file, and refuse to cut when even that fails.
    if (!(std::isfinite(durationSec) && durationSec > 0)) {
        if (!info || !info->durationSec || *info->durationSec <= 0) {
            platform::logLine(QStringLiteral("[Tarvio] SponsorBlock remove: 无法确定时长，保留原文件"));
            return false;
        }
        durationSec = *info->durationSec;
    }
    const QList<qsizetype> pictures = info ? info->attachedPictures : QList<qsizetype>();
    // The number of video streams that come before the covers in the joined file. With two video
    // streams of which one is a cover this is 1. The fallback value has no effect, because without
    // a probe there are no pictures to number.
    const qsizetype movingVideoStreams = info ? info->count(QStringLiteral("video")) - pictures.size() : 1;

    QList<SponsorBlockKeepRange> ranges;
    for (const SponsorBlockKeepRange &range : sponsorBlockKeepRanges(usable, durationSec)) {
        // The sweep can leave slivers between segments that nearly touch, such as 0.0004 s, which
        // would be written as "-t 0.000".
        if (range.endTime - range.startTime >= kShortestCut)
            ranges.append(range);
    }
    // Segments that cover the whole file leave nothing to keep. Returning here also means that no
    // folder has been created yet.
    if (ranges.isEmpty())
        return false;

    const QString folder = QFileInfo(filePath).absolutePath();
    const QString extension = MediaFilePaths::extension(filePath);
    // Must live until the join has finished, since it holds the parts and the list. The random
    // name keeps runs in the same folder apart.
    const WorkingFolder work(folder + QStringLiteral("/sb_tmp_") +
                             QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());

    QStringList listLines;
    for (qsizetype i = 0; i < ranges.size(); ++i) {
        const QString partName = QStringLiteral("part_%1.%2").arg(i).arg(extension);
        const QString partPath = work.path() + QLatin1Char('/') + partName;
        const SponsorBlockKeepRange &range = ranges[i];
        // -ss and -t follow the input, so they apply to the output and count in source time. -t is
        // a length: keeping 30 to 100 passes 30.000 and 70.000. make_zero shifts each part to
        // start at zero, ready for joining.
        const bool cut = FFmpegExecution::run(
            *ffmpeg, {QStringLiteral("-y"), QStringLiteral("-i"), MediaFilePaths::forFFmpeg(filePath),
                      // Every video (but the cover picture, which has no time to cut), audio and
                      // subtitle stream, not just ffmpeg's pick of one video and one audio.
                      QStringLiteral("-map"), QStringLiteral("0:V?"), QStringLiteral("-map"), QStringLiteral("0:a?"),
                      QStringLiteral("-map"), QStringLiteral("0:s?"), QStringLiteral("-ss"), seconds3(range.startTime), QStringLiteral("-t"),
                      seconds3(range.endTime - range.startTime), QStringLiteral("-c"), QStringLiteral("copy"),
                      QStringLiteral("-avoid_negative_ts"), QStringLiteral("make_zero"), partPath},
            control);
        if (!cut) {
            platform::logLine(QStringLiteral("[Tarvio] SponsorBlock remove: 分割片段 %1 失败").arg(i));
            return false;
        }
        // Names relative to the list, which sits beside the parts: a quote or other odd
        // character in the folder's path can never break the list.
        listLines.append(QStringLiteral("file ") + quotedConcatName(partName));
    }

    // The list is committed inside its own scope, so it is complete and closed before ffmpeg opens
    // it. Its line order, which follows the ranges, decides the order of the joined parts.
    const QString listPath = work.path() + QStringLiteral("/concat.txt");
    {
        QSaveFile list(listPath);
        if (!list.open(QIODevice::WriteOnly) || list.write(listLines.join(QLatin1Char('\n')).toUtf8()) < 0 ||
            !list.commit())
            return false;
    }

    // The result is built beside the source, so that taking its place needs no copy between
    // volumes.
    const QString merged = filePath + QStringLiteral(".sb_merged.") + extension;
    // The joined parts carry neither the file's tags nor its cover: both come from the file itself.
    QStringList joinArguments{QStringLiteral("-y"),    QStringLiteral("-f"), QStringLiteral("concat"),
                              QStringLiteral("-safe"), QStringLiteral("0"),  QStringLiteral("-i"),
                              listPath,                QStringLiteral("-i"), MediaFilePaths::forFFmpeg(filePath),
                              QStringLiteral("-map"),  QStringLiteral("0")};
    // Input 1 is the source file, so the probed indexes are valid there as they stand. The covers
    // are mapped after the joined streams, which gives them the last video positions.
    for (const qsizetype picture : pictures)
        joinArguments << QStringLiteral("-map") << QStringLiteral("1:%1").arg(picture);
    // Attachments (fonts of a Matroska file) come from the file as well.
    joinArguments << QStringLiteral("-map") << QStringLiteral("1:t?");
    joinArguments << QStringLiteral("-map_metadata") << QStringLiteral("1") << QStringLiteral("-c")
                  << QStringLiteral("copy");
    // Output video streams are counted from 0: with one moving video, the first cover is v:1. The
    // flag marks it as a cover picture, not as a second video track.
    for (qsizetype i = 0; i < pictures.size(); ++i)
        joinArguments << QStringLiteral("-disposition:v:%1").arg(movingVideoStreams + i)
                      << QStringLiteral("attached_pic");
    joinArguments << MediaFilePaths::forFFmpeg(merged);
    const bool joined = FFmpegExecution::run(*ffmpeg, joinArguments, control);
    if (!joined) {
        // A failed or interrupted join may leave a partial file outside the working folder, where
        // the folder's cleanup does not reach it.
        MediaFilePaths::removeQuietly(merged);
        return false;
    }
    if (auto replaced = MediaFilePaths::replaceFile(merged, filePath); !replaced) {
        platform::logLine(QStringLiteral("[Tarvio] SponsorBlock remove: 替换文件失败 %1").arg(replaced.error()));
        MediaFilePaths::removeQuietly(merged);
        return false;
    }

    double removedSeconds = 0;
    for (const SponsorBlockSegment &segment : usable)
        removedSeconds += segment.endTime - segment.startTime;
    platform::logLine(QStringLiteral("[Tarvio] SponsorBlock remove: 已移除 %1 个片段（共 %2 秒）")
                          .arg(usable.size())
                          .arg(QString::asprintf("%.1f", removedSeconds)));
    return true;
}

} // namespace DownloadPostprocessPipeline

PostProcessResult SponsorBlockMarkPP::run(PostProcessContext &context) const {
    const QList<SponsorBlockSegment> usable = DownloadPostprocessPipeline::usableSponsorBlockSegments(m_segments);
    if (usable.isEmpty())
        return PostProcessResult::skipped(QStringLiteral("无 SponsorBlock 片段"));
    const std::expected<void, PostProcessError> embedded = DownloadPostprocessPipeline::embedChapters(
        *m_tools, context.filePath, DownloadPostprocessPipeline::sponsorBlockChapters(usable, context.chapters),
        context.durationMs, context.ffmpegControl());
    // A missing ffmpeg only skips marking, so the chain goes on to its next step. Other errors are
    // failures, which stop it.
    if (!embedded && embedded.error().kind == PostProcessError::Kind::ffmpegNotFound)
        return PostProcessResult::skipped(QStringLiteral("未找到 FFmpeg，跳过 SponsorBlock 标记"));
    if (!embedded)
        return PostProcessResult::failure(embedded.error());
    platform::logLine(QStringLiteral("[Tarvio] SponsorBlock mark: 已将 %1 个片段写入章节标记").arg(usable.size()));
    context.logs.append(QStringLiteral("[PP] SponsorBlock 标记 %1 个片段为章节").arg(usable.size()));
    return PostProcessResult::success(context.filePath);
}

PostProcessResult SponsorBlockRemovePP::run(PostProcessContext &context) const {
    const QList<SponsorBlockSegment> usable = DownloadPostprocessPipeline::usableSponsorBlockSegments(m_segments);
    if (usable.isEmpty())
        return PostProcessResult::skipped(QStringLiteral("无 SponsorBlock 片段"));
    // The helper reports just true or false, so a missing ffmpeg is a failure here, unlike in
    // SponsorBlockMarkPP. The duration comes from the constructor, not from the context.
    if (!DownloadPostprocessPipeline::sponsorBlockRemoveSegments(*m_tools, context.filePath, usable, m_durationSec,
                                                                 context.ffmpegControl()))
        return PostProcessResult::failure(PostProcessError::sponsorBlockRemoveFailed());
    context.logs.append(QStringLiteral("[PP] SponsorBlock 移除 %1 个片段").arg(usable.size()));
    return PostProcessResult::success(context.filePath);
}

} // namespace tarvio
