/*
 * Checks the reading of Douyin share pages from three sides: the whole fetch and parse against a
 * local HTTP server, the small readers and format builders on hand-made JSON, and the handler that
 * turns to the extractor when the page gives nothing. The helpers at the top build a page out of
 * nested JSON, so a case can spoil one layer and leave the others valid. One local server plays
 * both the site and the media host, told apart by host name alone, which is how the cookie rules
 * become visible. Server routes and helper scripts have to be in place before the parse that uses
 * them, and the server must be running before its port goes into an address.
 */
#include "extractor/douyin_handler.h"
#include "extractor/douyin_share_page_extractor.h"

#include "bridge_test_environment.h"
#include "platform/dispatch.h"
#include "storage/localization.h"
#include "support/test_http_server.h"
#include "support/callback_lifetime.h"
#include "support/wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace tarvio {
namespace {

namespace Douyin = DouyinSharePageExtractor;
using test::BridgeTestEnvironment;
using test::TestHttpServer;
using test::TestResponse;

// Decodes the literal as UTF-8, which the Chinese titles and messages need to compare equal to the
// parsed text.
QString s(const char *text) { return QString::fromUtf8(text); }

// The failure of an outcome, for assertion messages.
std::string failureOf(const SiteParseOutcome &outcome) {
    if (outcome.has_value())
        return "success";
    // A null pointer means the error is not a VideoError; that case is reported as a cancellation.
    if (const VideoError *error = videoError(outcome.error()))
        return error->message.toStdString();
    return "cancelled";
}

// Malformed text records a failure but does not stop the test, since this returns a value and
// cannot use ASSERT. The caller then goes on with an empty object.
QJsonObject json(const char *text) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    return document.object();
}

// A share page as the site serves it: the router data assigned in a script, followed by
// `terminator`.
QByteArray sharePage(const QJsonObject &routerData, const char *terminator = ";</script>") {
    // Another script assigns an object before the router data and a script tag follows it, so a
    // reader has to find the right assignment and stop at its end. Taking the first brace of the
    // page would give the __INIT object instead.
    return QByteArray("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>抖音</title>"
                      "<script>window.__INIT = {\"a\": 1};</script></head><body><div id=\"root\"></div>"
                      "<script>window._ROUTER_DATA = ") +
           QJsonDocument(routerData).toJson(QJsonDocument::Compact) + terminator +
           "<script src=\"/static/app.js\"></script></body></html>";
}

// `pageKey` decides whether the page counts as a video or an image post, and `itemList` is a plain
// JSON value so that cases can pass an empty array or a list with a number in it. The empty
// "layout" entry sits beside the page's own entry, so loaderData has a key without video data too.
QJsonObject routerDataWith(const QString &pageKey, const QJsonValue &itemList) {
    QJsonObject info{{"videoInfoRes", QJsonObject{{"item_list", itemList}, {"status_code", 0}}}};
    return QJsonObject{{"loaderData", QJsonObject{{pageKey, info}, {"layout", QJsonObject{}}}}};
}

QJsonObject routerDataWithItem(const QJsonObject &item) {
    return routerDataWith(s("video_(id)/page"), QJsonArray{item});
}

// A video item as the share page carries it. Its streams are served by `mediaOrigin`.
QJsonObject videoItem(const QString &id, const QString &mediaOrigin) {
    // The values are picked for their conversions: the duration is in milliseconds, comment_count
    // is a number written as text, and create_time 1700000000 is 22:13:20 UTC on 14 November 2023,
    // which a zone eight hours ahead would already date the 15th.
    QJsonObject item = json(R"({
        "desc": "春天的第一场雨 #日常",
        "create_time": 1700000000,
        "author": {"nickname": "小雨", "sec_uid": "MS4wLjABAAAAtestsecuid", "unique_id": "xiaoyu_01",
                   "avatar_thumb": {"url_list": ["https://p3-pc.douyinpic.com/aweme/100x100/avatar.jpeg"]}},
        "statistics": {"play_count": 123456, "digg_count": 789, "comment_count": "42", "share_count": 5},
        "video": {"duration": 61999, "width": 1080, "height": 1920,
                  "cover": {"url_list": ["https://p3-pc-sign.douyinpic.com/tos-cn-p-0015/cover.jpeg"]}}
    })");
    item.insert("aweme_id", id);
    // toObject() gives a copy, so the streams added to it below reach the item only through the
    // insert at the end.
    QJsonObject video = item.value("video").toObject();
    // The watermarked and the plain address of one stream: one format.
    video.insert(
        "play_addr",
        QJsonObject{{"uri", "v0200fg10000"},
                    {"url_list", QJsonArray{mediaOrigin + "/aweme/v1/playwm/?video_id=v0200fg10000&ratio=1080p",
                                            mediaOrigin + "/aweme/v1/play/?video_id=v0200fg10000&ratio=1080p"}}});
    // This gear states its own size and bitrate, so it needs neither a size request nor an
    // estimate. Its bit_rate of 1200 is expected to come out as 1,200,000.
    video.insert("bit_rate", QJsonArray{QJsonObject{
                                 {"gear_name", "normal_720_0"},
                                 {"bit_rate", 1200},
                                 {"width", 720},
                                 {"height", 1280},
                                 {"play_addr", QJsonObject{{"url_list", QJsonArray{mediaOrigin + "/video/720.mp4"}},
                                                           {"data_size", 1048576}}}}});
    // Replaces the old "video" value with the edited copy; without this the item would have no
    // streams at all.
    item.insert("video", video);
    return item;
}

