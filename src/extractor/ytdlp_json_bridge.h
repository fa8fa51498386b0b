#pragma once

#include "extractor/ytdlp_bridge_environment.h"
#include "extractor/ytdlp_process_runner.h"
#include "sites/site_extraction_result.h"
#include "sites/site_route.h"
#include "sites/video_error.h"
#include "storage/cookie_manager.h"
#include "storage/download_parse_policy.h"

#include <QString>
#include <QStringList>

#include <expected>
#include <functional>
#include <optional>

// The extractor bridge: a namespace of stateless operations around the external extractor
// (`tarvio_helper`), which prints one JSON document per page. Its parts:
//   extractor/ytdlp_bridge_environment.h what the bridge works with (stores, discovery, folders)
//   extractor/ytdlp_helper_discovery.h   finding and probing the extractor and Deno
//   extractor/ytdlp_invocation.h         cookies, command line, browser-cookie retries
//   extractor/ytdlp_process_runner.h     one run of the program, progress, cancellation
//   extractor/ytdlp_session_cookies.h    session cookies reported in the document
//   extractor/ytdlp_document_mapping.h   the document as a ParsedVideoInfo
//   extractor/ytdlp_collection_mapping.h playlists and multi-video pages
//   extractor/extractor_value_rules.h    how members of the document are read
// This header holds the parse as a whole and the texts shared by the parts.
namespace tarvio::YTDLPJSONBridge {

// Parses one page through the extractor, on the calling thread, blocking for the whole run:
// runs it (fetchInfo), stores the session cookies the document reports in
// environment.cookieStore, and classifies the document by its "_type": "playlist" and
// "multi_video" give a collection, "url" and "url_transparent" a redirect (to "url", else the
// page URL itself; the target's site key from environment.resolveSiteKey), anything else one
// media item mapped from the document. Progress texts go to `progress` (may be empty) on this
// thread.
//
// A parse cancelled before or right after the extractor run ends with VideoError::cancelled()
// and stores no cookies; the run itself also watches `cancellation` (may be null) and ends the
// program. Extractor failures (missing, failed, unreadable output) are passed on as
// VideoError::parse.
[[nodiscard]] std::expected<SiteExtractionResult, VideoError>
parseResult(const YTDLPBridgeEnvironment &environment, const QString &siteName, const QString &url,
            const CookieMap &cookies, const std::optional<SiteRouteMatch> &route,
            const std::optional<DownloadParsePolicy> &parsePolicy, const ParseCancellationToken *cancellation,
            const ProgressCallback &progress);

// The error for a caller that needed one media item and got `result`: VideoError::parse with
// the localised text of "error.collectionPreviewUnsupported" for a collection,
// "error.redirectResolveFailed" for a redirect and "error.unsupportedExtractionResult" for a
// media item.
[[nodiscard]] VideoError mediaOnlyError(const SiteExtractionResult &result);

// The name a site is shown under in progress texts and log lines: "YouTube", "Bilibili", "抖音",
// "小红书" for the keys "youtube", "bilibili", "douyin", "xiaohongshu"; any other key as it is.
QString siteDisplayName(const QString &siteKey);

// The name of a browser whose cookie store the extractor can read ("edge" -> "Microsoft Edge",
// "chrome" -> "Google Chrome", "safari", "brave", "chromium", "firefox"); any other key as it is.
QString browserCookieDisplayName(const QString &browserKey);

// One word quoted for a POSIX shell: "''" for the empty word; a word made only of ASCII letters,
// digits and "-._/:=" unchanged; anything else in single quotes, with each single quote inside
// written as '\''.
QString shellEscapeCommandComponent(const QString &word);

// The command as one shell-quoted line for the log: the executable path and the arguments, each
// through shellEscapeCommandComponent, joined by single blanks. The user name and password of a
// "--proxy" value ("--proxy URL" or "--proxy=URL") are shown as "***"; only the logged text is
// masked, never the arguments the program gets.
QString renderInvocationCommand(const QString &executablePath, const QStringList &arguments);

} // namespace tarvio::YTDLPJSONBridge
