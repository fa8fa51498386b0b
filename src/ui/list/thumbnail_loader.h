#pragma once

#include "storage/core_services.h"

#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

namespace tarvio::ui {

// Fetches the remote thumbnails that the task rows and the detail view show until the manager
// has cached a copy on disk; the images are for display only and are never written anywhere.
// One loader serves every row of the main window and its detail view and lives as long as the
// window, so a rebuilt list (a theme or language change) does not fetch again: an image fetched
// once is kept in memory (scaled to fit kKeptSize, within a bounded budget) and a fetch already
// on its way is joined instead of being repeated. A failed fetch is not remembered: the next
// caller asks again.
//
// Each request: an address beginning with "http://" is asked for as "https://", 15 s in all,
// the user's proxy settings as they are at the time of the request. The status code plays no
// part: a body that decodes as an image is shown. Main thread only; the requests block on the
// pool and their answers come back to the main thread.
class ThumbnailLoader final : public QObject {
    Q_OBJECT

public:
    struct Options {
        // Off only where the test server speaks plain HTTP.
        bool upgradeToHttps = true;
    };
    static constexpr int kTimeoutMs = 15'000;
    static constexpr QSize kKeptSize{640, 360};

    // `services` (the proxy settings) must outlive the loader.
    explicit ThumbnailLoader(const CoreServices &services, QObject *parent = nullptr);
    ThumbnailLoader(const CoreServices &services, Options options, QObject *parent = nullptr);

    // The address asked for `url`: "http://" becomes "https://" (unless switched off), other
    // texts stay as they are.
    [[nodiscard]] QString requestUrl(const QString &url) const;
    // The image fetched earlier for `url`; null when there is none.
    [[nodiscard]] QImage cached(const QString &url) const;
    // Calls `done` with the image of `url`: at once when it is at hand, else once the fetch
    // ends, on the main thread, with a null image when it failed (unless `receiver` is gone by
    // then). A text that makes no valid URL does nothing: `done` is never called. With
    // `logFailures`, a failure writes one log line naming the address asked for, with the
    // error, or the status (-1 when no response came) and, for a body that is no image, its
    // size.
    void fetch(const QString &url, QObject *receiver, std::function<void(const QImage &)> done, bool logFailures = true);
    // The requests sent so far.
    [[nodiscard]] int requestCount() const { return m_requests; }

private:
    struct Waiter {
        QPointer<QObject> receiver;
        std::function<void(const QImage &)> done;
    };
    struct Pending {
        QList<Waiter> waiters;
        bool logFailures = false;
    };
    void finish(const QString &url, const QImage &image);

    const CoreServices &m_services;
    Options m_options;
    QCache<QString, QImage> m_images;
    QHash<QString, Pending> m_pending;
    int m_requests = 0;
};

} // namespace tarvio::ui