// A cookie store on a temporary folder in which the share-page host of the test (127.0.0.1)
// belongs to the site, while "localhost", standing for the media CDN, does not.
class LocalCookieStore {
public:
    // The folder paths are taken from m_dir, which therefore has to exist before the store is
    // made.
    LocalCookieStore()
        : store(std::make_shared<CookieManager>(m_dir.filePath("cookies"), m_dir.filePath("exports"))) {
        // The policy names the one host that may receive this site's cookies. Both host names lead
        // to the same server and port, so whether a request carries a Cookie header depends on the
        // name in its address and on nothing else.
        store->setSessionPolicyProvider([](const QString &site) -> std::optional<SiteSessionPolicy> {
            if (site != QLatin1String("douyin"))
                return std::nullopt;
            SiteSessionPolicy policy;
            policy.requestDomains = {s("127.0.0.1")};
            return policy;
        });
        // Saved under the same site key the policy answers for; under another key the policy would
        // give nullopt and the session would not belong to the share-page host.
        store->saveCookies({{s("sessionid"), s("secret-session")}}, s("douyin"));
    }

private:
    // Declared ahead of `store` because members are initialized in declaration order and the
    // store's paths come from here. Destruction runs the other way, so the folder is removed after
    // this object's reference to the store is gone.
    QTemporaryDir m_dir;

public:
    const std::shared_ptr<CookieManager> store;
};

class DouyinSharePage : public ::testing::Test {
protected:
    void SetUp() override {
        // The port is known only once the server runs, so origin() is read after this. A fatal
        // failure here also keeps the test body from running.
        ASSERT_TRUE(server.start());
        environment.sharePageOrigin = origin();
        environment.cookieStore = cookies.store;
    }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.port()); }
    QString cdnOrigin() const { return QStringLiteral("http://localhost:%1").arg(server.port()); }

    // Hands over the session cookie on each call, the same one LocalCookieStore keeps. Whether it
    // is really sent is decided by environment.cookieStore, as CookiesFollowTheStoreNotTheCaller
    // shows by swapping that store.
    std::expected<ParsedVideoInfo, VideoError> parse(const QString &url, QStringList *progress = nullptr) {
        return Douyin::parse(
            url, {{s("sessionid"), s("secret-session")}},
            [progress](const QString &text) {
                // `progress` is optional, and the callback is passed either way, so the null check
                // has to be made here on each text.
                if (progress)
                    progress->append(text);
            },
            environment);
    }

    TestHttpServer server;
    LocalCookieStore cookies;
    Douyin::Environment environment;
};

TEST_F(DouyinSharePage, VideoPageBecomesAMediaItem) {
    const QString id = s("7300000000000000001");
    // The streams are put on localhost, a host outside the cookie policy, so a leaked cookie would
    // show up in the probe's headers.
    const QJsonObject item = videoItem(id, cdnOrigin());
    server.serve(s("/share/video/7300000000000000001/"),
                 TestResponse{.body = sharePage(routerDataWithItem(item)), .contentType = "text/html; charset=utf-8"});
    // Only the plain play path is served. The watermarked path has no route, so the 4096 bytes
    // expected below can come only from the rewritten address.
    server.serveBytes(s("/aweme/v1/play/"), test::patternBytes(4096));

    QStringList progress;
    const auto info =
        parse(s("https://www.douyin.com/video/7300000000000000001?previous_page=app_code_link"), &progress);
    ASSERT_TRUE(info.has_value()) << info.error().message.toStdString();

    // The order matters as well as the texts. The size step appears because play_addr carries no
    // data_size and its stream is the first one.
    EXPECT_EQ(progress,
              (QStringList{L(QStringLiteral("parse.step.douyinFallback")), L(QStringLiteral("parse.step.douyinRequest")), L(QStringLiteral("parse.step.douyinRead")), L(QStringLiteral("parse.step.douyinSize"))}));
    // The id ties the result to the item; the title and the description below both come from the
    // item's one "desc" text.
    EXPECT_EQ(info->videoId, id);
    EXPECT_EQ(info->title, s("春天的第一场雨 #日常"));
    EXPECT_EQ(info->description, s("春天的第一场雨 #日常"));
    EXPECT_EQ(info->author, s("小雨"));
    // 61999 milliseconds is cut to 61 seconds, not rounded to 62.
    EXPECT_EQ(info->duration, 61);
    EXPECT_EQ(info->thumbnailUrl, s("https://p3-pc-sign.douyinpic.com/tos-cn-p-0015/cover.jpeg"));
    EXPECT_EQ(info->siteName, s("douyin"));
    // The page address is rebuilt from the id, so the query of the link that was passed in is
    // gone.
    EXPECT_EQ(info->pageUrl, s("https://www.douyin.com/video/7300000000000000001"));
    EXPECT_EQ(info->uploadDate, s("20231114"));
    EXPECT_EQ(info->viewCount, 123456);
    EXPECT_EQ(info->likeCount, 789);
    // The page carries this count as the text "42", unlike the other counts, which are JSON
    // numbers.
    EXPECT_EQ(info->commentCount, 42);
    EXPECT_EQ(info->channelId, s("MS4wLjABAAAAtestsecuid"));
    // Built from sec_uid, the same value that serves as the channel id; unique_id is used for the
    // uploader id instead.
    EXPECT_EQ(info->channelUrl, s("https://www.douyin.com/user/MS4wLjABAAAAtestsecuid"));
    EXPECT_EQ(info->uploaderUrl, info->channelUrl);
    EXPECT_EQ(info->uploaderId, s("xiaoyu_01"));
    EXPECT_EQ(info->extractor, s("DouyinSharePage"));
    EXPECT_EQ(info->extractorKey, s("DouyinSharePage"));
    EXPECT_FALSE(info->isLive);
    // The whole item is kept as JSON. Comparing parsed objects leaves key order and spacing out of
    // it.
    EXPECT_EQ(QJsonDocument::fromJson(info->metaJson.toUtf8()).object(), item);

    // Three addresses give two formats: once "playwm" is turned into "play", the first two
    // addresses are equal and the second is dropped. ASSERT guards the indexing below.
    ASSERT_EQ(info->formats.size(), 2);
    const VideoStreamFormat &play = info->formats[0];
    EXPECT_EQ(play.id, s("share-play-0"));
    EXPECT_EQ(play.url, cdnOrigin() + "/aweme/v1/play/?video_id=v0200fg10000&ratio=1080p");
    EXPECT_EQ(play.contentLength, 4096);
    // The stream states no bitrate, so this is an estimate, the same 2,500,000 that a height of
    // 1080 gets in the format cases further down.
    EXPECT_EQ(play.bitrate, 2'500'000);
    // The note uses the height even for an upright video, hence 1920p for a picture 1080 wide.
    EXPECT_EQ(play.qualityNote, s("1920p"));
    EXPECT_TRUE(play.isDefault);
    EXPECT_EQ(play.manifestSource, s("douyin-share"));
    EXPECT_EQ(play.sourcePreference, -1);
    EXPECT_EQ(play.container, s("mp4"));
    EXPECT_TRUE(play.hasVideo && play.hasAudio);
    // The map is compared whole, so an extra header such as Cookie would fail here as well.
    EXPECT_EQ(play.httpHeaders, (QMap<QString, QString>{{"User-Agent", Douyin::mobileUserAgent()},
                                                        {"Referer", "https://www.douyin.com/"}}));
    const VideoStreamFormat &gear = info->formats[1];
    // The id is made of the gear's place in the bit_rate list and the address's place within that
    // gear.
    EXPECT_EQ(gear.id, s("share-br0-0"));
    EXPECT_EQ(gear.contentLength, 1048576);
    EXPECT_EQ(gear.bitrate, 1'200'000);
    EXPECT_EQ(gear.height, 1280);
    EXPECT_EQ(gear.width, 720);
    EXPECT_FALSE(gear.isDefault);
    EXPECT_FALSE(info->qualities.isEmpty());
    // The tallest stream leads the qualities, 1920 ahead of the gear's 1280.
    EXPECT_EQ(info->qualities.first().height, 1920);

    // The share page got the mobile agent and the site's cookies; the media host, taken from
    // the page's own data, got no cookies, and only one size probe ran.
    const auto pageRequests = server.requestsTo(s("/share/video/7300000000000000001/"));
    ASSERT_EQ(pageRequests.size(), 1u);
    EXPECT_EQ(pageRequests[0].header("User-Agent"), Douyin::mobileUserAgent().toUtf8());
    EXPECT_EQ(pageRequests[0].header("Referer"), QByteArray("https://www.douyin.com/"));
    EXPECT_EQ(pageRequests[0].header("Cookie"), QByteArray("sessionid=secret-session"));
    const auto probes = server.requestsTo(s("/aweme/v1/play/"));
    // One request, because the two forms of the play address became one format; the gear's stated
    // size spares it a probe.
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].method, QByteArray("HEAD"));
    // header() gives an optional, so this tells an absent header from an empty one.
    EXPECT_FALSE(probes[0].header("Cookie").has_value());
    EXPECT_TRUE(server.requestsTo(s("/video/720.mp4")).empty());
}

