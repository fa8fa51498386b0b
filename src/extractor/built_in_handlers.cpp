#include "extractor/built_in_handlers.h"

#include "extractor/bilibili_handler.h"
#include "extractor/douyin_handler.h"
#include "extractor/generic_handler.h"
#include "extractor/table_driven_site_handlers.h"
#include "extractor/youtube_handler.h"

#include <memory>

namespace tarvio {
namespace {

template <typename Handler> VideoSiteFactory::HandlerFactory make() {
    return [] { return std::make_shared<Handler>(); };
}

} // namespace

BuiltInHandlers builtInHandlers() {
    BuiltInHandlers handlers;
    handlers.eager = {
        make<YouTubeHandler>(),
        make<BilibiliHandler>(),
    };
    handlers.lazy = {
        make<DailymotionHandler>(), make<VimeoHandler>(),    make<GenericHandler>(),
        make<TikTokHandler>(),      make<DouyinHandler>(),   make<XiaohongshuHandler>(),
        make<WeiboHandler>(),       make<AcFunHandler>(),    make<DouyuHandler>(),
        make<HuyaHandler>(),        make<SohuHandler>(),     make<CCTVHandler>(),
        make<TwitterHandler>(),     make<InstagramHandler>(), make<FacebookHandler>(),
        make<TwitchHandler>(),      make<RedditHandler>(),   make<SoundCloudHandler>(),
        make<NiconicoHandler>(),    make<PeerTubeHandler>(), make<RumbleHandler>(),
        make<BandcampHandler>(),    make<BBCHandler>(),      make<NHKHandler>(),
        make<TEDHandler>(),
    };
    return handlers;
}

} // namespace tarvio
