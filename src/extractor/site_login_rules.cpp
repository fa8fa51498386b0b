/*
 * Decides whether to ask for a site login, looking at the stored cookies first and the site's
 * session policy last.
 */
#include "extractor/site_login_rules.h"

#include "sites/video_site_factory.h"
#include "storage/cookie_manager.h"

#include <QSet>

namespace tarvio {

bool shouldPromptForSiteLogin(const QString &siteKey, CookieManager &store) {
    const CookieMap cookies = store.getCookies(siteKey);
    if (cookies.isEmpty())
        return true;
    if (store.isExpired(siteKey))
        return true;
    const VideoSiteHandlerPtr handler = VideoSiteFactory::handler(siteKey);
    // Without a handler there is no policy to judge cookie names by, so unexpired cookies are
    // enough.
    if (!handler)
        return false;
    const QStringList names = cookies.keys();
    return !handler->sessionPolicy().hasAuthenticatedCookieNames(QSet<QString>(names.cbegin(), names.cend()));
}

} // namespace tarvio
