// Engine dispatch: one phase of a task goes to the engine chooser and then to the engine it
// names. A choice that has to fetch a playlist or manifest is made on a worker; it comes back to
// the main thread and is used only while the run it was made for is still the task's current
// one.
#include "manager/download_manager.h"

#include "manager/download_manager_engines.h"
#include "engines/direct_http_task_planner.h"
#include "manager/download_resume_state_assembler.h"
#include "manager/engine_chooser.h"
#include "manager/task_failure_rules.h"
#include "manager/torrent_task.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "sites/video_site_factory.h"
#include "storage/database_manager.h"
#include "storage/download_resume_state.h"
#include "storage/proxy_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <algorithm>

namespace tarvio {
namespace {

using platform::logLine;

const QString kDefaultUserAgent = QStringLiteral(
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 Safari/537.36");

} // namespace

// Prepares one phase and hands it to an engine: restores a stopped fragment download's partial
// files, fills a copy of the phase with current settings, then has EngineChooser pick an engine. A
// choice that needs no network is made and started before this method returns. Otherwise it
// returns at once, and startChosenEngine runs later on the main thread or, if the run has ended by
// then, not at all.
void DownloadManager::dispatchDownloadExecution(DispatchRequest request) {
    const qint64 taskId = request.phase.taskId;

    // A fragment download stopped earlier resumes from its stored position.
    if (request.record) {
        // A task without a stored resume state skips this block and starts with whatever files are
        // on disk.
        if (const auto resume = request.record->resumeState()) {
            // Only the position of the stream this phase writes: the finished video stream of a
            // split task must not get its partial files back when the audio stream starts.
            const bool audioPhase = currentMainTaskStage(taskId) == DownloadTaskStage::downloadingAudio;
            // Video and audio keep separate positions. While the stage is downloadingAudio only
            // the audio one is considered; any other stage reads the video one.
            const auto &position = audioPhase ? resume->audioFragment : resume->videoFragment;
            // The stored position must name the same output file as this phase. If the task now
            // writes elsewhere, the old position describes another file and is ignored.
            if (position && position->outputPath == request.phase.outputPath) {
                // The plan depends on which of the two side files, ".part" and ".ytdl", still
                // exist next to the output. No plan means nothing on disk is touched. This has to
                // happen before the engine starts, since the engine works with those files.
                if (const auto plan = DownloadResumeStateAssembler::buildFragmentSidecarPlan(
                        *position, QFileInfo::exists(position->outputPath + QStringLiteral(".part")),
                        QFileInfo::exists(position->outputPath + QStringLiteral(".ytdl"))))
                    DownloadResumeStateAssembler::applyFragmentSidecarPlan(*plan);
            }
        }
    }

    // A copy, because the request itself travels on to startChosenEngine. The fields added below
    // are input for the chooser only; startChosenEngine reads request.phase, which does not have
    // them.
    EnginePhase phase = request.phase;
    phase.torrent = isTorrentTask(request.record, phase.downloadUrl);
    phase.connections = m_settings.maxConnections;
    phase.aria2Wanted = m_settings.useAria2c;
    // The setting is tested first, so no search for the binary takes place while aria2 is switched
    // off. With the setting on and no binary found, aria2Wanted is true and aria2Available false,
    // and the chooser can tell the two cases apart.
    phase.aria2Available = m_settings.useAria2c && m_aria2cRPCDownloader->findBinary().has_value();
    phase.downloadFolder = m_settings.downloadPath;
    if (request.record)
        phase.progressJson = request.record->progressJson;
    // Built here from the manager's services, so that the worker below gets its own object and
    // does not reach into the manager.
    ManifestSource source{ProxyConfig(m_services.settings, m_services.secrets), m_services.cookieStore};

    // Without a network read the choice is made in place. No run check is needed on this path, as
    // no other main-thread work can come between the choice and the start.
    if (!EngineChooser::readsNetwork(phase)) {
        startChosenEngine(request, EngineChooser::choose(phase, source));
        return;
    }
    // The playlist or manifest is fetched on a worker; the task waits in its slot meanwhile.
    platform::dispatchGlobal([alive = std::weak_ptr(m_alive), request = std::move(request), phase = std::move(phase),
                              source = std::move(source)]() mutable {
        // Runs on the worker and uses only what the lambda captured. Members of the manager may be
        // touched again only after dispatchMain.
        auto chosen = EngineChooser::choose(phase, source);
        platform::dispatchMain([alive, request = std::move(request), chosen = std::move(chosen)]() mutable {
            // m_alive is held weakly, so a pending fetch does not keep the manager alive. If
            // lock() gives null the manager is gone and the answer is dropped.
            const auto manager = alive.lock();
            if (!manager)
                return;
            DownloadManager &self = **manager;
            // Paused, removed or started again while the playlist was fetched: this run is over.
            if (!self.isCurrentRun(request.phase.taskId, request.generation)) {
                // Nothing is marked failed here: the task may be paused or already in a newer run,
                // and a failure would overwrite that state.
                logLine(QStringLiteral("[FragDL] 播放列表返回时任务已不在此次运行: taskId=%1").arg(request.phase.taskId));
                return;
            }
            self.startChosenEngine(request, std::move(chosen));
        });
    });
}

// Stores the stream information of the current phase in the run and then writes both streams
// together. Writing only the new one would erase the other from the stored JSON: when the audio
// phase begins, the video information noted earlier is written again beside it.
void DownloadManager::rememberFragmentInfo(qint64 taskId, const FragmentDownloadInfo &info) {
    const bool audioPhase = currentMainTaskStage(taskId) == DownloadTaskStage::downloadingAudio;
    TaskRun &run = m_runs.of(taskId);
    (audioPhase ? run.audioFragments : run.videoFragments) = info;
    (void)m_services.taskStore->updateFragmentJson(taskId,
                                                   fragmentJsonText(FragmentDownloadSources{run.videoFragments, run.audioFragments}));
}

void DownloadManager::startChosenEngine(const DispatchRequest &request,
                                        std::expected<EngineChoice, EngineFailure> chosen) {
    // Shared end of both dispatch paths. The steps build on each other: a failed choice ends the
    // task, resume data and stage are stored, and only then is the engine started, so reports from
    // the engine find the stored task up to date.
    const qint64 taskId = request.phase.taskId;
    if (!chosen) {
        logLine(QStringLiteral("[Tarvio] 无法为任务选定引擎: taskId=%1 %2").arg(taskId).arg(chosen.error().message));
        // m_taskIdToUUID.value() gives a null QUuid when the task has no list entry.
        markItemFailed(taskId, m_taskIdToUUID.value(taskId), TaskFailureRules::decide(chosen.error()).reason);
        return;
    }
    EngineChoice &choice = *chosen;
    if (choice.liveInfo)
        rememberFragmentInfo(taskId, *choice.liveInfo);
    // Only a progressive plan gets its resume state written here. The fragment information of a
    // live choice went through rememberFragmentInfo above.
    if (std::holds_alternative<ProgressiveDownloadPlan>(choice.plan)) {
        const DownloadResumeState state =
            buildProgressiveResumeState(taskId, request.phase.downloadUrl, request.phase.downloadSize,
                                        request.record ? request.record->progressJson : std::nullopt);
        // A state still waiting to be written belongs to the time before this start. It is dropped
        // first so that it cannot later replace the fresh one stored next.
        m_runs.of(taskId).pendingResumeState.reset();
        (void)m_services.taskStore->updateResumeStateJson(taskId, toJsonText(state));
    }
    Downloader *engine = nullptr;
    // Each EngineKind needs a case here: engine starts as null and is dereferenced right after the
    // switch.
    switch (choice.engine) {
    case EngineKind::http:
        engine = m_downloadEngine.get();
        break;
    case EngineKind::fragment:
        engine = m_fragmentEngine.get();
        break;
    case EngineKind::external:
        engine = m_externalEngine.get();
        break;
    case EngineKind::aria2:
        engine = m_aria2cRPCDownloader.get();
        break;
    }

    (void)m_services.taskStore->updateTaskStage(taskId, currentMainTaskStage(taskId));
    // The returned value only tells whether the engine accepted the task. How the download ends is
    // reported later, through paths such as handleEngineFailure.
    const auto started = engine->startDownload(taskId, choice.plan, choice.speedLimit);
    if (started)
        return;
    logLine(QStringLiteral("[Tarvio] 引擎拒绝启动: taskId=%1 %2").arg(taskId).arg(started.error().message));
    // A run of the task goes on on that engine; its end arrives as usual.
    if (started.error().reason == StartRefused::Reason::alreadyRunning)
        return;
    // Any other refusal means no run exists on the engine, so no end report would ever come. The
    // task is failed here to free its slot, with the engine's message as argument of the reason.
    markItemFailed(taskId, m_taskIdToUUID.value(taskId), {QStringLiteral("failure.unsupportedPlan"), {started.error().message}});
}

// Collects the resume state from three places: the run's merge information for a split task, the
// list entry for the byte count, and the stored record for whatever these two lack. It changes
// nothing; the caller stores the result.
DownloadResumeState DownloadManager::buildProgressiveResumeState(qint64 taskId, const std::optional<QString> &url,
                                                                 qint64 totalBytes,
                                                                 const std::optional<QString> &progressJson) const {
    const std::optional<AudioInfo> merge = m_runs.get(taskId, &TaskRun::merge);
    const bool isSplit = merge.has_value();
    const bool audioPhase = currentMainTaskStage(taskId) == DownloadTaskStage::downloadingAudio;
    std::optional<DownloadTaskRecord> record;
    // Loads the record on first use, so a split task with a list entry and an audio profile costs
    // no database read. Once found, the record is kept for later calls.
    auto row = [&]() -> const std::optional<DownloadTaskRecord> & {
        if (!record)
            record = fetchRecord(taskId);
        return record;
    };

    DownloadResumeState state;
    state.mediaURL = url;
    if (isSplit)
        state.audioURL = merge->audioUrl;
    const auto &list = items();
    // The list entry is preferred for the byte count; the stored record is read only for a task
    // that is not in the list. With neither, the count keeps its default.
    const auto item = std::find_if(list.cbegin(), list.cend(), [&](const DownloadItem &entry) { return entry.dbId == taskId; });
    if (item != list.cend())
        state.downloadedBytes = item->downloadedBytes;
    else if (row())
        state.downloadedBytes = row()->downloadedSize;
    state.totalBytes = totalBytes;
    state.progressJSON = progressJson;
    if (isSplit) {
        const AudioInfo &info = *merge;
        // The profile follows the stream being downloaded and falls back to the other stream's. In
        // the audio phase with only a video profile, the video profile is used; the result is
        // empty only if both are missing.
        state.mediaRequestProfile = audioPhase ? (info.audioRequestProfile ? info.audioRequestProfile : info.videoRequestProfile)
                                               : (info.videoRequestProfile ? info.videoRequestProfile : info.audioRequestProfile);
        state.audioRequestProfile = info.audioRequestProfile;
    } else {
        // The record's address stands in only when the phase has none; without either, an empty
        // string is passed on.
        const QString mediaUrl = url ? *url : (row() ? row()->url : QString());
        state.mediaRequestProfile = directRequestProfile(row(), audioPhase, mediaUrl);
    }
    // Also reached by tasks that are not split, whose audio profile has not been set above. It is
    // then taken from the stored selection, if that has an audio part.
    if (!state.audioRequestProfile && row()) {
        if (const auto resolved = row()->selectionResolved(); resolved && resolved->audio)
            state.audioRequestProfile = resolved->audio->requestProfile;
    }
    return state;
}

// Finds the request profile for a single stream by trying sources in order: the direct-file
// builder, the site's handler, the stored selection, and last a plain profile with a browser user
// agent. The first source that applies decides, even if its answer is empty.
std::optional<DownloadRequestProfile> DownloadManager::directRequestProfile(const std::optional<DownloadTaskRecord> &record,
                                                                            bool preferAudio,
                                                                            const QString &downloadUrl) const {
    if (record && record->siteName == QLatin1String(DirectHTTPDownloadProfileBuilder::kSourceSite)) {
        // A profile saved with the resume state wins over a rebuilt one, so a resumed direct file
        // is requested as it was before.
        if (const auto stored = record->resumeState(); stored && stored->mediaRequestProfile)
            return stored->mediaRequestProfile;
        DirectHTTPFileMetadata metadata;
        metadata.originalURL = record->rawInput;
        metadata.finalURL = downloadUrl;
        metadata.suggestedFileName = record->fileName;
        metadata.fileExtension = record->selectedFormat.value_or(QStringLiteral("bin"));
        if (record->fileSize > 0)
            metadata.contentLength = record->fileSize;
        // Range support and status 200 are filled in as assumptions. No request is made here; the
        // metadata serves only as input for the builder.
        metadata.acceptsRanges = true;
        metadata.statusCode = 200;
        metadata.sourceHost = QUrl(downloadUrl).host();
        return DirectHTTPDownloadProfileBuilder::build(metadata);
    }
    QString siteKey;
    if (record) {
        // The record's site name is used as the key when there is a record. Only without one is
        // the site worked out from the address, and an address that no extractor claims gives no
        // profile.
        siteKey = record->siteName;
    } else if (const auto extractor = VideoSiteFactory::extractor(downloadUrl)) {
        siteKey = extractor->siteKey;
    } else {
        return std::nullopt;
    }
    if (const VideoSiteHandlerPtr handler = VideoSiteFactory::handler(siteKey))
        return handler->buildFallbackMediaRequestProfile(record, preferAudio, downloadUrl);
    if (record) {
        if (const auto resolved = record->selectionResolved()) {
            const auto &preferred = preferAudio ? resolved->audio : resolved->video;
            const auto &other = preferAudio ? resolved->video : resolved->audio;
            if (preferred && preferred->requestProfile)
                return preferred->requestProfile;
            // Once a selection resolves, the search ends here. If neither stream carries a profile
            // the result is empty, and the generic profile below is not tried.
            return other ? other->requestProfile : std::nullopt;
        }
    }
    if (downloadUrl.isEmpty())
        return std::nullopt;
    DownloadRequestProfile profile;
    profile.url = downloadUrl;
    profile.sourceSite = siteKey;
    profile.streamingProtocolRaw = QStringLiteral("https");
    profile.cookiePolicy = DownloadCookiePolicy::siteScoped;
    profile.userAgent = kDefaultUserAgent;
    return profile;
}

} // namespace tarvio
