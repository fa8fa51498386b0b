#pragma once

#include "extractor/host_rule_site_handler.h"

// The built-in sites that differ from one another only in their data: key, display name, login
// page, domains, routes with their request headers, capabilities, session policy and host
// rules (the data is in the .cpp, the host names in site_host_tables.h). Each is parsed through
// the external extractor, in the bridge environment it is made with, with the options of its
// routes. Immutable; construct once and share.
namespace tarvio {

class DailymotionHandler final : public HostRuleSiteHandler {
public:
    explicit DailymotionHandler(YTDLPBridgeEnvironment bridge);
};

class VimeoHandler final : public HostRuleSiteHandler {
public:
    explicit VimeoHandler(YTDLPBridgeEnvironment bridge);
};

class TikTokHandler final : public HostRuleSiteHandler {
public:
    explicit TikTokHandler(YTDLPBridgeEnvironment bridge);
};

class WeiboHandler final : public HostRuleSiteHandler {
public:
    explicit WeiboHandler(YTDLPBridgeEnvironment bridge);
};

class AcFunHandler final : public HostRuleSiteHandler {
public:
    explicit AcFunHandler(YTDLPBridgeEnvironment bridge);
};

class DouyuHandler final : public HostRuleSiteHandler {
public:
    explicit DouyuHandler(YTDLPBridgeEnvironment bridge);
};

class HuyaHandler final : public HostRuleSiteHandler {
public:
    explicit HuyaHandler(YTDLPBridgeEnvironment bridge);
};

class SohuHandler final : public HostRuleSiteHandler {
public:
    explicit SohuHandler(YTDLPBridgeEnvironment bridge);
};

class CCTVHandler final : public HostRuleSiteHandler {
public:
    explicit CCTVHandler(YTDLPBridgeEnvironment bridge);
};

class TwitterHandler final : public HostRuleSiteHandler {
public:
    explicit TwitterHandler(YTDLPBridgeEnvironment bridge);
};

class InstagramHandler final : public HostRuleSiteHandler {
public:
    explicit InstagramHandler(YTDLPBridgeEnvironment bridge);
};

class FacebookHandler final : public HostRuleSiteHandler {
public:
    explicit FacebookHandler(YTDLPBridgeEnvironment bridge);
};

class TwitchHandler final : public HostRuleSiteHandler {
public:
    explicit TwitchHandler(YTDLPBridgeEnvironment bridge);
};

class RedditHandler final : public HostRuleSiteHandler {
public:
    explicit RedditHandler(YTDLPBridgeEnvironment bridge);
};

class SoundCloudHandler final : public HostRuleSiteHandler {
public:
    explicit SoundCloudHandler(YTDLPBridgeEnvironment bridge);
};

class NiconicoHandler final : public HostRuleSiteHandler {
public:
    explicit NiconicoHandler(YTDLPBridgeEnvironment bridge);
};

class PeerTubeHandler final : public HostRuleSiteHandler {
public:
    explicit PeerTubeHandler(YTDLPBridgeEnvironment bridge);
};

class RumbleHandler final : public HostRuleSiteHandler {
public:
    explicit RumbleHandler(YTDLPBridgeEnvironment bridge);
};

class BandcampHandler final : public HostRuleSiteHandler {
public:
    explicit BandcampHandler(YTDLPBridgeEnvironment bridge);
};

class BBCHandler final : public HostRuleSiteHandler {
public:
    explicit BBCHandler(YTDLPBridgeEnvironment bridge);
};

class NHKHandler final : public HostRuleSiteHandler {
public:
    explicit NHKHandler(YTDLPBridgeEnvironment bridge);
};

class TEDHandler final : public HostRuleSiteHandler {
public:
    explicit TEDHandler(YTDLPBridgeEnvironment bridge);
};

// Asks for a login unless the stored session holds its "web_session" cookie (see
// shouldPromptForSiteLogin).
class XiaohongshuHandler final : public HostRuleSiteHandler {
public:
    explicit XiaohongshuHandler(YTDLPBridgeEnvironment bridge);
    [[nodiscard]] bool shouldPromptForLogin(const CookieMap &cookies) const override;
};

} // namespace tarvio
