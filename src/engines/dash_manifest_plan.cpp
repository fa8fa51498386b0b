/*
 * Turns a fetched DASH manifest into plans for the fragment engine. The manifest is first read
 * into its representations and, when its timing says dynamic, a refresh interval. A caller then
 * picks one representation, and that interval alone decides whether its fragment plan becomes a
 * live recording or a finished download.
 */
#include "engines/dash_manifest_plan.h"

#include "engines/fragment_plan_builder.h"

namespace tarvio {

std::expected<DashManifestPlan, ManifestError> DashManifestPlan::read(const QByteArray &manifest,
                                                                       const QString &manifestUrl,
                                                                       const QDateTime &now,
                                                                       const DashMPDParser::ParseLimits &limits) {
    auto representations = DashMPDParser::parse(manifest, manifestUrl, now, limits);
    if (!representations)
        return std::unexpected(representations.error());
    DashManifestPlan plan;
    plan.representations = std::move(*representations);
    // A manifest for which no timing comes back is not refused: the interval stays empty and it is
    // planned like a finished one.
    if (const auto timing = DashMPDParser::manifestTiming(manifest); timing && timing->dynamic)
        plan.liveRefreshInterval = liveRefreshSeconds(*timing);
    return plan;
}

double DashManifestPlan::liveRefreshSeconds(const DashMPDParser::ManifestTiming &timing) {
    return FragmentPlanBuilder::liveRefreshSeconds(timing.minimumUpdatePeriod, timing.timeShiftBufferDepth);
}

FragmentPlan dashFragmentPlan(const QList<DashFragment> &fragments, const std::optional<QString> &fragmentBaseUrl,
                              std::optional<double> liveRefreshInterval, const std::optional<QString> &manifestUrl,
                              const std::optional<QString> &representationId) {
    FragmentPlan plan;
    plan.fragments = FragmentPlanBuilder::fragmentsFromDash(fragments, fragmentBaseUrl);
    // The three live fields are set together, so a plan in live mode also has whatever manifest
    // URL and representation id the caller gave.
    if (liveRefreshInterval) {
        plan.liveHLSMode = DashLive{*liveRefreshInterval};
        plan.mpdUrl = manifestUrl;
        plan.dashRepresentationId = representationId;
    }
    return plan;
}

FragmentPlan dashFragmentPlan(const DashManifestPlan &plan, const DashMPDParser::DashFormat &representation,
                              const QString &manifestUrl) {
    // formatId becomes dashRepresentationId when the manifest is live and is dropped otherwise.
    return dashFragmentPlan(representation.fragments, representation.fragmentBaseUrl, plan.liveRefreshInterval,
                            manifestUrl, representation.formatId);
}

} // namespace tarvio
