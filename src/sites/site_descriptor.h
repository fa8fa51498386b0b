#pragma once

#include "sites/site_route.h"
#include "storage/site_session_policy.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace tarvio {

// A snapshot of one site for the settings and site-data windows, the cookie store and the web
// login window. Handlers keep their stored site facts in this shape as well.
struct SiteDescriptor {
    QString siteKey;
    QString displayName;
    // "" when the site has no login page.
    QString loginURL;
    QStringList supportedDomains;
    SiteCapabilities capabilities;
    SiteSessionPolicy sessionPolicy;
    QList<SiteRouteDescriptor> routes;
    friend bool operator==(const SiteDescriptor &, const SiteDescriptor &) = default;
};

} // namespace tarvio
