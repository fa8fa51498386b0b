#pragma once

#include "engines/fragment_plan.h"
#include "sites/dash_mpd_parser.h"
#include "sites/manifest_error.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <expected>
#include <optional>

namespace tarvio {

// How a fetched DASH manifest is downloaded by the fragment engine: its representations with
// their segments and, when the manifest is live (type "dynamic"), how often it is fetched again
// for the segments that appear. The download manager and the benchmarks plan every manifest
// through here, so that both record a live stream the same way. Stateless; any thread.
struct DashManifestPlan {
    QList<DashMPDParser::DashFormat> representations;
    // Seconds between two fetches of a live manifest; absent for a finished one.
    std::optional<double> liveRefreshInterval;

    // `manifest` as fetched from `manifestUrl` at `now`. Fails as DashMPDParser::parse() does
    // with `limits`.
    [[nodiscard]] static std::expected<DashManifestPlan, ManifestError>
    read(const QByteArray &manifest, const QString &manifestUrl, const QDateTime &now = QDateTime::currentDateTimeUtc(),
         const DashMPDParser::ParseLimits &limits = {});

    // How often a live manifest is fetched again: FragmentPlanBuilder::liveRefreshSeconds() of
    // what it asks (minimumUpdatePeriod) and its window (timeShiftBufferDepth).
    [[nodiscard]] static double liveRefreshSeconds(const DashMPDParser::ManifestTiming &timing);
};

// The fragment plan of one DASH stream: `fragments` in play order (paths resolved against
// `fragmentBaseUrl`) and, with a `liveRefreshInterval`, a live recording that fetches
// `manifestUrl` again that often for the new segments of `representationId` (without one, the
// manifest and the representation are not part of the plan). Headers, request
// profile, concurrency, size and output are the caller's to fill in.
[[nodiscard]] FragmentPlan dashFragmentPlan(const QList<DashFragment> &fragments,
                                            const std::optional<QString> &fragmentBaseUrl,
                                            std::optional<double> liveRefreshInterval,
                                            const std::optional<QString> &manifestUrl,
                                            const std::optional<QString> &representationId);
// The same for one representation of `plan`, read from `manifestUrl`.
[[nodiscard]] FragmentPlan dashFragmentPlan(const DashManifestPlan &plan, const DashMPDParser::DashFormat &representation,
                                            const QString &manifestUrl);

} // namespace tarvio
