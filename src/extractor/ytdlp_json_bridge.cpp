#include "extractor/ytdlp_json_bridge.h"

#include "extractor/extractor_value_rules.h"
#include "extractor/ytdlp_collection_mapping.h"
#include "extractor/ytdlp_document_mapping.h"
#include "extractor/ytdlp_invocation.h"
#include "extractor/ytdlp_session_cookies.h"
#include "storage/localization.h"

#include <algorithm>

namespace tarvio::YTDLPJSONBridge {
namespace {

struct DisplayName {
    const char *key;
    const char *name; // UTF-8
};

constexpr DisplayName kSiteNames[] = {
    {"youtube", "YouTube"},
    {"bilibili", "Bilibili"},
    {"douyin", "抖音"},
    {"xiaohongshu", "小红书"},
};

constexpr DisplayName kBrowserNames[] = {
    {"edge", "Microsoft Edge"},
    {"chrome", "Google Chrome"},
    {"safari", "Safari"},
    {"brave", "Brave"},
    {"chromium", "Chromium"},
    {"firefox", "Firefox"},
};

template <std::size_t N>
QString lookUp(const DisplayName (&table)[N], const QString &key) {
    for (const DisplayName &entry : table) {
        if (key == QLatin1String(entry.key))
            return QString::fromUtf8(entry.name);
    }
    return key;
}

bool isShellSafe(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
           u == u'-' || u == u'.' || u == u'_' || u == u'/' || u == u':' || u == u'=';
}

// Replaces the user-information part of a proxy URL ("scheme://user:pass@host:port", also
// without a scheme) by "***". The last "@" ends it, so a password holding "@" or "/" is still
// covered; a value without "@" carries no credentials and is returned unchanged.
QString maskProxyCredentials(const QString &proxy) {
    const qsizetype at = proxy.lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        return proxy;
    const qsizetype schemeEnd = proxy.indexOf(QLatin1String("://"));
    const qsizetype start = (schemeEnd >= 0 && schemeEnd < at) ? schemeEnd + 3 : 0;
    return proxy.left(start) + QLatin1String("***") + proxy.mid(at);
}

void report(const ProgressCallback &progress, const QString &text) {
    if (progress)
        progress(text);
}

bool cancelled(const ParseCancellationToken *cancellation) { return cancellation && cancellation->isCancelled(); }

} // namespace

std::expected<SiteExtractionResult, VideoError>
parseResult(const YTDLPBridgeEnvironment &environment, const QString &siteName, const QString &url,
            const CookieMap &cookies, const std::optional<SiteRouteMatch> &route,
            const std::optional<DownloadParsePolicy> &parsePolicy, const ParseCancellationToken *cancellation,
            const ProgressCallback &progress) {
    if (cancelled(cancellation))
        return std::unexpected(VideoError::cancelled());
    report(progress, L(QStringLiteral("parse.step.callHelper")));
    auto fetched = fetchInfo(environment, siteName, url, cookies, parsePolicy, cancellation, progress);
    if (!fetched)
        return std::unexpected(fetched.error());
    if (cancelled(cancellation))
        return std::unexpected(VideoError::cancelled());
    const YTDLPAnswer &answer = *fetched;
    const QJsonObject &info = answer.info();

    report(progress, L(QStringLiteral("parse.step.saveSessionCookies")));
    persistSessionCookies(*environment.cookieStore, siteName, info);
    report(progress, L(QStringLiteral("parse.step.resultKind")));

    const std::optional<YTDLPBridgeSiteParseOptions> options =
        parsePolicy ? ytdlpBridgeOptions(*parsePolicy) : std::nullopt;
    const QString type = stringValue(info.value(QLatin1String("_type"))).value_or(QStringLiteral("video"));

    if (type == QLatin1String("playlist")) {
        report(progress, L(QStringLiteral("parse.step.collectionPreview")));
        return buildCollectionDescriptor(SiteCollectionKind::playlist, siteName, url, route, answer, options,
                                         environment.siteKeyResolver);
    }
    if (type == QLatin1String("multi_video")) {
        report(progress, L(QStringLiteral("parse.step.multiVideoPreview")));
        return buildCollectionDescriptor(SiteCollectionKind::multiEntry, siteName, url, route, answer, options,
                                         environment.siteKeyResolver);
    }
    if (type == QLatin1String("url") || type == QLatin1String("url_transparent")) {
        report(progress, L(QStringLiteral("parse.step.redirect")));
        NormalizedRedirectDescriptor redirect;
        redirect.siteKey = siteName;
        redirect.route = route;
        redirect.originalURL = url;
        redirect.targetURL = stringValue(info.value(QLatin1String("url"))).value_or(url);
        redirect.targetSiteKey = environment.resolveSiteKey(redirect.targetURL);
        return redirect;
    }
    report(progress, L(QStringLiteral("parse.step.videoMetadata")));
    return NormalizedMediaDescriptor{siteName, route, buildParsedVideoInfo(siteName, url, info, progress)};
}

VideoError mediaOnlyError(const SiteExtractionResult &result) {
    switch (siteExtractionResultKind(result)) {
    case SiteExtractionResultKind::playlist:
    case SiteExtractionResultKind::multiEntry:
        return VideoError::parse(L(QStringLiteral("error.collectionPreviewUnsupported")));
    case SiteExtractionResultKind::redirect:
        return VideoError::parse(L(QStringLiteral("error.redirectResolveFailed")));
    case SiteExtractionResultKind::media:
        break;
    }
    return VideoError::parse(L(QStringLiteral("error.unsupportedExtractionResult")));
}

QString siteDisplayName(const QString &siteKey) { return lookUp(kSiteNames, siteKey); }

QString browserCookieDisplayName(const QString &browserKey) {
    return lookUp(kBrowserNames, browserKey);
}

QString shellEscapeCommandComponent(const QString &word) {
    if (word.isEmpty())
        return QStringLiteral("''");
    if (std::all_of(word.begin(), word.end(), isShellSafe))
        return word;
    QString quoted = word;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString renderInvocationCommand(const QString &executablePath, const QStringList &arguments) {
    const QLatin1String proxyOption("--proxy");
    const QLatin1String proxyPrefix("--proxy=");
    QStringList words{shellEscapeCommandComponent(executablePath)};
    words.reserve(arguments.size() + 1);
    bool nextIsProxy = false;
    for (const QString &argument : arguments) {
        QString shown = argument;
        if (nextIsProxy)
            shown = maskProxyCredentials(argument);
        else if (argument.startsWith(proxyPrefix))
            shown = proxyPrefix + maskProxyCredentials(argument.mid(proxyPrefix.size()));
        nextIsProxy = argument == proxyOption;
        words.append(shellEscapeCommandComponent(shown));
    }
    return words.join(QLatin1Char(' '));
}

} // namespace tarvio::YTDLPJSONBridge
