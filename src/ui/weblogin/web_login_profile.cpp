#include "ui/weblogin/web_login_profile.h"

#include "platform/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <QWidget>

#include <unistd.h>

namespace tarvio::ui {

namespace {

constexpr auto kProfileName = "TarvioLogin";

// The browser engine's sandbox refuses to start for the root user; without it the engine runs
// unsandboxed, the only way it runs as root at all. Read once, when the engine starts.
void allowRootWithoutSandbox() {
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

// The engine's own identity without its "QtWebEngine/x.y.z" token: sites refuse embedded
// browsers they recognise, and the rest of the text is an ordinary desktop browser's.
QString desktopUserAgent(const QString &engineAgent) {
    QStringList parts = engineAgent.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    parts.removeIf([](const QString &part) { return part.startsWith(QLatin1String("QtWebEngine/")); });
    return parts.join(QLatin1Char(' '));
}

} // namespace

WebLoginProfile::WebLoginProfile(const QString &storageFolder, QObject *parent) : BrowserCookieJar(parent) {
    allowRootWithoutSandbox();
    QDir().mkpath(storageFolder);
    m_profile = new QWebEngineProfile(QString::fromLatin1(kProfileName), this);
    m_profile->setPersistentStoragePath(storageFolder + QStringLiteral("/storage"));
    m_profile->setCachePath(storageFolder + QStringLiteral("/cache"));
    // A login made of session cookies must survive the window as well.
    m_profile->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
    m_profile->setHttpUserAgent(desktopUserAgent(m_profile->httpUserAgent()));

    QWebEngineCookieStore *store = m_profile->cookieStore();
    connect(store, &QWebEngineCookieStore::cookieAdded, this, [this](const QNetworkCookie &cookie) {
        m_cookies.insert(keyOf(cookie), cookie);
        noteChange();
    });
    connect(store, &QWebEngineCookieStore::cookieRemoved, this, [this](const QNetworkCookie &cookie) {
        if (m_cookies.remove(keyOf(cookie)) > 0)
            noteChange();
    });
    // Reports the stored cookies through cookieAdded.
    store->loadAllCookies();
}

WebLoginProfile::~WebLoginProfile() {
    for (const QPointer<QWidget> &window : std::as_const(m_windows))
        delete window.data();
}

WebLoginProfile &WebLoginProfile::forApplication(const QString &applicationSupport) {
    static QPointer<WebLoginProfile> instance;
    if (!instance) {
        instance = new WebLoginProfile(applicationSupport + QStringLiteral("/WebLogin"));
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { delete instance.data(); });
    }
    return *instance;
}

WebLoginProfile::CookieKey WebLoginProfile::keyOf(const QNetworkCookie &cookie) {
    return {cookie.domain(), cookie.path(), cookie.name()};
}

QList<QNetworkCookie> WebLoginProfile::cookies() const { return m_cookies.values(); }

void WebLoginProfile::deleteCookie(const QNetworkCookie &cookie) {
    m_profile->cookieStore()->deleteCookie(cookie);
    if (m_cookies.remove(keyOf(cookie)) > 0)
        noteChange();
}

void WebLoginProfile::adoptWindow(QWidget *window) {
    m_windows.removeIf([](const QPointer<QWidget> &known) { return known.isNull(); });
    m_windows.append(window);
}

void WebLoginProfile::noteChange() {
    if (m_changePending)
        return;
    m_changePending = true;
    QTimer::singleShot(0, this, [this] {
        m_changePending = false;
        emit cookiesChanged();
    });
}

} // namespace tarvio::ui
