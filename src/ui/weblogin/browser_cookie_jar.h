#pragma once

#include <QList>
#include <QNetworkCookie>
#include <QObject>

namespace tarvio::ui {

// The cookies of the login browser as the windows see them: the site-data manager lists and
// clears them, the login view captures them. The browser engine reports its cookies one by one
// and at its own pace, so a jar answers with what it knows now and says when that changed.
// Main thread only.
class BrowserCookieJar : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Every cookie the browser holds, as far as it has reported them.
    [[nodiscard]] virtual QList<QNetworkCookie> cookies() const = 0;
    // Removes one cookie (matched by name, domain and path) from the browser.
    virtual void deleteCookie(const QNetworkCookie &cookie) = 0;

signals:
    // Cookies were added or removed; emitted once per turn of the event loop at most.
    void cookiesChanged();
};

} // namespace tarvio::ui
