// Fragment, key and text requests of the fragment engine, and AES-128 decryption.

#include "engines/download_request_headers.h"
#include "engines/download_request_redirect_delegate.h"
#include "engines/fragment_download_context.h"
#include "engines/fragment_download_engine.h"
#include "platform/crypto.h"

#include <QRegularExpression>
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

FragmentFailure tooLargeFragment(qint64 limit, int index) {
    return TransferError{platform::HttpError::Aborted,
                         QStringLiteral("片段超过 %1 字节上限 (fragment %2)").arg(limit).arg(index)};
}

FragmentFailure rangeMismatch(const FragmentRef &fragment, const QByteArray &contentRange) {
    return TransferError{platform::HttpError::Transport,
                         QStringLiteral("Content-Range \"%1\" 不是请求的 bytes=%2-%3 (fragment %4)")
                             .arg(QString::fromLatin1(contentRange.left(200)))
                             .arg(fragment.byteRange->first)
                             .arg(fragment.byteRange->second - 1)
                             .arg(fragment.index)};
}

struct ContentRange {
    qint64 first = 0;
    qint64 last = 0;
    std::optional<qint64> total;
};

// "bytes a-b/n" or "bytes a-b/*"; nothing when unreadable or b < a.
std::optional<ContentRange> parseContentRange(const QByteArray &header) {
    static const QRegularExpression pattern(QStringLiteral(R"(^\s*bytes\s+(\d{1,18})-(\d{1,18})/(\d{1,18}|\*)\s*$)"),
                                            QRegularExpression::CaseInsensitiveOption);
    const auto match = pattern.match(QString::fromLatin1(header));
    if (!match.hasMatch())
        return std::nullopt;
    ContentRange range{match.captured(1).toLongLong(), match.captured(2).toLongLong(), std::nullopt};
    if (match.captured(3) != u"*")
        range.total = match.captured(3).toLongLong();
    if (range.last < range.first)
        return std::nullopt;
    return range;
}

} // namespace

platform::HttpRequest FragmentDownloadEngine::baseRequest(const QUrl &url) const {
    platform::HttpRequest request;
    request.url = url;
    request.connectTimeoutMs = int(m_timing.connectTimeout.count());
    m_proxy.apply(request);
    return request;
}

void FragmentDownloadEngine::setRequestHeaders(platform::HttpRequest &request, const QMap<QString, QString> &headers,
                                              const std::optional<DownloadRequestProfile> &profile) const {
    const auto built = DownloadRequestHeaders::build(request.url, profile, headers, m_cookies.get());
    for (auto it = built.cbegin(); it != built.cend(); ++it)
        platform::setHeader(request.headers, it.key().toUtf8(), it.value().toUtf8());
}

