// The live phase of the fragment engine: refreshing an HLS media playlist or a DASH manifest
// and appending the fragments that were not there before.

#include "engines/fragment_download_context.h"
#include "engines/fragment_download_engine.h"
#include "engines/fragment_plan_builder.h"
#include "platform/log.h"
#include "sites/dash_mpd_parser.h"

#include <QDateTime>

#include <cmath>

namespace tarvio {
namespace {

constexpr int kEmptyRefreshesToEnd = 4;
// Refreshes in a row that could not fetch or read the playlist before the recording fails.
constexpr int kFailedRefreshesToEnd = 4;
// Live segments in a row that could not be had before a stream recorded together with another
// fails.
constexpr int kFailedLiveSegmentsToEnd = 4;
constexpr double kMaxRefreshInterval = 3600;

void logFrag(const QString &text) { platform::logLine(QStringLiteral("[FragDL] ") + text); }

} // namespace

void FragmentDownloadEngine::runLivePhase(const Context &ctxPtr, FragmentRunState &run) {
    FragmentDownloadContext &ctx = *ctxPtr;
    const FragmentPlan &plan = run.plan;
    const bool hls = std::holds_alternative<HlsLive>(plan.liveHLSMode);
    double interval = hls ? std::get<HlsLive>(plan.liveHLSMode).refreshInterval
                          : std::get<DashLive>(plan.liveHLSMode).refreshInterval;
    if (!std::isfinite(interval) || interval < 0)
        interval = 5;
    interval = std::min(interval, kMaxRefreshInterval);
    const auto sleep = std::chrono::milliseconds(qint64(std::llround(interval * 1000)));

    run.knownFragments.emplace(plan.fragments);

    int emptyRefreshes = 0;
    int failedRefreshes = 0;
    int failedFragments = 0;
    auto wait = sleep;
    while (true) {
        if (!ctx.cancellation.sleepFor(wait))
            return;
        // Recorded together with another stream whose live stream has ended: this one ends too,
        // a refresh later at most.
        if (ctx.streamEnded) {
            logFrag(QStringLiteral("Live: 同时录制的另一路已结束，本路随之结束"));
            return;
        }
        wait = sleep;
        const auto entries = hls ? refreshHlsPlaylist(ctx, run, interval) : refreshDashManifest(ctx, run, interval);
        if (!entries) {
            if (ctx.isStopped())
                return;
            // A playlist that cannot be had is tried again sooner, like a fragment; when it
            // keeps failing, the recording ends as failed and keeps what it has.
            ++failedRefreshes;
            logFrag(QStringLiteral("Live 刷新失败 %1/%2: %3")
                        .arg(failedRefreshes)
                        .arg(kFailedRefreshesToEnd)
                        .arg(describe(entries.error())));
            if (failedRefreshes >= kFailedRefreshesToEnd) {
                recordFirstError(run, entries.error());
                return;
            }
            wait = std::min(sleep, m_timing.retryDelayUnit * std::min(1 << std::min(failedRefreshes - 1, 4), 10));
            continue;
        }
        failedRefreshes = 0;
        if (entries->isEmpty()) {
            if (emptyRefreshes >= kEmptyRefreshesToEnd - 1) {
                logFrag(QStringLiteral("Live HLS: 连续 %1 轮无新片段，认为直播结束").arg(emptyRefreshes + 1));
                return;
            }
            ++emptyRefreshes;
            if (ctx.isStopped())
                return;
            continue;
        }
        emptyRefreshes = 0;
        for (const FragmentRef &fragment : *entries) {
            if (ctx.isStopped())
                return;
            // Once, without retries: a live stream moves on.
            const auto bytes = fetchAndDecrypt(fragment, ctx, run);
            if (!bytes) {
                if (ctx.isStopped())
                    return;
                logFrag(QStringLiteral("Live HLS 片段 %1 下载失败: %2").arg(fragment.index).arg(describe(bytes.error())));
                // Alone, a stream skips what it cannot have and goes on. Recorded together with
                // another, one that keeps losing its segments would fall silent beside it: it
                // fails instead, which ends the recording.
                if (ctx.recordsTogether() && ++failedFragments >= kFailedLiveSegmentsToEnd) {
                    recordFirstError(run, bytes.error());
                    return;
                }
                continue;
            }
            failedFragments = 0;
            if (!appendToPart(run, *bytes))
                return;
            if (ctx.rateLimiter)
                ctx.rateLimiter->consume(bytes->size(), ctx.cancellation);
            countWritten(ctx, run, bytes->size(), run.fragmentIndex + 1);
            if (fragment.sequence)
                run.lastLiveSequence = fragment.sequence;
            // The index stays at the plan's end; the size and the last sequence let a resumed
            // run keep these bytes and go on after them.
            writeRecord(run);
            reportProgress(ctxPtr, run, true);
        }
        if (ctx.isStopped())
            return;
        // What the last refresh could not take is in its window now: it is fetched again at once.
        if (run.liveFragmentsDeferred)
            wait = std::chrono::milliseconds(0);
    }
}

QList<FragmentRef> FragmentDownloadEngine::keepNewFragments(FragmentRunState &run, const QList<FragmentRef> &entries) {
    // A segment at or before the last one an earlier run of the task appended is in the file
    // already; from the first refresh on, what was appended is known by its identity.
    auto admitted = run.knownFragments->admit(entries, m_timing.maxNewLiveFragments, run.resumedLiveSequence);
    run.resumedLiveSequence.reset();
    run.liveFragmentsDeferred = admitted.deferred > 0;
    if (admitted.deferred > 0) {
        logFrag(QStringLiteral("Live: 本轮新片段超过上限 %1，先取 %2 个，其余 %3 个留待下一轮")
                    .arg(m_timing.maxNewLiveFragments)
                    .arg(admitted.fresh.size())
                    .arg(admitted.deferred));
    }
    const qsizetype remembered = run.knownFragments->size();
    qsizetype peak = m_peakRememberedLive.load();
    while (remembered > peak && !m_peakRememberedLive.compare_exchange_weak(peak, remembered)) {
    }
    return std::move(admitted.fresh);
}

std::expected<QList<FragmentRef>, FragmentFailure>
FragmentDownloadEngine::refreshHlsPlaylist(FragmentDownloadContext &ctx, FragmentRunState &run, double interval) {
    const FragmentPlan &plan = run.plan;
    if (!plan.m3u8Url)
        return QList<FragmentRef>{};
    logFrag(QStringLiteral("Live HLS: 刷新 playlist (间隔 %1s)").arg(interval, 0, 'f', 1));
    const auto text = fetchLiveText(*plan.m3u8Url, ctx, run);
    if (!text)
        return std::unexpected(text.error());
    auto entries = FragmentPlanBuilder::parseMediaPlaylist(*text, *plan.m3u8Url);
    if (!entries)
        return std::unexpected(entries.error());
    auto fresh = keepNewFragments(run, *entries);
    if (!fresh.isEmpty())
        logFrag(QStringLiteral("Live HLS: 发现 %1 个新片段").arg(fresh.size()));
    return fresh;
}

std::expected<QList<FragmentRef>, FragmentFailure>
FragmentDownloadEngine::refreshDashManifest(FragmentDownloadContext &ctx, FragmentRunState &run, double interval) {
    const FragmentPlan &plan = run.plan;
    if (!plan.mpdUrl)
        return QList<FragmentRef>{};
    logFrag(QStringLiteral("DASH Live: 刷新 MPD (间隔 %1s)").arg(interval, 0, 'f', 1));
    const auto text = fetchLiveText(*plan.mpdUrl, ctx, run);
    if (!text)
        return std::unexpected(text.error());
    const auto formats =
        DashMPDParser::parse(text->toUtf8(), *plan.mpdUrl, QDateTime::currentDateTimeUtc(), m_timing.manifestLimits);
    if (!formats) {
        logFrag(QStringLiteral("DASH Live: MPD 解析无结果"));
        return std::unexpected(formats.error());
    }
    if (formats->isEmpty()) {
        logFrag(QStringLiteral("DASH Live: MPD 解析无结果"));
        return QList<FragmentRef>{};
    }
    const DashMPDParser::DashFormat *chosen = &formats->first();
    if (plan.dashRepresentationId) {
        chosen = nullptr;
        for (const auto &format : *formats) {
            if (format.formatId == *plan.dashRepresentationId) {
                chosen = &format;
                break;
            }
        }
        if (!chosen)
            return QList<FragmentRef>{};
    }
    auto fresh = keepNewFragments(run, FragmentPlanBuilder::fragmentsFromDash(chosen->fragments, chosen->fragmentBaseUrl));
    if (!fresh.isEmpty())
        logFrag(QStringLiteral("DASH Live: 发现 %1 个新片段").arg(fresh.size()));
    return fresh;
}

} // namespace tarvio