TEST_F(DouyinSharePage, ShortLinkFollowsTheRedirectWithoutTheCookies) {
    // The redirect changes only the host name, from the numeric loopback address to localhost.
    // That is enough to leave the domains in the policy while the same server still answers.
    server.redirect(s("/s/iRNBho6u/"), (cdnOrigin() + "/share/video/7300000000000000002/?from=short").toUtf8());
    server.serveBytes(s("/share/video/7300000000000000002/"),
                      sharePage(routerDataWithItem(videoItem(s("7300000000000000002"), cdnOrigin()))));
    server.serveBytes(s("/aweme/v1/play/"), test::patternBytes(10));

    // A short link holds no video id, so it is requested as it stands rather than turned into a
    // share address. The id comes from the page the redirect ends at.
    const auto info = parse(origin() + "/s/iRNBho6u/");
    ASSERT_TRUE(info.has_value()) << info.error().message.toStdString();
    EXPECT_EQ(info->videoId, s("7300000000000000002"));
    EXPECT_EQ(info->pageUrl, s("https://www.douyin.com/video/7300000000000000002"));

    const auto shortLink = server.requestsTo(s("/s/iRNBho6u/"));
    ASSERT_EQ(shortLink.size(), 1u);
    // The first hop is on a host of the policy and gets the cookie; the hop after it must be
    // judged anew by its own host. The mobile agent is not a secret and goes along to both.
    EXPECT_EQ(shortLink[0].header("Cookie"), QByteArray("sessionid=secret-session"));
    const auto page = server.requestsTo(s("/share/video/7300000000000000002/"));
    ASSERT_EQ(page.size(), 1u);
    EXPECT_FALSE(page[0].header("Cookie").has_value());
    EXPECT_EQ(page[0].header("User-Agent"), Douyin::mobileUserAgent().toUtf8());
}

TEST_F(DouyinSharePage, CookiesFollowTheStoreNotTheCaller) {
    server.serveBytes(s("/share/video/7300000000000000003/"),
                      sharePage(routerDataWithItem(videoItem(s("7300000000000000003"), s("mem://cdn")))));
    // The site's own hosts never include 127.0.0.1: with the real session policy nothing is sent.
    BridgeTestEnvironment bridge;
    // The fixture's store, whose policy admits the loopback host, is replaced by one that will
    // follow the handler's real policy. The session is saved in it and also passed by the caller,
    // so an absent header can only be the policy's doing.
    const auto unscoped = bridge.services().cookieStore;
    unscoped->saveCookies({{s("sessionid"), s("secret-session")}}, s("douyin"));
    environment.cookieStore = unscoped;
    // The handler is a temporary that ends with this statement, so the policy is kept in a local
    // and then copied into the provider, which outlives both.
    SiteSessionPolicy realPolicy = DouyinHandler(bridge.bridge()).sessionPolicy();
    unscoped->setSessionPolicyProvider([realPolicy](const QString &) { return realPolicy; });

    // Its streams have mem addresses, for which a size probe gives nothing, and the parse still
    // succeeds with the size unknown.
    ASSERT_TRUE(parse(s("https://www.douyin.com/video/7300000000000000003")).has_value());
    const auto page = server.requestsTo(s("/share/video/7300000000000000003/"));
    ASSERT_EQ(page.size(), 1u);
    EXPECT_FALSE(page[0].header("Cookie").has_value());
}