std::expected<QByteArray, FragmentFailure>
FragmentDownloadEngine::downloadSingleFragment(const FragmentRef &fragment, const QMap<QString, QString> &headers,
                                               const std::optional<DownloadRequestProfile> &profile,
                                               const platform::CancellationToken *cancel) {
    const QUrl url(fragment.url);
    if (!isFetchable(url))
        return std::unexpected(FragmentError::invalidUrl(fragment.url));
    const auto range = fragment.byteRange;
    if (range && (range->first < 0 || range->second <= range->first))
        return std::unexpected(FragmentError::emptyResponse(fragment.index));
    const qint64 maxBytes = m_timing.maxFragmentBytes;
    const qint64 wanted = range ? range->second - range->first : -1;
    if (wanted > maxBytes)
        return std::unexpected(tooLargeFragment(maxBytes, fragment.index));

    platform::HttpRequest request = baseRequest(url);
    request.idleTimeoutMs = int(m_timing.fragmentIdleTimeout.count());
    request.totalTimeoutMs = int(m_timing.fragmentTotalTimeout.count());
    setRequestHeaders(request, headers, profile);
    if (range) {
        platform::setHeader(request.headers, "Range",
                            QByteArray("bytes=") + QByteArray::number(range->first) + '-' +
                                QByteArray::number(range->second - 1));
    }

    DownloadRequestRedirectDelegate delegate(request, profile, headers, m_cookies.get());
    platform::HttpHooks hooks;
    delegate.install(hooks);
    // What the answer holds before the asked part (a server that ignored the range sends the
    // whole resource), and whether the asked part may end before its end (the resource ends
    // there).
    qint64 skip = 0;
    std::optional<qint64> resourceSize;
    std::optional<FragmentFailure> refused;
    hooks.onResponseHead = [&](const platform::HttpResponseHead &head) {
        // Error pages are not worth receiving.
        if (head.status >= 400)
            return false;
        if (!range)
            return true;
        if (head.status == 206) {
            const auto contentRange = head.header("Content-Range");
            const auto served = contentRange ? parseContentRange(*contentRange) : std::nullopt;
            if (contentRange && (!served || served->first != range->first)) {
                refused = rangeMismatch(fragment, contentRange->trimmed());
                return false;
            }
            if (served)
                resourceSize = served->total;
            return true;
        }
        // The whole resource: the part is cut out of it as it streams past, but never out of
        // more than a fragment may be.
        const qint64 length = head.contentLength();
        if (length > maxBytes) {
            refused = tooLargeFragment(maxBytes, fragment.index);
            return false;
        }
        skip = range->first;
        if (length >= 0)
            resourceSize = length;
        return true;
    };
    QByteArray body;
    qint64 received = 0;
    bool complete = false;
    bool tooLarge = false;
    hooks.onData = [&](const char *data, qint64 size) {
        received += size;
        if (received > maxBytes) {
            tooLarge = true;
            return false;
        }
        if (skip > 0) {
            const qint64 dropped = std::min(skip, size);
            skip -= dropped;
            data += dropped;
            size -= dropped;
        }
        if (wanted < 0) {
            body.append(data, size);
            return true;
        }
        // A server that runs past the asked end is cut off there.
        body.append(data, std::min(size, wanted - body.size()));
        complete = body.size() == wanted;
        return !complete;
    };
    const platform::HttpResult result = m_http.perform(request, hooks, cancel);

    if (refused)
        return std::unexpected(*refused);
    if (result.error == platform::HttpError::Refused && result.status >= 400)
        return std::unexpected(FragmentError::httpError(result.status, fragment.index));
    if (tooLarge)
        return std::unexpected(tooLargeFragment(maxBytes, fragment.index));
    if (!complete && !result.ok())
        return std::unexpected(transferError(result));
    if (result.status >= 400)
        return std::unexpected(FragmentError::httpError(result.status, fragment.index));
    if (range && !complete) {
        // Shorter than asked: only a resource that ends there may give less.
        const bool endsThere = resourceSize && range->first + body.size() == *resourceSize && !body.isEmpty();
        if (!endsThere) {
            return std::unexpected(TransferError{platform::HttpError::Transport,
                                                 QStringLiteral("响应只有范围的 %1/%2 字节 (fragment %3)")
                                                     .arg(body.size())
                                                     .arg(wanted)
                                                     .arg(fragment.index)});
        }
    }
    if (body.isEmpty())
        return std::unexpected(FragmentError::emptyResponse(fragment.index));
    return body;
}

