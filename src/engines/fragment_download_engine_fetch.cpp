// Fragment, key and text requests of the fragment engine, and AES-128 decryption.

#include "engines/download_request_headers.h"
#include "engines/download_request_redirect_delegate.h"
#include "engines/fragment_download_context.h"
#include "engines/fragment_download_engine.h"
#include "platform/crypto.h"

#include <QStringDecoder>
#include <QtEndian>

namespace tarvio {
namespace {

// Only http(s) with a host is ever fetched: a playlist may name file:, data: or anything else.
bool isFetchable(const QUrl &url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

TransferError transferError(const platform::HttpResult &result) {
    return TransferError{result.error, result.errorText.isEmpty() ? platform::describe(result.error) : result.errorText};
}

} // namespace

platform::HttpRequest FragmentDownloadEngine::baseRequest(const QUrl &url) const {
    platform::HttpRequest request;
    request.url = url;
    request.connectTimeoutMs = int(m_timing.connectTimeout.count());
    m_proxy.apply(request);
    return request;
}

std::expected<QByteArray, FragmentFailure>
FragmentDownloadEngine::downloadSingleFragment(const FragmentRef &fragment, const QMap<QString, QString> &headers,
                                               const std::optional<DownloadRequestProfile> &profile,
                                               const platform::CancellationToken *cancel) {
    const QUrl url(fragment.url);
    if (!isFetchable(url))
        return std::unexpected(FragmentError::invalidUrl(fragment.url));
    if (fragment.byteRange && (fragment.byteRange->first < 0 || fragment.byteRange->second <= fragment.byteRange->first))
        return std::unexpected(FragmentError::emptyResponse(fragment.index));

    platform::HttpRequest request = baseRequest(url);
    request.idleTimeoutMs = int(m_timing.fragmentIdleTimeout.count());
    request.totalTimeoutMs = int(m_timing.fragmentTotalTimeout.count());
    const auto built = DownloadRequestHeaders::build(url, profile, headers, m_cookies.get());
    for (auto it = built.cbegin(); it != built.cend(); ++it)
        platform::setHeader(request.headers, it.key().toUtf8(), it.value().toUtf8());
    if (fragment.byteRange) {
        platform::setHeader(request.headers, "Range",
                            QByteArray("bytes=") + QByteArray::number(fragment.byteRange->first) + '-' +
                                QByteArray::number(fragment.byteRange->second - 1));
    }

    DownloadRequestRedirectDelegate delegate(request, profile, headers, m_cookies.get());
    platform::HttpHooks hooks;
    delegate.install(hooks);
    // Error pages are not worth receiving.
    hooks.onResponseHead = [](const platform::HttpResponseHead &head) { return head.status < 400; };
    QByteArray body;
    bool tooLarge = false;
    hooks.onData = [&](const char *data, qint64 size) {
        if (body.size() + size > kMaxFragmentBytes) {
            tooLarge = true;
            return false;
        }
        body.append(data, size);
        return true;
    };
    const platform::HttpResult result = m_http.perform(request, hooks, cancel);

    if (result.error == platform::HttpError::Refused && result.status >= 400)
        return std::unexpected(FragmentError::httpError(result.status, fragment.index));
    if (tooLarge) {
        return std::unexpected(TransferError{platform::HttpError::Aborted,
                                             QStringLiteral("片段超过 %1 MiB 上限 (fragment %2)")
                                                 .arg(kMaxFragmentBytes >> 20)
                                                 .arg(fragment.index)});
    }
    if (!result.ok())
        return std::unexpected(transferError(result));
    if (result.status >= 400)
        return std::unexpected(FragmentError::httpError(result.status, fragment.index));
    if (fragment.byteRange && result.status == 200) {
        // The server ignored the range and sent the whole resource: take the range out of it.
        const qint64 start = fragment.byteRange->first;
        const qint64 length = fragment.byteRange->second - start;
        if (body.size() != length)
            body = body.size() >= fragment.byteRange->second ? body.mid(start, length) : QByteArray();
    }
    if (body.isEmpty())
        return std::unexpected(FragmentError::emptyResponse(fragment.index));
    return body;
}

std::expected<QByteArray, FragmentFailure>
FragmentDownloadEngine::fetchKeyData(const QString &urlText, const QMap<QString, QString> &headers,
                                     const std::optional<DownloadRequestProfile> &requestProfile,
                                     const platform::CancellationToken *cancel) {
    const QUrl url(urlText);
    if (!isFetchable(url))
        return std::unexpected(FragmentError::invalidUrl(urlText));
    platform::HttpRequest request = baseRequest(url);
    request.idleTimeoutMs = int(m_timing.keyIdleTimeout.count());
    const auto built = DownloadRequestHeaders::build(url, requestProfile, headers, m_cookies.get());
    for (auto it = built.cbegin(); it != built.cend(); ++it)
        platform::setHeader(request.headers, it.key().toUtf8(), it.value().toUtf8());

    DownloadRequestRedirectDelegate delegate(request, requestProfile, headers, m_cookies.get());
    platform::HttpHooks hooks;
    delegate.install(hooks);
    QByteArray body;
    qint64 received = 0;
    hooks.onData = [&](const char *data, qint64 size) {
        received += size;
        if (received > kMaxKeyBodyBytes)
            return false;
        body.append(data, size);
        return true;
    };
    const platform::HttpResult result = m_http.perform(request, hooks, cancel);
    if (received > kMaxKeyBodyBytes)
        return std::unexpected(FragmentError::invalidKeyLength(received));
    if (!result.ok())
        return std::unexpected(transferError(result));
    if (body.size() != 16)
        return std::unexpected(FragmentError::invalidKeyLength(body.size()));
    return body;
}

std::optional<QString> FragmentDownloadEngine::fetchRemoteContent(const QString &urlText,
                                                                  const platform::CancellationToken *cancel) {
    const QUrl url(urlText);
    if (!isFetchable(url))
        return std::nullopt;
    platform::HttpRequest request = baseRequest(url);
    request.idleTimeoutMs = int(m_timing.textIdleTimeout.count());
    platform::HttpHooks hooks;
    QByteArray body;
    hooks.onData = [&](const char *data, qint64 size) {
        if (body.size() + size > kMaxPlaylistBytes)
            return false;
        body.append(data, size);
        return true;
    };
    const platform::HttpResult result = m_http.perform(request, hooks, cancel);
    if (!result.ok())
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(body);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// MARK: - Decryption

std::expected<QByteArray, FragmentFailure> FragmentDownloadEngine::fetchAndDecrypt(const FragmentRef &fragment,
                                                                                   FragmentDownloadContext &ctx,
                                                                                   FragmentKeyCache &keys) {
    auto bytes = downloadSingleFragment(fragment, ctx.plan.headers, ctx.plan.requestProfile, &ctx.cancellation);
    if (!bytes || !fragment.decryptInfo || fragment.decryptInfo->method != QLatin1String("AES-128"))
        return bytes;
    return decryptFragment(*bytes, *fragment.decryptInfo, keys, ctx.plan, &ctx.cancellation);
}

std::expected<QByteArray, FragmentFailure>
FragmentDownloadEngine::decryptFragment(const QByteArray &data, const HLSDecryptInfo &info, FragmentKeyCache &keys,
                                        const FragmentPlan &plan, const platform::CancellationToken *cancel) {
    QByteArray key;
    if (info.key) {
        key = *info.key;
    } else if (info.keyUrl) {
        std::lock_guard fetchGuard(keys.fetchLock);
        if (auto cached = keys.find(*info.keyUrl)) {
            key = *cached;
        } else {
            auto fetched = fetchKeyData(*info.keyUrl, plan.headers, plan.requestProfile, cancel);
            if (!fetched)
                return std::unexpected(fetched.error());
            key = *fetched;
            keys.store(*info.keyUrl, key);
        }
    } else {
        return std::unexpected(FragmentError::missingDecryptKey());
    }
    const QByteArray iv = info.iv ? *info.iv : ivForSequence(info.mediaSequence);
    if (key.size() != 16)
        return std::unexpected(FragmentError::invalidKeyLength(key.size()));
    auto plain = aes128CbcDecrypt(data, key, iv);
    if (!plain)
        return std::unexpected(plain.error());
    return *std::move(plain);
}

std::expected<QByteArray, FragmentError> FragmentDownloadEngine::aes128CbcDecrypt(const QByteArray &data,
                                                                                  const QByteArray &key,
                                                                                  const QByteArray &iv) {
    if (key.size() != 16)
        return std::unexpected(FragmentError::invalidKeyLength(key.size()));
    if (iv.size() < 16)
        return std::unexpected(FragmentError::decryptFailed(-1));
    auto plain = platform::aes128CbcDecrypt(data, key, QByteArrayView(iv).first(16));
    if (!plain)
        return std::unexpected(FragmentError::decryptFailed(-1));
    return *std::move(plain);
}

QByteArray FragmentDownloadEngine::ivForSequence(qint64 mediaSequence) {
    QByteArray iv(16, '\0');
    qToBigEndian(quint64(mediaSequence), iv.data() + 8);
    return iv;
}

} // namespace tarvio