TEST_F(DouyinSharePage, PagesWithoutUsableDataFailWithTheirReason) {
    // Each of these items is spoiled in one place only, so the reason reported can be traced to
    // that place.
    QJsonObject itemWithoutId = videoItem(s("1"), cdnOrigin());
    itemWithoutId.remove("aweme_id");
    QJsonObject itemWithoutStreams =
        json(R"({"aweme_id": "7", "desc": "x", "video": {"play_addr": {"url_list": []}}})");
    // The item inside is a complete video; only the page key differs. The failure therefore shows
    // that the key is checked and not just the presence of an item.
    QJsonObject imagePost = routerDataWith(s("note_(id)/page"), QJsonArray{videoItem(s("1"), cdnOrigin())});

    // The rows follow the order of reading. No assignment, broken JSON and an array in its place
    // share one message, as nothing could be read. A readable object without a usable video entry
    // gives the next, then come the item's own gaps. A bad status is reported with its number, and
    // a body that is not valid UTF-8 counts as empty.
    const struct {
        const char *name;
        TestResponse response;
        const char *error;
        // Rows that leave this out expect no special code. Among the statuses here, 403 and 429
        // have one of their own, while 404 and 503 are told apart by the message alone.
        UserFacingErrorCode code = UserFacingErrorCode::none;
    } cases[] = {
        {"verification page",
         {.body = "<html><body><div id=\"captcha\">验证码中间页</div></body></html>"},
         "抖音分享页未包含视频数据"},
        {"malformed router data",
         {.body = "<script>window._ROUTER_DATA = {\"loaderData\": {\"video_(id)/page\": ]};</script>"},
         "抖音分享页未包含视频数据"},
        {"router data that is no object",
         {.body = "<script>window._ROUTER_DATA = [1, 2];</script>"},
         "抖音分享页未包含视频数据"},
        {"image post", {.body = sharePage(imagePost)}, "抖音分享页视频条目为空"},
        {"empty item list",
         {.body = sharePage(routerDataWith(s("video_(id)/page"), QJsonArray{}))},
         "抖音分享页视频条目为空"},
        {"item that is no object",
         {.body = sharePage(routerDataWith(s("video_(id)/page"), QJsonArray{5}))},
         "抖音分享页视频条目为空"},
        {"loaderData that is no object",
         {.body = sharePage(json(R"({"loaderData": "none"})"))},
         "抖音分享页视频条目为空"},
        {"item without id", {.body = sharePage(routerDataWithItem(itemWithoutId))}, "抖音分享页缺少视频 ID"},
        {"item without streams",
         {.body = sharePage(routerDataWithItem(itemWithoutStreams))},
         "抖音分享页未找到可下载的视频地址"},
        {"not found", {.status = 404, .body = "not here"}, "抖音分享页 HTTP 404"},
        {"server error", {.status = 503, .body = "busy"}, "抖音分享页 HTTP 503"},
        {"refused", {.status = 403, .body = "no"}, "抖音分享页 HTTP 403", UserFacingErrorCode::accessDenied},
        {"too many requests", {.status = 429, .body = "later"}, "抖音分享页 HTTP 429", UserFacingErrorCode::rateLimited},
        {"empty body", {.body = ""}, "抖音分享页响应为空"},
        {"body that is not UTF-8", {.body = QByteArray("<html>\xff\xfe\xfd</html>")}, "抖音分享页响应为空"},
    };
    int n = 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own id, starting at 101, and so its own path; a route left from an
        // earlier row cannot answer for a later one.
        const QString id = QString::number(++n);
        server.serve("/share/video/" + id + "/", c.response);
        const auto info = parse("https://www.douyin.com/video/" + id);
        ASSERT_FALSE(info.has_value());
        // The expected error is built with both text and code, so a right message with a wrong
        // code is meant to fail.
        EXPECT_EQ(info.error(), VideoError::parse(s(c.error), c.code));
    }

    const auto invalid = parse(s("not a link at all"));
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error(), VideoError::parse(s("无效的抖音链接")));

    // Nothing is expected to listen on port 1, so the connection fails at once and without leaving
    // the machine. The end of the message comes from the network layer and varies, which is why
    // only its start is compared.
    environment.sharePageOrigin = s("http://127.0.0.1:1");
    const auto refused = parse(s("https://www.douyin.com/video/1"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message.startsWith(s("抖音分享页请求失败: "))) << refused.error().message.toStdString();
    EXPECT_EQ(refused.error().code, UserFacingErrorCode::network);
}

TEST(DouyinSharePageReading, RouterDataAndVideoIds) {
    // The value "v}" holds a brace inside a string, so a reader that merely counts braces would
    // end the object too early.
    const QJsonObject data = json(R"({"loaderData": {"k": "v}"}})");
    const QByteArray body = QJsonDocument(data).toJson(QJsonDocument::Compact);
    EXPECT_EQ(Douyin::extractRouterDataJSON("<script>window._ROUTER_DATA = " + body + ";</script>"), data);
    // The name matches in any letter case, the spaces around "=" may be absent, and the end of the
    // script can close the data without a semicolon.
    EXPECT_EQ(Douyin::extractRouterDataJSON("<script>WINDOW._router_data=" + body + "\n</script>"), data);
    // Followed by ";" and more script: the second reading.
    EXPECT_EQ(Douyin::extractRouterDataJSON("<script>window._ROUTER_DATA = " + body + ";\nwindow.x = {};</script>"),
              data);
    // Data that does not parse gives nullopt, as an empty text does, rather than an empty object
    // that could pass for a page with no entries.
    EXPECT_EQ(Douyin::extractRouterDataJSON(s("<script>window._ROUTER_DATA = {broken};</script>")), std::nullopt);
    EXPECT_EQ(Douyin::extractRouterDataJSON(QString()), std::nullopt);

    // An id is taken from the path or from modal_id, the latter also on a user page. The host may
    // be in capitals, "abc" is refused because an id is made of digits, and a short link has none
    // until its redirect has been followed.
    const struct {
        const char *url;
        std::optional<QString> id;
    } ids[] = {
        {"https://www.douyin.com/video/7300000000000000001", s("7300000000000000001")},
        {"https://WWW.DOUYIN.COM/video/42?x=1", s("42")},
        {"https://www.iesdouyin.com/share/video/7300000000000000001/?region=CN", s("7300000000000000001")},
        {"https://www.douyin.com/discover?modal_id=7311111111111111111", s("7311111111111111111")},
        {"https://www.douyin.com/user/MS4w?modal_id=7322222222222222222", s("7322222222222222222")},
        {"https://v.douyin.com/iRNBho6u/", std::nullopt},
        {"https://www.douyin.com/video/abc", std::nullopt},
    };
    for (const auto &c : ids) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(Douyin::extractVideoID(s(c.url)), c.id);
    }
}

