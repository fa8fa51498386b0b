#pragma once

#include "extractor/host_rule_site_handler.h"

// The built-in sites that differ from one another only in their data: key, display name, login
// page, domains, routes with their request headers, capabilities, session policy and host
// rules (the data is in the .cpp, the host names in site_host_tables.h). Each is parsed through
// the external extractor with the options of its routes. Immutable; construct once and share.
namespace tarvio {

class DailymotionHandler final : public HostRuleSiteHandler {
public:
    DailymotionHandler();
};

class VimeoHandler final : public HostRuleSiteHandler {
public:
    VimeoHandler();
};

class TikTokHandler final : public HostRuleSiteHandler {
public:
    TikTokHandler();
};

class WeiboHandler final : public HostRuleSiteHandler {
public:
    WeiboHandler();
};

class AcFunHandler final : public HostRuleSiteHandler {
public:
    AcFunHandler();
};

class DouyuHandler final : public HostRuleSiteHandler {
public:
    DouyuHandler();
};

class HuyaHandler final : public HostRuleSiteHandler {
public:
    HuyaHandler();
};

class SohuHandler final : public HostRuleSiteHandler {
public:
    SohuHandler();
};

class CCTVHandler final : public HostRuleSiteHandler {
public:
    CCTVHandler();
};

class TwitterHandler final : public HostRuleSiteHandler {
public:
    TwitterHandler();
};

class InstagramHandler final : public HostRuleSiteHandler {
public:
    InstagramHandler();
};

class FacebookHandler final : public HostRuleSiteHandler {
public:
    FacebookHandler();
};

class TwitchHandler final : public HostRuleSiteHandler {
public:
    TwitchHandler();
};

class RedditHandler final : public HostRuleSiteHandler {
public:
    RedditHandler();
};

class SoundCloudHandler final : public HostRuleSiteHandler {
public:
    SoundCloudHandler();
};

class NiconicoHandler final : public HostRuleSiteHandler {
public:
    NiconicoHandler();
};

class PeerTubeHandler final : public HostRuleSiteHandler {
public:
    PeerTubeHandler();
};

class RumbleHandler final : public HostRuleSiteHandler {
public:
    RumbleHandler();
};

class BandcampHandler final : public HostRuleSiteHandler {
public:
    BandcampHandler();
};

class BBCHandler final : public HostRuleSiteHandler {
public:
    BBCHandler();
};

class NHKHandler final : public HostRuleSiteHandler {
public:
    NHKHandler();
};

class TEDHandler final : public HostRuleSiteHandler {
public:
    TEDHandler();
};

// Asks for a login unless the stored session holds its "web_session" cookie (see
// shouldPromptForSiteLogin).
class XiaohongshuHandler final : public HostRuleSiteHandler {
public:
    XiaohongshuHandler();
    [[nodiscard]] bool shouldPromptForLogin(const CookieMap &cookies) const override;
};

} // namespace tarvio
