#pragma once

#include "sites/site_descriptor.h"
#include "ui/weblogin/site_data_row.h"

#include <QList>
#include <QNetworkCookie>
#include <QPointer>
#include <QWidget>

#include <functional>

class QStackedWidget;
class QVBoxLayout;

namespace tarvio {
class CookieManager;
}

namespace tarvio::ui {

class BrowserCookieJar;

// The site-data manager: one row per site for which the cookie store or the login browser holds
// login data, with whether the stored cookies still give a session, and one clear button per
// site that deletes the site's stored cookies and the login browser's cookies of the site. The
// browser engine cannot list local and session storage per site, so those columns show none.
//
// A browser cookie belongs to a site when its domain is one of the site's web-data domains or a
// subdomain of one (label boundaries: "x.com" is not "netflix.com"); a row shows exactly what its
// clear button removes. Main thread only.
class SiteDataManager final : public QWidget {
    Q_OBJECT

public:
    // `jar` may be null (no login browser: only the cookie store is shown and cleared). Both must
    // outlive the manager; `onClose` is called by the close button.
    SiteDataManager(CookieManager &cookieStore, BrowserCookieJar *jar, std::function<void()> onClose,
                    QWidget *parent = nullptr);

    [[nodiscard]] const QList<SiteDataInfo> &siteDataList() const { return m_siteDataList; }

    // Rebuilds the rows from the stores and the registered sites.
    void loadSiteData();
    // Clears one site's stored cookies and its browser cookies, then rebuilds the rows.
    void clearSite(const QString &siteKey);

    // The rows for the stored sites and the browser's cookies, one per site, in key order.
    [[nodiscard]] static QList<SiteDataInfo> buildRows(CookieManager &cookieStore,
                                                       const QList<SiteDescriptor> &descriptors,
                                                       const QList<QNetworkCookie> &browserCookies);
    // The domains a site's browser data are matched against: the effective web-data domains of
    // its session policy, or the key itself for a site without a descriptor.
    [[nodiscard]] static QStringList webDataDomains(const QString &siteKey, const QList<SiteDescriptor> &descriptors);
    // The browser cookies of one site (see webDataDomains), on label boundaries.
    [[nodiscard]] static QList<QNetworkCookie> browserCookiesOfSite(const QList<QNetworkCookie> &cookies,
                                                                    const QString &siteKey,
                                                                    const QList<SiteDescriptor> &descriptors);

protected:
    void showEvent(QShowEvent *event) override;
    // A new theme builds the whole view again in its colours.
    void changeEvent(QEvent *event) override;

private:
    void buildBody();
    void rebuildView();

    CookieManager &m_cookieStore;
    QPointer<BrowserCookieJar> m_jar;
    std::function<void()> m_onClose;
    QList<SiteDataInfo> m_siteDataList;
    // The view's parts, made anew for each theme; `m_builtForPalette` is the palette they were
    // made in.
    QWidget *m_body = nullptr;
    qint64 m_builtForPalette = 0;
    QStackedWidget *m_stack = nullptr;
    QWidget *m_rowsHolder = nullptr;
    QVBoxLayout *m_rows = nullptr;
};

} // namespace tarvio::ui