TEST(DouyinSharePageReading, ScalarValuesOfThePageData) {
    // The id is larger than 2^53, or 9007199254740992, beyond which a double can no longer hold
    // each integer. Reading it through a double would change its last digits, and with them the
    // video it names.
    const QJsonObject values = json(R"({
        "id": 7300000000000000001, "text": "12", "signed": "-7", "plus": "+8", "spaced": " 9", "empty": "",
        "letters": "12a", "fraction": 2.9, "negativeFraction": -2.9, "yes": true, "no": false,
        "big": "99999999999", "object": {}, "array": [], "null": null
    })");
    const auto v = [&](const char *name) -> std::optional<QJsonValue> {
        // A key that is not there becomes nullopt, while a JSON null is passed on as a value; the
        // readers have to give nothing for both.
        if (!values.contains(QLatin1String(name)))
            return std::nullopt;
        return values.value(QLatin1String(name));
    };
    // Each row gives the same value read as text, as int and as qint64. Fractions are cut toward
    // zero, so -2.9 gives -2 and not -3. 99999999999 is above the int limit of 2147483647, so it
    // gives no int but a good qint64. A leading space spoils a number though a plus sign does not,
    // and booleans read as 1 and 0.
    const struct {
        const char *name;
        std::optional<QString> string;
        std::optional<int> integer;
        std::optional<qint64> wide;
    } cases[] = {
        {"id", s("7300000000000000001"), std::nullopt, 7300000000000000001LL},
        {"text", s("12"), 12, 12},
        {"signed", s("-7"), -7, -7},
        {"plus", s("+8"), 8, 8},
        {"spaced", s(" 9"), std::nullopt, std::nullopt},
        {"empty", s(""), std::nullopt, std::nullopt},
        {"letters", s("12a"), std::nullopt, std::nullopt},
        {"fraction", s("2.9"), 2, 2},
        {"negativeFraction", s("-2.9"), -2, -2},
        {"yes", s("1"), 1, 1},
        {"no", s("0"), 0, 0},
        {"big", s("99999999999"), std::nullopt, 99999999999LL},
        {"object", std::nullopt, std::nullopt, std::nullopt},
        {"array", std::nullopt, std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt, std::nullopt},
        {"missing", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Douyin::stringValue(v(c.name)), c.string);
        EXPECT_EQ(Douyin::intValue(v(c.name)), c.integer);
        EXPECT_EQ(Douyin::int64Value(v(c.name)), c.wide);
    }

    // The total is what follows the slash, with blanks and tabs around it ignored, so "bytes 0-99/
    // 5000\t" gives 5000. A star, nothing, letters or no slash at all mean that the total is
    // unknown.
    const struct {
        const char *header;
        std::optional<qint64> total;
    } ranges[] = {
        {"bytes 0-0/1234", 1234},     {"bytes 0-99/ 5000\t", 5000}, {"bytes */*", std::nullopt},
        {"bytes 0-1/", std::nullopt}, {"bytes 0-1", std::nullopt},  {"bytes 0-1/abc", std::nullopt},
        {"bytes 0-1/-5", -5},
    };
    for (const auto &c : ranges) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(Douyin::parseTotalSizeFromContentRange(s(c.header)), c.total);
    }

    // An item whose id is a JSON number, without description, author or duration.
    const QJsonObject item = json(R"({"aweme_id": 7300000000000000009, "create_time": 0, "author": [],
        "video": {"duration": 500, "play_addr": {"url_list": ["https://v.test/play/?id=9"], "data_size": 5}}})");
    const LocalCookieStore cookies;
    // The item states a data_size, so building it asks nothing of the made-up media host.
    const auto info = Douyin::buildParsedVideoInfo(item, s("https://www.douyin.com/video/7300000000000000009"), {}, {},
                                                   Douyin::defaultEnvironment(cookies.store));
    ASSERT_TRUE(info.has_value());
    // The id arrives as a JSON number and must keep each digit, as it also serves for the title
    // when there is no description.
    EXPECT_EQ(info->videoId, s("7300000000000000009"));
    EXPECT_EQ(info->title, s("7300000000000000009"));
    // "author" is an array here instead of an object; it is treated as no author, and the site key
    // takes the name's place.
    EXPECT_EQ(info->author, s("douyin"));
    // 500 milliseconds would be cut to 0 seconds, so a short video is given 1.
    EXPECT_EQ(info->duration, 1);
    // A create_time of 0 is a real time, the start of 1970, and not a sign that the date is
    // unknown.
    EXPECT_EQ(info->uploadDate, s("19700101"));
    EXPECT_EQ(info->channelUrl, std::nullopt);
    EXPECT_EQ(info->uploaderId, std::nullopt);
    EXPECT_EQ(info->thumbnailUrl, std::nullopt);
    // The item's id wins over the link, and the link is kept as it is when the item has no id.
    EXPECT_EQ(Douyin::canonicalPageURL(s("https://v.douyin.com/x/"), item),
              s("https://www.douyin.com/video/7300000000000000009"));
    EXPECT_EQ(Douyin::canonicalPageURL(s("https://v.douyin.com/x/"), QJsonObject{}), s("https://v.douyin.com/x/"));
}

