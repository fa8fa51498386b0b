// Fragment, key and text requests of the fragment engine, and AES-128 decryption.

#include "engines/download_error.h"
#include "engines/download_request_headers.h"
#include "engines/download_request_redirect_delegate.h"
#include "engines/fragment_body.h"
#include "engines/fragment_download_context.h"
#include "engines/fragment_download_engine.h"
#include "engines/manifest_text_reader.h"
#include "platform/crypto.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QtEndian>

#include <cerrno>
#include <cstring>

namespace tarvio {
namespace {

// Only http(s) with a host is ever fetched: a playlist may name file:, data: or anything else.
bool isFetchable(const QUrl &url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

TransferError transferError(const platform::HttpResult &result) {
    // The transfer's own text is preferred; the generic description for the error code fills in
    // only when that text is empty.
    return TransferError{result.error, result.errorText.isEmpty() ? platform::describe(result.error) : result.errorText};
}

// Used for three cases in fetchFragment: a range planned too long, a whole resource announced too
// long, and a body that grows too long while it arrives.
FragmentFailure tooLargeFragment(qint64 limit, int index) {
    return TransferError{platform::HttpError::Aborted,
                         QStringLiteral("片段超过 %1 字节上限 (fragment %2)").arg(limit).arg(index)};
}

// Dereferences byteRange, so it may be called only for a fragment that has one. The message prints
// the inclusive end, as the request did: a byteRange of 100 and 200 reads "bytes=100-199". The
// server's header is cut to 200 bytes so that it cannot flood the message.
FragmentFailure rangeMismatch(const FragmentRef &fragment, const QByteArray &contentRange) {
    return TransferError{platform::HttpError::Transport,
                         QStringLiteral("Content-Range \"%1\" 不是请求的 bytes=%2-%3 (fragment %4)")
                             .arg(QString::fromLatin1(contentRange.left(200)))
                             .arg(fragment.byteRange->first)
                             .arg(fragment.byteRange->second - 1)
                             .arg(fragment.index)};
}

// Both ends are inclusive, as in the header, while the second value of FragmentRef::byteRange lies
// one past the end. Comparisons between the two therefore need a "- 1". total stays empty when the
// server sent "*".
struct ContentRange {
    qint64 first = 0;
    qint64 last = 0;
    std::optional<qint64> total;
};

// "bytes a-b/n" or "bytes a-b/*"; nothing when unreadable or b < a.
std::optional<ContentRange> parseContentRange(const QByteArray &header) {
    // At most 18 digits are accepted, so every number that matches fits a qint64 and toLongLong
    // cannot overflow.
    static const QRegularExpression pattern(QStringLiteral(R"(^\s*bytes\s+(\d{1,18})-(\d{1,18})/(\d{1,18}|\*)\s*$)"),
                                            QRegularExpression::CaseInsensitiveOption);
    const auto match = pattern.match(QString::fromLatin1(header));
    if (!match.hasMatch())
        return std::nullopt;
    ContentRange range{match.captured(1).toLongLong(), match.captured(2).toLongLong(), std::nullopt};
    if (match.captured(3) != u"*")
        range.total = match.captured(3).toLongLong();
    // Only the order of the ends is checked here; whether last lies within total is left to the
    // caller.
    if (range.last < range.first)
        return std::nullopt;
    return range;
}

} // namespace

// Sets what all requests here share: address, connect timeout and proxy. Idle and total timeouts
// differ by kind of request, so each caller sets its own afterwards.
platform::HttpRequest FragmentDownloadEngine::baseRequest(const QUrl &url) const {
    platform::HttpRequest request;
    request.url = url;
    request.connectTimeoutMs = int(m_timing.connectTimeout.count());
    m_proxy.apply(request);
    return request;
}

// The headers are built for request.url, so the address must already be set; every caller starts
// from baseRequest for that reason.
void FragmentDownloadEngine::setRequestHeaders(platform::HttpRequest &request, const QMap<QString, QString> &headers,
                                              const std::optional<DownloadRequestProfile> &profile) const {
    const auto built = DownloadRequestHeaders::build(request.url, profile, headers, m_cookies.get());
    for (auto it = built.cbegin(); it != built.cend(); ++it)
        platform::setHeader(request.headers, it.key().toUtf8(), it.value().toUtf8());
}

// Fetches into a body with no spill folder given and hands back its bytes, still encrypted if the
// fragment is. Passing no ResourceSizes leaves out the comparison of sizes between answers.
std::expected<QByteArray, FragmentFailure>
FragmentDownloadEngine::downloadSingleFragment(const FragmentRef &fragment, const QMap<QString, QString> &headers,
                                               const std::optional<DownloadRequestProfile> &profile,
                                               const platform::CancellationToken *cancel) {
    FragmentBody body;
    if (auto fetched = fetchFragment(fragment, headers, profile, cancel, body, nullptr); !fetched)
        return std::unexpected(fetched.error());
    return body.memory();
}

// The two hooks judge the answer while it streams and leave their verdict in local variables
// (refused, tooLarge, unwritable, complete). A hook that returns false also ends the transfer, so
// the result of perform alone does not tell why it stopped; the checks after it read those
// variables.
std::expected<void, FragmentFailure>
FragmentDownloadEngine::fetchFragment(const FragmentRef &fragment, const QMap<QString, QString> &headers,
                                      const std::optional<DownloadRequestProfile> &profile,
                                      const platform::CancellationToken *cancel, FragmentBody &body,
                                      ResourceSizes *sizes) {
    const QUrl url(fragment.url);
    if (!isFetchable(url))
        return std::unexpected(FragmentError::invalidUrl(fragment.url));
    const auto range = fragment.byteRange;
    // byteRange is half open, so equal ends mean no bytes at all. Such a range has no valid Range
    // header and is turned down before any request is made.
    if (range && (range->first < 0 || range->second <= range->first))
        return std::unexpected(FragmentError::emptyResponse(fragment.index));
    const qint64 maxBytes = m_timing.maxFragmentBytes;
    // The value -1 stands for "no range, take the whole resource" in the hooks below. A byteRange
    // of 100 and 200 gives 100 wanted bytes.
    const qint64 wanted = range ? range->second - range->first : -1;
    if (wanted > maxBytes)
        return std::unexpected(tooLargeFragment(maxBytes, fragment.index));

    platform::HttpRequest request = baseRequest(url);
    request.idleTimeoutMs = int(m_timing.fragmentIdleTimeout.count());
    request.totalTimeoutMs = int(m_timing.fragmentTotalTimeout.count());
    setRequestHeaders(request, headers, profile);
    if (range) {
        // The header's end is inclusive, hence the "- 1": a byteRange of 100 and 200 is sent as
        // "bytes=100-199".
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
    // Full size of the resource, not of this answer, as far as the server tells it. It is compared
    // with other answers through sizes and later decides whether a short part is acceptable.
    std::optional<qint64> resourceSize;
    // Set when the head hook turns an answer down for a reason of its own. An error status leaves
    // it empty, because the status is reported separately after the transfer.
    std::optional<FragmentFailure> refused;
    hooks.onResponseHead = [&](const platform::HttpResponseHead &head) {
        // Error pages are not worth receiving.
        if (head.status >= 400)
            return false;
        // An unranged answer is not compared with sizes; its length is limited only by the count
        // of received bytes in onData.
        if (!range) {
            // Room for what the answer announces, taken at once.
            if (head.status >= 200 && head.status < 300)
                body.reserve(head.contentLength());
            return true;
        }
        if (head.status == 206) {
            // A part counts only when the answer says which bytes it holds: from the asked
            // start, up to the asked end or the end of the resource. Without Content-Range (or
            // as multipart/byteranges, whose framing would end up in the file) it is no answer.
            const auto contentRange = head.header("Content-Range");
            const auto served = contentRange ? parseContentRange(*contentRange) : std::nullopt;
            const QByteArray contentType = head.header("Content-Type").value_or(QByteArray()).trimmed();
            const bool multipart = contentType.toLower().startsWith("multipart/");
            // With 100 to 199 asked, "bytes 100-149/150" passes because 149 is the resource's last
            // byte, while "bytes 100-149/300" fails because the server stopped early for no
            // reason.
            const bool reachesEnd =
                served && (served->last >= range->second - 1 || (served->total && served->last == *served->total - 1));
            // The last condition catches a header that contradicts itself, such as "bytes
            // 100-199/150", whose last byte would lie beyond the stated total.
            if (!served || multipart || served->first != range->first || !reachesEnd ||
                (served->total && served->last >= *served->total)) {
                // The message quotes whichever header caused the refusal; a missing Content-Range
                // shows up as an empty text.
                refused = rangeMismatch(fragment, multipart ? contentType : contentRange.value_or(QByteArray()).trimmed());
                return false;
            }
            resourceSize = served->total;
        } else {
            // The whole resource: the part is cut out of it as it streams past, but never out
            // of more than a fragment may be.
            const qint64 length = head.contentLength();
            // An unknown length is negative and passes here; the count in onData then enforces the
            // limit as the bytes arrive.
            if (length > maxBytes) {
                refused = tooLargeFragment(maxBytes, fragment.index);
                return false;
            }
            // For a range starting at byte 100, the first 100 bytes of the answer are thrown away
            // in onData before anything is kept.
            skip = range->first;
            if (length >= 0)
                resourceSize = length;
        }
        // A size that contradicts the plan or an earlier answer for the same resource.
        if (resourceSize && sizes) {
            // admit returns a text when the size conflicts and nothing when it agrees. Callers
            // that pass no sizes skip the check.
            if (auto contradiction = sizes->admit(fragment.url, *resourceSize)) {
                refused = TransferError{platform::HttpError::Transport,
                                        *contradiction + QStringLiteral(" (fragment %1)").arg(fragment.index)};
                return false;
            }
        }
        body.reserve(wanted);
        return true;
    };
    // Counts every byte that arrives, including those dropped by skip, so the limit applies to
    // what is transferred and not only to what is kept.
    qint64 received = 0;
    bool complete = false;
    bool tooLarge = false;
    int unwritable = 0;  // the errno of a spill file that could not be written
    hooks.onData = [&](const char *data, qint64 size) {
        received += size;
        // Tested before the append, so the body never holds more than maxBytes.
        if (received > maxBytes) {
            tooLarge = true;
            return false;
        }
        if (skip > 0) {
            // The skipped part may span several chunks. With skip at 100 and chunks of 64 bytes,
            // the first is dropped whole and leaves 36; the second loses 36 bytes and keeps 28.
            const qint64 dropped = std::min(skip, size);
            skip -= dropped;
            data += dropped;
            size -= dropped;
        }
        // A server that runs past the asked end is cut off there.
        const qint64 kept = wanted < 0 ? size : std::min(size, wanted - body.size());
        // errno is read right after the failed append, before another call can change it. EIO
        // replaces a zero, since zero in unwritable means that nothing went wrong.
        if (!body.append(data, kept)) {
            unwritable = errno != 0 ? errno : EIO;
            return false;
        }
        if (wanted < 0)
            return true;
        // Returning false once the part is full ends the transfer early, which spares the rest of
        // a whole resource. This is set only for ranged requests; without a range, complete stays
        // false and the transfer's own result decides.
        complete = body.size() == wanted;
        return !complete;
    };
    const platform::HttpResult result = m_http.perform(request, hooks, cancel);

    // The hooks' own reasons come before the general transfer error, because each of them also
    // makes the transfer fail. Testing result.ok() first would hide the real cause behind a plain
    // refusal.
    if (refused)
        return std::unexpected(*refused);
    if (result.error == platform::HttpError::Refused && result.status >= 400)
        return std::unexpected(FragmentError::httpError(result.status, fragment.index));
    if (tooLarge)
        return std::unexpected(tooLargeFragment(maxBytes, fragment.index));
    if (unwritable != 0)
        return std::unexpected(outputFileWriteFailed(unwritable));
    // A completed part was cut off on purpose, so the failure that perform reports for it is not
    // an error.
    if (!complete && !result.ok())
        return std::unexpected(transferError(result));
    if (result.status >= 400)
        return std::unexpected(FragmentError::httpError(result.status, fragment.index));
    // For 100 to 199 asked of a resource of 150 bytes, 50 received bytes are accepted, as 100 + 50
    // equals 150. With 40 bytes, or with an unknown resource size, the part counts as broken.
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
    return {};
}

// On success the result is exactly 16 raw bytes. The answer is kept in memory and never spilled,
// as kMaxKeyBodyBytes bounds it.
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
        // Stops before the append, so body stays within the limit while received records that it
        // was passed.
        if (received > kMaxKeyBodyBytes)
            return false;
        body.append(data, size);
        return true;
    };
    const platform::HttpResult result = m_http.perform(request, hooks, cancel);
    // Only an answer that came through, or was turned down by the head hook, is reported by its
    // status. A connection that broke for another reason remains a transfer error below.
    if (result.status >= 400 &&
        (result.error == platform::HttpError::Refused || result.error == platform::HttpError::None))
        return std::unexpected(FragmentError::httpError(result.status, fragmentIndex));
    // Must precede the test of result.ok(): the hook's refusal makes the transfer fail too, and
    // the length is the more useful reason.
    if (received > kMaxKeyBodyBytes)
        return std::unexpected(FragmentError::invalidKeyLength(received));
    if (!result.ok())
        return std::unexpected(transferError(result));
    if (body.size() != 16)
        return std::unexpected(FragmentError::invalidKeyLength(body.size()));
    return body;
}

// Sends a bare request, without the plan's headers, profile or cookies and without the redirect
// delegate. Every failure, from a bad address to a broken transfer, comes back as nullopt with its
// reason dropped.
std::optional<QString> FragmentDownloadEngine::fetchRemoteContent(const QString &urlText,
                                                                  const platform::CancellationToken *cancel) {
    const QUrl url(urlText);
    if (!isFetchable(url))
        return std::nullopt;
    platform::HttpRequest request = baseRequest(url);
    request.idleTimeoutMs = int(m_timing.textIdleTimeout.count());
    auto text = readManifestText(m_http, request, {}, cancel);
    if (!text)
        return std::nullopt;
    return std::move(*text);
}

// Unlike fetchRemoteContent, this sends the plan's headers, profile and cookies, as the fragment
// requests do, sets a total timeout, and keeps the reason for a failure.
std::expected<QString, FragmentFailure> FragmentDownloadEngine::fetchLiveText(const QString &urlText,
                                                                              const FragmentDownloadContext &ctx,
                                                                              const FragmentRunState &run) {
    const QUrl url(urlText);
    if (!isFetchable(url))
        return std::unexpected(FragmentError::invalidUrl(urlText));
    const FragmentPlan &plan = run.plan;
    platform::HttpRequest request = baseRequest(url);
    request.idleTimeoutMs = int(m_timing.textIdleTimeout.count());
    request.totalTimeoutMs = int(m_timing.fragmentTotalTimeout.count());
    setRequestHeaders(request, plan.headers, plan.requestProfile);

    DownloadRequestRedirectDelegate delegate(request, plan.requestProfile, plan.headers, m_cookies.get());
    platform::HttpHooks hooks;
    delegate.install(hooks);
    // The hooks are moved away here, but the delegate that installed them stays in this function
    // until the text has been read.
    auto text = readManifestText(m_http, request, std::move(hooks), &ctx.cancellation, run.fragmentIndex.load());
    if (!text)
        return std::unexpected(std::move(text.error().error));
    return std::move(*text);
}

// MARK: - Decryption

std::expected<FragmentBody, FragmentFailure> FragmentDownloadEngine::fetchAndDecrypt(const FragmentRef &fragment,
                                                                                     FragmentDownloadContext &ctx,
                                                                                     FragmentRunState &run) {
    FragmentBody body(&m_held, run.spillFolder);
    // A live stream's resources may grow between refreshes: their sizes are not held against
    // each other.
    const bool live = !std::holds_alternative<LiveStreamDisabled>(run.plan.liveHLSMode);
    auto fetched = fetchFragment(fragment, run.plan.headers, run.plan.requestProfile, &ctx.cancellation, body,
                                 live ? nullptr : &run.resourceSizes);
    if (!fetched)
        return std::unexpected(fetched.error());
    // Without decryptInfo, or with a method other than exactly "AES-128", the body is returned as
    // received.
    if (!fragment.decryptInfo || fragment.decryptInfo->method != QLatin1String("AES-128"))
        return body;
    const HLSDecryptInfo &info = *fragment.decryptInfo;
    auto key = keyFor(info, run.keyCache, run.plan, &ctx.cancellation, fragment.index);
    if (!key)
        return std::unexpected(key.error());
    // An explicit IV takes precedence; otherwise it is derived from the fragment's media sequence
    // number, so that number must belong to this very fragment.
    const QByteArray iv = info.iv ? *info.iv : ivForSequence(info.mediaSequence);
    if (iv.size() < 16)
        return std::unexpected(FragmentError::decryptFailed(-1));
    // CBC cipher text always consists of whole 16-byte blocks, so any other length means damaged
    // data. An empty body cannot get here, as fetchFragment reports it as an error.
    if (body.size() % 16 != 0)
        return std::unexpected(FragmentError::decryptFailed(-1));

    // A body in memory is decrypted where it lies.
    if (!body.isSpilled()) {
        if (!body.decryptInPlace(*key, iv))
            return std::unexpected(FragmentError::decryptFailed(-1));
        return body;
    }
    // Block by block, so that a fragment too large for memory never has to be in it. A block
    // before the last is followed by one more cipher block that decrypts to a whole block of
    // padding, which the cipher then takes off again: what is left is the block's plain text.
    FragmentBody plain(&m_held, run.spillFolder);
    plain.reserve(body.size());
    // In CBC each cipher block serves as the IV of the next, so a piece can be decrypted alone
    // when the 16 cipher bytes before it are known. The first piece has none and takes the
    // fragment's IV.
    QByteArray chainIv = iv.left(16);
    // Pieces must begin on a cipher block boundary, so kDecryptBlockBytes has to be a multiple of
    // 16. For illustration, pieces of 32 bytes would split 80 bytes into 32, 32 and 16, with bytes
    // 16-31 and 48-63 as the second and third IV.
    for (qint64 offset = 0; offset < body.size(); offset += kDecryptBlockBytes) {
        const qint64 length = std::min(kDecryptBlockBytes, body.size() - offset);
        // Cleared first, so that a value left by an earlier call is not reported as the cause of a
        // failed read.
        errno = 0;
        auto cipher = body.read(offset, length);
        if (!cipher)
            return std::unexpected(outputFileWriteFailed(errno != 0 ? errno : EIO));
        const bool last = offset + length == body.size();
        // Taken before the padding block is appended; afterwards the last 16 bytes would be that
        // block and the next piece would decrypt wrongly.
        const QByteArray nextIv = cipher->right(16);
        if (!last) {
            // Encrypting empty input yields just one block of padding. Using the piece's last
            // cipher block as IV makes it a valid continuation of the piece.
            const auto padding = platform::aes128CbcEncrypt(QByteArrayView(), *key, nextIv);
            if (!padding)
                return std::unexpected(FragmentError::decryptFailed(-1));
            cipher->append(*padding);
        }
        // The last piece gets no extra block, because it already ends with the fragment's real
        // padding, which is removed here.
        auto block = aes128CbcDecrypt(*cipher, *key, chainIv);
        if (!block)
            return std::unexpected(block.error());
        errno = 0;
        if (!plain.append(block->constData(), block->size()))
            return std::unexpected(outputFileWriteFailed(errno != 0 ? errno : EIO));
        chainIv = nextIv;
    }
    return plain;
}

// Looks for the key in a fixed order: given in the info itself, cached for its address, a recorded
// failure for that address, and only then the network.
std::expected<QByteArray, FragmentFailure> FragmentDownloadEngine::keyFor(const HLSDecryptInfo &info,
                                                                          FragmentKeyCache &keys,
                                                                          const FragmentPlan &plan,
                                                                          const platform::CancellationToken *cancel,
                                                                          int fragmentIndex) {
    QByteArray key;
    if (info.key) {
        key = *info.key;
    } else if (info.keyUrl) {
        // Held during the download as well. Other fragments that need a key from the same cache
        // wait, then find it stored instead of requesting it again; the price is that keys are
        // fetched one at a time.
        std::lock_guard fetchGuard(keys.fetchLock);
        if (auto cached = keys.find(*info.keyUrl)) {
            key = *cached;
        } else if (auto failed = keys.takeFailure(*info.keyUrl)) {
            return std::unexpected(std::move(*failed));
        } else {
            auto fetched = fetchKeyData(*info.keyUrl, plan.headers, plan.requestProfile, cancel, fragmentIndex);
            // A failure is passed on without being recorded here, and nothing is stored, so the
            // cache receives only keys that fetchKeyData has accepted.
            if (!fetched)
                return std::unexpected(fetched.error());
            key = *fetched;
            keys.store(*info.keyUrl, key);
        }
    } else {
        return std::unexpected(FragmentError::missingDecryptKey());
    }
    // Fetched keys already have this length; the check matters for a key given directly in the
    // info.
    if (key.size() != 16)
        return std::unexpected(FragmentError::invalidKeyLength(key.size()));
    return key;
}

std::expected<QByteArray, FragmentError> FragmentDownloadEngine::aes128CbcDecrypt(const QByteArray &data,
                                                                                  const QByteArray &key,
                                                                                  const QByteArray &iv) {
    if (key.size() != 16)
        return std::unexpected(FragmentError::invalidKeyLength(key.size()));
    if (iv.size() < 16)
        return std::unexpected(FragmentError::decryptFailed(-1));
    // first(16) needs at least 16 bytes, which the check above ensures. A longer IV is accepted
    // and its remaining bytes are ignored.
    auto plain = platform::aes128CbcDecrypt(data, key, QByteArrayView(iv).first(16));
    if (!plain)
        return std::unexpected(FragmentError::decryptFailed(-1));
    return *std::move(plain);
}

// The sequence number fills the lower eight bytes in big-endian order and the upper eight stay
// zero. Number 258 gives fourteen zero bytes followed by 01 02.
QByteArray FragmentDownloadEngine::ivForSequence(qint64 mediaSequence) {
    QByteArray iv(16, '\0');
    qToBigEndian(quint64(mediaSequence), iv.data() + 8);
    return iv;
}

} // namespace tarvio
