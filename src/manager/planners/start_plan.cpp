/*
 * Chooses what a start does with a task from the gathered facts alone. planStart checks the cases
 * that rule out or replace a download, then hands a task with a merge record to splitStart and any
 * other to wholeStream. A split task moves through video, audio and merging over several starts,
 * and the plan says which phase to record so that a later start picks up at the right stream.
 */
#include "manager/planners/start_plan.h"

#include "engines/downloader.h"
#include "engines/external_download_engine.h"
#include "manager/planners/download_task_creation_planner.h"
#include "sites/file_name_rules.h"

#include <QFileInfo>

namespace tarvio {
namespace {

DownloadStream wholeStream(const StartFacts &facts) {
    DownloadStream download;
    download.url = facts.url;
    download.size = facts.fileSize;
    download.storeDirectStage = true;
    if (facts.torrent) {
        // A torrent is given the folder and no final path, so nothing is renamed at the end.
        download.outputPath = facts.downloadFolder;
    } else {
        // The working name depends on the task id alone, so it stays the same when the file name
        // changes, and two tasks with equal names don't share a file.
        download.outputPath = workingFilePath(facts.downloadFolder, facts.taskId);
        QString name = FileNameRules::cleanedFileName(facts.fileName);
        if (DownloaderSelector::shouldUseExternalDownloader(facts.url)) {
            // A recording is written in a container that survives being cut off; a task stored
            // under another name (an "mp4" from before) gets the name of what it records.
            const QString suffix = QFileInfo(name).suffix();
            const QString container = ExternalDownloadEngine::recordingContainer(suffix);
            // If the container is "mkv", "show.part1.mp4" becomes "show.part1.mkv", because
            // completeBaseName() cuts only the last suffix; a bare "show" becomes "show.mkv".
            if (suffix != container)
                name = QFileInfo(name).completeBaseName() + QLatin1Char('.') + container;
        }
        download.finalOutputPath = facts.downloadFolder + QLatin1Char('/') + name;
    }
    return download;
}

DownloadStream audioStream(const MergeInfo &mergeInfo, bool firstStart) {
    DownloadStream download;
    download.stream = DownloadStream::Stream::audio;
    download.url = mergeInfo.audioUrl;
    download.outputPath = mergeInfo.audioTmpPath;
    download.size = mergeInfo.audioSize;
    // On the first audio start the stored resume state is still the video's. On later starts it
    // belongs to the audio and must stay, or the audio would lose its progress.
    if (firstStart) {
        download.recordPhase = MediaPhase::audio;
        download.clearResumeState = true;
    }
    return download;
}

StartPlan splitStart(const StartFacts &facts) {
    // The caller must have checked that there is a merge record; reading an empty optional is
    // undefined.
    const MergeInfo &mergeInfo = *facts.mergeInfo;
    if (facts.phase == MediaPhase::merging)
        return ResumeMerge{};
    // Once the audio phase is recorded, the video is not checked again.
    if (facts.phase == MediaPhase::audio)
        return facts.audioStreamComplete ? StartPlan(ResumeMerge{}) : StartPlan(audioStream(mergeInfo, false));
    if (facts.videoStreamComplete)
        return audioStream(mergeInfo, true);
    DownloadStream download;
    download.stream = DownloadStream::Stream::video;
    download.url = facts.url;
    download.outputPath = mergeInfo.videoTmpPath;
    download.size = mergeInfo.videoSize;
    // A start that continues in the video phase leaves the recorded phase alone.
    if (!facts.phase)
        download.recordPhase = MediaPhase::video;
    return download;
}

} // namespace

QString workingFilePath(const QString &downloadFolder, qint64 taskId) {
    return downloadFolder + QStringLiteral("/.") + QString::number(taskId) + QStringLiteral(".dl");
}

StartPlan planStart(const StartFacts &facts) {
    if (facts.stoppedPostprocessHoldsFiles)
        return StartWhenPostprocessEnds{};
    if (facts.subtitleWorkToResume)
        return ResumeSubtitleWork{};
    if (facts.downloadFolderProblem)
        return FailOnDownloadFolder{*facts.downloadFolderProblem};
    if (!facts.mergeInfo && facts.postprocessedFileInPlace)
        return PostprocessAgain{*facts.postprocessedFileInPlace};
    // Comes after the check for a file in place, since processing that file again needs no valid
    // address.
    if (facts.streamUrlExpired)
        return RefreshExpiredUrl{};
    return facts.mergeInfo ? splitStart(facts) : StartPlan(wholeStream(facts));
}

} // namespace tarvio