std::expected<QByteArray, FragmentFailure>
FragmentDownloadEngine::fetchKeyData(const QString &urlText, const QMap<QString, QString> &headers,
                                     const std::optional<DownloadRequestProfile> &requestProfile,
                                     const platform::CancellationToken *cancel, int fragmentIndex) {
    const QUrl url(urlText);
    if (!isFetchable(url))
        return std::unexpected(FragmentError::invalidUrl(urlText));
    platform::HttpRequest request = baseRequest(url);
    request.idleTimeoutMs = int(m_timing.keyIdleTimeout.count());
    setRequestHeaders(request, headers, requestProfile);

    DownloadRequestRedirectDelegate delegate(request, requestProfile, headers, m_cookies.get());
    platform::HttpHooks hooks;
    delegate.install(hooks);
    // An error page is no key, however long it is.
    hooks.onResponseHead = [](const platform::HttpResponseHead &head) { return head.status < 400; };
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
    if (result.status >= 400 &&
        (result.error == platform::HttpError::Refused || result.error == platform::HttpError::None))
        return std::unexpected(FragmentError::httpError(result.status, fragmentIndex));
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

std::expected<QString, FragmentFailure> FragmentDownloadEngine::fetchLiveText(const QString &urlText,
                                                                              const FragmentDownloadContext &ctx) {
    const QUrl url(urlText);
    if (!isFetchable(url))
        return std::unexpected(FragmentError::invalidUrl(urlText));
    const FragmentPlan &plan = ctx.plan;
    platform::HttpRequest request = baseRequest(url);
    request.idleTimeoutMs = int(m_timing.textIdleTimeout.count());
    request.totalTimeoutMs = int(m_timing.fragmentTotalTimeout.count());
    setRequestHeaders(request, plan.headers, plan.requestProfile);

    DownloadRequestRedirectDelegate delegate(request, plan.requestProfile, plan.headers, m_cookies.get());
    platform::HttpHooks hooks;
    delegate.install(hooks);
    hooks.onResponseHead = [](const platform::HttpResponseHead &head) { return head.status < 400; };
    QByteArray body;
    bool tooLarge = false;
    hooks.onData = [&](const char *data, qint64 size) {
        if (body.size() + size > kMaxPlaylistBytes) {
            tooLarge = true;
            return false;
        }
        body.append(data, size);
        return true;
    };
    const platform::HttpResult result = m_http.perform(request, hooks, &ctx.cancellation);
    if (result.status >= 400 &&
        (result.error == platform::HttpError::Refused || result.error == platform::HttpError::None))
        return std::unexpected(FragmentError::httpError(result.status, ctx.fragmentIndex.load()));
    if (tooLarge) {
        return std::unexpected(FragmentError::manifestParseFailed(
            QStringLiteral("超过 %1 MiB 上限").arg(kMaxPlaylistBytes >> 20)));
    }
    if (!result.ok())
        return std::unexpected(transferError(result));
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(body);
    if (decoder.hasError())
        return std::unexpected(FragmentError::manifestParseFailed(QStringLiteral("不是 UTF-8 文本")));
    return text;
}

// MARK: - Decryption

std::expected<QByteArray, FragmentFailure> FragmentDownloadEngine::fetchAndDecrypt(const FragmentRef &fragment,
                                                                                   FragmentDownloadContext &ctx,
                                                                                   FragmentKeyCache &keys) {
    auto bytes = downloadSingleFragment(fragment, ctx.plan.headers, ctx.plan.requestProfile, &ctx.cancellation);
    if (!bytes || !fragment.decryptInfo || fragment.decryptInfo->method != QLatin1String("AES-128"))
        return bytes;
    return decryptFragment(*bytes, *fragment.decryptInfo, keys, ctx.plan, &ctx.cancellation, fragment.index);
}

std::expected<QByteArray, FragmentFailure>
FragmentDownloadEngine::decryptFragment(const QByteArray &data, const HLSDecryptInfo &info, FragmentKeyCache &keys,
                                        const FragmentPlan &plan, const platform::CancellationToken *cancel,
                                        int fragmentIndex) {
    QByteArray key;
    if (info.key) {
        key = *info.key;
    } else if (info.keyUrl) {
        std::lock_guard fetchGuard(keys.fetchLock);
        if (auto cached = keys.find(*info.keyUrl)) {
            key = *cached;
        } else {
            auto fetched = fetchKeyData(*info.keyUrl, plan.headers, plan.requestProfile, cancel, fragmentIndex);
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
