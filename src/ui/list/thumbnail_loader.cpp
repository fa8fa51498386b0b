/*
 * Turns an image address into a callback with a decoded image. A fetch is answered from the memory
 * cache, joins the waiters of a running request, or starts a request on the pool; the reply is
 * decoded there, then finish() on the main thread fills the cache and calls the waiters. Cache and
 * pending table share one key, the result of requestUrl(), so both spellings of an address meet in
 * one entry.
 */
#include "ui/list/thumbnail_loader.h"

#include "platform/dispatch.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "storage/proxy_config.h"

#include <QUrl>

namespace tarvio::ui {
namespace {

// About 64 MiB of decoded images, counted in KiB.
constexpr int kBudgetKiB = 64 * 1024;

} // namespace

ThumbnailLoader::ThumbnailLoader(const CoreServices &services, QObject *parent)
    : ThumbnailLoader(services, Options{}, parent) {}

ThumbnailLoader::ThumbnailLoader(const CoreServices &services, Options options, QObject *parent)
    : QObject(parent), m_services(services), m_options(options), m_images(kBudgetKiB) {}

QString ThumbnailLoader::requestUrl(const QString &url) const {
    if (m_options.upgradeToHttps && url.startsWith(QLatin1String("http://")))
        return QStringLiteral("https://") + url.mid(7);
    return url;
}

QImage ThumbnailLoader::cached(const QString &url) const {
    const QImage *image = m_images.object(requestUrl(url));
    return image ? *image : QImage();
}

void ThumbnailLoader::fetch(const QString &url, QObject *receiver, std::function<void(const QImage &)> done,
                            bool logFailures) {
    const QString address = requestUrl(url);
    const QUrl parsed(address, QUrl::StrictMode);
    // A relative text such as "a/b.jpg" can parse as valid, hence the separate scheme test.
    if (!parsed.isValid() || parsed.scheme().isEmpty())
        return;
    if (const QImage *image = m_images.object(address)) {
        done(*image);
        return;
    }
    // Must be asked before the next line, because operator[] creates the entry.
    const bool running = m_pending.contains(address);
    Pending &pending = m_pending[address];
    pending.waiters.append(Waiter{receiver, std::move(done)});
    // One waiter that wants the log line is enough for a shared request.
    pending.logFailures = pending.logFailures || logFailures;
    if (running)
        return;

    platform::HttpRequest request;
    request.url = parsed;
    request.connectTimeoutMs = kTimeoutMs;
    request.totalTimeoutMs = kTimeoutMs;
    // Applied before dispatch, so the pool works on its own copy of the request and never reads
    // the settings.
    ProxyConfig(m_services.settings, m_services.secrets).apply(request);
    ++m_requests;
    QPointer<ThumbnailLoader> self(this);
    // The request blocks, so it runs on the pool; what it gives comes back to the main thread.
    platform::dispatchGlobal([self, address, request] {
        platform::HttpClient client;
        const platform::HttpResult result = client.perform(request);
        QImage image;
        QString failure;
        const int status = result.status > 0 ? result.status : -1;
        if (!result.ok()) {
            failure = QStringLiteral("[Tarvio] 封面图加载失败: url=%1 error=%2").arg(address, result.errorText);
        } else if (result.body.isEmpty()) {
            failure = QStringLiteral("[Tarvio] 封面图无数据: url=%1 status=%2").arg(address).arg(status);
        } else {
            // Scaling keeps the proportions: 1280x960 becomes 480x360. Smaller images are not
            // enlarged.
            image = QImage::fromData(result.body);
            if (image.isNull())
                failure = QStringLiteral("[Tarvio] 封面图解码失败: url=%1 size=%2 status=%3")
                              .arg(address)
                              .arg(result.body.size())
                              .arg(status);
            else if (image.width() > kKeptSize.width() || image.height() > kKeptSize.height())
                image = image.scaled(kKeptSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        }
        platform::dispatchMain([self, address, image, failure] {
            if (!self)
                return;
            // Read before finish(), which removes the entry holding the flag.
            if (!failure.isEmpty() && self->m_pending.value(address).logFailures)
                platform::logLine(failure);
            self->finish(address, image);
        });
    });
}

void ThumbnailLoader::finish(const QString &url, const QImage &image) {
    // The cost is in KiB, at least 1 so that tiny images still count: 640x360 at 4 bytes a pixel
    // is 921600 bytes, or 900.
    if (!image.isNull())
        m_images.insert(url, new QImage(image), std::max<int>(1, static_cast<int>(image.sizeInBytes() / 1024)));
    // Taken out before the callbacks run, so one that calls fetch() again cannot alter the list
    // being walked.
    const Pending pending = m_pending.take(url);
    for (const Waiter &waiter : pending.waiters) {
        if (waiter.receiver)
            waiter.done(image);
    }
}

} // namespace tarvio::ui
