// Engine dispatch: one phase of a task becomes an execution plan and goes to the engine that
// serves it. An HLS playlist, or a DASH manifest that may turn out live, is fetched on a worker;
// its plan comes back to the main thread and is used only while the run it was fetched for is
// still the task's current one.
#include "manager/download_manager.h"

#include "manager/download_manager_engines.h"
#include "engines/direct_http_task_planner.h"
#include "engines/download_request_headers.h"
#include "engines/fragment_plan_builder.h"
#include "manager/download_resume_state_assembler.h"
#include "platform/dispatch.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "sites/dash_mpd_parser.h"
#include "sites/video_site_factory.h"
#include "storage/database_manager.h"
#include "storage/download_resume_state.h"
#include "storage/proxy_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QUrl>

#include <algorithm>

namespace tarvio {
namespace {

using platform::logLine;

const QString kDefaultUserAgent = QStringLiteral(
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 Safari/537.36");
constexpr int kPlaylistTimeoutMs = 15'000;
constexpr double kDefaultLiveRefreshSeconds = 5;
constexpr double kMinLiveRefreshSeconds = 1;

QString engineNameOf(StreamingProtocol protocol) {
    switch (protocol) {
    case StreamingProtocol::hlsManifest:
        return QStringLiteral("HlsFD");
    case StreamingProtocol::dashSegments:
        return QStringLiteral("DashFD");
    default:
        return QStringLiteral("HttpFD");
    }
}

// The fragment plan's frame around `fragments`.
FragmentPlan fragmentPlanOf(QList<FragmentRef> fragments, const FragmentDownloadInfo &info,
                            const QMap<QString, QString> &headers, const std::optional<DownloadRequestProfile> &profile,
                            qint64 totalSize, const QString &outputPath, int concurrency) {
    FragmentPlan plan;
    plan.fragments = std::move(fragments);
    plan.headers = headers;
    plan.requestProfile = profile;
    plan.concurrency = concurrency;
    if (totalSize > 0)
        plan.totalSize = totalSize;
    plan.outputPath = outputPath;
    if (info.isLive) {
        const double interval = info.liveRefreshInterval.value_or(kDefaultLiveRefreshSeconds);
        if (info.streamingProtocol == StreamingProtocol::hlsManifest) {
            plan.liveHLSMode = HlsLive{interval};
            // The live refresh follows the media playlist.
            plan.m3u8Url = info.hlsMediaPlaylistUrl;
        } else {
            plan.liveHLSMode = DashLive{interval};
            // ... and the manifest, for the segments of the representation chosen.
            plan.mpdUrl = info.dashManifestUrl;
            plan.dashRepresentationId = info.dashRepresentationId;
        }
    }
    return plan;
}

// One GET of a playlist or manifest as text; nothing (logged) when it cannot be had or is not
// UTF-8 text. Blocks: runs on a worker.
std::optional<QString> fetchManifestText(const QString &url, const QMap<QString, QString> &headers,
                                         const std::optional<DownloadRequestProfile> &profile,
                                         const ProxyConfig &proxy, CookieManager *cookies) {
    platform::HttpRequest request;
    request.url = QUrl(url);
    const QMap<QString, QString> built = DownloadRequestHeaders::build(request.url, profile, headers, cookies);
    for (auto it = built.cbegin(); it != built.cend(); ++it)
        request.headers.append({it.key().toUtf8(), it.value().toUtf8()});
    request.connectTimeoutMs = kPlaylistTimeoutMs;
    request.totalTimeoutMs = kPlaylistTimeoutMs;
    proxy.apply(request);
    platform::HttpHooks hooks;
    hooks.onRedirect = [&](const platform::HttpResponseHead &head, platform::HttpRequest &next) {
        next = DownloadRequestHeaders::redirected(std::nullopt, next, head, profile, headers, cookies);
        return true;
    };
    platform::HttpClient client;
    const platform::HttpResult result = client.perform(request, hooks);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(result.body);
    if (!result.ok() || result.body.isEmpty() || utf8.hasError())
        return std::nullopt;
    return text;
}

// One GET of an HLS media playlist and its fragments; nothing (logged) when it cannot be had.
// Blocks: runs on a worker.
std::optional<QList<FragmentRef>> fetchHlsFragments(const QString &playlistUrl, const QMap<QString, QString> &headers,
                                                    const std::optional<DownloadRequestProfile> &profile,
                                                    const ProxyConfig &proxy, CookieManager *cookies) {
    const auto text = fetchManifestText(playlistUrl, headers, profile, proxy, cookies);
    if (!text) {
        logLine(QStringLiteral("[FragDL] HLS playlist 下载失败: %1").arg(playlistUrl));
        return std::nullopt;
    }
    auto fragments = FragmentPlanBuilder::parseMediaPlaylist(*text, playlistUrl);
    if (!fragments) {
        logLine(QStringLiteral("[FragDL] HLS playlist 解析失败: %1").arg(playlistUrl));
        return std::nullopt;
    }
    return *fragments;
}

// The representation a stored stream names within a manifest: the same id, or the id the
// extractor gave it (the manifest's id behind a prefix such as "dash-"). A stream that names
// none takes the manifest's only representation.
const DashMPDParser::DashFormat *representationOf(const QList<DashMPDParser::DashFormat> &formats,
                                                  const std::optional<QString> &id) {
    if (!id)
        return formats.size() == 1 ? &formats.first() : nullptr;
    for (const auto &format : formats) {
        if (format.formatId == *id)
            return &format;
    }
    for (const auto &format : formats) {
        if (!format.formatId.isEmpty() && id->endsWith(QLatin1Char('-') + format.formatId))
            return &format;
    }
    return nullptr;
}

// How often a live manifest is fetched again: as often as it asks, but often enough that its
// window cannot move past segments between two fetches, and neither busier than once a second
// nor idler than the default.
double liveRefreshSeconds(const DashMPDParser::ManifestTiming &timing) {
    double seconds = timing.minimumUpdatePeriod.value_or(kDefaultLiveRefreshSeconds);
    if (timing.timeShiftBufferDepth)
        seconds = std::min(seconds, *timing.timeShiftBufferDepth / 2);
    return std::clamp(seconds, kMinLiveRefreshSeconds, kDefaultLiveRefreshSeconds);
}

// The manifest of a DASH stream read at the start of its download. The extractor lists a live
// manifest like a finished one (often with no segment beyond the initialization): a manifest
// of type "dynamic" makes the stream a live recording of the chosen representation's current
// window, refreshed from the manifest. Nothing when the manifest cannot be had, is not live, or
// lacks the representation: the stream is then downloaded as the parse listed it.
// Blocks: runs on a worker.
std::optional<FragmentDownloadInfo> readLiveDashManifest(const FragmentDownloadInfo &info,
                                                         const QMap<QString, QString> &headers,
                                                         const std::optional<DownloadRequestProfile> &profile,
                                                         const ProxyConfig &proxy, CookieManager *cookies) {
    const QString manifestUrl = *info.dashManifestUrl;
    const auto text = fetchManifestText(manifestUrl, headers, profile, proxy, cookies);
    if (!text) {
        logLine(QStringLiteral("[FragDL] DASH MPD 下载失败: %1").arg(QUrl(manifestUrl).toString(QUrl::RemoveUserInfo)));
        return std::nullopt;
    }
    const QByteArray bytes = text->toUtf8();
    const auto timing = DashMPDParser::manifestTiming(bytes);
    if (!timing || !timing->dynamic)
        return std::nullopt;
    const auto formats = DashMPDParser::parse(bytes, manifestUrl);
    const DashMPDParser::DashFormat *chosen = formats ? representationOf(*formats, info.dashRepresentationId) : nullptr;
    if (!chosen || chosen->fragments.isEmpty()) {
        logLine(QStringLiteral("[FragDL] DASH Live: MPD 中没有所选的 representation %1")
                    .arg(info.dashRepresentationId.value_or(QString())));
        return std::nullopt;
    }
    FragmentDownloadInfo live = info;
    live.isLive = true;
    live.dashFragments = chosen->fragments;
    live.dashFragmentBaseUrl = chosen->fragmentBaseUrl;
    live.dashRepresentationId = chosen->formatId;
    live.liveRefreshInterval = liveRefreshSeconds(*timing);
    logLine(QStringLiteral("[FragDL] DASH Live: representation %1, %2 个片段, 刷新间隔 %3s")
                .arg(chosen->formatId)
                .arg(chosen->fragments.size())
                .arg(*live.liveRefreshInterval, 0, 'f', 1));
    return live;
}

} // namespace

bool DownloadManager::isTorrentTask(const std::optional<DownloadTaskRecord> &record, const QString &url) {
    if (url.trimmed().startsWith(QStringLiteral("magnet:"), Qt::CaseInsensitive))
        return true;
    if (!record)
        return false;
    return record->siteName == QStringLiteral("magnet") || record->selectedFormat == QStringLiteral("torrent");
}

void DownloadManager::dispatchDownloadExecution(DispatchRequest request) {
    const qint64 taskId = request.taskId;

    // A fragment download stopped earlier resumes from its stored position.
    if (request.record) {
        if (const auto resume = request.record->resumeState()) {
            // Only the position of the stream this phase writes: the finished video stream of a
            // split task must not get its partial files back when the audio stream starts.
            const bool audioPhase = currentMainTaskStage(taskId) == DownloadTaskStage::downloadingAudio;
            const auto &position = audioPhase ? resume->audioFragment : resume->videoFragment;
            if (position && position->outputPath == request.outputPath) {
                if (const auto plan = DownloadResumeStateAssembler::buildFragmentSidecarPlan(
                        *position, QFileInfo::exists(position->outputPath + QStringLiteral(".part")),
                        QFileInfo::exists(position->outputPath + QStringLiteral(".ytdl"))))
                    DownloadResumeStateAssembler::applyFragmentSidecarPlan(*plan);
            }
        }
    }

    if (isTorrentTask(request.record, request.downloadUrl) ||
        DownloaderSelector::shouldUseExternalDownloader(request.downloadUrl) || !request.fragmentInfo) {
        finishDispatch(request, std::nullopt);
        return;
    }

    const FragmentDownloadInfo &info = *request.fragmentInfo;
    const std::optional<DownloadRequestProfile> profile =
        info.requestProfile ? info.requestProfile : request.requestProfile;
    if (info.streamingProtocol == StreamingProtocol::dashSegments) {
        // A manifest not read yet may turn out live; a live stream read before goes on with the
        // window stored then, which its partial file and resume record refer to.
        if (info.dashManifestUrl && !info.liveRefreshInterval) {
            dispatchAfterReadingManifest(std::move(request), profile);
            return;
        }
        finishDispatch(request, dashFragmentPlan(request, info, profile));
        return;
    }
    // A stream listed without a separate media playlist is its own playlist.
    const QString playlistUrl = info.hlsMediaPlaylistUrl.value_or(request.downloadUrl);
    const QUrl playlist(playlistUrl);
    if (info.streamingProtocol != StreamingProtocol::hlsManifest || !playlist.isValid() || playlist.scheme().isEmpty()) {
        finishDispatch(request, std::nullopt);
        return;
    }

    // The playlist is fetched on a worker; the task waits in its slot meanwhile.
    platform::dispatchGlobal([alive = std::weak_ptr(m_alive), request, info, profile, playlistUrl,
                              proxy = ProxyConfig(m_services.settings, m_services.secrets),
                              cookies = m_services.cookieStore, concurrency = m_maxConnections] {
        const auto fragments =
            fetchHlsFragments(playlistUrl, request.headers, profile, proxy, cookies.get());
        std::optional<FragmentPlan> plan;
        if (fragments)
            plan = fragmentPlanOf(*fragments, info, request.headers, profile, request.downloadSize, request.outputPath,
                                  concurrency);
        platform::dispatchMain([alive, request, plan = std::move(plan)] {
            const auto manager = alive.lock();
            if (!manager)
                return;
            DownloadManager &self = **manager;
            // Paused, removed or started again while the playlist was fetched: this run is over.
            if (!self.isCurrentRun(request.taskId, request.generation)) {
                logLine(QStringLiteral("[FragDL] 播放列表返回时任务已不在此次运行: taskId=%1").arg(request.taskId));
                return;
            }
            self.finishDispatch(request, plan);
        });
    });
}

std::optional<FragmentPlan> DownloadManager::dashFragmentPlan(const DispatchRequest &request,
                                                              const FragmentDownloadInfo &info,
                                                              const std::optional<DownloadRequestProfile> &profile) const {
    if (!info.dashFragments)
        return std::nullopt;
    auto fragments = FragmentPlanBuilder::fragmentsFromDash(*info.dashFragments, info.dashFragmentBaseUrl);
    return fragmentPlanOf(std::move(fragments), info, request.headers, profile, request.downloadSize, request.outputPath,
                          m_maxConnections);
}

void DownloadManager::dispatchAfterReadingManifest(DispatchRequest request,
                                                   std::optional<DownloadRequestProfile> profile) {
    // The manifest is fetched on a worker, like a playlist; the task waits in its slot meanwhile.
    platform::dispatchGlobal([alive = std::weak_ptr(m_alive), request = std::move(request), profile,
                              proxy = ProxyConfig(m_services.settings, m_services.secrets),
                              cookies = m_services.cookieStore]() mutable {
        auto live = readLiveDashManifest(*request.fragmentInfo, request.headers, profile, proxy, cookies.get());
        platform::dispatchMain([alive, request = std::move(request), profile, live = std::move(live)]() mutable {
            const auto manager = alive.lock();
            if (!manager)
                return;
            DownloadManager &self = **manager;
            if (!self.isCurrentRun(request.taskId, request.generation)) {
                logLine(QStringLiteral("[FragDL] MPD 返回时任务已不在此次运行: taskId=%1").arg(request.taskId));
                return;
            }
            if (live) {
                // Kept with the task: a later start (after a pause or a restart) records on from
                // this window instead of reading the manifest anew.
                self.rememberFragmentInfo(request.taskId, *live);
                request.fragmentInfo = std::move(live);
            }
            const auto plan = self.dashFragmentPlan(request, *request.fragmentInfo, profile);
            self.finishDispatch(request, plan);
        });
    });
}

void DownloadManager::rememberFragmentInfo(qint64 taskId, const FragmentDownloadInfo &info) {
    const bool audioPhase = currentMainTaskStage(taskId) == DownloadTaskStage::downloadingAudio;
    TaskRun &run = m_runs.of(taskId);
    (audioPhase ? run.audioFragments : run.videoFragments) = info;
    (void)m_services.taskStore->updateFragmentJson(taskId,
                                                   fragmentJsonText(FragmentDownloadSources{run.videoFragments, run.audioFragments}));
}

void DownloadManager::finishDispatch(const DispatchRequest &request, std::optional<FragmentPlan> fragmentPlan) {
    const qint64 taskId = request.taskId;
    DownloadExecutionPlan execution;
    Downloader *engine = nullptr;

    if (isTorrentTask(request.record, request.downloadUrl)) {
        // Stored magnets and ".torrent" tasks go to aria2 by their kind; aria2 keeps the files
        // where the torrent lays them out in the download folder.
        execution = MagnetDownloadPlan{request.downloadUrl, m_downloadPath, std::nullopt};
        engine = m_aria2cRPCDownloader.get();
        logLine(QStringLiteral("[DownloaderSelector] → Aria2cRPCDownloader (torrent) taskId=%1").arg(taskId));
    } else if (DownloaderSelector::shouldUseExternalDownloader(request.downloadUrl)) {
        ExternalDownloadPlan plan;
        plan.url = request.downloadUrl;
        plan.outputPath = request.outputPath;
        if (request.downloadSize > 0)
            plan.totalSize = request.downloadSize;
        plan.protocol_ = externalProtocolFromRaw(QUrl(request.downloadUrl).scheme().toLower())
                             .value_or(ExternalDownloadPlan::ExternalProtocol::rtmp);
        plan.headers = request.headers;
        logLine(QStringLiteral("[DownloaderSelector] → ExternalFD (%1) taskId=%2").arg(rawValue(plan.protocol_)).arg(taskId));
        execution = plan;
        engine = m_externalEngine.get();
    } else if (fragmentPlan && !fragmentPlan->fragments.isEmpty()) {
        logLine(QStringLiteral("[DownloaderSelector] → %1 (%2 frags) taskId=%3")
                    .arg(engineNameOf(request.fragmentInfo ? request.fragmentInfo->streamingProtocol
                                                           : StreamingProtocol::progressive))
                    .arg(fragmentPlan->fragments.size())
                    .arg(taskId));
        execution = std::move(*fragmentPlan);
        engine = m_fragmentEngine.get();
    } else {
        ProgressiveDownloadPlan plan;
        plan.url = request.downloadUrl;
        plan.totalSize = request.downloadSize;
        plan.outputPath = request.outputPath;
        plan.maxConnections = m_maxConnections;
        if (request.record && request.record->progressJson)
            plan.existingProgress = decodeTaskProgress(*request.record->progressJson);
        plan.headers = request.headers;
        plan.requestProfile = request.requestProfile;
        const bool viaAria2 = m_useAria2c && m_aria2cRPCDownloader->findBinary().has_value();
        logLine(QStringLiteral("[DownloaderSelector] → %1 taskId=%2")
                    .arg(viaAria2 ? QStringLiteral("Aria2cRPCDownloader") : QStringLiteral("HttpFD"))
                    .arg(taskId));
        const DownloadResumeState state =
            buildProgressiveResumeState(taskId, request.downloadUrl, request.downloadSize,
                                        request.record ? request.record->progressJson : std::nullopt);
        m_runs.of(taskId).pendingResumeState.reset();
        (void)m_services.taskStore->updateResumeStateJson(taskId, toJsonText(state));
        execution = std::move(plan);
        engine = viaAria2 ? static_cast<Downloader *>(m_aria2cRPCDownloader.get())
                          : static_cast<Downloader *>(m_downloadEngine.get());
    }

    (void)m_services.taskStore->updateTaskStage(taskId, currentMainTaskStage(taskId));
    const auto started = engine->startDownload(taskId, execution, request.speedLimit);
    if (started)
        return;
    logLine(QStringLiteral("[Tarvio] 引擎拒绝启动: taskId=%1 %2").arg(taskId).arg(started.error().message));
    // A run of the task goes on on that engine; its end arrives as usual.
    if (started.error().reason == StartRefused::Reason::alreadyRunning)
        return;
    markItemFailed(taskId, m_taskIdToUUID.value(taskId), {QStringLiteral("failure.unsupportedPlan"), {started.error().message}});
}

DownloadResumeState DownloadManager::buildProgressiveResumeState(qint64 taskId, const std::optional<QString> &url,
                                                                 qint64 totalBytes,
                                                                 const std::optional<QString> &progressJson) const {
    const std::optional<AudioInfo> merge = m_runs.get(taskId, &TaskRun::merge);
    const bool isSplit = merge.has_value();
    const bool audioPhase = currentMainTaskStage(taskId) == DownloadTaskStage::downloadingAudio;
    std::optional<DownloadTaskRecord> record;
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
    const auto item = std::find_if(list.cbegin(), list.cend(), [&](const DownloadItem &entry) { return entry.dbId == taskId; });
    if (item != list.cend())
        state.downloadedBytes = item->downloadedBytes;
    else if (row())
        state.downloadedBytes = row()->downloadedSize;
    state.totalBytes = totalBytes;
    state.progressJSON = progressJson;
    if (isSplit) {
        const AudioInfo &info = *merge;
        state.mediaRequestProfile = audioPhase ? (info.audioRequestProfile ? info.audioRequestProfile : info.videoRequestProfile)
                                               : (info.videoRequestProfile ? info.videoRequestProfile : info.audioRequestProfile);
        state.audioRequestProfile = info.audioRequestProfile;
    } else {
        const QString mediaUrl = url ? *url : (row() ? row()->url : QString());
        state.mediaRequestProfile = directRequestProfile(row(), audioPhase, mediaUrl);
    }
    if (!state.audioRequestProfile && row()) {
        if (const auto resolved = row()->selectionResolved(); resolved && resolved->audio)
            state.audioRequestProfile = resolved->audio->requestProfile;
    }
    return state;
}

std::optional<DownloadRequestProfile> DownloadManager::directRequestProfile(const std::optional<DownloadTaskRecord> &record,
                                                                            bool preferAudio,
                                                                            const QString &downloadUrl) const {
    if (record && record->siteName == QLatin1String(DirectHTTPDownloadProfileBuilder::kSourceSite)) {
        if (const auto stored = record->resumeState(); stored && stored->mediaRequestProfile)
            return stored->mediaRequestProfile;
        DirectHTTPFileMetadata metadata;
        metadata.originalURL = record->rawInput;
        metadata.finalURL = downloadUrl;
        metadata.suggestedFileName = record->fileName;
        metadata.fileExtension = record->selectedFormat.value_or(QStringLiteral("bin"));
        if (record->fileSize > 0)
            metadata.contentLength = record->fileSize;
        metadata.acceptsRanges = true;
        metadata.statusCode = 200;
        metadata.sourceHost = QUrl(downloadUrl).host();
        return DirectHTTPDownloadProfileBuilder::build(metadata);
    }
    QString siteKey;
    if (record) {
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
