/*
 * Creates the site handlers, passing the same bridge environment to each constructor. Nothing is
 * cached: a second call yields new, independent objects, so a caller that wants to share handlers
 * has to keep the returned list.
 */
#include "extractor/site_specific_handlers.h"

#include "extractor/bilibili_handler.h"
#include "extractor/douyin_handler.h"
#include "extractor/table_driven_site_handlers.h"
#include "extractor/youtube_handler.h"

namespace tarvio {

QList<VideoSiteHandlerPtr> siteSpecificHandlers(const YTDLPBridgeEnvironment &bridge) {
    // The order is part of the header's contract. Vimeo is the fourth entry and TikTok the fifth,
    // and the catch-all belongs between them, so an entry added or moved ahead of TikTok shifts
    // that place and calls for the header's list to change too.
    return {
        std::make_shared<YouTubeHandler>(bridge),     std::make_shared<BilibiliHandler>(bridge),
        std::make_shared<DailymotionHandler>(bridge), std::make_shared<VimeoHandler>(bridge),
        std::make_shared<TikTokHandler>(bridge),      std::make_shared<DouyinHandler>(bridge),
        std::make_shared<XiaohongshuHandler>(bridge), std::make_shared<WeiboHandler>(bridge),
        std::make_shared<AcFunHandler>(bridge),       std::make_shared<DouyuHandler>(bridge),
        std::make_shared<HuyaHandler>(bridge),        std::make_shared<SohuHandler>(bridge),
        std::make_shared<CCTVHandler>(bridge),        std::make_shared<TwitterHandler>(bridge),
        std::make_shared<InstagramHandler>(bridge),   std::make_shared<FacebookHandler>(bridge),
        std::make_shared<TwitchHandler>(bridge),      std::make_shared<RedditHandler>(bridge),
        std::make_shared<SoundCloudHandler>(bridge),  std::make_shared<NiconicoHandler>(bridge),
        std::make_shared<PeerTubeHandler>(bridge),    std::make_shared<RumbleHandler>(bridge),
        std::make_shared<BandcampHandler>(bridge),    std::make_shared<BBCHandler>(bridge),
        std::make_shared<NHKHandler>(bridge),         std::make_shared<TEDHandler>(bridge),
    };
}

} // namespace tarvio
