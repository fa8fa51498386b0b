#include "extractor/site_specific_handlers.h"

#include "extractor/bilibili_handler.h"
#include "extractor/douyin_handler.h"
#include "extractor/table_driven_site_handlers.h"
#include "extractor/youtube_handler.h"

namespace tarvio {

QList<VideoSiteHandlerPtr> siteSpecificHandlers() {
    return {
        std::make_shared<YouTubeHandler>(),     std::make_shared<BilibiliHandler>(),
        std::make_shared<DailymotionHandler>(), std::make_shared<VimeoHandler>(),
        std::make_shared<TikTokHandler>(),      std::make_shared<DouyinHandler>(),
        std::make_shared<XiaohongshuHandler>(), std::make_shared<WeiboHandler>(),
        std::make_shared<AcFunHandler>(),       std::make_shared<DouyuHandler>(),
        std::make_shared<HuyaHandler>(),        std::make_shared<SohuHandler>(),
        std::make_shared<CCTVHandler>(),        std::make_shared<TwitterHandler>(),
        std::make_shared<InstagramHandler>(),   std::make_shared<FacebookHandler>(),
        std::make_shared<TwitchHandler>(),      std::make_shared<RedditHandler>(),
        std::make_shared<SoundCloudHandler>(),  std::make_shared<NiconicoHandler>(),
        std::make_shared<PeerTubeHandler>(),    std::make_shared<RumbleHandler>(),
        std::make_shared<BandcampHandler>(),    std::make_shared<BBCHandler>(),
        std::make_shared<NHKHandler>(),         std::make_shared<TEDHandler>(),
    };
}

} // namespace tarvio
