#include "manager/run/engine_chooser.h"

#include "engines/dash_manifest_plan.h"
#include "engines/download_request_headers.h"
#include "engines/download_task_progress.h"
#include "engines/fragment_error.h"
#include "engines/fragment_plan_builder.h"
#include "engines/manifest_text_reader.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "sites/dash_mpd_parser.h"
#include "storage/localization.h"

#include <QDateTime>
#include <QUrl>

#include <algorithm>

namespace tarvio {
namespace {

using platform::logLine;

constexpr int kPlaylistTimeoutMs = 15'000;
// How often a live stream stored without its own interval fetches its playlist or manifest.
constexpr double kDefaultLiveRefreshSeconds = 5;

// The ways a stream phase can take to the fragment engine, decided from the phase alone.
enum class Route {
    hlsPlaylist,   // fragments from the media playlist, fetched now
    dashManifest,  // the manifest is read first: it may turn out live
    dashStored,    // the segments the parse (or an earlier read of a live manifest) stored
    progressive,   // one plain resource: not a fragment stream
};

// The one place the route is decided; the first match wins.
Route routeOf(const EnginePhase &phase) {
    if (!phase.fragmentInfo)
        return Route::progressive;
    const FragmentDownloadInfo &info = *phase.fragmentInfo;
    if (info.streamingProtocol == StreamingProtocol::dashSegments) {
        // A manifest not read yet may turn out live; a live stream read before goes on with the
        // window stored then, which its partial file and resume record refer to.
        return info.dashManifestUrl && !info.liveRefreshInterval ? Route::dashManifest : Route::dashStored;
    }
    if (info.streamingProtocol != StreamingProtocol::hlsManifest)
        return Route::progressive;
    // A stream listed without a separate media playlist is its own playlist.
    const QUrl playlist(info.hlsMediaPlaylistUrl.value_or(phase.downloadUrl));
    return playlist.isValid() && !playlist.scheme().isEmpty() ? Route::hlsPlaylist : Route::progressive;
}

// The request profile fragments and their playlist are fetched with: the stream's own, else the
// phase's.
std::optional<DownloadRequestProfile> fragmentProfileOf(const EnginePhase &phase) {
    const FragmentDownloadInfo &info = *phase.fragmentInfo;
    return info.requestProfile ? info.requestProfile : phase.requestProfile;
}

// How often a live stream fetches its playlist or manifest again; nothing for one that is not live.
std::optional<double> liveRefreshOf(const FragmentDownloadInfo &info) {
    if (!info.isLive)
        return std::nullopt;
    return info.liveRefreshInterval.value_or(kDefaultLiveRefreshSeconds);
}

// The phase's frame around the fragments of `plan`: headers, profile, concurrency, size, output.
FragmentPlan framed(FragmentPlan plan, const EnginePhase &phase) {
    plan.headers = phase.headers;
    plan.requestProfile = fragmentProfileOf(phase);
    plan.concurrency = phase.connections;
    if (phase.downloadSize > 0)
        plan.totalSize = phase.downloadSize;
    plan.outputPath = phase.outputPath;
    return plan;
}

// The plan of an HLS stream's `fragments`; a live one keeps following its media playlist.
FragmentPlan hlsFragmentPlan(QList<FragmentRef> fragments, const FragmentDownloadInfo &info, const EnginePhase &phase) {
    FragmentPlan plan;
    plan.fragments = std::move(fragments);
    if (const auto interval = liveRefreshOf(info)) {
        plan.liveHLSMode = HlsLive{*interval};
        plan.m3u8Url = info.hlsMediaPlaylistUrl;
    }
    return framed(std::move(plan), phase);
}

// One GET of a playlist or manifest as text, read within the one limit of every playlist read.
// Blocks.
std::expected<QString, ManifestReadFailure> fetchManifestText(const QString &url, const EnginePhase &phase,
                                                              const ManifestSource &source) {
    const std::optional<DownloadRequestProfile> profile = fragmentProfileOf(phase);
    CookieManager *cookies = source.cookies.get();
    platform::HttpRequest request;
    request.url = QUrl(url);
    const QMap<QString, QString> built = DownloadRequestHeaders::build(request.url, profile, phase.headers, cookies);
    for (auto it = built.cbegin(); it != built.cend(); ++it)
        request.headers.append({it.key().toUtf8(), it.value().toUtf8()});
    request.connectTimeoutMs = kPlaylistTimeoutMs;
    request.totalTimeoutMs = kPlaylistTimeoutMs;
    source.proxy.apply(request);
    platform::HttpHooks hooks;
    hooks.onRedirect = [&](const platform::HttpResponseHead &head, platform::HttpRequest &next) {
        next = DownloadRequestHeaders::redirected(std::nullopt, next, head, profile, phase.headers, cookies,
                                                  request.url);
        return true;
    };
    platform::HttpClient client;
    return readManifestText(client, request, std::move(hooks));
}

// The failure of a phase whose playlist or manifest the server offered but that could not be
// read.
EngineFailure unreadableManifest(const ManifestReadFailure &failure, const QString &shownUrl) {
    const QString detail = QStringLiteral("[FragDL] 播放列表无法读取: %1 (%2)").arg(shownUrl, describe(failure.error));
    logLine(detail);
    return engineFailure(failure.error, detail);
}

// The manifest of a DASH stream read at the start of its download; nothing (logged) when it
// cannot be had or is empty, so that the stream is downloaded as the parse listed it. A manifest
// larger than any real one fails the phase. Blocks.
std::expected<std::optional<QByteArray>, EngineFailure> readDashManifest(const QString &manifestUrl,
                                                                         const EnginePhase &phase,
                                                                         const ManifestSource &source) {
    const QString shownUrl = QUrl(manifestUrl).toString(QUrl::RemoveUserInfo);
    const auto text = fetchManifestText(manifestUrl, phase, source);
    if (!text && text.error().isTooLarge())
        return std::unexpected(unreadableManifest(text.error(), shownUrl));
    if (!text || text->isEmpty()) {
        logLine(QStringLiteral("[FragDL] DASH MPD 下载失败: %1").arg(shownUrl));
        return std::optional<QByteArray>();
    }
    return std::optional(text->toUtf8());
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

// The record of a DASH stream as a live recording of `manifest` (the text at its manifest URL)
// goes on from: the chosen representation's current window, refreshed from the manifest. The
// extractor lists a live manifest like a finished one (often with no segment beyond the
// initialization): a manifest of type "dynamic" makes the stream live. Nothing when the
// manifest is not live or lacks the representation; fails, with the cause, when the parser
// refuses the live manifest (nothing the parse listed is worth recording in its place).
std::expected<std::optional<FragmentDownloadInfo>, EngineFailure>
liveStreamOf(const FragmentDownloadInfo &info, const QByteArray &bytes, const DashMPDParser::ParseLimits &limits) {
    const QString manifestUrl = *info.dashManifestUrl;
    // A finished manifest is not parsed again here: the parse listed its segments.
    if (const auto timing = DashMPDParser::manifestTiming(bytes); !timing || !timing->dynamic)
        return std::nullopt;
    const auto manifest = DashManifestPlan::read(bytes, manifestUrl, QDateTime::currentDateTimeUtc(), limits);
    if (!manifest) {
        const QString detail = QStringLiteral("[FragDL] DASH Live: MPD 无法使用: %1 (%2)")
                                   .arg(QUrl(manifestUrl).toString(QUrl::RemoveUserInfo), manifest.error().description());
        logLine(detail);
        return std::unexpected(engineFailure(manifest.error(), detail));
    }
    const DashMPDParser::DashFormat *chosen =
        manifest->liveRefreshInterval ? representationOf(manifest->representations, info.dashRepresentationId)
                                      : nullptr;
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
    live.liveRefreshInterval = manifest->liveRefreshInterval;
    logLine(QStringLiteral("[FragDL] DASH Live: representation %1, %2 个片段, 刷新间隔 %3s")
                .arg(chosen->formatId)
                .arg(chosen->fragments.size())
                .arg(*live.liveRefreshInterval, 0, 'f', 1));
    return live;
}

// A stream whose live recording has begun: its manifest was read as live, and its window stored.
bool isRecordedLive(const FragmentDownloadInfo &info) {
    return info.streamingProtocol == StreamingProtocol::dashSegments && info.isLive && info.liveRefreshInterval &&
           info.dashFragments;
}

// The phase's audio companion as a phase of its own.
EnginePhase audioPhaseOf(const EnginePhase &phase) {
    EnginePhase audio = phase;
    audio.outputPath = phase.audio->outputPath;
    audio.requestProfile = phase.audio->requestProfile;
    audio.fragmentInfo = phase.audio->fragmentInfo;
    audio.downloadSize = 0;
    audio.audio.reset();
    return audio;
}

// The plan of the DASH segments `info` lists; nothing when it lists none.
std::optional<FragmentPlan> dashFragmentPlan(const FragmentDownloadInfo &info, const EnginePhase &phase) {
    if (!info.dashFragments)
        return std::nullopt;
    return framed(dashFragmentPlan(*info.dashFragments, info.dashFragmentBaseUrl, liveRefreshOf(info),
                                   info.dashManifestUrl, info.dashRepresentationId),
                  phase);
}

// The fragment engine when `plan` has fragments; declined to a plain download otherwise.
EnginePlan fragmentChoice(const EnginePhase &phase, std::optional<FragmentPlan> plan) {
    if (!plan || plan->fragments.isEmpty())
        return {};
    const bool dash = phase.fragmentInfo->streamingProtocol == StreamingProtocol::dashSegments;
    logLine(QStringLiteral("[DownloaderSelector] → %1 (%2 frags) taskId=%3")
                .arg(dash ? QStringLiteral("DashFD") : QStringLiteral("HlsFD"))
                .arg(plan->fragments.size())
                .arg(phase.taskId));
    return {std::move(*plan), std::nullopt, std::nullopt};
}

// An HLS stream's media playlist as read at the start of its phase: its fragments and the
// stream's record from now on.
struct HlsPlaylist {
    QList<FragmentRef> fragments;
    FragmentDownloadInfo info;
};

// Reads the media playlist at `url` of the HLS stream of `phase`. The extractor lists a live
// playlist like a finished one: the stream is recorded live (its record says so, with the refresh
// interval the playlist asks for) when the playlist says more is to come, when its record already
// said it was live, or when `live` (it goes with a live picture). Nothing (logged) when the
// playlist cannot be had (no answer, an error status, an empty or binary body). Fails when the
// server offered one that could not be read whole (larger than any playlist, endless, cut off or
// stalled) or that lists no media (badMedia: a master playlist, a page of text). Blocks.
std::expected<std::optional<HlsPlaylist>, EngineFailure> readHlsPlaylist(const QString &url, const EnginePhase &phase,
                                                                        const ManifestSource &source, bool live) {
    const QString shownUrl = QUrl(url).toString(QUrl::RemoveUserInfo);
    const auto text = fetchManifestText(url, phase, source);
    if (!text && text.error().answeredButUnreadable())
        return std::unexpected(unreadableManifest(text.error(), shownUrl));
    if (!text || text->isEmpty()) {
        logLine(QStringLiteral("[FragDL] HLS playlist 下载失败: %1").arg(shownUrl));
        return std::nullopt;
    }
    auto fragments = FragmentPlanBuilder::parseMediaPlaylist(*text, url);
    if (!fragments) {
        const QString detail = QStringLiteral("[FragDL] HLS playlist 解析失败: %1").arg(shownUrl);
        logLine(detail);
        return std::unexpected(engineFailure(fragments.error(), detail));
    }
    HlsPlaylist playlist{std::move(*fragments), *phase.fragmentInfo};
    const FragmentPlanBuilder::PlaylistTiming timing = FragmentPlanBuilder::playlistTiming(*text);
    if (live || timing.live || playlist.info.isLive) {
        playlist.info.isLive = true;
        // The refresh follows the playlist read now, also for a stream listed as its own playlist.
        playlist.info.hlsMediaPlaylistUrl = url;
        playlist.info.liveRefreshInterval =
            FragmentPlanBuilder::liveRefreshSeconds(timing.targetDuration, timing.listedSeconds);
        logLine(QStringLiteral("[FragDL] Live HLS: %1, %2 个片段, 刷新间隔 %3s")
                    .arg(shownUrl)
                    .arg(playlist.fragments.size())
                    .arg(*playlist.info.liveRefreshInterval, 0, 'f', 1));
    }
    return playlist;
}

// The live recording of the audio stream that goes with the live video of `phase`: a DASH audio
// read as live from the manifest text `manifest` (the video's; fetched anew when the audio names
// another manifest) or from its stored live record, an HLS audio from its own media playlist.
// Its plan, and in `read` the audio's record when it was read now; nothing when the audio cannot
// be had. Fails as readDashManifest() and readHlsPlaylist() fail. Blocks when it fetches.
std::expected<std::optional<FragmentPlan>, EngineFailure> liveAudioPlan(const EnginePhase &phase,
                                                                        const std::optional<QByteArray> &manifest,
                                                                        const ManifestSource &source,
                                                                        std::optional<FragmentDownloadInfo> &read) {
    const EnginePhase audioPhase = audioPhaseOf(phase);
    const FragmentDownloadInfo &stored = *audioPhase.fragmentInfo;
    if (stored.streamingProtocol == StreamingProtocol::hlsManifest) {
        if (!stored.hlsMediaPlaylistUrl)
            return std::nullopt;
        auto playlist = readHlsPlaylist(*stored.hlsMediaPlaylistUrl, audioPhase, source, true);
        if (!playlist)
            return std::unexpected(std::move(playlist.error()));
        if (!*playlist)
            return std::nullopt;
        read = (*playlist)->info;
        return hlsFragmentPlan(std::move((*playlist)->fragments), *read, audioPhase);
    }
    std::optional<FragmentDownloadInfo> audio;
    if (isRecordedLive(stored)) {
        audio = stored;
    } else if (stored.dashManifestUrl) {
        const bool sameManifest = manifest && phase.fragmentInfo->dashManifestUrl == stored.dashManifestUrl;
        std::optional<QByteArray> own;
        if (!sameManifest) {
            auto fetched = readDashManifest(*stored.dashManifestUrl, audioPhase, source);
            if (!fetched)
                return std::unexpected(std::move(fetched.error()));
            own = std::move(*fetched);
        }
        if (const std::optional<QByteArray> &text = sameManifest ? manifest : own) {
            auto live = liveStreamOf(stored, *text, source.manifestLimits);
            if (!live)
                return std::unexpected(std::move(live.error()));
            audio = std::move(*live);
        }
        read = audio;
    }
    return audio ? dashFragmentPlan(*audio, audioPhase) : std::nullopt;
}

// A live video `choice` whose task has its HLS or DASH audio apart records that audio alongside
// (liveAudioPlan). Nothing changes for a stream that is not live or a task without such an audio
// stream. Fails (badMedia) when the live stream has no such audio to record: recording the
// picture alone would lose the sound for good. Blocks when it fetches.
std::expected<void, EngineFailure> recordAudioAlongside(EnginePlan &choice, const EnginePhase &phase,
                                                        const std::optional<QByteArray> &manifest,
                                                        const ManifestSource &source) {
    auto *video = choice.plan ? std::get_if<FragmentPlan>(&*choice.plan) : nullptr;
    const bool live = video && !std::holds_alternative<LiveStreamDisabled>(video->liveHLSMode);
    if (!live || !phase.audio || !phase.audio->fragmentInfo)
        return {};
    const FragmentDownloadInfo &stored = *phase.audio->fragmentInfo;
    const bool dash = stored.streamingProtocol == StreamingProtocol::dashSegments;
    if (!dash && stored.streamingProtocol != StreamingProtocol::hlsManifest)
        return {};
    auto plan = liveAudioPlan(phase, manifest, source, choice.audioLiveInfo);
    if (!plan)
        return std::unexpected(std::move(plan.error()));
    if (!*plan || (*plan)->fragments.isEmpty()) {
        // What names the audio in its manifest, or its playlist.
        const QString name = dash ? stored.dashRepresentationId.value_or(QString())
                                  : QUrl(stored.hlsMediaPlaylistUrl.value_or(QString()))
                                        .toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery);
        const QString detail =
            QStringLiteral("[FragDL] Live: 没有可与视频同时录制的音频 %1 taskId=%2").arg(name).arg(phase.taskId);
        logLine(detail);
        return std::unexpected(engineFailure(
            FragmentError::manifestParseFailed(L(QStringLiteral("engine.liveAudioMissing")).arg(name)), detail));
    }
    logLine(QStringLiteral("[DownloaderSelector] → %1 音频同时录制 (%2 frags) taskId=%3")
                .arg(dash ? QStringLiteral("DashFD") : QStringLiteral("HlsFD"))
                .arg((*plan)->fragments.size())
                .arg(phase.taskId));
    video->alongside = {std::move(**plan)};
    return {};
}

// An HLS stream goes to the fragment engine with its media playlist's fragments, recorded live
// with its audio alongside when it is live (readHlsPlaylist, recordAudioAlongside). A playlist
// that cannot be had leaves the phase to a plain download of its URL, whose own failure then says
// what the server did. One the server offered that lists no media, or that could not be read
// whole, fails the phase: a plain download would only store that answer as the video. Blocks.
std::expected<EnginePlan, EngineFailure> hlsChoice(const EnginePhase &phase, const ManifestSource &source) {
    auto read = readHlsPlaylist(phase.fragmentInfo->hlsMediaPlaylistUrl.value_or(phase.downloadUrl), phase, source,
                                false);
    if (!read)
        return std::unexpected(std::move(read.error()));
    if (!*read)
        return EnginePlan{};
    HlsPlaylist &playlist = **read;
    EnginePlan choice = fragmentChoice(phase, hlsFragmentPlan(std::move(playlist.fragments), playlist.info, phase));
    // Kept with the task: a later start records on as live whatever the playlist says by then.
    if (playlist.info.isLive)
        choice.liveInfo = std::move(playlist.info);
    if (auto paired = recordAudioAlongside(choice, phase, std::nullopt, source); !paired)
        return std::unexpected(paired.error());
    return choice;
}

} // namespace

bool PhasePlans::isFragmentStream(const EnginePhase &phase) { return routeOf(phase) != Route::progressive; }

bool PhasePlans::fragmentReadsNetwork(const EnginePhase &phase) {
    const Route route = routeOf(phase);
    if (route == Route::hlsPlaylist || route == Route::dashManifest)
        return true;
    // A live recording going on from its stored window whose audio has not been read as live.
    const std::optional<FragmentDownloadInfo> audio = phase.audio ? phase.audio->fragmentInfo : std::nullopt;
    return route == Route::dashStored && phase.fragmentInfo->isLive && audio &&
           audio->streamingProtocol == StreamingProtocol::dashSegments && !isRecordedLive(*audio) &&
           audio->dashManifestUrl;
}

std::expected<EnginePlan, EngineFailure> PhasePlans::fragmentPlan(const EnginePhase &phase,
                                                                 const ManifestSource &source) {
    switch (routeOf(phase)) {
    case Route::hlsPlaylist:
        return hlsChoice(phase, source);
    case Route::dashManifest: {
        const FragmentDownloadInfo &info = *phase.fragmentInfo;
        auto manifest = readDashManifest(*info.dashManifestUrl, phase, source);
        if (!manifest)
            return std::unexpected(std::move(manifest.error()));
        std::optional<FragmentDownloadInfo> live;
        if (*manifest) {
            auto read = liveStreamOf(info, **manifest, source.manifestLimits);
            if (!read)
                return std::unexpected(std::move(read.error()));
            live = std::move(*read);
        }
        EnginePlan choice = fragmentChoice(phase, dashFragmentPlan(live ? *live : info, phase));
        // What was read is kept with the task even when its segments cannot be planned.
        choice.liveInfo = std::move(live);
        if (auto paired = recordAudioAlongside(choice, phase, *manifest, source); !paired)
            return std::unexpected(paired.error());
        return choice;
    }
    case Route::dashStored: {
        EnginePlan choice = fragmentChoice(phase, dashFragmentPlan(*phase.fragmentInfo, phase));
        if (auto paired = recordAudioAlongside(choice, phase, std::nullopt, source); !paired)
            return std::unexpected(paired.error());
        return choice;
    }
    case Route::progressive:
        break;
    }
    return EnginePlan{};
}

ProgressiveDownloadPlan PhasePlans::progressivePlan(const EnginePhase &phase) {
    ProgressiveDownloadPlan plan;
    plan.url = phase.downloadUrl;
    plan.totalSize = phase.downloadSize;
    plan.outputPath = phase.outputPath;
    plan.maxConnections = phase.connections;
    if (phase.progressJson)
        plan.existingProgress = decodeTaskProgress(*phase.progressJson);
    plan.headers = phase.headers;
    plan.requestProfile = phase.requestProfile;
    return plan;
}

ExternalDownloadPlan PhasePlans::externalPlan(const EnginePhase &phase) {
    ExternalDownloadPlan plan;
    plan.url = phase.downloadUrl;
    plan.outputPath = phase.outputPath;
    if (phase.downloadSize > 0)
        plan.totalSize = phase.downloadSize;
    plan.protocol_ = externalProtocolFromRaw(QUrl(phase.downloadUrl).scheme().toLower())
                         .value_or(ExternalDownloadPlan::ExternalProtocol::rtmp);
    plan.headers = phase.headers;
    plan.container = phase.container;
    logLine(QStringLiteral("[DownloaderSelector] → ExternalFD (%1) taskId=%2").arg(rawValue(plan.protocol_)).arg(phase.taskId));
    return plan;
}

MagnetDownloadPlan PhasePlans::magnetPlan(const EnginePhase &phase) {
    // aria2 keeps the files where the torrent lays them out in the download folder.
    logLine(QStringLiteral("[DownloaderSelector] → Aria2cRPCDownloader (torrent) taskId=%1").arg(phase.taskId));
    return MagnetDownloadPlan{phase.downloadUrl, phase.downloadFolder, std::nullopt};
}

} // namespace tarvio
