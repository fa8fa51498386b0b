/*
 * Lists the compiled-in site handlers as factories, so that no handler is built until its factory
 * is called. Two lists are filled from one template, and their order is the order in which the
 * registry receives them.
 */
#include "extractor/built_in_handlers.h"

#include "extractor/bilibili_handler.h"
#include "extractor/douyin_handler.h"
#include "extractor/generic_handler.h"
#include "extractor/table_driven_site_handlers.h"
#include "extractor/youtube_handler.h"

#include <memory>

namespace tarvio {
namespace {

template <typename Handler> VideoSiteFactory::HandlerFactory make(const YTDLPBridgeEnvironment &bridge) {
    // The environment is captured by value, so a factory stays usable after the caller's reference
    // is gone. Each call of the factory builds a new handler with its own copy.
    return [bridge] { return std::make_shared<Handler>(bridge); };
}

} // namespace

BuiltInHandlers builtInHandlers(const YTDLPBridgeEnvironment &bridge) {
    BuiltInHandlers handlers;
    // Moving an entry between the two lists changes whether a site manifest can take over its site
    // key.
    handlers.eager = {
        make<YouTubeHandler>(bridge),
        make<BilibiliHandler>(bridge),
    };
    handlers.lazy = {
        make<DailymotionHandler>(bridge), make<VimeoHandler>(bridge),    make<GenericHandler>(bridge),
        make<TikTokHandler>(bridge),      make<DouyinHandler>(bridge),   make<XiaohongshuHandler>(bridge),
        make<WeiboHandler>(bridge),       make<AcFunHandler>(bridge),    make<DouyuHandler>(bridge),
        make<HuyaHandler>(bridge),        make<SohuHandler>(bridge),     make<CCTVHandler>(bridge),
        make<TwitterHandler>(bridge),     make<InstagramHandler>(bridge), make<FacebookHandler>(bridge),
        make<TwitchHandler>(bridge),      make<RedditHandler>(bridge),   make<SoundCloudHandler>(bridge),
        make<NiconicoHandler>(bridge),    make<PeerTubeHandler>(bridge), make<RumbleHandler>(bridge),
        make<BandcampHandler>(bridge),    make<BBCHandler>(bridge),      make<NHKHandler>(bridge),
        make<TEDHandler>(bridge),
    };
    return handlers;
}

} // namespace tarvio
