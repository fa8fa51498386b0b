#pragma once

#include <QString>

namespace tarvio {

class CookieManager;

// Whether the user should log in to a site before its pages are parsed, judged from what the
// cookie store holds for `siteKey` (never from cookies a caller passes around): yes when the
// store holds no cookies for the site, or reports its session as expired; otherwise yes exactly
// when the site is registered and the stored cookie names fail its session policy's
// authentication test. Stored, unexpired cookies of a site that is not registered count as a
// session. Reads the store and the site registry; never fails.
[[nodiscard]] bool shouldPromptForSiteLogin(const QString &siteKey, CookieManager &store);

} // namespace tarvio