TEST(DouyinSharePageFormats, AddressesGearsAndDownloadAddress) {
    struct Expected {
        const char *id;
        const char *url;
        // Not optional, since a stream without a stated rate gets an estimate from its height:
        // 900,000 at 480, 1,500,000 at 720 and 2,500,000 at 1080.
        int bitrate;
        std::optional<qint64> size;
        std::optional<int> height;
    };
    const struct {
        const char *name;
        const char *video;
        // The item's height, used for a stream that has none of its own, as the gears here show
        // with 720 and 1080 beside entries left without a height.
        std::optional<int> height;
        // Ids keep the position in the source list. In the first case address 1 repeats address 0
        // and is dropped, so the next is share-play-2; among the gears, the number 5 at position 0
        // makes the first usable one share-br1-0. A bit_rate of 3000000 times 1000 would exceed a
        // 32-bit int, and the estimate for 1080 is expected instead. The last gear repeats an
        // address and disappears.
        QList<Expected> formats;
    } cases[] = {
        {"watermarked and escaped forms of one address",
         R"({"play_addr": {"data_size": 1048576, "url_list": ["https://v.test/playwm/?id=1", "https://v.test/play/?id=1",
             "https:\\u002F\\u002Fv.test\\/play\\/?id=2", ""]}})",
         720,
         {{"share-play-0", "https://v.test/play/?id=1", 1'500'000, 1048576, 720},
          {"share-play-2", "https://v.test/play/?id=2", 1'500'000, 1048576, 720}}},
        {"gears, counted with the entries that are skipped",
         R"({"bit_rate": [5,
             {"bit_rate": 1200, "play_addr": {"url_list": ["https://v.test/a"], "data_size": 10}},
             {"height": 720, "playAddr": {"urlList": ["https://v.test/b"]}},
             {"bitrate": "900", "play_addr": "https://v.test/c"},
             {"bit_rate": 3000000, "height": 1080, "play_addr": {"url_list": [1234]}},
             {"play_addr": {"url_list": ["https://v.test/a"]}}]})",
         std::nullopt,
         {{"share-br1-0", "https://v.test/a", 1'200'000, 10, std::nullopt},
          {"share-br2-0", "https://v.test/b", 1'500'000, std::nullopt, 720},
          {"share-br3-0", "https://v.test/c", 900'000, std::nullopt, std::nullopt},
          {"share-br4-0", "1234", 2'500'000, std::nullopt, 1080}}},
        {"download address under its other name",
         R"({"play_addr": {"url_list": []}, "downloadAddr": {"data_size": 5, "url_list": ["https://v.test/d0", "https://v.test/d1"]}})",
         480,
         {{"share-download-0", "https://v.test/d0", 900'000, 5, 480},
          {"share-download-1", "https://v.test/d1", 900'000, 5, 480}}},
        {"download address unread when a play address gave a stream",
         R"({"play_addr": {"url_list": ["https://v.test/p"], "data_size": 5}, "download_addr": {"url_list": ["https://v.test/d"]}})",
         1080,
         {{"share-play-0", "https://v.test/p", 2'500'000, 5, 1080}}},
        {"nothing usable",
         R"({"play_addr": {"url_list": ["", {}]}, "bit_rate": "fast", "download_addr": {"url_list": []}})",
         720,
         {}},
    };
    const LocalCookieStore cookies;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new map for each case, so that a size found in one cannot hide a probe in the next.
        // The first stream of each case states its size, so none should be probed and the map
        // stays empty.
        QMap<QString, qint64> probed;
        const QList<VideoStreamFormat> formats = Douyin::buildFormats(json(c.video), s("1"), 540, c.height, {}, probed,
                                                                      {}, Douyin::defaultEnvironment(cookies.store));
        // Fatal, because the loop indexes the expected list by the position in the real one.
        ASSERT_EQ(formats.size(), c.formats.size());
        for (qsizetype i = 0; i < formats.size(); ++i) {
            const Expected &expected = c.formats[i];
            SCOPED_TRACE(expected.id);
            EXPECT_EQ(formats[i].id, s(expected.id));
            EXPECT_EQ(formats[i].url, s(expected.url));
            EXPECT_EQ(formats[i].bitrate, expected.bitrate);
            EXPECT_EQ(formats[i].contentLength, expected.size);
            EXPECT_EQ(formats[i].height, expected.height);
            EXPECT_EQ(formats[i].width, 540);
            // Without a height there is no note at all, rather than an empty one or "0p".
            EXPECT_EQ(formats[i].qualityNote, expected.height ? std::optional(QString::number(*expected.height) + "p")
                                                              : std::optional<QString>());
            EXPECT_EQ(formats[i].isDefault, i == 0);
        }
        EXPECT_TRUE(probed.isEmpty());
    }
}

TEST(DouyinSharePageFormats, OnlyTheFirstStreamIsProbed) {
    TestHttpServer server;
    ASSERT_TRUE(server.start());
    // The two sizes differ, so a size attached to the wrong stream would be noticed.
    server.serveBytes(s("/first.mp4"), test::patternBytes(777));
    server.serveBytes(s("/second.mp4"), test::patternBytes(888));
    const QString first = server.url(s("/first.mp4")).toString();
    const QString second = server.url(s("/second.mp4")).toString();
    // No data_size is given, which leaves a probe as the only way to learn a size.
    QJsonObject video{{"play_addr", QJsonObject{{"url_list", QJsonArray{first, second}}}}};

    const LocalCookieStore cookies;
    const Douyin::Environment environment = Douyin::defaultEnvironment(cookies.store);
    QMap<QString, qint64> probed;
    QStringList progress;
    const auto formats = Douyin::buildFormats(
        video, s("1"), std::nullopt, std::nullopt, {}, probed, [&](const QString &text) { progress.append(text); },
        environment);
    ASSERT_EQ(formats.size(), 2);
    EXPECT_EQ(formats[0].contentLength, 777);
    EXPECT_EQ(formats[1].contentLength, std::nullopt);
    // The call fills the caller's map, keyed by address. Handing the same map to the next call is
    // what makes the reuse below possible.
    EXPECT_EQ(probed, (QMap<QString, qint64>{{first, 777}}));
    EXPECT_EQ(progress, QStringList{L(QStringLiteral("parse.step.douyinSize"))});
    EXPECT_EQ(server.requests().size(), 1u);

    // A size probed before is reused without a request.
    const auto again = Douyin::buildFormats(video, s("1"), std::nullopt, std::nullopt, {}, probed, {}, environment);
    // The request count below stays at 1, which proves that 777 came from the map. The empty
    // progress callback must be tolerated too.
    EXPECT_EQ(again[0].contentLength, 777);
    EXPECT_EQ(server.requests().size(), 1u);

    // A probe that gets no answer leaves the size unknown.
    EXPECT_EQ(Douyin::probeContentLength(s("http://127.0.0.1:1/x.mp4"), {}, environment), std::nullopt);
    // An address that is not HTTP ends the same way as a refused connection: no size and no error.
    EXPECT_EQ(Douyin::probeContentLength(s("mem://x.mp4"), {}, environment), std::nullopt);
}

// The handler's parse: share page first, the extractor after it.
class DouyinParse : public ::testing::Test {
protected:
    DouyinParse() {
        // EXPECT, because a constructor cannot use the fatal form, which returns from the
        // function.
        EXPECT_TRUE(server.start());
        // Without a stored session the extractor would first be pointed at the browsers' cookie
        // stores for this site; the test's home has none.
        env.settings().setValue(s("enableAutoBrowserCookie"), false);
        Douyin::Environment sharePages;
        sharePages.sharePageOrigin = QStringLiteral("http://127.0.0.1:%1").arg(server.port());
        // The handler's share-page reader and its extractor work on one cookie store, that of the
        // environment.
        sharePages.cookieStore = env.services().cookieStore;
        // Made before a test writes its helper script. This works because discovery looks for
        // programs on the first parse, so a script put in place by then is still found.
        handler = std::make_shared<DouyinHandler>(env.bridge(), sharePages);
    }

    // Makes the extractor succeed with `document`, whatever address it is given. The JSON goes
    // through a file, so its quotes need no shell escaping, and the recording script lets
    // recordedRuns() tell whether the extractor was started.
    void helperPrinting(const QByteArray &document) {
        const QString file = env.path("document.json");
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(document);
        // Closing flushes the document to disk before a script can read it.
        out.close();
        env.writeRecordingHelper(QStringLiteral("cat '%1'\n").arg(file));
    }

    // Turns the handler's callback into a plain return value and checks the callback's contract on
    // the way: one call, away from the main thread.
    SiteParseOutcome parse(const QString &url, std::shared_ptr<ParseCancellationToken> token = nullptr,
                           SiteParseProgress progress = {}) {
        std::mutex lock;
        std::optional<SiteParseOutcome> outcome;
        std::atomic<int> calls{0};
        std::atomic<bool> onMain{false};
        // The callback writes to the locals above by reference. It also holds a piece of this
        // object, so its release shows that the handler has let go of the callback and can no
        // longer touch them once this function returns.
        test::CallbackLifetime lifetime;
        handler->parseResult(url, {}, std::nullopt, std::move(token), std::move(progress),
                             [&, keep = lifetime.take()](SiteParseOutcome result) {
                                 onMain = platform::isMainThread();
                                 std::lock_guard guard(lock);
                                 outcome = std::move(result);
                                 // Counted last, after the outcome is stored, so the waiting
                                 // thread does not go on before there is something to read.
                                 ++calls;
                             });
        // On a timeout the failure is recorded and the function goes on; the fallback value in the
        // return then names the cause.
        EXPECT_TRUE(test::waitUntil([&] { return calls.load() > 0; }, std::chrono::seconds(60)));
        // Exactly once: the callback is let go without a second call.
        EXPECT_TRUE(lifetime.waitReleased());
        EXPECT_EQ(calls.load(), 1);
        EXPECT_FALSE(onMain.load());
        std::lock_guard guard(lock);
        return outcome.value_or(std::unexpected(SiteParseError(VideoError::parse(s("no completion")))));
    }

    // Members go in reverse order, so the fixture lets go of the handler before the server it asks
    // and the environment it was built from.
    BridgeTestEnvironment env;
    TestHttpServer server;
    std::shared_ptr<DouyinHandler> handler;
};

TEST_F(DouyinParse, SharePageResultNeedsNoExtractor) {
    // The extractor would succeed with a title of its own, so a needless run could not pass
    // unnoticed.
    helperPrinting(R"({"id": "x", "title": "from the extractor", "formats": [{"url": "https://cdn.test/v.mp4"}]})");
    server.serveBytes(s("/share/video/7300000000000000001/"),
                      sharePage(routerDataWithItem(videoItem(s("7300000000000000001"), s("mem://cdn")))));
    const QString page = s("https://www.douyin.com/video/7300000000000000001");
    const SiteParseOutcome outcome = parse(page);
    ASSERT_TRUE(outcome.has_value());
    const NormalizedMediaDescriptor *media = mediaDescriptor(*outcome);
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(media->siteKey, s("douyin"));
    EXPECT_EQ(media->route, (SiteRouteMatch{s("douyin"), s("video"), page, std::nullopt}));
    EXPECT_EQ(media->parsedVideoInfo.extractor, s("DouyinSharePage"));
    // Version queries are answered before the recording part of the script, so an empty list means
    // no extraction was run, even if discovery tried the program.
    EXPECT_TRUE(env.recordedRuns().isEmpty());

    // Its streams are fetched without cookies over one connection, with the mobile agent.
    const auto profile = handler->buildMediaRequestProfile(page, media->parsedVideoInfo.formats[0].url,
                                                           media->parsedVideoInfo.formats[0]);
    // The profile is made from the format the share page produced, since the request rules depend
    // on where a stream came from.
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->cookiePolicy, DownloadCookiePolicy::none);
    EXPECT_EQ(profile->userAgent, Douyin::mobileUserAgent());
    EXPECT_EQ(profile->downloadTuning, DownloadRequestTuning{DownloadChunkStrategyKind::singleConnection});
}

TEST_F(DouyinParse, FailedSharePageFallsBackToTheExtractor) {
    // The title differs from that of a share page, which shows which of the two sources supplied
    // the result.
    helperPrinting(R"({"id": "7300000000000000001", "title": "from the extractor",
                       "formats": [{"url": "https://cdn.test/v.mp4", "height": 720}]})");
    server.serve(s("/share/video/7300000000000000001/"), TestResponse{.status = 404, .body = "gone"});
    const QString page = s("https://www.douyin.com/video/7300000000000000001");
    const SiteParseOutcome outcome = parse(page);
    ASSERT_TRUE(outcome.has_value()) << failureOf(outcome);
    const NormalizedMediaDescriptor *media = mediaDescriptor(*outcome);
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(media->parsedVideoInfo.title, s("from the extractor"));
    EXPECT_EQ(media->route, (SiteRouteMatch{s("douyin"), s("video"), page, std::nullopt}));
    ASSERT_EQ(env.recordedRuns().size(), 1);
    // The extractor is given the original page address, not the share address that failed.
    EXPECT_EQ(env.recordedRuns()[0].last(), page);
    // The reason for the failed page does not reach the outcome once the extractor succeeds, so
    // the log is the place where it can still be found.
    EXPECT_TRUE(env.logContains(s("[Tarvio] 抖音分享页解析失败，回退 tarvio_helper: ") +
                                VideoError::parse(s("抖音分享页 HTTP 404")).description()));

    // A page without data (an image post) takes the same road.
    server.serveBytes(s("/share/video/7300000000000000005/"),
                      sharePage(routerDataWith(s("note_(id)/page"), QJsonArray{QJsonObject{{"aweme_id", "5"}}})));
    ASSERT_TRUE(parse(s("https://www.douyin.com/video/7300000000000000005")).has_value());
    // The log of runs grows over the test, so the second fallback raises the count from 1 to 2.
    EXPECT_EQ(env.recordedRuns().size(), 2);
    EXPECT_TRUE(env.logContains(VideoError::parse(s("抖音分享页视频条目为空")).description()));
}

