#pragma once

#include "sites/parsed_video_info.h"
#include "sites/video_error.h"
#include "sites/video_stream_format.h"
#include "storage/cookie_manager.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QString>
#include <QStringList>

#include <expected>
#include <functional>
#include <memory>
#include <optional>

// Reads a Douyin video from the site's mobile share page, in-process: fetches the page with an
// iPhone Safari user agent, cuts out the JSON document that the page assigns to
// `window._ROUTER_DATA`, walks it to the first video item and maps that item onto a
// ParsedVideoInfo whose formats are progressive MP4 streams (manifest source "douyin-share").
//
// The page is remote input: every operation here reads it defensively. A member that is missing
// or of another shape counts as absent; what cannot be read at all ends in a VideoError::parse
// with a fixed text, never in a crash; a request that got no answer is a network failure, an
// answer of 401, 403 or 429 is told by its status (ExtractorFailureCodes). The fetch and the size probe block the calling thread
// (call them off the main thread).
//
// Cookies go only where the cookie store's host scoping for the site lets them (so never to a
// host named by the page's own data unless it is one of the site's), and never across a
// redirect to another host.
namespace tarvio::DouyinSharePageExtractor {

using ProgressCallback = std::function<void(const QString &text)>;

// Where the scraper's requests go and whose cookies it may send. Tests point the share pages at
// a local server.
struct Environment {
    // Scheme and host (and port) of the share pages, without a trailing "/".
    QString sharePageOrigin;
    // The store asked for the Cookie header of each request; never null.
    std::shared_ptr<CookieManager> cookieStore;
};

// The site's own share-page origin with `cookieStore`.
[[nodiscard]] Environment defaultEnvironment(std::shared_ptr<CookieManager> cookieStore);

// The fixed request values.
[[nodiscard]] QString mobileUserAgent();
// The site's home page, "https://www.<main domain>/"; sent as Referer.
[[nodiscard]] QString siteHomePage();
// sharePageOrigin + "/share/video/" + id + "/".
[[nodiscard]] QString sharePageURL(const QString &videoId, const Environment &environment);

// Reads one page into a ParsedVideoInfo: reports "抖音分享页回退解析", fetches the share page of
// the URL's video id (the URL itself, redirects followed, when it names no id), reports
// "请求抖音分享页" before and "解析分享页视频数据" after the fetch, and maps the first video
// item of the page. `progress` may be empty. Fails with the error of the step that failed.
[[nodiscard]] std::expected<ParsedVideoInfo, VideoError> parse(const QString &url, const CookieMap &cookies,
                                                               const ProgressCallback &progress,
                                                               const Environment &environment);

// The numeric video id in a URL of a video page ("<main domain>/video/<id>"), a share page
// ("<share domain>/share/video/<id>") or a page with "modal_id=<id>", tried in that order,
// letter case ignored; nothing otherwise.
[[nodiscard]] std::optional<QString> extractVideoID(const QString &url);

// GETs the page with the mobile user agent, the site's home page as Referer and, when `cookies`
// is not empty, the site's Cookie header scoped by the cookie store to the request URL. Fails
// with "无效的抖音链接" (no http(s) URL), "抖音分享页请求失败: ..." (transport), "抖音分享页请求超时"
// (no answer within 35 s), "抖音分享页 HTTP <status>" (a status outside 200..399) or
// "抖音分享页响应为空" (an empty body or one that is not UTF-8).
[[nodiscard]] std::expected<QString, VideoError>
fetchSharePageHTML(const QString &urlString, const CookieMap &cookies,
                   const Environment &environment);

// The router-data object: the first `window._ROUTER_DATA = {...}` followed by "</script>" (or,
// failing that, by ";") whose braces hold a JSON object. Nothing when there is none.
[[nodiscard]] std::optional<QJsonObject> extractRouterDataJSON(const QString &html);

// The first element of loaderData["video_(id)/page"].videoInfoRes.item_list. Fails with
// "抖音分享页未包含视频数据" when the page has no router data and "抖音分享页视频条目为空" when the
// path does not lead to an object (an image post among them).
[[nodiscard]] std::expected<QJsonObject, VideoError> parseAwemeItem(const QString &html);

// Walks `value` through object members named `keys`, in order; nothing as soon as the current
// value is absent or not an object. An empty key list gives `value` itself.
[[nodiscard]] std::optional<QJsonValue> traverse(const std::optional<QJsonValue> &value, const QStringList &keys);

// "https://www.<main domain>/video/<aweme_id>" when the item has an id, else `url` unchanged.
[[nodiscard]] QString canonicalPageURL(const QString &url, const QJsonObject &item);

// The page's media item from one video item (see the .cpp for the member mapping). Fails with
// "抖音分享页缺少视频 ID" when the item has no id and "抖音分享页未找到可下载的视频地址" when no
// stream address could be read. Runs at most one size probe.
[[nodiscard]] std::expected<ParsedVideoInfo, VideoError>
buildParsedVideoInfo(const QJsonObject &item, const QString &pageUrl, const CookieMap &cookies,
                     const ProgressCallback &progress, const Environment &environment);

// Scalar readings of a JSON value; nothing for an absent value, an object, an array or null.
// A string is parsed as a decimal integer with an optional sign (nothing unless it is all
// digits and in range); a number with a fraction is truncated toward zero; true and false read
// as 1 and 0, and as "1" and "0" for stringValue.
[[nodiscard]] std::optional<QString> stringValue(const std::optional<QJsonValue> &value);
[[nodiscard]] std::optional<int> intValue(const std::optional<QJsonValue> &value);
[[nodiscard]] std::optional<qint64> int64Value(const std::optional<QJsonValue> &value);

// The streams of an item's "video" object: the play address ("share-play-<i>"), then every gear
// of "bit_rate" ("share-br<g>-<j>"), then, only when those gave nothing, the download address
// ("share-download-<i>"). URLs are rewritten from the watermarked "playwm" form to "play" and
// stray "\u002F" / "\/" escapes become "/"; a URL seen before is skipped. Sizes come from the
// address's "data_size", else `probedContentLengths`, else (first format only) one HEAD probe
// whose result is added to `probedContentLengths`. The first format is the default. Never fails.
[[nodiscard]] QList<VideoStreamFormat>
buildFormats(const QJsonObject &video, const QString &videoID, std::optional<int> width, std::optional<int> height,
             const CookieMap &cookies, QMap<QString, qint64> &probedContentLengths, const ProgressCallback &progress,
             const Environment &environment);

// The URLs of an address: an object's "url_list" (else "urlList") array, strings kept and
// numbers as decimal text, empty texts dropped; a bare string or number as one URL. Nothing when
// no URL remains.
[[nodiscard]] std::optional<QStringList> urlList(const std::optional<QJsonValue> &value);

// The size of a stream from a HEAD request (mobile user agent, Referer, scoped cookies; 25 s at
// most): a positive Content-Length, else the total of Content-Range. Nothing when the URL is no
// http(s) URL, the request fails or neither header is usable.
[[nodiscard]] std::optional<qint64> probeContentLength(const QString &urlString, const CookieMap &cookies,
                                                       const Environment &environment);

// The total of a "Content-Range" header ("bytes 0-0/1234" gives 1234): the decimal integer after
// the last "/", blanks trimmed. Nothing without "/", for "*", or for text that is no integer.
[[nodiscard]] std::optional<qint64> parseTotalSizeFromContentRange(const QString &contentRange);

} // namespace tarvio::DouyinSharePageExtractor
