#pragma once

#include "extractor/ytdlp_answer.h"
#include "extractor/ytdlp_bridge_environment.h"
#include "extractor/ytdlp_process_runner.h"
#include "sites/video_error.h"
#include "storage/cookie_manager.h"
#include "storage/download_parse_policy.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <expected>
#include <optional>

// How a page URL becomes the extractor's JSON document: which cookies go with it (the site's
// stored ones as a Netscape file, or a browser's own store that the extractor reads itself),
// the command line of each attempt, and when a refused attempt is retried with browser cookies.
namespace tarvio::YTDLPJSONBridge {

// A browser whose cookie store the extractor can read: its key for "--cookies-from-browser"
// and the store paths, relative to the home folder, whose presence makes it usable.
struct BrowserCookieSource {
    QString key;
    QStringList cookieStores;
    friend bool operator==(const BrowserCookieSource &, const BrowserCookieSource &) = default;
};

// Edge, Chrome, Brave, Chromium and Firefox with their Linux profile locations, in the order
// they are tried.
const QList<BrowserCookieSource> &browserCookieSources();

// The keys of the sources with at least one existing store (file or folder) under
// `homeFolder`, in table order. Looked up afresh on every call.
QStringList preferredBrowserCookieSources(const QString &homeFolder);

// The extractor arguments of one attempt, without the prefix and runtime arguments:
// "--dump-single-json", "--skip-download", "--no-warnings"; then, when the policy's extractor
// options decode, the collection, extractor-args and geo options; then "--proxy" with the
// options' own proxy when it is set and not empty, else with `userProxy` (the user's proxy, as
// ProxyConfig::proxyUrl() gives it) when there is one; then the options' format, user-agent and
// header options; then the cookies ("--cookies-from-browser <key>" for a non-empty browser key,
// else "--cookies <file>" unless the options' cookie policy is "none"); the page URL last.
// Headers come sorted by name; a "Cookie" header (any letter case) and empty values are left
// out.
QStringList buildArguments(const QString &url, const std::optional<QString> &cookieFilePath,
                           const std::optional<DownloadParsePolicy> &parsePolicy,
                           const std::optional<QString> &browserCookieSource,
                           const std::optional<QString> &userProxy = std::nullopt);

// Whether a failed attempt of the site may be retried with browser cookies: only "youtube",
// "bilibili", "douyin" and "xiaohongshu" are, when the lower-cased description of the error
// holds one of the site's keywords.
bool shouldRetryWithBrowserCookies(const QString &siteName, const VideoError &error);

// Runs the extractor that `environment.discovery` found for the page until one attempt gives a
// document, and returns its top-level object. Blocks the calling worker thread for every
// attempt in turn.
//
// The stored `cookies` are exported to a Netscape file (through environment.cookieStore) for
// the attempt that uses them; the file is deleted when the call ends, whatever the outcome.
// With the setting "enableAutoBrowserCookie" of environment.settings on (the default), "douyin"
// tries the browsers (under environment.homeFolder) first unless its stored session is valid,
// and the four sites with retry keywords retry a refused attempt with each usable browser.
// Every attempt runs with an address-space bound of "extractorMemoryLimitMiB" MiB (the setting;
// 4096 when it is missing or not a number from 128 to 2^30) and through the user's proxy of
// environment.settings and environment.secrets, read once per call (a site's own proxy option
// wins; see buildArguments). A proxy with a user name reaches the program through its private
// argument file, never its command line. Progress texts go to `progress` on this thread.
//
// Errors: VideoError::cancelled() once `cancellation` (may be null) is cancelled (no later
// attempt starts);
// VideoError::parse "未检测到可用的 tarvio_helper 解析引擎，请先安装或打包 tarvio_helper" without a
// usable extractor; "未找到可用浏览器 Cookie 数据库" (a login required) when browser cookies were
// the last resort and no browser store exists; otherwise the error of the last failed attempt (runHelperForInfo).
[[nodiscard]] std::expected<YTDLPAnswer, VideoError>
fetchInfo(const YTDLPBridgeEnvironment &environment, const QString &siteName, const QString &url,
          const CookieMap &cookies, const std::optional<DownloadParsePolicy> &parsePolicy,
          const ParseCancellationToken *cancellation, const ProgressCallback &progress);

} // namespace tarvio::YTDLPJSONBridge
