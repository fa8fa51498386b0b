#pragma once

#include "extractor/ytdlp_bridge_environment.h"
#include "sites/video_site_handler.h"

#include <QList>

namespace tarvio {

// One new instance of every built-in site-specific handler, in registry order:
//   youtube, bilibili, dailymotion, vimeo, | tiktok, douyin, xiaohongshu, weibo, acfun, douyu,
//   huya, sohu, cctv, twitter, instagram, facebook, twitch, reddit, soundcloud, nicovideo,
//   peertube, rumble, bandcamp, bbc, nhk, ted
// The generic catch-all is not among them; in the full registry it stands where the bar is,
// between "vimeo" and "tiktok". Each handler is immutable, may be shared between threads, and
// parses with `bridge`.
[[nodiscard]] QList<VideoSiteHandlerPtr> siteSpecificHandlers(const YTDLPBridgeEnvironment &bridge);

} // namespace tarvio
