#pragma once

#include <QString>

// The host names of the built-in sites, one table per site, each host named by the role it
// plays for the site. Every handler builds its domains, routes, headers, login page and session
// policy from its table and nowhere else, so a site that moves a host is mended here.
//
// A domain in these tables matches its own host and every host below it ("bilibili.com" also
// matches "www.bilibili.com" and "m.bilibili.com"). Values are lower case, without scheme, port
// or trailing dot.
namespace tarvio::SiteHosts {

struct YouTube {
    static constexpr char kMain[] = "youtube.com";
    static constexpr char kShortLink[] = "youtu.be";
    // The privacy-enhanced embed domain.
    static constexpr char kEmbed[] = "youtube-nocookie.com";
    // The account provider's domains: sign-in, API and static content.
    static constexpr char kAccountMain[] = "google.com";
    static constexpr char kAccountApi[] = "googleapis.com";
    static constexpr char kAccountStatic[] = "gstatic.com";
};

struct Bilibili {
    static constexpr char kMain[] = "bilibili.com";
    static constexpr char kShortLink[] = "b23.tv";
    static constexpr char kPlayer[] = "player.bilibili.com";
    static constexpr char kPassport[] = "passport.bilibili.com";
    static constexpr char kMediaCdn[] = "bilivideo.com";
};

struct Dailymotion {
    static constexpr char kMain[] = "dailymotion.com";
    static constexpr char kShortLink[] = "dai.ly";
};

struct Vimeo {
    static constexpr char kMain[] = "vimeo.com";
    static constexpr char kPlayer[] = "player.vimeo.com";
};

struct TikTok {
    static constexpr char kMain[] = "tiktok.com";
    static constexpr char kShortLink[] = "vm.tiktok.com";
};

struct Douyin {
    static constexpr char kMain[] = "douyin.com";
    static constexpr char kShortLink[] = "v.douyin.com";
    // Serves the mobile share pages ("/share/video/<id>/").
    static constexpr char kSharePage[] = "iesdouyin.com";
};

struct Xiaohongshu {
    static constexpr char kMain[] = "xiaohongshu.com";
    static constexpr char kShortLink[] = "xhslink.com";
};

struct Weibo {
    static constexpr char kMain[] = "weibo.com";
    static constexpr char kMobile[] = "m.weibo.cn";
    static constexpr char kMobileParent[] = "weibo.cn";
    static constexpr char kPassport[] = "passport.weibo.com";
};

struct AcFun {
    static constexpr char kMain[] = "acfun.cn";
};

struct Douyu {
    static constexpr char kMain[] = "douyu.com";
};

struct Huya {
    static constexpr char kMain[] = "huya.com";
};

struct Sohu {
    static constexpr char kPortal[] = "sohu.com";
    static constexpr char kVideo[] = "tv.sohu.com";
    static constexpr char kUserVideo[] = "my.tv.sohu.com";
};

struct CCTV {
    static constexpr char kMain[] = "cctv.com";
    static constexpr char kSecond[] = "cntv.cn";
};

struct Twitter {
    static constexpr char kFormerMain[] = "twitter.com";
    static constexpr char kCurrentMain[] = "x.com";
    static constexpr char kShortLink[] = "t.co";
};

struct Instagram {
    static constexpr char kMain[] = "instagram.com";
};

struct Facebook {
    static constexpr char kMain[] = "facebook.com";
    static constexpr char kShortLink[] = "fb.watch";
    static constexpr char kMobile[] = "m.facebook.com";
};

struct Twitch {
    static constexpr char kMain[] = "twitch.tv";
    static constexpr char kClips[] = "clips.twitch.tv";
};

struct Reddit {
    static constexpr char kMain[] = "reddit.com";
    static constexpr char kOldInterface[] = "old.reddit.com";
    static constexpr char kShortLink[] = "redd.it";
};

struct SoundCloud {
    static constexpr char kMain[] = "soundcloud.com";
};

struct Niconico {
    static constexpr char kMain[] = "nicovideo.jp";
    static constexpr char kShortLink[] = "nico.ms";
    static constexpr char kAccount[] = "account.nicovideo.jp";
};

// Three public instances of the federated video platform, in the order they are tried.
struct PeerTube {
    static constexpr char kFirstInstance[] = "framatube.org";
    static constexpr char kSecondInstance[] = "tilvids.com";
    static constexpr char kThirdInstance[] = "video.blender.org";
};

struct Rumble {
    static constexpr char kMain[] = "rumble.com";
};

struct Bandcamp {
    static constexpr char kMain[] = "bandcamp.com";
};

struct BBC {
    static constexpr char kUK[] = "bbc.co.uk";
    static constexpr char kInternational[] = "bbc.com";
};

struct NHK {
    static constexpr char kMain[] = "nhk.or.jp";
    static constexpr char kShort[] = "nhk.jp";
};

struct TED {
    static constexpr char kMain[] = "ted.com";
};

// "https://" + host, without a trailing "/".
inline QString originOf(const char *host) { return QStringLiteral("https://") + QLatin1String(host); }
// originOf(host) + "/".
inline QString rootOf(const char *host) { return originOf(host) + QLatin1Char('/'); }
// The origin of the "www" host of a main domain.
inline QString homeOriginOf(const char *mainDomain) {
    return QStringLiteral("https://www.") + QLatin1String(mainDomain);
}
// homeOriginOf(mainDomain) + "/".
inline QString homePageOf(const char *mainDomain) { return homeOriginOf(mainDomain) + QLatin1Char('/'); }

} // namespace tarvio::SiteHosts
