#include "manager/engine_chooser.h"

#include "engines/download_request_headers.h"
#include "engines/download_task_progress.h"
#include "engines/fragment_error.h"
#include "engines/fragment_plan_builder.h"
#include "engines/manifest_text_reader.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "sites/dash_mpd_parser.h"

#include <QUrl>

#include <algorithm>

namespace tarvio {
namespace {

using platform::logLine;

constexpr int kPlaylistTimeoutMs = 15'000;
constexpr double kDefaultLiveRefreshSeconds = 5;
constexpr double kMinLiveRefreshSeconds = 1;

// The ways a phase can take to its engine, decided from the phase alone.
enum class Route {
    torrent,       // aria2, by the task's kind
    external,      // the recorder, by the URL's scheme
    hlsPlaylist,   // fragments from the media playlist, fetched now
    dashManifest,  // the manifest is read first: it may turn out live
    dashStored,    // the segments the parse (or an earlier read of a live manifest) stored
    progressive,   // one plain resource
};

// The one place the route is decided; the first match wins.
Route routeOf(const EnginePhase &phase) {
    if (phase.torrent)
        return Route::torrent;
    if (DownloaderSelector::shouldUseExternalDownloader(phase.downloadUrl))
        return Route::external;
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

// The fragment plan's frame around `fragments`.
FragmentPlan fragmentPlanOf(QList<FragmentRef> fragments, const FragmentDownloadInfo &info, const EnginePhase &phase) {
    FragmentPlan plan;
    plan.fragments = std::move(fragments);
    plan.headers = phase.headers;
    plan.requestProfile = fragmentProfileOf(phase);
    plan.concurrency = phase.connections;
    if (phase.downloadSize > 0)
        plan.totalSize = phase.downloadSize;
    plan.outputPath = phase.outputPath;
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
        next = DownloadRequestHeaders::redirected(std::nullopt, next, head, profile, phase.headers, cookies);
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
// lacks the representation: the stream is then downloaded as the parse listed it. A manifest
// larger than any real one fails the phase. Blocks.
std::expected<std::optional<FragmentDownloadInfo>, EngineFailure> readLiveDashManifest(const EnginePhase &phase,
                                                                                        const ManifestSource &source) {
    const FragmentDownloadInfo &info = *phase.fragmentInfo;
    const QString manifestUrl = *info.dashManifestUrl;
    const QString shownUrl = QUrl(manifestUrl).toString(QUrl::RemoveUserInfo);
    const auto text = fetchManifestText(manifestUrl, phase, source);
    if (!text) {
        if (text.error().isTooLarge())
            return std::unexpected(unreadableManifest(text.error(), shownUrl));
        logLine(QStringLiteral("[FragDL] DASH MPD 下载失败: %1").arg(shownUrl));
        return std::nullopt;
    }
    if (text->isEmpty()) {
        logLine(QStringLiteral("[FragDL] DASH MPD 下载失败: %1").arg(shownUrl));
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

// The plan of the DASH segments `info` lists; nothing when it lists none.
std::optional<FragmentPlan> dashFragmentPlan(const FragmentDownloadInfo &info, const EnginePhase &phase) {
    if (!info.dashFragments)
        return std::nullopt;
    return fragmentPlanOf(FragmentPlanBuilder::fragmentsFromDash(*info.dashFragments, info.dashFragmentBaseUrl), info,
                          phase);
}

EngineChoice magnetChoice(const EnginePhase &phase) {
    // aria2 keeps the files where the torrent lays them out in the download folder.
    logLine(QStringLiteral("[DownloaderSelector] → Aria2cRPCDownloader (torrent) taskId=%1").arg(phase.taskId));
    return {EngineKind::aria2, MagnetDownloadPlan{phase.downloadUrl, phase.downloadFolder, std::nullopt}, std::nullopt,
            phase.speedLimit};
}

EngineChoice externalChoice(const EnginePhase &phase) {
    ExternalDownloadPlan plan;
    plan.url = phase.downloadUrl;
    plan.outputPath = phase.outputPath;
    if (phase.downloadSize > 0)
        plan.totalSize = phase.downloadSize;
    plan.protocol_ = externalProtocolFromRaw(QUrl(phase.downloadUrl).scheme().toLower())
                         .value_or(ExternalDownloadPlan::ExternalProtocol::rtmp);
    plan.headers = phase.headers;
    logLine(QStringLiteral("[DownloaderSelector] → ExternalFD (%1) taskId=%2").arg(rawValue(plan.protocol_)).arg(phase.taskId));
    return {EngineKind::external, std::move(plan), std::nullopt, phase.speedLimit};
}

EngineChoice progressiveChoice(const EnginePhase &phase) {
    ProgressiveDownloadPlan plan;
    plan.url = phase.downloadUrl;
    plan.totalSize = phase.downloadSize;
    plan.outputPath = phase.outputPath;
    plan.maxConnections = phase.connections;
    if (phase.progressJson)
        plan.existingProgress = decodeTaskProgress(*phase.progressJson);
    plan.headers = phase.headers;
    plan.requestProfile = phase.requestProfile;
    const bool viaAria2 = phase.aria2Wanted && phase.aria2Available;
    logLine(QStringLiteral("[DownloaderSelector] → %1 taskId=%2")
                .arg(viaAria2 ? QStringLiteral("Aria2cRPCDownloader") : QStringLiteral("HttpFD"))
                .arg(phase.taskId));
    return {viaAria2 ? EngineKind::aria2 : EngineKind::http, std::move(plan), std::nullopt, phase.speedLimit};
}

// The fragment engine when `plan` has fragments; a plain download of the phase's URL otherwise.
EngineChoice fragmentChoice(const EnginePhase &phase, std::optional<FragmentPlan> plan) {
    if (!plan || plan->fragments.isEmpty())
        return progressiveChoice(phase);
    const bool dash = phase.fragmentInfo->streamingProtocol == StreamingProtocol::dashSegments;
    logLine(QStringLiteral("[DownloaderSelector] → %1 (%2 frags) taskId=%3")
                .arg(dash ? QStringLiteral("DashFD") : QStringLiteral("HlsFD"))
                .arg(plan->fragments.size())
                .arg(phase.taskId));
    return {EngineKind::fragment, std::move(*plan), std::nullopt, phase.speedLimit};
}

// An HLS stream goes to the fragment engine with its media playlist's fragments. A playlist that
// cannot be had (no answer, an error status, an empty or binary body) leaves the phase to a
// plain download of its URL, whose own failure then says what the server did. One the server
// offered that lists no media (a master playlist, a page of text), or that could not be read
// whole (larger than any playlist, endless, cut off or stalled), fails the phase: a plain
// download would only store that answer as the video. Blocks.
std::expected<EngineChoice, EngineFailure> hlsChoice(const EnginePhase &phase, const ManifestSource &source) {
    const QString playlistUrl = phase.fragmentInfo->hlsMediaPlaylistUrl.value_or(phase.downloadUrl);
    const QString shownUrl = QUrl(playlistUrl).toString(QUrl::RemoveUserInfo);
    const auto text = fetchManifestText(playlistUrl, phase, source);
    if (!text && text.error().answeredButUnreadable())
        return std::unexpected(unreadableManifest(text.error(), shownUrl));
    if (!text || text->isEmpty()) {
        logLine(QStringLiteral("[FragDL] HLS playlist 下载失败: %1").arg(shownUrl));
        return progressiveChoice(phase);
    }
    auto fragments = FragmentPlanBuilder::parseMediaPlaylist(*text, playlistUrl);
    if (!fragments) {
        const QString detail = QStringLiteral("[FragDL] HLS playlist 解析失败: %1").arg(shownUrl);
        logLine(detail);
        return std::unexpected(engineFailure(fragments.error(), detail));
    }
    return fragmentChoice(phase, fragmentPlanOf(std::move(*fragments), *phase.fragmentInfo, phase));
}

} // namespace

bool EngineChooser::readsNetwork(const EnginePhase &phase) {
    const Route route = routeOf(phase);
    return route == Route::hlsPlaylist || route == Route::dashManifest;
}

std::expected<EngineChoice, EngineFailure> EngineChooser::choose(const EnginePhase &phase,
                                                                 const ManifestSource &source) {
    switch (routeOf(phase)) {
    case Route::torrent:
        return magnetChoice(phase);
    case Route::external:
        return externalChoice(phase);
    case Route::hlsPlaylist:
        return hlsChoice(phase, source);
    case Route::dashManifest: {
        auto live = readLiveDashManifest(phase, source);
        if (!live)
            return std::unexpected(std::move(live.error()));
        EngineChoice choice = fragmentChoice(phase, dashFragmentPlan(*live ? **live : *phase.fragmentInfo, phase));
        // What was read is kept with the task even when its segments cannot be planned.
        choice.liveInfo = std::move(*live);
        return choice;
    }
    case Route::dashStored:
        return fragmentChoice(phase, dashFragmentPlan(*phase.fragmentInfo, phase));
    case Route::progressive:
        break;
    }
    return progressiveChoice(phase);
}

} // namespace tarvio
