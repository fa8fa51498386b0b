/*
 * Supplies the data that sets these sites apart. Each constructor hands its base the site's facts,
 * made by a lambda called on the spot, then an ordered list of host rules, then the bridge
 * environment, which it moves on without reading. The facts define the routes with their keys,
 * hosts, paths and request headers; the rules choose a route for an address by naming its key.
 * Keys, hosts and paths thus stand in both places and have to be changed together.
 * XiaohongshuHandler alone adds behaviour, a login check that consults the cookie store.
 */
#include "extractor/table_driven_site_handlers.h"

#include "extractor/site_facts_builders.h"
#include "extractor/site_host_tables.h"
#include "extractor/site_login_rules.h"
#include "storage/cookie_manager.h"

namespace tarvio {

using namespace SiteFactsBuilders;
using SiteHosts::homeOriginOf;
using SiteHosts::homePageOf;
using SiteHosts::originOf;
using SiteHosts::rootOf;

namespace {

// Capability sets shared by several sites; a site that fits none of them builds its own in its
// constructor. Flags not named keep the defaults of SiteCapabilities. Designated initializers must
// follow the order in which the struct declares its members, so a flag added here has to go in at
// its declared place or the line does not compile.
constexpr SiteCapabilities kSeparateAV{.supportsSeparateAudioVideo = true};
constexpr SiteCapabilities kLoginSeparateAV{.supportsLogin = true, .supportsSeparateAudioVideo = true};
constexpr SiteCapabilities kLoginSeparateAVPlaylist{
    .supportsLogin = true, .supportsSeparateAudioVideo = true, .supportsPlaylist = true};

// The policy of a site with one main domain for everything.
SiteSessionPolicy singleDomainPolicy(const char *main, bool withLoginDomain = true) {
    // Without a login domain the second list is empty, while the first and third still hold the
    // domain. The callers that pass false (Rumble, Bandcamp, TED) are also the ones that give no
    // login page. QStringList is spelled out in both branches because a bare braced list cannot be
    // an operand of the conditional operator.
    return domainsPolicy({host(main)}, withLoginDomain ? QStringList{host(main)} : QStringList{}, {host(main)},
                         exportDomain(main));
}

} // namespace

// The lambda runs while the base is being initialised and captures nothing, so it depends on
// neither the handler nor `bridge`. Its alias H ends with it, which is why the rules below spell
// out the full SiteHosts names. On the main domain "/embed/video" leads to the same route as
// "/video"; on the short-link domain the host alone decides.
DailymotionHandler::DailymotionHandler(YTDLPBridgeEnvironment bridge)
    : HostRuleSiteHandler(
          [] {
              using H = SiteHosts::Dailymotion;
              const Headers home = originAndReferer(homeOriginOf(H::kMain), homePageOf(H::kMain));
              return facts("dailymotion", "Dailymotion", homeOriginOf(H::kMain) + QStringLiteral("/signin"),
                           {host(H::kMain), host(H::kShortLink)}, kSeparateAV,
                           domainsPolicy({host(H::kMain), host(H::kShortLink)}, {host(H::kMain)},
                                         {host(H::kMain), host(H::kShortLink)}, exportDomain(H::kMain)),
                           {route("video", "Video", {host(H::kMain)}, {"/video", "/embed/video"}, 20, home),
                            route("short-link", "Short Link", {host(H::kShortLink)}, {}, 90,
                                  refererOnly(rootOf(H::kShortLink)))});
          }(),
          {hostRule({host(SiteHosts::Dailymotion::kShortLink)}, {}, "short-link"),
           hostRule({host(SiteHosts::Dailymotion::kMain)}, {paths({"/video", "/embed/video"}, "video")})},
                          std::move(bridge)) {}

// Each route sends the origin and referer of its own host, so player requests do not carry the
// main domain's. The main-domain rule has no path list, only the fallback "video"; placed first,
// it would claim the player's addresses as well and label them "video".
VimeoHandler::VimeoHandler(YTDLPBridgeEnvironment bridge)
    : HostRuleSiteHandler(
          [] {
              using H = SiteHosts::Vimeo;
              // rootOf ends in a slash, so "log_in" is added without one, whereas homeOriginOf and
              // originOf end without a slash and need a path that starts with it. Swapping one
              // helper for another means adjusting the text appended to it.
              return facts("vimeo", "Vimeo", rootOf(H::kMain) + QStringLiteral("log_in"),
                           {host(H::kMain), host(H::kPlayer)}, kSeparateAV,
                           domainsPolicy({host(H::kMain), host(H::kPlayer)}, {host(H::kMain)},
                                         {host(H::kMain), host(H::kPlayer)}, exportDomain(H::kMain)),
                           {route("video", "Video", {host(H::kMain)}, {}, 10,
                                  originAndReferer(originOf(H::kMain), rootOf(H::kMain))),
                            route("player", "Player", {host(H::kPlayer)}, {"/video"}, 90,
                                  originAndReferer(originOf(H::kPlayer), rootOf(H::kPlayer)))});
          }(),
          // The player subdomain lies under the main domain: its rule goes first.
          {hostRule({host(SiteHosts::Vimeo::kPlayer)}, {paths({"/video"}, "player")}),
           hostRule({host(SiteHosts::Vimeo::kMain)}, {}, "video")},
                          std::move(bridge)) {}

// Videos and live pages share the main domain's origin and referer, while a short link sends only
// a referer, the root of its own domain. The main-domain rule has no fallback: "/@someone" gives
// "video" and "/live" gives "live", but a path that matches neither is given no route name by this
// rule.
TikTokHandler::TikTokHandler(YTDLPBridgeEnvironment bridge)
    : HostRuleSiteHandler(
          [] {
              using H = SiteHosts::TikTok;
              const Headers home = originAndReferer(homeOriginOf(H::kMain), homePageOf(H::kMain));
              return facts(
                  "tiktok", "TikTok", homeOriginOf(H::kMain) + QStringLiteral("/login"),
                  {host(H::kMain), host(H::kShortLink)}, kLoginSeparateAVPlaylist,
                  domainsPolicy({host(H::kMain), host(H::kShortLink)}, {host(H::kMain)},
                                {host(H::kMain), host(H::kShortLink)}, exportDomain(H::kMain)),
                  {route("video", "Video", {host(H::kMain)}, {"/@"}, 10, home),
                   route("shortlink", "Short Link", {host(H::kShortLink)}, {}, 90, refererOnly(rootOf(H::kShortLink))),
                   route("live", "Live", {host(H::kMain)}, {"/live"}, 80, home)});
          }(),
          {hostRule({host(SiteHosts::TikTok::kShortLink)}, {}, "shortlink"),
           hostRule({host(SiteHosts::TikTok::kMain)}, {paths({"/live"}, "live"), paths({"/@"}, "video")})},
                          std::move(bridge)) {}

XiaohongshuHandler::XiaohongshuHandler(YTDLPBridgeEnvironment bridge)
    : HostRuleSiteHandler(
          [] {
              using H = SiteHosts::Xiaohongshu;
              // The policy is a local variable because it needs more than domainsPolicy takes: the
              // cookie names are filled in below before it is moved into the facts. This is the
              // one site here that sets them itself.
              SiteSessionPolicy policy = domainsPolicy({host(H::kMain), host(H::kShortLink)}, {host(H::kMain)},
                                                       {host(H::kMain), host(H::kShortLink)}, exportDomain(H::kMain));
              policy.loginCookieNames = {QStringLiteral("web_session")};
              policy.criticalCookieNames = {QStringLiteral("web_session"), QStringLiteral("a1"),
                                            QStringLiteral("webId")};
              // Narrower than the critical list on purpose of the test it feeds: "a1" and "webId"
              // matter to the session but do not show that a user is logged in. Adding either of
              // them here would let a store without "web_session" pass as logged in.
              policy.authAnyCookieNames = {QStringLiteral("web_session")};
              return facts("xiaohongshu", "小红书", homeOriginOf(H::kMain) + QStringLiteral("/login"),
                           {host(H::kMain), host(H::kShortLink)}, kLoginSeparateAV, std::move(policy),
                           {route("note", "Note", {host(H::kMain)}, {"/explore", "/discovery/item"}, 10,
                                  originAndReferer(homeOriginOf(H::kMain), homePageOf(H::kMain))),
                            route("shortlink", "Short Link", {host(H::kShortLink)}, {}, 90,
                                  refererOnly(rootOf(H::kShortLink)))});
          }(),
          {hostRule({host(SiteHosts::Xiaohongshu::kShortLink)}, {}, "shortlink"),
           hostRule({host(SiteHosts::Xiaohongshu::kMain)}, {paths({"/explore", "/discovery/item"}, "note")})},
                          std::move(bridge)) {}

// The cookies passed in are ignored, hence the unnamed parameter; the verdict comes from the
// store, looked up under siteName(). The bridge environment must hold a cookie store, since the
// pointer is dereferenced here. With the site registered, stored and unexpired cookies "a1" and
// "webId" alone give true; once "web_session" is stored with them the answer is false.
bool XiaohongshuHandler::shouldPromptForLogin(const CookieMap &) const {
    return shouldPromptForSiteLogin(siteName(), *bridgeEnvironment().cookieStore);
}

// Main and mobile pages have separate route keys but share the display names "Video" and "User",
// so code that has to tell them apart must use the key. The path "/u/" occurs on both hosts:
// "/u/123" becomes "user" on the main host and "mobile-user" on the mobile one. Mobile routes
// still send the main domain's root as referer.
WeiboHandler::WeiboHandler(YTDLPBridgeEnvironment bridge)
    : HostRuleSiteHandler(
          [] {
              using H = SiteHosts::Weibo;
              const Headers referer = refererOnly(rootOf(H::kMain));
              // The login page is on the passport host, which is in none of the lists here.
              // kMobileParent is a login domain but not a host whose pages are handled, so it
              // appears only in the policy's second and third lists. The third list contains each
              // domain of the first two, as it does in the other policies of this file; a domain
              // added to either of those goes there too.
              return facts("weibo", "微博", originOf(H::kPassport) + QStringLiteral("/signin/login"),
                           {host(H::kMain), host(H::kMobile)}, kLoginSeparateAV,
                           domainsPolicy({host(H::kMain), host(H::kMobile)}, {host(H::kMain), host(H::kMobileParent)},
                                         {host(H::kMain), host(H::kMobile), host(H::kMobileParent)},
                                         exportDomain(H::kMain)),
                           {route("video", "Video", {host(H::kMain)}, {"/tv"}, 10, referer),
                            route("mobile-video", "Video", {host(H::kMobile)}, {"/detail", "/status"}, 15, referer),
                            route("user", "User", {host(H::kMain)}, {"/u/", "/n/"}, 20, referer),
                            route("mobile-user", "User", {host(H::kMobile)}, {"/profile", "/u/"}, 25, referer)});
          }(),
          {hostRule({host(SiteHosts::Weibo::kMobile)},
                    {paths({"/profile", "/u/"}, "mobile-user"), paths({"/detail", "/status"}, "mobile-video")}),
           hostRule({host(SiteHosts::Weibo::kMain)}, {paths({"/tv"}, "video"), paths({"/u/", "/n/"}, "user")})},
                          std::move(bridge)) {}

// Both routes are on one host, so the path alone separates them, and there is no fallback for
// other pages. The bangumi route uses a deeper referer, the home origin plus "/bangumi", but the
// same origin value as the video route, because an Origin header carries no path.
AcFunHandler::AcFunHandler(YTDLPBridgeEnvironment bridge)
    : HostRuleSiteHandler(
          [] {
              using H = SiteHosts::AcFun;
              return facts("acfun", "AcFun", homeOriginOf(H::kMain) + QStringLiteral("/login"), {host(H::kMain)},
                           kLoginSeparateAV, singleDomainPolicy(H::kMain),
                           {route("video", "Video", {host(H::kMain)}, {"/v/"}, 10,
                                  originAndReferer(homeOriginOf(H::kMain), homePageOf(H::kMain))),
                            route("bangumi", "Bangumi", {host(H::kMain)}, {"/bangumi"}, 20,
                                  originAndReferer(homeOriginOf(H::kMain),
                                                   homeOriginOf(H::kMain) + QStringLiteral("/bangumi")))});
          }(),
          {hostRule({host(SiteHosts::AcFun::kMain)}, {paths({"/bangumi"}, "bangumi"), paths({"/v/"}, "video")})},
                          std::move(bridge)) {}

namespace {

// Douyu and Huya: a live room on every page of the main domain, recordings under "/video".
SiteDescriptor liveSiteFacts(const char *siteKey, const char *displayName, const char *main) {
    // The "live" route has no paths and so overlaps "video" on the same host. What separates them
    // is the rule list from liveSiteRules, which must be given the same `main`.
    const Headers home = originAndReferer(homeOriginOf(main), homePageOf(main));
    return facts(siteKey, displayName, homeOriginOf(main) + QStringLiteral("/login"), {host(main)}, kLoginSeparateAV,
                 singleDomainPolicy(main),
                 {route("video", "Video", {host(main)}, {"/video"}, 20, home),
                  route("live", "Live", {host(main)}, {}, 10, home)});
}

// The path is tried before the fallback: "/video/123" becomes "video", while "/123" matches no
// path and becomes "live". Both names must be route keys defined in liveSiteFacts.
QList<SiteHostRule> liveSiteRules(const char *main) {
    return {hostRule({host(main)}, {paths({"/video"}, "video")}, "live")};
}

} // namespace

// Shares both helpers with Huya, so a change to their routes, paths or headers affects the two
// sites alike. Only the key, display name and domain are specific to each; a site that needs more
// has to stop using the helpers.
DouyuHandler::DouyuHandler(YTDLPBridgeEnvironment bridge)
    : HostRuleSiteHandler(liveSiteFacts("douyu", "斗鱼", SiteHosts::Douyu::kMain),
                          liveSiteRules(SiteHosts::Douyu::kMain),
                          std::move(bridge)) {}

HuyaHandler::HuyaHandler(YTDLPBridgeEnvironment bridge)
    : HostRuleSiteHandler(liveSiteFacts("huya", "虎牙", SiteHosts::Huya::kMain),
                          liveSiteRules(SiteHosts::Huya::kMain),
                          std::move(bridge)) {}

// The root of the video host is the referer of both routes, news pages on the portal included, and
// also serves as the login page. The login list names just the portal domain. With the rules in
// the opposite order, the portal's fallback would turn video pages into "news".
SohuHandler::SohuHandler(YTDLPBridgeEnvironment bridge)
    : HostRuleSiteHandler(
          [] {
              using H = SiteHosts::Sohu;
              const Headers referer = refererOnly(rootOf(H::kVideo));
              // One list serves as the handled hosts and as the policy's first and third lists, so
              // a host added here reaches all of them. It still needs a route and a host rule,
              // which name their hosts separately.
              const QStringList all{host(H::kPortal), host(H::kVideo), host(H::kUserVideo)};
              return facts("sohu", "搜狐视频", rootOf(H::kVideo), all, kSeparateAV,
                           domainsPolicy(all, {host(H::kPortal)}, all, exportDomain(H::kPortal)),
                           {route("video", "Video", {host(H::kVideo), host(H::kUserVideo)}, {}, 20, referer),
                            route("news", "News", {host(H::kPortal)}, {}, 10, referer)});
          }(),
          // The video subdomains lie under the portal domain: their rule goes first.
          {hostRule({host(SiteHosts::Sohu::kVideo), host(SiteHosts::Sohu::kUserVideo)}, {}, "video"),
           hostRule({host(SiteHosts::Sohu::kPortal)}, {}, "news")},
                          std::move(bridge)) {}

// Two domains are treated as one site: whatever the path, either of them gives "video", and the
// referer is the main domain's home page even for an address on the second. That home page is also
// given as the login page.
CCTVHandler::CCTVHandler(YTDLPBridgeEnvironment bridge)
    : HostRuleSiteHandler(
          [] {
              using H = SiteHosts::CCTV;
              const QStringList both{host(H::kMain), host(H::kSecond)};
              return facts("cctv", "CCTV", homePageOf(H::kMain), both, kSeparateAV,
                           domainsPolicy(both, {host(H::kMain)}, both, exportDomain(H::kMain)),
                           {route("video", "Video", both, {}, 10, refererOnly(homePageOf(H::kMain)))});
          }(),
          {hostRule({host(SiteHosts::CCTV::kMain), host(SiteHosts::CCTV::kSecond)}, {}, "video")},
                          std::move(bridge)) {}

// Addresses on the former domain are still handled, but the referer, login page and export domain
// all come from the current one. On either domain "/spaces/abc" gives "spaces" and other paths
// fall back to "video".
TwitterHandler::TwitterHandler(YTDLPBridgeEnvironment bridge)
    : HostRuleSiteHandler(
          [] {
              using H = SiteHosts::Twitter;
              const Headers referer = refererOnly(rootOf(H::kCurrentMain));
              // Routes for pages use `mains`, and `all` adds the short-link host for the site as a
              // whole. Keeping them apart stops "/spaces" from being looked for on the short-link
              // host, where the host by itself decides the route.
              const QStringList mains{host(H::kFormerMain), host(H::kCurrentMain)};
              const QStringList all{host(H::kFormerMain), host(H::kCurrentMain), host(H::kShortLink)};
              return facts(
                  "twitter", "Twitter / X", rootOf(H::kCurrentMain) + QStringLiteral("login"), all, kLoginSeparateAV,
                  domainsPolicy(all, {host(H::kCurrentMain), host(H::kFormerMain)}, all, exportDomain(H::kCurrentMain)),
                  {route("spaces", "Spaces", mains, {"/spaces"}, 90, referer),
                   route("shortlink", "Shortlink", {host(H::kShortLink)}, {}, 80, referer),
                   route("video", "Video", mains, {}, 10, referer)});
          }(),
          {hostRule({host(SiteHosts::Twitter::kShortLink)}, {}, "shortlink"),
           hostRule({host(SiteHosts::Twitter::kFormerMain), host(SiteHosts::Twitter::kCurrentMain)},
                    {paths({"/spaces"}, "spaces")}, "video")},
                          std::move(bridge)) {}

// With a single host, the path decides everything: "/stories/abc" gives "story", "/reel/abc" gives
// "reel" and "/p/abc" gives "post". A path that matches none of these, such as "/someone", falls
// back to "user", so a new kind of page is treated as a user page until it gets a path rule and a
// route of its own.
InstagramHandler::InstagramHandler(YTDLPBridgeEnvironment bridge)
    : HostRuleSiteHandler(
          [] {
              using H = SiteHosts::Instagram;
              const Headers referer = refererOnly(homePageOf(H::kMain));
              const QStringList main{host(H::kMain)};
              return facts("instagram", "Instagram", homeOriginOf(H::kMain) + QStringLiteral("/accounts/login/"), main,
                           kLoginSeparateAV, singleDomainPolicy(H::kMain),
                           {route("story", "Story", main, {"/stories/"}, 50, referer),
                            route("reel", "Reel", main, {"/reel/"}, 40, referer),
                            route("post", "Post", main, {"/p/"}, 35, referer),
                            route("user", "User", main, {}, 10, referer)});
          }(),
          {hostRule({host(SiteHosts::Instagram::kMain)},
                    {paths({"/stories/"}, "story"), paths({"/reel/"}, "reel"), paths({"/p/"}, "post")}, "user")},
                          std::move(bridge)) {}

// Main and mobile hosts are equals here: "/reel" on either gives "reel" and other paths give
// "video", with the main home page as referer in both cases.
FacebookHandler::FacebookHandler(YTDLPBridgeEnvironment bridge)
    : HostRuleSiteHandler(
          [] {
              using H = SiteHosts::Facebook;
              const Headers referer = refererOnly(homePageOf(H::kMain));
              // Also serves as the policy's login list, which leaves out the short-link host even
              // though that host is handled and belongs to the policy's other two lists.
              const QStringList pages{host(H::kMain), host(H::kMobile)};
              return facts("facebook", "Facebook", homeOriginOf(H::kMain) + QStringLiteral("/login/"),
                           {host(H::kMain), host(H::kShortLink), host(H::kMobile)}, kLoginSeparateAV,
                           domainsPolicy({host(H::kMain), host(H::kMobile), host(H::kShortLink)}, pages,
                                         {host(H::kMain), host(H::kMobile), host(H::kShortLink)},
                                         exportDomain(H::kMain)),
                           {route("shortlink", "Shortlink", {host(H::kShortLink)}, {}, 60, referer),
                            route("reel", "Reel", pages, {"/reel"}, 45, referer),
                            route("video", "Video", pages, {}, 10, referer)});
          }(),
          {hostRule({host(SiteHosts::Facebook::kShortLink)}, {}, "shortlink"),
           hostRule({host(SiteHosts::Facebook::kMain), host(SiteHosts::Facebook::kMobile)}, {paths({"/reel"}, "reel")},
                    "video")},
                          std::move(bridge)) {}

// An address on the clips host gives "clip" whatever its path. On the main domain "/videos/123"
// gives "vod" and "/someone" falls back to "stream"; if that rule came first, its fallback would
// take the clips too and label them "stream".
TwitchHandler::TwitchHandler(YTDLPBridgeEnvironment bridge)
    : HostRuleSiteHandler(
          [] {
              using H = SiteHosts::Twitch;
              const Headers referer = refererOnly(homePageOf(H::kMain));
              return facts("twitch", "Twitch", homeOriginOf(H::kMain) + QStringLiteral("/login"),
                           {host(H::kMain), host(H::kClips)}, kLoginSeparateAVPlaylist,
                           domainsPolicy({host(H::kMain), host(H::kClips)}, {host(H::kMain)},
                                         {host(H::kMain), host(H::kClips)}, exportDomain(H::kMain)),
                           {route("clip", "Clip", {host(H::kClips)}, {}, 70, referer),
                            route("vod", "VOD", {host(H::kMain)}, {"/videos/"}, 50, referer),
                            route("stream", "Stream", {host(H::kMain)}, {}, 10, referer)});
          }(),
          // The clips subdomain lies under the main domain: its rule goes first.
          {hostRule({host(SiteHosts::Twitch::kClips)}, {}, "clip"),
           hostRule({host(SiteHosts::Twitch::kMain)}, {paths({"/videos/"}, "vod")}, "stream")},
                          std::move(bridge)) {}

// Neither rule has a path list, so the host alone decides: the short-link host gives "shortlink",
// and the main and old-interface hosts both give "video". Old-interface addresses send the main
// home page as referer.
RedditHandler::RedditHandler(YTDLPBridgeEnvironment bridge)
    : HostRuleSiteHandler(
          [] {
              using H = SiteHosts::Reddit;
              const Headers referer = refererOnly(homePageOf(H::kMain));
              // `pages` holds the hosts that show posts and doubles as the login list; `all` adds
              // the short-link host, which is handled but is not a login domain.
              const QStringList pages{host(H::kMain), host(H::kOldInterface)};
              const QStringList all{host(H::kMain), host(H::kOldInterface), host(H::kShortLink)};
              return facts("reddit", "Reddit", homeOriginOf(H::kMain) + QStringLiteral("/login/"), all,
                           kLoginSeparateAV, domainsPolicy(all, pages, all, exportDomain(H::kMain)),
                           {route("shortlink", "Shortlink", {host(H::kShortLink)}, {}, 60, referer),
                            route("video", "Video", pages, {}, 10, referer)});
          }(),
          {hostRule({host(SiteHosts::Reddit::kShortLink)}, {}, "shortlink"),
           hostRule({host(SiteHosts::Reddit::kMain), host(SiteHosts::Reddit::kOldInterface)}, {}, "video")},
                          std::move(bridge)) {}

// The capabilities are built in place because the shared sets that include login also set
// supportsSeparateAudioVideo, which this site leaves at its default. Paths that match neither
// "/playlists/" nor "/sets/" fall back to "track".
SoundCloudHandler::SoundCloudHandler(YTDLPBridgeEnvironment bridge)
    : HostRuleSiteHandler(
          [] {
              using H = SiteHosts::SoundCloud;
              const Headers referer = refererOnly(rootOf(H::kMain));
              const QStringList main{host(H::kMain)};
              return facts(
                  "soundcloud", "SoundCloud", rootOf(H::kMain) + QStringLiteral("signin"), main,
                  SiteCapabilities{.supportsLogin = true, .supportsPlaylist = true}, singleDomainPolicy(H::kMain),
                  {route("playlist", "Playlist", main, {"/playlists/"}, 45, referer),
                   route("set", "Set", main, {"/sets/"}, 40, referer), route("track", "Track", main, {}, 10, referer)});
          }(),
          {hostRule({host(SiteHosts::SoundCloud::kMain)},
                    {paths({"/playlists/"}, "playlist"), paths({"/sets/"}, "set")}, "track")},
                          std::move(bridge)) {}

// Login takes place on the account host, so that host is in the policy's login and third lists,
// yet not among the handled hosts: no route or rule refers to it. On the main domain only "/live"
// and "/watch" name a route, since the rule has no fallback.
NiconicoHandler::NiconicoHandler(YTDLPBridgeEnvironment bridge)
    : HostRuleSiteHandler(
          [] {
              using H = SiteHosts::Niconico;
              const Headers referer = refererOnly(homePageOf(H::kMain));
              return facts("nicovideo", "Niconico", originOf(H::kAccount) + QStringLiteral("/login"),
                           {host(H::kMain), host(H::kShortLink)}, kLoginSeparateAVPlaylist,
                           domainsPolicy({host(H::kMain), host(H::kShortLink)}, {host(H::kMain), host(H::kAccount)},
                                         {host(H::kMain), host(H::kShortLink), host(H::kAccount)},
                                         exportDomain(H::kMain)),
                           {route("shortlink", "Shortlink", {host(H::kShortLink)}, {}, 60, referer),
                            route("live", "Live", {host(H::kMain)}, {"/live"}, 45, referer),
                            route("video", "Video", {host(H::kMain)}, {"/watch"}, 40, referer)});
          }(),
          {hostRule({host(SiteHosts::Niconico::kShortLink)}, {}, "shortlink"),
           hostRule({host(SiteHosts::Niconico::kMain)}, {paths({"/live"}, "live"), paths({"/watch"}, "video")})},
                          std::move(bridge)) {}

// The instances are separate hosts that share one route, and the first one's root is the referer
// for all of them. With no login page, the login list is empty; with no single domain to stand for
// the whole group, the export domain is std::nullopt. A new instance has to be added both to
// `instances` and to the host rule below.
PeerTubeHandler::PeerTubeHandler(YTDLPBridgeEnvironment bridge)
    : HostRuleSiteHandler(
          [] {
              using H = SiteHosts::PeerTube;
              const QStringList instances{host(H::kFirstInstance), host(H::kSecondInstance), host(H::kThirdInstance)};
              return facts("peertube", "PeerTube", QString(), instances,
                           SiteCapabilities{.supportsSeparateAudioVideo = true, .supportsPlaylist = true},
                           domainsPolicy(instances, {}, instances, std::nullopt),
                           {route("video", "Video", instances, {"/w/", "/videos/watch"}, 10,
                                  refererOnly(rootOf(H::kFirstInstance)))});
          }(),
          {hostRule({host(SiteHosts::PeerTube::kFirstInstance), host(SiteHosts::PeerTube::kSecondInstance),
                     host(SiteHosts::PeerTube::kThirdInstance)},
                    {paths({"/w/", "/videos/watch"}, "video")})},
                          std::move(bridge)) {}

// No login page is given, and the false passed to singleDomainPolicy keeps the login list empty to
// match. "/embed/abc" gives "embed"; other paths fall back to "video".
RumbleHandler::RumbleHandler(YTDLPBridgeEnvironment bridge)
    : HostRuleSiteHandler(
          [] {
              using H = SiteHosts::Rumble;
              const Headers referer = refererOnly(rootOf(H::kMain));
              const QStringList main{host(H::kMain)};
              return facts("rumble", "Rumble", QString(), main, kSeparateAV, singleDomainPolicy(H::kMain, false),
                           {route("embed", "Embed", main, {"/embed/"}, 50, referer),
                            route("video", "Video", main, {}, 10, referer)});
          }(),
          {hostRule({host(SiteHosts::Rumble::kMain)}, {paths({"/embed/"}, "embed")}, "video")},
                          std::move(bridge)) {}

// Sets only the playlist flag, which none of the shared capability sets offers by itself.
// "/album/abc" gives "album", and a path without a match falls back to "track".
BandcampHandler::BandcampHandler(YTDLPBridgeEnvironment bridge)
    : HostRuleSiteHandler(
          [] {
              using H = SiteHosts::Bandcamp;
              const Headers referer = refererOnly(rootOf(H::kMain));
              const QStringList main{host(H::kMain)};
              return facts("bandcamp", "Bandcamp", QString(), main, SiteCapabilities{.supportsPlaylist = true},
                           singleDomainPolicy(H::kMain, false),
                           {route("album", "Album", main, {"/album/"}, 40, referer),
                            route("track", "Track", main, {}, 10, referer)});
          }(),
          {hostRule({host(SiteHosts::Bandcamp::kMain)}, {paths({"/album/"}, "album")}, "track")},
                          std::move(bridge)) {}

// Both domains accept the same paths, and the referer follows the section rather than the host:
// news pages send the international home page even when the address is on the UK domain, while
// iPlayer and Sounds pages send the UK one. The rule has no fallback, so other sections are given
// no route name.
BBCHandler::BBCHandler(YTDLPBridgeEnvironment bridge)
    : HostRuleSiteHandler(
          [] {
              using H = SiteHosts::BBC;
              const Headers ukReferer = refererOnly(homePageOf(H::kUK));
              const QStringList both{host(H::kUK), host(H::kInternational)};
              return facts(
                  "bbc", "BBC", QString(), both,
                  SiteCapabilities{.supportsSeparateAudioVideo = true, .supportsPlaylist = true, .geoRestricted = true},
                  domainsPolicy(both, {}, both, exportDomain(H::kUK)),
                  {route("iplayer", "iPlayer", both, {"/iplayer"}, 45, ukReferer),
                   route("sounds", "Sounds", both, {"/sounds"}, 40, ukReferer),
                   route("news", "News", both, {"/news"}, 35, refererOnly(homePageOf(H::kInternational)))});
          }(),
          {hostRule({host(SiteHosts::BBC::kUK), host(SiteHosts::BBC::kInternational)},
                    {paths({"/iplayer"}, "iplayer"), paths({"/sounds"}, "sounds"), paths({"/news"}, "news")})},
                          std::move(bridge)) {}

// One route covers both domains and needs no path list, so each address on them gives "vod". The
// referer and the export domain come from the main domain, also for addresses on the short one.
NHKHandler::NHKHandler(YTDLPBridgeEnvironment bridge)
    : HostRuleSiteHandler(
          [] {
              using H = SiteHosts::NHK;
              const QStringList both{host(H::kMain), host(H::kShort)};
              return facts("nhk", "NHK", QString(), both,
                           SiteCapabilities{.supportsSeparateAudioVideo = true, .geoRestricted = true},
                           domainsPolicy(both, {}, both, exportDomain(H::kMain)),
                           {route("vod", "VOD", both, {}, 10, refererOnly(homePageOf(H::kMain)))});
          }(),
          {hostRule({host(SiteHosts::NHK::kMain), host(SiteHosts::NHK::kShort)}, {}, "vod")},
                          std::move(bridge)) {}

// Only playlists and talks have routes, and there is no fallback for the rest of the site. This is
// the one site here that sets supportsSubtitles, so it builds its capabilities in place, with the
// flags in the struct's order.
TEDHandler::TEDHandler(YTDLPBridgeEnvironment bridge)
    : HostRuleSiteHandler(
          [] {
              using H = SiteHosts::TED;
              const Headers referer = refererOnly(homePageOf(H::kMain));
              const QStringList main{host(H::kMain)};
              return facts("ted", "TED", QString(), main,
                           SiteCapabilities{
                               .supportsSubtitles = true, .supportsSeparateAudioVideo = true, .supportsPlaylist = true},
                           singleDomainPolicy(H::kMain, false),
                           {route("playlist", "Playlist", main, {"/playlists/"}, 45, referer),
                            route("talk", "Talk", main, {"/talks/"}, 40, referer)});
          }(),
          {hostRule({host(SiteHosts::TED::kMain)}, {paths({"/playlists/"}, "playlist"), paths({"/talks/"}, "talk")})},
                          std::move(bridge)) {}

} // namespace tarvio
