#include "extractor/ytdlp_invocation.h"

#include "extractor/ytdlp_helper_discovery.h"
#include "extractor/ytdlp_json_bridge.h"
#include "platform/log.h"
#include "platform/settings_store.h"
#include "storage/localization.h"
#include "storage/proxy_config.h"

#include <QFile>
#include <QFileInfo>

namespace tarvio::YTDLPJSONBridge {
namespace {

constexpr char kAutoBrowserCookieKey[] = "enableAutoBrowserCookie";
constexpr char kMemoryLimitKey[] = "extractorMemoryLimitMiB";
// Far more than any real page needs (yt-dlp parses a large playlist in a few hundred MiB), far
// less than what a runaway extractor would take from the rest of the machine.
constexpr qint64 kDefaultMemoryLimitMiB = 4096;
// A limit below this would stop the interpreter before it has even loaded the extractor.
constexpr qint64 kMinimumMemoryLimitMiB = 128;
constexpr qint64 kMaximumMemoryLimitMiB = qint64(1) << 30;

// The extractor's address-space bound in bytes: the setting when it is a usable number of MiB,
// else the default.
qint64 helperAddressSpaceLimitBytes(const platform::SettingsStore &settings) {
    qint64 mib = settings.intValue(QString::fromLatin1(kMemoryLimitKey), kDefaultMemoryLimitMiB);
    if (mib < kMinimumMemoryLimitMiB || mib > kMaximumMemoryLimitMiB)
        mib = kDefaultMemoryLimitMiB;
    return mib * 1024 * 1024;
}

struct RetryKeywords {
    const char *site;
    std::initializer_list<const char *> keywords;  // lower case, UTF-8
};

const RetryKeywords kRetryKeywords[] = {
    {"youtube",
     {"confirm you're not a bot", "sign in to confirm", "use --cookies-from-browser", "use --cookies", "not a bot"}},
    {"bilibili",
     {"use --cookies-from-browser", "use --cookies", "cookie", "login", "logged in", "not logged in", "please log in",
      "sign in", "forbidden", "permission", "403", "401", "-101", "sessdata", "bili_jct", "需要登录", "请先登录",
      "请登录", "未登录", "会员", "大会员", "vip"}},
    {"douyin",
     {"use --cookies-from-browser", "use --cookies", "cookie", "login", "logged in", "not logged in", "please log in",
      "sign in", "forbidden", "permission", "403", "401", "sessionid", "ttwid", "需要登录", "请先登录", "请登录",
      "未登录", "登录", "x-bogus", "signature", "风控", "验证"}},
    {"xiaohongshu",
     {"use --cookies-from-browser", "use --cookies", "cookie", "login", "logged in", "not logged in", "please log in",
      "sign in", "forbidden", "permission", "403", "401", "需要登录", "请先登录", "请登录", "未登录", "登录", "风控",
      "验证", "block", "captcha", "x-s", "x-t"}},
};

void report(const ProgressCallback &progress, const QString &text) {
    if (progress)
        progress(text);
}

bool cancelled(const ParseCancellationToken *cancellation) { return cancellation && cancellation->isCancelled(); }

bool nonEmpty(const std::optional<QString> &value) { return value && !value->isEmpty(); }

// Removes the exported cookie file when the call ends, however it ends.
struct ExportedCookieFile {
    std::optional<QString> path;
    ExportedCookieFile() = default;
    ExportedCookieFile(const ExportedCookieFile &) = delete;
    ExportedCookieFile &operator=(const ExportedCookieFile &) = delete;
    ~ExportedCookieFile() {
        if (path)
            QFile::remove(*path);
    }
};

} // namespace

const QList<BrowserCookieSource> &browserCookieSources() {
    static const QList<BrowserCookieSource> sources{
        {QStringLiteral("edge"),
         {QStringLiteral(".config/microsoft-edge/Default/Cookies"),
          QStringLiteral(".config/microsoft-edge/Default/Network/Cookies")}},
        {QStringLiteral("chrome"),
         {QStringLiteral(".config/google-chrome/Default/Cookies"),
          QStringLiteral(".config/google-chrome/Default/Network/Cookies")}},
        {QStringLiteral("brave"),
         {QStringLiteral(".config/BraveSoftware/Brave-Browser/Default/Cookies"),
          QStringLiteral(".config/BraveSoftware/Brave-Browser/Default/Network/Cookies")}},
        {QStringLiteral("chromium"),
         {QStringLiteral(".config/chromium/Default/Cookies"), QStringLiteral(".config/chromium/Default/Network/Cookies")}},
        {QStringLiteral("firefox"), {QStringLiteral(".mozilla/firefox")}},
    };
    return sources;
}

QStringList preferredBrowserCookieSources(const QString &homeFolder) {
    QStringList keys;
    for (const BrowserCookieSource &source : browserCookieSources()) {
        for (const QString &store : source.cookieStores) {
            if (QFileInfo::exists(homeFolder + QLatin1Char('/') + store)) {
                keys.append(source.key);
                break;
            }
        }
    }
    return keys;
}

QStringList buildArguments(const QString &url, const std::optional<QString> &cookieFilePath,
                           const std::optional<DownloadParsePolicy> &parsePolicy,
                           const std::optional<QString> &browserCookieSource, const std::optional<QString> &userProxy) {
    QStringList args{QStringLiteral("--dump-single-json"), QStringLiteral("--skip-download"),
                     QStringLiteral("--no-warnings")};
    const std::optional<YTDLPBridgeSiteParseOptions> options =
        parsePolicy ? ytdlpBridgeOptions(*parsePolicy) : std::nullopt;
    const auto addIfSet = [&](const char *option, const std::optional<QString> &value) {
        if (nonEmpty(value))
            args << QString::fromLatin1(option) << *value;
    };
    if (options) {
        if (options->preferFlatCollectionPreview)
            args << QStringLiteral("--flat-playlist");
        if (options->collectionPreviewEntryLimit && *options->collectionPreviewEntryLimit > 0)
            args << QStringLiteral("--playlist-end") << QString::number(*options->collectionPreviewEntryLimit);
        if (options->extractorArgs) {
            for (auto it = options->extractorArgs->cbegin(); it != options->extractorArgs->cend(); ++it)
                args << QStringLiteral("--extractor-args") << it.key() + QLatin1Char(':') + it.value();
        }
        addIfSet("--geo-bypass-country", options->geoBypassCountry);
    }
    // A site that names a proxy of its own needs that one; every other page goes through the
    // user's.
    addIfSet("--proxy", options && nonEmpty(options->proxy) ? options->proxy : userProxy);
    if (options) {
        addIfSet("-f", options->formatFilter);
        addIfSet("--user-agent", options->userAgent);
        if (options->httpHeaders) {
            // QMap keeps its keys in plain (case-sensitive) character order.
            for (auto it = options->httpHeaders->cbegin(); it != options->httpHeaders->cend(); ++it) {
                if (it.key().compare(QLatin1String("Cookie"), Qt::CaseInsensitive) == 0 || it.value().isEmpty())
                    continue;
                args << QStringLiteral("--add-header") << it.key() + QStringLiteral(": ") + it.value();
            }
        }
    }
    if (nonEmpty(browserCookieSource))
        args << QStringLiteral("--cookies-from-browser") << *browserCookieSource;
    else if (cookieFilePath && passesSiteCookieFile(options))
        args << QStringLiteral("--cookies") << *cookieFilePath;
    args << url;
    return args;
}

bool shouldRetryWithBrowserCookies(const QString &siteName, const VideoError &error) {
    for (const RetryKeywords &entry : kRetryKeywords) {
        if (siteName != QLatin1String(entry.site))
            continue;
        const QString description = error.description().toLower();
        for (const char *keyword : entry.keywords) {
            if (description.contains(QString::fromUtf8(keyword)))
                return true;
        }
        return false;
    }
    return false;
}

std::expected<YTDLPAnswer, VideoError>
fetchInfo(const YTDLPBridgeEnvironment &environment, const QString &siteName, const QString &url,
          const CookieMap &cookies, const std::optional<DownloadParsePolicy> &parsePolicy,
          const ParseCancellationToken *cancellation, const ProgressCallback &progress) {
    using Result = std::expected<YTDLPAnswer, VideoError>;
    if (cancelled(cancellation))
        return std::unexpected(VideoError::cancelled());
    const YTDLPHelperDiscovery &discovery = *environment.discovery;
    if (!discovery.isHelperAvailable())
        return std::unexpected(
            VideoError::parse(QStringLiteral("未检测到可用的 tarvio_helper 解析引擎，请先安装或打包 tarvio_helper")));

    const ResolvedProgram helper = discovery.resolvedHelper();
    const std::optional<ResolvedProgram> jsRuntime = discovery.resolvedJSRuntime();
    const bool autoBrowserCookie =
        environment.settings->boolValue(QString::fromLatin1(kAutoBrowserCookieKey), true);
    CookieManager &cookieStore = *environment.cookieStore;
    const QString siteLabel = siteDisplayName(siteName);
    const qint64 addressSpaceLimit = helperAddressSpaceLimitBytes(*environment.settings);
    const std::optional<QString> userProxy = ProxyConfig(environment.settings, environment.secrets).proxyUrl();

    auto runAttempt = [&](const std::optional<QString> &cookieFile, int cookieCount,
                          const std::optional<QString> &browser) -> Result {
        QStringList args = helper.prefixArgs;
        if (jsRuntime && !jsRuntime->executablePath.isEmpty())
            args << QStringLiteral("--js-runtimes") << QStringLiteral("deno:") + jsRuntime->executablePath;
        args += buildArguments(url, cookieFile, parsePolicy, browser, userProxy);
        const HelperInvocation invocation{.helper = helper,
                                          .siteName = siteName,
                                          .url = url,
                                          .cookieCount = cookieCount,
                                          .cookieFilePath = cookieFile,
                                          .browserCookieSource = browser,
                                          .invocationArguments = args,
                                          .parsePolicy = parsePolicy,
                                          .outputFolder = environment.temporaryFolder,
                                          .addressSpaceLimitBytes = addressSpaceLimit};
        return runHelperForInfo(invocation, cancellation, progress);
    };

    auto browserPass = [&]() -> Result {
        const QStringList sources = preferredBrowserCookieSources(environment.homeFolder);
        if (sources.isEmpty())
            return std::unexpected(VideoError::parse(QStringLiteral("未找到可用浏览器 Cookie 数据库"), UserFacingErrorCode::loginRequired));
        std::optional<VideoError> lastError;
        for (const QString &source : sources) {
            if (cancelled(cancellation))
                return std::unexpected(VideoError::cancelled());
            report(progress, L(QStringLiteral("parse.step.tryBrowserCookies")).arg(siteLabel, browserCookieDisplayName(source)));
            Result attempt = runAttempt(std::nullopt, 0, source);
            if (attempt)
                return attempt;
            if (attempt.error().isCancellation() || cancelled(cancellation))
                return std::unexpected(VideoError::cancelled());
            platform::logLine(QStringLiteral("[Tarvio] %1 浏览器 Cookie 重试失败: source=%2 error=%3")
                                  .arg(siteLabel, source, attempt.error().description()));
            lastError = attempt.error();
        }
        return std::unexpected(*lastError);
    };

    if (autoBrowserCookie && siteName == QLatin1String("douyin")) {
        const bool storedSessionValid = !cookies.isEmpty() && cookieStore.hasValidSession(siteName);
        if (!storedSessionValid) {
            report(progress, L(QStringLiteral("parse.step.builtInCookiesInvalid")).arg(siteLabel));
            Result pass = browserPass();
            if (pass)
                return pass;
            if (pass.error().isCancellation() || cancelled(cancellation))
                return std::unexpected(VideoError::cancelled());
            if (cookies.isEmpty())
                return pass;
            platform::logLine(QStringLiteral("[Tarvio] %1 浏览器 Cookie 读取失败，回退尝试内置 Cookie: %2")
                                  .arg(siteLabel, pass.error().description()));
        }
    }

    ExportedCookieFile exported;
    if (!cookies.isEmpty()) {
        // The file is written whatever the cookie policy; the policy only decides whether the
        // extractor gets it.
        auto written = cookieStore.writeNetscapeCookiesFile(cookies, siteName);
        if (written)
            exported.path = *written;
    }
    Result attempt = runAttempt(exported.path, static_cast<int>(cookies.size()), std::nullopt);
    if (attempt)
        return attempt;
    if (attempt.error().isCancellation() || cancelled(cancellation))
        return std::unexpected(VideoError::cancelled());
    if (!autoBrowserCookie || !shouldRetryWithBrowserCookies(siteName, attempt.error()))
        return attempt;

    report(progress, L(QStringLiteral("parse.step.loginRefused")).arg(siteLabel));
    Result pass = browserPass();
    if (pass)
        return pass;
    if (pass.error().isCancellation() || cancelled(cancellation))
        return std::unexpected(VideoError::cancelled());
    return pass;
}

} // namespace tarvio::YTDLPJSONBridge
