// Routing of page URLs among the routes of a manifest site: for each route count given, registers
// one site whose routes are written as manifests write them (every other one a URL pattern, the
// rest a domain with a path prefix), then routes URLs that the first, the middle and the last
// route take and one that none takes, through the registry as every input is. Prints
// "routes=<n> setup_seconds=<s> seconds_per_url=<s>" per count: the setup makes the site's
// handler (its patterns compiled), a URL's time is the mean over ROUNDS rounds of all the URLs.
// Usage: site_routing ROUNDS ROUTES...
#include "extractor/plugin_bridge_handler.h"
#include "sites/video_site_factory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace tarvio;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

PluginManifest manifestWithRoutes(int count) {
    PluginManifest manifest;
    manifest.siteKey = QStringLiteral("many");
    manifest.displayName = QStringLiteral("Many");
    manifest.domains = {QStringLiteral("many.example")};
    for (int i = 0; i < count; ++i) {
        PluginRouteManifest route;
        route.routeKey = QStringLiteral("r%1").arg(i);
        route.displayName = route.routeKey;
        if (i % 2 == 0) {
            route.validURLPattern =
                QStringLiteral("^https?://(www\\.)?many\\.example/pattern/%1/[A-Za-z0-9_-]+").arg(i);
        } else {
            route.domains = {QStringLiteral("many.example")};
            route.pathPrefixes = {QStringLiteral("/path/%1/").arg(i)};
        }
        manifest.routes.append(route);
    }
    return manifest;
}

// The URL route `index` takes.
QString urlOf(int index) {
    return index % 2 == 0 ? QStringLiteral("https://many.example/pattern/%1/clip-7").arg(index)
                          : QStringLiteral("https://many.example/path/%1/clip-7").arg(index);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: site_routing ROUNDS ROUTES...\n");
        return 2;
    }
    const int rounds = std::max(1, std::atoi(argv[1]));
    for (int arg = 2; arg < argc; ++arg) {
        const int count = std::max(1, std::atoi(argv[arg]));
        VideoSiteFactory::resetForTesting();
        const Clock::time_point setupStart = Clock::now();
        VideoSiteFactory::registerHandler(std::make_shared<PluginBridgeHandler>(manifestWithRoutes(count),
                                                                                YTDLPBridgeEnvironment{}));
        const double setup = secondsSince(setupStart);

        struct Probe {
            QString url;
            QString routeKey;  // empty: no route takes it
        };
        const QList<Probe> probes = {{urlOf(0), QStringLiteral("r0")},
                                     {urlOf(count / 2), QStringLiteral("r%1").arg(count / 2)},
                                     {urlOf(count - 1), QStringLiteral("r%1").arg(count - 1)},
                                     {QStringLiteral("https://other.example/watch/1"), QString()}};
        int wrong = 0;
        const Clock::time_point start = Clock::now();
        for (int round = 0; round < rounds; ++round) {
            for (const Probe &probe : probes) {
                const auto extractor = VideoSiteFactory::extractor(probe.url);
                const QString routed = extractor ? extractor->route.routeKey : QString();
                if (routed != probe.routeKey)
                    ++wrong;
            }
        }
        const double perUrl = secondsSince(start) / double(rounds * probes.size());
        if (wrong > 0) {
            std::fprintf(stderr, "routes=%d: %d URLs went to the wrong route\n", count, wrong);
            return 1;
        }
        std::printf("routes=%d setup_seconds=%.6f seconds_per_url=%.9f\n", count, setup, perUrl);
        std::fflush(stdout);
    }
    VideoSiteFactory::resetForTesting();
    return 0;
}
