/*
 * Describes Bilibili as data for the shared host-rule handler and adds three decisions of its own.
 * The constructor hands the base class a facts record and an ordered list of host rules. The rules
 * name their target routes by id, and those ids have to match the ones in the facts, so renaming a
 * route means changing both functions. The overrides for the login prompt, stream expiry and
 * resume state keep nothing between calls: each answers from its arguments or from the bridge
 * environment's cookie store.
 */
#include "extractor/bilibili_handler.h"

#include "extractor/site_facts_builders.h"
#include "extractor/site_host_tables.h"
#include "extractor/site_login_rules.h"
#include "storage/cookie_manager.h"

#include <QUrl>
#include <QUrlQuery>

#include <cmath>

namespace tarvio {
namespace {

using namespace SiteFactsBuilders;
using H = SiteHosts::Bilibili;

// Videos, the player and short links are single items; bangumi pages list their episodes.
YTDLPBridgeSiteParseOptions singleItemOptions() { return {}; }
// Used for the bangumi route alone; the other three routes take value-initialised options.
YTDLPBridgeSiteParseOptions episodeListOptions() {
    YTDLPBridgeSiteParseOptions options;
    options.preferFlatCollectionPreview = true;
    options.allowCollectionImport = true;
    options.collectionPreviewEntryLimit = 50;
    return options;
}

SiteDescriptor bilibiliFacts() {
    using SiteHosts::homeOriginOf;
    using SiteHosts::homePageOf;
    SiteSessionPolicy policy =
        domainsPolicy({host(H::kMain), host(H::kShortLink)}, {host(H::kMain)},
                      {host(H::kMain), host(H::kMediaCdn), host(H::kShortLink)}, exportDomain(H::kMain));
    policy.loginCookieNames = {QStringLiteral("SESSDATA")};
    policy.criticalCookieNames = {QStringLiteral("SESSDATA"), QStringLiteral("bili_jct")};
    return facts(
        "bilibili", "Bilibili", SiteHosts::originOf(H::kPassport) + QStringLiteral("/login"),
        {host(H::kMain), host(H::kShortLink), host(H::kPlayer)},
        SiteCapabilities{.supportsLogin = true,
                         .supportsSubtitles = true,
                         .supportsSeparateAudioVideo = true,
                         .supportsPlaylist = true,
                         .supportsStreamRefresh = true,
                         .supportsChapters = true},
        std::move(policy),
        {route("video", "Video", {host(H::kMain)}, {"/video"}, 10,
               originAndReferer(homeOriginOf(H::kMain), homePageOf(H::kMain)), singleItemOptions()),
         route("bangumi", "Bangumi", {host(H::kMain)}, {"/bangumi/play"}, 80,
               originAndReferer(homeOriginOf(H::kMain), homePageOf(H::kMain) + QStringLiteral("bangumi/play/")),
               episodeListOptions()),
         route("player", "Player", {host(H::kPlayer)}, {}, 90,
               originAndReferer(SiteHosts::originOf(H::kPlayer), SiteHosts::rootOf(H::kPlayer)), singleItemOptions()),
         route("short-link", "Short Link", {host(H::kShortLink)}, {}, 100,
               refererOnly(SiteHosts::rootOf(H::kShortLink)), singleItemOptions())});
}

// A main-domain address falls to "video" unless its path matches the bangumi entry, so "video"
// also stands for main-domain pages with neither path.
QList<SiteHostRule> bilibiliRules() {
    // The player subdomain lies under the main domain: its rule goes before the main one.
    return {hostRule({host(H::kShortLink)}, {}, "short-link"), hostRule({host(H::kPlayer)}, {}, "player"),
            hostRule({host(H::kMain)}, {paths({"/bangumi/play"}, "bangumi")}, "video")};
}

// The value of the first query item named exactly `name` as seconds since 1970; nothing when
// there is no such item or its value is no finite number. Later items of the name do not count.
std::optional<double> firstNumericItem(const QList<std::pair<QString, QString>> &items, QLatin1String name) {
    for (const auto &[itemName, value] : items) {
        if (itemName != name)
            continue;
        // An empty value ends the search as well: with "deadline=&deadline=5" the result is
        // nothing, not 5.
        if (value.isEmpty())
            return std::nullopt;
        bool ok = false;
        const double number = value.toDouble(&ok);
        if (!ok || !std::isfinite(number))
            return std::nullopt;
        return number;
    }
    return std::nullopt;
}

} // namespace

BilibiliHandler::BilibiliHandler(YTDLPBridgeEnvironment bridge)
    : HostRuleSiteHandler(bilibiliFacts(), bilibiliRules(), std::move(bridge)) {}

bool BilibiliHandler::shouldPromptForLogin(const CookieMap &) const {
    // The store is dereferenced unchecked, so the bridge environment has to hold one.
    return shouldPromptForSiteLogin(siteName(), *bridgeEnvironment().cookieStore);
}

bool BilibiliHandler::isStreamUrlExpired(const QString &url, const QDateTime &now) const {
    const QUrl parsed(url);
    if (!parsed.isValid() || !parsed.hasQuery() || parsed.query().isEmpty())
        return false;
    // Full decoding comes before the number is read, so digits written as percent escapes still
    // count.
    const QList<std::pair<QString, QString>> items = QUrlQuery(parsed).queryItems(QUrl::FullyDecoded);
    std::optional<double> expiry = firstNumericItem(items, QLatin1String("deadline"));
    // "deadline=abc&expire=500" is decided by 500, whereas a readable "deadline" settles the
    // matter even when "expire" is earlier.
    if (!expiry)
        expiry = firstNumericItem(items, QLatin1String("expire"));
    if (!expiry)
        return false;
    // Dividing by 1000.0 keeps the milliseconds: with an expiry of 500, a clock at 499.999 is
    // still in time and one at 500.000 is expired.
    const double nowSeconds = static_cast<double>(now.toMSecsSinceEpoch()) / 1000.0;
    return nowSeconds >= *expiry;
}

bool BilibiliHandler::shouldClearMismatchedResumeState(const QString &, qint64 storedTotalSize,
                                                       qint64 expectedSize) const {
    // A size of zero or less counts as unknown and keeps the stored state: 1000 against 1200 gives
    // true, 0 against 1200 gives false.
    return storedTotalSize > 0 && expectedSize > 0 && storedTotalSize != expectedSize;
}

} // namespace tarvio
