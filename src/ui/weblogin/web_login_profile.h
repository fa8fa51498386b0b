#pragma once

#include "ui/weblogin/browser_cookie_jar.h"

#include <QMap>
#include <QPointer>
#include <QString>

#include <tuple>

class QWebEngineProfile;

namespace tarvio::ui {

// The login browser's one profile: a named, persistent browser profile whose cookies and site
// storage live in a folder of the application (so a login survives between windows and
// launches), and a mirror of its cookie store that the windows read. Every login window uses
// the application's one instance (forApplication); tests make their own on a temporary folder.
//
// Creating the first profile starts the browser engine. Main thread only; destroy it before the
// application object (forApplication's instance goes when the application is about to quit).
class WebLoginProfile final : public BrowserCookieJar {
    Q_OBJECT

public:
    // `storageFolder` is created when missing and holds the profile's files.
    explicit WebLoginProfile(const QString &storageFolder, QObject *parent = nullptr);
    ~WebLoginProfile() override;

    // The application's profile, in `applicationSupport` + "/WebLogin"; created on first use.
    static WebLoginProfile &forApplication(const QString &applicationSupport);

    [[nodiscard]] QWebEngineProfile *profile() const { return m_profile; }

    [[nodiscard]] QList<QNetworkCookie> cookies() const override;
    void deleteCookie(const QNetworkCookie &cookie) override;

    // A page of this profile lives inside `window`; the window is deleted before the profile is,
    // since a page must never outlive its profile.
    void adoptWindow(QWidget *window);

private:
    using CookieKey = std::tuple<QString, QString, QByteArray>; // domain, path, name
    static CookieKey keyOf(const QNetworkCookie &cookie);
    void noteChange();

    QWebEngineProfile *m_profile = nullptr;
    QMap<CookieKey, QNetworkCookie> m_cookies;
    QList<QPointer<QWidget>> m_windows;
    bool m_changePending = false;
};

} // namespace tarvio::ui