TEST_F(DouyinParse, ExtractorFailureIsTheOutcome) {
    // The script writes to the error stream and exits with 1, so there is no document to read and
    // the extraction fails after the share page has failed too.
    env.writeHelper(
        QStringLiteral("echo 'ERROR: [Douyin] 7300000000000000001: Fresh cookies are needed' >&2\nexit 1\n"));
    const SiteParseOutcome outcome = parse(s("https://www.douyin.com/video/7300000000000000001"));
    ASSERT_FALSE(outcome.has_value());
    const VideoError *error = videoError(outcome.error());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, VideoError::Kind::parse);
    // When both ways fail, the extractor's error is the one delivered; the share page's reason
    // must not take its place.
    EXPECT_NE(error->message, s("抖音分享页 HTTP 404"));
}

TEST_F(DouyinParse, CancellationStopsBeforeTheExtractor) {
    // The extractor is ready to succeed, so an empty list of runs below is due to the cancellation
    // and not to a helper that could not run.
    helperPrinting(R"({"id": "x", "title": "t", "formats": [{"url": "https://cdn.test/v.mp4"}]})");
    server.serve(s("/share/video/1/"), TestResponse{.status = 404});
    server.serveBytes(s("/share/video/2/"), sharePage(routerDataWithItem(videoItem(s("2"), s("mem://cdn")))));

    auto cancelled = std::make_shared<ParseCancellationToken>();
    // Cancelled before the parse begins: not even the share page is requested.
    cancelled->cancel();
    SiteParseOutcome outcome = parse(s("https://www.douyin.com/video/1"), cancelled);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(isCancellation(outcome.error()));
    EXPECT_TRUE(server.requests().empty());

    // Cancelled while the page is being fetched: a failed page ends there...
    const auto cancelDuringFetch = [](std::shared_ptr<ParseCancellationToken> token) {
        // The callback holds its own reference to the token, and cancels it on the text that
        // announces the page request. This fixes the moment of cancelling without timers.
        return [token](const QString &text) {
            if (text == L(QStringLiteral("parse.step.douyinRequest")))
                token->cancel();
        };
    };
    // A new token, as the one above is already cancelled and would stop the parse before the
    // fetch.
    auto token = std::make_shared<ParseCancellationToken>();
    outcome = parse(s("https://www.douyin.com/video/1"), token, cancelDuringFetch(token));
    ASSERT_FALSE(outcome.has_value());
    // The page answers 404, yet the outcome is the cancellation rather than that error, and the
    // fallback is not tried.
    EXPECT_TRUE(isCancellation(outcome.error())) << failureOf(outcome);
    EXPECT_TRUE(env.recordedRuns().isEmpty());

    // ...while a page that was read is still delivered.
    token = std::make_shared<ParseCancellationToken>();
    // The cancel comes at the same step as before; the only difference is that this page can be
    // read. Cancelling keeps further work from starting but does not discard a finished result.
    outcome = parse(s("https://www.douyin.com/video/2"), token, cancelDuringFetch(token));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_NE(mediaDescriptor(*outcome), nullptr);
    EXPECT_EQ(mediaDescriptor(*outcome)->parsedVideoInfo.videoId, s("2"));
    EXPECT_TRUE(env.recordedRuns().isEmpty());
}

} // namespace
} // namespace tarvio
