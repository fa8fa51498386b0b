#pragma once

#include "storage/download_request_tuning.h"
#include "storage/download_item.h"
#include "storage/download_parse_policy.h"

#include <QList>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace tarvio {

// What a site can do. `supportsPlaylist` decides whether collections are offered;
// `supportsStreamRefresh` makes the manager parse the page again before an automatic retry.
// The others are descriptive.
struct SiteCapabilities {
    bool supportsLogin = false;
    bool supportsSubtitles = false;
    bool supportsSeparateAudioVideo = false;
    bool supportsPlaylist = false;
    bool supportsStreamRefresh = false;
    bool supportsComments = false;
    bool supportsChapters = false;
    bool requiresDRM = false;
    bool geoRestricted = false;
    bool requiresSubscription = false;
    friend bool operator==(const SiteCapabilities &, const SiteCapabilities &) = default;
};

// A route's overrides of the request profiles built for its streams; they win over a stream's
// own headers (same header name), user agent and cookie policy.
struct SiteRequestProfileOverrides {
    std::optional<DownloadCookiePolicy> cookiePolicy;
    std::optional<QString> userAgent;
    QMap<QString, QString> httpHeaders;
    std::optional<DownloadRequestTuning> downloadTuning;
    friend bool operator==(const SiteRequestProfileOverrides &, const SiteRequestProfileOverrides &) = default;
};

// Per-route extractor options and request-profile overrides.
struct SiteRouteExecutionOptions {
    std::optional<YTDLPBridgeSiteParseOptions> ytdlpBridgeOptions;
    std::optional<SiteRequestProfileOverrides> requestProfile;
    friend bool operator==(const SiteRouteExecutionOptions &, const SiteRouteExecutionOptions &) = default;
};

// One URL route of a site.
struct SiteRouteDescriptor {
    // Unique within its site ("video", "bangumi", "generic" ...).
    QString routeKey;
    QString displayName;
    // Hosts the route accepts: the exact host or any subdomain of it.
    QStringList supportedDomains;
    // Path prefixes the route accepts; empty accepts any path.
    QStringList pathPrefixes;
    // Ranking weight in URL routing; higher wins, the generic catch-all uses -1000.
    qint64 priority = 0;
    // A regular expression; a URL in which it finds a match is accepted whatever its host and
    // path.
    std::optional<QString> validURLPattern;
    std::optional<SiteRouteExecutionOptions> executionOptions;

    // True when `validURLPattern` (case-insensitive) matches anywhere in `url`; otherwise when
    // the URL parses with a host, that host (lower-cased, without port) equals one of
    // `supportedDomains` (compared as written) or ends with "." and one of them, and the
    // lower-cased path starts with one of the lower-cased `pathPrefixes` (or there are none).
    // A pattern that does not compile is passed over; an unparsable URL, a URL without host or
    // an empty domain list never passes the host test. Never fails loudly.
    [[nodiscard]] bool matchesURL(const QString &url) const;

    friend bool operator==(const SiteRouteDescriptor &, const SiteRouteDescriptor &) = default;
};

// The result of matching a URL against a site's routes.
struct SiteRouteMatch {
    QString siteKey;
    QString routeKey;
    // The URL as given.
    QString matchedURL;
    // Left absent by every matcher of the system.
    std::optional<QString> canonicalURL;
    friend bool operator==(const SiteRouteMatch &, const SiteRouteMatch &) = default;
};

// What routing looks at in a URL: the lower-cased host without its port and the lower-cased
// path; an empty host when the URL does not parse or has none.
struct UrlHostAndPath {
    QString host;
    QString path;
};

// The host and path of `url`. Every site's matcher asks for the URL being routed, so each thread
// keeps the last answer and parses a URL once however many sites look at it.
[[nodiscard]] UrlHostAndPath urlHostAndPath(const QString &url);

// The routes of one site made ready to match many URLs: each pattern is compiled and each
// prefix lower-cased once, when the table is made (a site's handler makes it with the site).
// Matching a URL parses it once and costs time linear in the routes, whatever their patterns.
// Immutable once made, so one table serves any number of threads at once.
class SiteRouteTable {
public:
    SiteRouteTable() = default;
    explicit SiteRouteTable(const QList<SiteRouteDescriptor> &routes);

    // The index of the first route, in list order, that accepts `url` by the rule of
    // SiteRouteDescriptor::matchesURL(); nothing when none does.
    [[nodiscard]] std::optional<qsizetype> firstMatch(const QString &url) const;

private:
    struct Entry {
        std::optional<QRegularExpression> pattern;  // compiled; none when absent or invalid
        QStringList domains;
        QStringList lowerPrefixes;
    };
    std::vector<Entry> m_entries;
};

// The shared route match of a site: the first route, in list order, whose matchesURL() accepts
// the URL; later routes are not consulted whatever their priority. Nothing when none accepts.
// Compiles the routes' patterns for this one URL: a handler matches with its own SiteRouteTable.
std::optional<SiteRouteMatch> firstRouteMatch(const QString &siteKey, const QList<SiteRouteDescriptor> &routes,
                                              const QString &url);

// Where one subtitle track is fetched from; `ext` is the file extension as given ("vtt" ...).
struct SubtitleDownloadTarget {
    QString url;
    QString ext;
    friend bool operator==(const SubtitleDownloadTarget &, const SubtitleDownloadTarget &) = default;
};

} // namespace tarvio
