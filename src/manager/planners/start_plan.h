#pragma once

#include "manager/records/merge_info.h"

#include <QString>

#include <optional>
#include <variant>

namespace tarvio {

// What a start of a task knows before it decides: the task, its run and what is on disk. The
// runner gathers it; planStart() decides from it alone.
struct StartFacts {
    qint64 taskId = 0;
    // The list item's address and file name.
    QString url;
    QString fileName;
    // The stored size of the task's file; 0 when unknown or without a row.
    qint64 fileSize = 0;
    QString downloadFolder;
    // A post-processing run that was stopped still holds the task's files.
    bool stoppedPostprocessHoldsFiles = false;
    // The task stopped inside its subtitle work, which a start finishes.
    bool subtitleWorkToResume = false;
    // Why the download folder cannot take files; nothing when it can.
    std::optional<QString> downloadFolderProblem;
    // The file a run stopped inside post-processing left in place (a quit or a crash).
    std::optional<QString> postprocessedFileInPlace;
    // The site says the stored stream address (or a split task's audio address) has expired.
    bool streamUrlExpired = false;
    // A magnet or ".torrent" task.
    bool torrent = false;
    // The merge record of a task whose video and audio come apart, and its recorded phase.
    std::optional<MergeInfo> mergeInfo;
    std::optional<MediaPhase> phase;
    // The split task's temporary streams hold at least their expected sizes.
    bool videoStreamComplete = false;
    bool audioStreamComplete = false;
};

// Starts again once the stopped post-processing run lets go of the task's files.
struct StartWhenPostprocessEnds {
    friend bool operator==(const StartWhenPostprocessEnds &, const StartWhenPostprocessEnds &) = default;
};
// Finishes the subtitle work the task stopped inside.
struct ResumeSubtitleWork {
    friend bool operator==(const ResumeSubtitleWork &, const ResumeSubtitleWork &) = default;
};
// Fails the task: the download folder cannot take files.
struct FailOnDownloadFolder {
    QString problem;
    friend bool operator==(const FailOnDownloadFolder &, const FailOnDownloadFolder &) = default;
};
// Post-processes the file already in place again instead of downloading it a second time.
struct PostprocessAgain {
    QString filePath;
    friend bool operator==(const PostprocessAgain &, const PostprocessAgain &) = default;
};
// Parses the page again for a fresh stream address, then starts afresh.
struct RefreshExpiredUrl {
    friend bool operator==(const RefreshExpiredUrl &, const RefreshExpiredUrl &) = default;
};
// Merges what both streams of a split task left on disk (recorded as merging first).
struct ResumeMerge {
    friend bool operator==(const ResumeMerge &, const ResumeMerge &) = default;
};
// Downloads one stream of the task.
struct DownloadStream {
    // The task's only stream, or the video or audio of a split task.
    enum class Stream { whole, video, audio };
    Stream stream = Stream::whole;
    QString url;
    QString outputPath;
    // Where the finished file is moved to; nothing when it stays at outputPath.
    std::optional<QString> finalOutputPath;
    qint64 size = 0;
    // The phase recorded before the download starts, when it changes.
    std::optional<MediaPhase> recordPhase;
    // The stored resume state belongs to the other stream and goes first.
    bool clearResumeState = false;
    // The stage of a task that is not split is stored as downloading its video.
    bool storeDirectStage = false;
    friend bool operator==(const DownloadStream &, const DownloadStream &) = default;
};

using StartPlan = std::variant<StartWhenPostprocessEnds, ResumeSubtitleWork, FailOnDownloadFolder, PostprocessAgain,
                               RefreshExpiredUrl, ResumeMerge, DownloadStream>;

// The hidden file ".<taskId>.dl" in `downloadFolder` that a single stream is downloaded into
// before it gets its name.
[[nodiscard]] QString workingFilePath(const QString &downloadFolder, qint64 taskId);

// What a start does, first rule that holds: wait for a stopped post-processing run; finish the
// subtitle work; fail on a download folder that cannot take files; post-process a file left in
// place (only without a merge record); parse the page again for an expired address; then the
// download itself. A torrent goes to the download folder as it is, any other single stream into
// its working file there (workingFilePath), promoted to its name at the end (for a stream ffmpeg
// records, with the extension of the container it is recorded in); a split task merges
// when it is recorded as merging or its audio is complete, else downloads its audio once its
// video is complete, else its video.
[[nodiscard]] StartPlan planStart(const StartFacts &facts);

} // namespace tarvio
